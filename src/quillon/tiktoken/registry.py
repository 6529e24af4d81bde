"""The encodings by name: three compiled in, four more from rank files on disk.

cl100k_base, o200k_base and o200k_harmony are served by the native tables. The
older OpenAI encodings need their rank file, found in this order: the ranks_dir
argument, the folder named by QUILLON_RANKS_DIR (files named "<name>.tiktoken"),
then tiktoken's download cache. Nothing is fetched from the network."""

from __future__ import annotations

import copyreg
import os
import threading
from typing import Any

from . import core, load
from ._published import (
    CL100K_PATTERN,
    COMPILED,
    FROM_FILES,
    GPT2_ENCODER,
    GPT2_ENCODER_HASH,
    GPT2_VOCAB,
    GPT2_VOCAB_HASH,
    NAMES,
    O200K_PATTERN,
    P50K_FILE,
    R50K_FILE,
    R50K_PATTERN,
)
from .core import Encoding

__all__ = [
    "CL100K_PATTERN",
    "COMPILED",
    "ENCODINGS",
    "FROM_FILES",
    "O200K_PATTERN",
    "P50K_FILE",
    "R50K_FILE",
    "R50K_PATTERN",
    "get_encoding",
    "list_encoding_names",
]

ENCODINGS: dict[str, Encoding] = {}
_lock = threading.RLock()


def _ranks_from_disk(name: str, ranks_dir: str | None) -> dict[bytes, int]:
    rank_file = FROM_FILES[name].rank_file
    folders = [d for d in (ranks_dir, os.environ.get("QUILLON_RANKS_DIR")) if d]
    for folder in folders:
        path = os.path.join(folder, rank_file.file_name)
        if os.path.isfile(path):
            return load.load_tiktoken_bpe(path, rank_file.sha256)
    cached = load.cache_path(rank_file.url)
    if cached is not None and os.path.isfile(cached):
        return load.load_tiktoken_bpe(rank_file.url, rank_file.sha256)
    if name == "gpt2":
        vocab, encoder = load.cache_path(GPT2_VOCAB), load.cache_path(GPT2_ENCODER)
        if (
            vocab is not None
            and encoder is not None
            and os.path.isfile(vocab)
            and os.path.isfile(encoder)
        ):
            return load.data_gym_to_mergeable_bpe_ranks(
                GPT2_VOCAB, GPT2_ENCODER, GPT2_VOCAB_HASH, GPT2_ENCODER_HASH
            )
    places = [os.path.join(folder, rank_file.file_name) for folder in folders]
    places.append(cached if cached else "(tiktoken's cache is switched off)")
    raise ValueError(
        f"Encoding {name} needs the rank file {rank_file.file_name} ({rank_file.url}, "
        f"sha256 {rank_file.sha256}), which quillon does not download. Looked for it at: "
        + ", ".join(places)
        + ". Save it into a folder and name that folder with the QUILLON_RANKS_DIR "
        "environment variable or get_encoding(name, ranks_dir=...), or leave it where "
        "tiktoken's cache keeps it."
    )


def _build(name: str, ranks_dir: str | None) -> Encoding:
    if name in COMPILED:
        return Encoding._compiled(name, *COMPILED[name])
    from_file = FROM_FILES[name]
    return Encoding(
        name,
        pat_str=from_file.pat_str,
        mergeable_ranks=_ranks_from_disk(name, ranks_dir),
        special_tokens=from_file.special_tokens,
        explicit_n_vocab=from_file.explicit_n_vocab,
    )


def get_encoding(encoding_name: str, *, ranks_dir: str | None = None) -> Encoding:
    """The encoding of that name, made once per process and shared.

    >>> get_encoding("cl100k_base").encode("hello world")
    [15339, 1917]"""
    if not isinstance(encoding_name, str):
        raise ValueError(f"Expected a string in get_encoding, got {type(encoding_name)}")
    encoding = ENCODINGS.get(encoding_name)
    if encoding is not None:
        return encoding
    with _lock:
        encoding = ENCODINGS.get(encoding_name)
        if encoding is not None:
            return encoding
        if encoding_name not in COMPILED and encoding_name not in FROM_FILES:
            raise ValueError(
                f"Unknown encoding {encoding_name}.\nAvailable encodings: {list_encoding_names()}"
            )
        encoding = _build(encoding_name, ranks_dir)
        ENCODINGS[encoding_name] = encoding
        return encoding


def list_encoding_names() -> list[str]:
    """The names get_encoding takes.

    >>> "o200k_base" in list_encoding_names()
    True"""
    return list(NAMES)


def _reduce(encoding: Encoding) -> tuple[Any, ...]:
    """An encoding get_encoding made pickles (and copies) as its name; any other
    as its constructor's arguments."""
    if ENCODINGS.get(encoding.name) is encoding:
        return get_encoding, (encoding.name,)
    return encoding.__reduce__()


copyreg.pickle(Encoding, _reduce)
core.encoding_by_name = get_encoding
