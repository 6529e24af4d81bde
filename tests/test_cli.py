"""The command line, through subprocesses."""

import json
import os
import subprocess
import sys

import pytest

from conftest import tokenizer


def run(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "quillon.bpe", *args], input=stdin,
                          capture_output=True, timeout=120)


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "sub").mkdir()
    files = {"a.txt": "hello world\n", "sub/b.txt": "grüße, 世界 " * 50, "sub/c.txt": ""}
    for name, text in files.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    return tmp_path, files


@pytest.mark.parametrize("encoding", ["cl100k_base", "o200k_base"])
def test_count_folder(tree, encoding):
    root, files = tree
    result = run("count", "--encoding", encoding, str(root))
    assert result.returncode == 0, result.stderr
    tok = tokenizer(encoding)
    lines = result.stdout.decode().splitlines()
    expected = [f"{tok.count(files[n])}\t{root / n}" for n in sorted(files)]
    assert lines[:-1] == expected
    assert lines[-1] == f"{sum(tok.count(t) for t in files.values())}\ttotal"


def test_count_limit_and_stdin():
    text = "one two three four five six"
    n = tokenizer("o200k_base").count(text)
    assert run("count", "--limit", str(n), stdin=text.encode()).stdout.decode() == f"{n}\t-\n{n}\ttotal\n"
    assert run("count", "--limit", str(n - 1), stdin=text.encode()).stdout.decode() == \
        f">{n - 1}\t-\n>0\ttotal\n"


def test_encode_decode_round_trip(tmp_path):
    text = "Tokenizers count tokens. Ça marche, 東京!\n"
    result = run("encode", "--encoding", "cl100k_base", stdin=text.encode())
    ids = json.loads(result.stdout)
    assert ids == tokenizer("cl100k_base").encode(text)
    (tmp_path / "ids.json").write_text(json.dumps(ids))
    decoded = run("decode", "--encoding", "cl100k_base", str(tmp_path / "ids.json"))
    assert decoded.returncode == 0 and decoded.stdout.decode() == text + "\n"


def test_encode_several_files_as_json_lines(tree):
    root, files = tree
    result = run("encode", str(root / "a.txt"), str(root / "sub" / "b.txt"))
    rows = [json.loads(line) for line in result.stdout.splitlines()]
    tok = tokenizer("o200k_base")
    assert [r["ids"] for r in rows] == [tok.encode(files["a.txt"]), tok.encode(files["sub/b.txt"])]


def test_unreadable_file_is_reported_and_others_processed(tree):
    root, files = tree
    result = run("count", str(root / "missing.txt"), str(root / "a.txt"))
    assert result.returncode == 1
    assert result.stderr.decode().count("\n") == 1 and "missing.txt" in result.stderr.decode()
    assert str(root / "a.txt") in result.stdout.decode()


@pytest.mark.parametrize("stdin", [b"[1, 2", b'["a"]', b"[-1]", b"\xff", b"[999999]"])
def test_decode_invalid_input(stdin):
    result = run("decode", stdin=stdin)
    assert result.returncode == 1 and result.stderr.decode().startswith("quillon-bpe: -: ")


def test_console_script_and_usage_errors():
    script = os.path.join(os.path.dirname(sys.executable), "quillon-bpe")
    result = subprocess.run([script, "count"], input=b"abc", capture_output=True, timeout=60)
    assert result.returncode == 0 and result.stdout.endswith(b"\ttotal\n")
    assert run("count", "--encoding", "p50k_base").returncode == 2
    assert run("frobnicate").returncode == 2
