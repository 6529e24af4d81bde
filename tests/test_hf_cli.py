"""quillon-bpe --tokenizer: every command over a Hugging Face file, by path
and by model name, against `tokenizers` on the whole text (inputs of several
blocks included)."""

import json
import subprocess
import sys

import pytest

from conftest import corpus_texts
from hf_oracle import pair_of, published_file


def run(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "quillon.bpe", *args], input=stdin,
                          capture_output=True, timeout=300)


@pytest.fixture(scope="module")
def big_text(tmp_path_factory):
    """Text of several read blocks, with added tokens and a bare newline run."""
    text = "<|endoftext|>".join(corpus_texts()[:300]) + "\n\n<|im_start|>x<|im_end|>\n"
    path = tmp_path_factory.mktemp("cli") / "big.txt"
    path.write_text(text, encoding="utf-8")
    return path, text


@pytest.mark.parametrize("repo,by_name", [("openai-community/gpt2", False),
                                          ("HuggingFaceTB/SmolLM3-3B", True),
                                          ("HuggingFaceTB/SmolLM2-135M-Instruct", False)])
def test_commands_give_the_ids_of_tokenizers(big_text, tmp_path, repo, by_name):
    path, text = big_text
    file = published_file(repo)
    name = repo if by_name else file
    _, r = pair_of(file)
    expected = r.encode(text, add_special_tokens=False).ids
    out = run("count", "--tokenizer", name, "--no-progress", str(path))
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode().split("\t")[0] == str(len(expected))
    out = run("encode", "--tokenizer", name, "--no-progress", str(path))
    assert json.loads(out.stdout) == expected
    (tmp_path / "ids.json").write_bytes(out.stdout)
    out = run("decode", "--tokenizer", name, str(tmp_path / "ids.json"))
    assert out.stdout.decode() == text
    short = text[:3000]
    out = run("truncate", "--tokenizer", name, "17", stdin=short.encode())
    kept = out.stdout.decode()
    assert len(r.encode(kept, add_special_tokens=False).ids) <= 17 < len(
        r.encode(short[:len(kept) + 1], add_special_tokens=False).ids)


def test_a_file_that_cannot_be_loaded_is_named(tmp_path):
    (tmp_path / "t.json").write_text('{"model": {"type": "Unigram", "vocab": []}}')
    out = run("count", "--tokenizer", str(tmp_path / "t.json"), stdin=b"x")
    assert out.returncode == 2 and b"Unigram" in out.stderr
    out = run("count", "--tokenizer", str(tmp_path / "missing.json"), stdin=b"x")
    assert out.returncode == 2 and b"missing.json" in out.stderr
