"""Pre-tokenizers of tokenizer.json: each cuts one `Normalized` piece into
pieces (empty ones dropped), as `tokenizers` does, alignments included.

    >>> [p.text for p in Whitespace().split(Normalized.of("Hi, you!"))]
    ['Hi', ',', 'you', '!']

`pre_tokenize(pre_tokenizer, pieces)` applies one to a list of pieces, a
Sequence step by step over every piece. `native_pattern(pre_tokenizer)`
tells whether one regular expression run by quillon's splitter gives the same
pieces (with byte-level BPE after it), for the fast path.
"""

from quillon.tokenizers import _patterns
from quillon.tokenizers.normalizers import Normalized

__all__ = ["BYTES_TO_CHARS", "CHARS_TO_BYTES", "from_json", "native_pattern", "pre_tokenize"]


def _byte_alphabet():
    """GPT-2's map of the 256 bytes to printable characters."""
    keep = [*range(ord("!"), ord("~") + 1), *range(0xA1, 0xAC + 1), *range(0xAE, 0xFF + 1)]
    table, extra = {}, 0
    for b in range(256):
        if b in keep:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


BYTES_TO_CHARS = _byte_alphabet()
CHARS_TO_BYTES = {c: b for b, c in BYTES_TO_CHARS.items()}
_BYTE_TRANSLATE = [BYTES_TO_CHARS[b] for b in range(256)]

BEHAVIOURS = ("Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous")


def apply_behaviour(matches, behaviour):
    """(range, is_match) pairs -> the ranges of the pieces (tokenizers'
    SplitDelimiterBehavior)."""
    if behaviour == "Isolated":
        return [r for r, _ in matches]
    if behaviour == "Removed":
        return [r for r, m in matches if not m]
    out = []
    previous = False
    if behaviour == "MergedWithPrevious":
        for (s, e), m in matches:
            if m and not previous and out:
                out[-1] = (out[-1][0], e)
            else:
                out.append((s, e))
            previous = m
        return out
    if behaviour == "MergedWithNext":
        for (s, e), m in reversed(matches):
            if m and not previous and out:
                out[-1] = (s, out[-1][1])
            else:
                out.append((s, e))
            previous = m
        out.reverse()
        return out
    # Contiguous
    for (s, e), m in matches:
        if m == previous and out:
            out[-1] = (out[-1][0], e)
        else:
            out.append((s, e))
        previous = m
    return out


def split_normalized(n, pattern, behaviour, invert=False):
    matches = pattern.find_matches(n.text)
    if invert:
        matches = [(r, not m) for r, m in matches]
    return [n.slice(s, e) for s, e in apply_behaviour(matches, behaviour) if s < e]


def to_byte_level(n):
    """Each character becomes the characters of its UTF-8 bytes, each aligned
    with the whole character."""
    text = n.text
    if text.isascii():
        mapped = "".join([_BYTE_TRANSLATE[ord(c)] for c in text])
        return Normalized(mapped, n.align, n.base)
    old = n.alignments()
    chars, align = [], []
    for ch, a in zip(text, old):
        data = ch.encode("utf-8", "surrogatepass")
        chars.extend(_BYTE_TRANSLATE[b] for b in data)
        align.extend([a] * len(data))
    return Normalized("".join(chars), align)


_GPT2 = None


def gpt2_regex():
    global _GPT2
    if _GPT2 is None:
        _GPT2 = _patterns.Pattern("Regex", _patterns.GPT2_PATTERN)
    return _GPT2


class ByteLevel:
    def __init__(self, add_prefix_space=True, trim_offsets=True, use_regex=True):
        self.add_prefix_space = add_prefix_space
        self.trim_offsets = trim_offsets
        self.use_regex = use_regex

    def split(self, n):
        if self.add_prefix_space and not n.text.startswith(" "):
            n = n.insert_front(" ")
        pieces = split_normalized(n, gpt2_regex(), "Isolated") if self.use_regex else [n]
        return [to_byte_level(p) for p in pieces if p.text]

    def to_json(self):
        return {"type": "ByteLevel", "add_prefix_space": self.add_prefix_space,
                "trim_offsets": self.trim_offsets, "use_regex": self.use_regex}


