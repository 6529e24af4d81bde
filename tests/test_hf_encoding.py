"""quillon.tokenizers' Encoding, post-processors, truncation and padding against `tokenizers`.

The raw model output comes from `tokenizers` itself (no post-processor, no truncation or
padding); quillon's finish / pad_batch then must give `tokenizers`' full result for the same
settings, field by field, mapping by mapping, overflowing part by overflowing part.
"""

import copy
import functools
import json
import pickle

import pytest
from hypothesis import HealthCheck, assume, given, settings, strategies as st

from conftest import assert_examples_hold

tokenizers = pytest.importorskip("tokenizers")

from quillon.tokenizers import encoding as encoding_module  # noqa: E402
from quillon.tokenizers import processing  # noqa: E402
from quillon.tokenizers.encoding import Encoding  # noqa: E402
from quillon.tokenizers.processing import (  # noqa: E402
    finish,
    pad_batch,
    padding_from_json,
    padding_from_kwargs,
    post_processor_from_json,
    truncation_from_json,
    truncation_from_kwargs,
)

REPOS = {
    "gpt2": "openai-community/gpt2",
    "roberta": "FacebookAI/roberta-base",
    "smollm3": "HuggingFaceTB/SmolLM3-3B",
    "bert": "google-bert/bert-base-uncased",
}


@functools.cache
def published(name):
    """The published tokenizer.json of a model, as a dict (the test skips without the hub)."""
    try:
        from huggingface_hub import hf_hub_download

        path = hf_hub_download(REPOS[name], "tokenizer.json")
    except Exception as error:  # no package, no network: say so
        pytest.skip(f"cannot download {REPOS[name]}'s tokenizer.json: {error}")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def _template(single, pair, special):
    def piece(text):
        name, _, type_id = text.partition(":")
        type_id = int(type_id or 0)
        if name in ("$A", "$B"):
            return {"Sequence": {"id": name[1], "type_id": type_id}}
        return {"SpecialToken": {"id": name, "type_id": type_id}}

    return {
        "type": "TemplateProcessing",
        "single": [piece(p) for p in single.split()],
        "pair": [piece(p) for p in pair.split()],
        "special_tokens": {k: {"id": k, "ids": ids, "tokens": toks}
                           for k, (ids, toks) in special.items()},
    }


BOS = {"<|begin_of_text|>": ([128000], ["<|begin_of_text|>"])}
LLAMA_BOS = _template("<|begin_of_text|> $A", "<|begin_of_text|> $A <|begin_of_text|>:1 $B:1", BOS)
TRIM = {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True}
TRIM_NO_PREFIX = dict(TRIM, add_prefix_space=False)

# name -> (file whose model gives the raw encodings, its post-processor: "file" or a JSON object)
POST_PROCESSORS = {
    "gpt2": ("gpt2", "file"),
    "gpt2 ByteLevel trim": ("gpt2", TRIM),
    "gpt2 ByteLevel trim, no prefix space": ("gpt2", TRIM_NO_PREFIX),
    "gpt2 none": ("gpt2", None),
    "gpt2 Template two-token special": ("gpt2", _template(
        "<|endoftext|>:2 $A:1 <eos2>", "$A <eos2>:3 $B:1 $A:2",
        {"<|endoftext|>": ([50256], ["<|endoftext|>"]),
         "<eos2>": ([50256, 198], ["<|endoftext|>", "Ċ"])},
    )),
    "gpt2 BertProcessing": ("gpt2", {"type": "BertProcessing", "sep": ["<|endoftext|>", 50256],
                                      "cls": ["Ċ", 198]}),
    "roberta": ("roberta", "file"),
    "roberta prefix space": ("roberta", {"type": "RobertaProcessing", "sep": ["</s>", 2],
                                          "cls": ["<s>", 0], "trim_offsets": True,
                                          "add_prefix_space": True}),
    "roberta untrimmed": ("roberta", {"type": "RobertaProcessing", "sep": ["</s>", 2],
                                       "cls": ["<s>", 0], "trim_offsets": False,
                                       "add_prefix_space": False}),
    "smollm3": ("smollm3", "file"),
    "smollm3 BOS": ("smollm3", LLAMA_BOS),
    "smollm3 Sequence ByteLevel+BOS": ("smollm3", {"type": "Sequence",
                                                   "processors": [TRIM_NO_PREFIX, LLAMA_BOS]}),
    "bert": ("bert", "file"),
    "bert BertProcessing": ("bert", {"type": "BertProcessing", "sep": ["[SEP]", 102],
                                      "cls": ["[CLS]", 101]}),
}

