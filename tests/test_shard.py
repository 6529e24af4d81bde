"""quillon.shard and `quillon-bpe shard`: token files and offsets from text,
JSON lines and Parquet inputs, in input order, against tiktoken's ids; runs
that fail leave no file that looks complete; a Dask cluster writes the same
bytes as one process."""

import json
import os
import pathlib
import sys

import pytest

from conftest import DATA, PATTERNS, corpus_texts, read_ranks, reference_encoding

np = pytest.importorskip("numpy")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import quillon  # noqa: E402
from quillon._cli import main  # noqa: E402
from quillon._shard import InputError, documents  # noqa: E402

EOT = 199999  # o200k_base's <|endoftext|>


def make_corpus(root):
    """A folder of every input kind (a nested folder, a hidden file that is
    skipped) and the documents it holds, in the order shard reads them."""
    texts = corpus_texts()
    root.mkdir()
    (root / "a_notes.txt").write_text(texts[0] + "\n" + texts[1], encoding="utf-8")
    rows = [{"text": t, "id": i} for i, t in enumerate(texts[2:40])]
    (root / "b_lines.jsonl").write_text(
        "\n".join(json.dumps(r, ensure_ascii=False) for r in rows) + "\n\n", encoding="utf-8")
    column = texts[40:90] + [None, ""]
    table = pa.table({"id": list(range(len(column))), "text": column})
    pq.write_table(table, root / "c_rows.parquet", row_group_size=20)
    (root / "d").mkdir()
    (root / "d" / "empty.txt").write_bytes(b"")
    (root / "d" / "long.txt").write_text(" ".join(texts) * 3, encoding="utf-8")
    (root / ".hidden.txt").write_text("never read")
    docs = [texts[0] + "\n" + texts[1]] + [r["text"] for r in rows]
    docs += ["" if t is None else t for t in column] + ["", " ".join(texts) * 3]
    return docs


def read_shards(out):
    names = sorted(n for n in os.listdir(out) if n.startswith("tokens-"))
    arrays = [np.load(out / n) for n in names]
    return arrays, np.load(out / "offsets.npy")


def expected(docs, eot):
    ref = reference_encoding("o200k_base")
    ids, offsets = [], [0]
    for doc in docs:
        ids += ref.encode_ordinary(doc) + ([EOT] if eot else [])
        offsets.append(len(ids))
    return ids, offsets


@pytest.mark.parametrize("eot, shard_tokens", [(False, 10**8), (True, 997)])
def test_files_hold_every_document_in_order(tmp_path, monkeypatch, eot, shard_tokens):
    # Small batches, so that a long text file spans several of them.
    monkeypatch.setattr(documents, "BATCH_BYTES", 20_000)
    docs = make_corpus(tmp_path / "corpus")
    summary = quillon.shard([tmp_path / "corpus"], tmp_path / "out", eot=eot,
                            shard_tokens=shard_tokens)
    arrays, offsets = read_shards(tmp_path / "out")
    want_ids, want_offsets = expected(docs, eot)
    assert all(a.dtype == np.uint32 for a in arrays) and offsets.dtype == np.int64
    assert np.concatenate(arrays).tolist() == want_ids
    assert offsets.tolist() == want_offsets
    assert [len(a) for a in arrays[:-1]] == [shard_tokens] * (len(arrays) - 1)
    assert 0 < len(arrays[-1]) <= shard_tokens
    assert summary.documents == len(docs) and summary.tokens == len(want_ids)
    assert summary.files[-1].endswith("offsets.npy") and len(summary.files) == len(arrays) + 1
    assert not [n for n in os.listdir(tmp_path / "out") if n.endswith(".partial")]


def test_small_vocabularies_write_uint16_and_their_own_eot(tmp_path):
    from quillon import tiktoken as qt

    ranks = dict(list(read_ranks(DATA / "cl100k_base.tiktoken").items())[:3000])
    enc = qt.Encoding("small", pat_str=PATTERNS["cl100k_base"], mergeable_ranks=ranks,
                      special_tokens={"<|endoftext|>": 3000})
    texts = corpus_texts()[:5]
    (tmp_path / "one.txt").write_text(texts[0], encoding="utf-8")
    (tmp_path / "two.jsonl").write_text(
        "".join(json.dumps({"body": t}) + "\n" for t in texts[1:]), encoding="utf-8")
    quillon.shard([tmp_path / "one.txt", tmp_path / "two.jsonl"], tmp_path / "out",
                  encoding=enc, field="body", eot=True)
    arrays, offsets = read_shards(tmp_path / "out")
    assert arrays[0].dtype == np.uint16
    want = [i for t in texts for i in enc.encode_ordinary(t) + [3000]]
    assert arrays[0].tolist() == want and offsets[-1] == len(want)


def test_failed_runs_leave_no_file_that_looks_complete(tmp_path, monkeypatch):
    corpus = tmp_path / "corpus"
    make_corpus(corpus)
    (corpus / "e_bad.txt").write_bytes(b"fine, then \xff")
    out = tmp_path / "out"
    with pytest.raises(InputError, match="e_bad.txt: not UTF-8 at byte offset 11"):
        quillon.shard([corpus], out)
    assert os.listdir(out) == []
    # Stopped (Ctrl-C) after the first batch: nothing left either.
    os.unlink(corpus / "e_bad.txt")
    monkeypatch.setattr(documents, "BATCH_BYTES", 1000)

    def interrupt(size):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        quillon.shard([corpus], out, progress=interrupt)
    assert os.listdir(out) == []
    # A finished run's files are never mixed with another's.
    quillon.shard([corpus], out)
    with pytest.raises(InputError, match="holds token files already"):
        quillon.shard([corpus], out)


