"""Atheris target for the Python surface: arguments of every type, in every
count, to every method. Any exception is fine as long as it is a clear one of
the expected kinds; a crash, a hang or any other exception is a finding.

    python fuzz/fuzz_python_surface.py -max_total_time=60
"""

import sys

import atheris

with atheris.instrument_imports():
    from quillon.bpe import openai

def merges_tokenizers():
    """Tokenizers of from_merges: bytes without a token (unknown, fused), a
    rank engine beside merges by priority, and characters as units."""
    from quillon import bpe

    vocab = {bytes([b]): b for b in range(256) if b not in b"q\xff"}
    merges = [(b"t", b"h"), (b"th", b"e"), (b" ", b"the"), (b"a", b"n"), (b"an", b"d")]
    for i, (a, b) in enumerate(merges):
        vocab[a + b] = 300 + 2 * i
    return [bpe.from_merges("merges", r"\w+|\s+|[^\w\s]+", vocab, merges, unk_id=299,
                            fuse_unk=True, ignore_merges=True),
            bpe.from_merges("chars", None, vocab, merges, unit="char", byte_fallback=True,
                            keep_gaps=True)]


TOKENIZERS = [openai.cl100k_base(), openai.o200k_base()] + merges_tokenizers()
OBJECTS = TOKENIZERS + [t.bpe() for t in TOKENIZERS] + [openai.ParallelOptions()]
METHODS = ["encode", "count", "count_till_limit", "decode", "encode_batch", "encode_batch_parallel",
           "decode_batch", "decode_batch_parallel", "bpe", "encode_via_backtracking",
           "decode_tokens", "__reduce__", "__init__", "encode_arrow", "count_arrow"]
EXPECTED = (TypeError, ValueError, OverflowError, UnicodeEncodeError, BufferError, AttributeError)


@atheris.instrument_func
def value(fdp, depth=0):
    kind = fdp.ConsumeIntInRange(0, 11 if depth < 2 else 7)
    if kind == 0:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 64))
    if kind == 1:
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 64))  # may hold surrogates
    if kind == 2:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 64))
    if kind == 3:
        return fdp.ConsumeIntInRange(-2**70, 2**70)
    if kind == 4:
        return fdp.ConsumeIntInRange(-2, 300_000)
    if kind == 5:
        return [None, True, 1.5, object()][fdp.ConsumeIntInRange(0, 3)]
    if kind == 6:
        return bytearray(fdp.ConsumeBytes(8))
    if kind == 7:
        return memoryview(fdp.ConsumeBytes(16))[::fdp.ConsumeIntInRange(1, 3)]
    if kind == 8:
        return [value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 6))]
    if kind == 9:
        return [fdp.ConsumeIntInRange(0, 210_000) for _ in range(fdp.ConsumeIntInRange(0, 20))]
    if kind == 10:
        return [[fdp.ConsumeIntInRange(-1, 210_000) for _ in range(3)] for _ in range(3)]
    return tuple(value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3)))


@atheris.instrument_func
def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    target = OBJECTS[fdp.ConsumeIntInRange(0, len(OBJECTS) - 1)]
    method = getattr(target, METHODS[fdp.ConsumeIntInRange(0, len(METHODS) - 1)], None)
    if method is None:
        return
    args = [value(fdp) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    try:
        method(*args)
    except EXPECTED:
        pass


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
