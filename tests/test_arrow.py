"""Tokenizer.encode_arrow and count_arrow: Arrow strings from pyarrow, polars,
nanoarrow and DuckDB, read in place, against tiktoken's ids; the IdColumn they
give, taken back by those libraries without a copy."""

import gc
import random
import threading

import pytest

from conftest import corpus_texts, tokenizer

pa = pytest.importorskip("pyarrow")
pytest.importorskip("pyarrow.compute")

STRING_TYPES = {"string": pa.string(), "large_string": pa.large_string(),
                "string_view": pa.string_view()}


def expected_ids(ref, texts):
    return [None if t is None else ref.encode_ordinary(t) for t in texts]


def mixed_texts(seed=7, n=400):
    """Corpus lines, generated texts, nulls and empty strings, short (inline in
    a string view) and long, in one shuffled list."""
    rng = random.Random(seed)
    alphabet = "ab cdé\n\t  日本語👍🏽'sx1234567890.,!?—\u0301"
    texts = corpus_texts()[:60]
    texts += ["".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 40))) for _ in range(n)]
    texts += [None] * 30 + [""] * 30 + ["hello world " * 2000]
    rng.shuffle(texts)
    return texts


@pytest.mark.parametrize("type_name", sorted(STRING_TYPES))
def test_ids_are_tiktokens_for_each_string_type(tok, ref, type_name):
    texts = mixed_texts()
    array = pa.array(texts, type=STRING_TYPES[type_name])
    column = tok.encode_arrow(array)
    want = expected_ids(ref, texts)
    assert column.tolist() == want
    back = pa.array(column)
    assert back.type == pa.list_(pa.uint32()) and back.null_count == texts.count(None)
    assert back.to_pylist() == want
    counts = pa.array(tok.count_arrow(array))
    assert counts.type == pa.uint64()
    assert counts.to_pylist() == [None if ids is None else len(ids) for ids in want]


def test_slices_chunks_and_tables_read_only_their_rows():
    tok, texts = tokenizer("o200k_base"), mixed_texts(seed=3)
    want = [None if t is None else tok.encode(t) for t in texts]
    for type_ in STRING_TYPES.values():
        array = pa.array(texts, type=type_)
        for start, stop in [(0, 0), (5, 6), (17, 300), (1, len(texts))]:
            assert tok.encode_arrow(array.slice(start, stop - start)).tolist() == want[start:stop]
        chunked = pa.chunked_array([array.slice(0, 10), array.slice(10, 0), array.slice(10)])
        assert tok.encode_arrow(chunked).tolist() == want
        # A table or record batch of one column stands for that column.
        table = pa.table({"text": chunked}).slice(4, 50)
        assert tok.encode_arrow(table).tolist() == want[4:54]
        assert tok.count_arrow(pa.record_batch([array], names=["text"])).tolist() == \
            [None if ids is None else len(ids) for ids in want]


def test_polars_nanoarrow_and_duckdb_in_and_out():
    pl = pytest.importorskip("polars")
    na = pytest.importorskip("nanoarrow")
    tok, texts = tokenizer("cl100k_base"), mixed_texts(seed=5, n=100)
    want = [None if t is None else tok.encode(t) for t in texts]
    series = pl.Series("text", texts)
    column = tok.encode_arrow(series)
    assert column.tolist() == want
    assert pl.Series(column).to_list() == want
    assert pl.Series(column).dtype == pl.List(pl.UInt32)
    assert tok.encode_arrow(series.slice(3, 20)).tolist() == want[3:23]
    assert tok.encode_arrow(na.Array(pa.array(texts))).tolist() == want
    assert na.Array(tok.count_arrow(pa.array(texts))).to_pylist() == \
        [None if ids is None else len(ids) for ids in want]
    duckdb = pytest.importorskip("duckdb")
    relation = duckdb.sql("select * from (values ('hello world'), (null), ('')) t(text)")
    assert tok.encode_arrow(relation).tolist() == [tok.encode("hello world"), None, []]


