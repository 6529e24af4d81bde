"""Run-time patterns from outside: the same pieces as tiktoken, or a ValueError, never a hang.

The rank table holds every single byte and the pairs and triples of a small alphabet, so that
the ids show where pieces begin and end, and which text a pattern leaves out.
"""

import itertools
import signal
import threading
import time

import pytest
import tiktoken
from hypothesis import given, settings, strategies as st

from quillon import bpe

ALPHABET = "ab 1\n"


def _ranks():
    ranks = {bytes([b]): b for b in range(256)}
    for n in (2, 3):
        for chars in itertools.product(ALPHABET, repeat=n):
            ranks.setdefault("".join(chars).encode(), len(ranks))
    return ranks


RANKS = _ranks()


def tiktoken_answer(pattern, text):
    """tiktoken's ids, or None where it refuses the pattern or fails on the text."""
    try:
        return tiktoken.Encoding("t", pat_str=pattern, mergeable_ranks=RANKS,
                                 special_tokens={}).encode(text)
    except BaseException:  # its engine's errors reach Python as a PanicException
        return None


def quillon_answer(pattern, text):
    """quillon's ids, or None where it raises ValueError."""
    try:
        return bpe.from_ranks("t", pattern, RANKS).encode(text)
    except ValueError:
        return None


def assert_agrees(pattern, text):
    want = tiktoken_answer(pattern, text)
    got = quillon_answer(pattern, text)
    if want is not None and got is not None:
        assert got == want, (pattern, text[:60])
    return want, got


