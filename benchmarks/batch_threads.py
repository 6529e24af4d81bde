"""Flat batches (encode_batch_flat) of 2 KB documents at 1, 2, 4, 8 and 15
threads, each in a child process bound to that many cores, with the speed-up
against one thread. Prints figures; checks nothing.

    python benchmarks/batch_threads.py [--threads 1,2,4,8,15] [--docs 20000]

The documents take equal shares of prose, code and multilingual text
(benchmarks/harness/workloads.py); medians of --rounds calls after a warm
one. The machine's processor count and load average are printed with them:
on a machine that others use, the higher counts share their cores.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from harness import workloads  # noqa: E402


def child(encoding, threads, docs_path, rounds):
    from quillon.bpe import openai

    docs = json.loads(pathlib.Path(docs_path).read_text(encoding="utf-8"))
    tok = getattr(openai, encoding)()
    size = sum(len(d.encode()) for d in docs)
    tok.encode_batch_flat(docs, threads)
    speeds = []
    for _ in range(rounds):
        start = time.perf_counter()
        tok.encode_batch_flat(docs, threads)
        speeds.append(size / (time.perf_counter() - start) / 1e6)
    print(statistics.median(speeds))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", default="1,2,4,8,15")
    parser.add_argument("--docs", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--encoding", default="cl100k_base")
    parser.add_argument("--cpus", help="the cores to take, in order (default: those this "
                        "process may use, lowest first); on a shared machine, the idle ones first")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args.encoding, int(args.child[0]), args.child[1], args.rounds)
    cpus = ([int(c) for c in args.cpus.split(",")] if args.cpus
            else sorted(os.sched_getaffinity(0)))
    found = workloads.sources([])
    docs = workloads._documents([found[n] for n in workloads.LONG if found[n]], args.docs,
                                fill=True)
    path = HERE / ".batch_threads_docs.json"
    path.write_text(json.dumps(docs), encoding="utf-8")
    try:
        print(f"{len(docs)} documents, {sum(len(d.encode()) for d in docs) / 1e6:.1f} MB, "
              f"{args.encoding}; {os.cpu_count()} processors, cores {','.join(map(str, cpus))}; "
              f"load average {os.getloadavg()[0]:.1f} at the start")
        one = None
        for n in map(int, args.threads.split(",")):
            if n > len(cpus):
                print(f"{n:3} threads: only {len(cpus)} processors")
                continue
            cores = ",".join(map(str, cpus[:n]))
            out = subprocess.run(
                ["taskset", "-c", cores, sys.executable, __file__, "--encoding", args.encoding,
                 "--rounds", str(args.rounds), "--child", str(n), str(path)],
                capture_output=True, text=True, check=True)
            mb_s = float(out.stdout.split()[-1])
            one = one or mb_s
            print(f"{n:3} threads: {mb_s:8.0f} MB/s  {mb_s / one:5.2f}x one thread  "
                  f"(load average {os.getloadavg()[0]:.1f})", flush=True)
    finally:
        path.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
