"""The published OpenAI encodings: cl100k_base and o200k_base.

>>> from quillon.bpe import openai
>>> tok = openai.o200k_base()
>>> tok.encode("hello world")
[24912, 2375]
>>> tok.decode([24912, 2375])
'hello world'"""

from typing import Any, final

from . import BytePairEncoding, IdArray, IdColumn

__all__ = ["ParallelOptions", "Tokenizer", "cl100k_base", "get_num_threads", "is_cached_cl100k",
           "is_cached_o200k", "o200k_base"]

@final
class ParallelOptions:
    """Options of encode_batch_parallel: max_threads, when positive, bounds the
    worker threads it runs on (0, the default: every thread of the pool).
    min_batch_size and chunk_size are kept for callers that pass them, and
    read by no method; decode_batch_parallel reads none of the three. Each
    reads back as unsigned: -1 reads as 2**64 - 1.

    >>> lists, total, seconds, threads = tok.encode_batch_parallel(
    ...     ["hello"] * 100, openai.ParallelOptions(max_threads=1))
    >>> threads
    1"""

    def __init__(self, min_batch_size: int = 20, chunk_size: int = 100,
                 max_threads: int = 0) -> None: ...
    @property
    def min_batch_size(self) -> int:
        """The min_batch_size given (20 by default), read back as unsigned; no method
        reads it."""
    @property
    def chunk_size(self) -> int:
        """The chunk_size given (100 by default), read back as unsigned; no method
        reads it."""
    @property
    def max_threads(self) -> int:
        """The most worker threads encode_batch_parallel runs on (0, the default, or
        less: every thread of the pool), read back as unsigned."""

