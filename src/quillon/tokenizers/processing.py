"""Post-processing, truncation and padding of encodings, as `tokenizers` applies them.

A tokenizer file's "post_processor", "truncation" and "padding" become plain components here:

    >>> from quillon.tokenizers.encoding import Encoding
    >>> bert = post_processor_from_json(
    ...     {"type": "BertProcessing", "sep": ["[SEP]", 102], "cls": ["[CLS]", 101]})
    >>> raw = Encoding.from_model([7592, 2088], ["hello", "world"], [(0, 5), (6, 11)], [0, 1])
    >>> enc = finish(raw, None, add_special_tokens=True, post_processor=bert,
    ...              truncation=truncation_from_kwargs(3, added_tokens=2))
    >>> enc.tokens, [o.tokens for o in enc.overflowing]
    (['[CLS]', 'hello', '[SEP]'], [['[CLS]', 'world', '[SEP]']])
    >>> pad_batch([enc], padding_from_kwargs(length=4, pad_token="[PAD]"))
    >>> enc.ids, enc.attention_mask
    ([101, 7592, 102, 0], [1, 1, 1, 0])

The order is tokenizers': `finish` truncates (leaving room for the special tokens the
post-processor adds) and then post-processes; `pad_batch` pads, to a fixed length or to the
longest encoding of the batch. Every malformed setting raises ValueError naming its place.
"""

from __future__ import annotations

import dataclasses
import warnings
from typing import Any

from .encoding import Encoding, Triple, _memo, _u32, _usize, _values

__all__ = [
    "BertProcessing",
    "ByteLevel",
    "Padding",
    "PostProcessor",
    "RobertaProcessing",
    "Sequence",
    "TemplateProcessing",
    "Truncation",
    "finish",
    "pad_batch",
    "padding_from_json",
    "padding_from_kwargs",
    "post_processor_from_json",
    "truncation_from_json",
    "truncation_from_kwargs",
]


# ---------------------------------------------------------------------- JSON checks


def _field(obj: dict, key: str, place: str, default: Any = dataclasses.MISSING) -> Any:
    if key in obj:
        return obj[key]
    if default is dataclasses.MISSING:
        raise ValueError(f"{place}: missing field `{key}`")
    return default


def _json_bool(value: Any, place: str) -> bool:
    if not isinstance(value, bool):
        raise ValueError(f"{place}: expected a boolean, got {value!r}")
    return value


def _json_uint(value: Any, place: str, bits: int = 32) -> int:
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value < 2**bits:
        raise ValueError(f"{place}: expected an unsigned {bits}-bit integer, got {value!r}")
    return value


def _json_str(value: Any, place: str) -> str:
    if not isinstance(value, str):
        raise ValueError(f"{place}: expected a string, got {value!r}")
    return value


def _json_dict(value: Any, place: str) -> dict:
    if not isinstance(value, dict):
        raise ValueError(f"{place}: expected an object, got {value!r}")
    return value


def _json_token(value: Any, place: str) -> tuple[str, int]:
    """A ["token", id] pair."""
    if not isinstance(value, list) or len(value) != 2:
        raise ValueError(f"{place}: expected [token, id], got {value!r}")
    return _json_str(value[0], place), _json_uint(value[1], place)


# ---------------------------------------------------------------------- building blocks


# Characters that byte-level offset trimming strips: Rust's char::is_whitespace and "Ġ",
# the byte-level form of a space.
_SPACES = (
    "\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009"
    "\u200a\u2028\u2029\u202f\u205f\u3000\u0120"
)
# The most entries of a table of space counts (tokens come from a vocabulary; a table that
# grows past this, from added tokens or unusual inputs, starts again).
_SPACE_COUNTS_LIMIT = 1 << 18


def _count_spaces(table: dict[str, tuple[int, int]], token: str) -> tuple[int, int]:
    """(leading, trailing) number of _SPACES in token, remembered in table."""
    n = len(token)
    counts = (n - len(token.lstrip(_SPACES)), n - len(token.rstrip(_SPACES)))
    if len(table) >= _SPACE_COUNTS_LIMIT:
        table.clear()
    table[token] = counts
    return counts


