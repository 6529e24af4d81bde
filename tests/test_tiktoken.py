"""quillon.tiktoken against tiktoken itself, built offline from data/ with its special tokens."""

import inspect
import pickle
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quillon
import quillon.tiktoken as qt
from conftest import DATA, assert_examples_hold, corpus_texts, read_ranks

ENCODING_NAMES = ("cl100k_base", "o200k_base", "o200k_harmony")
_references = {}


def reference(name):
    """tiktoken's own Encoding for a published name, its ranks read from data/."""
    if name not in _references:
        import tiktoken
        import tiktoken_ext.openai_public as public

        loader = public.load_tiktoken_bpe
        public.load_tiktoken_bpe = lambda url, expected_hash=None: read_ranks(DATA / url.rsplit("/", 1)[1])
        try:
            _references[name] = tiktoken.Encoding(**getattr(public, name)())
        finally:
            public.load_tiktoken_bpe = loader
    return _references[name]


@pytest.fixture(params=ENCODING_NAMES, scope="module")
def pair(request):
    return qt.get_encoding(request.param), reference(request.param)


def outcome(call, *args, **kwargs):
    """A call's result, or the type and message of what it raised."""
    try:
        return call(*args, **kwargs)
    except Exception as error:  # noqa: BLE001
        return (type(error), str(error))


CORPUS = corpus_texts()
SPECIAL_TEXTS = [
    "",
    "<|endoftext|>",
    "hello <|endoftext|> world",
    "<|endoftext|><|endoftext|>",
    "<|endof",
    "<|<|endoftext|>|>",
    "a<|fim_prefix|>b<|fim_middle|>c<|fim_suffix|><|endofprompt|>",
    "<|start|>user<|message|>Hi<|end|><|return|><|reserved_200500|>",
    "<|startoftext|> lone \ud800 and joined \ud83d\ude00 surrogates <|endoftext|>",
    "spaces   <|endoftext|>\n\n  <|endofprompt|>  ",
    "plain \ud800 text, joined \ud83d\ude00",
    "a < b <= c |< <|endoftext|>",
    "ends with <",
    "<",
] + [CORPUS[i][:300] + "<|endoftext|>" + CORPUS[i + 1][:200] + "<|endofprompt|>" for i in range(0, 40, 8)]
TEXTS = SPECIAL_TEXTS + CORPUS[:12]

ALLOWED = [set(), "all", {"<|endoftext|>"}, frozenset({"<|endofprompt|>", "<|fim_prefix|>", "<|message|>"}),
           {"<|endoftext|>", "not special"}, ["<|endoftext|>"]]
DISALLOWED = ["all", (), set(), {"<|endofprompt|>"}, ["<|endoftext|>"], {"world"}]
SETTINGS = [dict(allowed_special=a, disallowed_special=d) for a in ALLOWED for d in DISALLOWED]
# Allowed sets tiktoken's core refuses: an int (TypeError), a lone surrogate (UnicodeEncodeError).
SETTINGS += [dict(allowed_special={1}), dict(allowed_special={"\ud800"}, disallowed_special=()),
             dict(allowed_special={"<|endoftext|>", 1}, disallowed_special=())]


def as_list(array):
    return (str(array.dtype), array.flags.writeable, array.tolist()) if hasattr(array, "tolist") else array


def setting_id(setting):  # sets sorted, so that every process names a case alike
    return repr({k: sorted(v, key=repr) if isinstance(v, (set, frozenset)) else v
                 for k, v in setting.items()})


@pytest.mark.parametrize("setting", SETTINGS, ids=setting_id)
def test_encode_every_setting(pair, setting):
    ours, ref = pair
    for text in TEXTS:
        expected = outcome(ref.encode, text, **setting)
        assert outcome(ours.encode, text, **setting) == expected
        assert as_list(outcome(ours.encode_to_numpy, text, **setting)) == as_list(
            outcome(ref.encode_to_numpy, text, **setting))
        assert outcome(ours.count, text, **setting) == (len(expected) if type(expected) is list else expected)
        if type(expected) is list:
            assert ours.count_till_limit(text, len(expected), **setting) == len(expected)
            assert len(expected) == 0 or ours.count_till_limit(text, len(expected) - 1, **setting) is None
    assert outcome(ours.encode_batch, TEXTS, **setting) == outcome(ref.encode_batch, TEXTS, **setting)


