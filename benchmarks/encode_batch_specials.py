"""quillon.tiktoken's encode_batch (which checks every text for special tokens)
beside encode_ordinary_batch on many short texts, and tiktoken's two beside
them. Prints figures; checks nothing.

    python benchmarks/encode_batch_specials.py [--texts 100000] [--threads 8]

Texts of 50 to 500 bytes cut from prose, code and multilingual text
(benchmarks/harness/workloads.py); the best of --repeat calls each, the two
calls taking turns.
"""

import argparse
import pathlib
import random
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from harness import workloads  # noqa: E402

import quillon.tiktoken as qt  # noqa: E402


def short_texts(count):
    rng = random.Random(7)
    found = workloads.sources([])
    shares = [docs for docs in (found[name] for name in workloads.LONG) if docs]
    cut = [workloads._pieces(documents, [rng.randint(50, 500) for _ in range(count)])[0]
           for documents in shares]
    # Equal shares as far as each source goes; the larger ones fill the rest.
    each = min(len(c) for c in cut)
    texts = [t for c in cut for t in c[:min(each, count // len(cut))]]
    texts += [t for c in cut for t in c[each:]][:max(0, count - len(texts))]
    rng.shuffle(texts)
    return texts[:count]


def best_of_interleaved(calls, repeat):
    """The best seconds of each call, the calls taking turns so that a change
    in the machine's load falls on all of them alike."""
    for call in calls:
        call()
    times = [[] for _ in calls]
    for _ in range(repeat):
        for spent, call in zip(times, calls):
            start = time.perf_counter()
            call()
            spent.append(time.perf_counter() - start)
    return [min(t) for t in times]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--texts", type=int, default=100_000)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--encoding", default="cl100k_base")
    parser.add_argument("--no-tiktoken", action="store_true")
    args = parser.parse_args()
    texts = short_texts(args.texts)
    size = sum(len(t.encode()) for t in texts)
    print(f"{len(texts)} texts, {size / 1e6:.1f} MB, {args.threads} threads, {args.encoding}")
    encodings = [("quillon.tiktoken", qt.get_encoding(args.encoding))]
    if not args.no_tiktoken:
        import base64

        import tiktoken
        ours = encodings[0][1]
        path = pathlib.Path(__file__).resolve().parent.parent / "data" / f"{args.encoding}.tiktoken"
        with open(path, "rb") as f:
            ranks = {base64.b64decode(t): int(r) for t, r in (line.split() for line in f if line.split())}
        encodings.append(("tiktoken", tiktoken.Encoding(
            args.encoding, pat_str=ours._pat_str, mergeable_ranks=ranks,
            special_tokens=ours._special_tokens)))
    for label, enc in encodings:
        ordinary, checked = best_of_interleaved(
            [lambda: enc.encode_ordinary_batch(texts, num_threads=args.threads),
             lambda: enc.encode_batch(texts, num_threads=args.threads)], args.repeat)
        print(f"{label:18} encode_ordinary_batch {ordinary * 1e3:8.1f} ms "
              f"({size / ordinary / 1e6:6.0f} MB/s)   encode_batch {checked * 1e3:8.1f} ms "
              f"({size / checked / 1e6:6.0f} MB/s)   encode_batch / ordinary {checked / ordinary:5.2f}",
              flush=True)


if __name__ == "__main__":
    main()
