"""Safe cut places: positions where the pre-tokenizers of cl100k_base and
o200k_base always end a piece, whatever text comes before or after.

A cut at p is safe when the pieces of text[:p] followed by those of text[p:]
are the pieces of the whole text. The patterns have no look-behind, so the
pieces from p on are found alike in both. Before p, every match that reaches p
has consumed text[p-1]; it is found alike when each test it makes at p gives
the same answer for text[p] as for the end of the text. Two kinds qualify:

- text[p-1] is a letter or digit (L, N) and text[p] is neither a letter, a
  digit, a mark (M) nor an apostrophe: after a letter or digit the patterns
  only test for letters, digits, marks (o200k_base counts them as letters) or
  the apostrophe of a contraction.
- text[p-1] is "\\n" and text[p] is printable ASCII other than "/" and space:
  after a newline the patterns test for "\\r", "\\n", "/" (o200k_base lets
  newlines be followed by slashes), white space and the end of the text. A
  run of white space ending in a newline is one piece either way: `\\s++$`
  takes it at the end of a block as `\\s*[\\r\\n]` takes it in the whole text.

Categories of non-ASCII characters come from unicodedata; a character it does
not know is never taken as either side of a cut.
"""

import re
import unicodedata
from typing import Protocol


class Cut(Protocol):
    """A finder of safe cut places, as last_cut."""

    def __call__(self, text: str, lo: int = 0, hi: int | None = None, /) -> int | None: ...


_ASCII_AFTER_WORD = r"\x00-&(-/:-@\[-`{-\x7f"  # ASCII, not a letter, digit or apostrophe
_PUNCTUATION_BLOCKS = r"\u00a0-\u00bf\u00d7\u00f7\u2000-\u206f\u3000-\u303f\ufe30-\ufe4f\uff00-\uff0f\uff1a-\uff20\uff3b-\uff40\uff5b-\uff65"
# A match ends at a candidate cut; group "check" marks candidates whose
# non-ASCII characters still need their categories checked.
_CORE = (rf"(?:\n(?=[!-.0-~])|[A-Za-z0-9](?=[{_ASCII_AFTER_WORD}])"
         rf"|(?P<check>[^\x00-\x7f](?=[{_ASCII_AFTER_WORD}])"
         rf"|[^\x00-\x2f\x3a-\x40\x5b-\x60\x7b-\x7f](?=[{_PUNCTUATION_BLOCKS}])))")
_LAST = re.compile(r"(?s:.*)" + _CORE)
_NEXT = re.compile(_CORE)


def _checked(text: str, p: int) -> bool:
    """Whether the candidate cut p, found by the non-ASCII branch, is safe."""
    if unicodedata.category(text[p - 1])[0] not in "LN":
        return False
    after = text[p]
    return after < "\x80" or unicodedata.category(after)[0] in "PSZ"


def last_cut(text: str, lo: int = 0, hi: int | None = None) -> int | None:
    """The largest safe cut p with lo < p < hi, or None."""
    hi = len(text) if hi is None else hi
    while True:
        m = _LAST.match(text, lo, hi)
        if m is None:
            return None
        p = m.end()
        if m.group("check") is None or _checked(text, p):
            return p
        hi = p


def next_cut(text: str, lo: int = 0, hi: int | None = None) -> int | None:
    """The smallest safe cut p with lo < p < hi, or None."""
    hi = len(text) if hi is None else hi
    while True:
        m = _NEXT.search(text, lo, hi)
        if m is None:
            return None
        p = m.end()
        if m.group("check") is None or _checked(text, p):
            return p
        lo = p
