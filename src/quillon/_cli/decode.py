"""decode: the bytes of JSON token ids, written as they are read.

An input holds JSON values one after another: arrays of ids, or the records
{"file": name, "ids": [...]} that encode writes for several inputs. The bytes
of every value are written in turn, nothing added, so decode gives back what
encode read. A fault stops the input; what came before it is written."""

import json
import re

from quillon._cli.inputs import READ_BYTES, open_binary

_SPACE = re.compile(rb"[ \t\r\n]*")
_RECORD = re.compile(rb'\{[ \t\r\n]*"file"[ \t\r\n]*:[ \t\r\n]*"(?:[^"\\\x00-\x1f]|\\.)*"'
                     rb'[ \t\r\n]*,[ \t\r\n]*"ids"[ \t\r\n]*:[ \t\r\n]*\[')
_RECORD_END = re.compile(rb"[ \t\r\n]*\}")
_IDS = re.compile(rb"[0-9, \t\r\n]*")
MAX_UNBROKEN = 1 << 16  # bytes of a record's head, or of ids with no comma, at most


class Fault(Exception):
    def __init__(self, offset, message):
        super().__init__(f"{message} at byte offset {offset}")


class Reader:
    """A window on the input: buf[pos:] are the bytes not yet taken; offset
    is the input offset of buf[0]."""

    def __init__(self, f, progress):
        self.f, self.progress = f, progress
        self.buf, self.pos, self.offset, self.ended = b"", 0, 0, False

    def more(self):
        """Reads another block; False at the end of the input."""
        if self.ended:
            return False
        data = self.f.read(READ_BYTES)
        self.progress.advance(len(data))
        if not data:
            self.ended = True
            return False
        self.offset += self.pos
        self.buf = self.buf[self.pos:] + data
        self.pos = 0
        return True

    def here(self):
        return self.offset + self.pos

    def skip_space(self):
        while True:
            self.pos = _SPACE.match(self.buf, self.pos).end()
            if self.pos < len(self.buf) or not self.more():
                return

    def fault(self, at, expected):
        """A Fault at buf[at]; bytes that are not UTF-8 are named as such."""
        data = self.buf[at:at + 4]
        try:
            data.decode("utf-8")
        except UnicodeDecodeError as e:
            if e.start == 0 and e.reason != "unexpected end of data":
                return Fault(self.offset + at, "not UTF-8")
        return Fault(self.offset + at, expected)


def values(reader, vocabulary):
    """The id lists of the input, in parts of at most about READ_BYTES."""
    while True:
        reader.skip_space()
        if reader.pos >= len(reader.buf):
            return
        record = reader.buf[reader.pos:reader.pos + 1] == b"{"
        if record:
            while (m := _RECORD.match(reader.buf, reader.pos)) is None:
                if len(reader.buf) - reader.pos > MAX_UNBROKEN or not reader.more():
                    raise reader.fault(reader.pos, 'expected {"file": name, "ids": [...]}')
            reader.pos = m.end()
        elif reader.buf[reader.pos:reader.pos + 1] == b"[":
            reader.pos += 1
        else:
            raise reader.fault(reader.pos, "expected a JSON list of token ids")
        yield from _array(reader, vocabulary)
        if record:
            reader.skip_space()
            if (m := _RECORD_END.match(reader.buf, reader.pos)) is None:
                raise reader.fault(reader.pos, "expected }")
            reader.pos = m.end()


def _array(reader, vocabulary):
    """The ids of one array whose "[" is taken, up to and with its "]"."""
    after_comma = False
    while True:
        end = reader.buf.find(b"]", reader.pos)
        if end < 0:
            end = reader.buf.rfind(b",", reader.pos)
            if end < 0:
                if len(reader.buf) - reader.pos > MAX_UNBROKEN:
                    raise reader.fault(reader.pos, "expected a token id (0 to 2**31 - 1)")
                if not reader.more():
                    raise reader.fault(len(reader.buf), "expected ]")
                continue
        start = reader.pos
        part = reader.buf[start:end]
        checked = _IDS.match(part).end()
        if checked < len(part):
            raise reader.fault(start + checked, "expected a token id (0 to 2**31 - 1)")
        closes = reader.buf[end:end + 1] == b"]"
        stripped = part.rstrip(b" \t\r\n")
        if not stripped or (closes and stripped.endswith(b",")):
            if after_comma or not closes or stripped:
                raise reader.fault(end, "expected a token id (0 to 2**31 - 1)")
        else:
            try:
                ids = json.loads(b"[" + part + b"]")
            except json.JSONDecodeError as e:
                raise reader.fault(start + max(e.pos - 1, 0), "expected a JSON list of token ids") from None
            if ids and max(ids) >= vocabulary:
                bad = next(i for i in ids if i >= vocabulary)
                raise reader.fault(start, f"id {bad} names no token of this encoding")
            if ids:
                yield ids
        if closes:
            reader.pos = end + 1
            return
        reader.pos = end + 1
        after_comma = True
        if reader.pos >= len(reader.buf):
            reader.more()


def run(tok, names, vocabulary, out, progress, fail):
    bpe = tok.bpe()
    # A decoder that looks at the whole list (one that drops the space of the
    # first token, say) decodes each input's ids at once.
    whole = getattr(tok, "decode_whole", False)
    for name in names:
        try:
            with open_binary(name, regular=False) as f:
                reader = Reader(f, progress)
                held = []
                try:
                    for ids in values(reader, vocabulary):
                        if whole:
                            held.extend(ids)
                        else:
                            out.write(bpe.decode_tokens(ids))
                finally:
                    if held:
                        out.write(bpe.decode_tokens(held))
        except Fault as e:
            fail(name, str(e))
        except OSError as e:
            fail(name, e.strerror or str(e))
    out.flush()
    progress.close()