@final
class Tokenizer:
    """A byte-pair-encoding tokenizer of one encoding: the encoding's
    pre-tokenizer cuts a text into pieces, and each piece is encoded on its
    own; the ids are exactly tiktoken's. Made by quillon.bpe.openai's
    cl100k_base() and o200k_base() and by quillon.bpe.from_ranks(), never by
    calling the type. Immutable and safe to share between threads; those of
    the built-in encodings pickle by the encoding's name.

    >>> from quillon.bpe import openai
    >>> tok = openai.o200k_base()
    >>> tok
    <Tokenizer 'o200k_base'>
    >>> tok.decode(tok.encode("hello world"))
    'hello world'"""

    @property
    def name(self) -> str:
        """The name of the encoding, e.g. 'o200k_base'.

        >>> tok.name
        'o200k_base'"""
    def encode(self, text: str | bytes, /) -> list[int]:
        """The token ids of `text`, a str or bytes (bytes that are not UTF-8 are
        read byte by byte). Special tokens are never recognised: their text is
        encoded as ordinary text. Texts of 1 MiB and more are encoded with the
        interpreter lock released, and Ctrl-C stops them.

        >>> tok.encode("hello world")
        [24912, 2375]
        >>> tok.encode(b"hello world")
        [24912, 2375]"""
    def count(self, text: str | bytes, /) -> int:
        """The number of tokens of `text` (str or bytes), as len(encode(text)) but
        without building the list.

        >>> tok.count("hello world")
        2"""
    def count_till_limit(self, text: str | bytes, limit: int, /) -> int | None:
        """The number of tokens of `text` (str or bytes) when it is at most `limit`,
        else None; stops counting once the limit is passed. A negative limit
        counts as 2**64 + limit.

        >>> tok.count_till_limit("hello world", 5)
        2
        >>> tok.count_till_limit("hello world", 1) is None
        True"""
    def decode(self, ids: list[int], /) -> str | None:
        """The text of a list of token ids, or None when an id names no token or the
        bytes are not valid UTF-8 (a character cut apart).

        >>> tok.decode([24912, 2375])
        'hello world'
        >>> tok.decode([10_000_000]) is None
        True"""
    def encode_batch(self, texts: list[str], /) -> tuple[list[list[int]], int, float]:
        """Encodes a list of str on the calling thread: (id lists, total number of
        ids, seconds spent encoding).

        >>> lists, total, seconds = tok.encode_batch(["hello", "hello world"])
        >>> lists, total
        ([[24912], [24912, 2375]], 3)"""
    def encode_batch_parallel(self, texts: list[str], options: object = None,
                              /) -> tuple[list[list[int]], int, float, int]:
        """Encodes a list of str on the worker pool with the interpreter lock
        released: (id lists, total number of ids, seconds spent encoding, number
        of worker threads). `options`: a ParallelOptions whose max_threads, when
        positive, bounds the threads; anything else is accepted and ignored.

        >>> lists, total, seconds, threads = tok.encode_batch_parallel(["hello", "world"])
        >>> lists, total
        ([[24912], [24169]], 2)"""
    def decode_batch(self, id_lists: list[list[int]], /) -> list[str | None]:
        """decode() of every list of ids in a list.

        >>> tok.decode_batch([[24912], [24912, 2375]])
        ['hello', 'hello world']"""
    def decode_batch_parallel(self, id_lists: list[list[int]], options: object = None,
                              /) -> list[str | None]:
        """As decode_batch; `options` is accepted and ignored.

        >>> tok.decode_batch_parallel([[24912, 2375]])
        ['hello world']"""
    def encode_to_array(self, text: str | bytes, /) -> IdArray:
        """The ids of `text` (str or bytes) as an IdArray of uint32, which numpy and
        memoryview read without a copy (numpy.frombuffer(a, dtype=numpy.uint32)).
        Long texts are encoded as by encode().

        >>> ids = tok.encode_to_array("hello world")
        >>> len(ids), ids.tolist(), memoryview(ids).format
        (2, [24912, 2375], 'I')"""
    def encode_batch_flat(self, texts: list[str], /,
                          num_threads: int = 0) -> tuple[IdArray, IdArray]:
        """Encodes a list of str on the worker pool (num_threads: at most that many
        threads; 0 for all) into two IdArrays: every text's ids one after another
        (uint32), and len(texts) + 1 offsets (uint64), so that the ids of text i are
        ids[offsets[i]:offsets[i + 1]].

        >>> ids, offsets = tok.encode_batch_flat(["hello", "hello world"])
        >>> ids.tolist(), offsets.tolist()
        ([24912, 24912, 2375], [0, 1, 3])"""
    def encode_arrow(self, strings: object, /, num_threads: int = 0) -> IdColumn:
        """Encodes Arrow strings on the worker pool (num_threads: at most that many
        threads; 0 for all) into an IdColumn, an Arrow list<uint32> array (a
        large_list past 2**31 - 1 ids) that pyarrow, polars and nanoarrow take
        without a copy. `strings`: any object with __arrow_c_array__ or
        __arrow_c_stream__ (pyarrow arrays and chunked arrays, polars Series,
        nanoarrow arrays, DuckDB results, a table of one column) of type string,
        large_string or string_view; the texts are read in place. A null stays
        null. ValueError names the first row that is not UTF-8; TypeError for
        another type.

        >>> column = tok.encode_arrow(pyarrow.array(["hello world", None, ""]))
        >>> column.tolist()
        [[24912, 2375], None, []]
        >>> pyarrow.array(column).type
        ListType(list<item: uint32>)"""
    def count_arrow(self, strings: object, /, num_threads: int = 0) -> IdColumn:
        """The number of tokens of each of the Arrow strings, as encode_arrow takes
        them, as an IdColumn of uint64 (null where the input is null).

        >>> tok.count_arrow(pyarrow.array(["hello world", None])).tolist()
        [2, None]"""
    def _encode_if_marker_absent(self, text: str | bytes, marker: bytes, /) -> list[int] | None:
        """encode(text), or None when the text's UTF-8 form holds the bytes `marker`.

        >>> tok._encode_if_marker_absent("hello world", b"<|")
        [24912, 2375]
        >>> tok._encode_if_marker_absent("<|endoftext|>", b"<|") is None
        True"""
    def _texts_holding_marker(self, texts: list[str], marker: bytes, /) -> list[int]:
        """The indices of the items of the list `texts` that are not str, have no
        UTF-8 form, or whose UTF-8 form holds the bytes `marker` (b"": none
        holds it).

        >>> tok._texts_holding_marker(["hello", "<|endoftext|>", 3], b"<|")
        [1, 2]"""
    def _piece_ends(self, text: str | bytes, /) -> list[int]:
        """Where each piece of `text` (str or bytes) ends, in bytes of its UTF-8
        form: the cuts the encoder makes before it merges each piece alone.

        >>> tok._piece_ends("hello world")
        [5, 11]"""
    def bpe(self) -> BytePairEncoding:
        """The BytePairEncoding of this Tokenizer's model: raw bytes encoded as one
        piece, without the pre-tokenizer.

        >>> tok.bpe().encode_via_backtracking(b"hello world")
        [24912, 2375]"""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickles by the encoding's name: the copy uses its process's own model."""

def cl100k_base() -> Tokenizer:
    """The Tokenizer of the cl100k_base encoding (GPT-4, GPT-3.5-turbo).

    Every call gives a new Tokenizer over the one model of the process, made
    at the first call.

    >>> from quillon.bpe import openai
    >>> openai.cl100k_base().encode("hello world")
    [15339, 1917]"""
def o200k_base() -> Tokenizer:
    """The Tokenizer of the o200k_base encoding (GPT-4o and later).

    Every call gives a new Tokenizer over the one model of the process, made
    at the first call.

    >>> from quillon.bpe import openai
    >>> openai.o200k_base().encode("hello world")
    [24912, 2375]"""
def is_cached_cl100k() -> bool:
    """True once this process has made the cl100k_base model; never makes it.

    >>> openai.cl100k_base().name, openai.is_cached_cl100k()
    ('cl100k_base', True)"""
def is_cached_o200k() -> bool:
    """True once this process has made the o200k_base model; never makes it.

    >>> openai.o200k_base().name, openai.is_cached_o200k()
    ('o200k_base', True)"""
def get_num_threads() -> int:
    """The number of worker threads that encode_batch_parallel runs on.

    >>> openai.get_num_threads() >= 1
    True"""