def test_ordinary(pair):
    ours, ref = pair
    for text in TEXTS:
        assert ours.encode_ordinary(text) == ref.encode_ordinary(text)
    assert ours.encode_ordinary_batch(TEXTS, num_threads=2) == ref.encode_ordinary_batch(TEXTS)
    assert ours.encode_batch(CORPUS) == ref.encode_batch(CORPUS)
    assert outcome(ours.encode, b"bytes") == outcome(ref.encode, b"bytes")
    with pytest.raises(TypeError):
        ours.encode_ordinary(b"bytes")
    for data in [b"hello", b"hello \xff world", b"\xe6\x97", b"abc \xe6\x97\xa5\xe6", b"  \xff\xfe  ", b"", b"a\n\n\x80",
                 b"ab\r \xe6", b"x\n \xc2"]:
        assert ours._encode_bytes(data) == ref._encode_bytes(data)
        if data:  # tiktoken panics on empty bytes here
            assert ours._encode_single_piece(data) == ref._encode_single_piece(data)
    for text in TEXTS[:12]:
        assert outcome(ours._encode_only_native_bpe, text) == outcome(ref._encode_only_native_bpe, text)


def test_error_text_names_the_first_special_token():
    ours, ref = qt.get_encoding("cl100k_base"), reference("cl100k_base")
    text = "x <|fim_middle|> y <|endoftext|>"
    error = outcome(ours.encode, text)
    assert error == outcome(ref.encode, text)
    assert error[0] is ValueError and "'<|fim_middle|>'" in error[1]


def token_lists(enc):
    ids = [enc.encode(t, allowed_special="all") for t in SPECIAL_TEXTS + CORPUS[:30]]
    # Cut characters: every token list is also cut one id short at both ends.
    return ids + [i[1:] for i in ids] + [i[:-1] for i in ids] + [[], [enc.eot_token]]


def test_decode(pair):
    ours, ref = pair
    for ids in token_lists(ref):
        assert ours.decode_bytes(ids) == ref.decode_bytes(ids)
        assert ours.decode(ids) == ref.decode(ids)
        assert outcome(ours.decode, ids, errors="strict") == outcome(ref.decode, ids, errors="strict")
        assert ours.decode(ids, "ignore") == ref.decode(ids, "ignore")
        assert ours.decode_tokens_bytes(ids) == ref.decode_tokens_bytes(ids)
        assert outcome(ours.decode_with_offsets, ids) == outcome(ref.decode_with_offsets, ids)
        assert ours.decode_bytes(tuple(ids)) == ref.decode_bytes(tuple(ids))
    batch = token_lists(ref)
    joined = [i for ids in batch for i in ids]
    assert ours.decode_bytes(joined) == ref.decode_bytes(joined)
    assert outcome(ours.decode_bytes, joined + [10**7]) == outcome(ref.decode_bytes, joined + [10**7])
    assert ours.decode_batch(batch) == ref.decode_batch(batch)
    assert ours.decode_batch(batch, errors="ignore") == ref.decode_batch(batch, errors="ignore")
    assert ours.decode_bytes_batch(batch) == ref.decode_bytes_batch(batch)
    for call in ("encode_batch", "encode_ordinary_batch", "decode_batch", "decode_bytes_batch"):
        for threads in (0, -1, 1, 1.5):
            args = [["a", "b"]] if call.startswith("encode") else [[[1], (2,)]]
            assert outcome(getattr(ours, call), *args, num_threads=threads) == outcome(
                getattr(ref, call), *args, num_threads=threads)
    assert ours.encode_batch("ab") == ref.encode_batch("ab")


@pytest.mark.parametrize("text", ["日本語のテキスト", "नमस्ते दुनिया", "😀🎉 emoji 👩‍👩‍👧", "ﷺ Ελληνικά ☃"])
def test_offsets_where_characters_span_tokens(pair, text):
    ours, ref = pair
    ids = ref.encode(text)
    assert len(ids) > 1
    assert ours.decode_with_offsets(ids) == ref.decode_with_offsets(ids)