TEXTS = [
    "",
    "Hello world",
    "  Leading and trailing spaces  ",
    "The quick brown fox jumps over the lazy dog. It barked twice, then slept.",
    "naïve café, Œuvre — 日本語のテキスト and emoji 🙂🙃 together",
    "\tTabs\nnew lines\r\n and   runs of    spaces\n\n",
    "def f(x):\n    return x ** 2  # squares\n",
    "1234567890 3.14159 1,000,000",
]


def _with(obj, **changes):
    obj = dict(obj)
    obj.update(changes)
    return obj


def tiny_file(post_processor):
    """A tokenizer file of one token, with this post-processor."""
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": [],
            "normalizer": None, "pre_tokenizer": None, "post_processor": post_processor,
            "decoder": None, "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}}


@functools.cache
def file_tokenizers(file_name):
    """Two `tokenizers` Tokenizers of a published file without post-processor, truncation or
    padding: one gives the raw encodings, the other takes the settings under test."""
    text = json.dumps(dict(published(file_name), post_processor=None, truncation=None,
                           padding=None))
    return tokenizers.Tokenizer.from_str(text), tokenizers.Tokenizer.from_str(text)


def oracles(name):
    """(tokenizers' tokenizer with the post-processor, the raw one, quillon's post-processor)."""
    file_name, pp = POST_PROCESSORS[name]
    if pp == "file":
        pp = published(file_name)["post_processor"]
    raw, full = file_tokenizers(file_name)
    full.post_processor = tokenizers.Tokenizer.from_str(json.dumps(tiny_file(pp))).post_processor
    return full, raw, post_processor_from_json(pp)


def quillon_raw(raw_tokenizer, text, lazy):
    """quillon's Encoding of tokenizers' raw model output for `text`."""
    r = raw_tokenizer.encode(text, add_special_tokens=False)
    assert r.n_sequences == 1
    if lazy:
        fields = (r.tokens, r.offsets, r.word_ids)
        return Encoding.from_model(r.ids, resolve=lambda: fields)
    return Encoding.from_model(r.ids, r.tokens, r.offsets, r.word_ids)


def assert_same(mine, theirs, where="encoding"):
    """Every field, mapping and overflowing part of `mine` equals `theirs`'."""
    assert len(mine) == len(theirs), where
    for field in ("ids", "type_ids", "tokens", "offsets", "attention_mask",
                  "special_tokens_mask", "word_ids", "sequence_ids", "n_sequences"):
        assert getattr(mine, field) == getattr(theirs, field), f"{where}.{field}"
    n = len(theirs)
    for t in range(n + 2):
        for method in ("token_to_sequence", "token_to_chars", "token_to_word"):
            assert getattr(mine, method)(t) == getattr(theirs, method)(t), f"{where}.{method}({t})"
    chars = max([end for _, end in theirs.offsets], default=0) + 2
    words = max([w for w in theirs.word_ids if w is not None], default=0) + 2
    for seq in (0, 1, 2):
        for c in range(chars):
            for method in ("char_to_token", "char_to_word"):
                assert getattr(mine, method)(c, seq) == getattr(theirs, method)(c, seq), (
                    f"{where}.{method}({c}, {seq})")
        for w in range(words):
            for method in ("word_to_tokens", "word_to_chars"):
                assert getattr(mine, method)(w, seq) == getattr(theirs, method)(w, seq), (
                    f"{where}.{method}({w}, {seq})")
    assert len(mine.overflowing) == len(theirs.overflowing), f"{where}.overflowing"
    for i, (m, t) in enumerate(zip(mine.overflowing, theirs.overflowing)):
        assert_same(m, t, f"{where}.overflowing[{i}]")


def run_both(action_theirs, action_mine):
    """Both results, or both failing: tokenizers with any exception (its Rust panics are
    BaseExceptions), quillon with ValueError."""
    try:
        theirs = action_theirs()
    except BaseException as error:  # noqa: BLE001 - pyo3's PanicException
        if not isinstance(error, Exception) and type(error).__name__ != "PanicException":
            raise
        with pytest.raises(ValueError):
            action_mine()
        return None, None
    return action_mine(), theirs


# ---------------------------------------------------------------------- whole pipeline


