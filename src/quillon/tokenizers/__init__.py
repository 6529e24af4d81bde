"""Hugging Face tokenizer.json files with BPE models, in place of `tokenizers`.

    >>> from quillon.tokenizers import Tokenizer
    >>> tok = Tokenizer.from_pretrained("openai-community/gpt2")   # doctest: +SKIP
    >>> tok.encode("Hello world").tokens                           # doctest: +SKIP
    ['Hello', 'Ġworld']

`Tokenizer` has the names, signatures, defaults and results of
`tokenizers.Tokenizer` for BPE files, and on the same object `encode_ids`,
`count`, `encode_batch_flat` and `encode_to_numpy` at the speed of
`quillon.bpe`.
"""

from quillon.tokenizers.added_tokens import AddedToken
from quillon.tokenizers.tokenizer import Encoding, Tokenizer

__all__ = ["AddedToken", "Encoding", "Tokenizer"]
