"""One core: every tokenizer on every workload, checked, then timed side by side.

Runs in a child process bound to one core. Every cell (operation, workload) is
first checked against tiktoken's ids; a tokenizer whose answer differs there is
not timed in that cell. Then interleaved rounds: each round times every cell
once per tokenizer, in an order rotated per round. Speeds are medians of MB/s.
On the stream workload each timed call takes a fresh slice of documents that
no tokenizer has seen, so caches that live across calls help only as in use.
"""

import gc
import random
import statistics
import string
import time

from . import peers as peers_mod

LONG_OPS = ("encode", "count", "encode_array")
FACE = "tiktoken face"  # quillon.tiktoken against quillon.bpe
FACE_PIECE = 300
STREAM_SLICE_DOCS = 256
EDGE = "encode, edge input"  # texts that stress one part: shown beside the peers, without a target


def edge_texts():
    """Generated texts that each stress one part of a tokenizer (the same in every run)."""
    rng = random.Random(5)

    def runs(chars, size, longest):
        out, n = [], 0
        while n < size:
            run = "".join(rng.choice(chars) for _ in range(rng.randint(1, longest)))
            out.append(run + " ")
            n += len(run) + 1
        return "".join(out)

    code_points = [chr(c) for c in range(0x21, 0x30000, 7) if not 0xD800 <= c < 0xE000]
    return {
        "one 8 KB word": "".join(rng.choice(string.ascii_letters) for _ in range(8 << 10)),
        "random code points": runs(code_points, 64 << 10, 16),
        "CJK": runs([chr(c) for c in range(0x4E00, 0x9FA6)], 64 << 10, 40).replace(" ", "，"),
        "digit runs": runs(string.digits, 256 << 10, 40),
    }


class Cell:
    def __init__(self, op, corpus, kind, data, nbytes):
        self.op, self.corpus, self.kind, self.data, self.nbytes = op, corpus, kind, data, nbytes

    @property
    def key(self):
        return f"{self.op}|{self.corpus}"


def _size(texts):
    return sum(len(t.encode()) for t in texts)


def build_cells(work, ref):
    """The cells of one encoding; `ref` is the oracle adapter (tiktoken)."""
    cells = []
    long = work["long"]
    for op in LONG_OPS:
        for name, text in long.items():
            cells.append(Cell(op, name, "text", text, len(text.encode())))
        cells.append(Cell(op, "short texts", "many", work["short"], _size(work["short"])))
        cells.append(Cell(op, "stream of unseen 2 KB", "stream", work["stream"], None))
    for name, text in long.items():
        cells.append(Cell("decode", name, "ids", ref.encode(text), len(text.encode())))
    prose = long["prose"]
    big = prose
    while len(big) < 10 << 20:
        big += "\n" + prose
    big = big[:10 << 20]
    cells.append(Cell("count_till_limit 1000", "10 M chars of prose", "limit", (big, 1000), len(big.encode())))
    cells.append(Cell("count_till_limit at the count", "prose", "limit",
                      (prose, len(ref.encode(prose))), len(prose.encode())))
    data = prose.encode()
    pieces = [data[i:i + FACE_PIECE].decode("utf-8", "ignore") for i in range(0, min(len(data), 1 << 20), FACE_PIECE)]
    for name, text in edge_texts().items():
        cells.append(Cell(EDGE, name, "text", text, len(text.encode())))
    cells.append(Cell(FACE, "prose", "text", prose, len(data)))
    cells.append(Cell(FACE, f"{FACE_PIECE}-byte texts", "many", pieces, _size(pieces)))
    return cells


def operation(tok, cell):
    """The tokenizer's function for the cell's operation, or None."""
    if cell.op == FACE:
        return tok.encode if tok.name in ("quillon", "quillon.tiktoken") else None
    if tok.name == "quillon.tiktoken":
        return None
    if cell.op.startswith("count_till_limit"):
        return tok.count_till_limit
    if cell.op == EDGE:
        return tok.encode
    return getattr(tok, cell.op, None)


def _as_list(ids):
    return ids.tolist() if hasattr(ids, "tolist") else memoryview(ids).tolist()


def check(fn, cell, ref, stream_sample):
    """None when the function gives the oracle's answer on the cell, else what differs."""
    if cell.kind == "ids":
        return None if fn(cell.data) == ref.decode(cell.data) else "text differs"
    if cell.kind == "limit":
        text, limit = cell.data
        n = len(ref.encode(text))
        want = n if n <= limit else None
        got = fn(text, limit)
        return None if got == want else f"gave {got}, want {want}"
    texts = [cell.data] if cell.kind == "text" else stream_sample if cell.kind == "stream" else cell.data
    for i, text in enumerate(texts):
        want = ref.encode(text)
        got = fn(text)
        if cell.op == "count":
            ok = got == len(want)
        elif cell.op == "encode_array":
            ok = _as_list(got) == want
        else:
            ok = got == want
        if not ok:
            return f"ids differ from tiktoken's (text {i})"
    return None


