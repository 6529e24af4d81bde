"""quillon: exact byte-pair encoding for the cl100k_base and o200k_base encodings.

quillon.bpe holds the tokenizers; quillon.tiktoken offers tiktoken's interface
over them.

    >>> from quillon.bpe import openai
    >>> tok = openai.o200k_base()
    >>> tok.encode("hello world")
    [24912, 2375]
"""

__version__ = "0.1.0"


def __getattr__(name: str) -> object:
    # quillon.shard and its summary load on first use: importing quillon
    # stays as light as importing quillon.bpe.
    if name in ("shard", "ShardSummary"):
        import quillon._shard

        return getattr(quillon._shard, name)
    raise AttributeError(f"module 'quillon' has no attribute {name!r}")
