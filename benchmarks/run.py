"""Benchmarks quillon against the reference tokenizer and other exact peers.

    python benchmarks/run.py --out bench-results [--files PATH ...] [--rounds N] [--quick]

Prepares the corpora, checks that every tokenizer gives identical ids on each of
them before it times anything, then times the tokenizers side by side in
interleaved rounds and reports medians: a Markdown table of MB/s and ratios
(`results.md`) and a chart of the ratios (`ratios.png`) in the --out folder.
A peer that cannot run, or whose ids differ, is reported and not timed.
"""

import argparse
import base64
import gc
import glob
import json
import lzma
import os
import pathlib
import statistics
import subprocess
import sys
import sysconfig
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
PATTERNS = {
    "cl100k_base": r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
    "o200k_base": r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
}
ENCODINGS = ("cl100k_base", "o200k_base")


# ---------------------------------------------------------------- corpora

def read_files(paths, limit_bytes):
    texts, size = [], 0
    for path in paths:
        try:
            text = pathlib.Path(path).read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError):
            continue
        texts.append(text)
        size += len(text.encode())
        if size >= limit_bytes:
            break
    return texts


def corpora(user_files, size):
    """name -> list of documents."""
    found = {}
    rst = sorted(glob.glob("/usr/share/doc/python3*/html/_sources/**/*.rst.txt", recursive=True))
    if rst:
        found["prose"] = read_files(rst, size)
    stdlib = sorted(glob.glob(os.path.join(sysconfig.get_paths()["stdlib"], "**", "*.py"),
                              recursive=True))
    found["code"] = read_files(stdlib, size)
    with lzma.open(HERE / "data" / "udhr.jsonl.xz", "rt", encoding="utf-8") as f:
        found["multilingual"] = [json.loads(line) for line in f if line.strip()]
    if user_files:
        paths = []
        for p in user_files:
            paths += sorted(glob.glob(os.path.join(p, "**", "*"), recursive=True)) if os.path.isdir(p) else [p]
        found["user"] = read_files([p for p in paths if os.path.isfile(p)], 1 << 40)
    return {k: v for k, v in found.items() if v}


