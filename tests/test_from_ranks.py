"""from_ranks: Tokenizers over rank tables and patterns given at run time, compared
with tiktoken built from the same ranks and pattern."""

import gc
import os
import pickle

import pytest
from hypothesis import given, settings, strategies as st

from conftest import DATA, PATTERNS, check_text, corpus_texts, read_ranks
from quillon import bpe

# GPT-2's pattern as its first release and tiktoken write it.
GPT2_FIRST = r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""
GPT2_TIKTOKEN = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s"""
CL100K_TIKTOKEN = (r"""'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+|"""
                   r""" ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s""")
O200K_LONG_NAMES = (PATTERNS["o200k_base"].replace(r"\p{L}", r"\p{Letter}")
                    .replace(r"\p{N}", r"\p{Number}").replace(r"\p{Lu}", r"\p{Uppercase_Letter}"))
# Patterns no hand-written splitter serves: the regular-expression engine runs them.
LOOKAHEAD = r"""\p{L}+(?=\s)|\p{L}{1,4}|\p{N}|[^\s\p{L}\p{N}]+(?!\s)|[^\s\p{L}\p{N}]|\s+(?!\S)|\s+"""
DIGITS_FOLDED = r"""(?i:'s|'t|'re|'ve|'m|'ll|'d|the)|\d{1,2}|\p{L}+|[^\s\p{L}\d]+|\s+"""
CASES_SPELT = (r"""'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD]|[^\r\n\p{L}\p{N}]?\p{L}+|"""
               r"""\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""")
GAPS = r"""\p{L}+|\p{N}+"""
WORDS = r"""\b\w{1,6}|\w+\b|[^\w\s]+|\s+"""
POSIX = r"""[[:alpha:]]+|[[:digit:][:punct:]]+|[[:^alnum:][:space:]]|\n"""

_ranks = {}
_pairs = {}


def ranks_of(name):
    if name not in _ranks:
        _ranks[name] = read_ranks(DATA / f"{name}.tiktoken")
    return _ranks[name]


def prefix(count, shift_from=None):
    """The cl100k_base tokens of the first `count` ranks (the single bytes among
    them); with `shift_from`, ranks from there on move up by one, leaving a hole."""
    table = {t: r for t, r in ranks_of("cl100k_base").items() if r < count}
    if shift_from is not None:
        table = {t: r + (r >= shift_from) for t, r in table.items()}
    return table


NOT_UTF8 = {bytes([b]) for b in (0xC0, 0xC1, *range(0xF5, 0x100))}


def numpy_ranks(ranks):
    numpy = pytest.importorskip("numpy")
    return {t: numpy.int64(r) if r % 2 else numpy.uint32(r) for t, r in ranks.items()}


VOCABULARIES = {
    "gpt2 over cl100k": lambda: (GPT2_TIKTOKEN, ranks_of("cl100k_base")),
    "r50k-like": lambda: (GPT2_TIKTOKEN, prefix(50256)),
    "p50k-like hole": lambda: (GPT2_FIRST, prefix(50280, shift_from=50256)),
    "prefix 1000": lambda: (PATTERNS["cl100k_base"], prefix(1000)),
    "prefix 20000": lambda: (CL100K_TIKTOKEN, prefix(20000)),
    # Tokens across a line break and the spaces behind it: tiktoken's spelling of
    # cl100k's pattern makes them at the end of a text, the first spelling never.
    "line break then spaces": lambda: (CL100K_TIKTOKEN, prefix(1000) | {b"\n ": 1000, b" \n ": 1001}),
    "line break then spaces, first spelling": lambda: (PATTERNS["cl100k_base"],
                                                       prefix(1000) | {b"\n ": 1000, b" \n ": 1001}),
    "holes": lambda: (PATTERNS["cl100k_base"], {t: r + (r >= 300) + (r >= 700)
                                                for t, r in prefix(5000).items()}),
    # Ids far apart, and single bytes that no UTF-8 text holds left without a
    # token: tables tiktoken accepts.
    "sparse ids": lambda: (PATTERNS["cl100k_base"], {t: r if r < 256 else 1_500_000 + 3 * r
                                                     for t, r in prefix(20000).items()}),
    "bytes UTF-8 never holds missing": lambda: (
        PATTERNS["cl100k_base"],
        {t: r for t, r in prefix(20000).items() if t not in NOT_UTF8}),
    "numpy ranks": lambda: (PATTERNS["cl100k_base"], numpy_ranks(prefix(20000))),
    "o200k long names": lambda: (O200K_LONG_NAMES, prefix(20000)),
    "lookahead": lambda: (LOOKAHEAD, prefix(20000)),
    "digits folded": lambda: (DIGITS_FOLDED, prefix(20000)),
    "cases spelt": lambda: (CASES_SPELT, prefix(20000)),
    "gaps": lambda: (GAPS, prefix(3000)),
    "words": lambda: (WORDS, prefix(20000)),
    "posix": lambda: (POSIX, prefix(20000)),
}


