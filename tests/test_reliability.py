"""Extreme and bad input: always a result or a clear exception, never a crash,
a leaked reference or growing memory."""

import gc
import os
import resource
import sys

import pytest

from conftest import tokenizer
from quillon.bpe.openai import ParallelOptions

CL = tokenizer("cl100k_base")
O2 = tokenizer("o200k_base")
BPE = CL.bpe()


class IndexRaises:
    def __index__(self):
        raise RuntimeError("no integer here")


# Held here rather than by the Mutator, so that emptying a list (which frees
# its Mutator) leaves the list's own reference count as it was.
VICTIMS = []


class Mutator:
    """An int-like object that empties the list being converted."""

    def __init__(self, victim):
        VICTIMS.append(victim)
        self.index = len(VICTIMS) - 1

    def __index__(self):
        VICTIMS[self.index].clear()
        return 7


def mutating_list():
    ids = [1, 2, 3]
    ids.insert(1, Mutator(ids))
    return ids


class Evil(str):
    pass


# (callable, arguments, expected exception or None for a result)
BAD_INPUT = [
    (CL.encode, (), TypeError), (CL.encode, ("a", "b"), TypeError), (CL.encode, (None,), TypeError),
    (CL.encode, (bytearray(b"x"),), TypeError), (CL.encode, ("\udc80",), UnicodeEncodeError),
    (CL.encode, (Evil("subclass"),), None), (CL.count, (b"\xff\xfe",), None),
    (CL.count, ([1],), TypeError), (CL.count_till_limit, ("x", None), TypeError),
    (CL.count_till_limit, ("x", 2**64), OverflowError), (CL.count_till_limit, ("x", IndexRaises()), RuntimeError),
    (CL.count_till_limit, ("x", 1, 2), TypeError),
    (CL.decode, ([[1]],), TypeError), (CL.decode, ([2**100],), OverflowError), (CL.decode, ([-5],), ValueError),
    (CL.decode, ([IndexRaises()],), RuntimeError), (CL.decode, (mutating_list(),), None),
    (CL.decode, ({1: 2},), TypeError), (CL.decode, ([1.5],), TypeError),
    (CL.encode_batch, ([b"x"],), TypeError), (CL.encode_batch, (["x", None],), TypeError),
    (CL.encode_batch, (["\ud800"],), UnicodeEncodeError), (CL.encode_batch, ([["x"]],), TypeError),
    (CL.encode_batch_parallel, (["x"], None, None), TypeError), (CL.encode_batch_parallel, (("x",),), TypeError),
    (CL.encode_batch_parallel, ([Evil("ok")], ParallelOptions()), None),
    (CL.decode_batch, ([[1], [[1]]],), TypeError), (CL.decode_batch, ([[1], "x"],), TypeError),
    (CL.decode_batch, ([[1], [IndexRaises()]],), RuntimeError), (CL.decode_batch, ([mutating_list()],), None),
    (CL.decode_batch_parallel, ([[1]], 1, 2), TypeError),
    (BPE.count, ("str",), TypeError), (BPE.count, (memoryview(b"abcdef")[::2],), (TypeError, BufferError)),
    (BPE.encode_via_backtracking, (bytearray(b"\x00" * 100),), None),
    (BPE.decode_tokens, ([True, False],), None), (BPE.decode_tokens, ([1, [2]],), TypeError),
    (BPE.decode_tokens, ([2**31],), OverflowError), (BPE.decode_tokens, ((1,),), TypeError),
    (CL.bpe, (1,), TypeError), (ParallelOptions, ("x",), TypeError), (ParallelOptions, (1, 2, 3, 4), TypeError),
]


@pytest.mark.parametrize("function, args, error", BAD_INPUT,
                         ids=[f"{f.__name__}-{i}" for i, (f, _, _) in enumerate(BAD_INPUT)])
def test_bad_input(function, args, error):
    # Singletons and small ints are shared with the rest of the interpreter.
    args_to_watch = [a for a in args if a is not None and not isinstance(a, int)]
    before = [sys.getrefcount(a) for a in args_to_watch]
    if error is None:
        function(*args)
    else:
        with pytest.raises(error) as info:
            function(*args)
        assert str(info.value), "every error carries a message"
        del info
    gc.collect()
    assert [sys.getrefcount(a) for a in args_to_watch] == before


@pytest.mark.parametrize("tok", [CL, O2], ids=["cl100k", "o200k"])
def test_single_ten_megabyte_piece(tok):
    piece = "a" * (10 << 20)
    assert tok.count(piece) == len(tok.encode(piece))
    assert tok.count_till_limit(piece, 10) is None
    assert BPE.count(piece.encode()[:1 << 20]) == len(BPE.encode_via_backtracking(piece.encode()[:1 << 20]))


# Sanitizer builds run the suite with a smaller giant, to stay within CI's time.
GIANT_BYTES = (16 << 20) if os.environ.get("QUILLON_SANITIZED") else (256 << 20)


def test_large_text_count_and_encode():
    text = ("The quick brown fox jumps over the lazy dog. 1234567 "
            "Ça va? 東京 \n\n") * (GIANT_BYTES // 64)
    n = O2.count(text)
    assert n == len(O2.encode(text))
    assert O2.count_till_limit(text, 1000) is None


@pytest.mark.parametrize("limit, expected", [(-1, "count"), (0, None), (2**63 - 1, "count")])
def test_count_till_limit_extremes(limit, expected):
    text = "hello world " * 1000
    result = CL.count_till_limit(text, limit)
    assert result == (CL.count(text) if expected == "count" else None)


def test_decode_ten_million_ids():
    ids = [15339, 1917] * 5_000_000  # "hello", " world"
    assert CL.decode(ids) == "hello world" * 5_000_000
    assert len(BPE.decode_tokens(ids)) == len("hello world") * 5_000_000


def test_batches_of_many_empty_strings():
    texts = [""] * 100_000
    assert CL.encode_batch(texts)[:2] == ([[]] * 100_000, 0)
    assert CL.encode_batch_parallel(texts)[:2] == ([[]] * 100_000, 0)
    assert CL.decode_batch([[]] * 100_000) == texts


LOOPS = 40_000  # of 16 calls each


def resident_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024


@pytest.mark.skipif(bool(os.environ.get("QUILLON_SANITIZED")),
                    reason="the sanitizer keeps freed memory in quarantine")
def test_repeated_calls_leave_memory_flat():
    text, ids = "memory must stay flat, whatever is called ✓", None
    ids = CL.encode(text)

    def every_method():
        CL.encode(text), CL.count(text), CL.count_till_limit(text, 3), CL.decode(ids)
        CL.encode_batch([text, text]), CL.encode_batch_parallel([text, text])
        CL.decode_batch([ids, ids]), CL.decode_batch_parallel([ids])
        BPE.count(b"abc"), BPE.encode_via_backtracking(b"abc"), BPE.decode_tokens(ids)
        for bad in (lambda: CL.decode([-1]), lambda: CL.encode_batch([b"x"]),
                    lambda: CL.decode_batch([[1], (1,)]), lambda: CL.encode("\ud800")):
            try:
                bad()
            except (ValueError, TypeError, UnicodeEncodeError):
                pass

    for _ in range(5_000):
        every_method()
    gc.collect()
    before = resident_kb()
    for _ in range(LOOPS):
        every_method()
    gc.collect()
    growth = resident_kb() - before
    assert growth < 4096, f"resident memory grew by {growth} KB"