def test_single_tokens_and_bad_ids(pair):
    ours, ref = pair
    ids = [0, 1, 255, 1000, ref.max_token_value, ref.eot_token, *sorted(ref._special_tokens.values())[:50],
           ref.n_vocab, 10**7, 2**32 - 1, 2**32, -1, True]
    for i in ids:
        assert outcome(ours.decode_single_token_bytes, i) == outcome(ref.decode_single_token_bytes, i)
        assert outcome(ours.decode_bytes, [5, i]) == outcome(ref.decode_bytes, [5, i])
        assert outcome(ours.decode, [i, 5]) == outcome(ref.decode, [i, 5])
        assert ours.is_special_token(i) == ref.is_special_token(i)
    for bad in ([1.0], ["a"], [5, None]):
        assert outcome(ours.decode_bytes, bad) == outcome(ref.decode_bytes, bad)
    # What tiktoken's core takes as ids: a sequence that is no str (not a set, a
    # dict, a generator or None); decode_tokens_bytes takes any iterable.
    makers = [lambda: {5}, lambda: {5: 1}, lambda: (i for i in [5]), lambda: None, lambda: "ab",
              lambda: range(3), lambda: b"ab", lambda: (5, 6)]
    calls = [lambda e, m: e.decode_bytes(m()), lambda e, m: e.decode(m()), lambda e, m: e.decode_batch([m()]),
             lambda e, m: e.decode_bytes_batch([[5], m()]), lambda e, m: e.decode_tokens_bytes(m()),
             lambda e, m: e.decode_with_offsets(m())]
    for make in makers:
        for call in calls:
            assert outcome(call, ours, make) == outcome(call, ref, make)
    for piece in ["hello", " world", b"\xe6", "<|endoftext|>", b"<|endoftext|>", "helloqqqq", "", "<|endof"]:
        assert outcome(ours.encode_single_token, piece) == outcome(ref.encode_single_token, piece)


@pytest.mark.parametrize("method", ["encode_single_token", "_encode_single_piece", "_encode_bytes"])
@pytest.mark.parametrize("bad", [None, 42, 1.5, [104, 105], ("a",), bytearray(b"hello"), memoryview(b"hello")],
                         ids=lambda bad: type(bad).__name__)
def test_methods_of_bytes_raise_as_tiktoken(method, bad):
    ours, ref = qt.get_encoding("cl100k_base"), reference("cl100k_base")
    expected = outcome(getattr(ref, method), bad)
    assert outcome(getattr(ours, method), bad) == expected and expected[0] is TypeError
    if method == "_encode_bytes":
        assert outcome(ours._encode_bytes, "text")[0] is outcome(ref._encode_bytes, "text")[0] is TypeError


@pytest.mark.parametrize("text", [5, None, b"ab", {"<|endoftext|>"}, ["a"]], ids=repr)
@pytest.mark.parametrize("setting", [{}, {"allowed_special": "all"}, {"disallowed_special": ()},
                                     {"allowed_special": "all", "disallowed_special": ()}], ids=repr)
def test_a_text_that_is_not_str_raises_as_tiktoken(text, setting):
    # Such a text once came back as its own "id" (5 -> [5]) or as the ids of its bytes.
    ours, ref = qt.get_encoding("o200k_base"), reference("o200k_base")
    for call in ("encode", "encode_to_numpy", "encode_with_unstable", "_encode_only_native_bpe"):
        assert outcome(getattr(ours, call), text, **setting)[0] is outcome(getattr(ref, call), text, **setting)[0]
    for texts in (["ok", text], ["lone \ud800", text]):
        assert outcome(ours.encode_batch, texts, **setting)[0] is outcome(ref.encode_batch, texts, **setting)[0]
        assert outcome(ours.encode_ordinary_batch, texts)[0] is outcome(ref.encode_ordinary_batch, texts)[0]


@pytest.mark.parametrize("text", ["x\U00018f5a", " \U00018f5aab", "ddle|>\U00018f5a\U000228d7\U000120d1 ok",
                                  "\U000323b0\U000323b1 z", "<|fim \u00e9[SEP]\U00029724\u2129\uf5d9\U0001912f's123",
                                  "hello world  \n"])
