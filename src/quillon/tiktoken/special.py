"""Special tokens: finding them in a text, and the checks of allowed_special and
disallowed_special that tiktoken makes before it encodes.

A text is searched only when it holds the first two characters of a special
token (for the published encodings: "<|"), so that ordinary texts go straight
to the native encoder.

    >>> specials = SpecialTokens({"<|endoftext|>": 100257})
    >>> specials.segments("hi <|endoftext|>", {"<|endoftext|>"})
    ['hi ', 100257]"""

from __future__ import annotations

import functools
import re
from collections.abc import Collection
from collections.abc import Set as AbstractSet
from typing import Literal

from ._arguments import require_set, require_str

AllowedSpecial = Literal["all"] | AbstractSet[str]
DisallowedSpecial = Literal["all"] | Collection[str]
# An ordinary text, or the id of a special token.
Segment = str | int


@functools.lru_cache(maxsize=128)
def special_token_regex(tokens: frozenset[str]) -> re.Pattern[str]:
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


class SpecialTokens:
    """The special tokens of an encoding: text -> id, and what finds them."""

    def __init__(self, tokens: dict[str, int]):
        self.tokens = tokens
        self.ids = {text: int(token_id) for text, token_id in tokens.items()}
        self.texts = set(tokens)
        self.frozen = frozenset(tokens)
        # Of special tokens that share an id, the first decodes (as in o200k_harmony,
        # where "<|endofprompt|>" and "<|reserved_200018|>" are both 200018).
        self.decoder: dict[int, bytes] = {}
        for text, token_id in self.ids.items():
            self.decoder.setdefault(token_id, text.encode("utf-8"))
        # The distinct first two characters of the special tokens: a text holding
        # none of them holds no special token.
        starts = {t[:2] for t in tokens}
        self.starts = tuple(starts) if len(starts) <= 8 else None
        self.one_start = next(iter(starts)) if len(starts) == 1 else None
        # What the native encode checks a text for before it encodes it alone:
        # the one start of the special tokens, nothing when there are none, and
        # no such check (None) when they start in several ways.
        self.marker = self.one_start.encode("utf-8") if self.one_start else None
        self.encode_marker = b"" if not starts else self.marker

    def may_be_in(self, text: str) -> bool:
        """False when the text holds no special token."""
        starts = self.starts
        if starts is None:
            return special_token_regex(self.frozen).search(text) is not None
        for start in starts:
            if start in text:
                return True
        return False

    def resolve(
        self, allowed_special: AllowedSpecial, disallowed_special: DisallowedSpecial
    ) -> tuple[AbstractSet[str], Collection[str]]:
        """Both settings with "all" read as tiktoken reads it."""
        if allowed_special == "all":
            allowed_special = self.texts
        if disallowed_special == "all":
            disallowed_special = self.texts - allowed_special
        return allowed_special, disallowed_special

    def check(
        self,
        text: str,
        allowed_special: AllowedSpecial,
        disallowed_special: DisallowedSpecial,
        require_allowed_set: bool = True,
    ) -> AbstractSet[str]:
        """The allowed set, after raising for the first disallowed string in the text."""
        allowed, disallowed = self.resolve(allowed_special, disallowed_special)
        if disallowed:
            if not isinstance(disallowed, frozenset):
                disallowed = frozenset(disallowed)
            if match := special_token_regex(disallowed).search(text):
                raise_disallowed_special_token(match.group())
        if require_allowed_set:
            require_set(allowed, self.texts)
        return allowed

    def segments(self, text: str, allowed_special: AbstractSet[str]) -> list[Segment]:
        """The text cut at allowed special tokens: ordinary strings and special ids, in order."""
        # Checked here, after the special-token checks that tiktoken also makes
        # first: a part that is not a string would read as a special id.
        require_str(text)
        allowed = self.frozen.intersection(allowed_special)
        if not allowed or not self.may_be_in(text):
            return [text]
        parts: list[Segment] = []
        start = 0
        for match in special_token_regex(allowed).finditer(text):
            if match.start() > start:
                parts.append(text[start : match.start()])
            parts.append(self.ids[match.group()])
            start = match.end()
        if start < len(text):
            parts.append(text[start:])
        return parts
