"""Batch methods: serial and pooled encoding, decoding lists of id lists."""

import multiprocessing
import os
import subprocess
import sys
import random
import threading
from queue import Empty

import pytest

from conftest import TOKEN_COUNTS, corpus_texts, tokenizer
from quillon.bpe.openai import ParallelOptions, get_num_threads


def batch_texts(seed, n):
    rng = random.Random(seed)
    corpus = corpus_texts()
    texts = []
    for _ in range(n):
        doc = rng.choice(corpus)
        start = rng.randrange(len(doc))
        texts.append(doc[start:start + rng.randrange(0, 300)])
    return texts


@pytest.mark.parametrize("texts", [[], [""], ["", "a", ""], batch_texts(1, 50),
                                   batch_texts(2, 5000)], ids=["0", "1", "3", "50", "5000"])
def test_encode_batches_equal_single_encodes(tok, texts):
    expected = [tok.encode(t) for t in texts]
    ids, total, seconds = tok.encode_batch(texts)
    assert (ids, total) == (expected, sum(map(len, expected))) and seconds >= 0
    ids, total, seconds, threads = tok.encode_batch_parallel(texts)
    assert (ids, total) == (expected, sum(map(len, expected))) and seconds >= 0
    assert threads == get_num_threads() >= 1


@pytest.mark.parametrize("options", [ParallelOptions(1, 1, 1), 42, None, "anything"])
def test_options_change_nothing(options):
    tok = tokenizer("o200k_base")
    texts = batch_texts(3, 100)
    assert tok.encode_batch_parallel(texts, options)[0] == tok.encode_batch(texts)[0]


