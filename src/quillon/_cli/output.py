"""Standard output of the commands. A fault in writing it (a full disk, a
closed descriptor, a reader gone) raises OutputError, which no handler of
input faults takes for one of an input's."""

from __future__ import annotations

import io
import os
import signal
import sys
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from typing_extensions import Buffer


class OutputError(Exception):
    def __init__(self, error: OSError):
        super().__init__(error.strerror or str(error))
        self.errno, self.strerror = error.errno, error.strerror or str(error)


class _Descriptor(io.RawIOBase):
    """Writes to a descriptor; after its first fault, which it raises, it
    takes every write without writing, so that nothing raises at exit."""

    def __init__(self, fd: int):
        super().__init__()
        self.fd, self.failed = fd, False

    def writable(self) -> bool:
        return True

    def fileno(self) -> int:
        return self.fd

    def isatty(self) -> bool:
        return os.isatty(self.fd)

    def write(self, data: Buffer) -> int:
        if self.failed:
            return memoryview(data).nbytes
        try:
            return os.write(self.fd, data)
        except OSError as e:
            self.failed = True
            raise OutputError(e) from None


def install() -> None:
    """Puts sys.stdout over descriptor 1 through _Descriptor; raises
    OutputError when that descriptor is closed."""
    try:
        os.fstat(1)
    except OSError as e:
        raise OutputError(e) from None
    buffered = io.BufferedWriter(_Descriptor(1), 1 << 16)
    # Line by line to a terminal, as the interpreter's own standard output.
    sys.stdout = io.TextIOWrapper(buffered, encoding="utf-8", errors="surrogateescape",
                                  line_buffering=os.isatty(1))


def end_as_by_sigpipe() -> None:
    """Ends the process as a reader that went away ends other Unix tools."""
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGPIPE)