def test_threads_give_the_same_column_and_bound_is_checked():
    tok, texts = tokenizer("o200k_base"), mixed_texts(seed=11, n=3000)
    array = pa.array(texts)
    want = tok.encode_arrow(array, num_threads=1).tolist()
    for threads in (0, 2, 7, 1000):
        assert tok.encode_arrow(array, num_threads=threads).tolist() == want
    with pytest.raises(ValueError, match="num_threads"):
        tok.encode_arrow(array, num_threads=-1)


def string_array(values, type_=None):
    """A string array over raw bytes, which need not be UTF-8."""
    offsets = [0]
    for v in values:
        offsets.append(offsets[-1] + len(v))
    built = pa.Array.from_buffers(pa.string(), len(values), [
        None, pa.py_buffer(pa.array(offsets, pa.int32()).buffers()[1]),
        pa.py_buffer(b"".join(values))])
    return built if type_ is None else built.cast(type_, safe=False)


BYTE_CASES = [
    b"\xff", b"\xc0\xaf", b"\xe0\x80\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xf8\x88\x80\x80\x80",
    b"\xe2\x82", b"abc\xe2\x82", b"\x80", b"\xc2\x7f", b"ok", b"\xf4\x8f\xbf\xbf", b"\xef\xbf\xbf",
    b"\xed\x9f\xbf", b"\xee\x80\x80", b"\xc2\x80", b"\xf0\x90\x80\x80", b"12345678\xe9",
]


def test_utf8_is_checked_as_python_checks_it():
    tok = tokenizer("o200k_base")
    rng = random.Random(1)
    cases = BYTE_CASES + [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9)))
                          for _ in range(300)]
    for case in cases:
        try:
            text = case.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        array = string_array([b"fine", case])
        if text is not None:
            assert tok.encode_arrow(array).tolist() == [tok.encode("fine"), tok.encode(text)]
        else:
            with pytest.raises(ValueError, match="row 1 .*not valid UTF-8"):
                tok.encode_arrow(array)
            with pytest.raises(ValueError, match="row 1 "):
                tok.count_arrow(array)


@pytest.mark.parametrize("type_name", sorted(STRING_TYPES))
def test_first_bad_row_of_a_large_batch_is_named(type_name):
    tok = tokenizer("o200k_base")
    # Enough text for many chunks on the pool; bad rows far apart.
    values = [("row %d of a long enough text " % i).encode() * 8 for i in range(20000)]
    for bad in (19999, 12345, 4321):
        values[bad] = b"bad \xff" * 20
    array = string_array(values, STRING_TYPES[type_name])
    for method in (tok.encode_arrow, tok.count_arrow):
        with pytest.raises(ValueError, match=r"row 4321 .*\(byte 4\)"):
            method(array)
    # A bad row inside a null is never read.
    masked = pa.Array.from_buffers(pa.string(), 2, [
        pa.py_buffer(bytes([0b01])), pa.py_buffer(pa.array([0, 2, 3], pa.int32()).buffers()[1]),
        pa.py_buffer(b"ok\xff")])
    assert tok.encode_arrow(masked).tolist() == [tok.encode("ok"), None]


@pytest.mark.parametrize("value", [
    pa.array([1, 2]), pa.array([b"bytes"]), pa.array([["a"]]),
    pa.array(["a", "b"]).dictionary_encode(), pa.table({"a": ["x"], "b": ["y"]}),
    ["a", "b"], "text", None,
])
def test_other_types_are_refused(value):
    tok = tokenizer("o200k_base")
    for method in (tok.encode_arrow, tok.count_arrow):
        with pytest.raises(TypeError):
            method(value)


