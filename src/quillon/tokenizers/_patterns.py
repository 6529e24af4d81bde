"""Patterns of tokenizer.json ({"String": s} or {"Regex": r}) and the character
classes the components share, with the matching rules of `tokenizers`.

    >>> from_json({"String": " "}, "pattern").find_matches("a b")
    [((0, 1), False), ((1, 2), True), ((2, 3), False)]
"""

import unicodedata

import regex

# Rust's char::is_whitespace (the White_Space property), which differs from
# str.isspace on U+001C..U+001F.
_WHITESPACE = frozenset("\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
                        "\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000")

GPT2_PATTERN = r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""


def is_whitespace(ch):
    return ch in _WHITESPACE


def is_numeric(ch):
    return unicodedata.category(ch) in ("Nd", "Nl", "No")


def is_punctuation(ch):
    return unicodedata.category(ch)[0] == "P" or (ch.isascii() and
                                                   ch in "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")


_WORD = regex.compile(r"\w")


def is_word_character(ch):
    """A character of \\w (letters, marks, decimal digits, connectors)."""
    return _WORD.match(ch) is not None


def compile_regex(source, where):
    try:
        return regex.compile(source, regex.V0)
    except (regex.error, TypeError, ValueError, OverflowError, RecursionError) as e:
        raise ValueError(f"{where}: the regular expression {source!r} cannot be compiled: "
                         f"{e}") from None


def regex_spans(compiled, text):
    """The (start, end) of every match, stepping over an empty match that
    ends where the previous match ended, as Oniguruma's iterator does."""
    spans = []
    pos, last_end, n = 0, None, len(text)
    search = compiled.search
    while pos <= n:
        m = search(text, pos)
        if m is None:
            break
        s, e = m.span()
        if s == e and last_end == e:
            pos += 1
            continue
        spans.append((s, e))
        pos = last_end = e
    return spans


def split_by_spans(spans, n):
    """The whole text as (range, is_match) pairs around `spans`."""
    if n == 0:
        return [((0, 0), False)]
    out, prev = [], 0
    for s, e in spans:
        if prev < s:
            out.append(((prev, s), False))
        out.append(((s, e), True))
        prev = e
    if prev < n:
        out.append(((prev, n), False))
    return out


class Pattern:
    """A String or Regex pattern; find_matches covers the whole text."""

    def __init__(self, kind, source, where="pattern"):
        self.kind, self.source = kind, source
        self.compiled = compile_regex(source if kind == "Regex" else regex.escape(source), where)

    def find_matches(self, text):
        if self.kind == "String" and self.source == "":
            return [((0, len(text)), False)]
        return split_by_spans(regex_spans(self.compiled, text), len(text))

    def to_json(self):
        return {self.kind: self.source}


class CharPredicate:
    """A pattern matching single characters one by one (tokenizers' Fn(char)
    patterns): each matching character is a match of its own."""

    def __init__(self, predicate):
        self.predicate = predicate

    def find_matches(self, text):
        pred = self.predicate
        out, last = [], 0
        for i, ch in enumerate(text):
            if pred(ch):
                if last < i:
                    out.append(((last, i), False))
                out.append(((i, i + 1), True))
                last = i + 1
        if last < len(text):
            out.append(((last, len(text)), False))
        return out


def from_json(obj, where):
    if not isinstance(obj, dict) or len(obj) != 1:
        raise ValueError(f"{where}: a pattern is {{\"String\": ...}} or {{\"Regex\": ...}}, "
                         f"not {obj!r}")
    (kind, source), = obj.items()
    if kind not in ("String", "Regex") or not isinstance(source, str):
        raise ValueError(f"{where}: a pattern is {{\"String\": ...}} or {{\"Regex\": ...}}, "
                         f"not {obj!r}")
    return Pattern(kind, source, where)