def test_python_splits_as_tiktoken(pair, text):
    # U+18F5A, U+1912F and U+323B0 are unassigned in the encoders' Unicode version
    # but letters in newer ones, such as the regex package's: tiktoken cuts such
    # text where its encoder does for encode_with_unstable and _encode_bytes, and
    # with that package for _encode_only_native_bpe.
    ours, ref = pair
    stable, completions = ours.encode_with_unstable(text, allowed_special=set())
    want_stable, want_completions = ref.encode_with_unstable(text, allowed_special=set())
    assert (stable, sorted(completions)) == (want_stable, sorted(want_completions))
    assert ours._encode_only_native_bpe(text) == ref._encode_only_native_bpe(text)
    data = text.encode("utf-8")[:-1]
    assert ours._encode_bytes(data) == ref._encode_bytes(data)


class Text(str):
    """A str subclass, as numpy.str_ is."""


@pytest.mark.parametrize("call", [
    # A disallowed string that is no special token, in a text without a special token's start.
    lambda e: e.encode_batch(["hello world", "x"], disallowed_special={"world"}),
    lambda e: e.encode_batch(["a"], disallowed_special=frozenset({""})),
    lambda e: e.decode_batch([[5, 6]], errors=b"strict"),
    lambda e: e.encode_batch(["a b"], num_threads=2**64),
    lambda e: e.encode_batch([Text("hello")], allowed_special="all"),
    lambda e: e.encode_batch([Text("a <|endoftext|>"), "b", Text("c")], allowed_special={"<|endoftext|>"}),
    lambda e: e.encode_ordinary_batch([Text("hello"), "x"]),
    lambda e: e.encode_batch(["hi"], disallowed_special=None),
    # A refused allowed set, raised at the first text, whether that text holds a special token.
    lambda e: e.encode_batch(["plain", "<|endoftext|>"], allowed_special={1}),
    lambda e: e.encode_batch(["<|endoftext|>", "plain"], allowed_special={1}),
    lambda e: e.encode_batch(["<|endoftext|>", "x <|endofprompt|>"], allowed_special={1}),
    lambda e: e.encode(Text("hi <|endoftext|>"), disallowed_special=None),
    lambda e: e.decode_batch([[5, 6]], errors=None),
    lambda e: e.decode_batch([[5, 6], [10**7]], errors=None),
    lambda e: e.decode_batch([[10**7], [5]], errors=None),
    lambda e: e.decode_batch([], errors=None),
])
def test_batch_arguments_as_tiktoken(call):
    ours, ref = qt.get_encoding("cl100k_base"), reference("cl100k_base")
    expected = outcome(call, ref)
    if type(expected) is tuple and expected[0] is OverflowError:  # the pool's limit names other numbers
        assert outcome(call, ours)[0] is expected[0]
    else:
        assert outcome(call, ours) == expected


def test_num_threads_none_leaves_the_count_to_the_pool(pair):
    ours, ref = pair
    texts = TEXTS[:8]
    assert ours.encode_batch(texts, allowed_special="all", num_threads=None) == ref.encode_batch(
        texts, allowed_special="all", num_threads=None)
    assert ours.encode_ordinary_batch(texts, num_threads=None) == ref.encode_ordinary_batch(texts, num_threads=None)
    ids = [ref.encode_ordinary(t) for t in texts]
    assert ours.decode_batch(ids, num_threads=None) == ref.decode_batch(ids, num_threads=None)
    assert ours.decode_bytes_batch(ids, num_threads=None) == ref.decode_bytes_batch(ids, num_threads=None)


def test_attributes(pair):
    ours, ref = pair
    assert (ours.name, ours.n_vocab, ours.max_token_value, ours.eot_token) == (
        ref.name, ref.n_vocab, ref.max_token_value, ref.eot_token)
    assert ours.special_tokens_set == ref.special_tokens_set
    assert ours._special_tokens == ref._special_tokens
    assert ours._pat_str == ref._pat_str
    assert ours._mergeable_ranks == ref._mergeable_ranks
    # encode_single_token reads its answer from merging: every token must merge to itself.
    merge = ours._bpe.encode_via_backtracking
    assert all(merge(token) == [rank] for token, rank in ours._mergeable_ranks.items())
    assert ours.token_byte_values() == ref.token_byte_values()
    assert repr(ours) == repr(ref)


