"""Encoding: tiktoken's Encoding over quillon's native byte-pair encoder.

The native Tokenizer encodes ordinary text; special tokens are found here, in
Python, and only in texts that hold the first characters of one (for the
published encodings: "<|"), so ordinary texts go straight to the native code."""

from __future__ import annotations

import array
import functools
import operator
import re
import sys
from collections.abc import Collection, Sequence
from typing import TYPE_CHECKING, AbstractSet, Literal

from quillon import bpe as _native
from quillon.bpe import _bpe
from quillon.bpe import openai as _openai

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

_U32_LIMIT = 1 << 32
_SET_TYPES = (set, frozenset)
_UTF32 = "utf-32-le" if sys.byteorder == "little" else "utf-32-be"
_OUT_OF_RANGE = "out of range integral type conversion attempted"


@functools.lru_cache(maxsize=128)
def _special_token_regex(tokens: frozenset[str]) -> re.Pattern[str]:
    # Longest first, so of two tokens that start at one place the longer wins.
    return re.compile("|".join(re.escape(t) for t in sorted(tokens, key=lambda t: (-len(t), t))))


def raise_disallowed_special_token(token: str) -> None:
    raise ValueError(
        f"Encountered text corresponding to disallowed special token {token!r}.\n"
        "If you want this text to be encoded as a special token, "
        f"pass it to `allowed_special`, e.g. `allowed_special={{{token!r}, ...}}`.\n"
        f"If you want this text to be encoded as normal text, disable the check for this token "
        f"by passing `disallowed_special=(enc.special_tokens_set - {{{token!r}}})`.\n"
        "To disable this check for all special tokens, pass `disallowed_special=()`.\n"
    )


def _not_an_instance(value, type_name: str) -> TypeError:
    """The TypeError tiktoken's core gives for an argument of the wrong type."""
    what = "'None'" if value is None else f"'{type(value).__name__}' object"
    return TypeError(f"{what} is not an instance of '{type_name}'")


def _require_set(allowed_special) -> None:
    if not isinstance(allowed_special, (set, frozenset)):
        raise _not_an_instance(allowed_special, "set")


def _check_threads(num_threads) -> None:
    # None, as for a ThreadPoolExecutor, leaves the number to the pool.
    if num_threads is not None and num_threads <= 0:
        raise ValueError("max_workers must be greater than 0")


def _as_bytes(data) -> bytes:
    """Bytes as given, or a copy of a bytearray or memoryview (so that they can be
    looked up in the ranks); TypeError for anything else, as tiktoken raises."""
    if type(data) is bytes:
        return data
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data)
    raise _not_an_instance(data, "bytes")


def _parallel_options(num_threads) -> _openai.ParallelOptions:
    # Any count above the pool's own threads means all of them.
    threads = 0 if num_threads is None else min(int(num_threads), 1 << 20)
    return _openai.ParallelOptions(max_threads=threads)


def _without_surrogates(text: str) -> str:
    """Lone surrogates replaced by U+FFFD and surrogate pairs joined, as tiktoken does."""
    return text.encode("utf-16", "surrogatepass").decode("utf-16", "replace")


def _native_ordinary_tokenizer(pat_str: str, mergeable_ranks: dict[bytes, int], name: str):
    """A native Tokenizer for these ranks and this pattern: a compiled one when they
    are a compiled encoding's, else one built from the ranks."""
    from . import registry

    for tables, pattern, _ in registry.COMPILED.values():
        if pat_str in _equivalent_patterns(pattern):
            compiled = _compiled_encoding(tables)
            if len(mergeable_ranks) == len(compiled._mergeable_ranks) and mergeable_ranks == compiled._mergeable_ranks:
                return compiled._tok
    from_ranks = getattr(_native, "from_ranks", None)
    if from_ranks is None:
        raise NotImplementedError(
            "this build of quillon serves only the compiled cl100k_base and o200k_base "
            "vocabularies (with their patterns); it cannot build an encoder from other ranks"
        )
    return from_ranks(name, pat_str, mergeable_ranks)


def _equivalent_patterns(pattern: str) -> tuple[str, ...]:
    from . import registry

    # tiktoken's spelling of each, and the older one without possessive quantifiers.
    if pattern == registry.CL100K_PATTERN:
        return (
            pattern,
            r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
        )
    return (pattern,)