def _trimmed(triple: Triple, add_prefix_space: bool, table: dict[str, tuple[int, int]]) -> Triple:
    """Offsets with the spaces at the ends of each token left out, as tokenizers' ByteLevel."""
    tokens, offsets, words = triple
    get = table.get
    counts = [get(t) or _count_spaces(table, t) for t in tokens]
    out: list[tuple[int, int]] = []
    append = out.append
    changed = False
    for i, ((lead, trail), o) in enumerate(zip(counts, offsets)):
        if lead or trail:
            start, end = o
            if lead:
                if add_prefix_space and lead == 1 and (i == 0 or start == 0):
                    lead = 0
                start = min(start + lead, end)
            if trail and end >= trail:
                end = max(end - trail, start)
            if start != o[0] or end != o[1]:
                o = (start, end)
                changed = True
        append(o)
    return (tokens, out, words) if changed else triple


def _trim_offsets(parts: list[Encoding], add_prefix_space: bool,
                  table: dict[str, tuple[int, int]]) -> None:
    """Trims the offsets of each part and of each part's overflowing parts, in place."""
    for part in parts:
        for enc in [part, *part._own_overflowing()]:
            enc._set_triple(*enc._derive(lambda t: _trimmed(t, add_prefix_space, table)))


def _wrapped(
    encoding: Encoding,
    before: list[tuple[str, int]],
    after: list[tuple[str, int]],
    type_before: int,
    type_after: int,
    content_type: int | None,
    sequence_id: int,
    keep_overflowing: bool = True,
) -> Encoding:
    """`encoding` between special tokens, as Roberta/BertProcessing build it.

    content_type None keeps the encoding's type ids. The masks mark only the added tokens as
    special and every token as attended; the overflowing parts are wrapped the same way.
    """
    b, a, n = len(before), len(after), len(encoding._ids)
    ids = [i for _, i in before] + encoding._ids + [i for _, i in after]
    content = encoding._type_ids if content_type is None else (
        [content_type] * n if content_type else None)
    type_ids = _memo(lambda: [type_before] * b + _values(content, n, 0) + [type_after] * a)
    special = _memo(lambda: [1] * b + [0] * n + [1] * a)
    tokens_before, tokens_after = [t for t, _ in before], [t for t, _ in after]

    def wrap(t: Triple) -> Triple:
        return (
            tokens_before + t[0] + tokens_after,
            [(0, 0)] * b + t[1] + [(0, 0)] * a,
            [None] * b + t[2] + [None] * a,
        )

    triple, resolve = encoding._derive(wrap)
    overflowing = (
        [
            _wrapped(o, before, after, type_before, type_after, content_type, sequence_id, False)
            for o in encoding._overflowing_list()
        ]
        if keep_overflowing
        else []
    )
    return Encoding._make(
        ids, type_ids, special, None, triple, resolve, overflowing, {sequence_id: (b, b + n)}
    )


# ---------------------------------------------------------------------- post-processors


def _set_sequence_ids(parts: list[Encoding]) -> None:
    """Part i (and each of its overflowing parts) is sequence i."""
    for i, part in enumerate(parts):
        part.set_sequence_id(i)
        for o in part._own_overflowing():
            o.set_sequence_id(i)


