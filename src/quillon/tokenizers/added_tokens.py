"""Added tokens: the tokens a file or a caller adds beside the model's
vocabulary, found in the text before the model runs.

    >>> t = AddedToken("<sep>", special=True)
    >>> t.special, t.normalized
    (True, False)

`AddedVocabulary` keeps them with their ids (tokenizers' rules for new ids)
and splits a text around them: tokens with `normalized=False` are matched in
the input, the others in the normalized text, leftmost and longest first.
"""

import re

from quillon.tokenizers import _patterns
from quillon.tokenizers.normalizers import Normalized

__all__ = ["AddedToken", "AddedVocabulary"]


class AddedToken:
    """A token added beside the model's vocabulary, as tokenizers.AddedToken.
    `normalized` defaults to the opposite of `special`."""

    __slots__ = ("content", "single_word", "lstrip", "rstrip", "normalized", "special")

    def __init__(self, content=None, single_word=False, lstrip=False, rstrip=False,
                 normalized=True, special=False):
        if content is None:
            content = ""
        if not isinstance(content, str):
            raise TypeError(f"AddedToken content must be a str, not {type(content).__name__}")
        self.content = content
        self.single_word, self.lstrip, self.rstrip = bool(single_word), bool(lstrip), bool(rstrip)
        self.special = bool(special)
        self.normalized = bool(normalized) and not self.special

    @classmethod
    def coerce(cls, token, special):
        """A str or a token-like object (tokenizers.AddedToken included) as
        an AddedToken; a str takes `special` and its default normalized."""
        if isinstance(token, str):
            return cls(token, special=special, normalized=not special)
        if all(hasattr(token, a) for a in cls.__slots__):
            t = cls(token.content, token.single_word, token.lstrip, token.rstrip,
                    token.normalized, token.special or special)
            t.normalized = bool(token.normalized)
            return t
        raise TypeError(f"expected a str or an AddedToken, not {type(token).__name__}")

    @classmethod
    def from_json(cls, obj, where):
        from quillon.tokenizers.loading import field
        if not isinstance(obj, dict):
            raise ValueError(f"{where}: expected an object")
        t = cls(field(obj, "content", where, str, required=True))
        t.single_word = field(obj, "single_word", where, bool, False)
        t.lstrip = field(obj, "lstrip", where, bool, False)
        t.rstrip = field(obj, "rstrip", where, bool, False)
        t.special = field(obj, "special", where, bool, False)
        t.normalized = field(obj, "normalized", where, bool, not t.special)
        return t

    def to_json(self, token_id):
        return {"id": token_id, "content": self.content, "single_word": self.single_word,
                "lstrip": self.lstrip, "rstrip": self.rstrip, "normalized": self.normalized,
                "special": self.special}

    def copy(self):
        t = AddedToken(self.content)
        for a in self.__slots__:
            setattr(t, a, getattr(self, a))
        return t

    def __getstate__(self):
        return {a: getattr(self, a) for a in self.__slots__}

    def __setstate__(self, state):
        for a in self.__slots__:
            setattr(self, a, state[a])

    def __str__(self):
        return self.content

    def __repr__(self):
        flags = ", ".join(f"{name}={getattr(self, name)}" for name in
                          ("rstrip", "lstrip", "single_word", "normalized", "special"))
        return f'AddedToken("{self.content}", {flags})'

    def __eq__(self, other):
        if isinstance(other, AddedToken):
            return self.content == other.content
        return NotImplemented

    def __hash__(self):
        return hash(self.content)

    def __lt__(self, other):
        return self.content < other.content

    def __getitem__(self, key):  # transformers reads some fields by name
        return getattr(self, key)


