"""Encoding: tiktoken's Encoding over quillon's native byte-pair encoder.

The native Tokenizer encodes ordinary text; special tokens are found in Python
(special.py) and only in texts that hold the first characters of one, so
ordinary texts go straight to the native code. Decoding is in decoding.py,
the unstable end of a text in _unstable.py."""

from __future__ import annotations

import functools
import operator
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

from quillon.bpe import _bpe  # type: ignore[attr-defined]
from quillon.bpe.openai import Tokenizer

from . import _native, _unstable, decoding
from ._arguments import (
    check_tables,
    check_threads,
    parallel_options,
    require_bytes,
    require_id_sequence,
    require_set,
    retry_without_surrogates,
    without_surrogates,
)
from .special import AllowedSpecial, DisallowedSpecial, Segment, SpecialTokens

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    class _EncodingCore:
        def _bind(self, tokenizer: object, marker: bytes | None, /) -> None: ...

else:
    _EncodingCore = _bpe._EncodingCore

_SET_TYPES = (set, frozenset)


def _count_till_limit(tok: Tokenizer, limit: int, text: str) -> int | None:
    return tok.count_till_limit(text, limit)


# get_encoding, which registry.py installs (core does not import the registry).
encoding_by_name: Callable[[str], Encoding] | None = None


