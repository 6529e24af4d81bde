"""Encodings built at run time: quillon.tiktoken.Encoding(...) and the rank files of quillon.tiktoken.load,
compared with tiktoken built from the same ranks, pattern and special tokens."""

import base64
import hashlib
import json
import os
import pickle
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quillon.tiktoken as qt
from conftest import DATA, corpus_texts, read_ranks
from quillon.tiktoken import load, registry
from test_tiktoken import MIXED, outcome

CL100K = read_ranks(DATA / "cl100k_base.tiktoken")
TEXTS = [t[:400] for t in corpus_texts()[:20]] + ["<|im_start|>user\nhi<|im_end|>", "a<|hole|>b <|endoftext|>",
                                                  "  spaces \n\n\t tabs 1234567 don't", "x\ud800y"]


def both(**kwargs):
    import tiktoken

    return qt.Encoding(**kwargs), tiktoken.Encoding(**kwargs)


def compare(ours, ref):
    for setting in ({}, {"allowed_special": "all"}, {"disallowed_special": ()}):
        for text in TEXTS:
            expected = outcome(ref.encode, text, **setting)
            assert outcome(ours.encode, text, **setting) == expected
            if type(expected) is list:
                assert ours.decode(expected) == ref.decode(expected)
                assert ours.decode_with_offsets(expected) == outcome(ref.decode_with_offsets, expected)
        assert outcome(ours.encode_batch, TEXTS, **setting) == outcome(ref.encode_batch, TEXTS, **setting)
        lists = ref.encode_batch(TEXTS, allowed_special="all")
        lists += [ids[1:] for ids in lists] + [[t for t in ids if t > 300] for ids in lists]
        assert ours.decode_batch(lists) == ref.decode_batch(lists)
        joined = [i for ids in lists for i in ids]  # long enough to be searched as a whole
        assert ours.decode_bytes(joined) == ref.decode_bytes(joined)
    for i in [0, 255, 3000, ref.max_token_value, ref.max_token_value + 1, *ref._special_tokens.values()]:
        assert outcome(ours.decode_single_token_bytes, i) == outcome(ref.decode_single_token_bytes, i)
        assert outcome(ours.decode_bytes, [1, i]) == outcome(ref.decode_bytes, [1, i])
    assert (ours.n_vocab, ours.max_token_value, ours.special_tokens_set) == (
        ref.n_vocab, ref.max_token_value, ref.special_tokens_set)
    assert ours.token_byte_values() == ref.token_byte_values()
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        again = pickle.loads(pickle.dumps(ours, protocol=protocol))
        assert again.name == ours.name and again.encode(TEXTS[0]) == ours.encode(TEXTS[0])


def test_extended_with_special_tokens():
    """tiktoken's README way to add special tokens to a published encoding."""
    base = qt.get_encoding("cl100k_base")
    ours, ref = both(
        name="cl100k_im",
        pat_str=base._pat_str,
        mergeable_ranks=base._mergeable_ranks,
        special_tokens={**base._special_tokens, "<|im_start|>": 100264, "<|im_end|>": 100265},
    )
    compare(ours, ref)
    assert ours._tok is base._tok


BYTES = {bytes([b]): b for b in range(256)}


@pytest.mark.parametrize("kwargs", [
    dict(explicit_n_vocab=5),
    dict(explicit_n_vocab=100256),
    dict(explicit_n_vocab=100257, special_tokens={"<|x|>": 100256}),
    dict(mergeable_ranks={}),
    # What tiktoken's core refuses as it reads the tables, with its types and messages.
    dict(mergeable_ranks={**BYTES, "ab": 256}),
    dict(mergeable_ranks={**BYTES, 5: 256}),
    dict(mergeable_ranks={**BYTES, b"ab": -1}),
    dict(mergeable_ranks={**BYTES, b"ab": 2**32}),
    dict(mergeable_ranks={**BYTES, b"ab": 2**64}),
    dict(mergeable_ranks={**BYTES, b"ab": 256.0}),
    dict(mergeable_ranks=BYTES, special_tokens={b"<|x|>": 300}),
    dict(mergeable_ranks=BYTES, special_tokens={7: 300}),
    dict(mergeable_ranks=BYTES, special_tokens={"<|x|>": -1}),
    dict(mergeable_ranks=BYTES, special_tokens={"<|x|>": 2**32}),
    dict(mergeable_ranks=BYTES, special_tokens={"<|x|>": 500.0}),
    dict(mergeable_ranks=BYTES, special_tokens={"<|x\ud800|>": 300}),
    dict(mergeable_ranks=BYTES, special_tokens={"<|x|>": True}),
    dict(mergeable_ranks=BYTES, pat_str=5),
], ids=repr)
def test_construction_checks(kwargs):
    import tiktoken

    args = dict(name="t", pat_str=registry.CL100K_PATTERN, mergeable_ranks=CL100K, special_tokens={}) | kwargs
    expected = outcome(tiktoken.Encoding, **args)
    got = outcome(qt.Encoding, **args)
    if isinstance(expected, tuple):
        assert got == expected
    else:
        text = "hello world <|x|>"
        assert (got.n_vocab, got.encode(text, allowed_special="all")) == (
            expected.n_vocab, expected.encode(text, allowed_special="all"))