class PostProcessor:
    """A post-processor of a tokenizer file: adds special tokens, sets type ids, trims offsets."""

    __slots__ = ()

    def num_special_tokens_to_add(self, is_pair: bool) -> int:
        """How many tokens `process` adds to a single sequence or a pair."""
        raise NotImplementedError

    def process_encodings(
        self, encodings: list[Encoding], add_special_tokens: bool
    ) -> list[Encoding]:
        """The step itself, on the list of parts (changed in place or replaced)."""
        raise NotImplementedError

    def to_json(self) -> dict:
        """The "post_processor" object of a tokenizer file."""
        raise NotImplementedError

    def process(
        self, encoding: Encoding, pair: Encoding | None = None, add_special_tokens: bool = True
    ) -> Encoding:
        """The post-processed encoding of a sequence, or of a pair (the inputs stay as they are).

        >>> p = post_processor_from_json({"type": "RobertaProcessing", "sep": ["</s>", 2],
        ...                               "cls": ["<s>", 0], "add_prefix_space": False})
        >>> a = Encoding.from_model([10], ["Ġa"], [(0, 2)], [0])
        >>> b = Encoding.from_model([11], ["b"], [(0, 1)], [0])
        >>> p.process(a, b).ids, p.process(a, b).offsets[1]
        ([0, 10, 2, 2, 11, 2], (1, 2))
        """
        parts = [encoding._clone()] if pair is None else [encoding._clone(), pair._clone()]
        _set_sequence_ids(parts)
        parts = self.process_encodings(parts, add_special_tokens)
        return parts[0] if len(parts) == 1 else Encoding.merge(parts, False)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.to_json()!r})"

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and other.to_json() == self.to_json()  # type: ignore

    def __hash__(self) -> int:
        return hash(repr(self))


class ByteLevel(PostProcessor):
    """Trims the spaces of byte-level tokens out of their offsets (when `trim_offsets`)."""

    __slots__ = ("add_prefix_space", "trim_offsets", "use_regex", "_spaces")

    def __init__(self, add_prefix_space: bool = True, trim_offsets: bool = True,
                 use_regex: bool = True) -> None:
        self.add_prefix_space = add_prefix_space
        self.trim_offsets = trim_offsets
        self.use_regex = use_regex
        self._spaces: dict[str, tuple[int, int]] = {}  # token -> its space counts

    def num_special_tokens_to_add(self, is_pair: bool) -> int:
        return 0

    def process_encodings(self, encodings, add_special_tokens):
        if self.trim_offsets:
            _trim_offsets(encodings, self.add_prefix_space, self._spaces)
        for i, encoding in enumerate(encodings):
            encoding.set_sequence_id(i)
        return encodings

    def to_json(self) -> dict:
        return {"type": "ByteLevel", "add_prefix_space": self.add_prefix_space,
                "trim_offsets": self.trim_offsets, "use_regex": self.use_regex}


class RobertaProcessing(PostProcessor):
    """<s> A </s> and <s> A </s></s> B </s>, every type id 0, offsets trimmed as ByteLevel's."""

    __slots__ = ("sep", "cls", "trim_offsets", "add_prefix_space", "_spaces")

    def __init__(self, sep: tuple[str, int] = ("</s>", 2), cls: tuple[str, int] = ("<s>", 0),
                 trim_offsets: bool = True, add_prefix_space: bool = True) -> None:
        self.sep, self.cls = tuple(sep), tuple(cls)
        self.trim_offsets, self.add_prefix_space = trim_offsets, add_prefix_space
        self._spaces: dict[str, tuple[int, int]] = {}  # token -> its space counts

    def num_special_tokens_to_add(self, is_pair: bool) -> int:
        return 4 if is_pair else 2

    def process_encodings(self, encodings, add_special_tokens):
        if self.trim_offsets:
            _trim_offsets(encodings, self.add_prefix_space, self._spaces)
        for encoding in encodings:
            encoding._set_type_ids(0)
        if not add_special_tokens:
            return encodings
        cls, sep = [self.cls], [self.sep]
        return [
            _wrapped(e, cls, sep, 0, 0, None, 0) if i == 0 else _wrapped(e, sep, sep, 0, 0, 0, 1)
            for i, e in enumerate(encodings)
        ]

    def to_json(self) -> dict:
        return {"type": "RobertaProcessing", "sep": list(self.sep), "cls": list(self.cls),
                "trim_offsets": self.trim_offsets, "add_prefix_space": self.add_prefix_space}


