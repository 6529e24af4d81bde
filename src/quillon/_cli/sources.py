"""The blocks of every input in turn, faults included, for encode and
truncate. A file, and a stream (a pipe, a device) of up to HOLD_BYTES, is
first read through for bytes that are not UTF-8, so that nothing of a refused
input is written; a longer stream is checked as it is read, and a fault
there ends it after what came before was given out."""

import io
from collections.abc import Iterable, Iterator
from typing import Any

from quillon._cli.batches import Block
from quillon._cli.cuts import Cut, last_cut
from quillon._cli.inputs import (READ_BYTES, Joined, NotUtf8, Prefix, Readable, first_fault,
                                 is_seekable, open_binary, text_blocks, utf8_whole)

HOLD_BYTES = 32 << 20  # bytes of a stream held in memory, and checked, before any is used


def _checked(opened: Any, cap: int | None) -> Readable:
    """The input to read, after the check of what can be checked first."""
    reader: Readable = Prefix(opened, cap) if cap is not None else opened
    if is_seekable(opened):
        fault = first_fault(reader)
        opened.seek(0)
        reader = Prefix(opened, cap) if cap is not None else opened
    else:
        parts: list[bytes] = []
        held = 0
        while held < HOLD_BYTES and (data := reader.read(min(READ_BYTES, HOLD_BYTES - held))):
            parts.append(data)
            held += len(data)
        head = b"".join(parts)
        whole = head if held < HOLD_BYTES else head[:utf8_whole(head)]
        fault = first_fault(io.BytesIO(whole))
        reader = Joined(head, reader)
    if fault is not None:
        raise NotUtf8(fault)
    return reader


def blocks(
    names: Iterable[str], cut: Cut | None = last_cut, cap: int | None = None
) -> Iterator[Block]:
    """The blocks of every input, or of its first cap bytes (less a character
    cut short there); an input's last block has last=True. An input that
    fails ends in an empty last block holding the error; one refused before
    any of it is read gives no block but that one. Blocks end where `cut`
    finds a safe place (None: each input is one block)."""
    for name in names:
        error: str | None = None
        first = True
        block: tuple[str, int] | None = None
        try:
            with open_binary(name) as opened:
                for following in text_blocks(_checked(opened, cap), cut):
                    if block is not None:
                        yield Block(name, *block, first, False)
                        first = False
                    block = following
        except NotUtf8 as e:
            error = str(e)
        except OSError as e:
            error = e.strerror or str(e)
        if error is None:
            assert block is not None  # text_blocks gives at least one
            yield Block(name, *block, first, True)
            continue
        if block is not None:
            yield Block(name, *block, first, False)
            first = False
        yield Block(name, "", 0, first, True, error)
