#!/usr/bin/env python3
"""The fault matrix's parent of the original protocol: the plain block (no
extension record), one channel, the relay's exit code; what such a parent
sees, one "key=value" line each, for scripts/faults.sh to judge:
  status=N marker=N exit=N signal=N zeros=N status_at_zero=N after_zero=N received=N
The bytes before the zero byte go to --out.

Usage: original_parent.py --relay PATH --name /MAPPING --out FILE
           [--abort-after-bytes N | --abort-on-file PATH] -- COMMAND WORD...
(the words are joined with blanks: none of them may hold one)."""
import argparse
import mmap
import os
import select
import subprocess
import sys
import time

BLOCK_SIZE = 4096
INITIAL_STATUS = 0xFF


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--abort-after-bytes", type=int, default=-1)
    parser.add_argument("--abort-on-file", default="")
    parser.add_argument("words", nargs="+")
    args = parser.parse_args()

    path = "/dev/shm" + args.name
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.posix_fallocate(fd, 0, BLOCK_SIZE)  # a full /dev/shm fails here, not as SIGBUS later
        block = mmap.mmap(fd, BLOCK_SIZE)
    except OSError:
        os.unlink(path)
        raise
    finally:
        os.close(fd)
    block[0] = INITIAL_STATUS
    block[1] = 0
    block[2] = 0
    text = " ".join(args.words).encode() + b"\n"
    block[3:3 + len(text)] = text

    read_end, write_end = os.pipe()
    relay = subprocess.Popen([args.relay, args.name, str(write_end)], pass_fds=(write_end,),
                             stdin=subprocess.DEVNULL, process_group=0)
    os.close(write_end)
    received = bytearray()
    zeros = 0
    status_at_zero = -1
    after_zero = 0
    asked = False
    # Every wait is bounded: a relay that keeps the pipe open past this is hung.
    started = time.monotonic()
    deadline = started + 30
    while time.monotonic() < deadline:
        # After the bytes asked for; or, where they do not come (a channel
        # that failed), as a user who gives up waiting would, at 1.5 s.
        late = time.monotonic() > started + 1.5
        if not asked and ((args.abort_after_bytes >= 0 and (args.abort_after_bytes <= len(received) or late)) or
                          (args.abort_on_file and os.path.exists(args.abort_on_file))):
            block[2] = 0x78
            asked = True
        ready, _, _ = select.select([read_end], [], [], 0.005)
        if not ready:
            continue
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        for byte in chunk:
            if zeros:
                after_zero += 1
            elif byte == 0:
                zeros += 1
                status_at_zero = block[0]
                continue
            if byte == 0:
                zeros += 1
            elif not zeros:
                received.append(byte)
    else:
        print("hung=pipe")
    os.close(read_end)
    try:
        code = relay.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        print("hung=relay")
        relay.kill()
        code = relay.wait()
    status = block[0]
    marker = block[1]
    block.close()
    os.unlink(path)
    with open(args.out, "wb") as out:
        out.write(received)
    exit_code, signal = (code, "none") if code >= 0 else ("none", -code)
    print(f"status={status} marker={marker} exit={exit_code} signal={signal} zeros={zeros} "
          f"status_at_zero={status_at_zero} after_zero={after_zero} received={len(received)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
