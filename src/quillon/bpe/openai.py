"""The published OpenAI encodings: cl100k_base and o200k_base.

    >>> from quillon.bpe import openai
    >>> tok = openai.o200k_base()
    >>> tok.encode("hello world")
    [24912, 2375]
    >>> tok.decode([24912, 2375])
    'hello world'
"""

from quillon.bpe import _bpe, _public

__all__ = _public(_bpe.openai)
globals().update({name: getattr(_bpe.openai, name) for name in __all__})
