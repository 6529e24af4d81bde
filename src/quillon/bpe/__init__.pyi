"""Exact byte-pair encoding of the cl100k_base and o200k_base encodings."""

from typing import Any, final

from typing_extensions import Buffer

from . import openai as openai
from .openai import Tokenizer

def from_ranks(name: str, pat_str: str, mergeable_ranks: dict[bytes, int]) -> Tokenizer: ...

def clear_caches() -> None:
    """Empty the caches of pieces each thread keeps per encoding across calls."""

@final
class IdArray(Buffer):
    """An immutable array of token ids (uint32) or offsets (uint64), read
    through the buffer protocol without a copy."""

    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> int: ...
    def tolist(self) -> list[int]: ...

@final
class BytePairEncoding:
    """Encodes, counts and decodes raw byte strings as one piece."""

    def count(self, data: Buffer, /) -> int: ...
    def encode_via_backtracking(self, data: Buffer, /) -> list[int]: ...
    def decode_tokens(self, ids: list[int], /) -> bytes: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
