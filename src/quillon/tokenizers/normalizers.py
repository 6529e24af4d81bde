"""Normalizers of tokenizer.json, each a small component with one job.

A `Normalized` is a text with, for each of its characters, the range of the
input's characters it came from; every normalizer maps one Normalized to
another the way `tokenizers` does, alignments included:

    >>> space = _patterns.Pattern("String", " ")
    >>> n = Sequence([Lowercase(), Replace(space, "_")]).normalize(Normalized.of("Hi There"))
    >>> n.text, n.span(0, 3)
    ('hi_there', (0, 3))

`from_json(obj, where)` builds one from its JSON and raises ValueError naming
the component and its place in the file (`where`) for anything not built.
"""

import unicodedata

from quillon.tokenizers import _patterns

__all__ = ["Normalized", "from_json"]


class Normalized:
    """A text and the input range of each character. `align` is None while
    the text is a plain slice of the input starting at character `base`."""

    __slots__ = ("text", "align", "base")

    def __init__(self, text, align=None, base=0):
        self.text, self.align, self.base = text, align, base

    @classmethod
    def of(cls, text):
        return cls(text)

    def alignments(self):
        if self.align is None:
            b = self.base
            return [(b + i, b + i + 1) for i in range(len(self.text))]
        return self.align

    def slice(self, start, end):
        if self.align is None:
            return Normalized(self.text[start:end], None, self.base + start)
        return Normalized(self.text[start:end], self.align[start:end])

    def span(self, start, end):
        """The input range of the characters start..end, as tokenizers
        converts a normalized range: first start to last end."""
        if start >= end:
            if self.align is None:
                return (self.base + start, self.base + start)
            if start < len(self.align):
                a = self.align[start][0]
            elif self.align:
                a = self.align[-1][1]
            else:
                a = self.base
            return (a, a)
        if self.align is None:
            return (self.base + start, self.base + end)
        return (self.align[start][0], self.align[end - 1][1])

    def original_start(self):
        if self.align is None:
            return self.base
        return self.align[0][0] if self.align else self.base

    def transform(self, pieces):
        """Rebuild from (char, change) pairs over the whole text as
        tokenizers' transform does: change 0 replaces the next character,
        +1 inserts one taking the alignment of the character before, -n
        replaces one and removes n more."""
        old = self.alignments()
        out_chars, out_align = [], []
        pos = 0
        for ch, change in pieces:
            if change > 0:
                align = old[pos - 1] if pos > 0 else (0, 0)
            else:
                align = old[pos] if pos < len(old) else (0, 0)
                pos += 1 - change
            out_chars.append(ch)
            out_align.append(align)
        return Normalized("".join(out_chars), out_align)

    def insert_front(self, prefix):
        """Prepend: every character of `prefix` takes the first character's
        alignment (nothing is prepended to an empty text)."""
        if not self.text or not prefix:
            return self
        old = self.alignments()
        first = old[0]
        return Normalized(prefix + self.text, [first] * len(prefix) + list(old))

    def replace_matches(self, matches, content):
        """Replace each (start, end) range with `content`: the characters of
        a range are removed and those of `content` inserted, taking the
        alignment of the last removed character (tokenizers' replace)."""
        if not matches:
            return self
        old = self.alignments()
        text = self.text
        chars, align = [], []
        pos = 0
        for start, end in matches:
            chars.append(text[pos:start])
            align.extend(old[pos:start])
            if content:
                a = old[end - 1] if end > 0 else (0, 0)
                chars.append(content)
                align.extend([a] * len(content))
            pos = end
        chars.append(text[pos:])
        align.extend(old[pos:])
        return Normalized("".join(chars), align)

    def strip(self, left, right):
        text = self.text
        start, end = 0, len(text)
        if left:
            while start < end and _patterns.is_whitespace(text[start]):
                start += 1
        if right:
            while end > start and _patterns.is_whitespace(text[end - 1]):
                end -= 1
        if (start, end) == (0, len(text)):
            return self
        return self.slice(start, end)


def _unicode(form):
    decompose = "NFKD" if form in ("NFKC", "NFKD") else "NFD"
    compose = form in ("NFC", "NFKC")

    def normalize(n):
        text = n.text
        if unicodedata.is_normalized(form, text):
            return n
        old = n.alignments()
        # Decompose character by character: every part keeps its character's
        # alignment; then order each run of marks by combining class.
        chars, align = [], []
        for ch, a in zip(text, old):
            for part in unicodedata.normalize(decompose, ch):
                chars.append(part)
                align.append(a)
        i = 0
        while i < len(chars):
            if unicodedata.combining(chars[i]):
                j = i
                while j < len(chars) and unicodedata.combining(chars[j]):
                    j += 1
                if j - i > 1:
                    run = sorted(zip(chars[i:j], align[i:j]),
                                 key=lambda p: unicodedata.combining(p[0]))
                    chars[i:j] = [c for c, _ in run]
                    align[i:j] = [a for _, a in run]
                i = j
            else:
                i += 1
        if compose:
            chars, align = _compose(chars, align)
        result = "".join(chars)
        if result != unicodedata.normalize(form, text):
            # Outside what the composition above models: keep the text
            # exact and align each output character with the whole input.
            span = (old[0][0], old[-1][1]) if old else (0, 0)
            return Normalized(unicodedata.normalize(form, text), [span] * len(
                unicodedata.normalize(form, text)))
        return Normalized(result, align)

    return normalize


