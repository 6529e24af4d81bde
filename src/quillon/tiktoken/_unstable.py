"""encode_with_unstable and _encode_bytes: the end of a text that more text may re-encode.

The last piece of a text, with the all-whitespace tokens before it when it
starts with one, is unstable. encode_with_unstable leaves its bytes out of the
stable tokens and lists the id sequences that may stand for them once text
follows: every token that extends them; for every split of them into a head and
a token that extends the tail, the first ids of head + token that cover them;
and, when they end in a whitespace character, the part before it and it
encoded apart. _encode_bytes encodes the valid UTF-8 start of its bytes as text
and merges the unstable end with the rest as one piece."""

from __future__ import annotations

import bisect
from collections.abc import Set as AbstractSet
from typing import TYPE_CHECKING

from ._arguments import require_bytes, require_set, require_str
from ._published import CL100K_PATTERN

if TYPE_CHECKING:
    from .core import Encoding

_SPACE_BYTES = frozenset(b" \n\t")
# Characters str.isspace() counts that are not Unicode White_Space.
_NOT_WHITE_SPACE = frozenset("\x1c\x1d\x1e\x1f")
# Patterns whose native splitter cuts whitespace at the end of a text as the
# pattern does where more text follows: "\r " as "\r", " ". The pattern's
# `\s++$` takes all of it as one piece, which only the end of a text shows;
# ids are the same either way, but the unstable end is that one piece.
_WHOLE_END_SPACE = frozenset({CL100K_PATTERN})


def _pieces(enc: Encoding, text: str) -> list[str]:
    """The text cut where tiktoken's encoder cuts it."""
    data = text.encode("utf-8")
    ends = enc._tok._piece_ends(data)
    pieces = [data[start:end].decode("utf-8") for start, end in zip([0, *ends], ends)]
    if enc._pat_str in _WHOLE_END_SPACE and len(pieces) > 1 and _is_all_white_space(pieces[-1]):
        first = len(pieces) - 1
        while first > 0 and _is_all_white_space(pieces[first - 1]):
            first -= 1
        pieces[first:] = ["".join(pieces[first:])]
    return pieces


def pattern_pieces(enc: Encoding, text: str) -> list[str]:
    """The text split by the encoding's pattern with the regex package, as
    tiktoken's _encode_only_native_bpe splits it: where the package's Unicode
    version is newer than the encoder's, a character the encoder does not know
    may join another piece than in encode."""
    try:
        import regex
    except ImportError:
        raise ImportError(
            "this method splits text in Python and needs the 'regex' package"
        ) from None
    return regex.findall(enc._pat_str, text)


def _last_char(data: bytes) -> tuple[str | None, int]:
    """The character the bytes end with and its length in bytes; None when they
    end in no whole character."""
    for size in range(1, min(4, len(data)) + 1):
        try:
            char = data[-size:].decode("utf-8")
        except UnicodeDecodeError:
            continue
        return (char, size) if len(char) == 1 else (None, 1)
    return None, 1


def _is_white_space(char: str) -> bool:
    return char.isspace() and char not in _NOT_WHITE_SPACE


def _is_all_white_space(text: str) -> bool:
    return text.isspace() and _NOT_WHITE_SPACE.isdisjoint(text)


def _last_piece_length(enc: Encoding, parts: list[str | int], tokens: list[int]) -> int:
    """The number of tokens, at the end of `tokens` (the encoding of `parts`), of
    the last piece and of the all-whitespace tokens before it when it starts with one."""
    last_piece_len = 0
    for part in parts:
        if isinstance(part, int):
            last_piece_len = 0
            continue
        pieces = _pieces(enc, part)
        last_piece_len = len(enc._encode_single_piece(pieces[-1])) if pieces else 0
    if last_piece_len == 0:
        return 0
    token_bytes = enc.decode_single_token_bytes

    def all_space(token: int) -> bool:
        return all(b in _SPACE_BYTES for b in token_bytes(token))

    if all_space(tokens[-last_piece_len]):
        while last_piece_len < len(tokens) and all_space(tokens[-last_piece_len - 1]):
            last_piece_len += 1
    return last_piece_len


def encode_bytes(enc: Encoding, data: bytes) -> list[int]:
    """Bytes that need not be UTF-8: the valid start encoded as text, then its
    unstable end and the rest of the bytes encoded as one piece."""
    data = require_bytes(data)
    try:
        return enc._ordinary(data.decode("utf-8"))
    except UnicodeDecodeError as error:
        valid = error.start
    text = data[:valid].decode("utf-8")
    tokens = enc._ordinary(text)
    last_piece_len = _last_piece_length(enc, [text], tokens) if tokens else 0
    tail = data[valid:]
    if last_piece_len:
        tail = enc.decode_bytes(tokens[-last_piece_len:]) + tail
        del tokens[-last_piece_len:]
    return tokens + enc._bpe.encode_via_backtracking(tail)


def encode_with_unstable(
    enc: Encoding, text: str, allowed_special: AbstractSet[str]
) -> tuple[list[int], list[list[int]]]:
    require_str(text).encode("utf-8")  # lone surrogates raise here, as tiktoken raises for them
    require_set(allowed_special, enc._specials.texts)
    parts = enc._specials.segments(text, allowed_special)
    tokens = enc._encode_segments(parts)
    last_piece_len = _last_piece_length(enc, parts, tokens)
    if last_piece_len == 0:
        return tokens, []
    unstable = enc.decode_bytes(tokens[-last_piece_len:])
    del tokens[-last_piece_len:]
    if not unstable:
        return tokens, []

    sorted_bytes = enc._sorted_token_bytes
    sorted_ids = enc._sorted_token_ids
    bpe = enc._bpe.encode_via_backtracking
    completions: set[tuple[int, ...]] = set()

    def extending(start: bytes) -> range:
        """Where the tokens that start with these bytes are in sorted_bytes."""
        low = bisect.bisect_left(sorted_bytes, start)
        # The least byte string above every one that starts with `start`.
        stem = start.rstrip(b"\xff")
        if not stem:
            return range(low, len(sorted_bytes))
        return range(low, bisect.bisect_left(sorted_bytes, stem[:-1] + bytes([stem[-1] + 1]), low))

    found = extending(unstable)
    completions.update(zip(sorted_ids[found.start : found.stop]))
    # Each split of the unstable bytes into a head and a token that extends the
    # tail; the possibilities that are text are encoded in one batch.
    texts, encodings = [], []
    for i in range(1, len(unstable)):
        prefix = unstable[:i]
        for at in extending(unstable[i:]):
            possibility = prefix + sorted_bytes[at]
            try:
                texts.append(possibility.decode("utf-8"))
            except UnicodeDecodeError:
                encodings.append(bpe(possibility))
    if texts:
        encodings += enc._encode_texts(texts, 8)
    lengths = enc._token_lengths
    for encoded in encodings:
        # The first ids of the encoding that cover the unstable bytes.
        covered = n = 0
        while n < len(encoded) and covered < len(unstable):
            covered += lengths[encoded[n]]
            n += 1
        completions.add(tuple(encoded[:n]))
    if len(unstable) > 1:
        char, size = _last_char(unstable)
        if len(unstable) - size > 0 and char is not None and _is_white_space(char):
            completions.add(tuple(bpe(unstable[:-size]) + bpe(unstable[-size:])))
    return tokens, [list(c) for c in completions]
