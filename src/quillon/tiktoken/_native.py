"""The native Tokenizer of an encoding: the compiled tables' own, made once per
process, or one built from the ranks by quillon.bpe.from_ranks."""

from __future__ import annotations

import functools

from quillon import bpe as _bpe
from quillon.bpe import openai as _openai
from quillon.bpe.openai import Tokenizer

from ._published import CL100K_PATTERN_UNPOSSESSIVE, COMPILED

# pattern -> the compiled tables it runs over
_PATTERNS = {c.pat_str: c.tables for c in COMPILED.values()}
_PATTERNS[CL100K_PATTERN_UNPOSSESSIVE] = "cl100k_base"


@functools.cache
def compiled_tokenizer(tables: str) -> Tokenizer:
    tokenizer: Tokenizer = getattr(_openai, tables)()
    return tokenizer


@functools.cache
def compiled_ordinary_limit(tables: str) -> int:
    """One more than the largest ordinary id of the compiled tables."""
    decode = compiled_tokenizer(tables).bpe().decode_tokens
    limit = 1
    while decode([limit * 2 - 1]):
        limit *= 2
    low, high = limit, limit * 2  # decodes below low, not at high - 1
    while high - low > 1:
        middle = (low + high) // 2
        if decode([middle - 1]):
            low = middle
        else:
            high = middle
    return low


@functools.cache
def compiled_ranks(tables: str) -> dict[bytes, int]:
    """The ranks of the compiled tables, read from them once and shared."""
    decode = compiled_tokenizer(tables).bpe().decode_tokens
    return {decode([i]): i for i in range(compiled_ordinary_limit(tables))}


def ordinary_tokenizer(pat_str: str, mergeable_ranks: dict[bytes, int], name: str) -> Tokenizer:
    """A native Tokenizer for these ranks and this pattern: a compiled one when they
    are a compiled encoding's, else one built from the ranks."""
    tables = _PATTERNS.get(pat_str)
    if tables is not None and len(mergeable_ranks) == compiled_ordinary_limit(tables):
        if mergeable_ranks == compiled_ranks(tables):
            return compiled_tokenizer(tables)
    return _bpe.from_ranks(name, pat_str, mergeable_ranks)
