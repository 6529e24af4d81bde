"""BytePairEncoding: whole byte strings as one piece, and the id-list conversions."""

import array

import pytest
from hypothesis import given, settings, strategies as st

from conftest import TOKEN_COUNTS, corpus_texts, reference_encoding, tokenizer, read_ranks, DATA

_ranks = {}


def reference_merge(name, data):
    """Byte-pair encoding by its definition: merge the lowest-ranked adjacent pair
    (leftmost first) until no adjacent pair forms a token."""
    if name not in _ranks:
        _ranks[name] = read_ranks(DATA / f"{name}.tiktoken")
    ranks = _ranks[name]
    parts = [bytes([b]) for b in data]
    while len(parts) > 1:
        best = min(range(len(parts) - 1),
                   key=lambda i: ranks.get(parts[i] + parts[i + 1], float("inf")))
        if parts[best] + parts[best + 1] not in ranks:
            break
        parts[best:best + 2] = [parts[best] + parts[best + 1]]
    return [ranks[p] for p in parts]


@pytest.fixture(scope="session")
def bpe(encoding_name):
    return tokenizer(encoding_name).bpe()


@pytest.mark.parametrize("encoding_name, data, expected", [
    ("cl100k_base", b"zirhs", [89, 404, 5104]),
    ("o200k_base", b"::_sel", [742, 74938]),
    ("cl100k_base", b"aaaaa", [29558, 64]),
    ("o200k_base", b"aaaaa", [45037, 64]),
    ("cl100k_base", b"", []),
])
def test_known_encodings(encoding_name, data, expected):
    assert tokenizer(encoding_name).bpe().encode_via_backtracking(data) == expected


def check_round_trip(bpe, name, data):
    ids = bpe.encode_via_backtracking(data)
    if data:  # the reference does not take an empty piece
        assert ids == reference_encoding(name)._encode_single_piece(data)
    assert bpe.decode_tokens(ids) == data
    assert bpe.count(data) == len(ids)
    assert all(type(i) is int and 0 <= i < TOKEN_COUNTS[name] for i in ids)


@settings(max_examples=300, deadline=None)
@given(data=st.one_of(st.binary(max_size=200),
                      st.text(max_size=80).map(lambda t: t.encode("utf-8", "surrogatepass"))))
def test_random_bytes_match_the_reference(bpe, encoding_name, data):
    check_round_trip(bpe, encoding_name, data)
    if len(data) <= 40:
        assert bpe.encode_via_backtracking(data) == reference_merge(encoding_name, data)


def test_real_text_passed_whole(bpe, encoding_name):
    for text in corpus_texts()[::25]:
        check_round_trip(bpe, encoding_name, text.encode("utf-8"))


def test_every_token_encodes_to_itself(bpe, encoding_name):
    ranks = read_ranks(DATA / f"{encoding_name}.tiktoken")
    for token, rank in ranks.items():
        assert bpe.encode_via_backtracking(token) == [rank]
    assert sorted(ranks.values()) == list(range(TOKEN_COUNTS[encoding_name]))


@pytest.mark.parametrize("make", [bytes, bytearray, memoryview,
                                  lambda b: array.array("B", b)])
def test_buffer_kinds_agree(make):
    bpe = tokenizer("cl100k_base").bpe()
    data = "hello wörld".encode()
    assert bpe.encode_via_backtracking(make(data)) == bpe.encode_via_backtracking(data)
    assert bpe.count(make(data)) == bpe.count(data)


@pytest.mark.parametrize("method", ["count", "encode_via_backtracking"])
@pytest.mark.parametrize("argument", ["text", memoryview(b"abcd")[::2], 5, None])
def test_bytes_methods_refuse(method, argument):
    with pytest.raises((TypeError, BufferError)):
        getattr(tokenizer("cl100k_base").bpe(), method)(argument)


@pytest.mark.parametrize("ids, expected", [
    ([], b""), ([0], b"!"), ([256, 257], b"      "), ([True], b'"'),
    ([0, 100256], b""), ([100256], b""), ([2**31 - 1], b""),
])
def test_decode_tokens(ids, expected):
    assert tokenizer("cl100k_base").bpe().decode_tokens(ids) == expected


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Raising:
    def __index__(self):
        raise KeyError("boom")


@pytest.mark.parametrize("ids, error", [
    ([-1], ValueError), ([2**31], OverflowError), ([-2**31 - 1], OverflowError),
    (["1"], TypeError), ([1.0], TypeError), ([[1]], TypeError), ([Raising()], KeyError),
    ((1, 2), TypeError), (None, TypeError),
])
def test_decode_tokens_errors(ids, error):
    with pytest.raises(error):
        tokenizer("cl100k_base").bpe().decode_tokens(ids)


def test_list_conversion_uses_a_snapshot():
    ids = [1, 2, 3, 4]

    class Shrinker:
        def __index__(self):
            ids.clear()
            return 5

    ids[1] = Shrinker()
    bpe = tokenizer("cl100k_base").bpe()
    assert bpe.decode_tokens(ids) == bpe.decode_tokens([1, 5, 3, 4])
    assert bpe.decode_tokens([Index(0)]) == b"!"