def test_construction_refuses_what_tiktoken_cannot_serve():
    # tiktoken finds an empty special token between every two characters, without end.
    with pytest.raises(ValueError, match="at least one character"):
        qt.Encoding("t", pat_str=registry.R50K_PATTERN, mergeable_ranks=BYTES, special_tokens={"": 300})
    # Of two special tokens of one id the first decodes, as in o200k_harmony.
    enc = qt.Encoding("t", pat_str=registry.R50K_PATTERN, mergeable_ranks=BYTES,
                      special_tokens={"<|a|>": 300, "<|b|>": 300})
    assert enc.encode("<|b|><|a|>", allowed_special="all") == [300, 300] and enc.decode([300]) == "<|a|>"


@pytest.mark.skipif(os.environ.get("QUILLON_SANITIZED") == "1", reason="the sanitizers reserve more address space")
def test_a_huge_rank_is_checked_before_memory_is_taken():
    # With its address space capped at 2 GiB, a process can build the encoding
    # only if nothing is sized by the largest rank (2**31 ids would take 17 GB).
    code = """if True:
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        import quillon.tiktoken as qt
        ranks = {bytes([b]): b for b in range(256)} | {b"ab": 2**31}
        try:
            enc = qt.Encoding("t", pat_str=r"\\w+|\\s+", mergeable_ranks=ranks, special_tokens={})
        except ValueError as error:  # a limit of the native tables, said at once
            print("refused", error)
        else:
            assert enc.encode("ab cd") == [2**31, 32, 99, 100], enc.encode("ab cd")
            assert enc.decode([2**31, 97]) == "aba"
        """
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0 and "MemoryError" not in result.stderr, result.stderr[-2000:]


def vocabularies():
    prefix = {t: r for t, r in CL100K.items() if r < 5000}
    holed = {t: r + (r >= 3000) for t, r in prefix.items()}  # id 3000 left free
    return {
        "gpt2 pattern over cl100k": (registry.R50K_PATTERN, CL100K, {"<|endoftext|>": 100257}),
        "dense prefix": (registry.CL100K_PATTERN, prefix, {"<|endoftext|>": 5000, "<|im_start|>": 5001}),
        "hole holding a special": (registry.CL100K_PATTERN, holed, {"<|hole|>": 3000, "<|endoftext|>": 7000}),
        "o200k pattern over prefix": (registry.O200K_PATTERN, prefix, {}),
    }


@pytest.mark.parametrize("label", list(vocabularies()))
def test_run_time_vocabularies(label):
    pat_str, ranks, specials = vocabularies()[label]
    ours, ref = both(name=label, pat_str=pat_str, mergeable_ranks=ranks, special_tokens=specials)
    compare(ours, ref)


# ---- rank files ----

def test_load_matches_tiktoken(tmp_path, monkeypatch):
    import tiktoken.load

    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", str(tmp_path))
    path = str(DATA / "cl100k_base.tiktoken")
    sha = hashlib.sha256((DATA / "cl100k_base.tiktoken").read_bytes()).hexdigest()
    assert load.load_tiktoken_bpe(path, sha) == tiktoken.load.load_tiktoken_bpe(path, sha) == CL100K
    with pytest.raises(ValueError, match="Hash mismatch"):
        load.load_tiktoken_bpe(path, "0" * 64)
    out = tmp_path / "dumped.tiktoken"
    load.dump_tiktoken_bpe({b"a": 0, b"b": 1, b"ab": 2}, str(out))
    assert load.load_tiktoken_bpe(str(out)) == tiktoken.load.load_tiktoken_bpe(str(out)) == {b"a": 0, b"b": 1, b"ab": 2}


@pytest.mark.parametrize("content, line", [
    (b"YQ== 0\nYg== x\n", 2),
    (b"YQ== 0\n\nYg==\n", 3),
    (b"YQ== 0\nnot*base64 1\n", 2),
    (b"YQ== 0 extra\n", 1),
])
def test_load_names_the_bad_line(tmp_path, content, line):
    path = tmp_path / "bad.tiktoken"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=f"line {line}:"):
        load.load_tiktoken_bpe(str(path))


def test_urls_come_only_from_tiktokens_cache(tmp_path, monkeypatch):
    url = "https://example.invalid/encodings/x.tiktoken"
    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", str(tmp_path))
    with pytest.raises(FileNotFoundError, match=hashlib.sha1(url.encode()).hexdigest()):
        load.load_tiktoken_bpe(url)
    (tmp_path / hashlib.sha1(url.encode()).hexdigest()).write_bytes(b"YQ== 0\nYg== 1\n")
    assert load.load_tiktoken_bpe(url) == {b"a": 0, b"b": 1}
    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", "")
    with pytest.raises(FileNotFoundError, match="switched off"):
        load.load_tiktoken_bpe(url)


