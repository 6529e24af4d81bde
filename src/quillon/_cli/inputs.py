"""The inputs named on the command line: folder walks, opening, and reading a
text as blocks that end at safe cut places, in bounded memory."""

import codecs
import os
import select
import signal
import stat
import sys
import threading
from collections.abc import Callable, Iterator
from typing import IO, Any, Protocol, TextIO

from quillon._cli.cuts import Cut, last_cut


class Readable(Protocol):
    """What the readers here read from: a binary file, or one of the readers."""

    def read(self, n: int, /) -> bytes: ...


# Reports a fault of an input: (its name, the message).
Fail = Callable[[str, str], None]

READ_BYTES = 256 << 10  # bytes read at a time; a text block is about this long
SNIFF_BYTES = 8 << 10  # a file with a NUL byte in its first 8 KiB looks binary
VERSION_CONTROL = frozenset({".git", ".hg", ".svn", ".bzr", "_darcs", "CVS", ".jj", ".pijul"})


class Failures:
    """Reports faults of inputs, one line each on standard error, and remembers
    that one happened, for the exit code."""

    def __init__(self, write: Callable[[str, TextIO], None]):
        self.write = write  # prints a line without garbling a progress bar
        self.failed = False

    def __call__(self, name: str, message: str) -> None:
        self.write(f"quillon-bpe: {name}: {message}", sys.stderr)
        self.failed = True


class NotUtf8(Exception):
    def __init__(self, offset: int):
        super().__init__(f"not UTF-8 at byte offset {offset}")
        self.offset = offset


def paths(arguments: list[str], include_all: bool, fail: Fail) -> Iterator[str]:
    """Every file to read, in order: files as named, folders walked in sorted
    order. Unless include_all, a walk skips hidden and version-control entries
    and files that look binary."""
    for path in arguments or ["-"]:
        if path == "-" or not os.path.isdir(path):
            yield path
            continue
        walk = os.walk(path, onerror=lambda e: fail(str(e.filename), e.strerror or str(e)))
        for root, dirs, names in walk:
            if not include_all:
                dirs[:] = [d for d in dirs if not d.startswith(".") and d not in VERSION_CONTROL]
                names = [n for n in names if not n.startswith(".")]
            dirs.sort()
            for name in sorted(names):
                file = os.path.join(root, name)
                # Only regular files: opening a named pipe would wait for a writer.
                if is_regular(file) and (include_all or not looks_binary(file)):
                    yield file


def is_regular(path: str) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return True  # reading it will report the fault