def documents(all_corpora, count):
    """About `count` documents of 1 to 3 KB cut from every corpus."""
    docs = []
    for texts in all_corpora.values():
        for text in texts:
            for i in range(0, len(text), 2000):
                docs.append(text[i:i + 2000])
    step = max(1, len(docs) // count)
    return docs[::step][:count]


def ten_megabytes(texts):
    text = "\n".join(texts)
    while len(text.encode()) < 10 << 20:
        text += "\n" + text
    return text.encode()[:10 << 20].decode("utf-8", "ignore")


# ---------------------------------------------------------------- tokenizers

def read_ranks(name):
    with open(ROOT / "data" / f"{name}.tiktoken", "rb") as f:
        return {base64.b64decode(t): int(r) for t, r in (line.split() for line in f if line.strip())}


class Quillon:
    name = "quillon"

    def __init__(self, encoding):
        from quillon.bpe import openai
        self.tok = getattr(openai, encoding)()

    def encode(self, text): return self.tok.encode(text)
    def count(self, text): return self.tok.count(text)
    def count_till_limit(self, text, limit): return self.tok.count_till_limit(text, limit)
    def decode(self, ids): return self.tok.decode(ids)
    def encode_batch(self, texts, threads): return self.tok.encode_batch_parallel(texts)[0]


class Tiktoken:
    name = "tiktoken"

    def __init__(self, encoding):
        import tiktoken
        self.enc = tiktoken.Encoding(name=f"{encoding}_local", pat_str=PATTERNS[encoding],
                                     mergeable_ranks=read_ranks(encoding), special_tokens={})

    def encode(self, text): return self.enc.encode_ordinary(text)
    def count(self, text): return len(self.enc.encode_ordinary(text))

    def count_till_limit(self, text, limit):
        n = len(self.enc.encode_ordinary(text))
        return n if n <= limit else None

    def decode(self, ids): return self.enc.decode(ids)
    def encode_batch(self, texts, threads): return self.enc.encode_ordinary_batch(texts, num_threads=threads)


class TokenDagger(Tiktoken):
    name = "tokendagger"

    def __init__(self, encoding):
        import tokendagger
        self.enc = tokendagger.Encoding(name=f"{encoding}_local", pat_str=PATTERNS[encoding],
                                        mergeable_ranks=read_ranks(encoding), special_tokens={})


PEERS = (Tiktoken, TokenDagger)


# ---------------------------------------------------------------- timing

def operations(work, threads):
    """(operation, corpus) -> (function of a tokenizer, bytes processed)."""
    ops = {}
    for corpus, text in work["texts"].items():
        n = len(text.encode())
        ops[("encode", corpus)] = (lambda t, s=text: t.encode(s), n)
        ops[("count", corpus)] = (lambda t, s=text: t.count(s), n)
        ids = work["ids"][corpus]
        ops[("decode", corpus)] = (lambda t, i=ids: t.decode(i), n)
    big = work["ten_mb"]
    ops[("count_till_limit 1000", "10 MB")] = (lambda t: t.count_till_limit(big, 1000), len(big.encode()))
    docs = work["docs"]
    ops[("encode_batch_parallel", f"{len(docs)} docs")] = (
        lambda t: t.encode_batch(docs, threads), sum(len(d.encode()) for d in docs))
    return ops


def verify(tokenizers, work, out):
    """Drops (and reports) every peer whose ids differ from quillon's."""
    base = tokenizers[0]
    kept = [base]
    for peer in tokenizers[1:]:
        bad = [c for c, text in work["texts"].items() if peer.encode(text) != work["ids"][c]]
        if peer.encode_batch(work["docs"][:500], 2) != base.encode_batch(work["docs"][:500], 2):
            bad.append("batch")
        if bad:
            out.append(f"- {peer.name}: ids differ from quillon's on {', '.join(bad)}; not timed")
        else:
            kept.append(peer)
    return kept


def time_all(tokenizers, ops, rounds):
    seconds = {(op, t.name): [] for op in ops for t in tokenizers}
    for _ in range(rounds):
        for op, (function, _) in ops.items():
            for t in tokenizers:  # interleaved: every tokenizer once per round
                gc.collect()
                start = time.perf_counter()
                function(t)
                seconds[(op, t.name)].append(time.perf_counter() - start)
    return {k: statistics.median(v) for k, v in seconds.items()}


FIRST_USE = {
    "quillon": "from quillon.bpe import openai; openai.{e}().encode('hello world')",
    "tiktoken": ("import sys; sys.path.insert(0, {here!r}); import run; "
                 "run.Tiktoken('{e}').encode('hello world')"),
}


def first_use(encoding):
    """Median seconds of a fresh process that imports, makes the encoding and
    encodes once, minus a bare interpreter's start."""
    def best(code):
        runs = []
        for _ in range(3):
            start = time.perf_counter()
            subprocess.run([sys.executable, "-c", code], check=True)
            runs.append(time.perf_counter() - start)
        return statistics.median(runs)
    bare = best("pass")
    return {name: best(code.format(e=encoding, here=str(HERE))) - bare for name, code in FIRST_USE.items()}


def model_memory(encoding):
    """MB of resident memory that making the encoding adds to a fresh process."""
    code = ("import re; from quillon.bpe import openai\n"
            "rss = lambda: int(re.search(r'VmRSS:\\s+(\\d+)', open('/proc/self/status').read())[1])\n"
            f"a = rss(); openai.{encoding}().encode('x'); print(rss() - a)")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return int(out.stdout) / 1024


# ---------------------------------------------------------------- report

def chart(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    labels = [f"{e}\n{op}\n{c}" for e, op, c, _ in rows]
    ratios = [r for *_, r in rows]
    fig, ax = plt.subplots(figsize=(max(8, len(rows) * 0.55), 6))
    ax.bar(range(len(rows)), ratios, color="#3b6ea5")
    ax.axhline(1, color="black", linewidth=0.8)
    ax.set_yscale("log")
    ax.set_xticks(range(len(rows)), labels, rotation=90, fontsize=7)
    ax.set_ylabel("speed of quillon / speed of tiktoken (log scale)")
    ax.set_title("quillon vs tiktoken, same machine, same run (higher is faster)")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="folder for results.md and ratios.png")
    parser.add_argument("--files", nargs="*", default=[], help="your own files or folders as a corpus")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size", type=int, default=4 << 20, help="bytes of each corpus (default 4 MiB)")
    parser.add_argument("--docs", type=int, default=10_000)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--quick", action="store_true", help="one round, 1 MiB corpora")
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.size, args.docs = 1, 1 << 20, 2000
    out_dir = pathlib.Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)

    from quillon.bpe import openai
    all_corpora = corpora(args.files, args.size)
    lines = [f"# quillon benchmark", "",
             f"Python {sys.version.split()[0]}, {os.cpu_count()} processors, "
             f"{args.threads} threads for batches (quillon's pool: {openai.get_num_threads()}), "
             f"{args.rounds} interleaved rounds, medians.", "",
             "Corpora: " + ", ".join(f"{k} ({sum(len(t.encode()) for t in v) / 1e6:.1f} MB)"
                                     for k, v in all_corpora.items()), ""]
    notes, rows, table = [], [], []
    for encoding in ENCODINGS:
        tokenizers = [Quillon(encoding)]
        for peer in PEERS:
            try:
                tokenizers.append(peer(encoding))
            except Exception as e:  # a peer that is not installed or cannot run offline
                notes.append(f"- {peer.name} ({encoding}): could not run: {type(e).__name__}: {e}")
        texts = {k: "\n".join(v) for k, v in all_corpora.items()}
        work = {"texts": texts, "ids": {k: tokenizers[0].encode(t) for k, t in texts.items()},
                "ten_mb": ten_megabytes(all_corpora.get("prose") or all_corpora["code"]),
                "docs": documents(all_corpora, args.docs)}
        tokenizers = verify(tokenizers, work, notes)
        ops = operations(work, args.threads)
        medians = time_all(tokenizers, ops, args.rounds)
        for (op, corpus), (_, size) in ops.items():
            speeds = {t.name: size / medians[((op, corpus), t.name)] / 1e6 for t in tokenizers}
            ratio = speeds["quillon"] / speeds["tiktoken"]
            rows.append((encoding, op, corpus, ratio))
            peers = " | ".join(f"{speeds[p.name]:,.1f}" if p.name in speeds else "not run"
                               for p in PEERS)
            table.append(f"| {encoding} | {op} | {corpus} | {speeds['quillon']:,.1f} | {peers} | {ratio:,.1f}x |")
    header = "| encoding | operation | corpus | quillon MB/s | " + " | ".join(
        f"{p.name} MB/s" for p in PEERS) + " | quillon / tiktoken |"
    lines += [header, "|" + "---|" * (5 + len(PEERS))] + table + [""]
    lines += ["First use in a fresh process (import, make the encoding, encode once), and model memory:", "",
              "| encoding | quillon s | tiktoken s | quillon model MB (resident) |", "|---|---|---|---|"]
    for encoding in ENCODINGS:
        fu = first_use(encoding)
        lines.append(f"| {encoding} | {fu['quillon']:.3f} | {fu['tiktoken']:.3f} | {model_memory(encoding):.0f} |")
    lines += [""] + (["Peers:"] + notes if notes else ["Every peer ran and gave identical ids."])
    if chart(rows, out_dir / "ratios.png"):
        lines += ["", "![ratios](ratios.png)"]
    (out_dir / "results.md").write_text("\n".join(lines) + "\n", encoding="utf-8")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
