"""The command line: safe cut places, block reading, the commands over blocks
and parts of a few bytes and as installed, and the progress bar on a terminal."""

import fcntl
import json
import os
import pty
import select
import signal
import struct
import subprocess
import sys
import termios

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import ENCODINGS, corpus_texts, reference_encoding, tokenizer
from quillon import _cli
from quillon._cli import cuts, inputs, truncate


def run(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "quillon.bpe", *args], input=stdin,
                          capture_output=True, timeout=120)


def all_cuts(text):
    found, p = [], 0
    while (p := cuts.next_cut(text, p)) is not None:
        found.append(p)
    return found


def assert_cuts_safe(text):
    for name in ENCODINGS:
        ref = reference_encoding(name)
        whole = ref.encode_ordinary(text)
        for p in all_cuts(text):
            assert ref.encode_ordinary(text[:p]) + ref.encode_ordinary(text[p:]) == whole, \
                (name, text[:p][-8:], text[p:][:8])


# Texts with a cut place of every kind, and places that are not cuts.
CUT_TEXTS = [
    "line one\nLine two\n\nthree\n  indented\n}\n/path\n'quoted\n",  # newlines
    "words  and   spaces\tand tabs \u00a0nbsp\u3000ideographic",  # spaces
    "abc123 4567890 x1,y2;z3.w4!v5?u6-t7(s8)",  # letters, digits, punctuation
    "東京都に住んでいます。日本語、中文，한국어 텍스트！",  # CJK
    "cafe\u0301 nai\u0308ve e\u0301\u0302x a\u0301.",  # combining marks
    "one\r\ntwo\r\n\r\nthree\r\r\n\n",  # CR LF
    "it's they're we've I'M you'll he'd O'Neil 's 'S 'll",  # contractions
    "٣٤٥ ١٢ ²³ Ⅻ ½ x²y 😀😀 a😀 ß ǅ ʰ \u200dx a\u200d",  # digits and symbols of other scripts
    "a" * 300 + " " * 300 + "\n" * 50 + "b",  # runs with few places
]


@pytest.mark.parametrize("text", CUT_TEXTS)
def test_cut_places_keep_the_ids_of_the_whole_text(text):
    assert_cuts_safe(text)


def test_cut_places_are_found_where_expected():
    assert all_cuts("ab cd\nef") == [2, 5, 6]
    assert all_cuts("日本。東京") == [2]
    assert all_cuts("a" * 50) == [] and all_cuts(" " * 50) == [] and all_cuts("\n/x") == []
    assert cuts.last_cut("ab cd ef") == 5 and cuts.last_cut("ab cd ef", 0, 5) == 2


def test_cut_places_in_real_text():
    for text in corpus_texts()[::7]:
        assert_cuts_safe(text[:1500])


ALPHABET = list("aZ09 \t\n\r'/.,!-_sdmtlvre") + [
    "\u0301", "é", "日", "。", "，", "\u3000", "\u00a0", "١", "²", "Ⅻ", "\u200d", "😀", "ß",
    "ǅ", "ʰ", "'s", "'LL", "\r\n", "  ", "\n\n", " /", "\u2028", "\x85", "\x1c"]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(ALPHABET), max_size=40).map("".join))
def test_cut_places_hypothesis(text):
    assert_cuts_safe(text)


# --- Reading in blocks of a few bytes.

TINY = """
import sys
from quillon._cli import batches, count, inputs, main
inputs.READ_BYTES, batches.BATCH_BYTES, batches.BATCH_BYTES_WITH_IDS = 7, 40, 40
count.PART_BYTES, count.WINDOW_BYTES = 64, 32
sys.exit(main(sys.argv[1:]))
"""


def cli(*args):
    """The command line with blocks, batches and parts of a few bytes."""
    result = subprocess.run([sys.executable, "-c", TINY, *args], capture_output=True, timeout=120)
    return result.returncode, result.stdout, result.stderr.decode()


MIXED = "".join(CUT_TEXTS) + "".join(corpus_texts()[:3]) + "x" * 100 + "日本語" * 30 + "\n"


