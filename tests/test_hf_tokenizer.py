"""quillon.tokenizers.Tokenizer's surface beyond one encode: loading from a
string, bytes, a file and the hub, saving, pickling, the methods beyond
tokenizers (encode_ids, count, encode_batch_flat, encode_to_numpy), and the
refusal of files and arguments it cannot take."""

import json
import pickle

import pytest

from conftest import corpus_texts
from hf_oracle import assert_same_encoding, pair_of, published_file

from quillon.tokenizers import Tokenizer

GPT2 = "openai-community/gpt2"
FILES = (GPT2, "HuggingFaceTB/SmolLM2-135M-Instruct", "HuggingFaceTB/SmolLM3-3B",
         "FacebookAI/roberta-base")
TEXTS = ["Hello world", "", "  x  y\n\n", "a<|endoftext|>b", "<|im_start|>hi<|im_end|>",
         "12345 ½ 'll", "caf\u00e9 cafe\u0301"] + [t[:500] for t in corpus_texts()[::50]]


@pytest.fixture(params=FILES, scope="module")
def pair(request):
    return pair_of(published_file(request.param))


def test_methods_beyond_tokenizers_give_encodes_ids(pair):
    import numpy as np
    q, r = pair
    for add in (True, False):
        expected = [r.encode(t, add_special_tokens=add).ids for t in TEXTS]
        assert [q.encode_ids(t, add) for t in TEXTS] == expected
        assert [q.count(t, add) for t in TEXTS] == [len(e) for e in expected]
        for t, e in zip(TEXTS, expected):
            arr = q.encode_to_numpy(t, add)
            assert arr.dtype == np.uint32 and arr.tolist() == e
        ids, offsets = q.encode_batch_flat(TEXTS, add)
        ids, offsets = memoryview(ids).tolist(), memoryview(offsets).tolist()
        assert [ids[offsets[i]:offsets[i + 1]] for i in range(len(TEXTS))] == expected
    for x, y in zip(q.encode_batch_fast(TEXTS), r.encode_batch_fast(TEXTS)):
        assert_same_encoding(x, y, "encode_batch_fast")


def test_loading_from_str_buffer_file_and_hub_and_pickles(tmp_path):
    path = published_file(GPT2)
    q, r = pair_of(path)
    text = open(path, encoding="utf-8").read()
    made = [Tokenizer.from_str(text), Tokenizer.from_buffer(text.encode()),
            Tokenizer.from_file(tmp_path.joinpath("x.json").write_text(text) and
                                tmp_path / "x.json"),
            Tokenizer.from_pretrained(GPT2), pickle.loads(pickle.dumps(q))]
    q = Tokenizer.from_file(path)
    q.add_tokens(["zzqq"])
    made.append(pickle.loads(pickle.dumps(q, protocol=0)))
    for t in made:
        assert t.encode("Hello there, zz").ids == r.encode("Hello there, zz").ids
    assert made[-1].token_to_id("zzqq") == q.token_to_id("zzqq")
    import tokenizers
    assert tokenizers.Tokenizer.from_str(made[0].to_str()).to_str() == r.to_str()


@pytest.mark.parametrize("module", ["normalizers", "pre_tokenizers", "_patterns", "models",
                                    "decoders", "added_tokens", "tokenizer"])
def test_docstring_examples_hold(module):
    import doctest
    import importlib
    found = doctest.testmod(importlib.import_module(f"quillon.tokenizers.{module}"),
                            optionflags=doctest.ELLIPSIS)
    assert found.failed == 0 and found.attempted > 0


def test_from_pretrained_without_huggingface_hub_says_what_to_install(monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)
    with pytest.raises(ImportError, match=r"quillon\[hf\]"):
        Tokenizer.from_pretrained(GPT2)


def _gpt2_obj():
    return json.loads(open(published_file(GPT2), encoding="utf-8").read())


def _edit(path, value):
    obj = _gpt2_obj()
    *head, last = path
    node = obj
    for key in head:
        node = node[key]
    node[last] = value
    return json.dumps(obj)