def pair(case):
    """(quillon Tokenizer, tiktoken Encoding) of one vocabulary, made once."""
    if case not in _pairs:
        import tiktoken

        pattern, ranks = VOCABULARIES[case]()
        _pairs[case] = (bpe.from_ranks(case, pattern, ranks),
                        tiktoken.Encoding(case, pat_str=pattern, mergeable_ranks=ranks,
                                          special_tokens={}))
    return _pairs[case]


TRICKY = [
    "", "a", " ", "  ", "\n", "hello world", "Hello  world  ", "x \n\n y", " \n \n", "\r\n\t x",
    "it's we'll they've I'M you'RE 'S 'ſ 'd' ''s", "don't 's'", "12345678 1,000,000 ½ ٣٤٥",
    "a\u00a0b\u3000c\u0085d\u2028e", "naïve café ΑΒΓ αβγ Ǆǅǆ", "日本語のテキスト 中文", "🙂🙃 👩‍👩‍👧 ✓",
    "tab\tend\t", "trailing spaces   ", "   leading", "!!! ??? ... ---", " !x !!", "x\r\n\r\n  y",
    "ÉCOLE École éCOLE", "𝐀𝐁𝐂 𝟏𝟐𝟑", "\u0301a\u0301", "CamelCaseWordsHERE andMore",
    "end \n ", "end \n  ", "end\r\n \t", "mid \n x",
]


@pytest.fixture(params=sorted(VOCABULARIES), scope="module")
def case(request):
    return request.param


def test_real_text_matches_tiktoken(case):
    tok, ref = pair(case)
    texts = corpus_texts() + TRICKY
    for text in texts:
        check_text(tok, ref, text)
    assert tok.encode_batch(texts)[0] == [ref.encode(t) for t in texts]
    assert tok.encode_batch_parallel(texts)[0] == [ref.encode(t) for t in texts]
    ids = [ref.encode(t) for t in texts]
    assert tok.decode_batch(ids) == [ref.decode(i) for i in ids]


@settings(max_examples=150, deadline=None)
@given(text=st.text(max_size=200))
def test_hypothesis_text_matches_tiktoken(case, text):
    tok, ref = pair(case)
    check_text(tok, ref, text)


@settings(max_examples=100, deadline=None)
@given(text=st.text(alphabet=st.sampled_from(list(" \t\r\n\u00a0\u0085'sStTlLdDrReE1½aZé!?/")),
                    max_size=40))
def test_whitespace_and_contractions_match_tiktoken(case, text):
    tok, ref = pair(case)
    check_text(tok, ref, text)


@settings(max_examples=100, deadline=None)
@given(data=st.binary(max_size=60))
def test_raw_bytes_match_tiktoken(data):
    tok, ref = pair("p50k-like hole")
    if data:
        assert tok.bpe().encode_via_backtracking(data) == ref._encode_single_piece(data)


def test_patterns_past_the_size_limit_match_tiktoken():
    # Too many category classes to spell out as ranges: PCRE2's own tables serve
    # them (another Unicode version, so real text only).
    pattern = "|".join([rf"{c}\p{{L}}+" for c in "aeiouy"] * 4 + [r"\p{L}+", r"\p{N}+", r"[^\s\p{L}\p{N}]+", r"\s+"])
    import tiktoken

    ranks = prefix(3000)
    tok = bpe.from_ranks("big", pattern, ranks)
    ref = tiktoken.Encoding("big", pat_str=pattern, mergeable_ranks=ranks, special_tokens={})
    for text in corpus_texts() + TRICKY:
        assert tok.encode(text) == ref.encode(text)


