"""Holds relay(3) to include/relay/relay.h: every function that the header
exports stands in the page with the header's declaration (white space and
scdoc's markup aside), and every result code with its value.

Usage: check_c_interface.py RELAY.H PAGE.scd
"""

import re
import sys


def main() -> int:
    header_path, page_path = sys.argv[1], sys.argv[2]
    header = open(header_path, encoding="utf-8").read()
    page = open(page_path, encoding="utf-8").read()
    # The page writes "char *p" where the header writes "char* p": compare
    # without the stars' places, and the names unmarked.
    def flat(text: str) -> str:
        return re.sub(r" ?([(),;]) ?", r"\1", " ".join(re.sub(r"[*_\\]", " ", text).split()))

    page_text = flat(page)
    wanted = [flat(declaration) for declaration in re.findall(r"^RELAY_API ([^;]+;)", header, re.M)]
    wanted += [flat(f"{name} ({number})")
               for name, number in re.findall(r"#define (RELAY_(?:OK|E_\w+)) \(?(-?\d+)\)?", header)]
    missing = [text for text in wanted if text not in page_text]
    for text in missing:
        print(f"{page_path} does not give, as {header_path} has it: {text}", file=sys.stderr)
    print(f"{len(wanted) - len(missing)} of {len(wanted)} declarations and codes of {header_path} found in {page_path}")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
