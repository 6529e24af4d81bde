"""Encoding: the output of a tokenizer for one input, with the interface of `tokenizers.Encoding`.

An Encoding holds, per token, its id, type id, token string, character offsets, word index,
special-token and attention flags, plus the encodings that truncation cut off (`overflowing`)
and the token range of each input sequence. It is made cheaply from a model's ids alone:

    >>> enc = Encoding.from_model([31373, 995], resolve=lambda: (
    ...     ["hello", "Ġworld"], [(0, 5), (5, 11)], [0, 1]))
    >>> enc.ids
    [31373, 995]
    >>> enc.tokens, enc.word_ids
    (['hello', 'Ġworld'], [0, 1])
    >>> enc.char_to_token(7), enc.token_to_chars(1)
    (1, (5, 11))

Tokens, offsets, word ids, the type ids and masks, and the overflowing parts a merge combines
are computed on first use only, and stay lazy through truncation, post-processing and padding,
so a caller that reads only `ids` never pays for them.

Internal lists are never changed in place once stored (operations build fresh ones), so
encodings and the lazy computations share them freely; getters return copies, as
tokenizers' do.
"""

from __future__ import annotations

import operator
import warnings
from collections.abc import Callable, Iterable
from typing import Any

__all__ = ["Encoding"]

Offsets = tuple[int, int]
# (tokens, offsets, word_ids): the three per-token fields that may be computed lazily.
Triple = tuple[list[str], list[Offsets], list[int | None]]

_U32_MAX = 2**32 - 1


def _usize(value) -> int:
    """An unsigned index or length, checked as tokenizers' bindings check theirs."""
    value = operator.index(value)
    if value < 0:
        raise OverflowError("can't convert negative int to unsigned")
    return value


def _u32(value) -> int:
    value = operator.index(value)
    if value < 0:
        raise OverflowError("can't convert negative int to unsigned")
    if value > _U32_MAX:
        raise OverflowError("number too large to fit in target type")
    return value


def _direction(value) -> str:
    if value not in ("right", "left"):
        raise ValueError(f"Unknown `direction`: `{value}`. Use one of `left` or `right`")
    return value


def _memo(compute: Callable[[], Any]) -> Callable[[], Any]:
    """`compute`, evaluated at most once."""
    cell: list = []

    def get():
        if not cell:
            cell.append(compute())
        return cell[0]

    return get


def _checked(compute: Callable[[], Triple], length: int) -> Callable[[], Triple]:
    """A caller's resolve(): evaluated at most once, as lists, checked against the ids."""

    def get() -> Triple:
        tokens, offsets, words = (v if type(v) is list else list(v) for v in compute())
        if not len(tokens) == len(offsets) == len(words) == length:
            raise ValueError(
                f"Encoding: resolve() gave {len(tokens)} tokens, {len(offsets)} offsets and "
                f"{len(words)} word ids for {length} ids"
            )
        return tokens, offsets, words

    return _memo(get)


# A per-token mask (type ids, special tokens, attention): a list; None when every value is
# the field's fill (0, 0 and 1); or a _memo callable that computes the list on first use.
Mask = list[int] | Callable[[], list[int]] | None


def _values(mask: Mask, n: int, fill: int) -> list[int]:
    if mask is None:
        return [fill] * n
    if type(mask) is list:
        return mask
    return mask()  # type: ignore[operator]


def _sliced(mask: Mask, start: int, stop: int) -> Mask:
    if mask is None:
        return None
    if type(mask) is list:
        return mask[start:stop]
    return _memo(lambda: mask()[start:stop])  # type: ignore[operator]


def _joined(parts: list[tuple[Mask, int]], fill: int) -> Mask:
    """The masks of consecutive parts, each (mask, number of tokens), as one (deferred)."""
    for mask, _ in parts:
        if mask is not None:
            break
    else:
        return None

    def join() -> list[int]:
        out: list[int] = []
        for mask, n in parts:
            out += _values(mask, n, fill)
        return out

    return _memo(join)


