"""The documents of a corpus as work units (a text file, a JSON lines file, a
row group of a Parquet file), each read as batches of texts for the pool.

A text file is one document, read in blocks that end at safe cut places, so
that the blocks' ids are the whole file's. A JSON lines file holds one
document a line (the string under `field`). A Parquet file holds one document
a row of `column`, read as Arrow strings in place; a null row is an empty
document."""

import json
import os

from quillon._cli.inputs import NotUtf8, open_binary, text_blocks

PARQUET = (".parquet", ".pq")
JSON_LINES = (".jsonl", ".ndjson")
BATCH_BYTES = 16 << 20  # text per batch handed to the pool
SAFE_CUTS = frozenset({"cl100k_base", "o200k_base"})  # encodings whose cuts cuts.py knows


class InputError(Exception):
    """An input that cannot be read as the documents it should hold."""


class Batch:
    """Texts for the pool: a list of str whose items flagged in `ends` end a
    document (the others are blocks of one), or Arrow strings (arrow=True),
    each a document. `size`: bytes of text, for the progress bar."""

    __slots__ = ("texts", "ends", "arrow", "size")

    def __init__(self, texts, ends, arrow, size):
        self.texts, self.ends, self.arrow, self.size = texts, ends, arrow, size


def kind_of(path):
    lower = path.lower()
    if lower.endswith(PARQUET):
        return "parquet"
    if lower.endswith(JSON_LINES):
        return "jsonl"
    return "text"


def files(inputs, include_all=False):
    """Every file of the inputs in order: files as named, folders walked in
    sorted order (hidden entries skipped unless include_all)."""
    for path in inputs:
        if not os.path.isdir(path):
            if not os.path.exists(path):
                raise InputError(f"{path}: no such file or folder")
            yield path
            continue
        for root, dirs, names in os.walk(path):
            if not include_all:
                dirs[:] = [d for d in dirs if not d.startswith(".")]
                names = [n for n in names if not n.startswith(".")]
            dirs.sort()
            for name in sorted(names):
                yield os.path.join(root, name)


def _pyarrow_parquet():
    try:
        import pyarrow.parquet as pq
    except ImportError:
        raise InputError("reading Parquet needs pyarrow (pip install pyarrow)") from None
    return pq


def units(paths, column):
    """(kind, path, part) for every unit of work: a row group of a Parquet
    file, or a whole file."""
    for path in paths:
        kind = kind_of(path)
        if kind != "parquet":
            yield kind, path, None
            continue
        pq = _pyarrow_parquet()
        try:
            meta = pq.ParquetFile(path).metadata
        except Exception as e:
            raise InputError(f"{path}: not a readable Parquet file ({e})") from None
        if column not in meta.schema.names:
            raise InputError(f"{path}: no column {column!r} (it has {', '.join(meta.schema.names)})")
        for group in range(meta.num_row_groups):
            yield kind, path, group


def unit_size(unit, column):
    """Bytes of text the unit holds, about, for the progress bar."""
    kind, path, part = unit
    if kind != "parquet":
        return os.path.getsize(path)
    meta = _pyarrow_parquet().ParquetFile(path).metadata.row_group(part)
    for i in range(meta.num_columns):
        if meta.column(i).path_in_schema == column:
            return meta.column(i).total_uncompressed_size
    return 0


def batches(unit, encoding_name, field, column):
    """The batches of one unit."""
    kind, path, part = unit
    try:
        if kind == "parquet":
            yield from _parquet_batches(path, part, column)
        elif kind == "jsonl":
            yield from _json_batches(path, field)
        else:
            yield from _text_batches(path, encoding_name in SAFE_CUTS)
    except NotUtf8 as e:
        raise InputError(f"{path}: {e}") from None
    except OSError as e:
        raise InputError(f"{path}: {e.strerror or e}") from None


def _text_batches(path, cut):
    from quillon._cli.cuts import last_cut

    with open_binary(path) as f:
        texts, ends, size = [], [], 0
        pieces = text_blocks(f, last_cut if cut else None)
        block = next(pieces)
        for following in pieces:
            texts.append(block[0])
            ends.append(False)
            size += block[1]
            if size >= BATCH_BYTES:
                yield Batch(texts, ends, False, size)
                texts, ends, size = [], [], 0
            block = following
        texts.append(block[0])
        ends.append(True)
        yield Batch(texts, ends, False, size + block[1])


def _json_batches(path, field):
    texts, size = [], 0
    with open(path, "rb") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                record = json.loads(line)
            except ValueError as e:
                raise InputError(f"{path}: line {number}: not JSON ({e})") from None
            text = record.get(field) if isinstance(record, dict) else None
            if not isinstance(text, str):
                raise InputError(f"{path}: line {number}: no string under {field!r}")
            texts.append(text)
            size += len(line)
            if size >= BATCH_BYTES:
                yield Batch(texts, [True] * len(texts), False, size)
                texts, size = [], 0
    if texts:
        yield Batch(texts, [True] * len(texts), False, size)


def _parquet_batches(path, group, column):
    pq = _pyarrow_parquet()
    f = pq.ParquetFile(path)
    meta = f.metadata.row_group(group)
    rows = max(meta.num_rows, 1)
    per_row = max(unit_size(("parquet", path, group), column) // rows, 1)
    batch_rows = max(1, min(rows, BATCH_BYTES // per_row))
    for record_batch in f.iter_batches(batch_size=batch_rows, row_groups=[group], columns=[column]):
        strings = record_batch.column(0)
        yield Batch(strings, None, True, strings.nbytes)
