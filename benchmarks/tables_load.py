"""The cost of the tables files: wall time of each encoding's first use in a
fresh process, and the process's resident and proportional set size after
it (the tables are read into memory, not mapped, so no page cache is shared
between processes). Prints figures; asserts nothing.

    python benchmarks/tables_load.py [--rounds 5]
"""

import argparse
import statistics
import subprocess
import sys

CHILD = r"""
import sys, time
from quillon.bpe import openai
def memory():
    fields = {}
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if parts[0] in ("Rss:", "Pss:"):
                fields[parts[0]] = int(parts[1]) / 1024
    return fields
before = memory()
start = time.perf_counter()
getattr(openai, sys.argv[1])()
seconds = time.perf_counter() - start
after = memory()
print(seconds, after["Rss:"] - before["Rss:"], after["Pss:"] - before["Pss:"])
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    for name in ("cl100k_base", "o200k_base"):
        runs = [list(map(float, subprocess.run([sys.executable, "-c", CHILD, name], check=True,
                                               capture_output=True, text=True).stdout.split()))
                for _ in range(args.rounds)]
        seconds, rss, pss = (statistics.median(column) for column in zip(*runs))
        print(f"{name:12s} first use {seconds * 1000:6.1f} ms   RSS +{rss:5.1f} MiB   "
              f"PSS +{pss:5.1f} MiB")


if __name__ == "__main__":
    main()