BAD = [
    ("not json", "{", "not valid JSON"),
    ("not an object", "[]", "expected an object"),
    ("no model", "{}", "model"),
    ("wordpiece", json.dumps({"model": {"type": "WordPiece", "vocab": {}, "unk_token": "x"}}),
     r"model: the model 'WordPiece'"),
    ("unigram", json.dumps({"model": {"type": "Unigram", "vocab": [["a", 0.0]]}}), "Unigram"),
    ("dropout", ("model", "dropout", 0.1), r"model\.dropout"),
    ("unknown normalizer", ("normalizer", {"type": "Precompiled", "precompiled_charsmap": ""}),
     r"normalizer: normalizer 'Precompiled'"),
    ("nested pre-tokenizer", ("pre_tokenizer", {"type": "Sequence", "pretokenizers": [
        {"type": "ByteLevel"}, {"type": "UnicodeScripts"}]}),
     r"pre_tokenizer\.pretokenizers\[1\]"),
    ("bad split behaviour", ("pre_tokenizer", {"type": "Split", "pattern": {"String": " "},
                                               "behavior": "Sideways", "invert": False}),
     r"pre_tokenizer\.behavior"),
    ("bad regex", ("pre_tokenizer", {"type": "Split", "pattern": {"Regex": "(("},
                                     "behavior": "Isolated", "invert": False}),
     r"pre_tokenizer\.pattern"),
    ("merge of unknown tokens", ("model", "merges", ["Ġ t", "nope nope"]), r"model\.merges\[1\]"),
    ("bad merge", ("model", "merges", ["a b c"]), r"model\.merges\[0\]"),
    ("merge of no strings", ("model", "merges", [["Ġ", "t"], ["Ġ", 5]]), r"model\.merges\[1\]"),
    ("bad id", ("model", "vocab", {"a": -1}), r"model\.vocab"),
    ("unknown decoder", ("decoder", {"type": "CTC"}), r"decoder: the decoder 'CTC'"),
    ("bad added token", ("added_tokens", [{"id": 5}]), r"added_tokens\[0\]"),
]


@pytest.mark.parametrize("name,edit,message", BAD, ids=[b[0] for b in BAD])
def test_files_it_cannot_take_are_refused_naming_the_place(name, edit, message):
    text = edit if isinstance(edit, str) else _edit(edit[:-1], edit[-1])
    with pytest.raises(ValueError, match=message):
        Tokenizer.from_str(text)


def test_truncated_files_and_random_bytes_are_refused_cleanly():
    import random
    text = open(published_file("HuggingFaceTB/SmolLM2-135M-Instruct"), encoding="utf-8").read()
    rng = random.Random(7)
    for cut in [1, 10, 1000, len(text) // 2, len(text) - 2]:
        with pytest.raises(ValueError):
            Tokenizer.from_str(text[:cut])
    small = json.dumps({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2},
                                  "merges": ["a b"]},
                        "pre_tokenizer": {"type": "ByteLevel"}, "added_tokens": []})
    for _ in range(300):
        chars = list(small)
        for _ in range(rng.randint(1, 4)):
            chars[rng.randrange(len(chars))] = rng.choice('{}[]":,0a- \\x')
        try:
            t = Tokenizer.from_str("".join(chars))
        except ValueError:
            continue
        t.encode("ab ba")
        t.decode([0, 1, 2, 3])


def test_bad_arguments_raise_as_in_tokenizers():
    q, r = pair_of(published_file(GPT2))
    for call in (lambda t: t.encode(5), lambda t: t.decode([-1]), lambda t: t.id_to_token(-1),
                 lambda t: t.decode([2**32]), lambda t: t.encode_batch("x"),
                 lambda t: t.encode("a\ud800b"), lambda t: t.encode_batch(["x", "\udfff"]),
                 lambda t: t.encode("x", "\udfff"), lambda t: t.token_to_id(5),
                 lambda t: t.encode(b"bytes"), lambda t: t.decode(["a"])):
        with pytest.raises(Exception) as ours:
            call(q)
        with pytest.raises(Exception) as theirs:
            call(r)
        assert type(ours.value) is type(theirs.value)
    assert q.decode([10**9, 31373]) == r.decode([10**9, 31373])
