"""Counting a corpus on Dask's distributed scheduler, with the tokenizer shipped
to two worker processes."""

import pytest

from conftest import corpus_texts, tokenizer

distributed = pytest.importorskip("dask.distributed")


def count_tokens(tok, texts):
    return sum(tok.count(t) for t in texts)


def test_totals_equal_the_single_process_ones():
    tok = tokenizer("o200k_base")
    texts = corpus_texts()
    chunks = [texts[i:i + 50] for i in range(0, len(texts), 50)]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        shipped = client.scatter(tok, broadcast=True)
        futures = [client.submit(count_tokens, shipped, chunk) for chunk in chunks]
        total = sum(client.gather(futures))
        ids = client.gather(client.map(lambda t, text: t.encode(text), [shipped] * 3, texts[:3]))
    assert total == sum(tok.count(t) for t in texts)
    assert ids == [tok.encode(t) for t in texts[:3]]
