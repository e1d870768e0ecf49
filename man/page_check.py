"""What every check of a manual page against its source ends with: the
texts that the page does not hold, each on standard error, then a count of
those it does; the check fails where any is missing."""

import sys
from typing import Callable, List


def report(wanted: List[str], holds: Callable[[str], bool], missing_line: Callable[[str], str],
           what: str, page_path: str) -> int:
    """Prints missing_line(text) for each wanted text that holds() refuses,
    then "N of M <what> found in <page_path>"; 1 where any was missing, else 0."""
    missing = [text for text in wanted if not holds(text)]
    for text in missing:
        print(missing_line(text), file=sys.stderr)
    print(f"{len(wanted) - len(missing)} of {len(wanted)} {what} found in {page_path}")
    return 1 if missing else 0