@pytest.mark.parametrize("text", ["hello fanta", "hello ", "x  \t", "a\n\n", "日本", "tiktoken is gr", "é",
                                  "", "abc<|endoftext|>", "<|endoftext|>ab", "x \ud800", "don'",
                                  # Whitespace at the end that holds a line break: one piece in cl100k.
                                  "\r ", "\n\xa0", "x!\n\n \t", "hi \r\n\u3000"])
def test_encode_with_unstable(pair, text):
    ours, ref = pair
    for setting in ({"allowed_special": "all"}, {"disallowed_special": ()}, {}):
        expected = outcome(ref.encode_with_unstable, text, **setting)
        got = outcome(ours.encode_with_unstable, text, **setting)
        if type(expected) is tuple and type(expected[1]) is list:
            expected, got = (expected[0], sorted(expected[1])), (got[0], sorted(got[1]))
        assert got == expected


def test_models():
    import tiktoken
    import tiktoken.model

    assert qt.model.MODEL_TO_ENCODING == tiktoken.model.MODEL_TO_ENCODING
    assert list(qt.model.MODEL_PREFIX_TO_ENCODING.items()) == list(tiktoken.model.MODEL_PREFIX_TO_ENCODING.items())
    names = list(tiktoken.model.MODEL_TO_ENCODING)
    names += [p + "2025-01-01" for p in tiktoken.model.MODEL_PREFIX_TO_ENCODING] + ["nope", "gpt-4o", "gpt-4-x"]
    for model in names:
        expected = outcome(tiktoken.encoding_name_for_model, model)
        assert outcome(qt.encoding_name_for_model, model) == expected
        if expected in ENCODING_NAMES:
            assert qt.encoding_for_model(model) is qt.get_encoding(expected)
    assert outcome(qt.encoding_for_model, "nope") == outcome(tiktoken.encoding_for_model, "nope")


def test_registry():
    import tiktoken

    assert qt.list_encoding_names() == tiktoken.list_encoding_names()
    assert qt.get_encoding("o200k_base") is qt.get_encoding("o200k_base")
    error = outcome(qt.get_encoding, "nope")
    assert error[0] is ValueError and "Unknown encoding nope." in error[1] and "o200k_harmony" in error[1]
    assert outcome(qt.get_encoding, 5) == outcome(tiktoken.get_encoding, 5)
    assert qt.core.Encoding is qt.Encoding and callable(qt.load.load_tiktoken_bpe)
    assert isinstance(tiktoken.__version__, str) and qt.__version__ == quillon.__version__


@pytest.mark.parametrize("name", ["gpt2", "r50k_base", "p50k_base", "p50k_edit"])
def test_older_names_say_which_file(name, tmp_path, monkeypatch):
    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", str(tmp_path))
    monkeypatch.setenv("QUILLON_RANKS_DIR", str(tmp_path / "ranks"))
    error = outcome(qt.get_encoding, name)
    assert error[0] is ValueError
    file_name = "p50k_base.tiktoken" if name.startswith("p50k") else "r50k_base.tiktoken"
    assert file_name in error[1] and str(tmp_path / "ranks" / file_name) in error[1]
    assert "QUILLON_RANKS_DIR" in error[1]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling(pair, protocol):
    ours, _ = pair
    data = pickle.dumps(ours, protocol=protocol)
    assert len(data) < 200
    assert pickle.loads(data) is ours  # by its name, as get_encoding made it
    assert pickle.dumps(pickle.loads(data), protocol=protocol) == data


def test_pickles_of_the_name_alone_still_load(pair):
    # quillon 0.1 pickled an encoding of get_encoding (protocol 2 and later) as
    # copyreg's __newobj__ of the class with the name as its state.
    ours, _ = pair
    name = ours.name.encode()
    data = (b"\x80\x02cquillon.tiktoken.core\nEncoding\n)\x81"  # NEWOBJ of the class
            + b"X" + struct.pack("<I", len(name)) + name + b"b.")  # BUILD with the name
    copy = pickle.loads(data)
    assert type(copy) is qt.Encoding and copy.name == ours.name
    assert copy.encode("hi <|endoftext|>", allowed_special="all") == ours.encode(
        "hi <|endoftext|>", allowed_special="all")


