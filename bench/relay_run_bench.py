"""relay-run's row of the benchmark: `relay-run -- cat FILE` with its defaults,
its output to /dev/null, against a pipeline with two 64 KiB copiers of ours in
the place of the relay and relay-run (`relay-bulk-copier relay-bulk-copier cat
/bin/cat FILE`, the same number of copies), in turns, a round of each at a time; the
target is judged on the median of the rounds' ratios, their spread beside it.

    python3 bench/relay_run_bench.py BIN-DIRECTORY [MEBIBYTES]
"""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = 7
TARGET = 0.7


def timed(command: list) -> float:
    with open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        subprocess.run(command, stdout=sink, check=True)
        return time.perf_counter() - start


def main() -> int:
    bin_dir = sys.argv[1]
    mebibytes = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    size = mebibytes << 20
    with tempfile.NamedTemporaryFile(prefix="relay-run-bench-", delete=False) as out:
        generator = random.Random(size)
        for _ in range(mebibytes):
            out.write(generator.randbytes(1 << 20))
        path = out.name
    try:
        relay_run = [os.path.join(bin_dir, "relay-run"), "--", "cat", path]
        copier = os.path.join(bin_dir, "relay-bulk-copier")
        pipeline = [copier, copier, "/bin/cat", path]  # the copiers take a path, not a name
        timed(relay_run)  # the file in the page cache for both
        ours, theirs, ratios = [], [], []
        for _ in range(ROUNDS):
            a = timed(relay_run)
            b = timed(pipeline)
            ours.append(size / a / (1 << 20))
            theirs.append(size / b / (1 << 20))
            ratios.append(b / a)
    finally:
        os.unlink(path)
    median = statistics.median(ratios)
    print(f"\nrelay-run ({ROUNDS} rounds, medians):\n")
    print("| Measure | relay-run | two 64 KiB copiers |")
    print("|---|---|---|")
    print(f"| cat of {mebibytes} MiB to /dev/null, MiB/s | {statistics.median(ours):.1f} | {statistics.median(theirs):.1f} |")
    print(f"\n- relay-run at least {TARGET}x the two copiers: {'met' if median >= TARGET else 'NOT met'} "
          f"({median:.3f}x [{min(ratios):.3f} to {max(ratios):.3f}])")
    return 0


if __name__ == "__main__":
    sys.exit(main())