class Split:
    def __init__(self, pattern, behavior, invert=False):
        self.pattern, self.behavior, self.invert = pattern, behavior, invert

    def split(self, n):
        return split_normalized(n, self.pattern, self.behavior, self.invert)

    def to_json(self):
        return {"type": "Split", "pattern": self.pattern.to_json(), "behavior": self.behavior,
                "invert": self.invert}


class _Predicate:
    """Splits on characters of one class with one behaviour."""

    def __init__(self, predicate, behavior):
        self.pattern = _patterns.CharPredicate(predicate)
        self.behavior = behavior

    def split(self, n):
        return split_normalized(n, self.pattern, self.behavior)


class Digits(_Predicate):
    def __init__(self, individual_digits=False):
        self.individual_digits = individual_digits
        super().__init__(_patterns.is_numeric, "Isolated" if individual_digits else "Contiguous")

    def to_json(self):
        return {"type": "Digits", "individual_digits": self.individual_digits}


class Punctuation(_Predicate):
    def __init__(self, behavior="Isolated"):
        super().__init__(_patterns.is_punctuation, behavior)

    def to_json(self):
        return {"type": "Punctuation", "behavior": self.behavior}


class WhitespaceSplit(_Predicate):
    def __init__(self):
        super().__init__(_patterns.is_whitespace, "Removed")

    def to_json(self):
        return {"type": "WhitespaceSplit"}


class CharDelimiterSplit(_Predicate):
    def __init__(self, delimiter):
        self.delimiter = delimiter
        super().__init__(lambda c: c == delimiter, "Removed")

    def to_json(self):
        return {"type": "CharDelimiterSplit", "delimiter": self.delimiter}


class Whitespace:
    def __init__(self):
        self.pattern = _patterns.Pattern("Regex", r"\w+|[^\w\s]+")

    def split(self, n):
        return split_normalized(n, self.pattern, "Removed", invert=True)

    def to_json(self):
        return {"type": "Whitespace"}


class BertPreTokenizer:
    def __init__(self):
        self.spaces = _patterns.CharPredicate(_patterns.is_whitespace)
        self.punct = _patterns.CharPredicate(_patterns.is_punctuation)

    def split(self, n):
        out = []
        for piece in split_normalized(n, self.spaces, "Removed"):
            out.extend(split_normalized(piece, self.punct, "Isolated"))
        return out

    def to_json(self):
        return {"type": "BertPreTokenizer"}


class Metaspace:
    def __init__(self, replacement="\u2581", prepend_scheme="always", split=True):
        self.replacement, self.prepend_scheme = replacement, prepend_scheme
        self.split_pieces = split
        self.delimiter = _patterns.Pattern("String", replacement)

    def split(self, n):
        r = self.replacement
        spaces = [(i, i + 1) for i, c in enumerate(n.text) if c == " "]
        n = n.replace_matches(spaces, r)
        if not n.text.startswith(r):
            if self.prepend_scheme == "always" or (self.prepend_scheme == "first"
                                                   and n.original_start() == 0):
                n = n.insert_front(r)
        if self.split_pieces:
            return split_normalized(n, self.delimiter, "MergedWithNext")
        return [n] if n.text else []

    def to_json(self):
        return {"type": "Metaspace", "replacement": self.replacement,
                "prepend_scheme": self.prepend_scheme, "split": self.split_pieces}


class Sequence:
    def __init__(self, pretokenizers):
        self.pretokenizers = list(pretokenizers)

    def to_json(self):
        return {"type": "Sequence", "pretokenizers": [p.to_json() for p in self.pretokenizers]}


def pre_tokenize(pre_tokenizer, pieces):
    """Apply a pre-tokenizer to each of `pieces` (a list of Normalized)."""
    if pre_tokenizer is None:
        return pieces
    if isinstance(pre_tokenizer, Sequence):
        for step in pre_tokenizer.pretokenizers:
            pieces = pre_tokenize(step, pieces)
        return pieces
    out = []
    for piece in pieces:
        out.extend(p for p in pre_tokenizer.split(piece) if p.text)
    return out


