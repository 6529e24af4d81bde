"""Tokenizers travel to other processes by the name of their encoding."""

import multiprocessing
import pickle

import pytest

from conftest import TEST_DATA, tokenizer
from quillon.bpe import BytePairEncoding
from quillon.bpe.openai import Tokenizer

TEXTS = ["hello world", "Grüße aus Köln", "東京タワー", ""]


def test_round_trip_in_process(encoding_name):
    tok = tokenizer(encoding_name)
    copy = pickle.loads(pickle.dumps(tok))
    assert type(copy) is Tokenizer and copy is not tok
    assert [copy.encode(t) for t in TEXTS] == [tok.encode(t) for t in TEXTS]
    bpe = pickle.loads(pickle.dumps(tok.bpe()))
    assert type(bpe) is BytePairEncoding
    assert bpe.encode_via_backtracking(b"abc") == tok.bpe().encode_via_backtracking(b"abc")


@pytest.mark.parametrize("protocol", [0, 5])
def test_pickles_of_version_0_1_0_load(protocol):
    # [o200k_base Tokenizer, cl100k_base Tokenizer, their BytePairEncodings],
    # pickled by version 0.1.0, when quillon.bpe was a single extension module.
    with open(TEST_DATA / f"pickles_0.1.0_protocol{protocol}.pickle", "rb") as f:
        loaded = pickle.load(f)
    assert [type(x) for x in loaded] == [Tokenizer, Tokenizer, BytePairEncoding, BytePairEncoding]
    assert [x.name for x in loaded[:2]] == ["o200k_base", "cl100k_base"]
    for tok, bpe, name in zip(loaded[:2], loaded[2:], ["o200k_base", "cl100k_base"]):
        fresh = tokenizer(name)
        assert [tok.encode(t) for t in TEXTS] == [fresh.encode(t) for t in TEXTS]
        assert bpe.encode_via_backtracking(b"hello") == fresh.bpe().encode_via_backtracking(b"hello")


def _encode_all(tok, texts):
    return [tok.encode(t) for t in texts]


def test_spawned_pool_workers(encoding_name):
    tok = tokenizer(encoding_name)
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        results = pool.starmap(_encode_all, [(tok, TEXTS), (tok, TEXTS[::-1])])
    assert results == [_encode_all(tok, TEXTS), _encode_all(tok, TEXTS[::-1])]