@pytest.mark.parametrize("text", ["hello world", "a <|endoftext|> b", "<|", "lone \ud800 surrogate", ""])
def test_every_way_of_calling_encode(pair, text):
    ours, ref = pair
    expected = outcome(ref.encode, text)
    bound = ours.encode
    calls = [lambda: ours.encode(text), lambda: ours.encode(text=text), lambda: bound(text),
             lambda: qt.Encoding.encode(ours, text), lambda: ours.encode(text, disallowed_special="all"),
             lambda: ours.encode(text, allowed_special=set())]
    assert [outcome(call) for call in calls] == [expected] * len(calls)
    assert outcome(ours.encode)[0] is outcome(ref.encode)[0] is TypeError
    assert outcome(ours.encode, 42)[0] is TypeError


def test_encode_reads_as_its_python_method(pair):
    ours, _ = pair
    assert qt.Encoding.encode.__name__ == "encode" and ">>> enc.encode(" in qt.Encoding.encode.__doc__
    assert ours.encode.__doc__ == qt.Encoding.encode.__doc__
    assert pickle.loads(pickle.dumps(qt.Encoding.encode)) is qt.Encoding.encode
    assert pickle.loads(pickle.dumps(ours.encode))("hello world") == ours.encode("hello world")

    # Set up again, as tiktoken allows, it encodes as the new setting says.
    again = qt.Encoding("again", pat_str=ours._pat_str, mergeable_ranks=ours._mergeable_ranks,
                        special_tokens=ours._special_tokens)
    again.__init__("again", pat_str=ours._pat_str, mergeable_ranks=ours._mergeable_ranks, special_tokens={})
    assert again.encode("a <|endoftext|>") == ours.encode("a <|endoftext|>", disallowed_special=())


def check_truncate(ours, ref, text, n, **setting):
    prefix, ids = ours.truncate(text, n, **setting)
    full = ref.encode(text, **setting)
    assert len(ids) <= n and ids == full[: len(ids)]
    assert text.startswith(prefix) and ref.encode(prefix, **setting) == ids
    # No longer cut within the limit keeps those properties.
    for k in range(len(ids) + 1, min(n, len(full)) + 1):
        data = ref.decode_bytes(full[:k])
        try:
            assert ref.encode(data.decode("utf-8"), **setting) != full[:k]
        except UnicodeDecodeError:
            pass


@pytest.mark.parametrize("n", [0, 1, 2, 5, 17, 10_000])
def test_truncate(pair, n):
    ours, ref = pair
    for text in SPECIAL_TEXTS[1:8] + ["日本語のテキスト", "a" * 50, "x  \n\n  y"] + CORPUS[:3]:
        check_truncate(ours, ref, text.replace("\ud800", ""), n, allowed_special="all")
    with pytest.raises(ValueError):
        ours.truncate("x", -1)


MIXED = st.lists(
    st.sampled_from(["<|", "|>", "<|endoftext|>", "<|endofprompt|>", "<|fim_prefix|>", "<|message|>", "endoftext",
                     " ", "  ", "\n", "\t", "a", "Hello", "'s", "日本", "é", "😀", "1234", "!", "\ud800", "ﷺ"]),
    max_size=40,
).map("".join)


