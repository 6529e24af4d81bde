"""from_merges: Tokenizers over a vocabulary and merges in priority order, compared
with the BPE model of Hugging Face's tokenizers over the same files: small ones
trained here with tokenizers' own trainer, and published ones from the hub."""

import functools
import json
import os
import random

import pytest
import regex
from hypothesis import given, settings, strategies as st

from conftest import TEST_DATA
from quillon import bpe

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import Tokenizer, models, pre_tokenizers, trainers  # noqa: E402

GPT2_PATTERN = r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""
LLAMA3_PATTERN = (r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|"""
                  r""" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""")


@functools.cache
def corpus():
    with open(TEST_DATA / "udhr_sample.jsonl", encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def texts():
    """Prose of many scripts, code, digits and runs of blanks: the texts every
    table is compared on."""
    samples = [t[:3000] for t in corpus()[:40]]
    samples += ["def f(x):\n    return x ** 2  # square\n\n\n\tindent\r\n", "1234567 89 0.5e-10",
                " " * 40 + "x" + "\n" * 5 + "   ", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                "ab" * 200, "\u00e9\u0301\ufb01 \U0001F600\U0001F44D\U0001F3FD", ""]
    return samples


# --- ByteLevel's alphabet: each byte shown as one printable character.

@functools.cache
def byte_alphabet():
    shown = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars = dict(zip(shown, shown))
    extra = 0
    for b in range(256):
        if b not in chars:
            chars[b] = 256 + extra
            extra += 1
    return {chr(c): b for b, c in chars.items()}


def to_bytes(token):
    """A ByteLevel token as raw bytes; None for one with a character outside the
    alphabet (such as an added token)."""
    alphabet = byte_alphabet()
    if any(c not in alphabet for c in token):
        return None
    return bytes(alphabet[c] for c in token)


def to_alphabet(data):
    shown = {b: c for c, b in byte_alphabet().items()}
    return "".join(shown[b] for b in data)


def merges_of(model_json):
    return [tuple(m.split(" ", 1)) if isinstance(m, str) else tuple(m)
            for m in model_json["merges"]]


def byte_level_args(tok):
    """from_merges' vocab and merges of a ByteLevel file, and its flags."""
    model = json.loads(tok.to_str())["model"]
    vocab = {}
    for token, i in model["vocab"].items():
        raw = to_bytes(token)
        if raw is not None:
            vocab[raw] = i
    merges = [(to_bytes(a), to_bytes(b)) for a, b in merges_of(model)]
    return vocab, merges, {"ignore_merges": model.get("ignore_merges", False)}


def char_args(tok):
    model = json.loads(tok.to_str())["model"]
    vocab = {t.encode(): i for t, i in model["vocab"].items()}
    merges = [(a.encode(), b.encode()) for a, b in merges_of(model)]
    unk = model["unk_token"]
    return vocab, merges, {"unit": "char", "byte_fallback": model["byte_fallback"],
                           "fuse_unk": model["fuse_unk"],
                           "unk_id": None if unk is None else model["vocab"][unk],
                           "ignore_merges": model.get("ignore_merges", False)}


def model_ids(tok, piece):
    """The ids tokenizers' BPE model gives one piece (a word)."""
    return [t.id for t in tok.model.tokenize(piece)] if piece else []


# --- Small files trained here, a second each.

def train(pre_tokenizer, vocab_size, **trainer_options):
    tok = Tokenizer(models.BPE(**trainer_options.pop("model", {})))
    tok.pre_tokenizer = pre_tokenizer
    trainer = trainers.BpeTrainer(vocab_size=vocab_size, show_progress=False, **trainer_options)
    tok.train_from_iterator([t for t in corpus()[:60]], trainer=trainer)
    return tok


@functools.cache
def trained_byte_level(vocab_size=800):
    return train(pre_tokenizers.ByteLevel(add_prefix_space=False), vocab_size,
                 initial_alphabet=pre_tokenizers.ByteLevel.alphabet())


def rebuilt(tok, vocab, merges, **options):
    """tok with its model replaced by a BPE over vocab and merges (strings)."""
    copy = Tokenizer.from_str(tok.to_str())
    copy.model = models.BPE(vocab=vocab, merges=merges, **options)
    return copy


def permuted(tok, seed=1):
    """The file with its ids shuffled: ids no longer follow merge order (as in
    RoBERTa's file)."""
    model = json.loads(tok.to_str())["model"]
    ids = list(model["vocab"].values())
    random.Random(seed).shuffle(ids)
    vocab = dict(zip(model["vocab"], ids))
    return rebuilt(tok, vocab, merges_of(model))


def without_bytes(tok, dropped):
    """The file without the tokens of some single bytes (and every token and
    merge that holds them), as SmolLM2's file lacks 21 bytes."""
    model = json.loads(tok.to_str())["model"]
    gone = {to_alphabet(bytes([b])) for b in dropped}
    keep = lambda t: not any(c in gone for c in t)  # noqa: E731
    vocab = {t: i for t, i in model["vocab"].items() if keep(t)}
    merges = [(a, b) for a, b in merges_of(model) if keep(a) and keep(b)]
    return rebuilt(tok, vocab, merges)


def shuffled_merges(tok, seed=2):
    """Merges in another order than the ids: merge priority and token rank part."""
    model = json.loads(tok.to_str())["model"]
    merges = merges_of(model)
    head, tail = merges[:40], merges[40:]
    random.Random(seed).shuffle(tail)
    return rebuilt(tok, model["vocab"], head + tail)


def with_orphans(tok, ignore_merges):
    """Tokens no merge makes ("unreachable"), with and without ignore_merges."""
    model = json.loads(tok.to_str())["model"]
    vocab = dict(model["vocab"])
    top = max(vocab.values())
    for k, word in enumerate(["Universal", "ĠDeclaration", "ĠHuman", "Ġrights", "ĠĠĠĠ"]):
        vocab.setdefault(word, top + 1 + k)
    return rebuilt(tok, vocab, merges_of(model), ignore_merges=ignore_merges)


BYTE_LEVEL_SHAPES = {
    "trained": lambda: trained_byte_level(),
    "ids not in merge order": lambda: permuted(trained_byte_level()),
    "merges out of id order": lambda: shuffled_merges(trained_byte_level()),
    "missing single bytes": lambda: without_bytes(trained_byte_level(), b"e,\xc3\xa7\n"),
    "unreachable tokens": lambda: with_orphans(trained_byte_level(), False),
    "ignore_merges": lambda: with_orphans(trained_byte_level(), True),
}


def pieces(tok, text):
    return [p for p, _ in tok.pre_tokenizer.pre_tokenize_str(text)]


@pytest.mark.parametrize("shape", BYTE_LEVEL_SHAPES)
def test_byte_level_shapes_match_tokenizers(shape):
    tok = BYTE_LEVEL_SHAPES[shape]()
    vocab, merges, flags = byte_level_args(tok)
    ours = bpe.from_merges(shape, GPT2_PATTERN, vocab, merges, **flags)
    whole = bpe.from_merges(shape, None, vocab, merges, **flags)
    for text in texts():
        assert ours.encode(text) == tok.encode(text, add_special_tokens=False).ids, text[:60]
        for piece in pieces(tok, text):
            expected = model_ids(tok, piece)
            raw = to_bytes(piece)
            assert whole.encode(raw) == expected, piece
            assert ours.bpe().encode_via_backtracking(raw) == expected, piece
    check_batches(ours, texts())


def check_batches(tok, batch):
    """Every way to encode a batch gives the ids of encode, text by text."""
    expected = [tok.encode(t) for t in batch]
    assert tok.encode_batch(batch)[0] == expected
    assert tok.encode_batch_parallel(batch)[0] == expected
    ids, offsets = tok.encode_batch_flat(batch)
    flat = ids.tolist()
    offsets = offsets.tolist()
    assert [flat[a:b] for a, b in zip(offsets, offsets[1:])] == expected
    assert [tok.encode_to_array(t).tolist() for t in batch] == expected
    assert [tok.count(t) for t in batch] == [len(e) for e in expected]
    whole = "".join(batch)
    assert tok.count_till_limit(whole, len(tok.encode(whole))) == len(tok.encode(whole))


def test_decode_gives_the_bytes_of_the_tokens():
    tok = permuted(trained_byte_level())
    vocab, merges, flags = byte_level_args(tok)
    sparse = {t: i if i < 300 else i + 10**6 for t, i in vocab.items()}  # ids 300.. unused
    ours = bpe.from_merges("d", GPT2_PATTERN, sparse, merges, **flags)
    for text in texts():
        assert ours.decode(ours.encode(text)) == text
        assert [i if i < 300 else i - 10**6 for i in ours.encode(text)] == tok.encode(
            text, add_special_tokens=False).ids
    assert ours.decode([300]) is None
    assert ours.bpe().decode_tokens([300]) == b""


# --- The "char" unit: Llama 2 / Mistral's family (Metaspace, byte fallback).

@functools.cache
def trained_chars():
    tok = train(pre_tokenizers.Metaspace(), 600, model={"unk_token": "<unk>"},
                special_tokens=["<unk>"])
    model = json.loads(tok.to_str())["model"]
    vocab = dict(model["vocab"])
    for b in range(256):
        vocab.setdefault(f"<0x{b:02X}>", len(vocab))
    return vocab, merges_of(model)


CHAR_SHAPES = {
    "byte fallback": {"byte_fallback": True, "unk_token": "<unk>"},
    "byte fallback, fused unknowns": {"byte_fallback": True, "unk_token": "<unk>",
                                      "fuse_unk": True},
    "unknowns": {"unk_token": "<unk>"},
    "fused unknowns": {"unk_token": "<unk>", "fuse_unk": True},
    "dropped": {},
    "ignore_merges": {"unk_token": "<unk>", "ignore_merges": True},
}


@pytest.mark.parametrize("shape", CHAR_SHAPES)
def test_char_unit_matches_tokenizers(shape):
    vocab, merges = trained_chars()
    options = CHAR_SHAPES[shape]
    if "fuse_unk" in options or shape == "unknowns":
        # Some fallback tokens gone: unknowns between fallback tokens.
        vocab = {t: i for t, i in vocab.items() if t not in ("<0xE2>", "<0xF0>", "<0x9F>")}
    tok = Tokenizer(models.BPE(vocab=vocab, merges=merges, **options))
    tok.pre_tokenizer = pre_tokenizers.Metaspace()
    args_vocab, args_merges, flags = char_args(tok)
    ours = bpe.from_merges(shape, None, args_vocab, args_merges, **flags)
    for text in texts():
        for piece in pieces(tok, text):
            assert ours.encode(piece) == model_ids(tok, piece), piece
    if options.get("byte_fallback") and "<0xF0>" in vocab:
        ids = ours.encode("\U0001F600x")
        assert ours.bpe().decode_tokens(ids) == "\U0001F600x".encode()


@settings(max_examples=150, deadline=None)
@given(st.text(alphabet=st.sampled_from("abcdeéç ,.\n\t0123\U0001F600\u0301"), max_size=40))
def test_hypothesis_texts(text):
    for shape in ("ids not in merge order", "missing single bytes", "ignore_merges"):
        tok = BYTE_LEVEL_SHAPES[shape]()
        ours = _built(shape)
        assert ours.encode(text) == tok.encode(text, add_special_tokens=False).ids


@functools.cache
def _built(shape):
    vocab, merges, flags = byte_level_args(BYTE_LEVEL_SHAPES[shape]())
    return bpe.from_merges(shape, GPT2_PATTERN, vocab, merges, **flags)


# --- Pieces: keep_gaps, a pattern's gaps, no pattern.

def test_keep_gaps_makes_the_text_between_matches_pieces():
    tok = trained_byte_level()
    vocab, merges, flags = byte_level_args(tok)
    split = tokenizers.Regex(r"\p{L}+")
    ref = Tokenizer.from_str(tok.to_str())
    ref.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(split, behavior="isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
    kept = bpe.from_merges("gaps", r"\p{L}+", vocab, merges, keep_gaps=True)
    dropped = bpe.from_merges("no gaps", r"\p{L}+", vocab, merges)
    for text in texts():
        assert kept.encode(text) == ref.encode(text, add_special_tokens=False).ids
        assert dropped.decode(dropped.encode(text)) == "".join(regex.findall(r"\p{L}+", text))


# --- Refusals.

V = {b"a": 0, b"b": 1, b"ab": 2}

REFUSED = [
    ((V, [(b"a", b"c")]), {}, r"merges\[0\]: b'c' is not in vocab"),
    (({b"a": 0, b"b": 1}, [(b"a", b"b")]), {}, r"merges\[0\]: \(b'a', b'b'\) joins into no token"),
    ((V, [(b"a", b"b", b"c")]), {}, r"merges\[0\]: .* is not a pair of tokens"),
    ((V, [b"ab"]), {}, r"merges\[0\]: b'ab' is not a pair of tokens"),
    ((V, [(0, 5)]), {}, r"merges\[0\]: 5 is the id of no token of vocab"),
    ((V, [(0, 1.0)]), {}, r"merges\[0\]: 1.0 is a float, not bytes or an int"),
    ((V, []), {"unit": "word"}, r"unit: 'word' is neither"),
    ((V, []), {"unk_id": -1}, r"unk_id: -1 is not an id from 0 to 2097151"),
    (({**V, b"c": 1}, []), {}, r"vocab: rank 1 is given to both"),
    (({**V, "c": 3}, []), {}, r"vocab: key 'c' is a str, not bytes"),
]


@pytest.mark.parametrize("args, options, message", REFUSED)
def test_refused(args, options, message):
    with pytest.raises(ValueError, match=message):
        bpe.from_merges("bad", None, *args, **options)


def test_merges_as_ids():
    tok = trained_byte_level()
    vocab, merges, flags = byte_level_args(tok)
    by_ids = [(vocab[a], vocab[b]) for a, b in merges]
    ours = bpe.from_merges("ids", GPT2_PATTERN, vocab, by_ids, **flags)
    for text in texts():
        assert ours.encode(text) == tok.encode(text, add_special_tokens=False).ids


def test_argument_types():
    with pytest.raises(TypeError):
        bpe.from_merges("x", 3, V, [])
    with pytest.raises(TypeError):
        bpe.from_merges("x", None, V, [], ignore_merges=True, unk_id="a")
    with pytest.raises(TypeError):
        bpe.from_merges("x", None, V, [], True)  # flags are keyword-only


def test_units_without_a_token():
    dropped = bpe.from_merges("drop", None, {b"a": 0}, [])
    assert dropped.count_till_limit(b"\xff" * 10 + b"a", 1) == 1
    assert dropped.encode("\u00e9\u00e9") == []
    # An unknown token outside vocab, as "<unk>" of a ByteLevel file.
    unknown = bpe.from_merges("unk", None, {b"a": 0}, [], unk_id=9, fuse_unk=True)
    assert unknown.encode(b"\xff\xfea\xff") == [9, 0, 9]
    assert unknown.count_till_limit(b"\xff" * 10, 1) == 1


# --- Published files: ids not in merge order (RoBERTa), 21 single bytes with no
# token (SmolLM2), ignore_merges and a Split pattern (Llama 3.2's, SmolLM3's).

PUBLISHED = {
    "openai-community/gpt2": (GPT2_PATTERN, False),
    "FacebookAI/roberta-base": (GPT2_PATTERN, False),
    "HuggingFaceTB/SmolLM2-135M-Instruct": (None, False),  # digits cut first: pieces only
    "HuggingFaceTB/SmolLM3-3B": (LLAMA3_PATTERN, True),
}


@functools.cache
def published(repo):
    from hf_oracle import published_file

    tok = Tokenizer.from_file(published_file(repo))
    vocab, merges, flags = byte_level_args(tok)
    pattern, keep_gaps = PUBLISHED[repo]
    return tok, (bpe.from_merges(repo, pattern, vocab, merges, keep_gaps=keep_gaps, **flags),
                 bpe.from_merges(repo, None, vocab, merges, **flags))


@pytest.mark.parametrize("repo", PUBLISHED)
def test_published_files_match_tokenizers(repo):
    tok, (ours, whole) = published(repo)
    batch = texts() + [t[3000:12000] for t in corpus()[40:]]
    for text in batch:
        if PUBLISHED[repo][0] is not None:
            assert ours.encode(text) == tok.encode(text, add_special_tokens=False).ids, text[:60]
        for piece in pieces(tok, text):
            assert whole.encode(to_bytes(piece)) == model_ids(tok, piece), piece
    if PUBLISHED[repo][0] is not None:
        check_batches(ours, batch)


@settings(max_examples=60, deadline=None)
@given(st.text(max_size=60))
def test_published_files_on_hypothesis_texts(text):
    for repo in PUBLISHED:
        tok, (ours, whole) = published(repo)
        if PUBLISHED[repo][0] is not None:
            assert ours.encode(text) == tok.encode(text, add_special_tokens=False).ids
        for piece in pieces(tok, text):
            assert whole.encode(to_bytes(piece)) == model_ids(tok, piece), piece
