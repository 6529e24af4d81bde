"""Atheris target for quillon.tiktoken's Encoding: every method, with arguments
of every type and the keywords tiktoken's callers pass (allowed_special,
disallowed_special, errors, num_threads, ...), given values of every kind.
Any exception is fine as long as it is one that tiktoken's own surface raises
for bad arguments; a crash, a hang or any other exception is a finding.

    python fuzz/fuzz_tiktoken_surface.py -max_total_time=60
"""

import importlib.util
import sys

import atheris

with atheris.instrument_imports():
    import quillon.tiktoken as tiktoken

_cl100k = tiktoken.get_encoding("cl100k_base")
# An encoding made at run time: the first 2,000 ranks of cl100k_base (any
# prefix of a rank table is one) and special tokens of other shapes.
_CUSTOM = tiktoken.Encoding(
    "custom",
    pat_str=_cl100k._pat_str,
    mergeable_ranks={b: r for b, r in _cl100k._mergeable_ranks.items() if r < 2000},
    special_tokens={"<|im_start|>": 2000, "[SEP]": 2001, "<|endoftext|>": 2002},
)
ENCODINGS = [_cl100k, tiktoken.get_encoding("o200k_base"), _CUSTOM]
METHODS = ["encode", "encode_ordinary", "encode_to_numpy", "encode_batch", "encode_ordinary_batch",
           "encode_with_unstable", "encode_single_token", "_encode_single_piece",
           "_encode_only_native_bpe", "_encode_bytes", "count", "count_till_limit", "truncate",
           "decode", "decode_bytes", "decode_single_token_bytes", "decode_tokens_bytes",
           "decode_with_offsets", "decode_batch", "decode_bytes_batch", "is_special_token"]
if importlib.util.find_spec("numpy") is None:
    METHODS.remove("encode_to_numpy")  # numpy is optional, as for tiktoken
KEYWORDS = ["allowed_special", "disallowed_special", "errors", "num_threads", "limit", "max_tokens"]
SPECIALS = ["<|endoftext|>", "<|endofprompt|>", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>",
            "<|im_start|>", "[SEP]"]
# What tiktoken raises for a bad argument: a wrong type, a disallowed special
# token, an id no token has, a value out of range, bytes that are not UTF-8.
# LookupError covers KeyError and an unknown `errors` handler.
EXPECTED = (TypeError, ValueError, OverflowError, LookupError)


@atheris.instrument_func
def text(fdp):
    parts = []
    for _ in range(fdp.ConsumeIntInRange(0, 6)):
        kind = fdp.ConsumeIntInRange(0, 3)
        if kind == 0:
            parts.append(SPECIALS[fdp.ConsumeIntInRange(0, len(SPECIALS) - 1)])
        elif kind == 1:
            special = SPECIALS[fdp.ConsumeIntInRange(0, len(SPECIALS) - 1)]
            cut = fdp.ConsumeIntInRange(0, len(special))
            parts.append(special[:cut] if fdp.ConsumeBool() else special[cut:])
        elif kind == 2:
            parts.append(fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 24)))  # may hold surrogates
        else:
            parts.append(fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 24)))
    return "".join(parts)


@atheris.instrument_func
def value(fdp, depth=0):
    kind = fdp.ConsumeIntInRange(0, 12 if depth < 2 else 8)
    if kind == 0:
        return text(fdp)
    if kind == 1:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 32))
    if kind == 2:
        return fdp.ConsumeIntInRange(-2**70, 2**70)
    if kind == 3:
        return fdp.ConsumeIntInRange(-2, 210_000)
    if kind == 4:
        return [None, True, 1.5, object(), "all", "strict", "replace", "ignore", "nope"][
            fdp.ConsumeIntInRange(0, 8)]
    if kind == 5:
        return {SPECIALS[i] for i in range(len(SPECIALS)) if fdp.ConsumeBool()}
    if kind == 6:
        return frozenset(text(fdp) for _ in range(fdp.ConsumeIntInRange(0, 3)))
    if kind == 7:
        return bytearray(fdp.ConsumeBytes(8))
    if kind == 8:
        return [fdp.ConsumeIntInRange(0, 210_000) for _ in range(fdp.ConsumeIntInRange(0, 12))]
    if kind == 9:
        return [value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 4))]
    if kind == 10:
        return [text(fdp) for _ in range(fdp.ConsumeIntInRange(0, 4))]
    if kind == 11:
        return [[fdp.ConsumeIntInRange(-1, 210_000) for _ in range(3)] for _ in range(3)]
    return tuple(value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3)))


@atheris.instrument_func
def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    encoding = ENCODINGS[fdp.ConsumeIntInRange(0, len(ENCODINGS) - 1)]
    method = getattr(encoding, METHODS[fdp.ConsumeIntInRange(0, len(METHODS) - 1)])
    args = [value(fdp) for _ in range(fdp.ConsumeIntInRange(0, 2))]
    kwargs = {}
    for _ in range(fdp.ConsumeIntInRange(0, 2)):
        kwargs[KEYWORDS[fdp.ConsumeIntInRange(0, len(KEYWORDS) - 1)]] = value(fdp)
    try:
        method(*args, **kwargs)
    except EXPECTED:
        pass
    except AssertionError:
        # tiktoken's is_special_token asserts that it was given an int.
        if method.__name__ != "is_special_token":
            raise


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