def steps(pre_tokenizer):
    if pre_tokenizer is None:
        return []
    if isinstance(pre_tokenizer, Sequence):
        return [s for p in pre_tokenizer.pretokenizers for s in steps(p)]
    return [pre_tokenizer]


def is_byte_level(pre_tokenizer):
    return any(isinstance(s, ByteLevel) for s in steps(pre_tokenizer))


# Digits isolated one by one, then GPT-2's pattern on what lies between them:
# numbers never join a piece, and a run of spaces before a digit ends there.
_DIGITS_GPT2 = (r"""\p{N}|'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?[^\s\p{L}\p{N}]+|"""
                r"""\s+(?![^\s\p{N}])|\s+""")


def native_pattern(pre_tokenizer):
    """(pattern or None, keep_gaps, add_prefix_space) when one native split
    of the text gives this pre-tokenizer's pieces before a final ByteLevel
    step; None when it does not."""
    s = steps(pre_tokenizer)
    if not s or not isinstance(s[-1], ByteLevel):
        return None
    last = s[-1]
    head = s[:-1]
    if any(isinstance(p, ByteLevel) for p in head):
        return None
    if last.add_prefix_space:
        # The space is added to each piece the earlier steps give: only
        # expressible when there are none.
        if head:
            return None
        return (_patterns.GPT2_PATTERN if last.use_regex else None, False, True)
    if not head:
        return (_patterns.GPT2_PATTERN if last.use_regex else None, False, False)
    if len(head) == 1 and not last.use_regex:
        p = head[0]
        if isinstance(p, Split) and p.pattern.kind == "Regex" and not p.invert \
                and p.behavior == "Isolated":
            return (p.pattern.source, True, False)
        return None
    if len(head) == 1 and last.use_regex and isinstance(head[0], Digits) \
            and head[0].individual_digits:
        return (_DIGITS_GPT2, False, False)
    return None


def _behaviour(obj, where, default):
    from quillon.tokenizers.loading import field
    value = field(obj, "behavior", where, str, default)
    if value not in BEHAVIOURS:
        raise ValueError(f"{where}.behavior: {value!r} is not one of {', '.join(BEHAVIOURS)}")
    return value


def from_json(obj, where="pre_tokenizer"):
    from quillon.tokenizers.loading import component_type, field, metaspace_options, unsupported
    if obj is None:
        return None
    kind = component_type(obj, where)
    if kind == "ByteLevel":
        return ByteLevel(field(obj, "add_prefix_space", where, bool, True),
                         field(obj, "trim_offsets", where, bool, True),
                         field(obj, "use_regex", where, bool, True))
    if kind == "Split":
        pattern = _patterns.from_json(field(obj, "pattern", where, dict, required=True),
                                      where + ".pattern")
        return Split(pattern, _behaviour(obj, where, None) if "behavior" in obj else
                     unsupported(where, "Split without a behavior"),
                     field(obj, "invert", where, bool, False))
    if kind == "Digits":
        return Digits(field(obj, "individual_digits", where, bool, False))
    if kind == "Punctuation":
        return Punctuation(_behaviour(obj, where, "Isolated"))
    if kind == "Whitespace":
        return Whitespace()
    if kind == "WhitespaceSplit":
        return WhitespaceSplit()
    if kind == "BertPreTokenizer":
        return BertPreTokenizer()
    if kind == "CharDelimiterSplit":
        delimiter = field(obj, "delimiter", where, str, required=True)
        if len(delimiter) != 1:
            raise ValueError(f"{where}.delimiter: one character, not {delimiter!r}")
        return CharDelimiterSplit(delimiter)
    if kind == "Metaspace":
        return Metaspace(*metaspace_options(obj, where))
    if kind == "Sequence":
        items = field(obj, "pretokenizers", where, list, required=True)
        return Sequence([from_json(item, f"{where}.pretokenizers[{i}]") if item is not None
                         else unsupported(f"{where}.pretokenizers[{i}]", "null pre-tokenizer")
                         for i, item in enumerate(items)])
    unsupported(where, f"pre-tokenizer {kind!r}")