def _from_arguments(cls: type[Encoding], arguments: dict[str, Any]) -> Encoding:
    """The reconstructor of a pickled Encoding."""
    return cls(**arguments)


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
        self.max_token_value = max(
            max(mergeable_ranks.values()), max(special_tokens.values(), default=0)
        )
        if explicit_n_vocab:
            assert len(mergeable_ranks) + len(special_tokens) == explicit_n_vocab
            assert self.max_token_value == explicit_n_vocab - 1
        check_tables(mergeable_ranks, special_tokens, pat_str)
        ordinary_limit = max(mergeable_ranks.values()) + 1
        ordinary_ids = None
        if len(mergeable_ranks) != ordinary_limit:
            ordinary_ids = frozenset(mergeable_ranks.values())
        self._tables: str | None = None
        tok = _native.ordinary_tokenizer(pat_str, mergeable_ranks, name)
        self._setup(tok, ordinary_limit, ordinary_ids)

    @classmethod
    def _compiled(
        cls, name: str, tables: str, pat_str: str, special_tokens: dict[str, int]
    ) -> Encoding:
        """An encoding over a compiled vocabulary; its ranks are read from the tables
        on first use."""
        self = cls.__new__(cls)
        self.name = name
        self._pat_str = pat_str
        self._special_tokens = special_tokens
        self._tables = tables
        limit = _native.compiled_ordinary_limit(tables)
        self.max_token_value = max(limit - 1, max(special_tokens.values(), default=0))
        self._setup(_native.compiled_tokenizer(tables), limit, None)
        return self

    def _setup(
        self, tok: Tokenizer, ordinary_limit: int, ordinary_ids: frozenset[int] | None
    ) -> None:
        self._tok = tok
        self._specials = SpecialTokens(self._special_tokens)
        self._decoder = decoding.Decoder(tok, ordinary_limit, ordinary_ids, self._specials.decoder)
        self._bpe = self._decoder.bpe
        self._has_array = hasattr(tok, "encode_to_array")
        self._bind(tok, self._specials.encode_marker)

    def __repr__(self) -> str:
        return f"<Encoding {self.name!r}>"

    # ====================
    # Encoding
    # ====================

    def _ordinary(self, text: str) -> list[int]:
        return retry_without_surrogates(self._tok.encode, text)

    def _is_plain(self, text: object, allowed_special: object, disallowed_special: object) -> bool:
        """True when the text is ordinary text under these settings, whatever they allow."""
        return (
            disallowed_special == "all"
            and (type(allowed_special) in _SET_TYPES or allowed_special == "all")
            and type(text) is str
            and not self._specials.may_be_in(text)
        )

    def _encode_segments(self, parts: list[Segment]) -> list[int]:
        ids: list[int] = []
        for part in parts:
            if isinstance(part, int):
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
        return self._ordinary(text)

    def encode(
        self,
        text: str,
        *,
        allowed_special: AllowedSpecial = set(),  # noqa: B006
        disallowed_special: DisallowedSpecial = "all",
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
        specials = self._specials
        # Inlined _is_plain: this is the path most calls take.
        if (
            disallowed_special == "all"
            and type(text) is str
            and (type(allowed_special) in _SET_TYPES or allowed_special == "all")
        ):
            marker = specials.marker
            if marker is not None:
                # One native call: the marker's scan runs over the UTF-8 form
                # the encoder reads anyway.
                try:
                    ids = self._tok._encode_if_marker_absent(text, marker)
                except UnicodeEncodeError:
                    held = marker.decode("utf-8") in text
                    ids = None if held else self._tok.encode(without_surrogates(text))
                if ids is not None:
                    # No special token's start in the text, so none is disallowed:
                    # tiktoken's core checks the allowed set next.
                    if allowed_special and type(allowed_special) is not str:
                        require_set(allowed_special, specials.texts)
                    return ids
            elif not specials.may_be_in(text):
                if allowed_special and type(allowed_special) is not str:
                    require_set(allowed_special, specials.texts)
                return self._ordinary(text)
        allowed = specials.check(text, allowed_special, disallowed_special)
        return self._encode_segments(specials.segments(text, allowed))

    if not TYPE_CHECKING:
        # The common call (one str, default settings) is served natively; every
        # other call, and a text that holds a special token's start, runs the above.
        encode = _bpe._EncodeMethod(encode)

    def encode_to_numpy(
        self,
        text: str,
        *,
        allowed_special: AllowedSpecial = set(),  # noqa: B006
        disallowed_special: DisallowedSpecial = "all",
    ) -> npt.NDArray[np.uint32]:
        """encode's ids as a read-only numpy array of uint32 (numpy is imported on
        first call); UnicodeEncodeError for a lone surrogate.

        >>> enc.encode_to_numpy("hello world")
        array([24912,  2375], dtype=uint32)"""
        specials = self._specials
        if self._has_array and self._is_plain(text, allowed_special, disallowed_special):
            import numpy as np

            # Unlike encode, a lone surrogate raises UnicodeEncodeError here, as in
            # tiktoken, whose core reads the text before the allowed set.
            ids = self._tok.encode_to_array(text)
            require_set(specials.resolve(allowed_special, ())[0], specials.texts)
            return np.frombuffer(ids, dtype=np.uint32)
        # The special-token checks come before numpy is imported, as in tiktoken.
        allowed = specials.check(
            text, allowed_special, disallowed_special, require_allowed_set=False
        )
        import numpy as np

        if isinstance(text, str):
            text.encode("utf-8")
        require_set(allowed, specials.texts)
        array = np.array(self._encode_segments(specials.segments(text, allowed)), dtype=np.uint32)
        array.flags.writeable = False
        return array

    def _encode_texts(self, texts: list[str], num_threads: int | None) -> list[list[int]]:
        """Ordinary encodings of many texts, on the worker pool."""
        options = parallel_options(num_threads)
        return retry_without_surrogates(
            lambda ts: self._tok.encode_batch_parallel(ts, options)[0], texts
        )

    def encode_ordinary_batch(self, text: list[str], *, num_threads: int = 8) -> list[list[int]]:
        """encode_ordinary of each text, encoded together on the worker pool (at most
        num_threads threads).

        >>> enc.encode_ordinary_batch(["hello world", "goodbye"])
        [[24912, 2375], [30744, 43571]]"""
        check_threads(num_threads)
        return self._encode_texts(text if type(text) is list else list(text), num_threads)

    def encode_ordinary_arrow(self, strings: object, *, num_threads: int = 8) -> _bpe.IdColumn:
        """encode_ordinary of each of the Arrow strings (any object with
        __arrow_c_array__ or __arrow_c_stream__: pyarrow, polars, nanoarrow,
        DuckDB) read in place, on the worker pool, as an Arrow list<uint32>
        column that Arrow libraries take without a copy; nulls stay null.

        >>> enc.encode_ordinary_arrow(pyarrow.array(["hello world", None])).tolist()
        [[24912, 2375], None]"""
        check_threads(num_threads)
        threads = 0 if num_threads is None else min(int(num_threads), 1 << 20)
        return self._tok.encode_arrow(strings, num_threads=threads)

    def encode_batch(
        self,
        text: list[str],
        *,
        num_threads: int = 8,
        allowed_special: AllowedSpecial = set(),  # noqa: B006
        disallowed_special: DisallowedSpecial = "all",
    ) -> list[list[int]]:
        """encode of each text, with the same special-token settings; every text is
        checked first, then all are encoded together on the worker pool (at most
        num_threads threads).

        >>> enc.encode_batch(["hello world", "<|endoftext|>"], allowed_special="all")
        [[24912, 2375], [199999]]"""
        check_threads(num_threads)
        specials = self._specials
        texts = text if type(text) is list else list(text)
        allowed, disallowed = specials.resolve(allowed_special, disallowed_special)
        if not isinstance(disallowed, frozenset):
            disallowed = frozenset(disallowed)  # TypeError for None, as in tiktoken
        # Every text is checked before any is encoded; the first fault is raised.
        # A text that holds no special token's start needs no check, unless
        # disallowed_special names other strings, which also raise; the texts
        # that hold one are found in one native pass where the special tokens
        # share their start.
        check_every = bool(disallowed) and not specials.frozen.issuperset(disallowed)
        marker = specials.encode_marker
        if check_every or marker is None:
            held = [
                i
                for i, item in enumerate(texts)
                if type(item) is not str or check_every or specials.may_be_in(item)
            ]
        else:
            held = self._tok._texts_holding_marker(texts, marker)
        plain = [True] * len(texts)
        for k, i in enumerate(held):
            if i > k:  # a text before this one needed no check
                require_set(allowed, specials.texts)
            specials.check(texts[i], allowed, disallowed)
            plain[i] = False
        if len(held) < len(texts):
            require_set(allowed, specials.texts)
        if not held or not specials.frozen.intersection(allowed):
            return self._encode_texts(texts, num_threads)
        # Cut the texts at their special tokens and encode all ordinary parts at once.
        layouts = [
            None if is_plain else specials.segments(t, allowed) for t, is_plain in zip(texts, plain)
        ]
        ordinary: list[str] = []
        for t, layout in zip(texts, layouts):
            if layout is None:
                ordinary.append(t)
            else:
                ordinary += [part for part in layout if not isinstance(part, int)]
        encoded = iter(self._encode_texts(ordinary, num_threads))
        results = []
        for layout in layouts:
            if layout is None:
                results.append(next(encoded))
                continue
            ids: list[int] = []
            for part in layout:
                if isinstance(part, int):
                    ids.append(part)
                else:
                    ids += next(encoded)
            results.append(ids)
        return results

    def encode_with_unstable(
        self,
        text: str,
        *,
        allowed_special: AllowedSpecial = set(),  # noqa: B006
        disallowed_special: DisallowedSpecial = "all",
    ) -> tuple[list[int], list[list[int]]]:
        """The ids the text's end cannot change, and the id sequences that may follow
        them once more text is appended (in no particular order).

        decode_bytes(stable) is a prefix of the text's bytes; decode_bytes(stable + c)
        starts with them for each completion c. An interface tiktoken itself calls
        unstable.

        >>> stable, completions = enc.encode_with_unstable("hello world")
        >>> stable, [2375] in completions
        ([24912], True)"""
        allowed = self._specials.check(
            text, allowed_special, disallowed_special, require_allowed_set=False
        )
        return _unstable.encode_with_unstable(self, text, allowed)

    def encode_single_token(self, text_or_bytes: str | bytes) -> int:
        """The id of the token whose bytes (or text, special tokens included) these
        are; KeyError when no token has them.

        >>> enc.encode_single_token("hello"), enc.encode_single_token("<|endoftext|>")
        (24912, 199999)"""
        if isinstance(text_or_bytes, str):
            data = text_or_bytes.encode("utf-8")
        else:
            data = require_bytes(text_or_bytes)
        if data:
            ids = self._bpe.encode_via_backtracking(data)
            if len(ids) == 1:
                return ids[0]
            # A token merging never reaches is still a token.
            if len(ids) > 1 and self._tables is None and data in self._mergeable_ranks:
                return self._mergeable_ranks[data]
        try:
            token: str | None = data.decode("utf-8")
        except UnicodeDecodeError:
            token = None
        if token is not None and token in self._specials.ids:
            return self._specials.ids[token]
        raise KeyError(data)

    def _encode_single_piece(self, text_or_bytes: str | bytes) -> list[int]:
        """The ids of these bytes merged as one piece, with no pattern split and no
        special tokens."""
        if isinstance(text_or_bytes, str):
            data = text_or_bytes.encode("utf-8")
        else:
            data = require_bytes(text_or_bytes)
        ids = self._bpe.encode_via_backtracking(data)
        # Merging reaches every token of the compiled vocabularies, each as itself.
        if len(ids) > 1 and self._tables is None and data in self._mergeable_ranks:
            return [self._mergeable_ranks[data]]
        return ids

    def _encode_only_native_bpe(self, text: str) -> list[int]:
        """encode_ordinary with the pattern split done in Python."""
        ids = []
        for piece in _unstable.pattern_pieces(self, text):
            ids += self._encode_single_piece(piece)
        return ids

    def _encode_bytes(self, text: bytes) -> list[int]:
        return _unstable.encode_bytes(self, text)

    # ====================
    # Counting and cutting
    # ====================

    def count(
        self,
        text: str,
        *,
        allowed_special: AllowedSpecial = set(),  # noqa: B006
        disallowed_special: DisallowedSpecial = "all",
    ) -> int:
        """len(encode(text, ...)), without making the list.

        >>> enc.count("hello world"), enc.count("<|endoftext|>", allowed_special="all")
        (2, 1)"""
        count = self._tok.count
        if self._is_plain(text, allowed_special, disallowed_special):
            require_set(self._specials.resolve(allowed_special, ())[0], self._specials.texts)
            return retry_without_surrogates(count, text)
        allowed = self._specials.check(text, allowed_special, disallowed_special)
        parts = self._specials.segments(text, allowed)
        return sum(
            1 if isinstance(part, int) else retry_without_surrogates(count, part) for part in parts
        )

    def count_till_limit(
        self,
        text: str,
        limit: int,
        *,
        allowed_special: AllowedSpecial = set(),  # noqa: B006
        disallowed_special: DisallowedSpecial = "all",
    ) -> int | None:
        """The token count of the text if it is at most `limit`, else None; stops
        encoding once the limit is passed.

        >>> enc.count_till_limit("hello world", 5), enc.count_till_limit("hello world", 1)
        (2, None)"""
        limit = operator.index(limit)
        if limit < 0:
            raise ValueError(f"limit must be at least 0, not {limit}")
        specials = self._specials
        if self._is_plain(text, allowed_special, disallowed_special):
            require_set(specials.resolve(allowed_special, ())[0], specials.texts)
            parts: list[Segment] = [text]
        else:
            allowed = specials.check(text, allowed_special, disallowed_special)
            parts = specials.segments(text, allowed)
        total = 0
        for part in parts:
            if isinstance(part, int):
                total += 1
                if total > limit:
                    return None
                continue
            count = functools.partial(_count_till_limit, self._tok, limit - total)
            n = retry_without_surrogates(count, part)
            if n is None:
                return None
            total += n
        return total

    def truncate(
        self,
        text: str,
        max_tokens: int,
        *,
        allowed_special: AllowedSpecial = set(),  # noqa: B006
        disallowed_special: DisallowedSpecial = "all",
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

        def encode(t: str) -> list[int]:
            return self.encode(
                t, allowed_special=allowed_special, disallowed_special=disallowed_special
            )

        ids = encode(text)
        if len(ids) <= max_tokens:
            return text, ids
        for k in range(max_tokens, 0, -1):
            try:
                prefix = self.decode_bytes(ids[:k]).decode("utf-8")
            except UnicodeDecodeError:
                continue
            if encode(prefix) == ids[:k]:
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
        return self._decoder.decode_bytes(tokens)

    def decode(self, tokens: Sequence[int], errors: str = "replace") -> str:
        """The text of the ids: decode_bytes decoded as UTF-8 with `errors` ("replace":
        a character cut apart becomes U+FFFD; "strict" raises for it).

        >>> enc.decode([24912, 2375])
        'hello world'"""
        return self._decoder.decode_bytes(tokens).decode("utf-8", errors=errors)

    def decode_single_token_bytes(self, token: int) -> bytes:
        """The bytes of one token, special tokens included; KeyError for an id that
        names no token.

        >>> enc.decode_single_token_bytes(2375)
        b' world'"""
        return self._decoder.decode_single_token_bytes(token)

    def decode_tokens_bytes(self, tokens: Sequence[int]) -> list[bytes]:
        """The bytes of each id, one entry per id.

        >>> enc.decode_tokens_bytes([24912, 2375])
        [b'hello', b' world']"""
        return [self._decoder.decode_single_token_bytes(token) for token in tokens]

    def decode_with_offsets(self, tokens: Sequence[int]) -> tuple[str, list[int]]:
        """The text of the ids and, for each id, the index of the character its bytes
        start in (the character it cuts into, when it starts inside one). Bytes that
        are not valid UTF-8 raise UnicodeDecodeError.

        >>> enc.decode_with_offsets([24912, 2375])
        ('hello world', [0, 5])"""
        return decoding.decode_with_offsets(self.decode_tokens_bytes(tokens))

    def _id_lists(self, batch: Sequence[Sequence[int]]) -> list[list[int]]:
        lists = []
        for tokens in batch:
            if type(tokens) is not list:
                require_id_sequence(tokens)
                tokens = list(tokens)
            lists.append(tokens)
        return lists

    def decode_batch(
        self, batch: Sequence[Sequence[int]], *, errors: str = "replace", num_threads: int = 8
    ) -> list[str]:
        """decode of each id list.

        >>> enc.decode_batch([[24912], [2375]])
        ['hello', ' world']"""
        check_threads(num_threads)
        lists = self._id_lists(batch)
        if lists and not isinstance(errors, str):
            # What decode of the first list raises, which the native decoder never reaches.
            self.decode(lists[0], errors)
        texts = self._decoder.decode_texts(lists, num_threads)
        return [
            self.decode(tokens, errors) if text is None else text
            for tokens, text in zip(lists, texts)
        ]

    def decode_bytes_batch(
        self, batch: Sequence[Sequence[int]], *, num_threads: int = 8
    ) -> list[bytes]:
        """decode_bytes of each id list.

        >>> enc.decode_bytes_batch([[24912], [2375]])
        [b'hello', b' world']"""
        check_threads(num_threads)
        lists = self._id_lists(batch)
        texts = self._decoder.decode_texts(lists, num_threads)
        return [
            self.decode_bytes(tokens) if text is None else text.encode("utf-8")
            for tokens, text in zip(lists, texts)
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
    def _token_lengths(self) -> dict[int, int]:
        """The length in bytes of each ordinary token, by id."""
        return {rank: len(token) for token, rank in self._mergeable_ranks.items()}

    @functools.cached_property
    def _sorted_token_ids(self) -> list[int]:
        ranks = self._mergeable_ranks
        return [ranks[token] for token in self._sorted_token_bytes]

    @functools.cached_property
    def _mergeable_ranks(self) -> dict[bytes, int]:
        # Compiled encodings read their ranks from the native tables on first use.
        assert self._tables is not None
        return _native.compiled_ranks(self._tables)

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
        return self._specials.texts

    def is_special_token(self, token: int) -> bool:
        """True when the id is one of the special tokens.

        >>> enc.is_special_token(199999), enc.is_special_token(24912)
        (True, False)"""
        assert isinstance(token, int)
        return token in self._specials.decoder

    @property
    def n_vocab(self) -> int:
        """max_token_value + 1.

        >>> enc.n_vocab
        200019"""
        return self.max_token_value + 1

    # ====================
    # Pickling
    # ====================

    def _arguments(self) -> dict[str, Any]:
        return {
            "name": self.name,
            "pat_str": self._pat_str,
            "mergeable_ranks": self._mergeable_ranks,
            "special_tokens": self._special_tokens,
        }

    def __reduce__(self) -> tuple[Any, ...]:
        # By the constructor's arguments, with every protocol. registry.py pickles
        # the encodings get_encoding made by their name instead.
        return _from_arguments, (type(self), self._arguments())

    def __getstate__(self) -> object:
        return self._arguments()

    def __setstate__(self, value: dict[str, Any] | str) -> None:
        if isinstance(value, str):
            # A pickle of quillon 0.1's form, which stored an encoding of
            # get_encoding as its name alone.
            assert encoding_by_name is not None, "quillon.tiktoken.registry sets it"
            value = encoding_by_name(value)._arguments()
        Encoding.__init__(self, **value)