@pytest.mark.parametrize("name", POST_PROCESSORS)
def test_post_processors_match_tokenizers_without_truncation(name):
    full, raw, pp = oracles(name)
    full.no_truncation()
    full.no_padding()
    for is_pair in (False, True):
        added = 0 if pp is None else pp.num_special_tokens_to_add(is_pair)
        assert added == full.num_special_tokens_to_add(is_pair)
    for add_special_tokens in (True, False):
        for i, text in enumerate(TEXTS):
            pair_text = TEXTS[(i + 3) % len(TEXTS)]
            for pair in (None, pair_text):
                theirs = full.encode(text, pair, add_special_tokens=add_special_tokens)
                mine = finish(
                    quillon_raw(raw, text, lazy=i % 2 == 0),
                    None if pair is None else quillon_raw(raw, pair, lazy=i % 2 == 1),
                    add_special_tokens=add_special_tokens,
                    post_processor=pp,
                )
                assert_same(mine, theirs, f"{name}: {text!r} + {pair!r}")


truncations = st.fixed_dictionaries({
    "max_length": st.integers(0, 40),
    "stride": st.integers(0, 12),
    "strategy": st.sampled_from(["longest_first", "only_first", "only_second"]),
    "direction": st.sampled_from(["right", "left"]),
})
paddings = st.one_of(st.none(), st.fixed_dictionaries({
    "length": st.one_of(st.none(), st.integers(0, 50)),
    "pad_to_multiple_of": st.one_of(st.none(), st.integers(0, 8)),
    "direction": st.sampled_from(["right", "left"]),
    "pad_id": st.integers(0, 300),
    "pad_type_id": st.integers(0, 3),
    "pad_token": st.sampled_from(["[PAD]", "<pad>"]),
}))
texts = st.one_of(st.sampled_from(TEXTS), st.text(
    st.sampled_from("ab c\u00e9 \n\t.,!日🙂 x1"), max_size=30))


@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(name=st.sampled_from(list(POST_PROCESSORS)), text=texts, pair=st.one_of(st.none(), texts),
       truncation=truncations, padding=paddings, add_special_tokens=st.booleans(),
       lazy=st.booleans())
def test_truncation_and_padding_match_tokenizers(
    name, text, pair, truncation, padding, add_special_tokens, lazy
):
    full, raw, pp = oracles(name)
    added = 0 if pp is None else pp.num_special_tokens_to_add(pair is not None)
    # tokenizers' unsigned subtraction wraps there and truncates nothing (see the test below).
    assume(not (add_special_tokens and truncation["max_length"] < added))
    mine_truncation, _ = run_both(
        lambda: full.enable_truncation(**truncation),
        lambda: truncation_from_kwargs(
            added_tokens=0 if pp is None else pp.num_special_tokens_to_add(False), **truncation),
    )
    if mine_truncation is None:
        full.no_truncation()
        return
    assert full.truncation == mine_truncation.to_json()
    mine_padding = None
    if padding is None:
        full.no_padding()
    else:
        full.enable_padding(**padding)
        mine_padding = padding_from_kwargs(**padding)
        assert full.padding == mine_padding.to_json()

    def mine():
        enc = finish(
            quillon_raw(raw, text, lazy),
            None if pair is None else quillon_raw(raw, pair, not lazy),
            add_special_tokens=add_special_tokens,
            post_processor=pp,
            truncation=mine_truncation,
        )
        pad_batch([enc], mine_padding)
        return enc

    mine_encoding, theirs = run_both(
        lambda: full.encode(text, pair, add_special_tokens=add_special_tokens), mine)
    if theirs is not None:
        assert_same(mine_encoding, theirs, f"{name}: {text!r} + {pair!r}")


@pytest.mark.parametrize("name", ["roberta", "bert", "smollm3 BOS", "gpt2 none"])
@pytest.mark.parametrize("length, multiple, direction", [
    (None, None, "right"), (None, 8, "left"), (30, None, "right"), (5, 4, "left"),
])
def test_batch_padding_matches_tokenizers(name, length, multiple, direction):
    full, raw, pp = oracles(name)
    full.enable_truncation(24, stride=3)
    full.enable_padding(direction=direction, pad_id=1, pad_type_id=2, pad_token="<pad>",
                        length=length, pad_to_multiple_of=multiple)
    pairs = [(TEXTS[i], TEXTS[-1 - i] if i % 2 else None) for i in range(len(TEXTS))]
    theirs = full.encode_batch([p if p[1] is not None else p[0] for p in pairs])
    truncation = truncation_from_kwargs(24, stride=3)
    mine = [
        finish(quillon_raw(raw, a, True), None if b is None else quillon_raw(raw, b, False),
               post_processor=pp, truncation=truncation)
        for a, b in pairs
    ]
    pad_batch(mine, padding_from_json(json.loads(full.to_str())["padding"]))
    for i, (m, t) in enumerate(zip(mine, theirs)):
        assert_same(m, t, f"{name}: batch[{i}]")
        assert_same(pickle.loads(pickle.dumps(m)), t, f"{name}: batch[{i}] pickled")
    full.no_truncation()
    full.no_padding()


