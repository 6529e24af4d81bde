"""from_ranks over unusual tables, compared with tiktoken built from the same ranks:
tokens made only by a merge through a token of a higher rank (every piece is then
merged pair by pair), and tokens merging never makes that text holds as whole
pieces (a whole piece equal to a token encodes to it)."""

import collections
import random
import re

import pytest
from hypothesis import given, settings, strategies as st

from conftest import DATA, PATTERNS, check_text, corpus_texts, read_ranks
from quillon import bpe

GPT2 = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s"""
CL100K = PATTERNS["cl100k_base"]
BYTES = {bytes([i]): i for i in range(256)}

_cl100k = []


def prefix(count):
    if not _cl100k:
        _cl100k.append(read_ranks(DATA / "cl100k_base.tiktoken"))
    return {t: r for t, r in _cl100k[0].items() if r < count}


def reversed_ranks(count):
    """cl100k_base's first `count` ranks, the merged tokens in reverse order: a
    token's parts mostly rank above it, and many tokens are never made."""
    return {t: r if r < 256 else 256 + count - 1 - r for t, r in prefix(count).items()}


def shuffled_ranks(count, seed):
    table = prefix(count)
    merged = sorted(t for t, r in table.items() if r >= 256)
    random.Random(seed).shuffle(merged)
    return BYTES | {t: 256 + i for i, t in enumerate(merged)}


def with_whole_words(count):
    """A small table and the text's commonest words: most of them no two tokens
    of the table make, so only a piece of exactly their bytes encodes to them."""
    words = collections.Counter(re.findall(r" ?[^\W\d_]{3,}", " ".join(corpus_texts())))
    table = prefix(count)
    for word, _ in words.most_common(400):
        table.setdefault(word.encode(), len(table))
    return table


VOCABULARIES = {
    "reversed, cl100k pattern": lambda: (CL100K, reversed_ranks(3000)),
    "reversed, gpt2 pattern": lambda: (GPT2, reversed_ranks(3000)),
    "shuffled, cl100k pattern": lambda: (CL100K, shuffled_ranks(20000, 1)),
    "shuffled, gpt2 pattern": lambda: (GPT2, shuffled_ranks(5000, 2)),
    "whole words, cl100k pattern": lambda: (CL100K, with_whole_words(500)),
    "whole words, gpt2 pattern": lambda: (GPT2, with_whole_words(1000)),
    # Pieces far past the short ones' arrays, merged through higher ranks.
    "runs": lambda: (CL100K, BYTES | {b"a" * 2**k: 266 - k for k in range(1, 10)}
                     | {b"ab": 280, b"aab": 256}),
}

_pairs = {}


def pair(case):
    """(quillon Tokenizer, tiktoken Encoding) of one vocabulary, made once."""
    if case not in _pairs:
        import tiktoken

        pattern, ranks = VOCABULARIES[case]()
        _pairs[case] = (bpe.from_ranks(case, pattern, ranks),
                        tiktoken.Encoding(case, pat_str=pattern, mergeable_ranks=ranks,
                                          special_tokens={}),
                        ranks)
    return _pairs[case]


@pytest.fixture(params=sorted(VOCABULARIES), scope="module")
def case(request):
    return request.param


def test_real_text_matches_tiktoken(case):
    tok, ref, _ = pair(case)
    texts = corpus_texts()
    for text in texts:
        check_text(tok, ref, text)
    joined = " ".join(texts)
    # Twice: pieces met in an earlier call come from the caches.
    assert tok.encode(joined) == tok.encode(joined) == ref.encode_ordinary(joined)
    expected = ref.encode_ordinary_batch(texts)
    assert tok.encode_batch(texts)[0] == tok.encode_batch_parallel(texts)[0] == expected


def reference_merge(ranks, data):
    """Byte-pair merging: the adjacent pair whose joined bytes have the lowest
    rank first, the leftmost of equal ones."""
    parts = [data[i:i + 1] for i in range(len(data))]
    while True:
        joined = [ranks.get(parts[i] + parts[i + 1]) for i in range(len(parts) - 1)]
        found = [(r, i) for i, r in enumerate(joined) if r is not None]
        if not found:
            return [ranks[p] for p in parts]
        _, i = min(found)
        parts[i:i + 2] = [parts[i] + parts[i + 1]]