def test_holes_name_no_token():
    tok, ref = pair("p50k-like hole")
    assert tok.decode([50256]) is None
    assert tok.decode([50256]) == tok.decode([10**6])
    assert tok.bpe().decode_tokens([50256]) == b""
    assert 50256 not in tok.encode(" ".join(corpus_texts()))
    assert tok.decode([50257]) == ref.decode([50257])


def test_bytes_without_a_token_decode_to_themselves():
    # A byte that no UTF-8 text holds, and that has no token, gets an id after
    # the table's own in bytes input.
    ranks = {t: r for t, r in BYTES.items() if t != b"\xff"} | {b"ab": 300}
    tok = bpe.from_ranks("no ff", PATTERNS["cl100k_base"], ranks)
    ids = tok.encode(b"ab\xff")
    assert ids[0] == 300 and ids[1] > 300
    assert tok.bpe().decode_tokens(ids) == b"ab\xff"
    assert tok.encode("ab \u00ff") == [300, 32, 195, 191]


def test_unreachable_token_is_never_produced():
    # b"xyz" has no pair of tokens that make it: merging never produces it.
    ranks = {bytes([i]): i for i in range(256)} | {b"ab": 256, b"xyz": 257, b"abab": 258}
    import tiktoken

    ref = tiktoken.Encoding("u", pat_str=PATTERNS["cl100k_base"], mergeable_ranks=ranks,
                            special_tokens={})
    tok = bpe.from_ranks("u", PATTERNS["cl100k_base"], ranks)
    for text in ["xyzxyz abab", "axyz xyzab ababab", "xyzw"]:
        assert tok.encode(text) == ref.encode(text)
        assert 257 not in tok.encode(text)
    assert tok.decode([257, 256]) == ref.decode([257, 256])


BYTES = {bytes([i]): i for i in range(256)}


def test_long_tokens_match_tiktoken():
    ranks = BYTES | {b"a" * 2**k: 255 + k for k in range(1, 10)}  # up to 512 bytes
    import tiktoken

    ref = tiktoken.Encoding("long", pat_str=PATTERNS["cl100k_base"], mergeable_ranks=ranks,
                            special_tokens={})
    tok = bpe.from_ranks("long", PATTERNS["cl100k_base"], ranks)
    for n in (1, 200, 512, 513, 1500):
        assert tok.encode("a" * n) == ref.encode("a" * n)
        assert tok.decode(tok.encode(" b" + "a" * n)) == " b" + "a" * n

def test_large_vocabularies_match_tiktoken():
    """180,000 tokens of random bytes, a trie of over a million nodes (more than
    a double array of 2^21 slots holds), and the top id of the engine."""
    import random

    import tiktoken

    rng = random.Random(7)
    ranks = dict(BYTES)
    while len(ranks) < 180_000:
        ranks.setdefault(rng.randbytes(rng.randint(2, 12)), len(ranks))
    ranks[b"top"] = 2**21 - 1
    ref = tiktoken.Encoding("large", pat_str=PATTERNS["cl100k_base"], mergeable_ranks=ranks,
                            special_tokens={})
    tok = bpe.from_ranks("large", PATTERNS["cl100k_base"], ranks)
    texts = corpus_texts()[:20] + [rng.randbytes(3000).decode("latin-1"), "top toptop"]
    for text in texts:
        assert tok.encode(text) == ref.encode_ordinary(text)
    data = b"".join(rng.choice(list(ranks)) for _ in range(2000))
    assert tok.bpe().encode_via_backtracking(data) == ref._encode_bytes(data)