def test_special_tokens_beyond_max_length_leave_no_content():
    # tokenizers subtracts the special tokens from max_length in unsigned arithmetic, which
    # wraps below zero and then truncates nothing; quillon keeps no content instead.
    _, raw, pp = oracles("bert")
    enc = finish(quillon_raw(raw, "hello world", False), quillon_raw(raw, "again", False),
                 post_processor=pp, truncation=truncation_from_kwargs(2))
    assert enc.tokens == ["[CLS]", "[SEP]", "[SEP]"]
    assert [o.tokens for o in enc.overflowing] == [
        ["[CLS]", "hello", "world", "[SEP]", "[SEP]"],
        ["[CLS]", "hello", "world", "[SEP]", "again", "[SEP]"],
        ["[CLS]", "[SEP]", "again", "[SEP]"],
    ]


# ---------------------------------------------------------------------- Encoding methods


def _raw_pair(text):
    _, raw, _ = oracles("roberta")
    return raw.encode(text, add_special_tokens=False), quillon_raw(raw, text, lazy=True)


@settings(max_examples=100, deadline=None)
@given(text=texts, max_length=st.integers(0, 30), stride=st.integers(0, 10),
       direction=st.sampled_from(["right", "left"]), pad=st.integers(0, 40),
       pad_left=st.booleans(), sequence_id=st.integers(0, 2))
def test_encoding_methods_match_tokenizers(text, max_length, stride, direction, pad, pad_left,
                                           sequence_id):
    theirs, mine = _raw_pair(text)
    theirs.set_sequence_id(sequence_id)
    mine.set_sequence_id(sequence_id)
    assert_same(mine, theirs)
    done, _ = run_both(lambda: theirs.truncate(max_length, stride, direction),
                       lambda: mine.truncate(max_length, stride, direction) or True)
    if done is None:
        return
    assert_same(mine, theirs, "truncated")
    kwargs = dict(direction="left" if pad_left else "right", pad_id=7, pad_type_id=1,
                  pad_token="<pad>")
    theirs.pad(pad, **kwargs)
    mine.pad(pad, **kwargs)
    assert_same(mine, theirs, "padded")
    other_theirs, other_mine = _raw_pair("second part " + text[:5])
    other_theirs.truncate(3, 1)
    other_mine.truncate(3, 1)
    merged = [(Encoding.merge([mine, other_mine, mine], growing),
               tokenizers.Encoding.merge([theirs, other_theirs, theirs], growing))
              for growing in (True, False)]
    # Changing the parts, or an overflowing encoding handed out, changes no merged encoding.
    for enc in (mine, theirs, other_mine, other_theirs):
        enc.pad(len(enc) + 2, pad_id=5)
    for m, t in merged:
        for enc in (m.overflowing[:1], t.overflowing[:1]):
            if enc:
                enc[0].pad(len(enc[0]) + 1)
                enc[0].truncate(1)
        assert_same(m, t, "merged")


def test_encoding_argument_errors_match_tokenizers():
    theirs, mine = _raw_pair("hello world again")
    calls = [
        lambda e: e.pad(5, direction="up"),
        lambda e: e.pad(-1),
        lambda e: e.pad(5, pad_id=2**32),
        lambda e: e.pad(5, pad_id=-1),
        lambda e: e.pad(5, pad_token=3),
        lambda e: e.pad(5, "left"),
        lambda e: e.truncate(2, 0, "up"),
        lambda e: e.truncate(-1),
        lambda e: e.char_to_token(1.0),
        lambda e: e.token_to_sequence(-1),
        lambda e: e.word_to_tokens(0, -1),
        lambda e: e.set_sequence_id(-1),
        lambda e: type(e).merge([e], growing_offsets=1),
    ]
    for call in calls:
        with pytest.raises(Exception) as expected:
            call(theirs)
        with pytest.raises(type(expected.value)):
            call(mine)


