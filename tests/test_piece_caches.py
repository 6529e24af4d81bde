"""The caches of pieces that outlive a call never change an id: across calls
whose texts share pieces, after clear_caches, on many threads and in a forked
child. Their memory stays within the budget however many threads call, and
comes back from threads that ended or sit idle, from encodings dropped, from
batches and from the pool's workers when cleared."""

import json
import os
import random
import subprocess
import sys
import threading

import pytest

import quillon.bpe
from conftest import DATA, PATTERNS


def shared_piece_texts(seed, count):
    words = ["the", " of", "tokenizer", "internationalization", "Übergrößenträger",
             "Донауэшинген", "こんにちは世界", "مرحبا", "हिन्दी", "🙂", "can't", "123456",
             "    ", "\n\n", "aaaaaaaaaaaaaaaaaaaaaaaa", "-" * 40, "zqxjkvbwpf"]
    joins = [" ", "", ", ", ".\n", "  ", "(", "'s "]
    rng = random.Random(seed)
    return ["".join(rng.choice(words) + rng.choice(joins) for _ in range(rng.randint(1, 60)))
            for _ in range(count)]


@pytest.fixture(scope="module")
def cases(tok, ref):
    texts = shared_piece_texts(11, 300)
    return [(t, ref.encode_ordinary(t)) for t in texts]


def check(tok, cases):
    for text, ids in cases:
        assert tok.encode(text) == ids
        assert tok.count(text) == len(ids)
        assert tok.count_till_limit(text, len(ids)) == len(ids)
        if ids:
            assert tok.count_till_limit(text, len(ids) - 1) is None


def test_same_ids_across_calls_and_after_clearing(tok, cases):
    check(tok, cases)
    check(tok, cases)
    assert quillon.bpe.clear_caches() is None
    check(tok, cases)


def test_threads(tok, cases):
    errors = []

    def work(k):
        try:
            check(tok, cases[k:] + cases[:k])
            if k == 0:
                quillon.bpe.clear_caches()
        except AssertionError as e:
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k * 30,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child(tok, cases):
    check(tok, cases)
    pid = os.fork()
    if pid == 0:
        try:
            check(tok, cases)
            os._exit(0)
        except BaseException:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


# Resident memory, measured in a fresh process: each case prints a dict of
# figures in MB. The bounds are generous: a fault shows as hundreds of MB.
MEMORY_PRELUDE = r"""
import gc, json, os, sys, threading, time
from quillon import bpe
from quillon.bpe import openai

WORDS = {i: "abcdefghijklmnopqrstuvwxyz"[i % 26] if i % 6 else " " for i in range(256)}

def unseen(nbytes, doc=4096):
    return [os.urandom(doc).decode("latin-1").translate(WORDS) for _ in range(nbytes // doc)]

def count_unseen(tok, nbytes, doc=4096):
    for _ in range(nbytes // doc):
        tok.count(os.urandom(doc).decode("latin-1").translate(WORDS))

def rss():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024

class Idle:
    # n threads that each run work() and then wait until released.
    def __init__(self, n, work):
        self.leave = threading.Event()
        done = threading.Barrier(n + 1)
        def run():
            work()
            done.wait()
            self.leave.wait()
        self.threads = [threading.Thread(target=run) for _ in range(n)]
        for t in self.threads:
            t.start()
        done.wait()
    def end(self):
        self.leave.set()
        for t in self.threads:
            t.join()

tok = openai.cl100k_base()
tok.encode("warm up")
"""

