"""Exact byte-pair encoding of the cl100k_base and o200k_base encodings.

    >>> from quillon.bpe import openai
    >>> tok = openai.o200k_base()
    >>> tok.encode("hello world")
    [24912, 2375]

The types and functions live in the extension module quillon.bpe._bpe; this
package re-exports every public name of it, and quillon.bpe.openai those of
its namespace `openai`."""

from collections.abc import Sequence
from typing import Any, Literal, final

from typing_extensions import Buffer

from . import openai as openai
from .openai import Tokenizer

__all__ = [
    "BytePairEncoding", "IdArray", "IdColumn", "cache_budget", "clear_caches", "from_merges",
    "from_ranks", "openai", "set_cache_budget",
]

def from_ranks(name: str, pat_str: str, mergeable_ranks: dict[bytes, int]) -> Tokenizer:
    """A Tokenizer over `mergeable_ranks` (bytes -> rank; ranks need not be dense) that
    cuts text into pieces with the regular expression `pat_str`, as
    tiktoken.Encoding(name, pat_str=..., mergeable_ranks=..., special_tokens={}) does.
    Raises ValueError naming the first fault of a table it cannot serve, or a pattern
    it cannot run.

    >>> from quillon import bpe
    >>> ranks = {bytes([b]): b for b in range(256)} | {b"ab": 256, b"abc": 257}
    >>> tiny = bpe.from_ranks("tiny", r"\\w+| ", ranks)
    >>> tiny.encode("abc ab")
    [257, 32, 256]"""

def from_merges(
    name: str,
    pat_str: str | None,
    vocab: dict[bytes, int],
    merges: Sequence[tuple[bytes | int, bytes | int] | list[bytes] | list[int]],
    *,
    ignore_merges: bool = False,
    keep_gaps: bool = False,
    unit: Literal["byte", "char"] = "byte",
    unk_id: int | None = None,
    fuse_unk: bool = False,
    byte_fallback: bool = False,
) -> Tokenizer:
    """A Tokenizer over `vocab` (token bytes -> id; ids need not be dense, and any byte
    may lack a token) and `merges` (pairs of tokens, as bytes or ids, in priority
    order) that cuts text into pieces with the regular expression `pat_str` (None:
    each text is one piece; keep_gaps: the text between two matches is a piece too)
    and encodes each piece as the BPE model of Hugging Face's tokenizers encodes a
    word: it starts as
    its units (unit 'byte': its bytes; 'char': its UTF-8 characters), each the token
    of its bytes; a unit with no token becomes, with byte_fallback, the tokens
    b'<0xXX>' of its bytes, else unk_id (a run of them one unk_id when fuse_unk;
    it need not be in vocab), or nothing when unk_id is None; then the adjacent
    pair listed first in `merges` is merged, leftmost first, again and again; pairs
    that are not listed never merge. With ignore_merges a piece that is a token is
    that token. Decoding gives each token's bytes (with byte_fallback, b'<0xXX>'
    gives the byte XX).
    Raises ValueError naming the first fault of a table it cannot serve, or a pattern
    it cannot run.

    >>> from quillon import bpe
    >>> vocab = {b"a": 0, b"b": 1, b"c": 2, b"ab": 3, b"bc": 4, b"abc": 5}
    >>> tiny = bpe.from_merges("tiny", r"\\w+", vocab, [(b"b", b"c"), (b"a", b"b")])
    >>> tiny.encode("abc ab")
    [0, 4, 3]"""

def clear_caches() -> None:
    """Free the caches of pieces that each thread keeps for each encoding across
    calls, those of idle threads and of the batch methods' worker threads at
    once (a call under way frees its own at its end), and the tables of pieces
    the worker threads share, and give back to the system the memory the heap
    holds unused. Ids never depend on the caches; the next calls start cold.

    >>> from quillon.bpe import clear_caches
    >>> clear_caches()"""

def cache_budget() -> int:
    """The bytes the caches of pieces of all threads together may hold: 32 MiB
    for each processor this process may run on, at least 256 MiB, unless the
    environment variable QUILLON_CACHE_BUDGET (bytes, or a number with K, M
    or G) or set_cache_budget says otherwise.

    >>> from quillon.bpe import cache_budget
    >>> cache_budget() > 0
    True"""

def set_cache_budget(nbytes: int, /) -> None:
    """Set the bytes the caches of pieces of all threads together may hold (0: no
    caches; ids are the same, calls slower). Caches beyond a smaller budget are
    freed: idle threads' at once, others' at their next call.

    >>> from quillon.bpe import cache_budget, set_cache_budget
    >>> before = cache_budget()
    >>> set_cache_budget(64 << 20)
    >>> cache_budget()
    67108864
    >>> set_cache_budget(before)"""

@final
class IdArray(Buffer):
    """An immutable array of token ids (format 'I', uint32) or offsets (format 'Q',
    uint64), read through the buffer protocol without a copy, e.g. by
    numpy.frombuffer(ids, dtype=numpy.uint32). Made by Tokenizer.encode_to_array()
    and Tokenizer.encode_batch_flat(), never by calling the type.

    >>> ids = tok.encode_to_array("hello world")
    >>> ids, len(ids), ids[0], memoryview(ids).tolist()
    (<IdArray of 2 uint32>, 2, 24912, [24912, 2375])"""

    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> int: ...
    def tolist(self) -> list[int]:
        """The items as a list of ints."""

@final
class IdColumn:
    """An immutable Arrow array made by Tokenizer.encode_arrow() (list<uint32>,
    or large_list<uint32> past 2**31 - 1 ids) and Tokenizer.count_arrow()
    (uint64), with a null where the input had one. Arrow libraries take it
    without a copy through __arrow_c_array__: pyarrow.array(column),
    polars.Series(column), nanoarrow.Array(column).

    >>> column = tok.encode_arrow(pyarrow.array(["hello world", None]))
    >>> column, column[0]
    (<IdColumn of 2 list<uint32>, 1 null>, [24912, 2375])
    >>> pyarrow.array(column).to_pylist()
    [[24912, 2375], None]"""

    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]:
        ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> list[int] | int | None: ...
    def tolist(self) -> list[list[int] | None] | list[int | None]:
        """The rows as a list: a list of ids (or a count) each, None for a null.

        >>> tok.encode_arrow(pyarrow.array(["hello world", None, ""])).tolist()
        [[24912, 2375], None, []]"""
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
    Tokenizer.bpe(), never by calling the type.

    >>> from quillon.bpe import openai
    >>> bpe = openai.o200k_base().bpe()
    >>> bpe
    <BytePairEncoding 'o200k_base'>
    >>> bpe.decode_tokens(bpe.encode_via_backtracking(b"hello"))
    b'hello'"""

    def count(self, data: Buffer, /) -> int:
        """The number of tokens of the bytes-like `data` encoded as one piece. bytes
        of 1 MiB and more are counted with the interpreter lock released.

        >>> bpe.count(b"hello world")
        2"""
    def encode_via_backtracking(self, data: Buffer, /) -> list[int]:
        """The token ids of the bytes-like `data` encoded as one piece, without the
        pre-tokenizer: exactly the byte-pair encoding of the whole input. bytes
        of 1 MiB and more are encoded with the interpreter lock released.

        >>> bpe.encode_via_backtracking(b"hello world")
        [24912, 2375]"""
    def decode_tokens(self, ids: list[int], /) -> bytes:
        """The bytes of a list of token ids; empty bytes when an id names no token.

        >>> bpe.decode_tokens([24912, 2375])
        b'hello world'"""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickles by the encoding's name: the copy uses its process's own model."""