def test_encoding_basics():
    theirs, mine = _raw_pair("hello world")
    assert repr(mine) == repr(theirs)
    assert repr(Encoding()) == repr(tokenizers.Encoding())
    assert_same(Encoding(), tokenizers.Encoding())
    with pytest.warns(DeprecationWarning):
        assert mine.words == theirs.word_ids
    copy_ = pickle.loads(pickle.dumps(mine))
    assert_same(copy_, theirs)
    mine.ids.append(1)  # getters hand out copies
    mine.offsets.clear()
    assert_same(mine, theirs)
    assert_same(copy.deepcopy(mine), theirs)
    theirs.truncate(1)  # a copy keeps its own state, as tokenizers' does
    for twin in (copy.copy(mine), pickle.loads(pickle.dumps(mine))):
        twin.truncate(1)
        assert_same(twin, theirs)
    assert len(mine) == 2


def test_lazy_fields_resolve_once_and_only_when_read():
    calls = []

    def resolve():
        calls.append(1)
        return ["hel", "lo", "Ġyou"], [(0, 3), (3, 5), (5, 9)], [0, 0, 1]

    pp = post_processor_from_json({"type": "Sequence", "processors": [TRIM, LLAMA_BOS]})
    enc = finish(Encoding.from_model([1, 2, 3], resolve=resolve), None, post_processor=pp,
                 truncation=truncation_from_kwargs(3, stride=1, added_tokens=1))
    pad_batch([enc], padding_from_kwargs(length=4))
    assert enc.ids == [128000, 1, 2, 0]
    assert [o.ids for o in enc.overflowing] == [[128000, 2, 3, 0]]
    assert enc.attention_mask == [1, 1, 1, 0] and enc.type_ids == [0] * 4
    assert calls == []
    assert enc.tokens == ["<|begin_of_text|>", "hel", "lo", "[PAD]"]
    assert enc.overflowing[0].offsets == [(0, 0), (3, 5), (6, 9), (0, 0)]
    assert calls == [1]
    with pytest.raises(ValueError, match="resolve"):
        Encoding.from_model([1, 2], resolve=resolve).tokens
    partial = Encoding.from_model([1, 2, 3], ["a", "b", "c"], resolve=resolve)
    assert partial.tokens == ["a", "b", "c"] and partial.word_ids == [0, 0, 1]


# ---------------------------------------------------------------------- settings and JSON


@pytest.mark.parametrize("name", POST_PROCESSORS)
def test_post_processor_json_round_trips_through_tokenizers(name):
    file_name, obj = POST_PROCESSORS[name]
    if obj == "file":
        obj = published(file_name)["post_processor"]
    pp = post_processor_from_json(obj)
    if pp is None:
        return

    def loaded(post_processor):
        tok = tokenizers.Tokenizer.from_str(json.dumps(tiny_file(post_processor)))
        return json.loads(tok.to_str())["post_processor"]

    assert loaded(pp.to_json()) == loaded(obj)
    assert post_processor_from_json(pp.to_json()) == pp


@pytest.mark.parametrize("truncation", [
    {"max_length": 5},
    {"max_length": 512, "stride": 16, "strategy": "only_second", "direction": "left"},
    {"max_length": 7, "stride": 7, "strategy": "only_first"},
])
@pytest.mark.parametrize("padding", [
    {}, {"length": 9, "pad_to_multiple_of": 4, "direction": "left", "pad_id": 3,
         "pad_type_id": 1, "pad_token": "<pad>"},
])
def test_settings_match_tokenizers_and_round_trip(truncation, padding):
    tok = tokenizers.Tokenizer.from_str(json.dumps(tiny_file(None)))
    tok.enable_truncation(**truncation)
    tok.enable_padding(**padding)
    data = json.loads(tok.to_str())
    mine_t, mine_p = truncation_from_kwargs(**truncation), padding_from_kwargs(**padding)
    assert (mine_t.to_json(), mine_p.to_json()) == (tok.truncation, tok.padding)
    assert (mine_t.to_file_json(), mine_p.to_file_json()) == (data["truncation"], data["padding"])
    assert truncation_from_json(data["truncation"]) == mine_t
    assert padding_from_json(data["padding"]) == mine_p


