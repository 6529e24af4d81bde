"""decode: the bytes of JSON token ids, written as they are read.

An input holds JSON values one after another: arrays of ids, or the records
{"file": name, "ids": [...]} that encode writes for several inputs. The bytes
of every value are written in turn, nothing added, so decode gives back what
encode read. The ids of the encoding's special tokens give the tokens' text.
A fault stops the input: the bytes of every id before it are written, and the
fault is named with its offset."""

import json
import re
from collections.abc import Callable, Iterator
from typing import Any, BinaryIO

from quillon._cli.inputs import READ_BYTES, Fail, Readable, open_binary
from quillon._cli.progress import Progress

# (whether an id names a token of the encoding, the size of its vocabulary)
Known = tuple[Callable[[int], bool], int]

_SPACE = re.compile(rb"[ \t\r\n]*")
_RECORD = re.compile(rb'\{[ \t\r\n]*"file"[ \t\r\n]*:[ \t\r\n]*"(?:[^"\\\x00-\x1f]|\\.)*"'
                     rb'[ \t\r\n]*,[ \t\r\n]*"ids"[ \t\r\n]*:[ \t\r\n]*\[')
_RECORD_END = re.compile(rb"[ \t\r\n]*\}")
_IDS = re.compile(rb"[0-9, \t\r\n]*")
MAX_UNBROKEN = 1 << 16  # bytes of a record's head, or of ids with no comma, at most


class Fault(Exception):
    def __init__(self, offset: int, message: str):
        super().__init__(f"{message} at byte offset {offset}")


class Reader:
    """A window on the input: buf[pos:] are the bytes not yet taken; offset
    is the input offset of buf[0]."""

    def __init__(self, f: Readable, progress: Progress):
        self.f, self.progress = f, progress
        self.buf, self.pos, self.offset, self.ended = b"", 0, 0, False

    def more(self) -> bool:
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

    def here(self) -> int:
        return self.offset + self.pos

    def skip_space(self) -> None:
        while True:
            self.pos = _match(_SPACE, self.buf, self.pos)
            if self.pos < len(self.buf) or not self.more():
                return

    def fault(self, at: int, expected: str) -> Fault:
        """A Fault at buf[at]; bytes that are not UTF-8 are named as such."""
        data = self.buf[at:at + 4]
        try:
            data.decode("utf-8")
        except UnicodeDecodeError as e:
            if e.start == 0 and e.reason != "unexpected end of data":
                return Fault(self.offset + at, "not UTF-8")
        return Fault(self.offset + at, expected)


def _match(pattern: re.Pattern[bytes], data: bytes, pos: int = 0) -> int:
    """Where the match of a pattern that matches anywhere (even nothing) ends."""
    m = pattern.match(data, pos)
    assert m is not None
    return m.end()


def values(reader: Reader, known: Known) -> Iterator[list[int]]:
    """The id lists of the input, in parts of at most about READ_BYTES, up to
    its first fault; known is decoder's."""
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
        yield from _array(reader, known)
        if record:
            reader.skip_space()
            if (m := _RECORD_END.match(reader.buf, reader.pos)) is None:
                raise reader.fault(reader.pos, "expected }")
            reader.pos = m.end()


EXPECTED_ID = "expected a token id (0 to 2**31 - 1)"


def _ids_before_fault(
    part: bytes, known: Callable[[int], bool], vocabulary: int
) -> tuple[list[int], tuple[int, str] | None]:
    """The ids of part (digits, commas and blanks between "[" or "," and "]"
    or ",") before its first fault, and that fault as (offset in part,
    message), or None."""
    limit = _match(_IDS, part)
    fault: tuple[int, str] | None = None
    if limit < len(part):  # a field holding a foreign byte is no id
        fault = (limit, EXPECTED_ID)
        part = part[:max(part.rfind(b",", 0, limit), 0)]
    while True:
        try:
            ids: list[int] = json.loads(b"[" + part + b"]")
            break
        except json.JSONDecodeError as e:
            at = max(e.pos - 1, 0)
            fault = (at, "expected a JSON list of token ids")
            part = part[:max(part.rfind(b",", 0, at), 0)]
    if ids and max(ids) >= vocabulary and not all(map(known, ids)):
        index = next(i for i, token in enumerate(ids) if not known(token))
        at = next(m.start() for i, m in enumerate(_NUMBER.finditer(part)) if i == index)
        fault = (at, f"id {ids[index]} names no token of this encoding")
        ids = ids[:index]
    return ids, fault