class BertProcessing(PostProcessor):
    """[CLS] A [SEP] and [CLS] A [SEP] B [SEP], type ids 0 then 1."""

    __slots__ = ("sep", "cls")

    def __init__(self, sep: tuple[str, int] = ("[SEP]", 102),
                 cls: tuple[str, int] = ("[CLS]", 101)) -> None:
        self.sep, self.cls = tuple(sep), tuple(cls)

    def num_special_tokens_to_add(self, is_pair: bool) -> int:
        return 3 if is_pair else 2

    def process_encodings(self, encodings, add_special_tokens):
        if not add_special_tokens:
            return encodings
        cls, sep = [self.cls], [self.sep]
        return [
            _wrapped(e, cls, sep, 0, 0, None, 0) if i == 0 else _wrapped(e, [], sep, 0, 1, None, 1)
            for i, e in enumerate(encodings)
        ]

    def to_json(self) -> dict:
        return {"type": "BertProcessing", "sep": list(self.sep), "cls": list(self.cls)}


@dataclasses.dataclass(frozen=True, slots=True)
class _Piece:
    """One element of a template: a sequence ("A" or "B") or a special token, with a type id."""

    kind: str  # "Sequence" or "SpecialToken"
    id: str
    type_id: int

    def to_json(self) -> dict:
        return {self.kind: {"id": self.id, "type_id": self.type_id}}


@dataclasses.dataclass(frozen=True, slots=True)
class _SpecialToken:
    id: str
    ids: tuple[int, ...]
    tokens: tuple[str, ...]

    def to_json(self) -> dict:
        return {"id": self.id, "ids": list(self.ids), "tokens": list(self.tokens)}


class TemplateProcessing(PostProcessor):
    """Sequences and special tokens laid out by a template for single inputs and for pairs."""

    __slots__ = ("single", "pair", "special_tokens", "_added_single", "_added_pair", "_parts")

    def __init__(self, single: list[_Piece], pair: list[_Piece],
                 special_tokens: dict[str, _SpecialToken]) -> None:
        self.single, self.pair, self.special_tokens = list(single), list(pair), dict(special_tokens)
        self._added_single = self._count(self.single)
        self._added_pair = self._count(self.pair)
        # The encoding of each special-token piece, cloned into each result.
        self._parts: dict[_Piece, Encoding] = {}
        for piece in self.single + self.pair:
            if piece.kind == "SpecialToken":
                token, k = self.special_tokens[piece.id], len(self.special_tokens[piece.id].ids)
                self._parts[piece] = Encoding._make(
                    list(token.ids), [piece.type_id] * k if piece.type_id else None, [1] * k,
                    None, (list(token.tokens), [(0, 0)] * k, [None] * k), None, [], {},
                )

    def _count(self, template: list[_Piece]) -> int:
        return sum(
            len(self.special_tokens[p.id].ids) for p in template if p.kind == "SpecialToken"
        )

    def num_special_tokens_to_add(self, is_pair: bool) -> int:
        return self._added_pair if is_pair else self._added_single

    def process_encodings(self, encodings, add_special_tokens):
        if len(encodings) == 1:
            template = self.single
        elif len(encodings) == 2:
            template = self.pair
        else:
            raise ValueError(
                f"TemplateProcessing: {len(encodings)} parts to process; it takes 1 or 2 "
                "(a Sequence cannot run it after a step that splits the input)"
            )
        out = []
        for piece in template:
            if piece.kind == "Sequence":
                i = 0 if piece.id == "A" else 1
                encoding = encodings[i]
                encoding._set_type_ids(piece.type_id)
                encoding.set_sequence_id(i)
                out.append(encoding._clone())
            elif add_special_tokens:
                out.append(self._parts[piece]._clone())
        return out

    def to_json(self) -> dict:
        return {
            "type": "TemplateProcessing",
            "single": [p.to_json() for p in self.single],
            "pair": [p.to_json() for p in self.pair],
            "special_tokens": {k: v.to_json() for k, v in self.special_tokens.items()},
        }


class Sequence(PostProcessor):
    """Post-processors applied one after another."""

    __slots__ = ("processors",)

    def __init__(self, processors: list[PostProcessor]) -> None:
        self.processors = list(processors)

    def num_special_tokens_to_add(self, is_pair: bool) -> int:
        return sum(p.num_special_tokens_to_add(is_pair) for p in self.processors)

    def process_encodings(self, encodings, add_special_tokens):
        for processor in self.processors:
            encodings = processor.process_encodings(encodings, add_special_tokens)
        return encodings

    def to_json(self) -> dict:
        return {"type": "Sequence", "processors": [p.to_json() for p in self.processors]}


