"""quillon.tokenizers against `tokenizers` on files trained here with the
`tokenizers` trainer, one per pipeline shape (normalizers, pre-tokenizers,
added tokens, byte fallback, decoders), and on hypothesis texts around added
tokens, combining marks, compatibility characters, spaces and digits."""

import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import corpus_texts
from hf_oracle import assert_same

tk = pytest.importorskip("tokenizers")
from tokenizers import AddedToken, decoders, models, normalizers, pre_tokenizers  # noqa: E402
from tokenizers import processors, trainers  # noqa: E402

from quillon.tokenizers import Tokenizer  # noqa: E402

LLAMA3 = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+"
          r"[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")
BYTE_LEVEL = dict(decoder=decoders.ByteLevel())


def _corpus():
    texts = corpus_texts()
    return [t[:1500] for t in texts[::5]] + [
        "def f(x):\n    return x * 2  # double\n", "1234567890 3.14 2,718 ½ ²",
        "Café CAFÉ cafe\u0301 ﬁne Ångström", "  spaces   and\ttabs\n\nnew lines  "]


def _added(tok):
    tok.add_special_tokens(["<|sep|>", AddedToken("<S>", single_word=True)])
    tok.add_tokens([AddedToken("[L]", lstrip=True), AddedToken("[R]", rstrip=True),
                    AddedToken("word", single_word=True), AddedToken("Tok", normalized=True),
                    AddedToken("raw tok", normalized=False), "[plain]"])


def _bytes_tokens(obj):
    """Give the model a token <0xXX> for every byte and turn byte_fallback on."""
    vocab = obj["model"]["vocab"]
    top = max(vocab.values())
    for b in range(256):
        vocab.setdefault(f"<0x{b:02X}>", top + 1 + b)
    obj["model"]["byte_fallback"] = True
    return obj


def _metaspace_decoder(scheme):
    return decoders.Metaspace(prepend_scheme=scheme)


LLAMA2_DECODER = decoders.Sequence([decoders.Replace("▁", " "), decoders.ByteFallback(),
                                    decoders.Fuse(), decoders.Strip(" ", 1, 0)])