_NUMBER = re.compile(rb"[0-9]+")


def _array(reader: Reader, known: Known) -> Iterator[list[int]]:
    """The ids of one array whose "[" is taken, up to and with its "]"."""
    after_comma = False
    while True:
        end = reader.buf.find(b"]", reader.pos)
        if end < 0:
            end = reader.buf.rfind(b",", reader.pos)
            if end < 0:
                if len(reader.buf) - reader.pos > MAX_UNBROKEN:
                    raise reader.fault(reader.pos, EXPECTED_ID)
                if not reader.more():
                    raise reader.fault(len(reader.buf), "expected ]")
                continue
        start = reader.pos
        part = reader.buf[start:end]
        closes = reader.buf[end:end + 1] == b"]"
        stripped = part.rstrip(b" \t\r\n")
        plain = _match(_IDS, part) == len(part)
        if plain and (not stripped or closes and stripped.endswith(b",")):
            if after_comma or not closes or stripped:
                ids, _ = _ids_before_fault(part.rstrip(b" \t\r\n,"), *known)
                if ids:
                    yield ids
                raise reader.fault(end, EXPECTED_ID)
        else:
            ids, fault = _ids_before_fault(part, *known)
            if ids:
                yield ids
            if fault is not None:
                raise reader.fault(start + fault[0], fault[1])
        if closes:
            reader.pos = end + 1
            return
        reader.pos = end + 1
        after_comma = True
        if reader.pos >= len(reader.buf):
            reader.more()


def decoder(
    bpe: Any, vocabulary: int, specials: dict[str, int]
) -> tuple[Known, Callable[[list[int]], bytes]]:
    """(known, decode): known is (whether an id names a token of the encoding,
    one of its vocabulary or a special token; the size of its vocabulary), and
    decode gives the bytes of a list of such ids."""
    special_bytes = {token: text.encode("utf-8") for text, token in specials.items()}

    def is_known(token: int) -> bool:
        return token < vocabulary or token in special_bytes

    def decode(ids: list[int]) -> bytes:
        data: bytes = bpe.decode_tokens(ids)
        if data:  # ids that are not all the vocabulary's give none
            return data
        parts: list[bytes] = []
        start = 0
        for i, token in enumerate(ids):
            if token >= vocabulary:
                parts += [bpe.decode_tokens(ids[start:i]), special_bytes[token]]
                start = i + 1
        parts.append(bpe.decode_tokens(ids[start:]))
        return b"".join(parts)

    return (is_known, vocabulary), decode


def run(tok: Any, names: list[str], vocabulary: int, specials: dict[str, int], out: BinaryIO,
        progress: Progress, fail: Fail) -> None:
    known, decode = decoder(tok.bpe(), vocabulary, specials)
    # A decoder that looks at the whole list (one that drops the space of the
    # first token, say) decodes each input's ids at once.
    whole = getattr(tok, "decode_whole", False)
    for name in names:
        try:
            with open_binary(name) as f:
                reader = Reader(f, progress)
                held: list[int] = []
                try:
                    for ids in values(reader, known):
                        if whole:
                            held.extend(ids)
                        else:
                            out.write(decode(ids))
                finally:
                    if held:
                        out.write(decode(held))
        except Fault as e:
            fail(name, str(e))
        except OSError as e:
            fail(name, e.strerror or str(e))
    out.flush()
    progress.close()