def looks_binary(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            return b"\0" in f.read(SNIFF_BYTES)
    except OSError:
        return False  # reading it will report the fault


def size_of(path: str) -> int | None:
    """Bytes of a regular file, for the progress bar; None when unknown."""
    try:
        info = os.stat(path) if path != "-" else os.fstat(sys.stdin.fileno())
    except (OSError, ValueError):
        return None
    return info.st_size if stat.S_ISREG(info.st_mode) else None


def open_binary(path: str) -> Any:
    """The input as an unbuffered binary file: a regular file as it is, anything
    else (a pipe, a terminal, a device) as a _Stream, read once."""
    f = open(path, "rb", buffering=0) if path != "-" else \
        open(sys.stdin.fileno(), "rb", buffering=0, closefd=False)
    return f if is_seekable(f) else _Stream(f)


def is_seekable(f: IO[bytes]) -> bool:
    return stat.S_ISREG(os.fstat(f.fileno()).st_mode)


def utf8_whole(data: bytes) -> int:
    """The length of data without a character cut short at its end (bytes that
    begin a character but do not complete it); bytes that cannot begin one are
    kept, to be named as not UTF-8."""
    for back in range(1, min(4, len(data)) + 1):
        byte = data[-back]
        if byte < 0x80:
            return len(data)
        if byte >= 0xC0:
            needed = 2 if byte < 0xE0 else 3 if byte < 0xF0 else 4
            return len(data) - back if needed > back else len(data)
    return len(data)


class Prefix:
    """The first cap bytes of f, read as a file, less a character cut short at
    the cap; exceeded tells whether f holds more."""

    def __init__(self, f: Readable, cap: int):
        self.f, self.left, self.exceeded = f, cap, False

    def read(self, n: int) -> bytes:
        if self.left <= 0:
            return b""
        data = self.f.read(min(n, self.left))
        self.left -= len(data)
        if self.left <= 0 and data:
            self.exceeded = bool(self.f.read(4))  # a character cut short, or more
            data = data[:utf8_whole(data)] if self.exceeded else data
        return data


class Joined:
    """The bytes head, then the rest of f, read as a file."""

    def __init__(self, head: bytes, f: Readable):
        self.head, self.f = head, f

    def read(self, n: int) -> bytes:
        if self.head:
            data, self.head = self.head[:n], self.head[n:]
            return data
        return self.f.read(n)


class _Stream:
    """A pipe, terminal or device whose reads Ctrl-C always ends.

    A signal that comes after the interpreter last looked for one, but before
    read() starts to wait, is only noted, and read() would then wait for input
    that may never come. So each read first waits in select() on the stream
    and on the interpreter's wakeup descriptor, which every signal writes to:
    such a signal ends the wait, and is raised on the way back."""

    _pipe: tuple[int, int] | None = None  # (read end, write end) of the wakeup pipe, once made

    def __init__(self, f: IO[bytes]):
        self.f = f

    def read(self, n: int) -> bytes:
        if os.name == "posix" and threading.current_thread() is threading.main_thread():
            self._wait(self.f.fileno())
        return self.f.read(n)

    @classmethod
    def _wait(cls, fd: int) -> None:
        if cls._pipe is None:
            cls._pipe = os.pipe()
            for end in cls._pipe:
                os.set_blocking(end, False)
        r, w = cls._pipe
        try:
            old = signal.set_wakeup_fd(w, warn_on_full_buffer=False)
        except ValueError:  # not the main interpreter: a plain read
            return
        try:
            # A signal before this point is raised on the way into select().
            if old == -1:  # else somebody else's descriptor: theirs, restored below
                while fd not in select.select([fd, r], [], [])[0]:
                    # A signal whose handler returned: forget it and wait on.
                    try:
                        while os.read(r, 512):
                            pass
                    except BlockingIOError:
                        pass
        finally:
            signal.set_wakeup_fd(old)

    def fileno(self) -> int:
        return self.f.fileno()

    def close(self) -> None:
        self.f.close()

    def __enter__(self) -> "_Stream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def first_fault(f: Readable) -> int | None:
    """The offset of the first byte of f that is not UTF-8, or None; f is read
    to its end."""
    decoder = codecs.getincrementaldecoder("utf-8")()
    offset = 0
    while True:
        data = f.read(READ_BYTES)
        held = len(decoder.getstate()[0])
        try:
            decoder.decode(data, final=not data)
        except UnicodeDecodeError as e:
            return offset - held + e.start
        if not data:
            return None
        offset += len(data)


def text_blocks(f: Readable, cut: Cut | None = last_cut) -> Iterator[tuple[str, int]]:
    """The text of f as (str, bytes) blocks of about READ_BYTES, each ending at
    a safe cut place (found by `cut`), so that the blocks' tokens are the
    whole text's tokens. Where no safe place comes, the block grows until one
    does; with cut None the text is one block. At least one block, empty for
    an empty input. Raises NotUtf8."""
    decoder = codecs.getincrementaldecoder("utf-8")()
    held_parts: list[str] = []  # text read but not yet given out
    held_bytes = 0
    offset = 0
    while True:
        data = f.read(READ_BYTES)
        pending = len(decoder.getstate()[0])
        try:
            text = decoder.decode(data, final=not data)
        except UnicodeDecodeError as e:
            raise NotUtf8(offset - pending + e.start) from None
        offset += len(data)
        if not data:
            yield "".join(held_parts), held_bytes
            return
        text_bytes = len(data) + pending - len(decoder.getstate()[0])
        # The search sees the last held character, so a cut can fall before text.
        before = held_parts[-1][-1:] if held_parts else ""
        p = cut(before + text, 0) if text and cut is not None else None
        if p is None:
            held_parts.append(text)
            held_bytes += text_bytes
            continue
        head, tail = text[:p - len(before)], text[p - len(before):]
        tail_bytes = len(tail.encode("utf-8"))
        held_parts.append(head)
        yield "".join(held_parts), held_bytes + text_bytes - tail_bytes
        held_parts, held_bytes = [tail], tail_bytes
