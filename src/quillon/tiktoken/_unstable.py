"""encode_with_unstable: the tokens a text's end fixes, and every way the tokens
after them may go once more text follows.

The last piece of the text (with the all-whitespace tokens before it, when it is
whitespace) is unstable: more text may change how it encodes. Its bytes are
left out of the stable tokens; the completions are the token sequences that
cover them: each single token that extends them, for each split of them into a
prefix and a token that extends the rest the first tokens of that text's
encoding that cover the unstable bytes, and for unstable bytes ending in a
whitespace character, the bytes before it and it encoded apart."""

from __future__ import annotations

import bisect
from typing import TYPE_CHECKING, AbstractSet

if TYPE_CHECKING:
    from .core import Encoding

_SPACE_BYTES = frozenset(b" \n\t")
# Characters str.isspace() counts that are not Unicode White_Space.
_NOT_WHITE_SPACE = frozenset("\x1c\x1d\x1e\x1f")


def _pieces(enc: Encoding, text: str) -> list[str]:
    try:
        import regex
    except ImportError:
        raise ImportError("encode_with_unstable needs the 'regex' package (pip install regex)") from None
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


def encode_with_unstable(
    enc: Encoding, text: str, allowed_special: AbstractSet[str]
) -> tuple[list[int], list[list[int]]]:
    text.encode("utf-8")  # lone surrogates raise here, as tiktoken raises for them
    parts = enc._segments(text, allowed_special)
    tokens: list[int] = []
    last_piece_len = 0
    for part in parts:
        if type(part) is int:
            tokens.append(part)
            last_piece_len = 0
            continue
        tokens += enc._ordinary(part)
        pieces = _pieces(enc, part)
        last_piece_len = len(enc._bpe.encode_via_backtracking(pieces[-1].encode("utf-8"))) if pieces else 0
    if last_piece_len == 0:
        return tokens, []

    token_bytes = enc.decode_single_token_bytes

    def all_space(token: int) -> bool:
        return all(b in _SPACE_BYTES for b in token_bytes(token))

    if all_space(tokens[-last_piece_len]):
        while last_piece_len < len(tokens) and all_space(tokens[-last_piece_len - 1]):
            last_piece_len += 1
    unstable = enc.decode_bytes(tokens[-last_piece_len:])
    del tokens[-last_piece_len:]
    if not unstable:
        return tokens, []

    sorted_bytes = enc._sorted_token_bytes
    ranks = enc._mergeable_ranks
    bpe = enc._bpe.encode_via_backtracking
    completions: set[tuple[int, ...]] = set()

    def extending(start: bytes):
        at = bisect.bisect_left(sorted_bytes, start)
        while at < len(sorted_bytes) and sorted_bytes[at].startswith(start):
            yield sorted_bytes[at]
            at += 1

    for token in extending(unstable):
        completions.add((ranks[token],))
    for i in range(1, len(unstable)):
        prefix, suffix = unstable[:i], unstable[i:]
        for token in extending(suffix):
            possibility = prefix + token
            try:
                encoded = enc._ordinary(possibility.decode("utf-8"))
            except UnicodeDecodeError:
                encoded = bpe(possibility)
            seq = []
            covered = 0
            for t in encoded:
                seq.append(t)
                covered += len(token_bytes(t))
                if covered >= len(unstable):
                    break
            completions.add(tuple(seq))
    if len(unstable) > 1:
        char, size = _last_char(unstable)
        if len(unstable) - size > 0 and char is not None and _is_white_space(char):
            completions.add(tuple(bpe(unstable[:-size]) + bpe(unstable[-size:])))
    return tokens, [list(c) for c in completions]
