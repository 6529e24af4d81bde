"""quillon.bpe.from_merges over published Hugging Face files against tokenizers,
one core and all cores, on prose, code and multilingual text (the harness's
sources). Prints MB/s (UTF-8 bytes per second); checks first that the ids agree.

    python benchmarks/bench_from_merges.py [--mb 4] [--repeat 3] [REPO ...]

quillon runs the file's pattern and BPE model (quillon.bpe.from_merges);
tokenizers runs the whole file with add_special_tokens=False, which for these
files is the same pre-tokenizer and model. The last rows take
gpt2's file on its pieces (cut by tokenizers' pre-tokenizer, each piece a text
of encode_batch_flat on one thread), once on the rank engine and once with the
ByteLevel alphabet kept as UTF-8 characters (unit="char"), which quillon always
merges by priority: the two engines side by side. "cold" is the first pass over
text the caches of pieces have not seen, "warm" the best of the later ones.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.workloads import sources  # noqa: E402

from quillon import bpe  # noqa: E402

GPT2_PATTERN = r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""
REPOS = ["openai-community/gpt2", "FacebookAI/roberta-base", "HuggingFaceTB/SmolLM3-3B"]


def byte_alphabet():
    shown = [*range(ord("!"), ord("~") + 1), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    chars = dict(zip(shown, shown))
    for b in range(256):
        if b not in chars:
            chars[b] = 256 + len(chars) - len(shown)
    return {chr(c): b for b, c in chars.items()}


def quillon_of(tok):
    """from_merges over a ByteLevel file: its Split pattern (kept gaps) when
    it has one, else ByteLevel's own."""
    config = json.loads(tok.to_str())
    alphabet = byte_alphabet()

    def raw(token):
        return bytes(alphabet[c] for c in token) if all(c in alphabet for c in token) else None

    model = config["model"]
    vocab = {raw(t): i for t, i in model["vocab"].items() if raw(t) is not None}
    merges = [m.split(" ", 1) if isinstance(m, str) else m for m in model["merges"]]
    merges = [(raw(a), raw(b)) for a, b in merges]
    pattern, keep_gaps = GPT2_PATTERN, False
    steps = config["pre_tokenizer"].get("pretokenizers", [config["pre_tokenizer"]])
    for step in steps:
        if step["type"] == "Split":
            pattern, keep_gaps = step["pattern"]["Regex"], True
    return bpe.from_merges(model.get("type", "BPE"), pattern, vocab, merges,
                           ignore_merges=model.get("ignore_merges", False), keep_gaps=keep_gaps)


def texts_of(mb):
    """name -> list of documents of about `mb` MB."""
    limit = int(mb * 1e6)
    out = {}
    for name, documents in sources(None).items():
        taken, size = [], 0
        for doc in documents:
            if size >= limit:
                break
            taken.append(doc)
            size += len(doc.encode())
        out[name] = taken
    return out


def rate(call, data_bytes, repeat):
    """(cold, warm) MB/s of call()."""
    bpe.clear_caches()
    start = time.perf_counter()
    call()
    cold = data_bytes / (time.perf_counter() - start) / 1e6
    best = 0.0
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = max(best, data_bytes / (time.perf_counter() - start) / 1e6)
    return cold, best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("repos", nargs="*", default=REPOS)
    parser.add_argument("--mb", type=float, default=4.0, help="MB of each kind of text")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    from huggingface_hub import hf_hub_download
    from tokenizers import Tokenizer

    texts = texts_of(args.mb)
    threads = os.cpu_count()
    print(f"MB/s; one core, and {threads} threads for batches; cold / warm caches")
    print(f"{'file':34} {'text':13} {'tokenizers':>10} {'batch':>10}  "
          f"{'quillon':>15} {'batch 1':>15} {'batch all':>15}")
    for repo in args.repos:
        tok = Tokenizer.from_file(hf_hub_download(repo, "tokenizer.json"))
        ours = quillon_of(tok)
        for name, docs in texts.items():
            data = sum(len(d.encode()) for d in docs)
            for d in docs[:50]:
                assert ours.encode(d) == tok.encode(d, add_special_tokens=False).ids, (repo, name)
            _, hf_one = rate(lambda: [tok.encode(d, add_special_tokens=False) for d in docs],
                             data, 1)
            _, hf_batch = rate(lambda: tok.encode_batch(docs, add_special_tokens=False), data, 1)
            one = rate(lambda: [ours.encode(d) for d in docs], data, args.repeat)
            batch_one = rate(lambda: ours.encode_batch_flat(docs, num_threads=1), data,
                             args.repeat)
            batch_all = rate(lambda: ours.encode_batch_flat(docs), data, args.repeat)
            print(f"{repo:34} {name:13} {hf_one:10.1f} {hf_batch:10.1f}  "
                  f"{one[0]:7.1f}/{one[1]:7.1f} {batch_one[0]:7.1f}/{batch_one[1]:7.1f} "
                  f"{batch_all[0]:7.1f}/{batch_all[1]:7.1f}", flush=True)
    engines_side_by_side(texts, args.repeat)


def engines_side_by_side(texts, repeat):
    """gpt2's pieces on the rank engine and merged by priority (char units)."""
    from huggingface_hub import hf_hub_download
    from tokenizers import Tokenizer

    tok = Tokenizer.from_file(hf_hub_download("openai-community/gpt2", "tokenizer.json"))
    alphabet = byte_alphabet()
    model = json.loads(tok.to_str())["model"]
    by_bytes = quillon_of(tok)
    pairs = [m.split(" ", 1) if isinstance(m, str) else m for m in model["merges"]]
    chars = bpe.from_merges("gpt2 chars", None, {t.encode(): i for t, i in model["vocab"].items()},
                            [(a.encode(), b.encode()) for a, b in pairs], unit="char")
    print("\ngpt2's pieces, one thread (encode_batch_flat), cold / warm caches")
    for name, docs in texts.items():
        pieces = [p for d in docs for p, _ in tok.pre_tokenizer.pre_tokenize_str(d)]
        raw = [bytes(alphabet[c] for c in p).decode("utf-8", "replace") for p in pieces]
        data = sum(len(p.encode()) for p in raw)
        ranked = rate(lambda: by_bytes.encode_batch_flat(raw, num_threads=1), data, repeat)
        shown_bytes = sum(len(p.encode()) for p in pieces)
        merged = rate(lambda: chars.encode_batch_flat(pieces, num_threads=1), shown_bytes, repeat)
        print(f"{name:13} rank engine {ranked[0]:7.1f}/{ranked[1]:7.1f}   "
              f"merged by priority {merged[0]:7.1f}/{merged[1]:7.1f}", flush=True)


if __name__ == "__main__":
    main()