@settings(max_examples=150, deadline=None)
@given(MIXED, st.sampled_from(SETTINGS), st.sampled_from(ENCODING_NAMES))
def test_mixed_text(text, setting, name):
    ours, ref = qt.get_encoding(name), reference(name)
    expected = outcome(ref.encode, text, **setting)
    assert outcome(ours.encode, text, **setting) == expected
    assert outcome(ours.encode_batch, [text, "x", text], **setting) == outcome(ref.encode_batch, [text, "x", text], **setting)
    if type(expected) is list:
        assert ours.decode(expected) == ref.decode(expected)
        assert outcome(ours.decode_with_offsets, expected[1:]) == outcome(ref.decode_with_offsets, expected[1:])
        check_truncate(ours, ref, text.replace("\ud800", ""), len(expected) // 2, **setting)
    data = text.encode("utf-8", "surrogatepass")[:-1]
    assert ours._encode_bytes(data) == ref._encode_bytes(data)
    if len(text) < 16:
        expected = outcome(ref.encode_with_unstable, text, **setting)
        got = outcome(ours.encode_with_unstable, text, **setting)
        if type(expected) is tuple and type(expected[1]) is list:
            expected, got = (expected[0], sorted(expected[1])), (got[0], sorted(got[1]))
        assert got == expected


def parameters(function):
    return [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]


def test_signatures():
    import tiktoken
    import tiktoken.load

    names = [n for n in dir(tiktoken.Encoding) if not n.startswith("__") or n == "__init__"]
    for name in names:
        theirs, ours = getattr(tiktoken.Encoding, name), getattr(qt.Encoding, name)
        if callable(theirs):
            assert parameters(ours) == parameters(theirs), name
    pairs = [(getattr(qt, n), getattr(tiktoken, n)) for n in ("Encoding", "get_encoding", "list_encoding_names",
                                                             "encoding_for_model", "encoding_name_for_model")]
    pairs += [(getattr(qt.load, n), getattr(tiktoken.load, n))
              for n in ("load_tiktoken_bpe", "data_gym_to_mergeable_bpe_ranks", "dump_tiktoken_bpe",
                        "read_file_cached", "check_hash", "read_file")]
    for ours, theirs in pairs:
        expected = parameters(theirs)
        # Only keyword arguments with defaults are added.
        assert parameters(ours)[: len(expected)] == expected, ours
        assert all(kind == inspect.Parameter.KEYWORD_ONLY and default is not inspect.Parameter.empty
                   for _, kind, default in parameters(ours)[len(expected):]), ours


def public_docstrings():
    """Qualified name -> docstring of quillon.tiktoken's public functions, and of
    Encoding and its public methods and properties."""
    found = {f"quillon.tiktoken.{n}": getattr(qt, n).__doc__ for n in qt.__all__ if n != "Encoding"}
    found["quillon.tiktoken.Encoding"] = qt.Encoding.__doc__
    for name, member in vars(qt.Encoding).items():
        if not name.startswith("_"):
            member = getattr(member, "fget", None) or getattr(member, "func", None) or member
            found[f"quillon.tiktoken.Encoding.{name}"] = member.__doc__
    return found


DOCSTRINGS = public_docstrings()


@pytest.mark.parametrize("name", sorted(DOCSTRINGS))
def test_docstring_examples_hold_and_match_tiktoken(name):
    """Each public name shows an example, which holds; where tiktoken's Encoding has
    the method too, the example holds for it as well."""
    docstring = DOCSTRINGS[name]
    assert docstring, f"{name} has no docstring"
    method = name.removeprefix("quillon.tiktoken.Encoding.")
    if method == "encode_to_numpy":
        pytest.importorskip("numpy")
    extra = {"pyarrow": pytest.importorskip("pyarrow")} if "pyarrow." in docstring else {}
    encodings = [qt.get_encoding("o200k_base")]
    if method != name:
        import tiktoken

        if hasattr(tiktoken.Encoding, method):
            encodings.append(reference("o200k_base"))
    for enc in encodings:
        globs = {"enc": enc, **extra, **{n: getattr(qt, n) for n in qt.__all__}}
        assert_examples_hold(docstring, globs, name)


@pytest.mark.parametrize("text, limit, expected", [
    ("", 0, 0),
    ("hello world", 2, 2),
    ("hello world", 1, None),
    ("hello <|endoftext|>", 3, 3),
    ("hello <|endoftext|>", 2, None),
    ("<|endoftext|>" * 3, 3, 3),
])
def test_count_till_limit_with_special_tokens(text, limit, expected):
    enc = qt.get_encoding("o200k_base")
    assert enc.count_till_limit(text, limit, allowed_special="all") == expected
    with pytest.raises(ValueError, match="limit must be at least 0"):
        enc.count_till_limit(text, -1)
