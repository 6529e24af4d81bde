"""Single-thread throughput of Tokenizer.encode and count against tiktoken's
encode_ordinary, on English prose, Python code and the multilingual corpus,
for both encodings. Prints MB/s (of UTF-8 input) and the ratio; checks first
that the ids are identical.

    python benchmarks/bench_pretokenize.py [--size BYTES] [--rounds N]
"""

import argparse
import base64
import glob
import json
import lzma
import os
import pathlib
import sysconfig
import time

import tiktoken

from quillon.bpe import openai

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
PATTERNS = {
    "cl100k_base": r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
    "o200k_base": r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
}


def reference(name):
    with open(ROOT / "data" / f"{name}.tiktoken", "rb") as f:
        ranks = {base64.b64decode(t): int(r) for t, r in (line.split() for line in f if line.strip())}
    return tiktoken.Encoding(name=f"{name}_reference", pat_str=PATTERNS[name],
                             mergeable_ranks=ranks, special_tokens={})


def read_files(paths, size):
    texts, total = [], 0
    for path in paths:
        try:
            text = pathlib.Path(path).read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError):
            continue
        texts.append(text)
        total += len(text.encode())
        if total >= size:
            break
    return texts


def corpora(size):
    found = {}
    prose = sorted(glob.glob("/usr/share/doc/python3*/html/_sources/**/*.rst.txt", recursive=True))
    if prose:
        found["prose"] = read_files(prose, size)
    code = sorted(glob.glob(os.path.join(sysconfig.get_paths()["stdlib"], "**", "*.py"), recursive=True))
    found["code"] = read_files(code, size)
    with lzma.open(HERE / "data" / "udhr.jsonl.xz", "rt", encoding="utf-8") as f:
        texts, total = [], 0
        for line in f:
            texts.append(json.loads(line))
            total += len(texts[-1].encode())
            if total >= size:
                break
    found["corpus"] = texts
    return found


def best_seconds(fn, texts, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for text in texts:
            fn(text)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=4_000_000, help="bytes per corpus")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    data = corpora(args.size)
    print(f"{'encoding':12} {'corpus':7} {'MB':>6} {'tiktoken':>9} {'encode':>9} {'count':>9}"
          f" {'x encode':>8} {'x count':>8}")
    for name in PATTERNS:
        tok, ref = getattr(openai, name)(), reference(name)
        for label, texts in data.items():
            for text in texts:
                if tok.encode(text) != ref.encode_ordinary(text):
                    raise SystemExit(f"{name} {label}: ids differ from tiktoken")
            mb = sum(len(t.encode()) for t in texts) / 1e6
            t_ref = best_seconds(ref.encode_ordinary, texts, args.rounds)
            t_enc = best_seconds(tok.encode, texts, args.rounds)
            t_cnt = best_seconds(tok.count, texts, args.rounds)
            print(f"{name:12} {label:7} {mb:6.2f} {mb / t_ref:9.1f} {mb / t_enc:9.1f} {mb / t_cnt:9.1f}"
                  f" {t_ref / t_enc:8.2f} {t_ref / t_cnt:8.2f}")
    print("throughput in MB/s of UTF-8 input, single thread; x = speed-up over tiktoken")


if __name__ == "__main__":
    main()