# Nested quantifiers, alternations of the same thing, a star before an anchor, lookahead after
# a star, and patterns that leave text no alternative matches.
CATASTROPHIC = [
    r"(a+)+$",
    r"(a+)+$|\s+|[^a\s]+",
    r"(a|a)+$|b",
    r"(a|aa)+$|\s",
    r"(?:a*)*b|\s",
    r"(\w+\s?)*$",
    r"(?:\w+\s?)+\n|1",
    r"(a+)+(?=b)|\s+|1",
    r"\s+(?!\S)|\s+|\S+",
    r"(?:a|b)*(?!x)1|\s",
    r"a+(?=b)|b",
    r"[ab]+(?<=b)|\s",
]
TEXTS = {
    "a b": lambda n: ("a" * 23 + "b ") * (n // 25) + "a" * (n % 25),
    "words": lambda n: ("ab ba 1 " * (n // 8 + 1))[:n],
    "no match": lambda n: "a" * n,
    "spaces": lambda n: " " * (n - 1) + "1",
}


@pytest.mark.parametrize("pattern", CATASTROPHIC)
@pytest.mark.parametrize("size", [10, 1_000, 100_000])
def test_catastrophic_patterns_agree_or_refuse(pattern, size):
    for make in TEXTS.values():
        assert_agrees(pattern, make(size))


@pytest.mark.parametrize("pattern", [r"(a+)+$", r"(a+)+$|\s+|[^a\s]+", r"\s+(?!\S)|\s+|\S+"])
def test_a_megabyte(pattern):
    for make in TEXTS.values():
        assert_agrees(pattern, make(1 << 20))


def test_the_issues_cases():
    # No alternative matches there: no ids, at once, as in tiktoken.
    assert quillon_answer(r"(a+)+$", "a" * 20000 + "b") == []
    assert quillon_answer(r"(a+)+$|\s+|[^a\s]+", "a" * 24 + "b c") == [98, 32, 99]
    # A backtracking search past the limits is a ValueError naming the pattern and the offset.
    pattern = r"(?=a)(a+)+$|\s"
    tok = bpe.from_ranks("t", pattern, RANKS)
    with pytest.raises(ValueError, match=r"\(\?=a\)\(a\+\)\+\$.*byte offset 2"):
        tok.encode("  " + "a" * 40 + "b")
    for call in (tok.encode_batch, tok.encode_batch_parallel):
        with pytest.raises(ValueError, match=r"byte offset 0 of text 1 of the batch"):
            call(["  ", "a" * 40 + "b"])
    with pytest.raises(ValueError, match="byte offset 0"):
        tok.count("a" * 40 + "b")


GAPS = [
    (r"\p{L}+|\p{N}+", "ab 12 cd!"),
    (r"a+|1", "ba  a1b\n"),
    (r"(?:ab)+|\n", "abab a\nabb"),
    (r" ?b", "a b  bb"),
]


@pytest.mark.parametrize("pattern, text", GAPS)
def test_gaps_are_not_encoded(pattern, text):
    want, got = assert_agrees(pattern, text)
    assert want is not None and got == want


# Constructs whose meaning depends on the engine: each splits as tiktoken does or is refused.
CONSTRUCTS = [
    (r"\h+|.", "af g0Z"),
    (r"\H+|.", "af g0Z"),
    (r"\v|.", "a\x0b\n"),
    (r"\p{^L}+|.", "ab12 c"),
    (r"\P{^N}+|.", "ab12 c"),
    (r"\b{start}\w+|.", "ab cd"),
    (r"\w+\b{end}|.", "ab cd"),
    (r"\p{Han}+|.", "中文a"),
    (r"\p{Latin}+|.", "ab"),
    (r"\p{Alphabetic}+|.", "ab"),
    (r"\p{Emoji}+|.", "a😀"),
    (r"(?R)|a", "a"),
    (r"\X|.", "ab"),
    (r"\Q.\E|a", ".a"),
    (r"(?|(a)|(b))", "ab"),
    (r"\101|.", "A"),
    (r"[\d-z]+|.", "1-z"),
    (r"a{,2}|b", "aaab"),
    (r"\G a|.", " a a"),
    (r"[\p{L}&&\p{Lu}]+|.", "aB"),
    (r"[a-z[0-9]]+|.", "a1"),
    (r"(?<=a+)b|.", "ab"),
    (r"\p{Assigned}+|.", "ab"),
    (r"(?i)\p{Lu}+|.", "aB"),
    (r"(?i:\P{Ll})+|.", "aB"),
    (r"(?i:'s|'t)|\p{Lu}+|\p{L}+|.", "It's AB"),
    (r"(?i)\w+|.", "aB ſK"),
]


@pytest.mark.parametrize("pattern, text", CONSTRUCTS)
def test_constructs_split_as_tiktoken_or_are_refused(pattern, text):
    assert_agrees(pattern, text)


def test_refusals_name_the_construct():
    for pattern, construct in [(r"a|\p{Han}", r"\p{Han}"), (r"(?R)", "(?R"), (r"x\X", r"\X"),
                               (r"[\d-z]", r"\d-")]:
        with pytest.raises(ValueError, match="'" + construct.replace("\\", "\\\\")
                           .replace("(", r"\(").replace("?", r"\?").replace("{", r"\{")):
            bpe.from_ranks("t", pattern, RANKS)


def test_a_long_backtracking_call_lets_other_threads_run_and_honours_ctrl_c():
    tok = bpe.from_ranks("t", r"\s+(?!\S)|(?:\p{L}\p{M}*)+|\p{N}|\s", RANKS)
    text = "Hello wörld 42 " * 500_000  # 8 MB through the backtracking engine: about 0.25 s
    steps = []
    done = threading.Event()

    def step():
        while not done.is_set():
            steps.append(1)
            time.sleep(0.001)

    other = threading.Thread(target=step)
    other.start()
    timer = threading.Timer(0.05, lambda: signal.pthread_kill(threading.main_thread().ident,
                                                              signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            while True:  # until the signal lands in a call
                tok.encode(text)
    finally:
        done.set()
        other.join()
        timer.cancel()
    assert steps


# Patterns from a small grammar over the alphabet, compared on generated texts.
ATOMS = ["a", "b", " ", "1", r"\s", r"\S", r"\d", r"\w", r"\W", "[ab]", "[^a]", ".",
         r"\p{L}", r"\p{N}", r"\n"]


def _patterns():
    atom = st.sampled_from(ATOMS)

    def grow(inner):
        return st.one_of(
            st.tuples(inner, inner).map("".join),
            st.tuples(inner, inner).map("|".join),
            inner.map(lambda p: f"(?:{p})"),
            st.tuples(inner, st.sampled_from(["*", "+", "?", "{1,3}", "*?", "+?", "++"]))
            .map(lambda t: f"(?:{t[0]}){t[1]}"),
            st.tuples(inner, st.sampled_from(["(?=", "(?!"]), atom)
            .map(lambda t: f"{t[0]}{t[1]}{t[2]})"),
        )

    body = st.recursive(atom, grow, max_leaves=6)
    return st.tuples(body, st.lists(body, max_size=2)).map(
        lambda t: "|".join([t[0], *t[1], r"\s"]))


@settings(max_examples=300, deadline=None)
@given(pattern=_patterns(), text=st.text(alphabet=ALPHABET + "é中", max_size=40))
def test_generated_patterns_agree_with_tiktoken(pattern, text):
    assert_agrees(pattern, text)
