"""Holds relay(1) to include/relay/protocol.h: every offset of the control
block and of the extension record, every status code, flag and command
state that the header defines stands in the page's scdoc source with the
header's value, so that a change to the protocol cannot leave the page
telling parents in other languages an old layout.

Usage: check_protocol.py PROTOCOL.H PAGE.scd
"""

import re
import sys

from page_check import report

# The header's names, and how the page names each field.
BLOCK = {"STATUS": "status", "MARKER": "marker", "ABORT": "abortRequest", "COMMAND": "commandText"}
RECORD = {"VERSION": "version", "LENGTH": "length", "FLAGS": "flags", "PARENT": "parent",
          "CHECKSUM": "checksum", "ABORT_SIGNAL": "abortSignal", "STATE": "commandState",
          "CODE": "commandCode", "PROCESS_ID": "processId", "PROCESS_GROUP": "processGroup"}
STATUS = {"OUTPUT_ENDED": "output ended", "ABORT_TIMEOUT": "abort timed out",
          "CHANNEL_FAILED": "channel failed", "LAUNCH_FAILED": "launch failed", "ABORTED": "aborted"}
STATES = {"NOT_REPORTED": "not reported", "EXITED": "exited", "SIGNALLED": "ended by a signal",
          "RUNNING": "still running", "UNKNOWN": "unknown", "NOT_STARTED": "not started"}
FLAGS = {"PARENT_GONE_ABORTS": "the parent's end is an abort request",
         "PASS_ON_DURING_ABORT": "pass on what the command writes during the abort",
         "UTF8_COMMAND": "the command text is UTF-8", "REMOVE_NAME": "the relay removes the block's name",
         "READ_AVAILABLE": "read what the pipe holds"}


def main() -> int:
    header_path, page_path = sys.argv[1], sys.argv[2]
    header = open(header_path, encoding="utf-8").read()
    page = " ".join(re.sub(r"[*_\\]", "", open(page_path, encoding="utf-8").read()).split())

    def value(pattern: str) -> int:
        found = re.search(pattern.replace("NUMBER", r"(0x[0-9A-Fa-f]+|\d+)u?\b"), header)
        if not found:
            raise SystemExit(f"{header_path} defines nothing as {pattern}")
        return int(found.group(1), 0)

    def define(name: str) -> int:
        return value(f"#define RELAY_{name} NUMBER")

    wanted = []
    for name, field in BLOCK.items():
        wanted.append(f"{define(name + '_OFFSET')} {field} (")
    wanted.append(f"0 tag, {define('RECORD_TAG_SIZE')} (")
    offsets = {name: define(f"RECORD_{name}_OFFSET") for name in RECORD}
    ends = sorted(offsets.values()) + [define("RECORD_SIZE")]
    for name, field in RECORD.items():
        offset = offsets[name]
        wanted.append(f"{offset} {field}, {ends[ends.index(offset) + 1] - offset} (")
    wanted.append(f"the record's bytes: {define('RECORD_SIZE')}")
    wanted.append(f"a multiple of {define('RECORD_ALIGNMENT')}")
    wanted.append(f"{define('RECORD_VERSION')} (a later version")
    for name, words in STATUS.items():
        wanted.append(f"0x{value(f'RELAY_STATUS_{name} = NUMBER'):02X} {words}")
    for name, words in STATES.items():
        wanted.append(f"{define('COMMAND_' + name)} {words}")
    for name, words in FLAGS.items():
        wanted.append(f"0x{define('FLAG_' + name):X} {words}")
    wanted.append(f"0x{define('MARKER_ATTACHED'):X} as soon as the relay has mapped")
    wanted.append(f"(0x{define('ABORT_REQUEST'):X}) asks for an abort")
    wanted.append(f"at most {define('COMMAND_BUFFER_SIZE') - 1} bytes before")
    wanted.append(f"{define('ABORT_WAIT_COUNT')} × {define('ABORT_WAIT_MS')} ms")
    wanted.append(f"waits up to {define('EXIT_WAIT_MS')} ms")
    return report(wanted, lambda text: text in page,
                  lambda text: f"{page_path} does not say, as {header_path} has it: {text}",
                  f"values of {header_path}", page_path)


if __name__ == "__main__":
    sys.exit(main())
