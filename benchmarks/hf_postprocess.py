"""Post-processing, truncation and padding of quillon.tokenizers against `tokenizers`.

For each published file's post-processor, the time from a model's raw output to the final
Encoding, per text of the multilingual corpus, one core:
  - tokenizers: `Tokenizer.post_process(raw, pair, add_special_tokens=True)` on its own raw
    Encoding, then `.ids`;
  - quillon, ids: `Encoding.from_model(ids, resolve=...)`, `finish`, `pad_batch`, then `.ids`
    (tokens, offsets and words are never computed);
  - quillon, all fields: the same, then every field read.
The raw encodings come from `tokenizers` (no post-processor), so both sides start from the same
tokens. Prints figures; asserts nothing.

    python benchmarks/hf_postprocess.py [--texts 2000] [--pairs] [--truncate 128] [--pad]
"""

import argparse
import json
import lzma
import pathlib
import statistics
import time

import tokenizers
from huggingface_hub import hf_hub_download

from quillon.tokenizers.encoding import Encoding
from quillon.tokenizers.processing import (
    finish,
    pad_batch,
    padding_from_kwargs,
    post_processor_from_json,
    truncation_from_kwargs,
)

HERE = pathlib.Path(__file__).resolve().parent
REPOS = ["openai-community/gpt2", "FacebookAI/roberta-base", "HuggingFaceTB/SmolLM3-3B",
         "google-bert/bert-base-uncased"]


def corpus(count):
    with lzma.open(HERE / "data" / "udhr.jsonl.xz", "rt", encoding="utf-8") as f:
        lines = [json.loads(line) for line in f if line.strip()]
    return (lines * (count // len(lines) + 1))[:count]


def best(run, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--texts", type=int, default=2000)
    parser.add_argument("--pairs", action="store_true", help="encode pairs of texts")
    parser.add_argument("--truncate", type=int, default=0, help="max_length (0: none)")
    parser.add_argument("--pad", action="store_true", help="pad to the longest of each batch")
    args = parser.parse_args()
    texts = corpus(args.texts)
    print(f"tokenizers {tokenizers.__version__}; {len(texts)} texts; pairs={args.pairs} "
          f"max_length={args.truncate or None} pad={args.pad}")
    print(f"{'file':32s} {'tokenizers':>12s} {'quillon ids':>12s} {'quillon all':>12s}"
          "   (microseconds per text; speed-up of ids)")
    for repo in REPOS:
        data = json.load(open(hf_hub_download(repo, "tokenizer.json"), encoding="utf-8"))
        pp_json = data["post_processor"]
        plain = dict(data, truncation=None, padding=None)
        full = tokenizers.Tokenizer.from_str(json.dumps(plain))
        raw_tok = tokenizers.Tokenizer.from_str(json.dumps(dict(plain, post_processor=None)))
        pp = post_processor_from_json(pp_json)
        truncation = padding = None
        if args.truncate:
            full.enable_truncation(args.truncate)
            truncation = truncation_from_kwargs(
                args.truncate, added_tokens=pp.num_special_tokens_to_add(False))
        if args.pad:
            padding = padding_from_kwargs()
        raws = [raw_tok.encode(t, add_special_tokens=False) for t in texts]
        fields = [(r.ids, r.tokens, r.offsets, r.word_ids) for r in raws]
        pairs = list(zip(range(len(raws)), range(1, len(raws)))) if args.pairs else None

        def theirs():
            if pairs:
                out = [full.post_process(raws[i], raws[j]) for i, j in pairs]
            else:
                out = [full.post_process(r) for r in raws]
            if args.pad:
                longest = max(len(e) for e in out)
                for e in out:
                    e.pad(longest)
            return [e.ids for e in out]

        def raw(k):
            ids, tokens, offsets, words = fields[k]
            return Encoding.from_model(ids.copy(), resolve=lambda: (tokens, offsets, words))

        def mine_encodings():
            if pairs:
                out = [finish(raw(i), raw(j), post_processor=pp, truncation=truncation)
                       for i, j in pairs]
            else:
                out = [finish(raw(k), post_processor=pp, truncation=truncation)
                       for k in range(len(fields))]
            pad_batch(out, padding)
            return out

        def mine_ids():
            return [e.ids for e in mine_encodings()]

        def mine_all():
            return [(e.ids, e.type_ids, e.tokens, e.offsets, e.word_ids, e.attention_mask,
                     e.special_tokens_mask, e.sequence_ids) for e in mine_encodings()]

        assert mine_ids() == theirs()
        n = len(pairs) if pairs else len(raws)
        t, q, a = (best(f) / n * 1e6 for f in (theirs, mine_ids, mine_all))
        print(f"{repo:32s} {t:12.2f} {q:12.2f} {a:12.2f}   {t / q:5.1f}x")
    tokens = statistics.mean(len(f[0]) for f in fields)
    print(f"(mean raw tokens per text: {tokens:.0f})")


if __name__ == "__main__":
    main()
