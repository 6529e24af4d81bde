"""Text blocks gathered into batches for the worker pool; each batch is
encoded on a helper thread (the pool runs without the interpreter lock) while
the caller reads the next one and uses the last one's results."""

from collections.abc import Iterable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

# Bytes of text per batch. About three batches are alive at once: one read,
# one encoded, one used. Writing ids is slower than encoding them, so batches
# whose ids are kept can be small.
BATCH_BYTES = 16 << 20
BATCH_BYTES_WITH_IDS = 4 << 20
BATCH_BLOCKS = 256


class Block:
    """One block of text of the input named name, then its count and, if
    kept, its ids. An input that fails ends in an empty last block that holds
    the error."""

    __slots__ = ("name", "text", "size", "first", "last", "error", "count", "ids")

    def __init__(
        self, name: str, text: str, size: int, first: bool, last: bool, error: str | None = None
    ):
        self.name, self.size, self.first, self.last = name, size, first, last
        self.text: str | None = text  # None once encoded, unless kept
        self.error, self.count = error, 0
        self.ids: memoryview | None = None


def gather(blocks: Iterable[Block], batch_bytes: int) -> Iterator[list[Block]]:
    """Lists of blocks of about batch_bytes."""
    batch: list[Block] = []
    size = 0
    for block in blocks:
        batch.append(block)
        size += block.size
        if size >= batch_bytes or len(batch) >= BATCH_BLOCKS:
            yield batch
            batch, size = [], 0
    if batch:
        yield batch


def _encode(tok: Any, batch: list[Block], keep_ids: bool, keep_text: bool) -> list[Block]:
    texts = [b.text for b in batch]
    flat, ends = tok.encode_batch_flat(texts)
    ids, offsets = memoryview(flat), memoryview(ends)
    for i, block in enumerate(batch):
        block.count = offsets[i + 1] - offsets[i]
        if keep_ids:
            block.ids = ids[offsets[i]:offsets[i + 1]]  # a view: 4 bytes an id
        if not keep_text:
            block.text = None
    return batch


def encoded(
    tok: Any, blocks: Iterable[Block], keep_ids: bool = False, keep_text: bool = False
) -> Iterator[Block]:
    """The blocks in order, each with its count, encoded a batch ahead. Their
    ids are kept with keep_ids, their texts with keep_text."""
    with ThreadPoolExecutor(max_workers=1) as helper:
        ahead: Future[list[Block]] | None = None
        try:
            for batch in gather(blocks, BATCH_BYTES_WITH_IDS if keep_ids else BATCH_BYTES):
                started = helper.submit(_encode, tok, batch, keep_ids, keep_text)
                if ahead is not None:
                    yield from ahead.result()
                ahead = started
            if ahead is not None:
                yield from ahead.result()
        finally:
            helper.shutdown(wait=True, cancel_futures=True)