@functools.cache
def _compiled_encoding(tables: str) -> Encoding:
    from . import registry

    return registry.get_encoding(tables)


if TYPE_CHECKING:

    class _EncodingCore:
        def _bind(self, tokenizer: object, marker: bytes | None, /) -> None: ...

else:
    _EncodingCore = _bpe._EncodingCore


class Encoding(_EncodingCore):
    """tiktoken's Encoding: text to token ids and back, special tokens included.

    >>> enc = get_encoding("o200k_base")
    >>> enc.encode("hello world"), enc.decode([24912, 2375])
    ([24912, 2375], 'hello world')"""

    def __init__(
        self,
        name: str,
        *,
        pat_str: str,
        mergeable_ranks: dict[bytes, int],
        special_tokens: dict[str, int],
        explicit_n_vocab: int | None = None,
    ):
        """An encoding over any rank table and pattern, with its special tokens.

        mergeable_ranks maps each token's bytes to its id (lower ids merge first);
        special_tokens maps each special token's text to its id. With
        explicit_n_vocab, the tokens must number exactly that and the largest id
        be one less (AssertionError otherwise)."""
        self.name = name
        self._pat_str = pat_str
        self._mergeable_ranks = mergeable_ranks
        self._special_tokens = special_tokens
        self.max_token_value = max(max(mergeable_ranks.values()), max(special_tokens.values(), default=0))
        if explicit_n_vocab:
            assert len(mergeable_ranks) + len(special_tokens) == explicit_n_vocab
            assert self.max_token_value == explicit_n_vocab - 1
        ordinary_limit = max(mergeable_ranks.values()) + 1
        holes = None
        if len(mergeable_ranks) != ordinary_limit:
            holes = frozenset(range(ordinary_limit)) - frozenset(mergeable_ranks.values())
        self._setup(_native_ordinary_tokenizer(pat_str, mergeable_ranks, name), ordinary_limit, holes)

    @classmethod
    def _compiled(cls, name: str, tables: str, pat_str: str, special_tokens: dict[str, int]) -> Encoding:
        """An encoding over a compiled vocabulary; its ranks are read from the tables on first use."""
        self = cls.__new__(cls)
        self.name = name
        self._pat_str = pat_str
        self._special_tokens = special_tokens
        tok = getattr(_openai, tables)()
        ordinary_limit = 1
        while tok.bpe().decode_tokens([ordinary_limit * 2 - 1]):
            ordinary_limit *= 2
        low, high = ordinary_limit, ordinary_limit * 2  # decodes below low, not at high - 1
        while high - low > 1:
            middle = (low + high) // 2
            if tok.bpe().decode_tokens([middle - 1]):
                low = middle
            else:
                high = middle
        self.max_token_value = max(low - 1, max(special_tokens.values(), default=0))
        self._setup(tok, low, None)
        # Merging reaches every token of the compiled vocabularies, each as itself.
        self._all_reachable = True
        return self

    def _setup(self, tok, ordinary_limit: int, holes: frozenset[int] | None) -> None:
        self._tok = tok
        self._all_reachable = False
        self._bpe = tok.bpe()
        self._ordinary_limit = ordinary_limit
        self._holes = holes
        self._special_decoder: dict[int, bytes] = {}
        for token, rank in self._special_tokens.items():
            self._special_decoder.setdefault(rank, token.encode("utf-8"))
        self._special_frozen = frozenset(self._special_tokens)
        # The distinct first two characters of the special tokens: a text holding
        # none of them holds no special token.
        starts = {t[:2] for t in self._special_tokens}
        self._starts = tuple(starts) if len(starts) <= 8 else None
        self._one_start = next(iter(starts)) if len(starts) == 1 else None
        self._one_start_utf8 = self._one_start.encode("utf-8") if self._one_start else None
        self._has_array = hasattr(tok, "encode_to_array")
        # What the native encode checks a text for before it encodes it alone:
        # the one start of the special tokens, nothing when there are none, and
        # no such check (None) when they start in several ways.
        self._encode_marker = b"" if not starts else self._one_start_utf8
        self._bind(tok, self._encode_marker)

    def __repr__(self) -> str:
        return f"<Encoding {self.name!r}>"

    # ====================
    # Encoding
    # ====================

    def _may_hold_special(self, text: str) -> bool:
        starts = self._starts
        if starts is None:
            return _special_token_regex(self._special_frozen).search(text) is not None
        for start in starts:
            if start in text:
                return True
        return False

    def _ordinary(self, text: str) -> list[int]:
        try:
            return self._tok.encode(text)
        except UnicodeEncodeError:
            return self._tok.encode(_without_surrogates(text))

    def _check_disallowed(
        self, text: str, allowed_special, disallowed_special, require_set: bool = True
    ) -> AbstractSet[str]:
        """The allowed set, after raising for the first disallowed special token in the text."""
        if allowed_special == "all":
            allowed_special = self.special_tokens_set
        if disallowed_special == "all":
            disallowed_special = self.special_tokens_set - allowed_special
        if disallowed_special:
            if not isinstance(disallowed_special, frozenset):
                disallowed_special = frozenset(disallowed_special)
            if match := _special_token_regex(disallowed_special).search(text):
                raise_disallowed_special_token(match.group())
        if require_set:
            _require_set(allowed_special)
        return allowed_special

    def _is_plain(self, text, allowed_special, disallowed_special) -> bool:
        """True when the text is ordinary text under these settings, whatever they allow."""
        return (
            disallowed_special == "all"
            and (type(allowed_special) in _SET_TYPES or allowed_special == "all")
            and type(text) is str
            and not self._may_hold_special(text)
        )

    def _segments(self, text: str, allowed_special: AbstractSet[str]) -> list[str | int]:
        """The text cut at allowed special tokens: ordinary strings and special ids, in order."""
        if not isinstance(text, str):
            # Checked here, after the special-token checks that tiktoken also makes
            # first: a part that is not a string would read as a special id.
            raise _not_an_instance(text, "str")
        allowed = self._special_frozen.intersection(allowed_special)
        if not allowed or not self._may_hold_special(text):
            return [text]
        parts: list[str | int] = []
        start = 0
        for match in _special_token_regex(allowed).finditer(text):
            if match.start() > start:
                parts.append(text[start : match.start()])
            parts.append(self._special_tokens[match.group()])
            start = match.end()
        if start < len(text):
            parts.append(text[start:])
        return parts

    def _encode_allowed(self, text: str, allowed_special: AbstractSet[str]) -> list[int]:
        ids: list[int] = []
        for part in self._segments(text, allowed_special):
            if type(part) is int:
                ids.append(part)
            else:
                ids += self._ordinary(part)
        return ids

    def encode_ordinary(self, text: str) -> list[int]:
        """The ids of the text read as ordinary text: special tokens' text is encoded
        like any other. Same as encode(text, disallowed_special=()).

        >>> enc.encode_ordinary("hello world")   # o200k_base
        [24912, 2375]"""
        if type(text) is not str and not isinstance(text, str):
            raise TypeError(f"argument 'text': expected str, not {type(text).__name__}")
        try:
            return self._tok.encode(text)
        except UnicodeEncodeError:
            return self._tok.encode(_without_surrogates(text))

    def encode(
        self,
        text: str,
        *,
        allowed_special: Literal["all"] | AbstractSet[str] = set(),  # noqa: B006
        disallowed_special: Literal["all"] | Collection[str] = "all",
    ) -> list[int]:
        """The ids of the text.

        A special token's text in the text raises ValueError unless it is allowed:
        allowed_special names the special tokens encoded as their id ("all": every
        one); disallowed_special those that raise ("all", the default: every one
        not allowed; () for none, which encodes their text as ordinary text).

        >>> enc.encode("hello <|endoftext|>", allowed_special="all")   # o200k_base
        [24912, 220, 199999]
        >>> enc.encode("<|endoftext|>", disallowed_special=())
        [27, 91, 419, 1440, 919, 91, 29]"""
        # Inlined _is_plain: this is the path most calls take.
        if (
            disallowed_special == "all"
            and type(text) is str
            and (type(allowed_special) in _SET_TYPES or allowed_special == "all")
        ):
            marker = self._one_start_utf8
            if marker is not None:
                # One native call: the marker's scan runs over the UTF-8 form
                # the encoder reads anyway.
                try:
                    ids = self._tok._encode_unless(text, marker)
                except UnicodeEncodeError:
                    ids = None if self._one_start in text else self._tok.encode(_without_surrogates(text))
                if ids is not None:
                    return ids
            elif not self._may_hold_special(text):
                try:
                    return self._tok.encode(text)
                except UnicodeEncodeError:
                    return self._tok.encode(_without_surrogates(text))
        allowed_special = self._check_disallowed(text, allowed_special, disallowed_special)
        return self._encode_allowed(text, allowed_special)

    if not TYPE_CHECKING:
        # The common call (one str, default settings) is served natively; every
        # other call, and a text that holds a special token's start, runs the above.
        encode = _bpe._EncodeMethod(encode)

    def encode_to_numpy(
        self,
        text: str,
        *,
        allowed_special: Literal["all"] | AbstractSet[str] = set(),  # noqa: B006
        disallowed_special: Literal["all"] | Collection[str] = "all",
    ) -> npt.NDArray[np.uint32]:
        """encode's ids as a numpy array of uint32 (numpy is imported on first
        call); UnicodeEncodeError for a lone surrogate.

        >>> enc.encode_to_numpy("hello world")
        array([24912,  2375], dtype=uint32)"""
        if self._has_array and self._is_plain(text, allowed_special, disallowed_special):
            import numpy as np

            # Unlike encode, a lone surrogate raises UnicodeEncodeError here, as in tiktoken.
            return np.frombuffer(self._tok.encode_to_array(text), dtype=np.uint32)
        # The special-token checks come before numpy is imported, as in tiktoken.
        allowed_special = self._check_disallowed(text, allowed_special, disallowed_special, require_set=False)
        import numpy as np

        if isinstance(text, str):
            text.encode("utf-8")
        _require_set(allowed_special)
        return np.array(self._encode_allowed(text, allowed_special), dtype=np.uint32)

    def _encode_texts(self, texts: list[str], num_threads: int) -> list[list[int]]:
        """Ordinary encodings of many texts, on the worker pool."""
        options = _parallel_options(num_threads)
        try:
            return self._tok.encode_batch_parallel(texts, options)[0]
        except UnicodeEncodeError:
            # What is not a string is left for the native call to reject.
            texts = [_without_surrogates(t) if isinstance(t, str) else t for t in texts]
            return self._tok.encode_batch_parallel(texts, options)[0]

    def encode_ordinary_batch(self, text: list[str], *, num_threads: int = 8) -> list[list[int]]:
        """encode_ordinary of each text, encoded together on the worker pool (at most
        num_threads threads).

        >>> enc.encode_ordinary_batch(["hello world", "goodbye"])
        [[24912, 2375], [30744, 43571]]"""
        _check_threads(num_threads)
        return self._encode_texts(text if type(text) is list else list(text), num_threads)

    def encode_ordinary_arrow(self, strings: object, *, num_threads: int = 8) -> _bpe.IdColumn:
        """encode_ordinary of each of the Arrow strings (any object with
        __arrow_c_array__ or __arrow_c_stream__: pyarrow, polars, nanoarrow,
        DuckDB) read in place, on the worker pool, as an Arrow list<uint32>
        column that Arrow libraries take without a copy; nulls stay null.

        >>> enc.encode_ordinary_arrow(pyarrow.array(["hello world", None])).tolist()
        [[24912, 2375], None]"""
        _check_threads(num_threads)
        threads = 0 if num_threads is None else min(int(num_threads), 1 << 20)
        return self._tok.encode_arrow(strings, num_threads=threads)

    def encode_batch(
        self,
        text: list[str],
        *,
        num_threads: int = 8,
        allowed_special: Literal["all"] | AbstractSet[str] = set(),  # noqa: B006
        disallowed_special: Literal["all"] | Collection[str] = "all",
    ) -> list[list[int]]:
        """encode of each text, with the same special-token settings; every text is
        checked first, then all are encoded together on the worker pool (at most
        num_threads threads).

        >>> enc.encode_batch(["hello world", "<|endoftext|>"], allowed_special="all")
        [[24912, 2375], [199999]]"""
        _check_threads(num_threads)
        texts = text if type(text) is list else list(text)
        if allowed_special == "all":
            allowed_special = self.special_tokens_set
        if disallowed_special == "all":
            disallowed_special = self.special_tokens_set - allowed_special
        # Every text is checked before any is encoded; the first fault is raised.
        # A text that holds no special token's start needs no check, unless
        # disallowed_special names other strings, which also raise.
        check_every = bool(disallowed_special) and not self._special_frozen.issuperset(disallowed_special)
        plain = []
        for item in texts:
            held = type(item) is not str or check_every or self._may_hold_special(item)
            if held:
                self._check_disallowed(item, allowed_special, disallowed_special)
            else:
                _require_set(allowed_special)
            plain.append(not held)
        if all(plain) or not self._special_frozen.intersection(allowed_special):
            return self._encode_texts(texts, num_threads)
        # Cut the texts at their special tokens and encode all ordinary parts at once.
        layouts = [None if is_plain else self._segments(t, allowed_special) for t, is_plain in zip(texts, plain)]
        ordinary = []
        for t, layout in zip(texts, layouts):
            if layout is None:
                ordinary.append(t)
            else:
                ordinary += [part for part in layout if type(part) is str]
        encoded = iter(self._encode_texts(ordinary, num_threads))
        results = []
        for layout in layouts:
            if layout is None:
                results.append(next(encoded))
                continue
            ids: list[int] = []
            for part in layout:
                if type(part) is int:
                    ids.append(part)
                else:
                    ids += next(encoded)
            results.append(ids)
        return results

    def encode_with_unstable(
        self,
        text: str,
        *,
        allowed_special: Literal["all"] | AbstractSet[str] = set(),  # noqa: B006
        disallowed_special: Literal["all"] | Collection[str] = "all",
    ) -> tuple[list[int], list[list[int]]]:
        """The ids the text's end cannot change, and the id sequences that may follow
        them once more text is appended (in no particular order).

        decode_bytes(stable) is a prefix of the text's bytes; decode_bytes(stable + c)
        starts with them for each completion c. An interface tiktoken itself calls
        unstable.

        >>> stable, completions = enc.encode_with_unstable("hello world")
        >>> stable, [2375] in completions
        ([24912], True)"""
        from ._unstable import encode_with_unstable

        allowed_special = self._check_disallowed(text, allowed_special, disallowed_special, require_set=False)
        return encode_with_unstable(self, text, allowed_special)

    def encode_single_token(self, text_or_bytes: str | bytes) -> int:
        """The id of the token whose bytes (or text, special tokens included) these
        are; KeyError when no token has them.

        >>> enc.encode_single_token("hello"), enc.encode_single_token("<|endoftext|>")
        (24912, 199999)"""
        if isinstance(text_or_bytes, str):
            text_or_bytes = text_or_bytes.encode("utf-8")
        else:
            text_or_bytes = _as_bytes(text_or_bytes)
        if text_or_bytes:
            ids = self._bpe.encode_via_backtracking(text_or_bytes)
            if len(ids) == 1:
                return ids[0]
            # A token merging never reaches is still a token.
            if len(ids) > 1 and not self._all_reachable and text_or_bytes in self._mergeable_ranks:
                return self._mergeable_ranks[text_or_bytes]
        try:
            token = text_or_bytes.decode("utf-8")
        except UnicodeDecodeError:
            token = None
        if token in self._special_tokens:
            return self._special_tokens[token]
        raise KeyError(text_or_bytes)

    def _encode_single_piece(self, text_or_bytes: str | bytes) -> list[int]:
        """The ids of these bytes merged as one piece, with no pattern split and no
        special tokens."""
        text_or_bytes = text_or_bytes.encode("utf-8") if isinstance(text_or_bytes, str) else _as_bytes(text_or_bytes)
        ids = self._bpe.encode_via_backtracking(text_or_bytes)
        if len(ids) > 1 and not self._all_reachable and text_or_bytes in self._mergeable_ranks:
            return [self._mergeable_ranks[text_or_bytes]]
        return ids

    def _encode_only_native_bpe(self, text: str) -> list[int]:
        """encode_ordinary with the pattern split done in Python."""
        from ._unstable import pattern_pieces

        ids = []
        for piece in pattern_pieces(self, text):
            ids += self._encode_single_piece(piece)
        return ids

    def _encode_bytes(self, text: bytes) -> list[int]:
        from ._unstable import encode_bytes

        return encode_bytes(self, text)

    # ====================
    # Counting and cutting
    # ====================

    def count(
        self,
        text: str,
        *,
        allowed_special: Literal["all"] | AbstractSet[str] = set(),  # noqa: B006
        disallowed_special: Literal["all"] | Collection[str] = "all",
    ) -> int:
        """len(encode(text, ...)), without making the list.

        >>> enc.count("hello world"), enc.count("<|endoftext|>", allowed_special="all")
        (2, 1)"""
        if self._is_plain(text, allowed_special, disallowed_special):
            try:
                return self._tok.count(text)
            except UnicodeEncodeError:
                return self._tok.count(_without_surrogates(text))
        allowed_special = self._check_disallowed(text, allowed_special, disallowed_special)
        total = 0
        for part in self._segments(text, allowed_special):
            if type(part) is int:
                total += 1
            else:
                try:
                    total += self._tok.count(part)
                except UnicodeEncodeError:
                    total += self._tok.count(_without_surrogates(part))
        return total

    def count_till_limit(
        self,
        text: str,
        limit: int,
        *,
        allowed_special: Literal["all"] | AbstractSet[str] = set(),  # noqa: B006
        disallowed_special: Literal["all"] | Collection[str] = "all",
    ) -> int | None:
        """The token count of the text if it is at most `limit`, else None; stops
        encoding once the limit is passed.

        >>> enc.count_till_limit("hello world", 5), enc.count_till_limit("hello world", 1)
        (2, None)"""
        limit = operator.index(limit)
        if limit < 0:
            raise ValueError(f"limit must be at least 0, not {limit}")
        if self._is_plain(text, allowed_special, disallowed_special):
            parts: list[str | int] = [text]
        else:
            allowed_special = self._check_disallowed(text, allowed_special, disallowed_special)
            parts = self._segments(text, allowed_special)
        total = 0
        for part in parts:
            if type(part) is int:
                total += 1
                if total > limit:
                    return None
                continue
            try:
                n = self._tok.count_till_limit(part, limit - total)
            except UnicodeEncodeError:
                n = self._tok.count_till_limit(_without_surrogates(part), limit - total)
            if n is None:
                return None
            total += n
        return total

    def truncate(
        self,
        text: str,
        max_tokens: int,
        *,
        allowed_special: Literal["all"] | AbstractSet[str] = set(),  # noqa: B006
        disallowed_special: Literal["all"] | Collection[str] = "all",
    ) -> tuple[str, list[int]]:
        """The longest prefix of the text that ends between two of its tokens, and
        those tokens, at most `max_tokens` of them.

        With ids = encode(text, ...), the result is (prefix, ids[:k]) for the largest
        k <= max_tokens such that ids[:k] decode to a prefix of the text that
        encodes to exactly ids[:k]. So text.startswith(prefix), encode(prefix, ...)
        == ids[:k], and the ids are the start of the whole text's ids. A cut inside
        a character, or one that would change how the prefix's last piece encodes,
        is never made: such a k is passed over for a smaller one (k = 0 gives "").
        Lone surrogates in a cut text come back as U+FFFD, as encode reads them.

        >>> enc.truncate("hello world", 1)
        ('hello', [24912])"""
        max_tokens = operator.index(max_tokens)
        if max_tokens < 0:
            raise ValueError(f"max_tokens must be at least 0, not {max_tokens}")
        options = {"allowed_special": allowed_special, "disallowed_special": disallowed_special}
        ids = self.encode(text, **options)
        if len(ids) <= max_tokens:
            return text, ids
        for k in range(max_tokens, 0, -1):
            try:
                prefix = self.decode_bytes(ids[:k]).decode("utf-8")
            except UnicodeDecodeError:
                continue
            if self.encode(prefix, **options) == ids[:k]:
                return prefix, ids[:k]
        return "", []

    # ====================
    # Decoding
    # ====================

    def decode_bytes(self, tokens: Sequence[int]) -> bytes:
        """The bytes of the ids, special tokens included. KeyError for an id that
        names no token; OverflowError for one outside 0 .. 2**32 - 1.

        >>> enc.decode_bytes([24912, 2375])
        b'hello world'"""
        if type(tokens) is not list:
            tokens = list(tokens)
        try:
            data = self._bpe.decode_tokens(tokens)
        except (TypeError, ValueError, OverflowError):
            # Converted again below, to raise what tiktoken raises.
            return b"".join(self._decode_runs([self._token_value(t) for t in tokens]))
        if data or not tokens:
            return data
        # Some id is special or names no token.
        return b"".join(self._decode_runs(tokens))

    @staticmethod
    def _token_value(token) -> int:
        i = operator.index(token)
        if not 0 <= i < _U32_LIMIT:
            raise OverflowError(_OUT_OF_RANGE)
        return i

    def _unordinary_positions(self, ids: list[int]) -> list[int]:
        """Where the ids are not ordinary tokens, in order.

        The ids are read as the code points of a str (through a uint32 array), so
        that a regular expression finds them at C speed."""
        limit, holes = self._ordinary_limit, self._holes
        if len(ids) > 256:  # below that, reading them one by one costs less
            try:
                text = array.array("I", ids).tobytes().decode(_UTF32, "surrogatepass")
            except (OverflowError, UnicodeDecodeError):  # an id past U+10FFFF
                pass
            else:
                return [m.start() for m in self._unordinary_pattern.finditer(text)]
        if holes is None:
            return [p for p, i in enumerate(ids) if i >= limit]
        return [p for p, i in enumerate(ids) if i >= limit or i in holes]

    @functools.cached_property
    def _unordinary_pattern(self) -> re.Pattern[str]:
        ranges = [(hole, hole) for hole in sorted(self._holes or ())]
        ranges.append((self._ordinary_limit, 0x10FFFF))
        return re.compile("[" + "".join(f"\\U{a:08x}-\\U{b:08x}" for a, b in ranges) + "]")

    def _decode_runs(self, ids: list[int]) -> list[bytes]:
        """The bytes of ids that hold special tokens or ids no token has (KeyError for
        the first of those), block by block: a block the native decoder takes whole
        is not looked at id by id."""
        out = []
        decode = self._bpe.decode_tokens
        if len(ids) <= 2048:  # one block, which the caller found faulty
            blocks = [ids]
        else:
            blocks = [ids[base : base + 2048] for base in range(0, len(ids), 2048)]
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
            positions = self._unordinary_positions(block)
            for position in positions:
                special = self._special_decoder.get(block[position])
                if special is None:
                    raise KeyError(f"Invalid token for decoding: {block[position]}")
                if start < position:
                    out.append(decode(block[start:position]))
                out.append(special)
                start = position + 1
            if start < len(block):
                out.append(decode(block[start:]))
        return out

    def decode(self, tokens: Sequence[int], errors: str = "replace") -> str:
        """The text of the ids: decode_bytes decoded as UTF-8 with `errors` ("replace":
        a character cut apart becomes U+FFFD; "strict" raises for it).

        >>> enc.decode([24912, 2375])
        'hello world'"""
        return self.decode_bytes(tokens).decode("utf-8", errors=errors)

    def decode_single_token_bytes(self, token: int) -> bytes:
        """The bytes of one token, special tokens included; KeyError for an id that
        names no token.

        >>> enc.decode_single_token_bytes(2375)
        b' world'"""
        i = self._token_value(token)
        if i < self._ordinary_limit:
            data = self._bpe.decode_tokens([i])
            if data:
                return data
        special = self._special_decoder.get(i)
        if special is None:
            raise KeyError(str(i))
        return special

    def decode_tokens_bytes(self, tokens: Sequence[int]) -> list[bytes]:
        """The bytes of each id, one entry per id.

        >>> enc.decode_tokens_bytes([24912, 2375])
        [b'hello', b' world']"""
        return [self.decode_single_token_bytes(token) for token in tokens]

    def decode_with_offsets(self, tokens: Sequence[int]) -> tuple[str, list[int]]:
        """The text of the ids and, for each id, the index of the character its bytes
        start in (the character it cuts into, when it starts inside one). Bytes that
        are not valid UTF-8 raise UnicodeDecodeError.

        >>> enc.decode_with_offsets([24912, 2375])
        ('hello world', [0, 5])"""
        token_bytes = self.decode_tokens_bytes(tokens)
        text_len = 0
        offsets = []
        for data in token_bytes:
            # A token that starts inside a character starts at that character.
            offsets.append(max(0, text_len - (0x80 <= data[0] < 0xC0)))
            text_len += sum(1 for byte in data if not 0x80 <= byte < 0xC0)
        text = b"".join(token_bytes).decode("utf-8", errors="strict")
        return text, offsets

    def _decode_texts(self, batch: list[list[int]], num_threads: int) -> list[str | None]:
        """The texts of many id lists on the worker pool; None for a list this must
        decode itself (a special token, an id no token has, bytes that are not UTF-8)."""
        try:
            return self._tok.decode_batch_parallel(batch, _parallel_options(num_threads))
        except (TypeError, ValueError, OverflowError):
            return [None] * len(batch)

    def decode_batch(
        self, batch: Sequence[Sequence[int]], *, errors: str = "replace", num_threads: int = 8
    ) -> list[str]:
        """decode of each id list.

        >>> enc.decode_batch([[24912], [2375]])
        ['hello', ' world']"""
        _check_threads(num_threads)
        batch = [tokens if type(tokens) is list else list(tokens) for tokens in batch]
        if batch and not isinstance(errors, str):
            # What bytes.decode raises, which the lists decoded natively never reach.
            raise TypeError(f"decode() argument 'errors' must be str, not {type(errors).__name__}")
        texts = self._decode_texts(batch, num_threads)
        return [
            self.decode_bytes(tokens).decode("utf-8", errors=errors) if text is None else text
            for tokens, text in zip(batch, texts)
        ]

    def decode_bytes_batch(self, batch: Sequence[Sequence[int]], *, num_threads: int = 8) -> list[bytes]:
        """decode_bytes of each id list.

        >>> enc.decode_bytes_batch([[24912], [2375]])
        [b'hello', b' world']"""
        _check_threads(num_threads)
        batch = [tokens if type(tokens) is list else list(tokens) for tokens in batch]
        texts = self._decode_texts(batch, num_threads)
        return [
            self.decode_bytes(tokens) if text is None else text.encode("utf-8")
            for tokens, text in zip(batch, texts)
        ]

    # ====================
    # Miscellaneous
    # ====================

    def token_byte_values(self) -> list[bytes]:
        """The bytes of every ordinary token, sorted.

        >>> enc.token_byte_values()[:3]
        [b'\\x00', b'\\x00\\x00', b'\\x01']"""
        return list(self._sorted_token_bytes)

    @functools.cached_property
    def _sorted_token_bytes(self) -> list[bytes]:
        return sorted(self._mergeable_ranks)

    @functools.cached_property
    def _token_lengths(self) -> list[int]:
        """The length in bytes of each ordinary token, by id (0 for a hole)."""
        lengths = [0] * self._ordinary_limit
        for token, rank in self._mergeable_ranks.items():
            lengths[rank] = len(token)
        return lengths

    @functools.cached_property
    def _sorted_token_ids(self) -> list[int]:
        ranks = self._mergeable_ranks
        return [ranks[token] for token in self._sorted_token_bytes]

    @functools.cached_property
    def _mergeable_ranks(self) -> dict[bytes, int]:
        # Compiled encodings read their ranks from the native tables on first use.
        decode = self._bpe.decode_tokens
        return {decode([i]): i for i in range(self._ordinary_limit)}

    @property
    def eot_token(self) -> int:
        """The id of "<|endoftext|>"; KeyError for an encoding without it.

        >>> enc.eot_token
        199999"""
        return self._special_tokens["<|endoftext|>"]

    @functools.cached_property
    def special_tokens_set(self) -> set[str]:
        """The texts of the special tokens.

        >>> sorted(enc.special_tokens_set)
        ['<|endofprompt|>', '<|endoftext|>']"""
        return set(self._special_tokens.keys())

    def is_special_token(self, token: int) -> bool:
        """True when the id is one of the special tokens.

        >>> enc.is_special_token(199999), enc.is_special_token(24912)
        (True, False)"""
        assert isinstance(token, int)
        return token in self._special_decoder

    @property
    def n_vocab(self) -> int:
        """max_token_value + 1.

        >>> enc.n_vocab
        200019"""
        return self.max_token_value + 1

    # ====================
    # Pickling
    # ====================

    def __getstate__(self) -> object:
        # An encoding get_encoding made (or a copy of one) pickles as its name.
        if self.__dict__.get("_registered_as") == self.name:
            return self.name
        return {
            "name": self.name,
            "pat_str": self._pat_str,
            "mergeable_ranks": self._mergeable_ranks,
            "special_tokens": self._special_tokens,
        }

    def __setstate__(self, value: object) -> None:
        from . import registry

        if isinstance(value, str):
            self.__dict__.update(registry.get_encoding(value).__dict__)
            self._bind(self._tok, self._encode_marker)
            return
        self.__init__(**value)