def test_blocks_end_at_cut_places_and_cover_the_text(tmp_path, monkeypatch):
    monkeypatch.setattr(inputs, "READ_BYTES", 7)
    path = tmp_path / "t.txt"
    path.write_text(MIXED, encoding="utf-8")
    with open(path, "rb", buffering=0) as f:
        blocks = list(inputs.text_blocks(f))
    assert "".join(t for t, _ in blocks) == MIXED and len(blocks) > 50
    assert [len(t.encode()) for t, _ in blocks] == [size for _, size in blocks]
    assert max(len(t) for t, _ in blocks) >= 100  # grown over the run of "x"
    for name in ENCODINGS:
        ref = reference_encoding(name)
        assert [i for t, _ in blocks for i in ref.encode_ordinary(t)] == ref.encode_ordinary(MIXED)


@pytest.mark.parametrize("encoding", ENCODINGS)
def test_commands_in_blocks_equal_the_whole_text(tmp_path, encoding):
    path = tmp_path / "t.txt"
    path.write_bytes(MIXED.encode())
    ref = reference_encoding(encoding)
    ids = ref.encode_ordinary(MIXED)
    code, out, _ = cli("count", "--encoding", encoding, str(path))
    assert (code, out) == (0, f"{len(ids)}\t{path}\n{len(ids)}\ttotal\n".encode())
    code, out, _ = cli("encode", "--encoding", encoding, str(path))
    assert (code, out) == (0, (json.dumps(ids) + "\n").encode())
    (tmp_path / "ids.json").write_bytes(out)
    code, out, _ = cli("decode", "--encoding", encoding, str(tmp_path / "ids.json"))
    assert (code, out) == (0, MIXED.encode())


def test_encode_lines_for_several_inputs_and_decode_them(tree):
    root, files = tree
    code, out, _ = cli("encode", str(root))
    ref = reference_encoding("o200k_base")
    expected = "".join(json.dumps({"file": str(root / n), "ids": ref.encode_ordinary(files[n])}) + "\n"
                       for n in sorted(files))
    assert (code, out.decode()) == (0, expected)
    (root / "ids.jsonl").write_bytes(out)
    code, out, _ = cli("decode", str(root / "ids.jsonl"))
    assert (code, out.decode()) == (0, "".join(files[n] for n in sorted(files)))


# --- Truncation, against tiktoken by trying every prefix.

def longest_prefix_by_trying(ref, text, n):
    return max(k for k in range(len(text) + 1) if len(ref.encode_ordinary(text[:k])) <= n)


TRUNCATE_TEXTS = [
    "Hello, world! It's a test of truncation.\n",
    "😀🤖👩‍👩‍👧 ñ 東京タワー 𝔘𝔫𝔦𝔠𝔬𝔡𝔢",  # characters of several tokens
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "    indented\n\n\n  x = 1234567 + 89;  \r\n",
    corpus_texts()[5][:200],
]


@pytest.mark.parametrize("encoding", ENCODINGS)
@pytest.mark.parametrize("text", TRUNCATE_TEXTS)
def test_truncate_keeps_the_longest_prefix_within_n_tokens(encoding, text):
    ref, tok = reference_encoding(encoding), tokenizer(encoding)
    for n in range(len(ref.encode_ordinary(text)) + 2):
        assert truncate.longest_prefix(tok, text, n) == longest_prefix_by_trying(ref, text, n), n


@settings(max_examples=60, deadline=None)
@given(st.lists(st.sampled_from(ALPHABET + ["👩‍👧", "𝔘", "ab", "ing"]), max_size=25).map("".join),
       st.integers(0, 30))
def test_truncate_hypothesis(text, n):
    for encoding in ENCODINGS:
        ref = reference_encoding(encoding)
        assert truncate.longest_prefix(tokenizer(encoding), text, n) == longest_prefix_by_trying(ref, text, n)


def test_truncate_over_blocks(tmp_path):
    path = tmp_path / "t.txt"
    path.write_bytes(MIXED.encode())
    ref = reference_encoding("o200k_base")
    for n in (0, 1, 17, 150, len(ref.encode_ordinary(MIXED))):
        code, out, _ = cli("truncate", str(n), str(path))
        prefix = out.decode()
        assert code == 0 and MIXED.startswith(prefix) and len(ref.encode_ordinary(prefix)) <= n
        longer = MIXED[:len(prefix) + 1]
        assert longer == prefix or len(ref.encode_ordinary(longer)) > n


def test_longest_token_bound():
    for name in ENCODINGS:
        bpe = tokenizer(name).bpe()
        assert max(len(bpe.decode_tokens([i])) for i in range(200_000)) == truncate.LONGEST_TOKEN_BYTES


# --- Bytes that are not UTF-8: refused alike by every command.

