"""Typical use of quillon, checked by `mypy --strict` against the stubs."""

import quillon
from quillon.bpe import BytePairEncoding, IdArray, openai
from quillon.bpe.openai import ParallelOptions, Tokenizer


def summarise(texts: list[str]) -> tuple[int, list[str | None]]:
    tok: Tokenizer = openai.o200k_base()
    name: str = tok.name + quillon.__version__
    ids: list[int] = tok.encode("hello world")
    total: int = tok.count("hello") + tok.count(b"bytes too")
    limited: int | None = tok.count_till_limit("some text", 10)
    text: str | None = tok.decode(ids)
    lists, batch_total, seconds, threads = tok.encode_batch_parallel(texts, ParallelOptions(1, 2, 3))
    serial_lists, serial_total, serial_seconds = tok.encode_batch(texts)
    decoded: list[str | None] = tok.decode_batch(lists)
    flat, offsets = tok.encode_batch_flat(texts, num_threads=2)
    array: IdArray = tok.encode_to_array("hello")
    assert memoryview(flat).format == "I" and len(offsets) == len(texts) + 1 and array[0] >= 0
    bpe: BytePairEncoding = openai.cl100k_base().bpe()
    raw: bytes = bpe.decode_tokens(bpe.encode_via_backtracking(bytearray(b"raw")))
    assert seconds >= 0 and serial_seconds >= 0 and threads >= 1 and serial_lists == lists
    assert openai.is_cached_o200k() and not raw.startswith(b"\0") and text is not None
    return total + batch_total + serial_total + (limited or 0) + openai.get_num_threads() + len(name), decoded


def from_hugging_face(vocab: dict[bytes, int], merges: list[tuple[bytes, bytes]]) -> list[int]:
    tok: Tokenizer = quillon.bpe.from_merges("file", None, vocab, merges, ignore_merges=True,
                                             keep_gaps=True, unit="char", unk_id=0)
    return tok.encode("hello") + quillon.bpe.from_ranks("r", r"\w+", vocab).encode("x")
