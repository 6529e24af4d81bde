"""Rank files: reading tiktoken's formats from local files, never from the network.

A URL is served only from a copy already on disk: tiktoken's download cache
(TIKTOKEN_CACHE_DIR, else DATA_GYM_CACHE_DIR, else <tmp>/data-gym-cache, each
file named by the SHA-1 of its URL)."""

from __future__ import annotations

import base64
import hashlib
import json
import os
import tempfile

_REMOTE_SCHEMES = ("http://", "https://", "az://", "gs://")


def is_remote(blobpath: str) -> bool:
    return blobpath.startswith(_REMOTE_SCHEMES)


def cache_dir() -> str | None:
    """tiktoken's download cache folder; None when caching is switched off."""
    if "TIKTOKEN_CACHE_DIR" in os.environ:
        folder = os.environ["TIKTOKEN_CACHE_DIR"]
    elif "DATA_GYM_CACHE_DIR" in os.environ:
        folder = os.environ["DATA_GYM_CACHE_DIR"]
    else:
        folder = os.path.join(tempfile.gettempdir(), "data-gym-cache")
    return folder or None


def cache_path(blobpath: str) -> str | None:
    """Where tiktoken keeps its downloaded copy of a URL."""
    folder = cache_dir()
    if folder is None:
        return None
    return os.path.join(folder, hashlib.sha1(blobpath.encode()).hexdigest())


def read_file(blobpath: str) -> bytes:
    """The bytes of a local file, or of a URL's copy in tiktoken's cache."""
    if not is_remote(blobpath):
        with open(blobpath, "rb") as f:
            return f.read()
    path = cache_path(blobpath)
    if path is None or not os.path.isfile(path):
        where = (
            f"as {path}"
            if path
            else "(tiktoken's cache is switched off: TIKTOKEN_CACHE_DIR is empty)"
        )
        raise FileNotFoundError(
            f"quillon never downloads; {blobpath} is not on disk. Save it {where}, "
            "or load a local copy by its path."
        )
    with open(path, "rb") as f:
        return f.read()


def check_hash(data: bytes, expected_hash: str) -> bool:
    return hashlib.sha256(data).hexdigest() == expected_hash


def read_file_cached(blobpath: str, expected_hash: str | None = None) -> bytes:
    data = read_file(blobpath)
    if expected_hash and not check_hash(data, expected_hash):
        raise ValueError(
            f"Hash mismatch for data from {blobpath} (expected {expected_hash}). "
            "The file is damaged or is another version; replace it."
        )
    return data


def parse_tiktoken_bpe(contents: bytes, source: str = "<bytes>") -> dict[bytes, int]:
    """Ranks from the lines "<base64 token> <rank>"; ValueError naming the first bad line."""
    ranks = {}
    for number, line in enumerate(contents.splitlines(), 1):
        if not line:
            continue
        fields = line.split()
        try:
            if len(fields) != 2:
                raise ValueError("expected two fields")
            token = base64.b64decode(fields[0], validate=True)
            rank = int(fields[1])
        except ValueError as error:
            raise ValueError(
                f"{source}, line {number}: not '<base64 token> <rank>': {line[:80]!r} ({error})"
            ) from None
        ranks[token] = rank
    return ranks


def load_tiktoken_bpe(tiktoken_bpe_file: str, expected_hash: str | None = None) -> dict[bytes, int]:
    """The ranks of a .tiktoken file: a local path, or a URL already in tiktoken's cache."""
    contents = read_file_cached(tiktoken_bpe_file, expected_hash)
    return parse_tiktoken_bpe(contents, tiktoken_bpe_file)


def dump_tiktoken_bpe(bpe_ranks: dict[bytes, int], tiktoken_bpe_file: str) -> None:
    with open(tiktoken_bpe_file, "wb") as f:
        for token, rank in sorted(bpe_ranks.items(), key=lambda x: x[1]):
            f.write(base64.b64encode(token) + b" " + str(rank).encode() + b"\n")


def _data_gym_byte_order() -> tuple[list[int], dict[str, int]]:
    """GPT-2's byte alphabet: the bytes in rank order, and the character that stands for each.

    Printable Latin-1 bytes stand for themselves and come first; the others are
    written as chr(256 + n) in byte order and ranked after them."""
    order = [b for b in range(256) if chr(b).isprintable() and chr(b) != " "]
    char_to_byte = {chr(b): b for b in order}
    n = 0
    for b in range(256):
        if b not in char_to_byte.values():
            order.append(b)
            char_to_byte[chr(256 + n)] = b
            n += 1
    return order, char_to_byte


def data_gym_to_mergeable_bpe_ranks(
    vocab_bpe_file: str,
    encoder_json_file: str,
    vocab_bpe_hash: str | None = None,
    encoder_json_hash: str | None = None,
    clobber_one_byte_tokens: bool = False,
) -> dict[bytes, int]:
    """Ranks from GPT-2's vocab.bpe (merges in rank order) and encoder.json, checked
    against each other."""
    order, char_to_byte = _data_gym_byte_order()
    ranks = {bytes([b]): i for i, b in enumerate(order)}

    def to_bytes(word: str) -> bytes:
        return bytes(char_to_byte[c] for c in word)

    vocab = read_file_cached(vocab_bpe_file, vocab_bpe_hash).decode()
    merges = [tuple(line.split()) for line in vocab.split("\n")[1:] if line]
    n = len(ranks)
    for number, merge in enumerate(merges, 2):
        if len(merge) != 2:
            raise ValueError(f"{vocab_bpe_file}, line {number}: not a merge of two tokens")
        ranks[to_bytes(merge[0]) + to_bytes(merge[1])] = n
        n += 1

    encoder = json.loads(read_file_cached(encoder_json_file, encoder_json_hash))
    loaded = {to_bytes(k): v for k, v in encoder.items()}
    loaded.pop(b"<|endoftext|>", None)
    loaded.pop(b"<|startoftext|>", None)
    if clobber_one_byte_tokens:
        for k in loaded:
            if len(k) == 1:
                ranks[k] = loaded[k]
    if ranks != loaded:
        # AssertionError, as tiktoken raises for this.
        raise AssertionError(
            f"{vocab_bpe_file} and {encoder_json_file} do not describe the same ranks"
        )
    return ranks