def _template_from_json(value: Any, place: str, special: dict, is_pair: bool) -> list[_Piece]:
    if not isinstance(value, list):
        raise ValueError(f"{place}: expected a list of template pieces, got {value!r}")
    pieces = []
    for i, item in enumerate(value):
        where = f"{place}[{i}]"
        if not isinstance(item, dict) or len(item) != 1:
            raise ValueError(
                f"{where}: expected {{\"Sequence\": ...}} or {{\"SpecialToken\": ...}}"
            )
        ((kind, body),) = item.items()
        body = _json_dict(body, f"{where}.{kind}")
        piece_id = _json_str(_field(body, "id", f"{where}.{kind}"), f"{where}.{kind}.id")
        type_id = _json_uint(_field(body, "type_id", f"{where}.{kind}"), f"{where}.{kind}.type_id")
        if kind == "Sequence":
            if piece_id not in ("A", "B"):
                raise ValueError(f"{where}.Sequence.id: expected \"A\" or \"B\", got {piece_id!r}")
            if piece_id == "B" and not is_pair:
                raise ValueError(f"{where}: the single template cannot use sequence B")
        elif kind == "SpecialToken":
            if piece_id not in special:
                raise ValueError(
                    f"{where}: special token {piece_id!r} is missing from special_tokens"
                )
        else:
            raise ValueError(f"{where}: unknown template piece {kind!r}")
        pieces.append(_Piece(kind, piece_id, type_id))
    return pieces


def _special_tokens_from_json(value: Any, place: str) -> dict[str, _SpecialToken]:
    value = _json_dict(value, place)
    out = {}
    for key, body in value.items():
        where = f"{place}[{key!r}]"
        body = _json_dict(body, where)
        token_id = _json_str(_field(body, "id", where), f"{where}.id")
        ids, tokens = _field(body, "ids", where), _field(body, "tokens", where)
        if not isinstance(ids, list) or not isinstance(tokens, list):
            raise ValueError(f"{where}: ids and tokens must be lists")
        ids = tuple(_json_uint(v, f"{where}.ids") for v in ids)
        tokens = tuple(_json_str(v, f"{where}.tokens") for v in tokens)
        if len(ids) != len(tokens):
            raise ValueError(f"{where}: ids and tokens must be of the same length")
        out[key] = _SpecialToken(token_id, ids, tokens)
    return out


_POST_PROCESSORS = ("TemplateProcessing", "RobertaProcessing", "BertProcessing", "ByteLevel",
                    "Sequence")


def post_processor_from_json(
    obj: dict | None, place: str = "post_processor"
) -> PostProcessor | None:
    """The post-processor of a tokenizer file's "post_processor" object (None: none).

    >>> post_processor_from_json({"type": "ByteLevel", "add_prefix_space": True,
    ...                           "trim_offsets": False}).num_special_tokens_to_add(True)
    0
    >>> post_processor_from_json({"type": "Unigram"})
    Traceback (most recent call last):
    ...
    ValueError: post_processor: unsupported type 'Unigram' (supported: TemplateProcessing, \
RobertaProcessing, BertProcessing, ByteLevel, Sequence)
    """
    if obj is None:
        return None
    obj = _json_dict(obj, place)
    kind = _field(obj, "type", place)
    if kind == "ByteLevel":
        return ByteLevel(
            _json_bool(_field(obj, "add_prefix_space", place), f"{place}.add_prefix_space"),
            _json_bool(_field(obj, "trim_offsets", place), f"{place}.trim_offsets"),
            _json_bool(_field(obj, "use_regex", place, True), f"{place}.use_regex"),
        )
    if kind == "RobertaProcessing":
        return RobertaProcessing(
            _json_token(_field(obj, "sep", place), f"{place}.sep"),
            _json_token(_field(obj, "cls", place), f"{place}.cls"),
            _json_bool(_field(obj, "trim_offsets", place, True), f"{place}.trim_offsets"),
            _json_bool(_field(obj, "add_prefix_space", place, True), f"{place}.add_prefix_space"),
        )
    if kind == "BertProcessing":
        return BertProcessing(
            _json_token(_field(obj, "sep", place), f"{place}.sep"),
            _json_token(_field(obj, "cls", place), f"{place}.cls"),
        )
    if kind == "TemplateProcessing":
        special = _special_tokens_from_json(
            _field(obj, "special_tokens", place), f"{place}.special_tokens"
        )
        return TemplateProcessing(
            _template_from_json(_field(obj, "single", place), f"{place}.single", special, False),
            _template_from_json(_field(obj, "pair", place), f"{place}.pair", special, True),
            special,
        )
    if kind == "Sequence":
        processors = _field(obj, "processors", place)
        if not isinstance(processors, list):
            raise ValueError(f"{place}.processors: expected a list, got {processors!r}")
        return Sequence([
            post_processor_from_json(_json_dict(p, f"{place}.processors[{i}]"),
                                     f"{place}.processors[{i}]")
            for i, p in enumerate(processors)
        ])
    raise ValueError(
        f"{place}: unsupported type {kind!r} (supported: {', '.join(_POST_PROCESSORS)})"
    )


