"""Run-time encodings with the patterns of published vocabularies beside the
built-in cl100k_base, on the same text and the same ranks (cl100k_base's), so
that only the splitter differs. Prints figures; checks nothing.

    python benchmarks/runtime_patterns.py [--mb 4] [--repeat 5]

Each line: the pattern, then per text the MB/s of `encode` (best of --repeat
calls) and its ratio to the built-in cl100k_base. "engine" rows wrap the same
pattern in a group that the recognition does not see through, so the
regular-expression engine serves it: what the pattern costs without a
hand-written splitter.
"""

import argparse
import base64
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from harness import workloads  # noqa: E402
from quillon import bpe  # noqa: E402

CL100K = (r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|"""
          r""" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""")
PATTERNS = {
    "gpt2": r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+""",
    "gpt2 digits (SmolLM)": (r"""\p{N}|'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?[^\s\p{L}\p{N}]+|"""
                             r"""\s+(?![^\s\p{N}])|\s+"""),
    "llama3 (cl100k)": CL100K,
    "cl100k tiktoken spelling": (r"""'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|"""
                                 r"""\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|"""
                                 r"""\s+(?!\S)|\s"""),
    "qwen2": CL100K.replace(r"\p{N}{1,3}", r"\p{N}"),
}


def ranks():
    path = HERE.parent / "data" / "cl100k_base.tiktoken"
    with open(path, "rb") as f:
        return {base64.b64decode(t): int(r) for t, r in (line.split() for line in f if line.strip())}


def best_mb_s(encode, text, repeat):
    size = len(text.encode())
    encode(text)  # warm the caches of pieces
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        encode(text)
        best = min(best, time.perf_counter() - start)
    return size / best / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mb", type=float, default=4.0, help="MB of each text")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--engine", action="store_true",
                        help="also the engine rows (slow: the regular-expression engine)")
    args = parser.parse_args()
    size = int(args.mb * 1e6)
    texts = {}
    for name, documents in workloads.sources([]).items():
        if documents:
            texts[name] = workloads._split_head(documents, size)[0]
    if "prose" not in texts:
        print(f"(no prose: {workloads.PROSE_HINT})")
    table = ranks()
    rows = [("cl100k_base built-in", bpe.openai.cl100k_base())]
    for name, pattern in PATTERNS.items():
        rows.append((name, bpe.from_ranks(name, pattern, table)))
        if args.engine:
            rows.append((f"{name} engine", bpe.from_ranks(name, f"(?:{pattern})", table)))
    print(f"{'pattern':32}" + "".join(f"{name:>22}" for name in texts))
    base = {}
    for label, tok in rows:
        cells = []
        for name, text in texts.items():
            mb_s = best_mb_s(tok.encode, text, args.repeat)
            base.setdefault(name, mb_s)
            cells.append(f"{mb_s:9.0f} MB/s {mb_s / base[name]:5.2f}x")
        print(f"{label:32}" + "".join(f"{c:>22}" for c in cells), flush=True)


if __name__ == "__main__":
    main()
