"""count: the tokens of every input and their total.

The inputs are counted by worker processes, one core each: a large file in
parts that begin and end at safe cut places (so the parts' counts add up to
the file's), small files several to a task. Each worker reads its part in
blocks, so memory stays bounded whatever the size of the file. A stream
(standard input that is no file, a pipe, a device) is read once, in blocks
that the workers count a few ahead of the one awaited; with a limit, no more
of it is read than LONGEST_TOKEN_BYTES a token of the limit, since any more
bytes hold more tokens than the limit."""

import collections
import multiprocessing
import multiprocessing.pool
import os
import signal
import stat
from typing import Any

from quillon._cli.cuts import Cut, last_cut
from quillon._cli.inputs import Fail, NotUtf8, Prefix, Readable, open_binary, text_blocks
from quillon._cli.progress import Progress
from quillon._cli.truncate import LONGEST_TOKEN_BYTES

# An encoding's name, or ("tokenizer", name or path) for a Hugging Face file.
EncodingKey = str | tuple[str, str]
# (path, start, end): bytes of a file a task counts.
Unit = tuple[str, int, int]
# Per unit: (count, offset of the first byte not UTF-8, read error).
UnitResult = tuple[int, int | None, str | None]

PART_BYTES = 2 << 20  # bytes of text per task
WINDOW_BYTES = 64 << 10  # a part's end is searched in this many bytes from its target


class _Range:
    """bytes [start, end) of an open file, read as a file."""

    def __init__(self, fd: int, start: int, end: int):
        self.fd, self.at, self.end = fd, start, end

    def read(self, n: int) -> bytes:
        data = os.pread(self.fd, min(n, self.end - self.at), self.at) if self.at < self.end else b""
        self.at += len(data)
        return data