class AddedVocabulary:
    """The added tokens with their ids, and the matchers of them."""

    def __init__(self):
        self.by_content = {}   # content -> id
        self.by_id = {}        # id -> AddedToken
        self.order = []        # AddedToken in the order they were added (no special)
        self.special = []      # special AddedToken in the order they were added
        self.special_set = set()
        self.encode_special_tokens = False
        self._matchers = None

    def __len__(self):
        return len(self.by_content)

    def is_special(self, content):
        return content in self.special_set

    def add(self, tokens, model, normalizer):
        """Add AddedTokens; returns how many were new (tokenizers' rules: an
        id of the model's when it has the content, else the next free one)."""
        for t in tokens:
            if t.special and t.content and t.content not in self.special_set:
                self.special.append(t)
                self.special_set.add(t.content)
        ignored = 0
        existing = set(_key(t) for t in self.by_id.values())
        vocab_size = model.vocab_size()
        for t in tokens:
            if not t.content or _key(t) in existing:
                ignored += 1
                continue
            new_id = self.by_content.get(t.content)
            if new_id is None:
                new_id = model.token_to_id(t.content)
            if new_id is None:
                ids = self.by_content.values()
                top = max(ids) if ids else None
                if top is None:
                    new_id = vocab_size
                elif top >= vocab_size or vocab_size == 0:
                    new_id = top + 1
                else:
                    new_id = vocab_size
            self.by_content[t.content] = new_id
            self.by_id[new_id] = t
            if t.content not in self.special_set:
                self.order.append(t)
            existing.add(_key(t))
        self._matchers = None
        self._normalizer = normalizer
        return len(tokens) - ignored

    def refresh(self, normalizer):
        self._matchers = None
        self._normalizer = normalizer

    def _build(self):
        plain, normal = [], []
        normalizer = getattr(self, "_normalizer", None)
        strings = {}
        for content, token_id in self.by_content.items():
            t = self.by_id[token_id]
            if t.normalized and normalizer is not None:
                pattern = normalizer.normalize(Normalized.of(content)).text
                normal.append((pattern, token_id))
            elif t.normalized:
                pattern = content
                normal.append((content, token_id))
            else:
                pattern = content
                plain.append((content, token_id))
            strings[token_id] = pattern
        self._matchers = (_Matcher(plain), _Matcher(normal))
        self._strings = strings
        return self._matchers

    def id_to_string(self, token_id):
        """The string of an added token's id as tokenizers gives it back: the
        normalized content of a token matched after normalization."""
        if self._matchers is None:
            self._build()
        return self._strings.get(token_id)

    def matchers(self):
        return self._matchers or self._build()

    def find(self, text, matcher):
        """tokenizers' find_matches: (token id or None, (start, end)) over
        the whole text."""
        if not text:
            return [(None, (0, 0))]
        out, start_offset = [], 0
        n = len(text)
        for start, stop, token_id in matcher.iter(text):
            t = self.by_id[token_id]
            if self.encode_special_tokens and t.content in self.special_set:
                continue
            if t.single_word:
                start_space = start == 0 or not _patterns.is_word_character(text[start - 1])
                stop_space = stop == n or not _patterns.is_word_character(text[stop])
                if not (start_space and stop_space):
                    continue
            if t.lstrip:
                i = start
                while i > 0 and _patterns.is_whitespace(text[i - 1]):
                    i -= 1
                start = i
            if t.rstrip:
                while stop < n and _patterns.is_whitespace(text[stop]):
                    stop += 1
            # What an earlier token's rstrip took is not taken again.
            start = max(start, start_offset)
            stop = max(stop, start)
            if start_offset < start:
                out.append((None, (start_offset, start)))
            out.append((token_id, (start, stop)))
            start_offset = stop
        if start_offset != n:
            out.append((None, (start_offset, n)))
        return out

    def has_any(self):
        return bool(self.by_content)

    def has_any_in(self, text):
        """True when some added token might match in `text`."""
        if not self.by_content:
            return False
        plain, normal = self.matchers()
        return plain.search(text) or normal.search(text)


def _key(t):
    return (t.content, t.single_word, t.lstrip, t.rstrip, t.normalized, t.special)


class _Matcher:
    """Leftmost-longest matching of literal strings."""

    def __init__(self, patterns):
        self.ids = {}
        for text, token_id in patterns:
            if text and text not in self.ids:
                self.ids[text] = token_id
        words = sorted(self.ids, key=lambda w: (-len(w), w))
        self.regex = re.compile("|".join(map(re.escape, words))) if words else None

    def iter(self, text):
        if self.regex is None:
            return
        for m in self.regex.finditer(text):
            yield m.start(), m.end(), self.ids[m.group()]

    def search(self, text):
        return self.regex is not None and self.regex.search(text) is not None
