"""Tokenizer single-text methods: arguments, results and errors."""

import pickle

import pytest

from conftest import TOKEN_COUNTS, tokenizer


@pytest.mark.parametrize("text", ["", "a", "hello world", "x\x00y z", "日本語のテキスト", "\r\n\t "])
def test_single_text_laws(tok, text):
    ids = tok.encode(text)
    assert tok.count(text) == len(ids)
    assert tok.decode(ids) == text
    assert tok.encode(text.encode("utf-8")) == ids
    assert tok.count_till_limit(text, len(ids)) == len(ids)
    assert tok.count_till_limit(text, len(text.encode())) == len(ids)
    if ids:
        assert tok.count_till_limit(text, len(ids) - 1) is None
        assert tok.count_till_limit(text, 0) is None


def test_ids_are_plain_ints(tok):
    # Every id, from the smallest to the largest, behaves as the int of its
    # value; those below 257 are the interpreter's own small ints.
    ids = tok.encode("".join(chr(c) for c in range(32, 2000, 3)) + " hello world" * 3)
    lists = tok.encode_batch(["!", "  the end"])[0]  # (lists, total, seconds)
    ids += lists[0] + lists[1]
    for i in sorted(set(ids)) + [0, 256, 257]:
        value = int(str(i))
        got = next((x for x in ids if x == value), value)
        assert type(got) is int and got == value and hash(got) == hash(value)
        assert pickle.loads(pickle.dumps(got)) == value and got + 1 - 1 == value
        if value < 257:
            assert got is value
    assert max(ids) > 257 and min(ids) < 257


def test_nul_is_encoded_with_what_follows(tok):
    assert tok.decode(tok.encode("a\x00" * 50 + "tail")) == "a\x00" * 50 + "tail"


@pytest.mark.parametrize("limit", [-1, -(2**63), 2**63 - 1])
def test_count_till_limit_huge_limits(tok, limit):
    text = "some words " * 100
    assert tok.count_till_limit(text, limit) == tok.count(text)


@pytest.mark.parametrize("method, args, error", [
    ("encode", (bytearray(b"x"),), TypeError),
    ("encode", (memoryview(b"x"),), TypeError),
    ("encode", (1,), TypeError),
    ("encode", ("\ud800",), UnicodeEncodeError),
    ("encode", (), TypeError),
    ("encode", ("a", "b"), TypeError),
    ("count", (None,), TypeError),
    ("count", ("a\udfff",), UnicodeEncodeError),
    ("count_till_limit", ("x",), TypeError),
    ("count_till_limit", ("x", 2**63), OverflowError),
    ("count_till_limit", ("x", 2**64), OverflowError),
    ("count_till_limit", ("x", "1"), TypeError),
    ("decode", ((1, 2),), TypeError),
    ("decode", ([-1],), ValueError),
    ("decode", (["a"],), TypeError),
    ("decode", ([2**31],), OverflowError),
])
def test_argument_errors(method, args, error):
    with pytest.raises(error):
        getattr(tokenizer("cl100k_base"), method)(*args)


def test_keywords_are_refused():
    with pytest.raises(TypeError):
        tokenizer("o200k_base").encode(text="x")


def test_decode_absent_results(tok, encoding_name):
    n = TOKEN_COUNTS[encoding_name]
    valid = tok.encode("hello")
    assert tok.decode([]) == ""
    assert tok.decode(valid + [n]) is None
    assert tok.decode([n - 1 + 1]) is None
    # A character cut apart, and a lone high byte, are not text.
    euro = tok.bpe().encode_via_backtracking("€".encode())
    cut = [i for i in tok.bpe().encode_via_backtracking(b"\xe2\x82")]
    assert tok.decode(euro) == "€"
    assert tok.decode(cut) is None
    assert tok.decode(tok.bpe().encode_via_backtracking(b"\xff")) is None
