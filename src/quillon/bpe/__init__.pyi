"""Exact byte-pair encoding of the cl100k_base and o200k_base encodings."""

from collections.abc import Sequence
from typing import Any, Literal, final

from typing_extensions import Buffer

from . import openai as openai
from .openai import Tokenizer

__all__ = [
    "BytePairEncoding", "IdArray", "IdColumn", "clear_caches", "from_merges", "from_ranks", "openai",
]

def from_ranks(name: str, pat_str: str, mergeable_ranks: dict[bytes, int]) -> Tokenizer:
    """A Tokenizer over `mergeable_ranks` (bytes -> rank; ranks need not be
    dense) that cuts text into pieces with the regular expression `pat_str`.
    Raises ValueError naming the first fault of a table it cannot serve, or a
    pattern it cannot run."""

def from_merges(
    name: str,
    pat_str: str | None,
    vocab: dict[bytes, int],
    merges: Sequence[tuple[bytes, bytes] | list[bytes]],
    *,
    ignore_merges: bool = False,
    keep_gaps: bool = False,
    unit: Literal["byte", "char"] = "byte",
    unk_id: int | None = None,
    fuse_unk: bool = False,
    byte_fallback: bool = False,
) -> Tokenizer:
    """A Tokenizer over `vocab` (token bytes -> id; ids need not be dense, and
    any byte may lack a token) and `merges` (pairs of tokens, in priority
    order), encoding each piece of `pat_str` (None: the whole text) as the BPE
    model of Hugging Face's tokenizers encodes a word. Raises ValueError naming
    the first fault of a table it cannot serve, or a pattern it cannot run."""

def clear_caches() -> None:
    """Empty the caches of pieces each thread keeps per encoding across calls,
    and the table of pieces the batch methods' threads share."""

@final
class IdArray(Buffer):
    """An immutable array of token ids (uint32) or offsets (uint64), read
    through the buffer protocol without a copy."""

    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> int: ...
    def tolist(self) -> list[int]:
        """The items as a list of ints."""

@final
class IdColumn:
    """An immutable Arrow array made by Tokenizer.encode_arrow() (list<uint32>,
    or large_list<uint32> past 2**31 - 1 ids) and Tokenizer.count_arrow()
    (uint64), taken without a copy through __arrow_c_array__."""

    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]:
        """The column as a pair of PyCapsules (ArrowSchema, ArrowArray)."""
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> list[int] | int | None: ...
    def tolist(self) -> list[list[int] | None] | list[int | None]:
        """The rows as a list: a list of ids (or a count) each, None for a null."""
    @property
    def type(self) -> str:
        """The Arrow type: 'list<uint32>', 'large_list<uint32>' or 'uint64'."""
    @property
    def null_count(self) -> int:
        """The number of null rows."""

@final
class BytePairEncoding:
    """The byte-pair encoding of one model over raw bytes, with no
    pre-tokenizer: each input is encoded as one piece. Made by
    Tokenizer.bpe(), never by calling the type."""

    def count(self, data: Buffer, /) -> int:
        """The number of tokens of the bytes-like `data` encoded as one piece."""
    def encode_via_backtracking(self, data: Buffer, /) -> list[int]:
        """The token ids of the bytes-like `data` encoded as one piece, without
        the pre-tokenizer: exactly the byte-pair encoding of the whole input."""
    def decode_tokens(self, ids: list[int], /) -> bytes:
        """The bytes of a list of token ids; empty bytes when an id names no token."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickles by the encoding's name: the copy uses its process's own model."""
