"""A Hugging Face tokenizer.json (a path, or a model name on the Hub) behind
the operations the commands use on quillon.bpe's Tokenizer.

The commands take the text's own tokens: added tokens in the text are found
as `tokenizers` finds them, and nothing is added around the text (no
beginning-of-text token of a post-processor). Inputs are cut into blocks only
where the file's pipeline provably gives the same tokens either side of a cut
(byte-level BPE, no normalizer other than Unicode forms, no added token that
looks at its neighbours); other files read each input as one block."""

import os
from typing import Any

from quillon._cli.cuts import Cut, last_cut


def load(name_or_path: str) -> "HfTokenizer":
    """The tokenizer of a tokenizer.json path (or its folder), else of a
    model name on the Hub."""
    from quillon.tokenizers import Tokenizer
    if os.path.isdir(name_or_path):
        name_or_path = os.path.join(name_or_path, "tokenizer.json")
    if os.path.exists(name_or_path) or name_or_path.endswith(".json") or \
            name_or_path.startswith((".", "/", "~")):
        return HfTokenizer(Tokenizer.from_file(name_or_path))
    return HfTokenizer(Tokenizer.from_pretrained(name_or_path))


class HfTokenizer:
    def __init__(self, tok: Any):
        from quillon.tokenizers.pre_tokenizers import CHARS_TO_BYTES, is_byte_level
        self.tok = tok
        added = tok.get_added_tokens_decoder()
        vocab = tok.get_vocab()
        self.vocabulary = max(vocab.values(), default=-1) + 1
        self.byte_level = is_byte_level(tok.pre_tokenizer)
        # The shapes for which the cuts of the OpenAI patterns are cuts of
        # this pipeline too: no text-wide normalizer, no prefix space.
        plain = tok._fast_shape is not None and not tok._fast_shape[2] and all(
            not (t.lstrip or t.rstrip or t.single_word) and last_cut(t.content) is None
            for t in added.values())
        self.cut: Cut | None = last_cut if plain else None
        self.decode_whole = not self.byte_level
        table = CHARS_TO_BYTES
        self._bytes: dict[int, bytes] = {}
        if self.byte_level:
            for token, token_id in vocab.items():
                if token_id in added:
                    self._bytes[token_id] = added[token_id].content.encode()
                    continue
                try:
                    self._bytes[token_id] = bytes([table[c] for c in token])
                except KeyError:
                    self._bytes[token_id] = token.encode()
        self.longest_token_bytes = max(
            (len(b) for b in self._bytes.values()), default=0) or max(
            (len(t.encode()) for t in vocab), default=1)

    def encode(self, text: str) -> list[int]:
        ids: list[int] = self.tok.encode_ids(text, add_special_tokens=False)
        return ids

    def count(self, text: str) -> int:
        n: int = self.tok.count(text, add_special_tokens=False)
        return n

    def count_till_limit(self, text: str, limit: int) -> int | None:
        n = self.count(text)
        return n if n <= limit else None

    def encode_batch_flat(self, texts: list[str], num_threads: int = 0) -> tuple[Any, Any]:
        flat: tuple[Any, Any] = self.tok.encode_batch_flat(
            texts, add_special_tokens=False, num_threads=num_threads)
        return flat

    def bpe(self) -> "HfTokenizer":
        return self

    def decode_tokens(self, ids: list[int]) -> bytes:
        if self.byte_level:
            get = self._bytes.get
            return b"".join([get(i, b"") for i in ids])
        text: str = self.tok.decode(ids, skip_special_tokens=False)
        return text.encode("utf-8", "surrogatepass")
