"""The published OpenAI encodings as data: their patterns, special tokens, and
where their ranks come from (tiktoken_ext.openai_public states the same facts).

cl100k_base, o200k_base and o200k_harmony are compiled into the native module;
the older encodings are read from their rank files."""

from __future__ import annotations

from typing import NamedTuple

ENDOFTEXT = "<|endoftext|>"
FIM_PREFIX = "<|fim_prefix|>"
FIM_MIDDLE = "<|fim_middle|>"
FIM_SUFFIX = "<|fim_suffix|>"
ENDOFPROMPT = "<|endofprompt|>"

R50K_PATTERN = (
    r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s"""
)
CL100K_PATTERN = (
    r"""'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+"""
    r"""|\s++$|\s*[\r\n]|\s+(?!\S)|\s"""
)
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

# cl100k's pattern spelled without possessive quantifiers, as some versions of
# tiktoken spell it: an encoding given it over cl100k's ranks runs on the
# compiled tables too.
CL100K_PATTERN_UNPOSSESSIVE = (
    r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"""
    r"""| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"""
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


BLOB = "https://openaipublic.blob.core.windows.net/encodings/"
P50K_HASH = "94b5ca7dff4d00767bc256fdd1b27e5b17361d7b8a5f968547f9f23eb70d2069"
R50K_HASH = "306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930"
GPT2_VOCAB = "https://openaipublic.blob.core.windows.net/gpt-2/encodings/main/vocab.bpe"
GPT2_ENCODER = "https://openaipublic.blob.core.windows.net/gpt-2/encodings/main/encoder.json"
GPT2_VOCAB_HASH = "1ce1664773c50f3e0cc8842619a93edc4624525b728b188a9e0be33b7726adc5"
GPT2_ENCODER_HASH = "196139668be63f3b5d6574427317ae82f612a97c5d1cdaf36ed2256dbf636783"


class RankFile:
    """A rank file an encoding needs: its name in a ranks folder, its URL, its SHA-256."""

    def __init__(self, file_name: str, url: str, sha256: str):
        self.file_name, self.url, self.sha256 = file_name, url, sha256


class Compiled(NamedTuple):
    """An encoding the native module holds: its tables' name, pattern and special tokens."""

    tables: str
    pat_str: str
    special_tokens: dict[str, int]


class FromFile(NamedTuple):
    """An encoding read from a rank file."""

    rank_file: RankFile
    pat_str: str
    special_tokens: dict[str, int]
    explicit_n_vocab: int | None


R50K_FILE = RankFile("r50k_base.tiktoken", BLOB + "r50k_base.tiktoken", R50K_HASH)
P50K_FILE = RankFile("p50k_base.tiktoken", BLOB + "p50k_base.tiktoken", P50K_HASH)

COMPILED = {
    "cl100k_base": Compiled("cl100k_base", CL100K_PATTERN, CL100K_SPECIALS),
    "o200k_base": Compiled("o200k_base", O200K_PATTERN, O200K_SPECIALS),
    "o200k_harmony": Compiled("o200k_base", O200K_PATTERN, HARMONY_SPECIALS),
}

# gpt2 has r50k_base's ranks; tiktoken's cache may also hold them as GPT-2's own files.
FROM_FILES = {
    "gpt2": FromFile(R50K_FILE, R50K_PATTERN, {ENDOFTEXT: 50256}, 50257),
    "r50k_base": FromFile(R50K_FILE, R50K_PATTERN, {ENDOFTEXT: 50256}, 50257),
    "p50k_base": FromFile(P50K_FILE, R50K_PATTERN, {ENDOFTEXT: 50256}, 50281),
    "p50k_edit": FromFile(
        P50K_FILE,
        R50K_PATTERN,
        {ENDOFTEXT: 50256, FIM_PREFIX: 50281, FIM_MIDDLE: 50282, FIM_SUFFIX: 50283},
        None,
    ),
}

NAMES = [
    "gpt2",
    "r50k_base",
    "p50k_base",
    "p50k_edit",
    "cl100k_base",
    "o200k_base",
    "o200k_harmony",
]
