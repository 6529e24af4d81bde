"""Tokenizers travel to other processes by the name of their encoding."""

import multiprocessing
import pickle

import pytest

from conftest import tokenizer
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


@pytest.mark.parametrize("kind", [Tokenizer, BytePairEncoding])
def test_objects_without_a_model_refuse(kind):
    with pytest.raises(ValueError):
        pickle.dumps(kind())


def _encode_all(tok, texts):
    return [tok.encode(t) for t in texts]


def test_spawned_pool_workers(encoding_name):
    tok = tokenizer(encoding_name)
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        results = pool.starmap(_encode_all, [(tok, TEXTS), (tok, TEXTS[::-1])])
    assert results == [_encode_all(tok, TEXTS), _encode_all(tok, TEXTS[::-1])]