class Encoding:
    """The result of encoding one input (a sequence or a pair), as `tokenizers.Encoding`.

    >>> enc = Encoding.from_model([1, 2, 3], ["a", "b", "c"], [(0, 1), (1, 2), (2, 3)], [0, 0, 1])
    >>> len(enc), enc.word_to_tokens(0), enc.word_to_chars(1)
    (3, (0, 2), (2, 3))
    >>> enc.pad(5, pad_id=0)
    >>> enc.ids, enc.attention_mask
    ([1, 2, 3, 0, 0], [1, 1, 1, 0, 0])
    """

    __slots__ = (
        "_ids", "_type_ids", "_special", "_attention",
        "_tokens", "_offsets", "_words", "_resolve",
        "_overflowing", "_ranges",
    )

    def __init__(self) -> None:
        self._ids: list[int] = []
        self._type_ids: Mask = None
        self._special: Mask = None
        self._attention: Mask = None
        # All three lists, or all three None and _resolve (a _memo callable) gives them.
        self._tokens: list[str] | None = []
        self._offsets: list[Offsets] | None = []
        self._words: list[int | None] | None = []
        self._resolve: Callable[[], Triple] | None = None
        # A list of encodings this one owns, or a _memo callable giving a list shared with
        # others (never changed in place: _own_overflowing copies it first).
        self._overflowing: list[Encoding] | Callable[[], list[Encoding]] = []
        # sequence id -> (start, end) token range; empty: one sequence over all tokens.
        self._ranges: dict[int, tuple[int, int]] = {}

    # ---------------------------------------------------------------- construction

    @classmethod
    def from_model(
        cls,
        ids: list[int],
        tokens: list[str] | None = None,
        offsets: list[Offsets] | None = None,
        word_ids: list[int | None] | None = None,
        *,
        resolve: Callable[[], Triple] | None = None,
    ) -> Encoding:
        """The raw model output of one sequence: type ids 0, attention 1, no special tokens.

        Takes ownership of the lists given. When tokens, offsets or word ids are None,
        `resolve()` returns (tokens, offsets, word_ids) on first use; the ones given win.

        >>> Encoding.from_model([5, 6], ["x", "y"], [(0, 1), (1, 2)], [0, 1]).tokens
        ['x', 'y']
        """
        enc = cls.__new__(cls)
        enc._ids = ids if type(ids) is list else list(ids)
        enc._type_ids = enc._special = enc._attention = None
        enc._overflowing = []
        enc._ranges = {}
        if tokens is not None and offsets is not None and word_ids is not None:
            if not len(tokens) == len(offsets) == len(word_ids) == len(enc._ids):
                raise ValueError(
                    f"Encoding.from_model: {len(enc._ids)} ids, {len(tokens)} tokens, "
                    f"{len(offsets)} offsets and {len(word_ids)} word ids"
                )
            enc._tokens, enc._offsets, enc._words = list(tokens), list(offsets), list(word_ids)
            enc._resolve = None
            return enc
        if resolve is None:
            raise ValueError(
                "Encoding.from_model: tokens, offsets and word_ids are needed, or resolve"
            )
        if tokens is not None or offsets is not None or word_ids is not None:
            compute = resolve

            def resolve() -> Triple:
                t, o, w = compute()
                return (t if tokens is None else tokens, o if offsets is None else offsets,
                        w if word_ids is None else word_ids)

        enc._tokens = enc._offsets = enc._words = None
        enc._resolve = _checked(resolve, len(enc._ids))
        return enc

    @classmethod
    def _make(
        cls,
        ids: list[int],
        type_ids: Mask,
        special: Mask,
        attention: Mask,
        triple: Triple | None,
        resolve: Callable[[], Triple] | None,
        overflowing: list[Encoding],
        ranges: dict[int, tuple[int, int]],
    ) -> Encoding:
        """An encoding of these fields; `resolve` (a _memo) gives the triple when it is None."""
        enc = cls.__new__(cls)
        enc._ids, enc._type_ids, enc._special, enc._attention = ids, type_ids, special, attention
        enc._set_triple(triple, resolve)
        enc._overflowing = overflowing
        enc._ranges = ranges
        return enc

    def _clone(self) -> Encoding:
        """A copy sharing the (never mutated) lists; overflowing encodings are cloned too."""
        enc = Encoding.__new__(Encoding)
        enc._ids, enc._type_ids = self._ids, self._type_ids
        enc._special, enc._attention = self._special, self._attention
        enc._tokens, enc._offsets, enc._words = self._tokens, self._offsets, self._words
        enc._resolve = self._resolve
        over = self._overflowing
        enc._overflowing = [o._clone() for o in over] if type(over) is list else over
        enc._ranges = dict(self._ranges)
        return enc

    def _overflowing_list(self) -> list[Encoding]:
        """The overflowing encodings, to read only."""
        over = self._overflowing
        return over if type(over) is list else over()  # type: ignore[operator, return-value]

    def _own_overflowing(self) -> list[Encoding]:
        """The overflowing encodings, owned by this one so that they may be changed."""
        over = self._overflowing
        if type(over) is not list:
            self._overflowing = over = [o._clone() for o in over()]  # type: ignore[operator]
        return over  # type: ignore[return-value]

    # ---------------------------------------------------------------- lazy fields

    def _triple(self) -> Triple:
        """(tokens, offsets, word ids), computed now if they were lazy."""
        if self._tokens is None:
            self._tokens, self._offsets, self._words = self._resolve()  # type: ignore[misc]
            self._resolve = None
        return self._tokens, self._offsets, self._words  # type: ignore[return-value]

    def _source(self) -> Callable[[], Triple]:
        """A callable giving this encoding's current (tokens, offsets, word ids)."""
        if self._tokens is not None:
            triple = (self._tokens, self._offsets, self._words)
            return lambda: triple  # type: ignore[return-value]
        return self._resolve  # type: ignore[return-value]

    def _derive(
        self, transform: Callable[[Triple], Triple]
    ) -> tuple[Triple | None, Callable[[], Triple] | None]:
        """`transform` of this encoding's triple: done now if it is known, else deferred."""
        if self._tokens is not None:
            return transform((self._tokens, self._offsets, self._words)), None  # type: ignore
        source = self._resolve
        return None, _memo(lambda: transform(source()))  # type: ignore[misc]

    def _set_triple(self, triple: Triple | None, resolve: Callable[[], Triple] | None) -> None:
        if triple is not None:
            self._tokens, self._offsets, self._words = triple
            self._resolve = None
        else:
            self._tokens = self._offsets = self._words = None
            self._resolve = resolve

    def _type_list(self) -> list[int]:
        t = self._type_ids
        if t is None or type(t) is list:
            return _values(t, len(self._ids), 0)
        self._type_ids = t = t()  # type: ignore[operator]
        return t

    def _special_list(self) -> list[int]:
        s = self._special
        if s is None or type(s) is list:
            return _values(s, len(self._ids), 0)
        self._special = s = s()  # type: ignore[operator]
        return s

    def _attention_list(self) -> list[int]:
        a = self._attention
        if a is None or type(a) is list:
            return _values(a, len(self._ids), 1)
        self._attention = a = a()  # type: ignore[operator]
        return a

    # ---------------------------------------------------------------- properties

    @property
    def ids(self) -> list[int]:
        """The token ids."""
        return self._ids.copy()

    @property
    def type_ids(self) -> list[int]:
        """The type id of each token (0 for a first sequence, usually 1 for a pair's second)."""
        t = self._type_ids
        return [0] * len(self._ids) if t is None else self._type_list().copy()

    @property
    def tokens(self) -> list[str]:
        """The token strings."""
        return self._triple()[0].copy()

    @property
    def offsets(self) -> list[Offsets]:
        """(start, end) character offsets of each token in its input sequence."""
        return self._triple()[1].copy()

    @property
    def word_ids(self) -> list[int | None]:
        """The word index of each token in its sequence; None for special and pad tokens."""
        return self._triple()[2].copy()

    @property
    def words(self) -> list[int | None]:
        """Deprecated alias of `word_ids`."""
        warnings.warn(
            "Deprecated in 0.9.4: Encoding.words is deprecated, please use Encoding.word_ids "
            "instead.",
            DeprecationWarning,
            stacklevel=2,
        )
        return self.word_ids

    @property
    def attention_mask(self) -> list[int]:
        """1 for each token to attend to, 0 for padding."""
        a = self._attention
        return [1] * len(self._ids) if a is None else self._attention_list().copy()

    @property
    def special_tokens_mask(self) -> list[int]:
        """1 for each special token added by post-processing or padding, else 0."""
        s = self._special
        return [0] * len(self._ids) if s is None else self._special_list().copy()

    @property
    def overflowing(self) -> list[Encoding]:
        """The parts that truncation cut off, each an Encoding of its own."""
        return [o._clone() for o in self._overflowing_list()]

    @property
    def n_sequences(self) -> int:
        """The number of input sequences this encoding represents."""
        return len(self._ranges) or 1

    @property
    def sequence_ids(self) -> list[int | None]:
        """The index of the input sequence of each token; None for added tokens."""
        n = len(self._ids)
        ranges = self._ranges
        if not ranges:
            return [0] * n
        out: list[int | None] = [None] * n
        for seq in range(len(ranges)):
            start, end = ranges.get(seq, (0, n))
            end = min(end, n)
            if start < end:
                out[start:end] = [seq] * (end - start)
        return out

    def __len__(self) -> int:
        return len(self._ids)

    def __repr__(self) -> str:
        return (
            f"Encoding(num_tokens={len(self._ids)}, attributes=[ids, type_ids, tokens, offsets, "
            "attention_mask, special_tokens_mask, overflowing])"
        )

    def __copy__(self) -> Encoding:
        return self._clone()

    def __reduce__(self):
        tokens, offsets, words = self._triple()
        return (
            _rebuild,
            (self._ids, self._type_list(), self._special_list(), self._attention_list(),
             tokens, offsets, words,
             self._overflowing_list(), self._ranges),
        )

    # ---------------------------------------------------------------- mappings

    def _range(self, sequence_index: int) -> tuple[int, int]:
        return self._ranges.get(sequence_index, (0, len(self._ids)))

    def token_to_sequence(self, token_index: int) -> int | None:
        """The index of the sequence that holds the token, or None.

        >>> Encoding.from_model([7], ["a"], [(0, 1)], [0]).token_to_sequence(0)
        0
        """
        token_index = _usize(token_index)
        if token_index > len(self._ids):
            return None
        if not self._ranges:
            return 0
        for seq, (start, end) in self._ranges.items():
            if start <= token_index < end:
                return seq
        return None

    def token_to_chars(self, token_index: int) -> Offsets | None:
        """The (start, end) offsets of the token in its sequence, or None."""
        token_index = _usize(token_index)
        if self.token_to_sequence(token_index) is None:
            return None
        offsets = self._triple()[1]
        return offsets[token_index] if token_index < len(offsets) else None

    def token_to_word(self, token_index: int) -> int | None:
        """The index of the word that holds the token in its sequence, or None."""
        token_index = _usize(token_index)
        if self.token_to_sequence(token_index) is None:
            return None
        words = self._triple()[2]
        return words[token_index] if token_index < len(words) else None

    def char_to_token(self, char_pos: int, sequence_index: int = 0) -> int | None:
        """The index of the token that holds the character of the given sequence, or None."""
        char_pos = _usize(char_pos)
        start, end = self._range(_usize(sequence_index))
        offsets = self._triple()[1]
        if end > len(offsets):
            return None
        for i in range(start, end):
            o = offsets[i]
            if o[0] <= char_pos < o[1]:
                return i
        return None

    def char_to_word(self, char_pos: int, sequence_index: int = 0) -> int | None:
        """The index of the word that holds the character of the given sequence, or None."""
        token = self.char_to_token(char_pos, sequence_index)
        return None if token is None else self.token_to_word(token)

    def word_to_tokens(self, word_index: int, sequence_index: int = 0) -> tuple[int, int] | None:
        """The (start, end) token range of the word in the given sequence, or None."""
        word_index = _usize(word_index)
        start, end = self._range(_usize(sequence_index))
        words = self._triple()[2]
        if end > len(words) or start > end:
            return None
        first = last = None
        for i in range(start, end):
            w = words[i]
            if w is None:
                continue
            if w > word_index:
                break
            if w == word_index:
                if first is None:
                    first = i
                last = i + 1
        return None if first is None else (first, last)  # type: ignore[return-value]

    def word_to_chars(self, word_index: int, sequence_index: int = 0) -> Offsets | None:
        """The (start, end) character span of the word in the given sequence, or None."""
        span = self.word_to_tokens(word_index, sequence_index)
        if span is None:
            return None
        offsets = self._triple()[1]
        return (offsets[span[0]][0], offsets[span[1] - 1][1])

    # ---------------------------------------------------------------- changes

    def set_sequence_id(self, sequence_id: int) -> None:
        """Marks every token as belonging to the given sequence."""
        self._ranges[_usize(sequence_id)] = (0, len(self._ids))

    def _set_type_ids(self, type_id: int) -> None:
        self._type_ids = None if type_id == 0 else [type_id] * len(self._ids)

    def pad(
        self,
        length: int,
        *,
        direction: str = "right",
        pad_id: int = 0,
        pad_type_id: int = 0,
        pad_token: str = "[PAD]",
    ) -> None:
        """Pads to `length` tokens (and each overflowing part likewise), in place.

        >>> enc = Encoding.from_model([9], ["a"], [(0, 1)], [0])
        >>> enc.pad(3, direction="left", pad_id=1, pad_token="<pad>")
        >>> enc.ids, enc.tokens, enc.special_tokens_mask
        ([1, 1, 9], ['<pad>', '<pad>', 'a'], [1, 1, 0])
        """
        length = _usize(length)
        direction = _direction(direction)
        pad_id, pad_type_id = _u32(pad_id), _u32(pad_type_id)
        if not isinstance(pad_token, str):
            raise TypeError(f"'{type(pad_token).__name__}' object is not an instance of 'str'")
        self._pad(length, direction == "left", pad_id, pad_type_id, pad_token)

    def _pad(self, length: int, left: bool, pad_id: int, pad_type_id: int, pad_token: str) -> None:
        over = self._overflowing
        if type(over) is list:
            for o in over:
                o._pad(length, left, pad_id, pad_type_id, pad_token)
        elif length:
            def padded_parts() -> list[Encoding]:
                parts = [o._clone() for o in over()]  # type: ignore[operator]
                for o in parts:
                    o._pad(length, left, pad_id, pad_type_id, pad_token)
                return parts

            self._overflowing = _memo(padded_parts)
        n = len(self._ids)
        if n >= length:
            return
        k = length - n
        type_ids, special, attention = self._type_ids, self._special, self._attention
        if left:
            def padded(t: Triple) -> Triple:
                return ([pad_token] * k + t[0], [(0, 0)] * k + t[1], [None] * k + t[2])

            self._ids = [pad_id] * k + self._ids
            self._type_ids = _memo(lambda: [pad_type_id] * k + _values(type_ids, n, 0))
            self._special = _memo(lambda: [1] * k + _values(special, n, 0))
            self._attention = _memo(lambda: [0] * k + _values(attention, n, 1))
            self._ranges = {s: (a + k, b + k) for s, (a, b) in self._ranges.items()}
        else:
            def padded(t: Triple) -> Triple:
                return (t[0] + [pad_token] * k, t[1] + [(0, 0)] * k, t[2] + [None] * k)

            self._ids = self._ids + [pad_id] * k
            self._type_ids = _memo(lambda: _values(type_ids, n, 0) + [pad_type_id] * k)
            self._special = _memo(lambda: _values(special, n, 0) + [1] * k)
            self._attention = _memo(lambda: _values(attention, n, 1) + [0] * k)
        self._set_triple(*self._derive(padded))

    def truncate(self, max_length: int, stride: int = 0, direction: str = "right") -> None:
        """Keeps `max_length` tokens, in place; the rest become `overflowing` parts.

        Each overflowing part repeats the last `stride` tokens of the part before it. The
        sequence ranges are lost: the result represents one sequence.

        >>> enc = Encoding.from_model([1, 2, 3, 4, 5], list("abcde"),
        ...                           [(i, i + 1) for i in range(5)], [0, 1, 2, 3, 4])
        >>> enc.truncate(3, stride=1)
        >>> enc.ids, [o.ids for o in enc.overflowing]
        ([1, 2, 3], [[3, 4, 5]])
        """
        max_length, stride = _usize(max_length), _usize(stride)
        if direction not in ("right", "left"):
            raise ValueError(f"Invalid truncation direction value : {direction}")
        self._truncate(max_length, stride, direction == "left")

    def _truncate(self, max_length: int, stride: int, left: bool) -> None:
        n = len(self._ids)
        if max_length >= n:
            return
        if max_length == 0:
            whole = Encoding.__new__(Encoding)
            for name in Encoding.__slots__:
                setattr(whole, name, getattr(self, name))
            Encoding.__init__(self)
            self._overflowing = [whole]
            return
        if stride >= max_length:
            raise ValueError(
                f"`stride` must be strictly less than `max_len={max_length}` (note that "
                "`max_len` may be shorter than the max length of the original model, as it "
                "subtracts the number of special characters"
            )
        step = max_length - stride
        parts: list[tuple[int, int]] = []
        if left:
            for stop in range(n, 0, -step):
                start = max(stop - max_length, 0)
                parts.append((start, stop))
                if start == 0:
                    break
        else:
            for start in range(0, n, step):
                stop = min(start + max_length, n)
                parts.append((start, stop))
                if stop == n:
                    break
        ids, type_ids = self._ids, self._type_ids
        special, attention = self._special, self._attention
        known = self._tokens is not None
        source = self._resolve
        triple = (self._tokens, self._offsets, self._words)

        def piece(start: int, stop: int) -> Encoding:
            def cut(t: Triple) -> Triple:
                return (t[0][start:stop], t[1][start:stop], t[2][start:stop])

            return Encoding._make(
                ids[start:stop],
                _sliced(type_ids, start, stop),
                _sliced(special, start, stop),
                _sliced(attention, start, stop),
                cut(triple) if known else None,  # type: ignore[arg-type]
                None if known else _memo(lambda: cut(source())),  # type: ignore[misc]
                [],
                {},
            )

        first = piece(*parts[0])
        for name in Encoding.__slots__:
            setattr(self, name, getattr(first, name))
        self._overflowing = [piece(a, b) for a, b in parts[1:]]

    @staticmethod
    def merge(encodings: Iterable[Encoding], growing_offsets: bool = True) -> Encoding:
        """One encoding made of the given ones in order (overflowing parts combined).

        With `growing_offsets`, each encoding's offsets continue from the last offset before it.

        >>> a = Encoding.from_model([1], ["a"], [(0, 1)], [0])
        >>> b = Encoding.from_model([2], ["b"], [(0, 1)], [0])
        >>> Encoding.merge([a, b]).offsets
        [(0, 1), (1, 2)]
        """
        if not isinstance(growing_offsets, bool):
            raise TypeError(
                f"'{type(growing_offsets).__name__}' object is not an instance of 'bool'"
            )
        parts = list(encodings)
        for enc in parts:
            if not isinstance(enc, Encoding):
                raise TypeError(f"'{type(enc).__name__}' object is not an instance of 'Encoding'")
        if not any(enc._overflowing for enc in parts):
            return _concatenated(parts, growing_offsets)
        if len(parts) > 16:
            # Each merge below defers on the one before; computing the parts' fields now
            # keeps those chains short.
            for enc in parts:
                enc._triple()
                enc._type_list(), enc._special_list(), enc._attention_list()
        merged = Encoding()
        for enc in parts:
            # A copy: the combined overflowing parts are made from it when first read.
            merged = _merged(merged, enc._clone(), growing_offsets)
        return merged


