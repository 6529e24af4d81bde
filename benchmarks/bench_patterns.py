"""Scaling of run-time patterns from outside: catastrophic and gap-leaving patterns over texts
of 10 bytes to 1 MB, quillon beside tiktoken. Prints figures; checks nothing.

    python benchmarks/bench_patterns.py [--sizes 10,1000,100000,1000000]

Each line: the pattern, the text, then per size the microseconds per call (best of a few)
and how it grows per byte against the size before (1.0: linear). "ValueError" is a refusal
or a search past the backtracking engine's limits; "fails" is tiktoken's engine failing.
"""

import argparse
import itertools
import time

import tiktoken

from quillon import bpe

PATTERNS = [
    r"(a+)+$",
    r"(a+)+$|\s+|[^a\s]+",
    r"(a|aa)+$|\s",
    r"(\w+\s?)*$",
    r"(a+)+(?=b)|\s+|1",
    r"\s+(?!\S)|\s+|\S+",
    r"(?:a|b)*(?!x)1|\s",
    r"\p{L}+|\p{N}+",
]
TEXTS = {
    "a..ab": lambda n: ("a" * 23 + "b ") * (n // 25) + "a" * (n % 25),
    "words": lambda n: ("ab ba 1 " * (n // 8 + 1))[:n],
    "a only": lambda n: "a" * n,
    "spaces": lambda n: " " * (n - 1) + "1",
}


def ranks():
    table = {bytes([b]): b for b in range(256)}
    for n in (2, 3):
        for chars in itertools.product("ab 1\n", repeat=n):
            table.setdefault("".join(chars).encode(), len(table))
    return table


def timed(encode, text, budget=0.5):
    """Best seconds per call, or the name of what it raised."""
    best = float("inf")
    spent = 0.0
    while spent < budget:
        start = time.perf_counter()
        try:
            encode(text)
        except ValueError:
            return "ValueError"
        except BaseException:  # tiktoken's engine errors reach Python as PanicException
            return "fails"
        took = time.perf_counter() - start
        best = min(best, took)
        spent += took
        if took > budget / 2:
            break
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10,1000,100000,1000000")
    sizes = [int(s) for s in parser.parse_args().sizes.split(",")]
    table = ranks()
    for pattern in PATTERNS:
        engines = {}
        try:
            engines["quillon"] = bpe.from_ranks("t", pattern, table).encode
        except ValueError as error:
            engines["quillon"] = None
            print(f"{pattern!r}: quillon refuses: {error}")
        engines["tiktoken"] = tiktoken.Encoding("t", pat_str=pattern, mergeable_ranks=table,
                                                special_tokens={}).encode
        for name, make in TEXTS.items():
            for engine, encode in engines.items():
                if encode is None:
                    continue
                cells = []
                before = None
                for size in sizes:
                    result = timed(encode, make(size))
                    if isinstance(result, str):
                        cells.append(f"{size:>8} B {result:>12}")
                        before = None
                        continue
                    growth = ""
                    if before is not None:
                        growth = f" x{(result / size) / (before[1] / before[0]):.2f}"
                    cells.append(f"{size:>8} B {result * 1e6:>10.1f} us{growth:<7}")
                    before = (size, result)
                print(f"{pattern!r:28} {name:7} {engine:8} " + " ".join(cells), flush=True)


if __name__ == "__main__":
    main()
