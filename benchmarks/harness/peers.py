"""The tokenizers measured, each behind the same small set of operations.

Every adapter offers, where the tokenizer has it (None otherwise):
  encode(text) -> list of ids        count(text) -> int
  decode(ids) -> str                 count_till_limit(text, limit) -> int | None
  encode_array(text) -> ids without a Python int per id (buffer or numpy)
  batch_lists(texts, threads) -> list of lists
  batch_array(texts, threads) -> the flat form, turned into lists by as_lists()
tiktoken is the oracle: every other tokenizer's ids are checked against it.
"""

import base64
import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
ENCODINGS = ("cl100k_base", "o200k_base")
PATTERNS = {
    "cl100k_base": r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
    "o200k_base": r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
}


def rank_file(encoding):
    return ROOT / "data" / f"{encoding}.tiktoken"


def read_ranks(encoding):
    with open(rank_file(encoding), "rb") as f:
        return {base64.b64decode(t): int(r) for t, r in (line.split() for line in f if line.strip())}


def _limited(n, limit):
    return n if n <= limit else None


class Quillon:
    name = "quillon"
    keeps_state = True

    def __init__(self, encoding):
        from quillon.bpe import openai
        self._openai = openai
        tok = self.tok = getattr(openai, encoding)()
        self.encode, self.count, self.decode = tok.encode, tok.count, tok.decode
        self.count_till_limit = tok.count_till_limit
        self.encode_array = getattr(tok, "encode_to_array", None)
        flat = getattr(tok, "encode_batch_flat", None)
        self.batch_array = (lambda texts, threads: flat(texts, threads)) if flat else None

    def batch_lists(self, texts, threads):
        options = getattr(self._openai, "ParallelOptions", None)
        out = (self.tok.encode_batch_parallel(texts, options(max_threads=threads)) if options
               else self.tok.encode_batch_parallel(texts))
        return out[0] if isinstance(out, tuple) else out

    @staticmethod
    def as_lists(flat):
        ids, offsets = (memoryview(a).tolist() for a in flat)
        return [ids[offsets[i]:offsets[i + 1]] for i in range(len(offsets) - 1)]


class Tiktoken:
    name = "tiktoken"
    keeps_state = False
    encode_array = batch_array = None

    def __init__(self, encoding):
        import tiktoken
        self.enc = tiktoken.Encoding(name=f"{encoding}_local", pat_str=PATTERNS[encoding],
                                     mergeable_ranks=read_ranks(encoding), special_tokens={})
        self.encode, self.decode = self.enc.encode_ordinary, self.enc.decode

    def count(self, text): return len(self.encode(text))
    def count_till_limit(self, text, limit): return _limited(len(self.encode(text)), limit)
    def batch_lists(self, texts, threads): return self.enc.encode_ordinary_batch(texts, num_threads=threads)


class Gigatoken:
    name = "gigatoken"
    keeps_state = True

    def __init__(self, encoding):
        import gigatoken
        self.tok = gigatoken.Tokenizer.from_tiktoken(str(rank_file(encoding)), special_tokens={})
        self.encode_array = self.tok.encode

    def encode(self, text): return self.tok.encode(text).tolist()
    def count(self, text): return len(self.tok.encode(text))
    def count_till_limit(self, text, limit): return _limited(len(self.tok.encode(text)), limit)
    def decode(self, ids): return self.tok.decode(ids).decode("utf-8", "replace")
    # Its pool takes one thread per core this process may use (taskset decides).
    def batch_lists(self, texts, threads): return self.tok.encode_batch_list(texts)
    def batch_array(self, texts, threads): return self.tok.encode_batch(texts)
    @staticmethod
    def as_lists(flat): return flat.to_list()


class Riptoken:
    name = "riptoken"
    keeps_state = False
    encode_array = batch_array = None

    def __init__(self, encoding):
        import riptoken
        self.core = riptoken.CoreBPE(read_ranks(encoding), {}, PATTERNS[encoding])
        self.encode, self.decode = self.core.encode_ordinary, self.core.decode

    def count(self, text): return len(self.encode(text))
    def count_till_limit(self, text, limit): return _limited(len(self.encode(text)), limit)
    def batch_lists(self, texts, threads): return self.core.encode_ordinary_batch(texts)


class TokenDagger:
    name = "tokendagger"
    keeps_state = False
    encode_array = batch_array = None

    def __init__(self, encoding):
        import tokendagger
        self.enc = tokendagger.Encoding(name=f"{encoding}_local", pat_str=PATTERNS[encoding],
                                        mergeable_ranks=read_ranks(encoding), special_tokens={})
        self.encode, self.decode = self.enc.encode_ordinary, self.enc.decode

    def count(self, text): return len(self.encode(text))
    def count_till_limit(self, text, limit): return _limited(len(self.encode(text)), limit)
    def batch_lists(self, texts, threads): return self.enc.encode_batch(texts, num_threads=threads)


class QuillonTiktoken:
    """quillon's tiktoken-compatible face (quillon.tiktoken), when installed."""
    name = "quillon.tiktoken"

    def __init__(self, encoding):
        import quillon.tiktoken
        self.enc = quillon.tiktoken.get_encoding(encoding)
        self.encode = self.enc.encode


ALL = (Quillon, Tiktoken, Gigatoken, Riptoken, TokenDagger)
NAMES = tuple(p.name for p in ALL)
BY_NAME = {p.name: p for p in ALL + (QuillonTiktoken,)}


def reason(error):
    kind = "not installed" if isinstance(error, ImportError) else "could not start"
    return f"{kind}: {type(error).__name__}: {str(error).splitlines()[0] if str(error) else ''}".rstrip(": ")


def load(encoding, names=NAMES):
    """(name -> adapter for every tokenizer that starts, name -> reason for the others)."""
    ready, failed = {}, {}
    for name in names:
        try:
            ready[name] = BY_NAME[name](encoding)
        except Exception as e:  # a peer that is missing or cannot run here is reported, not fatal
            failed[name] = reason(e)
    return ready, failed


def pin_threads(threads):
    """Thread pools that read the environment get `threads` workers."""
    os.environ["RAYON_NUM_THREADS"] = str(threads)
