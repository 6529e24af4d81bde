"""Ctrl-C latency: the time from SIGINT to the KeyboardInterrupt of a long
call, for batches on the worker pool and for building a run-time encoding
of a large vocabulary, and whether the pool serves the next batch. Prints
figures; asserts nothing.

    python benchmarks/interrupt_latency.py [--rounds 5] [--tokens 700000]
"""

import argparse
import os
import random
import signal
import statistics
import threading
import time

from quillon.bpe import from_ranks, openai


def latency(call, after):
    """Seconds from a SIGINT sent `after` seconds into call() to its
    KeyboardInterrupt; None when the call ended first."""
    sent = {}

    def send():
        time.sleep(after)
        sent["at"] = time.perf_counter()
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=send)
    sender.start()
    try:
        call()
        caught = None
    except KeyboardInterrupt:
        caught = time.perf_counter()
    sender.join()
    return None if caught is None or "at" not in sent else caught - sent["at"]


def report(name, seconds, call, rounds):
    figures = [latency(call, seconds / 4) for _ in range(rounds)]
    answered = [f for f in figures if f is not None]
    median = f"{statistics.median(answered) * 1000:.1f} ms" if answered else "-"
    worst = f"{max(answered) * 1000:.1f} ms" if answered else "-"
    print(f"{name:44s} call {seconds:6.2f} s   latency median {median:>9s}, worst {worst:>9s}"
          f"   ({len(answered)} of {rounds} interrupted)")


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def random_vocabulary(count, seed=1):
    rng = random.Random(seed)
    ranks = {bytes([i]): i for i in range(256)}
    while len(ranks) < count:
        ranks.setdefault(rng.randbytes(rng.randint(2, 12)), len(ranks))
    return ranks


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--tokens", type=int, default=700_000)
    args = parser.parse_args()

    tok = openai.o200k_base()
    unit = "Grüße aus Köln, 東京タワー; x = y ** 2  # hello world\n"
    batch = [f"{i} {unit * 40}" for i in range(200_000)]
    tok.encode_batch_parallel(batch[:2000])
    for name in ("encode_batch_parallel", "encode_batch_flat", "encode_batch"):
        method = getattr(tok, name)
        seconds = timed(lambda: method(batch))
        report(f"{name} of {len(batch):,} texts", seconds, lambda: method(batch), args.rounds)
    small = batch[:1000]
    usable = tok.encode_batch_parallel(small)[0] == [tok.encode(t) for t in small]
    print(f"pool serves the next batch after the interrupted ones: {usable}")

    ranks = random_vocabulary(args.tokens)
    pattern = r"\S+|\s+"
    seconds = timed(lambda: from_ranks("bench", pattern, ranks))
    report(f"from_ranks of {args.tokens:,} tokens", seconds,
           lambda: from_ranks("bench", pattern, ranks), args.rounds)


if __name__ == "__main__":
    main()
