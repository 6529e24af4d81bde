"""Decoding: ids back to bytes and text, special tokens included, with the
errors tiktoken raises (KeyError for an id no token has, OverflowError for one
outside 0 .. 2**32 - 1, TypeError for what is not a sequence of ids).

The native decoder takes lists of ordinary ids; a list it refuses is looked at
again here, block by block, to place the special tokens and name the first bad
id."""

from __future__ import annotations

import array
import functools
import re
import sys
from collections.abc import Sequence

from quillon.bpe import BytePairEncoding
from quillon.bpe.openai import Tokenizer

from ._arguments import as_id, parallel_options, require_id_sequence

_UTF32 = "utf-32-le" if sys.byteorder == "little" else "utf-32-be"
_MAX_CODE_POINT = 0x10FFFF
_BLOCK = 2048


def id_gaps(ranks: Sequence[int] | set[int] | frozenset[int], limit: int) -> list[tuple[int, int]]:
    """The runs (first, last) of ids below `limit` that no rank holds."""
    gaps = []
    expected = 0
    for rank in sorted(ranks):
        if rank > expected:
            gaps.append((expected, rank - 1))
        expected = rank + 1
    if expected < limit:
        gaps.append((expected, limit - 1))
    return gaps


class Decoder:
    """Decodes the ids of one encoding: ordinary ids below `ordinary_limit` (all
    but those in `ordinary_ids`' gaps, when it is given) and special ids."""

    def __init__(
        self,
        tok: Tokenizer,
        ordinary_limit: int,
        ordinary_ids: frozenset[int] | None,
        special_decoder: dict[int, bytes],
    ):
        self.tok = tok
        self.bpe: BytePairEncoding = tok.bpe()
        self.ordinary_limit = ordinary_limit
        self.ordinary_ids = ordinary_ids  # None: every id below the limit
        self.special_decoder = special_decoder

    def is_ordinary(self, token: int) -> bool:
        ids = self.ordinary_ids
        return token < self.ordinary_limit and (ids is None or token in ids)

    def decode_bytes(self, tokens: Sequence[int]) -> bytes:
        require_id_sequence(tokens)
        ids = tokens if type(tokens) is list else list(tokens)
        try:
            data = self.bpe.decode_tokens(ids)
        except (TypeError, ValueError, OverflowError):
            # Converted again below, to raise what tiktoken raises.
            return b"".join(self._decode_runs([as_id(t) for t in ids]))
        if data or not ids:
            return data
        # Some id is special or names no token.
        return b"".join(self._decode_runs(ids))

    def decode_single_token_bytes(self, token: int) -> bytes:
        i = as_id(token)
        if i < self.ordinary_limit:
            data = self.bpe.decode_tokens([i])
            if data:
                return data
        special = self.special_decoder.get(i)
        if special is None:
            raise KeyError(str(i))
        return special

    def decode_texts(self, batch: list[list[int]], num_threads: int | None) -> list[str | None]:
        """The texts of many id lists on the worker pool; None for a list this must
        decode itself (a special token, an id no token has, bytes that are not UTF-8)."""
        try:
            return self.tok.decode_batch_parallel(batch, parallel_options(num_threads))
        except (TypeError, ValueError, OverflowError):
            return [None] * len(batch)

    def _unordinary_positions(self, ids: list[int]) -> list[int]:
        """Where the ids are not ordinary tokens, in order.

        The ids are read as the code points of a str (through a uint32 array), so
        that a regular expression finds them at C speed."""
        if len(ids) > 256:  # below that, reading them one by one costs less
            try:
                text = array.array("I", ids).tobytes().decode(_UTF32, "surrogatepass")
            except (OverflowError, UnicodeDecodeError):  # an id past U+10FFFF
                pass
            else:
                return [m.start() for m in self._unordinary_pattern.finditer(text)]
        if self.ordinary_ids is None:
            limit = self.ordinary_limit
            return [p for p, i in enumerate(ids) if i >= limit]
        return [p for p, i in enumerate(ids) if not self.is_ordinary(i)]

    @functools.cached_property
    def _unordinary_pattern(self) -> re.Pattern[str]:
        limit = self.ordinary_limit
        ranges = [] if self.ordinary_ids is None else id_gaps(self.ordinary_ids, limit)
        ranges.append((limit, _MAX_CODE_POINT))
        ranges = [(a, min(b, _MAX_CODE_POINT)) for a, b in ranges if a <= _MAX_CODE_POINT]
        # Matches nothing when every code point is an ordinary id.
        body = "".join(f"\\U{a:08x}-\\U{b:08x}" for a, b in ranges) or "^\\w\\W"
        return re.compile("[" + body + "]")

    def _decode_runs(self, ids: list[int]) -> list[bytes]:
        """The bytes of ids that hold special tokens or ids no token has (KeyError for
        the first of those), block by block: a block the native decoder takes whole
        is not looked at id by id."""
        out = []
        decode = self.bpe.decode_tokens
        if len(ids) <= _BLOCK:  # one block, which the caller found faulty
            blocks = [ids]
        else:
            blocks = [ids[base : base + _BLOCK] for base in range(0, len(ids), _BLOCK)]
        for block in blocks:
            if len(blocks) > 1:
                try:
                    data = decode(block)
                except OverflowError:  # ids past the native range, up to 2**32 - 1
                    data = b""
                if data:
                    out.append(data)
                    continue
            start = 0
            for position in self._unordinary_positions(block):
                special = self.special_decoder.get(block[position])
                if special is None:
                    raise KeyError(f"Invalid token for decoding: {block[position]}")
                if start < position:
                    out.append(decode(block[start:position]))
                out.append(special)
                start = position + 1
            if start < len(block):
                out.append(decode(block[start:]))
        return out


def decode_with_offsets(token_bytes: list[bytes]) -> tuple[str, list[int]]:
    """The text of the tokens' bytes and, for each token, the index of the character
    its bytes start in (the character it cuts into, when it starts inside one)."""
    text_len = 0
    offsets = []
    for data in token_bytes:
        # A token that starts inside a character starts at that character.
        offsets.append(max(0, text_len - (0x80 <= data[0] < 0xC0)))
        text_len += sum(1 for byte in data if not 0x80 <= byte < 0xC0)
    text = b"".join(token_bytes).decode("utf-8", errors="strict")
    return text, offsets
