"""Exact byte-pair encoding of the cl100k_base and o200k_base encodings."""

from typing import Any, final

from typing_extensions import Buffer

from . import openai as openai
from .openai import Tokenizer

def from_ranks(name: str, pat_str: str, mergeable_ranks: dict[bytes, int]) -> Tokenizer: ...

@final
class BytePairEncoding:
    """Encodes, counts and decodes raw byte strings as one piece."""

    def count(self, data: Buffer, /) -> int: ...
    def encode_via_backtracking(self, data: Buffer, /) -> list[int]: ...
    def decode_tokens(self, ids: list[int], /) -> bytes: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
