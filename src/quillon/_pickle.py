"""Reconstructors for pickled quillon objects."""

from quillon.bpe import openai


def byte_pair_encoding(encoding_name):
    """The BytePairEncoding of an encoding, over this process's model."""
    if encoding_name not in ("cl100k_base", "o200k_base"):
        raise ValueError(f"unknown encoding {encoding_name!r}")
    return getattr(openai, encoding_name)().bpe()
