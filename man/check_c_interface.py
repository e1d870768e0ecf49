"""Holds relay(3) to include/relay/relay.h: every function that the header
exports stands in the page with the header's declaration (white space and
scdoc's markup aside), and every result code with its value.

Usage: check_c_interface.py RELAY.H PAGE.scd
"""

import re
import sys

from page_check import report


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
    return report(wanted, lambda text: text in page_text,
                  lambda text: f"{page_path} does not give, as {header_path} has it: {text}",
                  f"declarations and codes of {header_path}", page_path)


if __name__ == "__main__":
    sys.exit(main())