def test_every_token_alone_matches_tiktoken(case):
    tok, ref, ranks = pair(case)
    for token in ranks:
        text = token.decode("utf-8", errors="ignore")
        assert tok.encode(text) == ref.encode_ordinary(text), token
        # As one piece, with no pattern split and no look-up of the whole.
        assert tok.bpe().encode_via_backtracking(token) == reference_merge(ranks, token), token
        assert tok.bpe().count(token) == len(reference_merge(ranks, token))


def test_long_runs_match_tiktoken():
    tok, ref, _ = pair("runs")
    for n in (1, 2, 3, 127, 128, 129, 200, 512, 513, 1500, 4097):
        for text in ("a" * n, "a" * n + "b", "b" + "a" * n, ("ab" * n)[:n], ("aab" * n)[:n]):
            check_text(tok, ref, text)
            # Every token of this table is made by merging, so the look-up of the
            # whole piece changes nothing.
            data = text.encode()
            assert tok.bpe().encode_via_backtracking(data) == ref._encode_single_piece(data)


LETTERS = st.text(alphabet=st.sampled_from(list("aeinost hrdlu\n'.,!0123ÉéАя日😀")), max_size=300)


@settings(max_examples=150, deadline=None)
@given(text=st.one_of(LETTERS, st.text(max_size=200)))
def test_hypothesis_text_matches_tiktoken(case, text):
    tok, ref, _ = pair(case)
    check_text(tok, ref, text)


def test_tiktoken_encoding_over_the_same_ranks():
    import tiktoken

    import quillon.tiktoken as qt

    for case in ("reversed, cl100k pattern", "whole words, gpt2 pattern"):
        pattern, ranks = VOCABULARIES[case]()
        special = {"<|end|>": max(ranks.values()) + 1}
        ours = qt.Encoding(case, pat_str=pattern, mergeable_ranks=ranks, special_tokens=special)
        ref = tiktoken.Encoding(case, pat_str=pattern, mergeable_ranks=ranks,
                                special_tokens=special)
        text = "<|end|>".join(corpus_texts()[:20])
        assert ours.encode(text, allowed_special="all") == ref.encode(text, allowed_special="all")
        for prompt in ("The quick brown fo", "Artículo 1", " que", "derechos human"):
            got, completions = ours.encode_with_unstable(prompt)
            want, ref_completions = ref.encode_with_unstable(prompt)
            assert (got, sorted(map(tuple, completions))) == (want, sorted(map(tuple, ref_completions)))
        for token, rank in ranks.items():
            assert ours.encode_single_token(token) == rank
            assert ours._encode_single_piece(token + b"s") == ref._encode_single_piece(token + b"s")


@st.composite
def tables_and_texts(draw):
    """A table of a few dozen tokens over four letters in any rank order (many are
    made only through higher ranks, or never), and texts over those letters."""
    tokens = draw(st.lists(st.text(alphabet="ab c", min_size=2, max_size=6), min_size=1,
                           max_size=40, unique=True))
    ranks = dict(BYTES)
    for token in tokens:
        ranks.setdefault(token.encode(), len(ranks))
    texts = draw(st.lists(st.text(alphabet="ab c", max_size=300), min_size=1, max_size=4))
    return ranks, texts + tokens


@settings(max_examples=200, deadline=None)
@given(case=tables_and_texts(), pattern=st.sampled_from([CL100K, GPT2]))
def test_hypothesis_tables_match_tiktoken(case, pattern):
    import tiktoken

    ranks, texts = case
    tok = bpe.from_ranks("random", pattern, ranks)
    ref = tiktoken.Encoding("random", pat_str=pattern, mergeable_ranks=ranks, special_tokens={})
    for text in texts:
        check_text(tok, ref, text)
        assert tok.bpe().encode_via_backtracking(text.encode()) == reference_merge(ranks, text.encode())


def test_count_till_limit_of_a_whole_piece_token_longer_than_any_other():
    # Only a whole piece makes b"xyzxyzxyz": one id, though it is longer than any
    # token merging makes.
    import tiktoken

    ranks = BYTES | {b"ab": 256, b"xyzxyzxyz": 257}
    tok = bpe.from_ranks("w", CL100K, ranks)
    ref = tiktoken.Encoding("w", pat_str=CL100K, mergeable_ranks=ranks, special_tokens={})
    for text in ("xyzxyzxyz", " xyzxyzxyz", "ab xyzxyzxyz ab"):
        check_text(tok, ref, text)
