"""Token files in numpy's .npy format (version 1.0), written as they grow: a
header of fixed size whose shape is filled in when the file is closed, under a
temporary name that the run renames once every file is done."""

import os

import numpy as np

HEADER_BYTES = 128  # magic, version, length and the padded dict; fits any shape
PARTIAL = ".partial"


def _header(dtype, length):
    fields = "{'descr': '%s', 'fortran_order': False, 'shape': (%d,), }" % (
        np.dtype(dtype).str, length)
    room = HEADER_BYTES - 10
    return b"\x93NUMPY\x01\x00" + room.to_bytes(2, "little") + \
        fields.ljust(room - 1).encode("latin-1") + b"\n"


class GrowingArray:
    """One .npy file of a dtype, appended to; close() writes its shape."""

    def __init__(self, path, dtype):
        self.path, self.dtype, self.length = path, np.dtype(dtype), 0
        self.file = open(path + PARTIAL, "wb")
        self.file.write(_header(self.dtype, 0))

    def append(self, values):
        values = np.ascontiguousarray(values, dtype=self.dtype)
        self.file.write(memoryview(values).cast("B"))
        self.length += len(values)

    def close(self):
        self.file.seek(0)
        self.file.write(_header(self.dtype, self.length))
        self.file.close()


class TokenFiles:
    """tokens-00000.npy, ... of shard_tokens ids each (the last may hold
    fewer), then offsets.npy: the start of each document in the ids of all
    files, then their end. finish() renames every file to its own name;
    before that, each is only NAME.partial."""

    def __init__(self, out, dtype, shard_tokens):
        self.out, self.dtype, self.shard_tokens = out, dtype, shard_tokens
        self.files, self.current, self.tokens = [], None, 0
        self.offsets = GrowingArray(os.path.join(out, "offsets.npy"), np.int64)
        self.offsets.append(np.zeros(1, np.int64))

    def _next_file(self):
        path = os.path.join(self.out, "tokens-%05d.npy" % len(self.files))
        self.current = GrowingArray(path, self.dtype)
        self.files.append(self.current)

    def write(self, ids, document_ends):
        """Appends ids and the ends (relative to these ids) of the documents
        they complete."""
        at = 0
        while at < len(ids):
            if self.current is None or self.current.length == self.shard_tokens:
                if self.current is not None:
                    self.current.close()
                self._next_file()
            take = min(len(ids) - at, self.shard_tokens - self.current.length)
            self.current.append(ids[at:at + take])
            at += take
        self.offsets.append(np.asarray(document_ends, dtype=np.int64) + self.tokens)
        self.tokens += len(ids)

    def finish(self):
        """Closes every file and gives each its name, offsets.npy last: a run
        stopped before this leaves only .partial files."""
        if self.current is None:
            self._next_file()  # no ids at all: one empty token file
        self.current.close()
        self.offsets.close()
        for f in self.files + [self.offsets]:
            os.replace(f.path + PARTIAL, f.path)
        return [f.path for f in self.files] + [self.offsets.path]

    def discard(self):
        for f in self.files + [self.offsets]:
            try:
                f.file.close()
                os.unlink(f.path + PARTIAL)
            except OSError:
                pass
