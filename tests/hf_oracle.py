"""Helpers of the tokenizer.json tests: the published files, fetched by name
through huggingface_hub, and the comparison of quillon.tokenizers with
`tokenizers` (the oracle) on every field of an Encoding."""

import functools

import pytest

PUBLISHED = ("openai-community/gpt2", "distilbert/distilgpt2", "FacebookAI/roberta-base",
             "HuggingFaceTB/SmolLM2-135M-Instruct", "HuggingFaceTB/SmolLM3-3B")


@functools.cache
def published_file(repo):
    """The path of a published tokenizer.json; skips when the hub (or its
    cache of packages) cannot be reached."""
    huggingface_hub = pytest.importorskip("huggingface_hub")
    try:
        return huggingface_hub.hf_hub_download(repo, "tokenizer.json")
    except Exception as e:  # unreachable hub, no such file in this cache
        pytest.skip(f"the Hugging Face hub gave no tokenizer.json for {repo}: "
                    f"{type(e).__name__}: {e}")


@functools.cache
def pair_of(path):
    """(quillon Tokenizer, tokenizers Tokenizer) of one file."""
    import tokenizers

    from quillon.tokenizers import Tokenizer
    return Tokenizer.from_file(path), tokenizers.Tokenizer.from_file(path)


FIELDS = ("ids", "tokens", "offsets", "type_ids", "attention_mask", "special_tokens_mask",
          "word_ids", "sequence_ids")


def assert_same_encoding(a, b, context):
    for name in FIELDS:
        assert getattr(a, name) == getattr(b, name), (name, context)
    assert len(a) == len(b), context
    assert len(a.overflowing) == len(b.overflowing), context
    for x, y in zip(a.overflowing, b.overflowing):
        assert_same_encoding(x, y, (context, "overflowing"))


def assert_same(q, r, text, pair=None, add_special_tokens=True):
    a = q.encode(text, pair, add_special_tokens=add_special_tokens)
    b = r.encode(text, pair, add_special_tokens=add_special_tokens)
    assert_same_encoding(a, b, (text, pair))
    for skip in (True, False):
        assert q.decode(b.ids, skip_special_tokens=skip) == r.decode(
            b.ids, skip_special_tokens=skip), (text, skip)
    return a