@pytest.mark.parametrize("make, message", [
    (lambda p: p.write_text('{"text": "ok"}\n{"text": 5}\n'), "line 2: no string under 'text'"),
    (lambda p: p.write_text('{"text": "ok"}\nnot json\n'), "line 2: not JSON"),
])
def test_bad_json_lines_are_named(tmp_path, make, message):
    make(tmp_path / "in.jsonl")
    with pytest.raises(InputError, match=message):
        quillon.shard([tmp_path / "in.jsonl"], tmp_path / "out")


def test_cli_writes_the_files_and_reports_faults(tmp_path, capfd, monkeypatch):
    docs = make_corpus(tmp_path / "corpus")
    out = tmp_path / "out"
    assert main(["shard", str(tmp_path / "corpus"), "--out", str(out), "--eot",
                 "--shard-tokens", "5000"]) == 0
    assert f"{len(docs)} documents" in capfd.readouterr().out
    arrays, offsets = read_shards(out)
    want_ids, want_offsets = expected(docs, True)
    assert np.concatenate(arrays).tolist() == want_ids and offsets.tolist() == want_offsets
    assert main(["shard", str(tmp_path / "corpus" / "c_rows.parquet"), "--out",
                 str(tmp_path / "other"), "--column", "body"]) == 1
    assert "no column 'body'" in capfd.readouterr().err
    # Without pyarrow, Parquet is refused with what to install.
    monkeypatch.setitem(sys.modules, "pyarrow.parquet", None)
    assert main(["shard", str(tmp_path / "corpus" / "c_rows.parquet"), "--out",
                 str(tmp_path / "third")]) == 1
    assert "needs pyarrow (pip install pyarrow)" in capfd.readouterr().err


def test_docstring_example(tmp_path, monkeypatch):
    from conftest import assert_examples_hold

    monkeypatch.chdir(tmp_path)
    assert_examples_hold(quillon.shard.__doc__, {}, "quillon.shard")


def test_dask_cluster_writes_the_bytes_of_a_local_run(tmp_path):
    distributed = pytest.importorskip("dask.distributed")
    make_corpus(tmp_path / "corpus")
    local = quillon.shard([tmp_path / "corpus"], tmp_path / "local", eot=True, shard_tokens=3000)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        spread = quillon.shard([tmp_path / "corpus"], tmp_path / "spread", eot=True,
                               shard_tokens=3000, client=client)
        assert main(["shard", str(tmp_path / "corpus"), "--out", str(tmp_path / "cli"), "--eot",
                     "--shard-tokens", "3000", "--dask", cluster.scheduler_address]) == 0
    names = [pathlib.Path(f).name for f in local.files]
    assert names == [pathlib.Path(f).name for f in spread.files] and len(names) > 2
    for name in names:
        want = (tmp_path / "local" / name).read_bytes()
        assert (tmp_path / "spread" / name).read_bytes() == want
        assert (tmp_path / "cli" / name).read_bytes() == want


@pytest.mark.parametrize("name, eot", [("openai-community/gpt2", 50256),  # <|endoftext|>
                                       ("FacebookAI/roberta-base", 2)])  # its processor's </s>
def test_hugging_face_tokenizers_shard_their_own_ids(tmp_path, capfd, name, eot):
    pytest.importorskip("tokenizers")
    from hf_oracle import published_file
    from tokenizers import Tokenizer as Reference

    path = published_file(name)
    reference = Reference.from_file(path)
    texts = corpus_texts()[:12] + ["a<|endoftext|>b </s>"]
    (tmp_path / "in.jsonl").write_text("".join(json.dumps({"text": t}) + "\n" for t in texts))
    pq.write_table(pa.table({"text": texts}), tmp_path / "in.parquet")
    want = [i for t in texts for i in reference.encode(t, add_special_tokens=False).ids + [eot]]
    for source in ("in.jsonl", "in.parquet"):
        out = tmp_path / f"out-{source}"
        assert main(["shard", str(tmp_path / source), "--out", str(out), "--eot",
                     "--tokenizer", path]) == 0, capfd.readouterr().err
        arrays, offsets = read_shards(out)
        assert arrays[0].dtype == np.uint16 and arrays[0].tolist() == want
        assert len(offsets) == len(texts) + 1 and offsets[-1] == len(want)


def test_terminal_shows_progress_and_ctrl_c_leaves_no_complete_file(tmp_path):
    from test_cli import run_on_terminal

    # A pipe that nobody writes to: the run waits on it until Ctrl-C comes.
    os.mkfifo(tmp_path / "pipe.txt")
    out = tmp_path / "out"
    raw, code = run_on_terminal(["shard", str(tmp_path / "pipe.txt"), "--out", str(out)],
                                on_start=lambda p: p.send_signal(2))
    assert code == 130 and "B/s" in raw and "Traceback" not in raw
    assert not out.exists() or os.listdir(out) == []