# ---------------------------------------------------------------------- truncation


_STRATEGIES = {"longest_first": "LongestFirst", "only_first": "OnlyFirst",
               "only_second": "OnlySecond"}
_DIRECTIONS = {"right": "Right", "left": "Left"}


@dataclasses.dataclass(frozen=True, slots=True)
class Truncation:
    """Truncation settings: at most `max_length` tokens, special tokens included.

    >>> t = truncation_from_kwargs(512, stride=16)
    >>> t.to_json()
    {'max_length': 512, 'stride': 16, 'strategy': 'longest_first', 'direction': 'right'}
    >>> t.to_file_json()
    {'direction': 'Right', 'max_length': 512, 'strategy': 'LongestFirst', 'stride': 16}
    >>> truncation_from_json(t.to_file_json()) == t
    True
    """

    max_length: int
    stride: int = 0
    strategy: str = "longest_first"  # longest_first, only_first, only_second
    direction: str = "right"         # right, left

    def to_json(self) -> dict:
        """The dict `tokenizers.Tokenizer.truncation` returns."""
        return {"max_length": self.max_length, "stride": self.stride,
                "strategy": self.strategy, "direction": self.direction}

    def to_file_json(self) -> dict:
        """The "truncation" object of a tokenizer file."""
        return {"direction": _DIRECTIONS[self.direction], "max_length": self.max_length,
                "strategy": _STRATEGIES[self.strategy], "stride": self.stride}


def truncation_from_kwargs(max_length: int, *, added_tokens: int = 0, **kwargs: Any) -> Truncation:
    """Truncation from `enable_truncation`'s arguments, checked as tokenizers checks them.

    kwargs: stride=0, strategy="longest_first", direction="right"; others are ignored with a
    warning. `added_tokens` is the post-processor's count for a single sequence: the stride
    must fit in what is left of `max_length` after them.
    """
    max_length = _usize(max_length)
    stride = _usize(kwargs.pop("stride", 0))
    strategy = kwargs.pop("strategy", "longest_first")
    direction = kwargs.pop("direction", "right")
    for key in kwargs:
        warnings.warn(f"Ignored unknown kwarg option {key}", stacklevel=2)
    if strategy not in _STRATEGIES:
        raise ValueError(
            f"Unknown `strategy`: `{strategy}`. Use one of `longest_first`, `only_first`, or "
            "`only_second`"
        )
    if direction not in _DIRECTIONS:
        raise ValueError(f"Unknown `direction`: `{direction}`. Use one of `left` or `right`.")
    # Below zero (more special tokens than max_length) the sequences are truncated to nothing,
    # where the stride plays no part.
    effective = max_length - added_tokens
    if 0 <= effective < stride:
        raise ValueError(
            f"tokenizer stride set to {stride}, which is greater than or equal to its effective "
            f"max length of {effective} (= {max_length} original max length - {added_tokens} "
            "added special tokens), "
        )
    return Truncation(max_length, stride, strategy, direction)


