"""Shared fixtures: the tokenizers under test and the reference tokenizer."""

import base64
import doctest
import json
import pathlib

import pytest

from quillon.bpe import openai

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "data"
TEST_DATA = ROOT / "tests" / "data"

PATTERNS = {
    "cl100k_base": r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
    "o200k_base": r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
}
ENCODINGS = ("cl100k_base", "o200k_base")
TOKEN_COUNTS = {"cl100k_base": 100_256, "o200k_base": 199_998}


def read_ranks(path):
    with open(path, "rb") as f:
        return {base64.b64decode(t): int(r) for t, r in (line.split() for line in f if line.strip())}


_references = {}


def reference_encoding(name):
    """tiktoken built offline from the project's rank table, no special tokens."""
    if name not in _references:
        import tiktoken

        _references[name] = tiktoken.Encoding(
            name=f"{name}_reference",
            pat_str=PATTERNS[name],
            mergeable_ranks=read_ranks(DATA / f"{name}.tiktoken"),
            special_tokens={},
        )
    return _references[name]


def tokenizer(name):
    return getattr(openai, name)()


@pytest.fixture(params=ENCODINGS, scope="session")
def encoding_name(request):
    return request.param


@pytest.fixture(scope="session")
def tok(encoding_name):
    return tokenizer(encoding_name)


@pytest.fixture(scope="session")
def ref(encoding_name):
    return reference_encoding(encoding_name)


def corpus_texts():
    """The multilingual fixture: one JSON string per line."""
    with open(TEST_DATA / "udhr_sample.jsonl", encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def check_text(tok, ref, text):
    """tok gives ref's (a tiktoken Encoding without special tokens) ids for
    text, and its count, count_till_limit and decode agree with them."""
    ids = tok.encode(text)
    assert ids == ref.encode_ordinary(text), text
    assert tok.count(text) == len(ids)
    assert tok.count_till_limit(text, len(ids)) == len(ids)
    if ids:
        assert tok.count_till_limit(text, len(ids) - 1) is None
    assert tok.decode(ids) == ref.decode(ids)


def assert_examples_hold(docstring, globs, name):
    """Runs the `>>>` examples of a docstring with these globals; fails, showing
    doctest's report, when there are none or one does not hold."""
    test = doctest.DocTestParser().get_doctest(docstring, globs, name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    output = []
    runner.run(test, out=output.append)
    assert test.examples and runner.failures == 0, "".join(output) or f"{name} shows no example"