def _merged(a: Encoding, b: Encoding, growing: bool) -> Encoding:
    """`a` then `b`; their overflowing parts combine as tokenizers combines them (each of a's
    with b and with each of b's, then a with each of b's), when first read. Neither `a` nor
    `b` may change afterwards."""
    whole = _concatenated([a, b], growing)
    if a._overflowing or b._overflowing:

        def combined() -> list[Encoding]:
            out: list[Encoding] = []
            theirs = b._overflowing_list()
            for mine in a._overflowing_list():
                out.append(_merged(mine, b, growing))
                out.extend(_merged(mine, other, growing) for other in theirs)
            out.extend(_merged(a, other, growing) for other in theirs)
            return out

        whole._overflowing = _memo(combined)
    return whole


def _concatenated(parts: list[Encoding], growing: bool) -> Encoding:
    """The parts one after another, without their overflowing parts."""
    if len(parts) == 1:
        enc = parts[0]
        return Encoding._make(enc._ids, enc._type_ids, enc._special, enc._attention,
                              None if enc._tokens is None else enc._triple(), enc._resolve,
                              [], dict(enc._ranges))
    ids: list[int] = []
    ranges: dict[int, tuple[int, int]] = {}
    types, specials, attentions = [], [], []
    known = True
    for enc in parts:
        n = len(ids)
        if enc._ranges:
            for seq, (a, b) in enc._ranges.items():
                ranges[seq] = (a + n, b + n)
        ids += enc._ids
        m = len(ids) - n
        types.append((enc._type_ids, m))
        specials.append((enc._special, m))
        attentions.append((enc._attention, m))
        if enc._tokens is None:
            known = False
    if known:
        triple = _joined_triples(
            [(enc._tokens, enc._offsets, enc._words) for enc in parts], growing)  # type: ignore
        resolve = None
    else:
        sources = [enc._source() for enc in parts]
        triple = None
        resolve = _memo(lambda: _joined_triples([s() for s in sources], growing))
    return Encoding._make(ids, _joined(types, 0), _joined(specials, 0), _joined(attentions, 1),
                          triple, resolve, [], ranges)


def _joined_triples(triples: list[Triple], growing: bool) -> Triple:
    if len(triples) == 1:
        return triples[0]
    tokens: list[str] = []
    offsets: list[Offsets] = []
    words: list[int | None] = []
    for t, o, w in triples:
        tokens += t
        words += w
        shift = offsets[-1][1] if growing and offsets else 0
        offsets += [(s + shift, e + shift) for s, e in o] if shift else o
    return tokens, offsets, words


def _rebuild(ids, type_ids, special, attention, tokens, offsets, words, overflowing, ranges):
    return Encoding._make(ids, type_ids, special, attention, (tokens, offsets, words), None,
                          [o._clone() for o in overflowing], dict(ranges))
