"""Arrow batches, token files and Dask: prints figures, checks only ids.

  python benchmarks/arrow_shard.py arrow            # encode_arrow vs encode_batch_flat vs gigatoken
  python benchmarks/arrow_shard.py shard --gb 2     # quillon-bpe shard from Parquet, 1 and 8 cores
  python benchmarks/arrow_shard.py dask             # a Dask job on 2 and 4 workers vs one process

`arrow` runs each thread count (1, 2, 4, 8) in a child bound with taskset to
that many cores: 2 KB documents of the multilingual sample and English prose,
ids checked against tiktoken first, interleaved rounds, medians of MB/s.
gigatoken's encode_batch takes the same texts; its encode_files (which reads
text and JSON lines, not Parquet) reads them from a JSON lines file.
`shard` writes a generated Parquet corpus of about --gb GB (o200k_base) and
runs `quillon-bpe shard` on it under taskset with 1 and with 8 cores, giving
GB/s of text and the peak resident memory (ru_maxrss of the child).
"""

import argparse
import json
import lzma
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
THREADS = (1, 2, 4, 8)


def documents(total_bytes=16 << 20, size=2048):
    """2 KB documents cut from the multilingual sample and generated prose."""
    with lzma.open(ROOT / "benchmarks" / "data" / "udhr.jsonl.xz", "rt", encoding="utf-8") as f:
        texts = [json.loads(line) for line in f if line.strip()]  # one JSON string a line
    joined = "\n".join(texts)
    docs, at, made = [], 0, 0
    while made < total_bytes:
        doc = joined[at:at + size]
        at = (at + size) % max(len(joined) - size, 1)
        docs.append(doc)
        made += len(doc.encode())
    return docs


def pin(threads):
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:threads]))
    os.environ["QUILLON_NUM_THREADS"] = str(threads)
    os.environ["RAYON_NUM_THREADS"] = str(threads)


def arrow_child(threads, rounds):
    pin(threads)
    import pyarrow as pa
    import tiktoken

    from quillon.bpe import openai
    sys.path.insert(0, str(ROOT / "benchmarks"))
    from harness.peers import PATTERNS, rank_file, read_ranks

    docs = documents()
    nbytes = sum(len(d.encode()) for d in docs)
    ref = tiktoken.Encoding(name="o200k_local", pat_str=PATTERNS["o200k_base"],
                            mergeable_ranks=read_ranks("o200k_base"), special_tokens={})
    want = ref.encode_ordinary_batch(docs[:2000], num_threads=threads)
    tok = openai.o200k_base()
    array = pa.array(docs, type=pa.large_string())
    forms = {
        "quillon encode_arrow": lambda: tok.encode_arrow(array, num_threads=threads),
        "quillon encode_batch_flat": lambda: tok.encode_batch_flat(docs, num_threads=threads),
    }
    assert pa.array(tok.encode_arrow(array.slice(0, 2000))).to_pylist() == want
    try:
        import gigatoken

        giga = gigatoken.Tokenizer.from_tiktoken(str(rank_file("o200k_base")), special_tokens={})
        assert giga.encode_batch(docs[:2000]).to_list() == want
        forms["gigatoken encode_batch"] = lambda: giga.encode_batch(docs)
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "docs.jsonl")
        with open(path, "w", encoding="utf-8") as f:
            for d in docs:
                f.write(json.dumps({"text": d}, ensure_ascii=False) + "\n")
        forms["gigatoken encode_files (jsonl)"] = lambda: giga.encode_files(path)
    except ImportError:
        pass
    speeds = {name: [] for name in forms}
    for r in range(rounds):
        for name, fn in forms.items():
            fn()
            start = time.perf_counter()
            fn()
            speeds[name].append(nbytes / (time.perf_counter() - start) / 1e6)
    print(json.dumps({name: statistics.median(v) for name, v in speeds.items()}))