REFUSED = [
    ({**BYTES, b"": 256}, "the token of rank 256 is empty"),
    ({**BYTES, b"ab": 5}, r"rank 5 is given to both b'\\x05' and b'ab'"),
    ({k: v for k, v in BYTES.items() if k != b"\x80"}, r"no token for the single byte b'\\x80'"),
    ({**BYTES, "ab": 256}, "key 'ab' is a str, not bytes"),
    ({**BYTES, b"ab": 1.0}, r"the rank of b'ab' is a float, not an int"),
    ({**BYTES, b"ab": -1}, r"the rank of b'ab' is negative \(-1\)"),
    ({**BYTES, b"ab": 2**40}, r"the rank of b'ab' is 1099511627776; ranks must be at most 2097151"),
    ({**BYTES, b"ab": 2**70}, r"the rank of b'ab' is 1180591620717411303424"),
    ({**BYTES, b"a" * 1025: 256}, r"is 1025 bytes long; at most 1024 are supported"),
    ({k: v for k, v in BYTES.items() if k != b"\xf4"}, r"no token for the single byte b'\\xf4'"),
    # The first fault is named: the empty token comes before the str key.
    ({**BYTES, b"": 300, "ab": 301}, "the token of rank 300 is empty"),
    ({"ab": 0, **{bytes([i]): i + 1 for i in range(256)}}, "key 'ab' is a str"),
    ({}, r"no token for the single byte b'\\x00'"),
]


@pytest.mark.parametrize("ranks, message", REFUSED)
def test_refused_tables(ranks, message):
    with pytest.raises(ValueError, match=message):
        bpe.from_ranks("bad", PATTERNS["cl100k_base"], ranks)


@pytest.mark.parametrize("pattern, message", [
    (r"[a-z", "a class is not closed"),
    (r"[[a-z]]", "classes nested in classes"),
    (r"[\p{L}&&\p{Lu}]", "class set operations"),
    (r"(?<=a+)b", "lookbehind"),
    ("\\", "lone backslash"),
])
def test_refused_patterns(pattern, message):
    with pytest.raises(ValueError, match=message):
        bpe.from_ranks("bad", pattern, BYTES)


@pytest.mark.parametrize("args", [
    (1, "x", BYTES), ("x", None, BYTES), ("x", "x", list(BYTES.items())),
])
def test_argument_types(args):
    with pytest.raises(TypeError):
        bpe.from_ranks(*args)


def test_keywords():
    tok = bpe.from_ranks(name="k", pat_str=GAPS, mergeable_ranks=BYTES)
    assert tok.encode("ab 1") == [97, 98, 49]


def test_not_pickled_by_a_name():
    tok, _ = pair("prefix 1000")
    for obj in (tok, tok.bpe()):
        with pytest.raises(TypeError, match="from_ranks"):
            pickle.dumps(obj)


def test_byte_pair_encoding_keeps_its_model():
    tok = bpe.from_ranks("alive", PATTERNS["cl100k_base"], prefix(1000))
    expected = tok.encode("hello world")
    encoder = tok.bpe()
    del tok
    gc.collect()
    assert encoder.decode_tokens(expected) == b"hello world"
    pieces = encoder.encode_via_backtracking(b"hello") + encoder.encode_via_backtracking(b" world")
    assert pieces == expected


@pytest.mark.skipif(bool(os.environ.get("QUILLON_SANITIZED")),
                    reason="the sanitizer keeps freed memory in quarantine")
def test_models_are_freed_with_their_last_tokenizer():
    table = prefix(20000)
    text = " ".join(corpus_texts())

    def rss_kib():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

    for _ in range(3):  # the allocator's own pools settle first
        bpe.from_ranks("cycle", GAPS, table).encode(text)
    gc.collect()
    before = rss_kib()
    for _ in range(100):
        tok = bpe.from_ranks("cycle", GAPS, table)
        tok.encode(text)
        del tok
    gc.collect()
    # A kept model of 20,000 tokens takes about 1.3 MiB: 130 MiB for all.
    assert rss_kib() - before < 50 * 1024


def test_o200k_ranks_build_as_the_built_in_encoding():
    from quillon.bpe import openai

    tok = bpe.from_ranks("o200k_copy", PATTERNS["o200k_base"], ranks_of("o200k_base"))
    built_in = openai.o200k_base()
    for text in corpus_texts():
        assert tok.encode(text) == built_in.encode(text)