def test_million_empty_strings_take_memory_for_offsets_only():
    tok = tokenizer("o200k_base")
    n = 10**6
    array = pa.array([""] * n)
    column = tok.encode_arrow(array)
    back = pa.array(column)
    assert len(back) == n and back.null_count == 0 and len(back.values) == 0
    assert pa.compute.max(back.offsets).as_py() == 0
    # The offsets and a few bytes of ids: nothing per row beyond its offset.
    assert back.nbytes <= 4 * (n + 1) + 64
    counts = pa.array(tok.count_arrow(array))
    assert counts.nbytes <= 8 * n + 64 and counts.sum().as_py() == 0


def test_column_is_shared_not_copied_and_outlives_its_holders():
    tok = tokenizer("o200k_base")
    texts = ["hello world", None, "goodbye"] * 1000
    column = tok.encode_arrow(pa.array(texts))
    first, second = pa.array(column), pa.array(column)
    assert first.values.buffers()[1].address == second.values.buffers()[1].address
    assert first.offsets.buffers()[1].address == second.offsets.buffers()[1].address
    want = first.to_pylist()
    del column, first
    gc.collect()
    assert second.to_pylist() == want
    # The last holder may let go on a thread that does not hold the
    # interpreter lock: the buffers are freed without it.
    pl = pytest.importorskip("polars")
    series = pl.Series(tok.encode_arrow(pa.array(texts)))
    thread = threading.Thread(target=lambda: series.to_list())
    thread.start()
    thread.join()
    assert series.to_list() == want
    assert tok.encode_arrow(pa.array([], pa.string())).tolist() == []
    assert pa.array(tok.encode_arrow(pa.array([], pa.large_string()))).type == pa.list_(pa.uint32())


def test_tiktoken_encoding_and_runtime_encodings():
    from quillon import tiktoken as qt
    from quillon.bpe import from_ranks

    from conftest import DATA, PATTERNS, read_ranks, reference_encoding

    texts = mixed_texts(seed=13, n=50)
    enc = qt.get_encoding("cl100k_base")
    ref = reference_encoding("cl100k_base")
    assert pa.array(enc.encode_ordinary_arrow(pa.array(texts))).to_pylist() == expected_ids(ref, texts)
    assert enc.encode_ordinary_arrow(pa.array(["<|endoftext|>"])).tolist() == \
        [enc.encode_ordinary("<|endoftext|>")]
    ranks = dict(list(read_ranks(DATA / "cl100k_base.tiktoken").items())[:5000])
    small = from_ranks("small", PATTERNS["cl100k_base"], ranks)
    assert small.encode_arrow(pa.array(texts)).tolist() == \
        [None if t is None else small.encode(t) for t in texts]


def test_hugging_face_tokenizers_fast_path_and_fallback():
    pytest.importorskip("tokenizers")
    import json

    from hf_oracle import pair_of, published_file

    from quillon.tokenizers import Tokenizer

    path = published_file("openai-community/gpt2")
    with_added, reference = pair_of(path)
    config = json.loads(open(path, encoding="utf-8").read())
    config["added_tokens"] = []
    plain = Tokenizer.from_str(json.dumps(config))
    # Without added tokens the native engine, where this build has it for the
    # file, reads the strings in place; with them every text takes encode_ids.
    assert with_added._native_for_arrow(True) is None
    texts = mixed_texts(seed=17, n=60) + ["a<|endoftext|>b"]
    for tok in (plain, with_added):
        want = [None if t is None else reference.encode(t).ids for t in texts]
        if tok is plain:
            want[-1] = tok.encode_ids(texts[-1])  # no added token: the text's own pieces
        for strings in (pa.array(texts), pa.chunked_array([texts[:7], texts[7:]]),
                        pa.table({"text": texts})):
            assert pa.array(tok.encode_arrow(strings)).to_pylist() == want
            assert pa.array(tok.count_arrow(strings)).to_pylist() == \
                [None if w is None else len(w) for w in want]
        with pytest.raises(TypeError):
            tok.encode_arrow(pa.array([1]))
