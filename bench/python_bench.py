"""The Python package's row of the benchmark: relay.run of `cat FILE` against
subprocess.run reading the same command's pipe, both keeping the output, in
turns, a round of each at a time; the target is judged on the median of the
rounds' ratios, their spread beside it. The package is imported as the tests
import it (PYTHONPATH: a build tree's python/ folder, or an install's).

    python3 bench/python_bench.py [MEBIBYTES]
"""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import relay

ROUNDS = 7


def main() -> int:
    mebibytes = int(sys.argv[1]) if len(sys.argv) > 1 else 64
    size = mebibytes << 20
    with tempfile.NamedTemporaryFile(prefix="relay-python-bench-", delete=False) as out:
        generator = random.Random(size)
        for _ in range(mebibytes):
            out.write(generator.randbytes(1 << 20) if hasattr(generator, "randbytes") else os.urandom(1 << 20))
        path = out.name
    try:
        ours, theirs, each = [], [], []
        for _ in range(ROUNDS):
            start = time.perf_counter()
            result = relay.run(["cat", path])
            took = time.perf_counter() - start
            if result.ending is not relay.Ending.OUTPUT_ENDED or len(result.output) != size:
                print("relay.run: " + result.describe(), file=sys.stderr)
                return 1
            start = time.perf_counter()
            direct = subprocess.run(["cat", path], stdout=subprocess.PIPE, check=True)
            plain = time.perf_counter() - start
            if len(direct.stdout) != size:
                return 1
            ours.append(mebibytes / took)
            theirs.append(mebibytes / plain)
            each.append(plain / took)
    finally:
        os.unlink(path)
    print()
    print("The Python package (%s, %d rounds, medians):" % (os.path.dirname(relay.__file__), ROUNDS))
    print()
    print("| Measure | relay.run | subprocess.run |")
    print("|---|---|---|")
    print("| cat of %d MiB, output kept, MiB/s | %.1f | %.1f |"
          % (mebibytes, statistics.median(ours), statistics.median(theirs)))
    ratio = statistics.median(each)
    print()
    print("- relay.run at least 0.5x subprocess reading the same pipe: %s (%.3fx [%.3f to %.3f])"
          % ("met" if ratio >= 0.5 else "NOT met", ratio, min(each), max(each)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
