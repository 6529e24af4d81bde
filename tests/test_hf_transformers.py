"""transformers.PreTrainedTokenizerFast over a quillon Tokenizer gives what
it gives over a `tokenizers` Tokenizer of the same file: calls on texts and
batches (padding, truncation, offsets, pairs), decode, and SmolLM2's chat
template."""

import json

import pytest

from conftest import corpus_texts
from hf_oracle import published_file

transformers = pytest.importorskip("transformers")

SMOLLM2 = "HuggingFaceTB/SmolLM2-135M-Instruct"


def _config(repo):
    import huggingface_hub
    try:
        path = huggingface_hub.hf_hub_download(repo, "tokenizer_config.json")
    except Exception as e:
        pytest.skip(f"the hub gave no tokenizer_config.json for {repo}: {e}")
    with open(path, encoding="utf-8") as f:
        config = json.load(f)
    return {k: config[k] for k in ("chat_template", "eos_token", "bos_token", "pad_token",
                                   "unk_token", "model_max_length") if config.get(k) is not None}


def _fast_pair(repo):
    import tokenizers

    from quillon.tokenizers import Tokenizer
    path = published_file(repo)
    config = _config(repo)
    config = {k: (v["content"] if isinstance(v, dict) else v) for k, v in config.items()}
    config.setdefault("pad_token", config.get("eos_token", "<|endoftext|>"))
    ours = transformers.PreTrainedTokenizerFast(tokenizer_object=Tokenizer.from_file(path),
                                                **config)
    theirs = transformers.PreTrainedTokenizerFast(
        tokenizer_object=tokenizers.Tokenizer.from_file(path), **config)
    return ours, theirs


@pytest.mark.parametrize("repo", [SMOLLM2, "FacebookAI/roberta-base", "openai-community/gpt2"])
def test_pretrained_tokenizer_fast_over_quillon_as_over_tokenizers(repo):
    ours, theirs = _fast_pair(repo)
    texts = [t[:300] for t in corpus_texts()[:6]] + ["Hello world", "", " <|im_end|>x"]
    calls = [
        lambda t: t(texts[0]),
        lambda t: t(texts, padding=True, truncation=True, max_length=24),
        lambda t: t(texts, texts[::-1], padding="max_length", truncation="longest_first",
                    max_length=40, return_offsets_mapping=True, return_special_tokens_mask=True,
                    return_token_type_ids=True),
        lambda t: t(texts[:3], truncation=True, max_length=10, stride=3,
                    return_overflowing_tokens=True, return_offsets_mapping=True),
        lambda t: t(texts[1], add_special_tokens=False, return_length=True).data,
        lambda t: [t.tokenize(x) for x in texts],
        lambda t: t.decode(t(texts[2])["input_ids"], skip_special_tokens=True),
        lambda t: t.batch_decode(t(texts)["input_ids"]),
        lambda t: (len(t), t.vocab_size, t.all_special_ids, t.convert_tokens_to_ids(["Ġthe"])),
    ]
    for i, call in enumerate(calls):
        a, b = call(ours), call(theirs)
        assert (a.data if hasattr(a, "data") else a) == (b.data if hasattr(b, "data") else b), i
    encoded = ours(texts[:2])
    assert [e.ids for e in encoded.encodings] == [e.ids for e in theirs(texts[:2]).encodings]
    assert encoded.word_ids(0) == theirs(texts[:2]).word_ids(0)
    assert ours.add_tokens(["<new_tok>"]) == theirs.add_tokens(["<new_tok>"])
    assert ours("a <new_tok> b")["input_ids"] == theirs("a <new_tok> b")["input_ids"]


def test_chat_template_of_smollm2():
    ours, theirs = _fast_pair(SMOLLM2)
    messages = [{"role": "system", "content": "You are brief."},
                {"role": "user", "content": "What is 2+2? Ünïcode too."},
                {"role": "assistant", "content": "4."}, {"role": "user", "content": "Thanks"}]
    for kwargs in (dict(tokenize=False), dict(tokenize=True),
                   dict(tokenize=True, add_generation_prompt=True),
                   dict(tokenize=True, return_dict=True, padding=True)):
        assert ours.apply_chat_template(messages, **kwargs) == theirs.apply_chat_template(
            messages, **kwargs), kwargs