@pytest.mark.parametrize("data, offset", [(b"abc\xffdef", 3), (b"ok \xe6\x97", 3),
                                          (b"x" * 20 + b"\xed\xa0\x80", 20), (b"\xc3(", 0)])
@pytest.mark.parametrize("command", ["count", "encode", "truncate"])
def test_not_utf8_is_refused(tmp_path, command, data, offset):
    path = tmp_path / "bad.txt"
    path.write_bytes(data)
    args = [command, "5", str(path)] if command == "truncate" else [command, str(path)]
    code, out, err = cli(*args)
    assert code == 1 and err == f"quillon-bpe: {path}: not UTF-8 at byte offset {offset}\n"
    assert out == (b"0\ttotal\n" if command == "count" else b"")


HELLO_IDS = [24912] * 100_000  # "hello" in o200k_base


@pytest.mark.parametrize("stdin, written, message", [
    (b"[1, 2", b'"', "expected ] at byte offset 5"),
    (b'["a"]', b"", "expected a token id (0 to 2**31 - 1) at byte offset 1"),
    (b"[-1]", b"", "expected a token id (0 to 2**31 - 1) at byte offset 1"),
    (b"\xff", b"", "not UTF-8 at byte offset 0"),
    (b"[999999]", b"", "id 999999 names no token of this encoding at byte offset 1"),
    (b"[1, ]", b'"', "expected a token id (0 to 2**31 - 1) at byte offset 4"),
    (b"[1 2]", b"", "expected a JSON list of token ids at byte offset 3"),
    (b'{"ids": [1]}', b"", 'expected {"file": name, "ids": [...]} at byte offset 0'),
    # Everything before the first fault is written, and that fault is named.
    (b"[24912, 24912, 199998, 24912]", b"hello" * 2,
     "id 199998 names no token of this encoding at byte offset 15"),
    (json.dumps(HELLO_IDS + ["x"]).encode(), b"hello" * 100_000,
     f"expected a token id (0 to 2**31 - 1) at byte offset {len(str(HELLO_IDS)) + 1}"),
    (json.dumps(HELLO_IDS[:10] + [999999] + HELLO_IDS + ["x"]).encode(), b"hello" * 10,
     f"id 999999 names no token of this encoding at byte offset {len(str(HELLO_IDS[:10])) + 1}"),
    (b"[24912, 12x, 24912]", b"hello", "expected a token id (0 to 2**31 - 1) at byte offset 10"),
    # The ids of special tokens, as quillon.tiktoken encodes them.
    (b"[24912, 199999, 200018]", b"hello<|endoftext|><|endofprompt|>", None),
])
def test_decode_writes_what_comes_before_its_first_fault(stdin, written, message):
    result = run("decode", stdin=stdin)
    assert result.stdout == written
    if message is None:
        assert (result.returncode, result.stderr) == (0, b"")
    else:
        assert result.returncode == 1 and result.stderr.decode() == f"quillon-bpe: -: {message}\n"


def test_decode_takes_the_special_tokens_quillon_tiktoken_encodes():
    import quillon.tiktoken as qt

    text = "hi <|endoftext|> there<|endofprompt|>"
    for encoding in ENCODINGS:
        ids = qt.get_encoding(encoding).encode(text, allowed_special="all")
        result = run("decode", "--encoding", encoding, stdin=json.dumps(ids).encode())
        assert (result.returncode, result.stdout.decode()) == (0, text)


# --- Files, folders, limits and options, as subprocesses.

@pytest.fixture
def tree(tmp_path):
    for folder in ("sub", ".hidden", ".git", "sub/CVS"):
        (tmp_path / folder).mkdir()
    files = {"a.txt": "hello world\n", "sub/b.txt": "grüße, 世界 " * 50, "sub/c.txt": ""}
    for name, text in files.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    for name in (".hidden/h.txt", ".git/HEAD", "sub/CVS/Entries", ".dot.txt"):
        (tmp_path / name).write_text("skipped\n")
    (tmp_path / "sub" / "image.bin").write_bytes(b"GIF89a\0\0\xff")
    return tmp_path, files


@pytest.mark.parametrize("encoding", ENCODINGS)
def test_count_folder_skips_hidden_version_control_and_binary(tree, encoding):
    root, files = tree
    result = run("count", "--encoding", encoding, str(root))
    tok = tokenizer(encoding)
    expected = [f"{tok.count(files[n])}\t{root / n}" for n in sorted(files)]
    expected.append(f"{sum(tok.count(t) for t in files.values())}\ttotal")
    assert (result.returncode, result.stdout.decode().splitlines()) == (0, expected)
    everything = run("count", "--all", str(root))
    assert everything.returncode == 1  # the binary file is not UTF-8
    listed = [line.split("\t")[1] for line in everything.stdout.decode().splitlines()]
    assert {str(root / n) for n in (".hidden/h.txt", ".git/HEAD", "sub/CVS/Entries", ".dot.txt")} <= set(listed)


