"""encode: the ids of every input as JSON, written as they are made.

One input (a file or standard input) gives one JSON array; several give one
line per input, {"file": name, "ids": [...]}. The bytes are those of
json.dumps with its default separators. An input that fails after some of
its ids were written (a long stream with a fault late in it) ends its line
there, the array left open."""

import json
from typing import Any, BinaryIO

from quillon._cli.batches import encoded
from quillon._cli.cuts import last_cut
from quillon._cli.inputs import Fail
from quillon._cli.progress import Progress
from quillon._cli.sources import blocks


def run(tok: Any, names: list[str], as_lines: bool, out: BinaryIO, progress: Progress,
        fail: Fail) -> None:
    # every id of the encoding
    spelled = [b"%d" % i for i in range(max(200_000, getattr(tok, "vocabulary", 0)))]
    spell = spelled.__getitem__
    opened, written = False, False
    for block in encoded(tok, blocks(names, getattr(tok, "cut", last_cut)), keep_ids=True):
        if block.first and block.error is None:
            out.write(b'{"file": %s, "ids": [' % json.dumps(block.name).encode() if as_lines else b"[")
            opened, written = True, False
        if block.ids is not None and len(block.ids):
            if written:
                out.write(b", ")
            out.write(b", ".join(map(spell, block.ids)))
            written = True
        progress.advance(block.size)
        if block.last:
            if opened:
                # Ids of an input that failed after some were written stay unclosed.
                closing = b"]}\n" if as_lines else b"]\n"
                out.write(closing if block.error is None else b"\n")
                opened = False
            if block.error is not None:
                fail(block.name, block.error)
    out.flush()
    progress.close()
