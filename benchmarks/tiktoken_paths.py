"""Times each path of quillon.tiktoken's Encoding on one core: encode with each
kind of special-token setting, count, the batches and the decodes, over 200
texts of 2,000 characters of the multilingual sample (half of them holding a
special token where the path says so). Prints microseconds per text, the median
of rounds; run it with two installations to compare them.

    taskset -c 3 python benchmarks/tiktoken_paths.py [--rounds 15] [--json]
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path

import quillon.tiktoken as tiktoken

SAMPLE = Path(__file__).resolve().parent.parent / "tests" / "data" / "udhr_sample.jsonl"


def cases(encoding_name: str) -> dict[str, Callable[[], object]]:
    with open(SAMPLE, encoding="utf-8") as f:
        texts = [json.loads(line)[:2000] for line in f if line.strip()][:200]
    special = [t[:1000] + " <|endoftext|> " + t[1000:] for t in texts]
    enc = tiktoken.get_encoding(encoding_name)
    ids = enc.encode_batch(texts)
    eot = {"<|endoftext|>"}
    return {
        "encode": lambda: [enc.encode(t) for t in texts],
        "encode allowed_special='all'": lambda: [
            enc.encode(t, allowed_special="all") for t in texts
        ],
        "encode allowed_special={eot}": lambda: [enc.encode(t, allowed_special=eot) for t in texts],
        "encode disallowed_special=()": lambda: [
            enc.encode(t, disallowed_special=()) for t in texts
        ],
        "encode, text with a special": lambda: [
            enc.encode(t, allowed_special="all") for t in special
        ],
        "encode_ordinary": lambda: [enc.encode_ordinary(t) for t in texts],
        "count": lambda: [enc.count(t) for t in texts],
        "encode_batch (1 thread)": lambda: enc.encode_batch(texts, num_threads=1),
        "encode_batch, specials (1 thread)": lambda: enc.encode_batch(
            special, allowed_special="all", num_threads=1
        ),
        "decode": lambda: [enc.decode(i) for i in ids],
        "decode_batch (1 thread)": lambda: enc.decode_batch(ids, num_threads=1),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--encoding", default="cl100k_base")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--json", action="store_true", help="print the figures as JSON")
    args = parser.parse_args()
    found = cases(args.encoding)
    figures = {}
    for name, call in found.items():
        call()  # untimed, as the harness does
        times = []
        for _ in range(args.rounds):
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
        figures[name] = statistics.median(times) * 1e6 / 200
    if args.json:
        json.dump(figures, sys.stdout)
        print()
        return
    for name, micros in figures.items():
        print(f"{name:40s} {micros:8.2f} µs per text")


if __name__ == "__main__":
    main()