# name: (model options, normalizer, pre-tokenizer, decoder, edit of the JSON)
SHAPES = {
    "gpt2": ({}, None, pre_tokenizers.ByteLevel(add_prefix_space=False), decoders.ByteLevel(),
             None),
    "byte_level_prefix_space": ({}, None, pre_tokenizers.ByteLevel(add_prefix_space=True),
                                decoders.ByteLevel(), None),
    "byte_level_no_regex": ({}, None, pre_tokenizers.ByteLevel(add_prefix_space=False,
                                                               use_regex=False),
                            decoders.ByteLevel(), None),
    "llama3": ({"ignore_merges": True}, None, pre_tokenizers.Sequence([
        pre_tokenizers.Split(tk.Regex(LLAMA3), "isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)]),
        decoders.ByteLevel(), None),
    "qwen2_nfc": ({}, normalizers.NFC(), pre_tokenizers.Sequence([
        pre_tokenizers.Split(tk.Regex(LLAMA3), "isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)]),
        decoders.ByteLevel(), None),
    "smollm_digits": ({}, None, pre_tokenizers.Sequence([
        pre_tokenizers.Digits(individual_digits=True),
        pre_tokenizers.ByteLevel(add_prefix_space=False)]), decoders.ByteLevel(), None),
    "llama2": ({"unk_token": "<unk>", "fuse_unk": True}, normalizers.Sequence([
        normalizers.Prepend("▁"), normalizers.Replace(" ", "▁")]), None, LLAMA2_DECODER,
        _bytes_tokens),
    "metaspace_first": ({"unk_token": "<unk>", "fuse_unk": True}, None,
                        pre_tokenizers.Metaspace(prepend_scheme="first", split=False),
                        _metaspace_decoder("first"), _bytes_tokens),
    "metaspace_split": ({"unk_token": "<unk>"}, None,
                        pre_tokenizers.Metaspace(prepend_scheme="always", split=True),
                        _metaspace_decoder("always"), None),
    "bert_like": ({"unk_token": "<unk>", "continuing_subword_prefix": "##"},
                  normalizers.Sequence([normalizers.NFD(), normalizers.Lowercase(),
                                        normalizers.StripAccents()]),
                  pre_tokenizers.Sequence([pre_tokenizers.WhitespaceSplit(),
                                           pre_tokenizers.Punctuation()]), None, None),
    "suffix": ({"unk_token": "<unk>", "end_of_word_suffix": "</w>"},
               normalizers.Sequence([normalizers.NFKC(), normalizers.Strip()]),
               pre_tokenizers.Whitespace(), decoders.BPEDecoder(), None),
    "splits": ({"unk_token": "<unk>"}, normalizers.NFKD(), pre_tokenizers.Sequence([
        pre_tokenizers.Split(" ", "merged_with_next"),
        pre_tokenizers.Split(tk.Regex(r"[aeiou]+"), "merged_with_previous"),
        pre_tokenizers.Split(tk.Regex(r"\d"), "contiguous"),
        pre_tokenizers.Split(tk.Regex(r"\s+"), "removed", invert=True),
        pre_tokenizers.Digits(individual_digits=False)]), None, None),
    "metaspace_never_bert": ({"unk_token": "<unk>"}, normalizers.Lowercase(),
                             pre_tokenizers.Sequence([
                                 pre_tokenizers.BertPreTokenizer(),
                                 pre_tokenizers.CharDelimiterSplit("a"),
                                 pre_tokenizers.Metaspace(prepend_scheme="never")]),
                             _metaspace_decoder("never"), None),
    "split_removed_punct": ({}, normalizers.Replace(tk.Regex(r"\s+"), " "),
                            pre_tokenizers.Sequence([
                                pre_tokenizers.Split(tk.Regex(r"[,.;]"), "removed"),
                                pre_tokenizers.Punctuation("merged_with_next"),
                                pre_tokenizers.ByteLevel(add_prefix_space=True,
                                                         use_regex=False)]),
                            decoders.ByteLevel(), None),
}


def _post_processor(shape, tok):
    """The post-processor a shape is tested with, over its trained ids."""
    sep, cls = ("<|sep|>", tok.token_to_id("<|sep|>")), ("<S>", tok.token_to_id("<S>"))
    template = processors.TemplateProcessing(
        single="<S> $A", pair="<S> $A <|sep|> $B:1 <|sep|>:1", special_tokens=[sep, cls])
    return {
        "gpt2": processors.ByteLevel(trim_offsets=True),
        "byte_level_prefix_space": processors.RobertaProcessing(sep, cls, trim_offsets=True,
                                                                add_prefix_space=True),
        "llama3": template,
        "bert_like": processors.BertProcessing(sep, cls),
        "qwen2_nfc": processors.Sequence([processors.ByteLevel(trim_offsets=True), template]),
        "llama2": template,
    }.get(shape)


def _train(shape):
    options, normalizer, pre, decoder, edit = SHAPES[shape]
    tok = tk.Tokenizer(models.BPE(**options))
    if normalizer is not None:
        tok.normalizer = normalizer
    if pre is not None:
        tok.pre_tokenizer = pre
    if decoder is not None:
        tok.decoder = decoder
    byte_level = "ByteLevel" in json.dumps(json.loads(tok.to_str())["pre_tokenizer"])
    extra = {k: options[k] for k in ("continuing_subword_prefix", "end_of_word_suffix")
             if k in options}
    if not byte_level:
        extra["limit_alphabet"] = 120
    trainer = trainers.BpeTrainer(
        vocab_size=400, show_progress=False, min_frequency=2,
        special_tokens=["<unk>"] if "unk_token" in options else [],
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet() if byte_level else [], **extra)
    tok.train_from_iterator(_corpus(), trainer)
    _added(tok)
    post = _post_processor(shape, tok)
    if post is not None:
        tok.post_processor = post
    obj = json.loads(tok.to_str())
    if edit is not None:
        obj = edit(obj)
    return json.dumps(obj)


_trained = {}


def trained(shape):
    if shape not in _trained:
        text = _train(shape)
        _trained[shape] = (Tokenizer.from_str(text), tk.Tokenizer.from_str(text))
    return _trained[shape]


TEXTS = [
    "", " ", "Hello world", "  Hello   world  ", "word words sword word_ word",
    "x [L] y  [L]z [R]  q[R]w <|sep|>a<|sep|> <S> x<S>y", "Tok TOK tok raw tok Raw Tok",
    "[plain][plain] [plain]", "Café CAFÉ cafe\u0301 ﬁne Ångström ǅ ẞ İstanbul ΣΑΣ",
    "1234567890 3.14 ½ ² ٣٤ ๕", "tab\tnew\nline\r\n  \u00a0\u2009end", "👍🏽 ok \U0010ffff",
    "a,b.c;d e, f. g", "unseen ☃ glyphs ⚙ ꙮ",
]


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_trained_shapes_give_the_encodings_of_tokenizers(shape):
    q, r = trained(shape)
    for text in TEXTS + [t[:400] for t in corpus_texts()[1::40]]:
        assert_same(q, r, text)
    assert q.get_vocab() == r.get_vocab()


@pytest.mark.parametrize("shape", ["gpt2", "byte_level_prefix_space", "llama3", "bert_like",
                                   "qwen2_nfc", "llama2"])
def test_pairs_truncation_and_padding_of_trained_shapes(shape):
    from hf_oracle import assert_same_encoding
    texts = TEXTS[2:] + [t[:200] for t in corpus_texts()[3::60]]
    q, r = trained(shape)
    q, r = Tokenizer.from_str(r.to_str()), tk.Tokenizer.from_str(r.to_str())
    for a, b in zip(texts, texts[1:]):
        assert_same(q, r, a, b)
    settings_ = [dict(max_length=9, stride=1, strategy="longest_first", direction="right"),
                 dict(max_length=12, strategy="only_second", direction="left"),
                 dict(max_length=60, stride=3, strategy="only_first")]
    padding = [dict(), dict(length=40, direction="left", pad_id=3, pad_token="<pad>"),
               dict(pad_to_multiple_of=8, pad_type_id=1)]
    # Short texts: every overflowing part of a pair's first sequence meets every
    # part of its second.
    short = [t[:90] for t in texts]
    batch = [(a, b) for a, b in zip(short[:8], reversed(short))]
    for t_args, p_args in zip(settings_, padding):
        for t in (q, r):
            t.enable_truncation(**t_args)
            t.enable_padding(**p_args)
        assert q.truncation == r.truncation and q.padding == r.padding
        for call in (lambda t: t.encode_batch(batch), lambda t: [t.encode(short[0], short[1])],
                     lambda t: t.encode_batch(texts[:5])):
            try:
                theirs = call(r)
            except BaseException as e:  # settings tokenizers refuses for these texts
                # Where tokenizers panics (a stride not below the length left), quillon
                # raises ValueError with its message.
                panic = type(e).__name__ == "PanicException"
                with pytest.raises(ValueError if panic else type(e)):
                    call(q)
                continue
            for x, y in zip(call(q), theirs, strict=True):
                assert_same_encoding(x, y, (shape, t_args, p_args))
        assert r.to_str() == tk.Tokenizer.from_str(q.to_str()).to_str()
    for t in (q, r):
        t.no_truncation()
        t.no_padding()
    assert q.truncation is None and q.padding is None


ALPHABET = st.sampled_from(list("aAbé\u0301\u0308 \t\n\u00a0\u3000019٣½²ﬁǅΣς.,'_-") +
                           ["[L]", "[R]", "<|sep|>", "<S>", "word", "Tok", "raw tok",
                            "[plain]", "  ", "'s", "\r\n", "ﬃ", "Å"])
TEXT = st.lists(ALPHABET, max_size=24).map("".join)


@pytest.mark.parametrize("shape", ["gpt2", "llama2", "bert_like", "splits", "qwen2_nfc",
                                   "metaspace_first", "smollm_digits", "llama3",
                                   "byte_level_prefix_space"])
@settings(max_examples=60, deadline=None, suppress_health_check=list(HealthCheck))
@given(text=TEXT)
def test_generated_texts_around_added_tokens(shape, text):
    q, r = trained(shape)
    assert_same(q, r, text)


def test_encode_special_tokens_and_added_tokens_at_run_time():
    q, r = trained("gpt2")
    q, r = Tokenizer.from_str(r.to_str()), tk.Tokenizer.from_str(r.to_str())
    calls = [("add_tokens", ["hello", AddedToken(" there", lstrip=True), "hello", "", "Tok"]),
             ("add_special_tokens", ["<new>", AddedToken("[L]", special=True), "<|sep|>"]),
             ("add_tokens", [AddedToken("hello", rstrip=True), "x y"])]
    for name, tokens in calls:
        assert getattr(q, name)(tokens) == getattr(r, name)(tokens), (name, tokens)
    text = "say hello there<new> [L] <|sep|>"
    assert_same(q, r, text)
    q.encode_special_tokens = r.encode_special_tokens = True
    assert_same(q, r, text)
    assert q.get_vocab() == r.get_vocab()
    assert q.get_added_tokens_decoder().keys() == r.get_added_tokens_decoder().keys()