def test_count_limit_totals(tmp_path):
    tok = tokenizer("o200k_base")
    texts = {"a": "one two three four five six", "b": "seven", "c": "eight nine ten eleven"}
    for name, text in texts.items():
        (tmp_path / name).write_text(text)
    n = {name: tok.count(text) for name, text in texts.items()}
    paths = [str(tmp_path / name) for name in texts]
    within = run("count", "--limit", str(n["a"]), *paths).stdout.decode()
    assert within == f"{n['a']}\t{paths[0]}\n{n['b']}\t{paths[1]}\n{n['c']}\t{paths[2]}\n{sum(n.values())}\ttotal\n"
    limit = n["c"] - 1
    over = run("count", "--limit", str(limit), *paths).stdout.decode()
    assert over == f">{limit}\t{paths[0]}\n{n['b']}\t{paths[1]}\n>{limit}\t{paths[2]}\n>{2 * limit + n['b']}\ttotal\n"
    one = run("count", "--limit", "3", stdin=texts["a"].encode()).stdout.decode()
    assert one == ">3\t-\n>3\ttotal\n"


def test_unreadable_file_is_reported_and_others_processed(tree):
    root, files = tree
    result = run("count", str(root / "missing.txt"), str(root / "a.txt"))
    assert result.returncode == 1
    assert result.stderr.decode() == f"quillon-bpe: {root / 'missing.txt'}: No such file or directory\n"
    assert str(root / "a.txt") in result.stdout.decode()


def test_stdin_through_a_pipe():
    text = "Tokenizers count tokens. Ça marche, 東京!\n"
    ids = reference_encoding("cl100k_base").encode_ordinary(text)
    assert json.loads(run("encode", "--encoding", "cl100k_base", stdin=text.encode()).stdout) == ids
    assert run("decode", "--encoding", "cl100k_base", stdin=json.dumps(ids).encode()).stdout == text.encode()
    assert run("truncate", "3", "--encoding", "cl100k_base", stdin=text.encode()).stdout == b"Tokenizers count"


def endless(pattern):
    """A process writing pattern to its standard output until its reader goes."""
    code = f"import sys\nwhile True: sys.stdout.buffer.write({pattern!r} * 65536)"
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)


@pytest.mark.parametrize("args, pattern", [
    (["count", "--limit", "10", "/dev/zero"], None), (["truncate", "10", "/dev/zero"], None),
    (["count", "--limit", "10", "-"], b"y\n"), (["truncate", "5", "-"], b"y\n"),
    (["count", "--limit", "300", "-"], "Ça marche, 東京! ".encode()),
    (["truncate", "300", "-"], "Ça marche, 東京! ".encode()),
])
def test_endless_inputs_stop_at_the_limit(args, pattern):
    """No more of a stream is read than its limit needs, and none of it is kept."""
    writer = endless(pattern) if pattern is not None else None
    try:
        result = subprocess.run([sys.executable, "-m", "quillon.bpe", *args], capture_output=True,
                                stdin=writer.stdout if writer else None, timeout=60)
    finally:
        if writer:
            writer.kill()
            writer.wait()
    name = args[-1]
    assert (result.returncode, result.stderr) == (0, b"")
    if args[0] == "count":
        assert result.stdout.decode() == f">{args[2]}\t{name}\n>{args[2]}\ttotal\n"
    else:
        text = ((pattern or b"\0") * 4000).decode()
        ref = reference_encoding("o200k_base")
        assert result.stdout.decode() == text[:longest_prefix_by_trying(ref, text[:3000], int(args[1]))]


def test_named_pipes_are_streams_on_the_command_line_and_skipped_in_folders(tree):
    root, files = tree
    fifo = root / "sub" / "pipe"
    os.mkfifo(fifo)
    walked = run("count", str(root))
    assert walked.returncode == 0 and str(fifo) not in walked.stdout.decode()
    writer = subprocess.Popen(["sh", "-c", f"printf 'hello world' > {fifo}"])
    named = run("count", str(fifo))
    writer.wait(timeout=60)
    assert named.stdout.decode() == f"2\t{fifo}\n2\ttotal\n"


