"""truncate: the longest prefix of a text whose encoding has at most N tokens.

The count of a prefix does not grow with its length everywhere (a longer piece
can merge into fewer tokens), and the first N ids may end inside a character,
so the prefix is searched, not decoded. At a safe cut place b, count(t[:b])
is the number of the whole text's ids that end by b, and it never falls from
one safe place to the next; past a safe place b, count(t[:j]) = count(t[:b])
+ count(t[b:j]). So the answer lies between the last safe place whose count
is within N and the next safe place, where every end is tried.

No prefix of more than LONGEST_TOKEN_BYTES bytes a token has N tokens or
fewer, so no more of the input is read (nor checked) than that: an endless
stream is truncated too."""

from typing import Any, BinaryIO

from quillon._cli.batches import encoded
from quillon._cli.cuts import last_cut, next_cut
from quillon._cli.inputs import Fail
from quillon._cli.progress import Progress
from quillon._cli.sources import blocks


LONGEST_TOKEN_BYTES = 128  # in cl100k_base and in o200k_base


def longest_prefix(tok: Any, text: str, budget: int) -> int:
    """The length of the longest prefix of text with at most budget tokens,
    given that text starts at a safe cut place (or the start of the input)."""
    ids = tok.encode(text)
    if len(ids) <= budget:
        return len(text)
    if budget == 0:
        return 0
    # The characters wholly inside the bytes of the first budget ids.
    within = len(tok.bpe().decode_tokens(ids[:budget]).decode("utf-8", "ignore"))
    if getattr(tok, "cut", last_cut) is None:
        low, high = 0, len(text)
    else:
        low = last_cut(text, 0, within + 1) or 0
        high = next_cut(text, within) or len(text)
    spent = tok.count(text[:low])
    # No token is longer than the longest one, nor a character shorter than a byte.
    longest = getattr(tok, "longest_token_bytes", LONGEST_TOKEN_BYTES)
    high = min(high, low + (budget - spent) * longest + 1)
    for end in range(high - 1, low, -1):
        if tok.count_till_limit(text[low:end], budget - spent) is not None:
            return end
    return low


def run(tok: Any, names: list[str], limit: int, out: BinaryIO, progress: Progress,
        fail: Fail) -> None:
    spent = 0
    cut = getattr(tok, "cut", last_cut)
    # The bound holds for the OpenAI encodings, whose text is their tokens' bytes.
    cap = limit * LONGEST_TOKEN_BYTES if cut is last_cut else None
    for block in encoded(tok, blocks(names, cut, cap), keep_text=True):
        progress.advance(block.size)
        if block.error is not None:
            fail(block.name, block.error)
            break
        assert block.text is not None  # kept
        if spent + block.count <= limit:
            out.write(block.text.encode("utf-8"))
            spent += block.count
            continue
        end = longest_prefix(tok, block.text, limit - spent)
        out.write(block.text[:end].encode("utf-8"))
        break
    out.flush()
    progress.close()
