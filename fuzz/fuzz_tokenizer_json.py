"""Atheris target for quillon.tokenizers' loader: tokenizer.json files made
from a small valid one by changing, dropping and adding fields and values
(every component kind, patterns, merges, ids, added tokens), then, when the
file loads, encode, decode and save of the result. A file may be refused
only with ValueError (tokenizers raises Exception there); a crash, a hang or
any other exception is a finding.

    python fuzz/fuzz_tokenizer_json.py -max_total_time=60
"""

import copy
import json
import sys

import atheris

with atheris.instrument_imports():
    from quillon.tokenizers import Tokenizer

BASE = {
    "version": "1.0", "truncation": None, "padding": None,
    "added_tokens": [{"id": 6, "content": "<s>", "single_word": False, "lstrip": False,
                      "rstrip": False, "normalized": False, "special": True}],
    "normalizer": {"type": "NFC"},
    "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": r"\s+|\p{L}+"}, "behavior": "Isolated",
         "invert": False},
        {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
         "use_regex": False}]},
    "post_processor": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True},
    "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True},
    "model": {"type": "BPE", "dropout": None, "unk_token": None,
              "continuing_subword_prefix": None, "end_of_word_suffix": None, "fuse_unk": False,
              "byte_fallback": False, "ignore_merges": False,
              "vocab": {"a": 0, "b": 1, "ab": 2, "Ġ": 3, "Ġa": 4, "c": 5},
              "merges": [["a", "b"], ["Ġ", "a"]]},
}
KINDS = ["BPE", "WordPiece", "Unigram", "ByteLevel", "Split", "Digits", "Metaspace", "Sequence",
         "NFC", "NFKD", "Lowercase", "Replace", "Prepend", "Strip", "Whitespace", "Punctuation",
         "TemplateProcessing", "RobertaProcessing", "BertProcessing", "ByteFallback", "Fuse",
         "CharDelimiterSplit", "WhitespaceSplit", "StripAccents", "BPEDecoder", "Nope"]
KEYS = ["type", "vocab", "merges", "pattern", "behavior", "invert", "content", "prepend",
        "replacement", "prepend_scheme", "split", "individual_digits", "add_prefix_space",
        "use_regex", "normalizers", "pretokenizers", "decoders", "processors", "id", "unk_token",
        "byte_fallback", "fuse_unk", "ignore_merges", "dropout", "single", "pair",
        "special_tokens", "sep", "cls", "start", "stop", "delimiter", "String", "Regex",
        "strategy", "max_length", "direction", "pad_id"]


def value(fdp, depth=0):
    kind = fdp.ConsumeIntInRange(0, 9 if depth < 3 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return fdp.ConsumeBool()
    if kind == 2:
        wide = fdp.ConsumeBool()
        return fdp.ConsumeIntInRange(-3, 2**33) if wide else fdp.ConsumeIntInRange(0, 9)
    if kind == 3:
        return KINDS[fdp.ConsumeIntInRange(0, len(KINDS) - 1)]
    if kind == 4:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 8))
    if kind == 5:
        return fdp.ConsumeFloat()
    if kind in (6, 7):
        return [value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    return {KEYS[fdp.ConsumeIntInRange(0, len(KEYS) - 1)]: value(fdp, depth + 1)
            for _ in range(fdp.ConsumeIntInRange(0, 3))}


def mutate(fdp, node, depth=0):
    """Change one place of the nested JSON value `node` in place."""
    if isinstance(node, dict) and node:
        key = list(node)[fdp.ConsumeIntInRange(0, len(node) - 1)]
        action = fdp.ConsumeIntInRange(0, 3)
        if action == 0 or depth > 6:
            node[key] = value(fdp)
        elif action == 1:
            del node[key]
        elif action == 2:
            node[KEYS[fdp.ConsumeIntInRange(0, len(KEYS) - 1)]] = value(fdp)
        elif isinstance(node[key], (dict, list)):
            mutate(fdp, node[key], depth + 1)
    elif isinstance(node, list) and node:
        i = fdp.ConsumeIntInRange(0, len(node) - 1)
        if isinstance(node[i], (dict, list)) and fdp.ConsumeBool():
            mutate(fdp, node[i], depth + 1)
        elif fdp.ConsumeBool():
            node[i] = value(fdp)
        else:
            node.append(value(fdp))


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    obj = copy.deepcopy(BASE)
    for _ in range(fdp.ConsumeIntInRange(1, 4)):
        mutate(fdp, obj)
    text = json.dumps(obj)
    if fdp.ConsumeBool():
        text = text[:fdp.ConsumeIntInRange(0, len(text))]
    try:
        tok = Tokenizer.from_str(text)
    except ValueError:
        return
    sample = fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 30))
    try:
        enc = tok.encode(sample, sample[::-1] if fdp.ConsumeBool() else None)
        enc.tokens, enc.offsets, enc.word_ids
        tok.decode(enc.ids + [fdp.ConsumeIntInRange(0, 2**32 - 1)])
        tok.encode_ids(sample)
        Tokenizer.from_str(tok.to_str())
    except ValueError:
        pass  # truncation and padding settings that cannot hold this text, as in tokenizers


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