def test_concurrent_submitters_get_their_own_results():
    tok = tokenizer("cl100k_base")
    batches = [batch_texts(10 + i, 700) for i in range(8)]
    expected = [[tok.encode(t) for t in b] for b in batches]
    results = [None] * 8
    barrier = threading.Barrier(8)

    def submit(i):
        barrier.wait()
        results[i] = tok.encode_batch_parallel(batches[i])[0]

    threads = [threading.Thread(target=submit, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == expected


def _child_encode(queue, texts):
    tok = tokenizer("cl100k_base")
    queue.put(tok.encode_batch_parallel(texts)[0])


def test_forked_child_encodes_in_parallel():
    # Large enough for several threads: the child inherits the pool's table
    # of shared pieces as well as its caches.
    texts = [f"warm the pool up, round {i}; " * 80 for i in range(300)]
    tok = tokenizer("cl100k_base")
    want = tok.encode_batch_parallel(texts)[0]
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_child_encode, args=(queue, texts))
    child.start()
    try:
        got = queue.get(timeout=60)  # before the join: the child waits until its ids are read
    except Empty:
        got = None
    child.join(timeout=10)
    if child.is_alive():
        child.kill()
        pytest.fail("the forked child hung in encode_batch_parallel")
    assert child.exitcode == 0
    assert got == want


@pytest.mark.parametrize("method", ["encode_batch", "encode_batch_parallel"])
@pytest.mark.parametrize("texts, error", [
    (["ok", b"bytes"], TypeError), (["ok", 3], TypeError), (["ok", "\ud800"], UnicodeEncodeError),
    (("a", "b"), TypeError), ("ab", TypeError),
])
def test_encode_batch_errors(method, texts, error):
    with pytest.raises(error):
        getattr(tokenizer("cl100k_base"), method)(texts)


def test_decode_batches(tok, encoding_name):
    texts = batch_texts(4, 40) + ["", "€"]
    lists = [tok.encode(t) for t in texts]
    bad = [TOKEN_COUNTS[encoding_name]]
    cut = tok.bpe().encode_via_backtracking(b"\xe2\x82")
    expected = texts + [None, None]
    assert tok.decode_batch(lists + [bad, cut]) == expected
    assert tok.decode_batch_parallel(lists + [bad, cut], ParallelOptions()) == expected
    assert tok.decode_batch_parallel([]) == tok.decode_batch([]) == []


@pytest.mark.parametrize("id_lists, error, message", [
    ([[1], (1, 2)], TypeError, "expected list of ints"),
    ([[1], [1, -1]], ValueError, None),
    ([[1], ["x"]], TypeError, None),
    ([[1], [2**31]], OverflowError, None),
    ((([1],)), TypeError, None),
])
@pytest.mark.parametrize("method", ["decode_batch", "decode_batch_parallel"])
def test_decode_batch_errors(method, id_lists, error, message):
    with pytest.raises(error, match=message):
        getattr(tokenizer("cl100k_base"), method)(id_lists)


@pytest.mark.parametrize("texts", [[], [""] * 3, batch_texts(5, 2000) + ["x" * 100_000]],
                         ids=["0", "empty", "mixed"])
def test_arrays_hold_the_ids_of_the_lists(tok, texts):
    lists = tok.encode_batch(texts)[0]
    for threads in (0, 1, 2):
        ids, offsets = tok.encode_batch_flat(texts, num_threads=threads)
        assert (memoryview(ids).format, memoryview(offsets).format) == ("I", "Q")
        assert len(offsets) == len(texts) + 1 and offsets[0] == 0
        flat = ids.tolist()
        assert [flat[offsets[i]:offsets[i + 1]] for i in range(len(texts))] == lists
    for text, expected in zip(texts[:50], lists):
        array = tok.encode_to_array(text)
        assert array.tolist() == list(array) == expected == memoryview(array).tolist()


def test_arrays_read_without_a_copy_and_stay_read_only(tok):
    numpy = pytest.importorskip("numpy")
    array = tok.encode_to_array("hello world, and more words")
    view = numpy.frombuffer(array, dtype=numpy.uint32)
    assert view.tolist() == array.tolist() and not view.flags.writeable
    assert view.ctypes.data == numpy.frombuffer(array, dtype=numpy.uint32).ctypes.data
    del array  # the view keeps the buffer alive
    assert view.tolist() == tok.encode("hello world, and more words")
    with pytest.raises(TypeError, match="read-only"):
        memoryview(tok.encode_to_array("x"))[0] = 1
    with pytest.raises(TypeError):
        type(tok.encode_to_array(""))()


@pytest.mark.parametrize("method", ["encode_batch_flat"])
@pytest.mark.parametrize("args, kwargs, error", [
    ((["ok", b"bytes"],), {}, TypeError), ((("a",),), {}, TypeError),
    ((["a"],), {"num_threads": -1}, ValueError), ((["a"],), {"threads": 2}, TypeError),
])
def test_flat_batch_errors(method, args, kwargs, error):
    with pytest.raises(error):
        getattr(tokenizer("cl100k_base"), method)(*args, **kwargs)


def _run_child(code, **kwargs):
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=120, **kwargs)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.mark.parametrize("method", ["encode_batch", "encode_batch_parallel", "encode_batch_flat"])
def test_batch_memory_follows_the_ids(method):
    # 10**6 empty texts: what a text costs beyond its ids is a few words,
    # not a buffer of its own.
    code = f"""
import resource
from quillon.bpe import openai
tok = openai.o200k_base()
texts = [""] * 10**6
tok.{method}(texts[:10])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
result = tok.{method}(texts)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""
    grown_kib = int(_run_child(code))
    assert grown_kib < 150_000, f"{grown_kib} KiB for 10**6 empty texts"


def test_pool_follows_the_processors_it_may_use():
    cpus = sorted(os.sched_getaffinity(0))
    code = "from quillon.bpe import openai; print(openai.get_num_threads())"
    env = {k: v for k, v in os.environ.items() if k != "QUILLON_NUM_THREADS"}
    if len(cpus) >= 2:
        two = _run_child(code, env=env, preexec_fn=lambda: os.sched_setaffinity(0, cpus[:2]))
        assert two == "2"
    assert _run_child(code, env={**env, "QUILLON_NUM_THREADS": "3"}) == "3"
    assert _run_child(code, env={**env, "QUILLON_NUM_THREADS": "none"}) == str(
        min(len(cpus), int(_run_child(code, env=env))))