def truncation_from_json(obj: dict | None, place: str = "truncation") -> Truncation | None:
    """Truncation of a tokenizer file's "truncation" object (None: none)."""
    if obj is None:
        return None
    obj = _json_dict(obj, place)
    direction = _field(obj, "direction", place, "Right")
    strategy = _field(obj, "strategy", place)
    directions = {v: k for k, v in _DIRECTIONS.items()}
    strategies = {v: k for k, v in _STRATEGIES.items()}
    if direction not in directions:
        raise ValueError(f"{place}.direction: expected one of Left, Right, got {direction!r}")
    if strategy not in strategies:
        raise ValueError(
            f"{place}.strategy: expected one of {', '.join(strategies)}, got {strategy!r}"
        )
    return Truncation(
        _json_uint(_field(obj, "max_length", place), f"{place}.max_length", 64),
        _json_uint(_field(obj, "stride", place), f"{place}.stride", 64),
        strategies[strategy],
        directions[direction],
    )


def _truncate_pair(
    encoding: Encoding, pair: Encoding | None, max_length: int, t: Truncation
) -> None:
    """tokenizers' truncate_encodings, in place."""
    left = t.direction == "left"
    if max_length == 0:
        encoding._truncate(0, t.stride, left)
        if pair is not None:
            pair._truncate(0, t.stride, left)
        return
    total = len(encoding) + (0 if pair is None else len(pair))
    if total <= max_length:
        return
    to_remove = total - max_length
    if t.strategy == "longest_first":
        if pair is None:
            encoding._truncate(max_length, t.stride, left)
            return
        n1, n2 = len(encoding), len(pair)
        swap = n1 > n2
        if swap:
            n1, n2 = n2, n1
        n2 = n1 if n1 > max_length else max(n1, max_length - n1)
        if n1 + n2 > max_length:
            n1 = max_length // 2
            n2 = n1 + max_length % 2
        if swap:
            n1, n2 = n2, n1
        encoding._truncate(n1, t.stride, left)
        pair._truncate(n2, t.stride, left)
        return
    if t.strategy == "only_first":
        target = encoding
    elif pair is not None:
        target = pair
    else:
        raise ValueError("Truncation error: Second sequence not provided")
    if len(target) <= to_remove:
        raise ValueError(
            "Truncation error: Sequence to truncate too short to respect the provided max_length"
        )
    target._truncate(len(target) - to_remove, t.stride, left)


def finish(
    encoding: Encoding,
    pair: Encoding | None = None,
    *,
    add_special_tokens: bool = True,
    post_processor: PostProcessor | None = None,
    truncation: Truncation | None = None,
) -> Encoding:
    """The encoding of a sequence or pair from the model's raw encodings: truncated, then
    post-processed. Takes ownership of `encoding` and `pair` (they may be changed).

    The pair's tokens get type id 1 before post-processing, as tokenizers' model output has.
    When the post-processor adds more special tokens than `max_length` holds, the sequences
    are truncated to nothing (all their tokens overflow).
    """
    if pair is not None:
        pair._set_type_ids(1)
    if truncation is not None:
        max_length = truncation.max_length
        added = 0 if post_processor is None else post_processor.num_special_tokens_to_add(
            pair is not None)
        if add_special_tokens and added:
            max_length = max(max_length - added, 0)
        _truncate_pair(encoding, pair, max_length, truncation)
    if post_processor is not None:
        return post_processor.process(encoding, pair, add_special_tokens)
    if pair is None:
        return encoding
    encoding._set_type_ids(0)
    encoding.set_sequence_id(0)  # the parts' own ranges only, as tokenizers without one
    pair.set_sequence_id(1)
    return Encoding.merge([encoding, pair], False)


# ---------------------------------------------------------------------- padding


