"""Holds relay-run(1) to relay-run --help: every paragraph of the help, every
option and every exit status stands in the page's scdoc source word for word
(line breaks and scdoc's markup aside), so that the two cannot drift apart.

Usage: check_help.py RELAY-RUN PAGE.scd
"""

import re
import subprocess
import sys

from page_check import report


def words(text: str) -> str:
    # scdoc's bold, underline and escapes are markup, not words.
    return " ".join(re.sub(r"[*_\\]", "", text).split())


def units(help_text: str) -> list:
    """The help in pieces: synopsis lines, paragraphs, and each item of the
    option and exit-status lists (a line indented by two, with the lines
    indented further under it)."""
    pieces, current = [], []

    def close():
        if current:
            pieces.append(" ".join(current))
            current.clear()

    in_item = False
    for line in help_text.splitlines():
        if not line.strip():
            close()
            in_item = False
        elif line.startswith("Usage: ") or line.startswith("       relay-run"):
            close()
            pieces.append(line.replace("Usage: ", "", 1))
        elif re.match(r"  \S", line):
            close()
            current.append(line)
            in_item = True
        elif in_item and not line.startswith(" "):
            close()
            current.append(line)
            in_item = False
        elif re.fullmatch(r"[A-Z][a-z ]*: .*\.", line) and not current:
            pieces.append(line)  # a heading sentence over a list
        else:
            current.append(line)
    close()
    # A one-word heading ("Options:") is the page's section title instead.
    return [words(piece) for piece in pieces if not re.fullmatch(r"\w+:", piece.strip())]


def main() -> int:
    relay_run, page = sys.argv[1], sys.argv[2]
    help_text = subprocess.run([relay_run, "--help"], check=True, capture_output=True, text=True,
                               timeout=30).stdout
    with open(page, encoding="utf-8") as source:
        page_words = " " + words(source.read()) + " "
    # Each piece whole: from a word's start to a word's end (the page may
    # go on with a full stop and more of its own).
    return report(units(help_text),
                  lambda unit: re.search(r"(?<=\s)" + re.escape(unit) + r"(?=[\s.,;:])", page_words) is not None,
                  lambda unit: f"relay-run --help says, and {page} does not:\n    {unit}\n",
                  "pieces of relay-run --help", page)


if __name__ == "__main__":
    sys.exit(main())
