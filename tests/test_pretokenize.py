"""Pre-tokenization end to end: the ids of whole texts are exactly tiktoken's
(built offline from the project's rank tables with the published patterns),
on real multilingual text, on Python source code and on generated text that
mixes every character class the two splitters tell apart."""

import pathlib
import random
import sysconfig

import pytest
from hypothesis import given, settings, strategies as st

from conftest import DATA, PATTERNS, corpus_texts, read_ranks


def assert_same_ids(tok, ref, text):
    ids = tok.encode(text)
    expected = ref.encode_ordinary(text)
    if ids != expected:
        # Name the first differing token to make the failure readable.
        i = next(i for i, (a, b) in enumerate(zip(ids + [None], expected + [None])) if a != b)
        pytest.fail(f"ids differ at {i} in {text[:200]!r}: got {ids[i:i + 5]}, "
                    f"tiktoken {expected[i:i + 5]}")
    return ids


def test_corpus_matches_tiktoken(tok, ref):
    for text in corpus_texts():
        ids = assert_same_ids(tok, ref, text)
        assert tok.count(text) == len(ids)


def stdlib_sample(max_files=120, max_bytes=3_000_000):
    """A fixed, bounded spread of the interpreter's own library sources."""
    files = sorted(pathlib.Path(sysconfig.get_paths()["stdlib"]).rglob("*.py"))
    step = max(1, len(files) // max_files)
    texts, total = [], 0
    for path in files[::step]:
        try:
            text = path.read_text(encoding="utf-8")
        except (UnicodeDecodeError, OSError):
            continue
        texts.append(text)
        total += len(text)
        if total > max_bytes:
            break
    return texts


def test_stdlib_sources_match_tiktoken(tok, ref):
    texts = stdlib_sample()
    assert len(texts) > 50
    for text in texts:
        ids = assert_same_ids(tok, ref, text)
        assert tok.count(text) == len(ids)


# Texts on which a hand-written scanner most easily parts from the patterns.
EDGE_TEXTS = [
    "\n \n", "  \n\n x", "\n \n\t#", " \r\n \r\n  x", "a  b", "x  y  ", "   中", " \u3000x",
    "中A ", "中文ABC", "中文abc", "使用API 接口", "\u0301!", "\u0301", "\u0301A", "\u0301's",
    " \u0301!", "!!\u0301", "x’LL", "it’s", "don’t", "don't", "DON'T", "'S'LL", "can't've",
    "'ſt", "x'ſt", "ǅa", "ǅ", "ʰA", "helloWorld", "XMLParser", "x!!!\r\n/y", "ab://cd",
    "½²Ⅻ4567", "a\u180eb", "a \u180e b", "\u00a0\u00a0x", "x\u0085\u0085", "hello\u2028world",
]


@pytest.mark.parametrize("text", EDGE_TEXTS)
def test_edge_texts_match_tiktoken(tok, ref, text):
    assert_same_ids(tok, ref, text)


WHITESPACE = [chr(c) for c in (0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                               *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000)]
SUFFIXES = ["s", "t", "d", "m", "ll", "re", "ve"]
ATOMS = (
    list("AZÉΩЖǄ") + list("azéωжßſǆ") + list("ǅǈᾈ") + list("ʰˆーᵃ")  # Lu Ll Lt Lm
    + list("中文あاשกª")  # Lo
    + ["\u0301", "\u0308", "\u093e", "\u20dd", "\u0903"]  # Mn Mc Me
    + list("07٣५") + list("Ⅻ〇") + list("½²①")  # Nd Nl No
    + WHITESPACE + ["\u180e", "\u200b", "\ufeff", "\r\n", "  ", "    "]
    + [q + s for q in ("'", "\u2019") for s in SUFFIXES + [x.upper() for x in SUFFIXES]]
    + ["'", "\u2019", "'Ll", "'rE"]
    + list("!.,;:?-()\"«»…¿、。") + ["/", "\\", "//", "://"]
    + list("$+=<>^`|~€©°×")
    + ["😀", "👍🏽", "🇫🇷", "❤️", "👨\u200d👩\u200d👧"]
    + ["the", " quick", "Brown", "FOX", "123", " ", "\n"]
)

generated_text = st.lists(st.sampled_from(ATOMS), max_size=40).map("".join)


@settings(max_examples=400, deadline=None)
@given(text=generated_text)
def test_generated_text_matches_tiktoken(tok, ref, text):
    ids = assert_same_ids(tok, ref, text)
    n = len(ids)
    assert tok.count(text) == n
    assert tok.decode(ids) == text
    assert tok.encode(text.encode("utf-8")) == ids
    assert tok.count_till_limit(text, n) == n
    if n:
        assert tok.count_till_limit(text, n - 1) is None


@settings(max_examples=25, deadline=None)
@given(words=st.lists(generated_text, min_size=1, max_size=40), seed=st.integers(0, 2**32))
def test_long_texts_of_repeated_words_match_tiktoken(tok, ref, words, seed):
    # Long texts go through the driver's piece cache, where a piece met again
    # takes its ids from the cache and colliding pieces replace each other.
    rng = random.Random(seed)
    text = "".join(rng.choice(words) + rng.choice([" ", "", "\n", ", "]) for _ in range(3000))
    assert tok.encode(text) == ref.encode_ordinary(text)
    assert tok.count(text) == len(ref.encode_ordinary(text))


# The patterns of published vocabularies that run-time encodings take: each is
# served by a hand-written splitter, whose pieces must be the pattern's.
RUN_TIME_PATTERNS = {
    "gpt2": r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+""",
    "gpt2 digits": (r"""\p{N}|'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?[^\s\p{L}\p{N}]+|"""
                    r"""\s+(?![^\s\p{N}])|\s+"""),
    "llama3": PATTERNS["cl100k_base"],
    "cl100k tiktoken": (r"""'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+|"""
                        r""" ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s"""),
    "qwen2": (r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}|"""
              r""" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"""),
}


@pytest.fixture(scope="module")
def run_time_pairs():
    """(quillon, tiktoken) per pattern, both on cl100k_base's ranks."""
    import tiktoken
    from quillon import bpe

    ranks = read_ranks(DATA / "cl100k_base.tiktoken")
    return {name: (bpe.from_ranks(name, pattern, ranks),
                   tiktoken.Encoding(name, pat_str=pattern, mergeable_ranks=ranks,
                                     special_tokens={}))
            for name, pattern in RUN_TIME_PATTERNS.items()}


def test_published_patterns_split_as_tiktoken(run_time_pairs):
    corpus = corpus_texts()
    texts = (corpus + ["".join(corpus)] + EDGE_TEXTS + stdlib_sample(20, 300_000)
             + [t + end for t in ("x", "1", "a 12", "!") for end in
                ("\n  ", " \n\n \t", "\r\n", "  1", " \u3000\n\u00a0", "\n\u2028 ")])
    for name, (tok, ref) in run_time_pairs.items():
        for text in texts:
            assert tok.encode(text) == ref.encode_ordinary(text), (name, text[:80])


@settings(max_examples=300, deadline=None)
@given(text=generated_text)
def test_published_patterns_on_generated_text(run_time_pairs, text):
    for name, (tok, ref) in run_time_pairs.items():
        assert tok.encode(text) == ref.encode_ordinary(text), name
