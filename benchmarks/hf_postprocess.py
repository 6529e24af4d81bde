"""Post-processing, truncation and padding of quillon.tokenizers against `tokenizers`.

For each published file's post-processor, the time from a model's raw output to the final
Encoding, per text of the multilingual corpus, one core:
  - tokenizers: `Tokenizer.post_process(raw, pair, add_special_tokens=True)` on its own raw
    Encoding (padding with `Encoding.pad`), then `.ids`, or then every field read;
  - quillon, ids: `Encoding.from_model(ids, resolve=...)`, `finish`, `pad_batch`, then `.ids`
    (tokens, offsets and words are never computed);
  - quillon, all fields: the same, then every field read.
"All fields" reads the fields of each encoding and of each of its overflowing parts, as
transformers does for return_overflowing_tokens.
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


def every_field(e):
    return [(o.ids, o.type_ids, o.tokens, o.offsets, o.word_ids, o.attention_mask,
             o.special_tokens_mask, o.sequence_ids) for o in [e, *e.overflowing]]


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
    print(f"{'file':32s} {'tokenizers':>11s} {'(all)':>9s} {'quillon':>9s} {'(all)':>9s}"
          "   (microseconds per text; speed-up of ids, of all)")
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

        def theirs_encodings():
            if pairs:
                out = [full.post_process(raws[i], raws[j]) for i, j in pairs]
            else:
                out = [full.post_process(r) for r in raws]
            if args.pad:
                longest = max(len(e) for e in out)
                for e in out:
                    e.pad(longest)
            return out

        def theirs():
            return [e.ids for e in theirs_encodings()]

        def theirs_all():
            return [every_field(e) for e in theirs_encodings()]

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
            return [every_field(e) for e in mine_encodings()]

        assert mine_ids() == theirs()
        if not pairs:  # a pair's raw Encoding from tokenizers has type ids 0, not encode's 1
            assert mine_all() == theirs_all()
        n = len(pairs) if pairs else len(raws)
        t, ta, q, a = (best(f) / n * 1e6 for f in (theirs, theirs_all, mine_ids, mine_all))
        print(f"{repo:32s} {t:11.1f} {ta:9.1f} {q:9.1f} {a:9.1f}   {t / q:5.1f}x {ta / a:5.1f}x")
    tokens = statistics.mean(len(f[0]) for f in fields)
    print(f"(mean raw tokens per text: {tokens:.0f})")


if __name__ == "__main__":
    main()