def run_arrow(rounds):
    print(f"{'threads':>7}  " + "  ".join(f"{n:>30}" for n in ("encode_arrow", "encode_batch_flat",
                                                               "gigatoken encode_batch",
                                                               "gigatoken encode_files")))
    for threads in THREADS:
        out = subprocess.run([sys.executable, __file__, "arrow-child", str(threads), str(rounds)],
                             capture_output=True, text=True, check=True).stdout
        figures = json.loads(out.strip().splitlines()[-1])
        print(f"{threads:>7}  " + "  ".join(f"{v:>25.0f} MB/s" for v in figures.values()), flush=True)


def generated_corpus(folder, gigabytes):
    """Parquet files of 2 KB documents, about `gigabytes` GB of text in all."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    docs = documents(64 << 20)
    table = pa.table({"text": pa.array(docs, pa.large_string())})
    per_file = table.nbytes
    files = max(1, int(gigabytes * 1e9 // per_file))
    pq.write_table(table, os.path.join(folder, "part-00000.parquet"), row_group_size=8192)
    for i in range(1, files):
        os.link(os.path.join(folder, "part-00000.parquet"), os.path.join(folder, f"part-{i:05d}.parquet"))
    return files * sum(len(d.encode()) for d in docs)


def run_shard(gigabytes):
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as work:
        corpus = os.path.join(work, "corpus")
        os.mkdir(corpus)
        text_bytes = generated_corpus(corpus, gigabytes)
        cli = os.path.join(os.path.dirname(sys.executable), "quillon-bpe")
        print(f"corpus: {text_bytes / 1e9:.2f} GB of text in Parquet")
        for cores in (1, 8):
            out = os.path.join(work, f"out-{cores}")
            cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:cores])
            # A wrapper process of its own, so that its children's peak is this run's.
            wrapper = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True,"
                       " stdout=subprocess.DEVNULL); "
                       "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
            start = time.perf_counter()
            peak = subprocess.run([sys.executable, "-c", wrapper, "taskset", "-c", cpus, cli,
                                   "shard", corpus, "--out", out, "--eot", "--no-progress"],
                                  check=True, capture_output=True, text=True,
                                  env={**os.environ, "QUILLON_NUM_THREADS": str(cores)}).stdout
            seconds = time.perf_counter() - start
            print(f"{cores} cores: {text_bytes / seconds / 1e9:.2f} GB/s, {seconds:.1f} s, "
                  f"peak resident {int(peak) / 1024:.0f} MB", flush=True)
            subprocess.run(["rm", "-rf", out])


def run_dask(gigabytes):
    import dask.dataframe as dd
    import pyarrow as pa
    from dask.distributed import Client, LocalCluster

    from quillon.bpe import openai

    def count(frame):
        counts = pa.array(openai.o200k_base().count_arrow(pa.array(frame["text"])))
        return frame.assign(n=counts.to_numpy(zero_copy_only=False))[["n"]]

    with tempfile.TemporaryDirectory() as work:
        text_bytes = generated_corpus(work, gigabytes)
        os.environ["QUILLON_NUM_THREADS"] = "1"  # one thread a worker: scaling by processes
        start = time.perf_counter()
        total = dd.read_parquet(work).map_partitions(count).n.sum().compute(scheduler="sync")
        one = time.perf_counter() - start
        print(f"one process (1 thread): {text_bytes / one / 1e6:.0f} MB/s ({total} tokens)")
        for workers in (2, 4):
            with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                              dashboard_address=None) as cluster, Client(cluster):
                frame = dd.read_parquet(work).map_partitions(count)
                frame.n.sum().compute()  # warm: every worker loads its model
                start = time.perf_counter()
                got = frame.n.sum().compute()
                seconds = time.perf_counter() - start
            assert got == total
            print(f"Dask, {workers} worker processes (1 thread each): "
                  f"{text_bytes / seconds / 1e6:.0f} MB/s, {one / seconds:.2f}x one process",
                  flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "arrow-child":
        arrow_child(int(sys.argv[2]), int(sys.argv[3]))
        sys.exit()
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("what", choices=("arrow", "shard", "dask"))
    p.add_argument("--gb", type=float, default=2.0, help="text in the generated corpus (shard, dask)")
    p.add_argument("--rounds", type=int, default=5)
    args = p.parse_args()
    if args.what == "arrow":
        run_arrow(args.rounds)
    elif args.what == "shard":
        run_shard(args.gb)
    else:
        run_dask(args.gb)
