"""Turns a published rank table into the compiled-in vocabulary of an encoding.

Reads `<base64 of the token bytes> <rank>` lines and writes two files: the token
byte blob (all tokens concatenated in id order) and the starts array (token
count + 1 little-endian u32 offsets). The build stops with a message naming the
first property that fails, so a wrong or damaged table never reaches the module.

usage: make_vocabulary.py ENCODING RANK_TABLE BLOB_OUT STARTS_OUT
"""

import base64
import binascii
import struct
import sys

EXPECTED = {
    # encoding: (token count, bytes of all tokens, token 259)
    "cl100k_base": (100_256, 643_830, b" t"),
    "o200k_base": (199_998, 1_397_670, b"er"),
}

# Ids 0 to 255 are the single bytes in this order.
SINGLE_BYTE_ORDER = (
    list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    + list(range(0x00, 0x21)) + list(range(0x7F, 0xA1)) + [0xAD]
)


def fail(path, message):
    sys.exit(f"make_vocabulary: {path}: {message}; this is not the expected rank table")


def read_tokens(path):
    tokens = []
    with open(path, "rb") as f:
        for number, line in enumerate(f, 1):
            fields = line.split()
            if not fields:
                continue
            if len(fields) != 2:
                fail(path, f"line {number} does not hold '<base64> <rank>'")
            try:
                token = base64.b64decode(fields[0], validate=True)
                rank = int(fields[1])
            except (binascii.Error, ValueError):
                fail(path, f"line {number} does not hold '<base64> <rank>'")
            if rank != len(tokens):
                fail(path, f"line {number} has rank {rank}, expected {len(tokens)}")
            tokens.append(token)
    return tokens


def check(path, encoding, tokens):
    count, total, token_259 = EXPECTED[encoding]
    if len(tokens) != count:
        fail(path, f"{len(tokens)} tokens, expected {count}")
    if sum(map(len, tokens)) != total:
        fail(path, f"tokens total {sum(map(len, tokens))} bytes, expected {total}")
    if tokens[:256] != [bytes([b]) for b in SINGLE_BYTE_ORDER]:
        fail(path, "ids 0 to 255 are not the single bytes in the published order")
    if tokens[256:260] != [b"  ", b"    ", b"in", token_259]:
        fail(path, f"ids 256 to 259 are {tokens[256:260]!r}")
    if len(set(tokens)) != len(tokens):
        fail(path, "a byte string occurs twice")
    if any(not t for t in tokens):
        fail(path, "a token is empty")
    if max(map(len, tokens)) != 128:
        fail(path, f"the longest token has {max(map(len, tokens))} bytes, expected 128")


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in EXPECTED:
        sys.exit(__doc__)
    encoding, table, blob_out, starts_out = sys.argv[1:]
    tokens = read_tokens(table)
    check(table, encoding, tokens)
    starts = [0]
    for token in tokens:
        starts.append(starts[-1] + len(token))
    with open(blob_out, "wb") as f:
        f.write(b"".join(tokens))
    with open(starts_out, "wb") as f:
        f.write(struct.pack(f"<{len(starts)}I", *starts))


if __name__ == "__main__":
    main()
