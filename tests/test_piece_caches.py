"""The caches of pieces that outlive a call never change an id: across calls
whose texts share pieces, after clear_caches, on many threads and in a forked
child."""

import os
import random
import threading

import pytest

import quillon.bpe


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