def split_points(fd: int, size: int, cut: Cut | None = last_cut) -> list[int]:
    """Offsets that cut a file of size bytes into parts of about PART_BYTES,
    each at a safe cut place, found by `cut` in the text around its target
    (none when cut is None)."""
    points: list[int] = []
    if cut is None:
        return points
    for target in range(PART_BYTES, size - PART_BYTES // 2, PART_BYTES):
        window = os.pread(fd, WINDOW_BYTES, target)
        skip = 0
        while skip < min(4, len(window)) and 0x80 <= window[skip] < 0xC0:
            skip += 1  # inside a character
        try:
            text = window[skip:].decode("utf-8")
        except UnicodeDecodeError as e:
            text = window[skip:skip + e.start].decode("utf-8")
        p = cut(text)
        if p is not None and (not points or target + skip > points[-1]):
            points.append(target + skip + len(text[:p].encode("utf-8")))
    return points


def _regular(name: str) -> int | None:
    """The size of the input when it is a regular file named by its path, else
    None (standard input, a pipe, a device: a stream)."""
    if name == "-":
        return None
    info = os.stat(name)
    return info.st_size if stat.S_ISREG(info.st_mode) else None


_tokenizers: dict[EncodingKey, Any] = {}


def _tokenizer(encoding: EncodingKey) -> Any:
    """The tokenizer of an encoding's name, or of ("tokenizer", name or path)
    for a Hugging Face file; made once per process (forked workers inherit
    the parent's)."""
    tok = _tokenizers.get(encoding)
    if tok is None:
        if isinstance(encoding, tuple):
            from quillon._cli.hf import load
            tok = load(encoding[1])
        else:
            from quillon.bpe import openai
            tok = getattr(openai, encoding)()
        _tokenizers[encoding] = tok
    return tok


def _count_units(encoding: EncodingKey, units: list[Unit]) -> list[UnitResult]:
    """(count, offset of the first byte not UTF-8, read error) per unit."""
    tok = _tokenizer(encoding)
    cut = getattr(tok, "cut", last_cut)
    results: list[UnitResult] = []
    for path, start, end in units:
        count = 0
        try:
            fd = os.open(path, os.O_RDONLY)
            try:
                for text, _ in text_blocks(_Range(fd, start, end), cut):
                    count += tok.count(text)
            finally:
                os.close(fd)
            results.append((count, None, None))
        except NotUtf8 as e:
            results.append((0, start + e.offset, None))
        except OSError as e:
            results.append((0, None, e.strerror or str(e)))
    return results


def _count_texts(encoding: EncodingKey, texts: list[str]) -> int:
    return sum(map(_tokenizer(encoding).count, texts))


def _count_stream(
    pool: multiprocessing.pool.Pool, encoding: EncodingKey, name: str, limit: int | None,
    ahead: int, progress: Progress,
) -> tuple[int, int | None, str | None, bool]:
    """(count, offset of the first byte not UTF-8, read error, over the limit)
    of a stream, read once in blocks, with at most ahead tasks of about
    PART_BYTES counted at once."""
    cut = getattr(_tokenizer(encoding), "cut", last_cut)
    # The bound holds for the OpenAI encodings, whose text is their tokens' bytes.
    cap = limit * LONGEST_TOKEN_BYTES if limit is not None and cut is last_cut else None
    pending: collections.deque[tuple[multiprocessing.pool.AsyncResult[int], int]]
    pending = collections.deque()  # (task, bytes)
    count = 0
    fault: int | None = None
    error: str | None = None

    def settle(keep: int) -> None:
        nonlocal count
        while len(pending) > keep:
            task, size = pending.popleft()
            count += task.get()
            progress.advance(size)

    try:
        with open_binary(name) as opened:
            prefix = Prefix(opened, cap) if cap is not None else None
            reader: Readable = prefix if prefix is not None else opened
            texts: list[str] = []
            size = 0
            for text, text_bytes in text_blocks(reader, cut):
                texts.append(text)
                size += text_bytes
                if size >= PART_BYTES:
                    pending.append((pool.apply_async(_count_texts, (encoding, texts)), size))
                    texts, size = [], 0
                    settle(ahead)
                    if limit is not None and count > limit:
                        return count, None, None, True
            pending.append((pool.apply_async(_count_texts, (encoding, texts)), size))
            settle(0)
            over = limit is not None and (count > limit or prefix is not None and prefix.exceeded)
    except NotUtf8 as e:
        fault = e.offset
    except OSError as e:
        error = e.strerror or str(e)
    if fault is not None or error is not None:
        return 0, fault, error, False
    return count, None, None, over


def _ignore_interrupts() -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the parent stops the run


def run(encoding: EncodingKey, names: list[str], limit: int | None, progress: Progress,
        fail: Fail) -> None:
    """Prints "<count>\\t<name>" per input and "<total>\\ttotal". With a
    limit, an input is counted no further once past it and shows ">limit";
    the total then shows ">" and a lower bound: the exact counts plus the
    limit for each input past it."""
    cut = getattr(_tokenizer(encoding), "cut", last_cut)
    # per input (name, [(path, start, end), ...]), (name, error) or (name, None)
    inputs: list[tuple[str, list[Unit] | str | None]] = []
    for name in names:
        try:
            size = _regular(name)
            points = []
            if size is not None and size >= 2 * PART_BYTES:
                fd = os.open(name, os.O_RDONLY)
                try:
                    points = split_points(fd, size, cut)
                finally:
                    os.close(fd)
        except OSError as e:
            inputs.append((name, e.strerror or str(e)))
            continue
        if size is None:
            inputs.append((name, None))  # a stream, read when its turn comes
            continue
        bounds = [0, *points, size]
        inputs.append((name, [(name, a, b) for a, b in zip(bounds, bounds[1:])]))

    # Forked before any thread of this process starts, the workers share the
    # loaded tables.
    context = multiprocessing.get_context("fork" if "fork" in multiprocessing.get_all_start_methods() else "spawn")
    workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    total, over = 0, False
    # Ctrl-C waits while the workers are forked: one noted during a fork would
    # be raised in the child as it starts, and leave the pool a worker short,
    # waited for without end. It is raised once the pool stands, as the mask is
    # given back below.
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        pool = context.Pool(max(1, workers), initializer=_ignore_interrupts)
    except BaseException:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        raise
    try:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        tasks = _Tasks(pool, encoding, inputs, workers)
        for number, (name, units) in enumerate(inputs):
            if isinstance(units, str):
                fail(name, units)
                continue
            count, fault, error, over_limit = 0, None, None, False
            if units is None:
                count, fault, error, over_limit = _count_stream(pool, encoding, name, limit, workers,
                                                                progress)
            for task, index, (_, start, end) in tasks.units[number]:
                c, f, err = tasks.result(task)[index]
                progress.advance(end - start)
                count += c
                fault = f if fault is None else fault
                error = error or err
                if limit is not None and count > limit or fault is not None or error:
                    tasks.given_up.add(number)
                    break
            if error:
                fail(name, error)
            elif fault is not None:
                fail(name, str(NotUtf8(fault)))
            elif over_limit or limit is not None and count > limit:
                assert limit is not None  # only a limit is passed
                over = True
                total += limit
                progress.write(f">{limit}\t{name}")
            else:
                total += count
                progress.write(f"{count}\t{name}")
    except BaseException:
        pool.terminate()
        raise
    else:
        pool.close()
    finally:
        pool.join()
    progress.close()
    print(f"{'>' if over else ''}{total}\ttotal")


class _Tasks:
    """Tasks of about PART_BYTES: a large file's parts one each, small files
    gathered. They are handed to the workers a few ahead of the one awaited,
    so that the later parts of an input given up (past the limit) are never
    counted."""

    def __init__(self, pool: multiprocessing.pool.Pool, encoding: EncodingKey,
                 inputs: list[tuple[str, list[Unit] | str | None]], ahead: int):
        self.pool, self.encoding, self.ahead = pool, encoding, ahead
        self.tasks: list[list[tuple[int, Unit]]] = []
        self.results: list[multiprocessing.pool.AsyncResult[list[UnitResult]] | None] = []
        self.given_up: set[int] = set()
        # per input: (task, index in the task, unit) of its units
        self.units: list[list[tuple[int, int, Unit]]] = []
        task: list[tuple[int, Unit]] = []
        task_bytes = 0
        for number, (_, units) in enumerate(inputs):
            self.units.append([])
            for unit in units if isinstance(units, list) else ():
                self.units[-1].append((len(self.tasks), len(task), unit))
                task.append((number, unit))
                task_bytes += unit[2] - unit[1]
                if task_bytes >= PART_BYTES:
                    self.tasks.append(task)
                    task, task_bytes = [], 0
        if task:
            self.tasks.append(task)

    def result(self, index: int) -> list[UnitResult]:
        while len(self.results) < min(index + 1 + self.ahead, len(self.tasks)):
            task = self.tasks[len(self.results)]
            wanted = any(number not in self.given_up for number, _ in task)
            self.results.append(self.pool.apply_async(_count_units, (self.encoding, [u for _, u in task]))
                                if wanted else None)
        result = self.results[index]
        assert result is not None  # a task of an input given up is never awaited
        return result.get()
