"""Build time of a run-time encoding by vocabulary size: from_ranks over
dense rank tables of random tokens (2 to 12 random bytes after the 256
single bytes), and over cl100k_base's table with random tokens added, beside
tiktoken's Encoding over the same table where tiktoken is installed. Prints
the seconds, or the refusal; asserts nothing.

    python benchmarks/vocabulary_build.py [--sizes 100000,200000,290000,300000,600000,1000000]
"""

import argparse
import random
import time

from quillon.bpe import from_ranks

PATTERN = r"\S+|\s+"


def random_tokens(ranks, count, seed):
    rng = random.Random(seed)
    while len(ranks) < count:
        ranks.setdefault(rng.randbytes(rng.randint(2, 12)), len(ranks))
    return ranks


def timed(build):
    start = time.perf_counter()
    try:
        build()
    except (ValueError, MemoryError) as e:
        return f"refused after {time.perf_counter() - start:.2f} s: {e}"
    return f"{time.perf_counter() - start:.2f} s"


def tiktoken_time(ranks):
    try:
        import tiktoken
    except ImportError:
        return "-"
    return timed(lambda: tiktoken.Encoding("bench", pat_str=PATTERN, mergeable_ranks=ranks,
                                           special_tokens={}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="100000,200000,290000,300000,600000,1000000")
    parser.add_argument("--with-cl100k", action="store_true",
                        help="also add the random tokens to cl100k_base's table")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    bases = {"random": lambda: {bytes([i]): i for i in range(256)}}
    if args.with_cl100k:
        import quillon.tiktoken as qt

        cl100k = qt.get_encoding("cl100k_base")._mergeable_ranks
        bases["cl100k_base +"] = lambda: dict(cl100k)
    for label, base in bases.items():
        for size in sizes:
            ranks = base()
            total = size + (len(ranks) if label != "random" else 0)
            ranks = random_tokens(ranks, total, seed=size)
            print(f"{label:14s} {len(ranks):>9,} tokens   quillon {timed(lambda: from_ranks('b', PATTERN, ranks))}"
                  f"   tiktoken {tiktoken_time(ranks)}", flush=True)


if __name__ == "__main__":
    main()