def test_data_gym_matches_tiktoken(tmp_path, monkeypatch):
    import tiktoken.load

    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", str(tmp_path))
    merges = ["Ġ t", "h e", "Ġt he", "i n", "Ċ Ċ", "Ã ©", "in g"]
    vocab = tmp_path / "vocab.bpe"
    vocab.write_text("#version: 0.2\n" + "\n".join(merges) + "\n", encoding="utf-8")
    empty = tmp_path / "empty.json"
    empty.write_text("{}", encoding="utf-8")
    with pytest.raises(AssertionError):
        tiktoken.load.data_gym_to_mergeable_bpe_ranks(str(vocab), str(empty))
    with pytest.raises(AssertionError, match="not describe the same ranks"):
        load.data_gym_to_mergeable_bpe_ranks(str(vocab), str(empty))
    encoder = tmp_path / "encoder.json"
    # encoder.json in GPT-2's characters, written from the ranks; tiktoken checks them against its own.
    order, char_of = [], {}
    for b in range(256):
        if chr(b).isprintable() and chr(b) != " ":
            order.append(b)
            char_of[b] = chr(b)
    extra = [b for b in range(256) if b not in char_of]
    for n, b in enumerate(extra):
        char_of[b] = chr(256 + n)
    order += extra
    table = {char_of[b]: i for i, b in enumerate(order)}
    for n, merge in enumerate(merges):
        table[merge.replace(" ", "")] = 256 + n
    table["<|endoftext|>"] = 256 + len(merges)
    encoder.write_text(json.dumps(table), encoding="utf-8")
    ranks = load.data_gym_to_mergeable_bpe_ranks(str(vocab), str(encoder))
    assert ranks == tiktoken.load.data_gym_to_mergeable_bpe_ranks(str(vocab), str(encoder))
    assert ranks[b" the"] == 258 and ranks[b"\n\n"] == 260


# ---- the older published encodings from rank files on disk ----

@pytest.fixture
def fake_r50k(tmp_path, monkeypatch):
    """A folder holding a stand-in r50k_base.tiktoken (cl100k's first ranks), its hash registered."""
    folder = tmp_path / "ranks"
    folder.mkdir()
    ranks = {t: r for t, r in CL100K.items() if r < 50256}
    path = folder / "r50k_base.tiktoken"
    path.write_bytes(b"".join(base64.b64encode(t) + b" %d\n" % r for t, r in ranks.items()))
    monkeypatch.setattr(registry.R50K_FILE, "sha256", hashlib.sha256(path.read_bytes()).hexdigest())
    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.delenv("QUILLON_RANKS_DIR", raising=False)
    monkeypatch.setattr(registry, "ENCODINGS", dict(registry.ENCODINGS))
    return folder, ranks


@pytest.mark.parametrize("how", ["argument", "environment", "tiktoken cache"])
def test_older_encoding_from_disk(fake_r50k, monkeypatch, how):
    import tiktoken

    folder, ranks = fake_r50k
    if how == "environment":
        monkeypatch.setenv("QUILLON_RANKS_DIR", str(folder))
    if how == "tiktoken cache":
        cache = folder.parent / "cache"
        cache.mkdir()
        (cache / hashlib.sha1(registry.R50K_FILE.url.encode()).hexdigest()).write_bytes(
            (folder / "r50k_base.tiktoken").read_bytes())
    ours = qt.get_encoding("r50k_base", ranks_dir=str(folder) if how == "argument" else None)
    ref = tiktoken.Encoding("r50k_base", pat_str=registry.R50K_PATTERN, mergeable_ranks=ranks,
                            special_tokens={"<|endoftext|>": 50256}, explicit_n_vocab=50257)
    compare(ours, ref)
    assert len(pickle.dumps(ours)) < 200


def test_older_encoding_with_a_damaged_file(fake_r50k, monkeypatch):
    folder, _ = fake_r50k
    monkeypatch.setattr(registry.R50K_FILE, "sha256", "0" * 64)
    with pytest.raises(ValueError, match="Hash mismatch"):
        qt.get_encoding("gpt2", ranks_dir=str(folder))


_built = {}


def built(label):
    """Both encodings of a vocabulary, made once."""
    if label not in _built:
        pat_str, ranks, specials = vocabularies()[label]
        _built[label] = both(name=label, pat_str=pat_str, mergeable_ranks=ranks, special_tokens=specials)
    return _built[label]


@settings(max_examples=200, deadline=None)
@given(MIXED, st.sampled_from(list(vocabularies())))
def test_run_time_vocabularies_on_mixed_text(text, label):
    ours, ref = built(label)
    for setting in ({"allowed_special": "all"}, {"disallowed_special": ()}):
        expected = ref.encode(text, **setting)
        assert ours.encode(text, **setting) == expected
        assert ours.decode(expected) == ref.decode(expected)