@pytest.mark.parametrize("call", [
    lambda t: t.enable_truncation(10, strategy="shortest"),
    lambda t: t.enable_truncation(10, direction="up"),
    lambda t: t.enable_truncation(10, stride=9),
    lambda t: t.enable_truncation(-1),
    lambda t: t.enable_truncation(10, stride=None),
    lambda t: t.enable_padding(direction="up"),
    lambda t: t.enable_padding(pad_id=None),
    lambda t: t.enable_padding(pad_id=-1),
    lambda t: t.enable_padding(pad_token=1),
    lambda t: t.enable_padding(length=-2),
])
def test_setting_errors_match_tokenizers(call):
    tok, _, pp = oracles("bert")

    class Mine:
        def enable_truncation(self, max_length, **kwargs):
            truncation_from_kwargs(max_length, added_tokens=pp.num_special_tokens_to_add(False),
                                   **kwargs)

        def enable_padding(self, **kwargs):
            padding_from_kwargs(**kwargs)

    with pytest.raises(Exception) as expected:
        call(tok)
    with pytest.raises(type(expected.value)):
        call(Mine())
    tok.no_truncation()
    tok.no_padding()


def test_unknown_truncation_kwargs_are_ignored_with_a_warning():
    with pytest.warns(UserWarning, match="Ignored unknown kwarg option foo"):
        assert truncation_from_kwargs(4, foo=1) == truncation_from_kwargs(4)


BYTE_LEVEL = {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True}


@pytest.mark.parametrize("obj, place", [
    ({"type": "Unigram"}, "post_processor: unsupported type 'Unigram'"),
    ({"add_prefix_space": True}, "post_processor: missing field `type`"),
    ({"type": "ByteLevel", "trim_offsets": True}, "missing field `add_prefix_space`"),
    (_with(BYTE_LEVEL, trim_offsets=1), "post_processor.trim_offsets"),
    ({"type": "BertProcessing", "sep": ["[SEP]", -1], "cls": ["[CLS]", 1]}, "post_processor.sep"),
    ({"type": "BertProcessing", "sep": ["[SEP]", 1]}, "missing field `cls`"),
    ({"type": "Sequence", "processors": [BYTE_LEVEL, {"type": "WordPiece"}]},
     "post_processor.processors[1]: unsupported type 'WordPiece'"),
    (_with(LLAMA_BOS, special_tokens={}), "post_processor.single[0]: special token"),
    (_with(LLAMA_BOS, single=[{"Sequence": {"id": "B", "type_id": 0}}]),
     "post_processor.single[0]"),
    (_with(LLAMA_BOS, pair=[{"Sequence": {"id": "C", "type_id": 0}}]), "post_processor.pair[0]"),
    (_with(LLAMA_BOS, pair=[{"Sequence": {"id": "A"}}]), "post_processor.pair[0].Sequence"),
    (_with(LLAMA_BOS, special_tokens={"<|begin_of_text|>": {
        "id": "<|begin_of_text|>", "ids": [1, 2], "tokens": ["x"]}}), "same length"),
    ("ByteLevel", "post_processor: expected an object"),
])
def test_bad_post_processors_are_refused_naming_their_place(obj, place):
    with pytest.raises(ValueError) as error:
        post_processor_from_json(obj)
    assert place in str(error.value)


@pytest.mark.parametrize("parse, obj, place", [
    (truncation_from_json, {"max_length": 5, "stride": 0}, "truncation: missing field `strategy`"),
    (truncation_from_json, {"max_length": 5, "stride": 0, "strategy": "longest_first"},
     "truncation.strategy"),
    (truncation_from_json, {"max_length": -5, "stride": 0, "strategy": "OnlyFirst"},
     "truncation.max_length"),
    (padding_from_json, {"strategy": "Fixed", "direction": "Right", "pad_id": 0,
                         "pad_type_id": 0, "pad_token": "[PAD]"}, "padding.strategy"),
    (padding_from_json, {"strategy": "BatchLongest", "pad_id": 0, "pad_type_id": 0,
                         "pad_token": "[PAD]"}, "padding: missing field `direction`"),
    (padding_from_json, {"strategy": {"Fixed": 4}, "direction": "Right", "pad_id": True,
                         "pad_type_id": 0, "pad_token": "[PAD]"}, "padding.pad_id"),
])
def test_bad_settings_are_refused_naming_their_place(parse, obj, place):
    with pytest.raises(ValueError) as error:
        parse(obj)
    assert place in str(error.value)


@pytest.mark.parametrize("unit", [encoding_module, processing, Encoding.from_model,
                                  Encoding.pad, Encoding.truncate, Encoding.merge,
                                  processing.PostProcessor.process, processing.Truncation,
                                  processing.Padding, post_processor_from_json])
def test_examples_hold(unit):
    assert_examples_hold(unit.__doc__, dict(vars(processing)), getattr(unit, "__name__", "unit"))