@dataclasses.dataclass(frozen=True, slots=True)
class Padding:
    """Padding settings: to `length` tokens, or to the longest of the batch when None.

    >>> p = padding_from_kwargs(direction="left", pad_id=3, pad_token="<pad>", pad_to_multiple_of=8)
    >>> p.to_json()
    {'length': None, 'pad_to_multiple_of': 8, 'pad_id': 3, 'pad_token': '<pad>', \
'pad_type_id': 0, 'direction': 'left'}
    >>> padding_from_json(p.to_file_json()) == p
    True
    """

    length: int | None = None
    pad_to_multiple_of: int | None = None
    pad_id: int = 0
    pad_type_id: int = 0
    pad_token: str = "[PAD]"
    direction: str = "right"

    def to_json(self) -> dict:
        """The dict `tokenizers.Tokenizer.padding` returns."""
        return {"length": self.length, "pad_to_multiple_of": self.pad_to_multiple_of,
                "pad_id": self.pad_id, "pad_token": self.pad_token,
                "pad_type_id": self.pad_type_id, "direction": self.direction}

    def to_file_json(self) -> dict:
        """The "padding" object of a tokenizer file."""
        return {
            "strategy": "BatchLongest" if self.length is None else {"Fixed": self.length},
            "direction": _DIRECTIONS[self.direction],
            "pad_to_multiple_of": self.pad_to_multiple_of,
            "pad_id": self.pad_id,
            "pad_type_id": self.pad_type_id,
            "pad_token": self.pad_token,
        }


def padding_from_kwargs(
    direction: str = "right",
    pad_id: int = 0,
    pad_type_id: int = 0,
    pad_token: str = "[PAD]",
    length: int | None = None,
    pad_to_multiple_of: int | None = None,
) -> Padding:
    """Padding from `enable_padding`'s arguments, checked as tokenizers checks them."""
    if direction not in _DIRECTIONS:
        raise ValueError(f"Unknown `direction`: `{direction}`. Use one of `left` or `right`")
    if not isinstance(pad_token, str):
        raise TypeError(f"'{type(pad_token).__name__}' object is not an instance of 'str'")
    return Padding(
        None if length is None else _usize(length),
        None if pad_to_multiple_of is None else _usize(pad_to_multiple_of),
        _u32(pad_id),
        _u32(pad_type_id),
        pad_token,
        direction,
    )


def padding_from_json(obj: dict | None, place: str = "padding") -> Padding | None:
    """Padding of a tokenizer file's "padding" object (None: none)."""
    if obj is None:
        return None
    obj = _json_dict(obj, place)
    strategy = _field(obj, "strategy", place)
    if strategy == "BatchLongest":
        length = None
    elif isinstance(strategy, dict) and list(strategy) == ["Fixed"]:
        length = _json_uint(strategy["Fixed"], f"{place}.strategy.Fixed", 64)
    else:
        raise ValueError(
            f"{place}.strategy: expected \"BatchLongest\" or {{\"Fixed\": n}}, got {strategy!r}"
        )
    direction = _field(obj, "direction", place)
    directions = {v: k for k, v in _DIRECTIONS.items()}
    if direction not in directions:
        raise ValueError(f"{place}.direction: expected one of Left, Right, got {direction!r}")
    multiple = _field(obj, "pad_to_multiple_of", place, None)
    return Padding(
        length,
        None if multiple is None else _json_uint(multiple, f"{place}.pad_to_multiple_of", 64),
        _json_uint(_field(obj, "pad_id", place), f"{place}.pad_id"),
        _json_uint(_field(obj, "pad_type_id", place), f"{place}.pad_type_id"),
        _json_str(_field(obj, "pad_token", place), f"{place}.pad_token"),
        directions[direction],
    )


def pad_batch(encodings: list[Encoding], padding: Padding | None) -> None:
    """Pads each encoding (and its overflowing parts) in place, as tokenizers pads a batch.

    The length is `padding.length`, or the longest encoding's when None, rounded up to
    `pad_to_multiple_of`. A single encode pads a batch of one.
    """
    if padding is None or not encodings:
        return
    length = padding.length
    if length is None:
        length = max(len(e) for e in encodings)
    multiple = padding.pad_to_multiple_of
    if multiple and length % multiple:
        length += multiple - length % multiple
    left = padding.direction == "left"
    for e in encodings:
        e._pad(length, left, padding.pad_id, padding.pad_type_id, padding.pad_token)

