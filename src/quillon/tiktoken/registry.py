"""The encodings by name: three compiled in, four more from rank files on disk.

cl100k_base, o200k_base and o200k_harmony are served by the native tables. The
older OpenAI encodings need their rank file, found in this order: the ranks_dir
argument, the folder named by QUILLON_RANKS_DIR (files named "<name>.tiktoken"),
then tiktoken's download cache. Nothing is fetched from the network."""

from __future__ import annotations

import os
import threading

from . import load
from .core import Encoding

ENDOFTEXT = "<|endoftext|>"
FIM_PREFIX = "<|fim_prefix|>"
FIM_MIDDLE = "<|fim_middle|>"
FIM_SUFFIX = "<|fim_suffix|>"
ENDOFPROMPT = "<|endofprompt|>"

R50K_PATTERN = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s"""
CL100K_PATTERN = r"""'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s"""
O200K_PATTERN = "|".join(
    [
        r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
        r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
        r"""\p{N}{1,3}""",
        r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""",
        r"""\s*[\r\n]+""",
        r"""\s+(?!\S)""",
        r"""\s+""",
    ]
)

CL100K_SPECIALS = {
    ENDOFTEXT: 100257,
    FIM_PREFIX: 100258,
    FIM_MIDDLE: 100259,
    FIM_SUFFIX: 100260,
    ENDOFPROMPT: 100276,
}
O200K_SPECIALS = {ENDOFTEXT: 199999, ENDOFPROMPT: 200018}
HARMONY_SPECIALS = {
    **O200K_SPECIALS,
    "<|startoftext|>": 199998,
    "<|reserved_200000|>": 200000,
    "<|reserved_200001|>": 200001,
    "<|return|>": 200002,
    "<|constrain|>": 200003,
    "<|reserved_200004|>": 200004,
    "<|channel|>": 200005,
    "<|start|>": 200006,
    "<|end|>": 200007,
    "<|message|>": 200008,
    "<|reserved_200009|>": 200009,
    "<|reserved_200010|>": 200010,
    "<|reserved_200011|>": 200011,
    "<|call|>": 200012,
} | {f"<|reserved_{i}|>": i for i in range(200013, 201088)}

# name -> (native tables, pattern, special tokens)
COMPILED = {
    "cl100k_base": ("cl100k_base", CL100K_PATTERN, CL100K_SPECIALS),
    "o200k_base": ("o200k_base", O200K_PATTERN, O200K_SPECIALS),
    "o200k_harmony": ("o200k_base", O200K_PATTERN, HARMONY_SPECIALS),
}

_BLOB = "https://openaipublic.blob.core.windows.net/encodings/"
_P50K_HASH = "94b5ca7dff4d00767bc256fdd1b27e5b17361d7b8a5f968547f9f23eb70d2069"
_R50K_HASH = "306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930"
_GPT2_VOCAB = "https://openaipublic.blob.core.windows.net/gpt-2/encodings/main/vocab.bpe"
_GPT2_ENCODER = "https://openaipublic.blob.core.windows.net/gpt-2/encodings/main/encoder.json"
_GPT2_VOCAB_HASH = "1ce1664773c50f3e0cc8842619a93edc4624525b728b188a9e0be33b7726adc5"
_GPT2_ENCODER_HASH = "196139668be63f3b5d6574427317ae82f612a97c5d1cdaf36ed2256dbf636783"


class RankFile:
    """A rank file an encoding needs: its name in a ranks folder, its URL, its SHA-256."""

    def __init__(self, file_name: str, url: str, sha256: str):
        self.file_name, self.url, self.sha256 = file_name, url, sha256


R50K_FILE = RankFile("r50k_base.tiktoken", _BLOB + "r50k_base.tiktoken", _R50K_HASH)
P50K_FILE = RankFile("p50k_base.tiktoken", _BLOB + "p50k_base.tiktoken", _P50K_HASH)

# name -> (rank file, pattern, special tokens, explicit_n_vocab). gpt2 has
# r50k_base's ranks; tiktoken's cache may also hold them as GPT-2's own files.
FROM_FILES = {
    "gpt2": (R50K_FILE, R50K_PATTERN, {ENDOFTEXT: 50256}, 50257),
    "r50k_base": (R50K_FILE, R50K_PATTERN, {ENDOFTEXT: 50256}, 50257),
    "p50k_base": (P50K_FILE, R50K_PATTERN, {ENDOFTEXT: 50256}, 50281),
    "p50k_edit": (
        P50K_FILE,
        R50K_PATTERN,
        {ENDOFTEXT: 50256, FIM_PREFIX: 50281, FIM_MIDDLE: 50282, FIM_SUFFIX: 50283},
        None,
    ),
}

_NAMES = ["gpt2", "r50k_base", "p50k_base", "p50k_edit", "cl100k_base", "o200k_base", "o200k_harmony"]

ENCODINGS: dict[str, Encoding] = {}
_lock = threading.RLock()


def _ranks_from_disk(name: str, ranks_dir: str | None) -> dict[bytes, int]:
    rank_file = FROM_FILES[name][0]
    folders = [d for d in (ranks_dir, os.environ.get("QUILLON_RANKS_DIR")) if d]
    for folder in folders:
        path = os.path.join(folder, rank_file.file_name)
        if os.path.isfile(path):
            return load.load_tiktoken_bpe(path, rank_file.sha256)
    cached = load.cache_path(rank_file.url)
    if cached is not None and os.path.isfile(cached):
        return load.load_tiktoken_bpe(rank_file.url, rank_file.sha256)
    if name == "gpt2":
        vocab, encoder = load.cache_path(_GPT2_VOCAB), load.cache_path(_GPT2_ENCODER)
        if vocab is not None and os.path.isfile(vocab) and os.path.isfile(encoder):
            return load.data_gym_to_mergeable_bpe_ranks(
                _GPT2_VOCAB, _GPT2_ENCODER, _GPT2_VOCAB_HASH, _GPT2_ENCODER_HASH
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
    _, pat_str, specials, n_vocab = FROM_FILES[name]
    return Encoding(
        name,
        pat_str=pat_str,
        mergeable_ranks=_ranks_from_disk(name, ranks_dir),
        special_tokens=specials,
        explicit_n_vocab=n_vocab,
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
                f"Unknown encoding {encoding_name}.\n"
                f"Available encodings: {list_encoding_names()}"
            )
        encoding = _build(encoding_name, ranks_dir)
        encoding._registered_as = encoding_name
        ENCODINGS[encoding_name] = encoding
        return encoding


def list_encoding_names() -> list[str]:
    """The names get_encoding takes.

    >>> "o200k_base" in list_encoding_names()
    True"""
    return list(_NAMES)