@pytest.mark.parametrize("args", [["count"], ["encode"], ["truncate", "5"], ["decode"]])
def test_faults_of_standard_output(args, tmp_path):
    path = tmp_path / "in"
    path.write_text(json.dumps(HELLO_IDS) if args == ["decode"] else "hello world " * 100_000)
    command = [sys.executable, "-m", "quillon.bpe", *args, str(path)]
    with open("/dev/full", "wb") as full:
        result = subprocess.run(command, stdout=full, stderr=subprocess.PIPE, timeout=120)
    assert (result.returncode, result.stderr) == (1, b"quillon-bpe: standard output: No space left on device\n")
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120,
                            preexec_fn=lambda: os.close(1))
    assert (result.returncode, result.stderr) == (1, b"quillon-bpe: standard output: Bad file descriptor\n")
    if args[0] in ("encode", "decode"):  # a reader that goes away ends the writer as SIGPIPE does
        reader = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        reader.stdout.read(10)
        reader.stdout.close()
        assert (reader.wait(timeout=120), reader.stderr.read()) == (-signal.SIGPIPE, b"")


def test_version_help_and_usage_errors():
    from importlib.metadata import version

    script = os.path.join(os.path.dirname(sys.executable), "quillon-bpe")
    result = subprocess.run([script, "--version"], capture_output=True, timeout=60)
    assert result.stdout.decode() == f"quillon-bpe {version('quillon')}\n"
    commands = _cli.parser()._subparsers._group_actions[0].choices
    assert sorted(commands) == ["count", "decode", "encode", "shard", "truncate"]
    for command in commands.values():
        assert all(action.help for action in command._actions)
    assert "(default: o200k_base)" in run("truncate", "--help").stdout.decode()
    assert run("count", "--encoding", "p50k_base").returncode == 2
    assert run("count", "--limit", "-1").returncode == 2
    assert run("frobnicate").returncode == 2


# --- On a terminal: the bar and the results share it.

def terminal_lines(raw):
    """The lines a terminal shows for output drawn with carriage returns."""
    lines, line, col = [], [], 0
    for ch in raw:
        if ch == "\r":
            col = 0
        elif ch == "\n":
            lines.append("".join(line).rstrip())
            line, col = [], 0
        else:
            line[col:col + 1] = [ch]
            col += 1
    return lines, "".join(line).rstrip()


def run_on_terminal(args, on_start=None):
    """Runs the command line with standard output and error on one
    pseudo-terminal; its whole output and exit code."""
    leader, follower = os.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    # Ctrl-C must reach the child even when this run was started with it
    # ignored (as a shell's background job is).
    process = subprocess.Popen([sys.executable, "-m", "quillon.bpe", *args], stdin=subprocess.PIPE,
                               stdout=follower, stderr=follower, close_fds=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    os.close(follower)
    raw, started = b"", False
    while True:
        ready, _, _ = select.select([leader], [], [], 60)
        assert ready, "no output for a minute"
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the terminal closed
            break
        if not chunk:
            break
        raw += chunk
        if on_start and not started and b"B/s" in raw:
            started = True
            on_start(process)
    os.close(leader)
    return raw.decode(), process.wait(timeout=60)


def test_progress_bar_never_mixes_with_results(tmp_path):
    names = []
    for i in range(40):
        path = tmp_path / f"f{i:02}.txt"
        path.write_text(corpus_texts()[i] * 20, encoding="utf-8")
        names.append(str(path))
    tok = tokenizer("o200k_base")
    expected = [f"{tok.count(open(n, encoding='utf-8').read())}\t{n}" for n in names]
    raw, code = run_on_terminal(["count", *names])
    lines, last = terminal_lines(raw)
    assert code == 0 and "B/s" in raw  # the bar was drawn
    assert lines[:-1] == expected and lines[-1].endswith("\ttotal") and last == ""


# Under the preloaded sanitizer runtime this once waited a minute for the bar
# of a child started late in a long, loaded run; it passes there alone.
@pytest.mark.skipif(bool(os.environ.get("QUILLON_SANITIZED")),
                    reason="timing of a child process under the preloaded sanitizer runtime")
def test_ctrl_c_exits_130_without_a_traceback():
    raw, code = run_on_terminal(["count", "-"], on_start=lambda p: p.send_signal(signal.SIGINT))
    assert code == 130 and "Traceback" not in raw and "KeyboardInterrupt" not in raw