MEMORY_CASES = {
    # Sixteen threads on unseen text hold no more than the budget; idle ones
    # give it back at another thread's call, ended ones at once.
    "threads": r"""
base = rss()
idle = Idle(16, lambda: count_unseen(tok, 1 << 20))
alive = rss()
time.sleep(1.5)
tok.encode("a call after a second")
after_idle = rss()
idle.end()
Idle(16, lambda: count_unseen(tok, 1 << 20)).end()
out = {"budget": getattr(bpe, "cache_budget", lambda: None)(), "alive": alive - base, "idle": after_idle - base,
       "ended": rss() - base}
""",
    # Run-time encodings made, used and dropped in a loop.
    "churn": r"""
ranks = {bytes([b]): b for b in range(256)} | {b"ab": 256}
for i in range(800):
    t = bpe.from_ranks("tiny", sys.argv[1], ranks)
    t.encode("abc ab abab xyz")
    del t
    if i == 199:
        gc.collect()
        base = rss()
gc.collect()
out = {"growth": rss() - base}
""",
    # A run-time encoding used by the pool and by an idle thread, then dropped.
    "drop": r"""
import base64
with open(sys.argv[1], "rb") as f:
    ranks = {base64.b64decode(t): int(r) for t, r in (l.split() for l in f if l.strip())}
pattern = sys.argv[2]
gc.collect()
base = rss()
t = bpe.from_ranks("mine", pattern, ranks)
del ranks
t.encode_batch_flat(unseen(6 << 20, 2048))
idle = Idle(2, lambda: count_unseen(t, 1 << 20))
used = rss()
del t
gc.collect()
out = {"used": used - base, "dropped": rss() - base}
idle.end()
""",
    # A batch of one text a million times on the calling thread; the pool's
    # workers cleared after a batch of unseen text.
    "batch": r"""
texts = ["x y z"] * 1_000_000
docs = unseen(8 << 20, 2048)
gc.collect()
base = rss()
tok.encode_batch(texts)
gc.collect()
lists = rss() - base
tok.encode_batch_flat(docs)
gc.collect()
bpe.clear_caches()
out = {"lists": lists, "cleared": rss() - base}
""",
}


def memory_case(name, *args, env=None):
    code = MEMORY_PRELUDE + MEMORY_CASES[name] + "\nprint(json.dumps(out))\n"
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          env={**os.environ, **(env or {})}, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# Resident memory under a sanitizer follows its shadow memory and quarantine.
measures_memory = pytest.mark.skipif(
    not os.path.exists("/proc/self/status") or bool(os.environ.get("QUILLON_SANITIZED")),
    reason="reads /proc; a sanitizer's memory is not the module's")


@measures_memory
def test_memory_of_many_threads_stays_within_the_budget_and_comes_back():
    got = memory_case("threads", env={"QUILLON_CACHE_BUDGET": "32M"})
    assert got["alive"] < 32 + 48, got
    assert got["budget"] == 32 << 20
    assert got["idle"] < 16, got
    assert got["ended"] < 16, got


@measures_memory
def test_memory_of_encodings_made_and_dropped_comes_back():
    assert memory_case("churn", PATTERNS["cl100k_base"])["growth"] < 8
    assert memory_case("churn", r"\w+|\s+|[^\w\s]+")["growth"] < 8
    got = memory_case("drop", str(DATA / "cl100k_base.tiktoken"), PATTERNS["cl100k_base"])
    assert got["dropped"] < 24, got


@measures_memory
def test_memory_of_batches_follows_their_pieces_and_clearing_reaches_the_pool():
    got = memory_case("batch")
    assert got["lists"] < 10, got
    assert got["cleared"] < 40, got


def test_cache_budget_is_set_and_read():
    before = quillon.bpe.cache_budget()
    try:
        quillon.bpe.set_cache_budget(0)
        assert quillon.bpe.cache_budget() == 0
        quillon.bpe.set_cache_budget(1 << 20)
        assert quillon.bpe.cache_budget() == 1 << 20
        for bad, error in ((-1, ValueError), (2**64, ValueError), ("1M", TypeError),
                           (1.0, TypeError)):
            with pytest.raises(error):
                quillon.bpe.set_cache_budget(bad)
        assert quillon.bpe.cache_budget() == 1 << 20
    finally:
        quillon.bpe.set_cache_budget(before)
