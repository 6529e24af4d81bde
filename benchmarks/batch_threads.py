"""encode_batch_parallel against encode_batch and tiktoken's encode_ordinary_batch,
with the same number of threads, on about 10,000 real documents.

    python benchmarks/batch_threads.py [--encoding o200k_base]

Each thread count N runs in a child process bound to N processors (taskset), so
that quillon's pool and tiktoken's N threads get the same cores. The pool keeps
one worker per processor of the machine (get_num_threads()), so below the
machine's count its workers share the N cores. Prints a Markdown table of MB/s,
best of five.
"""

import argparse
import ast
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def child(encoding, threads):
    sys.path.insert(0, HERE)
    import run
    from quillon.bpe import openai

    docs = run.documents(run.corpora([], 4 << 20), 10_000)
    size = sum(len(d.encode()) for d in docs)
    tok = getattr(openai, encoding)()
    ref = run.Tiktoken(encoding)
    assert tok.encode_batch_parallel(docs)[0] == ref.enc.encode_ordinary_batch(docs, num_threads=threads)
    work = {
        "encode_batch": lambda: tok.encode_batch(docs),
        "encode_batch_parallel": lambda: tok.encode_batch_parallel(docs),
        "tiktoken encode_ordinary_batch": lambda: ref.enc.encode_ordinary_batch(docs, num_threads=threads),
    }
    speeds = {}
    for name, function in work.items():
        best = min(timed(function) for _ in range(5))
        speeds[name] = size / best / 1e6
    print(repr((len(docs), speeds)))


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--encoding", default="o200k_base")
    parser.add_argument("--child", type=int)
    args = parser.parse_args()
    if args.child:
        return child(args.encoding, args.child)
    cpus = sorted(os.sched_getaffinity(0))
    counts = [n for n in (1, 2, 4, 8, 16, 32, 64, 128, 256) if n < len(cpus)] + [len(cpus)]
    print(f"| threads | encode_batch MB/s | encode_batch_parallel MB/s | tiktoken encode_ordinary_batch MB/s | parallel / tiktoken |")
    print("|---|---|---|---|---|")
    for n in counts:
        cores = ",".join(map(str, cpus[:n]))
        out = subprocess.run(["taskset", "-c", cores, sys.executable, __file__, "--encoding", args.encoding,
                              "--child", str(n)], check=True, capture_output=True, text=True).stdout
        docs, speeds = ast.literal_eval(out.strip().splitlines()[-1])
        p, t = speeds["encode_batch_parallel"], speeds["tiktoken encode_ordinary_batch"]
        print(f"| {n} | {speeds['encode_batch']:.1f} | {p:.1f} | {t:.1f} | {p / t:.1f}x |", flush=True)
    print(f"\n{docs} documents, {args.encoding}")


if __name__ == "__main__":
    main()
