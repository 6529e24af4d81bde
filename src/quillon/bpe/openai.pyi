"""The published OpenAI encodings: cl100k_base and o200k_base."""

from typing import Any, final

from . import BytePairEncoding, IdArray, IdColumn

__all__ = ["ParallelOptions", "Tokenizer", "cl100k_base", "get_num_threads", "is_cached_cl100k",
           "is_cached_o200k", "o200k_base"]

@final
class ParallelOptions:
    """Three numbers kept for callers that pass them to the parallel methods,
    which accept and ignore them. Read back as unsigned: -1 reads as 2**64 - 1."""

    def __init__(self, min_batch_size: int = 20, chunk_size: int = 100,
                 max_threads: int = 0) -> None: ...
    @property
    def min_batch_size(self) -> int:
        """The min_batch_size given (20 by default), read back as unsigned."""
    @property
    def chunk_size(self) -> int:
        """The chunk_size given (100 by default), read back as unsigned."""
    @property
    def max_threads(self) -> int:
        """The max_threads given (0 by default), read back as unsigned."""

@final
class Tokenizer:
    """A byte-pair-encoding tokenizer of one encoding; ids are exactly
    tiktoken's. Made by cl100k_base() and o200k_base(), never by calling the
    type. Immutable, safe to share between threads, pickled by the encoding's
    name."""

    @property
    def name(self) -> str:
        """The name of the encoding, e.g. 'o200k_base'."""
    def encode(self, text: str | bytes, /) -> list[int]:
        """The token ids of `text`; special tokens are encoded as ordinary text.
        Texts of 1 MiB and more are encoded with the interpreter lock released,
        and Ctrl-C stops them."""
    def count(self, text: str | bytes, /) -> int:
        """The number of tokens of `text`, as len(encode(text)) without the list."""
    def count_till_limit(self, text: str | bytes, limit: int, /) -> int | None:
        """The number of tokens of `text` when it is at most `limit`, else None."""
    def decode(self, ids: list[int], /) -> str | None:
        """The text of a list of ids, or None when an id names no token or the
        bytes are not valid UTF-8."""
    def encode_batch(self, texts: list[str], /) -> tuple[list[list[int]], int, float]:
        """Encodes a list of str on the calling thread: (id lists, total number
        of ids, seconds spent encoding)."""
    def encode_batch_parallel(self, texts: list[str], options: object = None,
                              /) -> tuple[list[list[int]], int, float, int]:
        """Encodes a list of str on the worker pool: (id lists, total number of
        ids, seconds spent encoding, number of worker threads)."""
    def decode_batch(self, id_lists: list[list[int]], /) -> list[str | None]:
        """decode() of every list of ids in a list."""
    def decode_batch_parallel(self, id_lists: list[list[int]], options: object = None,
                              /) -> list[str | None]:
        """As decode_batch; `options` is accepted and ignored."""
    def encode_to_array(self, text: str | bytes, /) -> IdArray:
        """The ids of `text` as an IdArray of uint32, read without a copy."""
    def encode_batch_flat(self, texts: list[str], /,
                          num_threads: int = 0) -> tuple[IdArray, IdArray]:
        """Encodes a list of str on the worker pool into two IdArrays: every
        text's ids one after another (uint32), and len(texts) + 1 offsets
        (uint64); the ids of text i are ids[offsets[i]:offsets[i + 1]]."""
    def encode_arrow(self, strings: object, /, num_threads: int = 0) -> IdColumn:
        """Encodes Arrow strings (any object with __arrow_c_array__ or
        __arrow_c_stream__ of type string, large_string or string_view), read in
        place, on the worker pool into a list<uint32> IdColumn; nulls stay null."""
    def count_arrow(self, strings: object, /, num_threads: int = 0) -> IdColumn:
        """The number of tokens of each of the Arrow strings, as a uint64 IdColumn."""
    def _encode_if_marker_absent(self, text: str | bytes, marker: bytes, /) -> list[int] | None: ...
    def _piece_ends(self, text: str | bytes, /) -> list[int]: ...
    def bpe(self) -> BytePairEncoding:
        """The BytePairEncoding of this Tokenizer's model."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickles by the encoding's name: the copy uses its process's own model."""

def cl100k_base() -> Tokenizer:
    """The Tokenizer of the cl100k_base encoding (GPT-4, GPT-3.5-turbo)."""
def o200k_base() -> Tokenizer:
    """The Tokenizer of the o200k_base encoding (GPT-4o and later)."""
def is_cached_cl100k() -> bool:
    """True once this process has made the cl100k_base model; never makes it."""
def is_cached_o200k() -> bool:
    """True once this process has made the o200k_base model; never makes it."""
def get_num_threads() -> int:
    """The number of worker threads that encode_batch_parallel runs on."""
