"""Batches of 2 KB documents by thread count: quillon's lists and flat form
beside gigatoken's lists and array form and tiktoken's encode_ordinary_batch.

    python benchmarks/batch_scaling.py [--encoding o200k_base] [--threads 1,2,4,8]

Each thread count N runs in a child process bound to N processors (taskset), so
every tokenizer gets the same cores. Prints a Markdown table of MB/s, best of
five; peers that are not installed are left out.
"""

import argparse
import ast
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def documents(n=8000, size=2000):
    """n slices of `size` characters of the Python documentation and standard
    library, and of the multilingual sample."""
    import glob
    import json
    import lzma
    import sysconfig

    files = sorted(glob.glob("/usr/share/doc/python3*/html/_sources/**/*.rst.txt", recursive=True))
    files += sorted(glob.glob(os.path.join(sysconfig.get_paths()["stdlib"], "**", "*.py"),
                              recursive=True))
    texts = []
    for path in files[:4000]:
        with open(path, encoding="utf-8", errors="replace") as f:
            texts.append(f.read())
    with lzma.open(os.path.join(HERE, "data", "udhr.jsonl.xz"), "rt", encoding="utf-8") as f:
        texts += [json.loads(line) for line in f if line.strip()]
    docs = [t[i:i + size] for t in texts for i in range(0, len(t), size)]
    step = max(1, len(docs) // n)
    return docs[::step][:n]


def patterns():
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from conftest import PATTERNS

    return PATTERNS


def child(encoding, threads):
    from quillon.bpe import openai

    docs = documents()
    size = sum(len(d.encode()) for d in docs)
    tok = getattr(openai, encoding)()
    work = {
        "quillon encode_batch": lambda: tok.encode_batch(docs),
        "quillon encode_batch_parallel": lambda: tok.encode_batch_parallel(docs),
    }
    if hasattr(tok, "encode_batch_flat"):
        work["quillon encode_batch_flat"] = lambda: tok.encode_batch_flat(docs)
    try:
        import gigatoken

        giga = gigatoken.Tokenizer.from_tiktoken(os.path.join(ROOT, "data", f"{encoding}.tiktoken"),
                                                 special_tokens={})
        work["gigatoken encode_batch_list"] = lambda: giga.encode_batch_list(docs)
        work["gigatoken encode_batch"] = lambda: giga.encode_batch(docs)
    except ImportError:
        pass
    try:
        import tiktoken
        import tiktoken.load

        ref = tiktoken.Encoding(encoding, pat_str=patterns()[encoding], special_tokens={},
                                mergeable_ranks=tiktoken.load.load_tiktoken_bpe(
                                    os.path.join(ROOT, "data", f"{encoding}.tiktoken")))
        work["tiktoken encode_ordinary_batch"] = lambda: ref.encode_ordinary_batch(
            docs, num_threads=threads)
    except ImportError:
        pass
    speeds = {}
    for name, function in work.items():
        function()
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
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--child", type=int)
    args = parser.parse_args()
    if args.child:
        return child(args.encoding, args.child)
    cpus = sorted(os.sched_getaffinity(0))
    rows = []
    for n in [int(t) for t in args.threads.split(",") if int(t) <= len(cpus)]:
        cores = ",".join(map(str, cpus[:n]))
        out = subprocess.run(["taskset", "-c", cores, sys.executable, __file__, "--encoding",
                              args.encoding, "--child", str(n)],
                             check=True, capture_output=True, text=True).stdout
        docs, speeds = ast.literal_eval(out.strip().splitlines()[-1])
        rows.append((n, speeds))
    names = list(rows[0][1])
    print("| threads | " + " | ".join(names) + " |")
    print("|---" * (len(names) + 1) + "|")
    for n, speeds in rows:
        print(f"| {n} | " + " | ".join(f"{speeds.get(k, 0):.1f}" for k in names) + " |")
    print(f"\n{docs} documents, {args.encoding}, MB/s")


if __name__ == "__main__":
    main()