def timed_call(fn, cell, stream):
    """(seconds, bytes) of one call of the function on the cell."""
    if cell.kind == "stream":
        texts = next(stream)
    elif cell.kind == "many":
        texts = cell.data
    else:
        texts = None
    gc.collect()
    if texts is not None:
        start = time.perf_counter()
        for t in texts:
            fn(t)
        seconds = time.perf_counter() - start
        return seconds, (cell.nbytes if cell.kind == "many" else _size(texts))
    if cell.kind == "limit":
        text, limit = cell.data
        start = time.perf_counter()
        fn(text, limit)
    else:
        start = time.perf_counter()
        fn(cell.data)
    return time.perf_counter() - start, cell.nbytes


def slices(docs, count):
    """`count` disjoint slices of the unseen documents (smaller when there are few)."""
    size = max(1, min(STREAM_SLICE_DOCS, len(docs) // max(1, count)))
    for i in range(count):
        part = docs[i * size:(i + 1) * size]
        yield part if part else docs[-size:]


def measure(encoding, work, rounds):
    """The result of one encoding, as plain data."""
    names = peers_mod.NAMES + ("quillon.tiktoken",)
    toks, failed = peers_mod.load(encoding, names)
    if "tiktoken" not in toks:
        raise SystemExit(f"tiktoken, the oracle, is needed: {failed['tiktoken']}")
    ref = toks["tiktoken"]
    cells = build_cells(work, ref)
    # The check reads documents set apart from the timed ones: no timed call sees a seen document.
    held = max(1, len(work["stream"]) // 16)
    stream_docs, sample = work["stream"][:-held], work["stream"][-held:]
    plan, wrong = [], {}
    for cell in cells:
        for name, tok in toks.items():
            fn = operation(tok, cell)
            if fn is None:
                continue
            try:
                fault = check(fn, cell, ref, sample)
            except Exception as e:  # a tokenizer that fails on a workload is reported, not fatal
                fault = f"failed: {type(e).__name__}: {e}"
            if fault:
                wrong[f"{cell.key}|{name}"] = fault
            else:
                plan.append((cell, name, fn))
    stream_calls = sum(1 for cell, *_ in plan if cell.kind == "stream") * rounds
    stream = slices(stream_docs, stream_calls)
    speeds = {}
    for r in range(rounds):
        for cell in cells:
            row = [(name, fn) for c, name, fn in plan if c is cell]
            shift = r % max(1, len(row))
            for name, fn in row[shift:] + row[:shift]:
                seconds, nbytes = timed_call(fn, cell, stream)
                speeds.setdefault(cell.key, {}).setdefault(name, []).append(nbytes / seconds / 1e6)
    return {
        "encoding": encoding,
        "failed": failed,
        "wrong": wrong,
        "cells": [[c.op, c.corpus, c.nbytes or STREAM_SLICE_DOCS * 2048] for c in cells],
        "speeds": {k: {n: statistics.median(v) for n, v in row.items()} for k, row in speeds.items()},
        "face_ratios": _face_ratios(cells, speeds),
        "stream_slice_docs": min(STREAM_SLICE_DOCS, len(stream_docs) // max(1, stream_calls)),
    }


def _face_ratios(cells, speeds):
    """quillon.tiktoken over quillon.bpe per face cell: the median of each round's ratio.

    The two are timed back to back in every round, so a round's ratio compares
    calls made in the same state of the machine, whose speed may drift between
    rounds more than the two faces differ."""
    ratios = {}
    for cell in cells:
        row = speeds.get(cell.key, {})
        face, bpe = row.get("quillon.tiktoken"), row.get("quillon")
        if cell.op == FACE and face and bpe:
            ratios[cell.key] = statistics.median(f / b for f, b in zip(face, bpe))
    return ratios


def first_call(encoding, name, corpus, work, warm_calls=3):
    """MB/s of a fresh process's first call on the workload, then of the calls after it."""
    tok = peers_mod.BY_NAME[name](encoding)
    tok.encode("x")  # lazy set-up belongs to first use, not to the first call
    texts = work["short"] if corpus == "short texts" else [work["long"][corpus]]
    nbytes = _size(texts)

    def once():
        start = time.perf_counter()
        for t in texts:
            tok.encode(t)
        return nbytes / (time.perf_counter() - start) / 1e6

    first = once()
    return {"first": first, "warm": statistics.median(once() for _ in range(warm_calls))}
