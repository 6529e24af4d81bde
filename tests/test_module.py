"""The module tree, the types, ParallelOptions and the encoding registry."""

import subprocess
import sys
import textwrap

import pytest

import quillon.bpe
from quillon.bpe import BytePairEncoding, openai
from quillon.bpe.openai import ParallelOptions, Tokenizer


def run_fresh(code):
    """Runs code in a new interpreter, where no encoding has been made yet."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_module_tree():
    assert sys.modules["quillon.bpe.openai"] is quillon.bpe.openai
    assert (Tokenizer.__name__, Tokenizer.__module__) == ("Tokenizer", "quillon.bpe.openai")
    assert ParallelOptions.__module__ == "quillon.bpe.openai"
    assert BytePairEncoding.__module__ == "quillon.bpe"
    public = {name for name in dir(quillon.bpe) if not name.startswith("__")}
    assert public == {"BytePairEncoding", "IdArray", "clear_caches", "from_ranks", "openai"}
    from quillon.bpe.openai import cl100k_base, get_num_threads  # noqa: F401


@pytest.mark.parametrize("base", [Tokenizer, BytePairEncoding, ParallelOptions])
def test_types_cannot_be_subclassed_or_changed(base):
    with pytest.raises(TypeError):
        type("Derived", (base,), {})
    with pytest.raises(TypeError):
        base.extra = 1


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, (20, 100, 0)),
    ((1, 2, 3), {}, (1, 2, 3)),
    ((), {"chunk_size": 7}, (20, 7, 0)),
    ((), {"max_threads": -1}, (20, 100, 2**64 - 1)),
    ((-5,), {}, (2**64 - 5, 100, 0)),
    ((2**63 - 1,), {}, (2**63 - 1, 100, 0)),
])
def test_parallel_options_values(args, kwargs, expected):
    options = ParallelOptions(*args, **kwargs)
    assert (options.min_batch_size, options.chunk_size, options.max_threads) == expected


@pytest.mark.parametrize("args, kwargs, error", [
    ((1, 2, 3, 4), {}, TypeError),
    (("1",), {}, TypeError),
    ((1.5,), {}, TypeError),
    ((2**63,), {}, OverflowError),
    ((), {"threads": 1}, TypeError),
    ((1,), {"min_batch_size": 1}, TypeError),
])
def test_parallel_options_errors(args, kwargs, error):
    with pytest.raises(error):
        ParallelOptions(*args, **kwargs)


def test_parallel_options_reinit_and_read_only():
    options = ParallelOptions(1, 2, 3)
    options.__init__(9)
    assert (options.min_batch_size, options.chunk_size, options.max_threads) == (9, 100, 0)
    with pytest.raises(AttributeError):
        options.chunk_size = 5


# Every method of the objects made by calling the types directly, which have
# no model: each must raise, never reach the engine.
TOKENIZER_CALLS = [
    ("encode", ("x",)), ("count", ("x",)), ("count_till_limit", ("x", 1)),
    ("decode", ([1],)), ("encode_batch", (["x"],)), ("encode_batch_parallel", (["x"],)),
    ("decode_batch", ([[1]],)), ("decode_batch_parallel", ([[1]],)), ("bpe", ()),
    ("__reduce__", ()),
]
BPE_CALLS = [("count", (b"x",)), ("encode_via_backtracking", (b"x",)),
             ("decode_tokens", ([1],)), ("__reduce__", ())]


@pytest.mark.parametrize("kind, method, args",
                         [(Tokenizer, m, a) for m, a in TOKENIZER_CALLS]
                         + [(BytePairEncoding, m, a) for m, a in BPE_CALLS])
def test_directly_made_objects_raise(kind, method, args):
    obj = kind(1, 2, key=3)  # the default init ignores arguments
    with pytest.raises(ValueError, match="no (encoding|model)"):
        getattr(obj, method)(*args)
    del obj


def test_factories_share_one_model():
    a, b = openai.cl100k_base(), openai.cl100k_base()
    assert a is not b and type(a) is Tokenizer
    assert a.encode("hello world") == b.encode("hello world")
    first, second = a.bpe(), a.bpe()
    assert first is not second and type(first) is BytePairEncoding
    ids = a.encode("grüße, 世界")
    assert a.decode(ids) == first.decode_tokens(ids).decode("utf-8")


@pytest.mark.parametrize("function", ["cl100k_base", "is_cached_o200k", "get_num_threads"])
def test_module_functions_take_no_arguments(function):
    with pytest.raises(TypeError):
        getattr(openai, function)(1)


def test_registry_caches_each_encoding_alone():
    out = run_fresh("""
        import gc
        from quillon.bpe import openai
        seen = [openai.is_cached_cl100k(), openai.is_cached_o200k()]
        for _ in range(3):
            openai.is_cached_o200k()
        t = openai.cl100k_base()
        seen += [openai.is_cached_cl100k(), openai.is_cached_o200k()]
        ids = t.encode("hello")
        del t; gc.collect()
        seen.append(openai.is_cached_cl100k())
        assert openai.cl100k_base().encode("hello") == ids
        openai.o200k_base()
        seen.append(openai.is_cached_o200k())
        print(seen)
    """)
    assert out.strip() == "[False, False, True, False, True, True]"