def _compose(chars, align):
    """Canonical composition; a composed character keeps its starter's
    alignment."""
    out, out_align = [], []
    starter = None  # index in out of the last starter
    last_class = -1
    for ch, a in zip(chars, align):
        cls = unicodedata.combining(ch)
        if starter is not None and (last_class < cls or (last_class == 0 and
                                                         starter == len(out) - 1)):
            pair = out[starter] + ch
            composed = unicodedata.normalize("NFC", pair)
            if len(composed) == 1 and composed != pair:
                out[starter] = composed
                continue
        if cls == 0:
            starter = len(out)
            last_class = 0
        else:
            last_class = cls
        out.append(ch)
        out_align.append(a)
        if cls == 0:
            last_class = 0
    return out, out_align


class _Unicode:
    def __init__(self, form):
        self.form = form
        self.normalize = _unicode(form)

    def to_json(self):
        return {"type": self.form}


class Lowercase:
    def normalize(self, n):
        text = n.text
        lowered = text.lower()
        if lowered == text:
            return n
        if len(lowered) == len(text) and "\u03a3" not in text:
            return Normalized(lowered, n.align, n.base)
        pieces = []
        for ch in text:
            low = ch.lower()
            pieces.extend((c, int(i > 0)) for i, c in enumerate(low))
            if not low:
                pieces.append(("", -1))
        return n.transform(pieces)

    def to_json(self):
        return {"type": "Lowercase"}


class Strip:
    def __init__(self, left=True, right=True):
        self.left, self.right = bool(left), bool(right)

    def normalize(self, n):
        return n.strip(self.left, self.right)

    def to_json(self):
        return {"type": "Strip", "strip_left": self.left, "strip_right": self.right}


class StripAccents:
    def normalize(self, n):
        text = n.text
        keep = [i for i, ch in enumerate(text) if unicodedata.category(ch)[0] != "M"]
        if len(keep) == len(text):
            return n
        old = n.alignments()
        return Normalized("".join(text[i] for i in keep), [old[i] for i in keep])

    def to_json(self):
        return {"type": "StripAccents"}


class Replace:
    def __init__(self, pattern, content):
        self.pattern = pattern  # a _patterns.Pattern
        self.content = content

    def normalize(self, n):
        matches = [span for span, is_match in self.pattern.find_matches(n.text) if is_match
                   and span[0] < span[1]]
        return n.replace_matches(matches, self.content)

    def to_json(self):
        return {"type": "Replace", "pattern": self.pattern.to_json(), "content": self.content}


class Prepend:
    def __init__(self, prepend):
        self.prepend = prepend

    def normalize(self, n):
        return n.insert_front(self.prepend)

    def to_json(self):
        return {"type": "Prepend", "prepend": self.prepend}


class Sequence:
    def __init__(self, normalizers):
        self.normalizers = list(normalizers)

    def normalize(self, n):
        for step in self.normalizers:
            n = step.normalize(n)
        return n

    def to_json(self):
        return {"type": "Sequence", "normalizers": [s.to_json() for s in self.normalizers]}


def is_noop_on(normalizer, text):
    """True when `normalizer` leaves `text` as it is (only the Unicode forms
    are looked at; anything else counts as a change)."""
    if normalizer is None:
        return True
    if isinstance(normalizer, _Unicode):
        return unicodedata.is_normalized(normalizer.form, text)
    if isinstance(normalizer, Sequence):
        return all(is_noop_on(s, text) for s in normalizer.normalizers)
    return False


def _field(obj, key, where, kind, default=None, required=False):
    from quillon.tokenizers.loading import field
    return field(obj, key, where, kind, default=default, required=required)


def from_json(obj, where="normalizer"):
    from quillon.tokenizers.loading import component_type, unsupported
    if obj is None:
        return None
    kind = component_type(obj, where)
    if kind in ("NFC", "NFD", "NFKC", "NFKD"):
        return _Unicode(kind)
    if kind == "Lowercase":
        return Lowercase()
    if kind == "Strip":
        return Strip(_field(obj, "strip_left", where, bool, True),
                     _field(obj, "strip_right", where, bool, True))
    if kind == "StripAccents":
        return StripAccents()
    if kind == "Replace":
        pattern = _patterns.from_json(_field(obj, "pattern", where, dict, required=True),
                                      where + ".pattern")
        return Replace(pattern, _field(obj, "content", where, str, required=True))
    if kind == "Prepend":
        return Prepend(_field(obj, "prepend", where, str, required=True))
    if kind == "Sequence":
        items = _field(obj, "normalizers", where, list, required=True)
        return Sequence([from_json(item, f"{where}.normalizers[{i}]")
                         if item is not None else unsupported(where, "null normalizer")
                         for i, item in enumerate(items)])
    unsupported(where, f"normalizer {kind!r}")
