"""The package, its types and functions, their documentation, the encoding
registry, long calls without the interpreter lock, and README's examples."""

import ast
import concurrent.futures
import gc
import importlib
import importlib.metadata
import importlib.util
import inspect
import pickle
import pydoc
import re
import subprocess
import sys
import textwrap
import types

import pytest

import quillon
import quillon.bpe
from conftest import ROOT, assert_examples_hold
from quillon.bpe import BytePairEncoding, _bpe, openai
from quillon.bpe.openai import ParallelOptions, Tokenizer

STUBS = ROOT / "src" / "quillon" / "bpe"


def run_fresh(code, timeout=300):
    """Runs code in a new interpreter, where no encoding has been made yet."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                            capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def public(module):
    return {name for name in vars(module) if not name.startswith("_")}


def test_package_layout():
    assert quillon.bpe.__path__ and quillon.bpe.__spec__.submodule_search_locations
    assert _bpe.__name__ == "quillon.bpe._bpe" and _bpe.__spec__.origin.endswith(".so")
    assert openai.__spec__.origin.endswith("openai.py")
    assert sys.modules["quillon.bpe.openai"] is openai is quillon.bpe.openai
    assert (Tokenizer.__name__, Tokenizer.__module__) == ("Tokenizer", "quillon.bpe.openai")
    assert ParallelOptions.__module__ == openai.cl100k_base.__module__ == "quillon.bpe.openai"
    assert BytePairEncoding.__module__ == "quillon.bpe"
    assert quillon.__version__ == importlib.metadata.version("quillon")


def test_package_reexports_every_public_name_of_the_extension():
    native = public(_bpe) - {"openai"}
    assert {"BytePairEncoding"} <= native
    assert set(quillon.bpe.__all__) == native | {"openai"} == public(quillon.bpe) - {"types"}
    assert all(getattr(quillon.bpe, name) is getattr(_bpe, name) for name in native)
    assert set(openai.__all__) == public(_bpe.openai) == public(openai)
    assert all(getattr(openai, name) is getattr(_bpe.openai, name) for name in openai.__all__)


def test_import_adds_no_finder():
    out = run_fresh("""
        import sys
        before = list(sys.meta_path)
        import quillon, quillon.bpe, quillon.bpe.openai
        print(sys.meta_path == before)
    """)
    assert out.strip() == "True"


@pytest.mark.parametrize("base", [Tokenizer, BytePairEncoding, ParallelOptions])
def test_types_cannot_be_subclassed_or_changed(base):
    with pytest.raises(TypeError):
        type("Derived", (base,), {})
    with pytest.raises(TypeError):
        base.extra = 1


@pytest.mark.parametrize("make", [
    lambda: Tokenizer(), lambda: Tokenizer("x", foo=1), lambda: Tokenizer.__new__(Tokenizer),
    lambda: BytePairEncoding(), lambda: type(openai.o200k_base().bpe())(b"x"),
    lambda: object.__new__(Tokenizer),
])
def test_types_made_only_by_factories(make):
    with pytest.raises(TypeError):
        make()


def test_reprs_and_names(encoding_name):
    tok = getattr(openai, encoding_name)()
    assert tok.name == encoding_name
    assert repr(tok) == f"<Tokenizer '{encoding_name}'>"
    assert repr(tok.bpe()) == f"<BytePairEncoding '{encoding_name}'>"
    with pytest.raises(AttributeError):
        tok.name = "other"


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


@pytest.mark.parametrize("method, args, error", [
    ("encode", (bytearray(b"x"),), TypeError), ("count", (memoryview(b"x"),), TypeError),
    ("count", (), TypeError), ("encode", ("x", "y"), TypeError),
    ("count_till_limit", ("x",), TypeError), ("count_till_limit", ("x", 1.5), TypeError),
    ("count_till_limit", (b"x", 2**63), OverflowError), ("count_till_limit", (1, 1), TypeError),
    ("encode", ("\ud800",), UnicodeEncodeError), ("decode", ((1, 2),), TypeError),
])
def test_argument_errors(method, args, error):
    with pytest.raises(error):
        getattr(openai.o200k_base(), method)(*args)


def test_factories_share_one_model():
    a, b = openai.cl100k_base(), openai.cl100k_base()
    assert a is not b and type(a) is Tokenizer
    assert a.encode("hello world") == b.encode("hello world")
    first, second = a.bpe(), a.bpe()
    assert first is not second and type(first) is BytePairEncoding
    ids = a.encode("grüße, 世界")
    assert a.decode(ids) == first.decode_tokens(ids).decode("utf-8")


def test_byte_pair_encoding_outlives_its_tokenizer():
    bpe = openai.o200k_base().bpe()
    assert bpe.decode_tokens(bpe.encode_via_backtracking(b"hello world")) == b"hello world"
    ranks = {bytes([i]): i for i in range(256)} | {b"ab": 256, b"abab": 257}
    tok = quillon.bpe.from_ranks("tiny", r"\S+|\s+", ranks)
    bpe = tok.bpe()
    del tok
    gc.collect()
    assert bpe.encode_via_backtracking(b"ababab") == [257, 256]
    assert repr(bpe) == "<BytePairEncoding 'tiny'>"
    with pytest.raises(TypeError, match="from_ranks"):
        pickle.dumps(bpe)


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


def test_fork_while_another_thread_makes_an_encoding():
    """A fork pool started while a thread makes the encodings for the first time:
    every child makes and uses both."""
    out = run_fresh("""
        import multiprocessing, threading, warnings
        from quillon.bpe import openai
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running

        def use(_):
            return openai.o200k_base().encode("hello") + openai.cl100k_base().encode("hello")

        warm = threading.Thread(target=lambda: (openai.o200k_base(), openai.cl100k_base()))
        warm.start()
        with multiprocessing.get_context("fork").Pool(4) as pool:
            got = pool.map_async(use, range(8)).get(timeout=60)
        warm.join()
        print(got == [use(0)] * 8)
    """)
    assert out.strip() == "True"


# --- Documentation: every public type, function, method and attribute.

def documented():
    """(qualified name, object) of every public type, function, method and
    attribute of quillon.bpe and quillon.bpe.openai."""
    found = {}
    for module in (quillon.bpe, openai):
        for name in module.__all__:
            value = getattr(module, name)
            if isinstance(value, types.ModuleType):
                continue
            found[f"{module.__name__}.{name}"] = value
            if isinstance(value, type):
                for attribute, member in vars(value).items():
                    if not attribute.startswith("_") or attribute == "__reduce__":
                        found[f"{module.__name__}.{name}.{attribute}"] = member
    return found


DOCUMENTED = documented()


def stub_functions():
    """Qualified name -> parameter names (self left out) of every def in the stubs."""
    found = {}
    for module, path in (("quillon.bpe", "__init__.pyi"), ("quillon.bpe.openai", "openai.pyi")):
        tree = ast.parse((STUBS / path).read_text())
        for node in tree.body:
            defs = [(node.name, node)] if isinstance(node, ast.FunctionDef) else []
            if isinstance(node, ast.ClassDef):
                defs = [(f"{node.name}.{d.name}", d) for d in node.body
                        if isinstance(d, ast.FunctionDef)]
            for name, d in defs:
                a = d.args
                names = [p.arg for p in a.posonlyargs + a.args + a.kwonlyargs]
                found[f"{module}.{name}"] = [n for n in names if n != "self"]
    return found


@pytest.mark.parametrize("name", sorted(DOCUMENTED))
def test_docstring_and_signature(name):
    member = DOCUMENTED[name]
    assert member.__doc__ and len(member.__doc__.strip()) > 20, name
    stubs = stub_functions()
    stub_name = f"{name}.__init__" if isinstance(member, type) else name
    if isinstance(member, types.GetSetDescriptorType) or stub_name not in stubs:
        assert not callable(member) or isinstance(member, type), name  # made by factories
        return
    parameters = [p for p in inspect.signature(member).parameters if p != "self"]
    assert parameters == stubs[stub_name], name


def test_stub_docstrings_are_the_modules():
    """The stubs' docstrings are written from the module's by a generator."""
    path = ROOT / "generators" / "write_stub_docstrings.py"
    if not path.is_file():
        pytest.skip("the generators are not beside this installation")
    spec = importlib.util.spec_from_file_location("write_stub_docstrings", path)
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    for file_name, module_name in generator.MODULES.items():
        source = (STUBS / file_name).read_text()
        assert generator.rewritten(source, importlib.import_module(module_name)) == source, (
            f"{file_name}: run python generators/write_stub_docstrings.py")


def test_help_output():
    text = pydoc.render_doc(Tokenizer, renderer=pydoc.plaintext)
    for line in ["encode(self, text, /)", "count_till_limit(self, text, limit, /)",
                 "decode(self, ids, /)", "The token ids of `text`", "name\n"]:
        assert line in text
    text = pydoc.render_doc(openai, renderer=pydoc.plaintext)
    assert "o200k_base()\n        The Tokenizer of the o200k_base encoding" in text
    assert "class ParallelOptions(builtins.object)" in text
    assert "ParallelOptions(min_batch_size=20, chunk_size=100, max_threads=0)" in text


def docstring_examples():
    objects = {"quillon": quillon, "quillon.bpe": quillon.bpe, "quillon.bpe.openai": openai}
    objects.update(DOCUMENTED)
    return {name: obj.__doc__ for name, obj in objects.items() if ">>>" in (obj.__doc__ or "")}


@pytest.mark.parametrize("name", sorted(docstring_examples()))
def test_docstring_examples(name):
    tok = openai.o200k_base()
    globs = {"openai": openai, "tok": tok, "bpe": tok.bpe()}
    if "pyarrow." in docstring_examples()[name]:
        globs["pyarrow"] = pytest.importorskip("pyarrow")
    assert_examples_hold(docstring_examples()[name], globs, name)


# --- Long single-text calls release the interpreter lock and answer signals.

LONG_CALLS = """
    import os, signal, sys, threading, time
    from quillon.bpe import openai
    # Other threads take the lock only when it is let go, never by a forced
    # switch: whatever they do during a call, the call let them.
    sys.setswitchinterval(1000)
    tok = openai.o200k_base()
    unit = "Grüße aus Köln, 東京タワー; x = y ** 2  # hello world\\n"
    text = unit * ((16 << 20) // len(unit.encode()))
    batch = [text[i:i + 4096] for i in range(0, len(text), 4096)]
    CALLS = [("encode", (text,)), ("count", (text,)), ("count_till_limit", (text, 10**12)),
             ("encode", (text.encode(),)), ("count", (text.encode(),)),
             ("count_till_limit", (text.encode(), 10**12)), ("encode_to_array", (text,)),
             ("encode_batch_parallel", (batch,)), ("encode_batch_flat", (batch,))]
    import pyarrow  # a test dependency: Arrow batches answer too
    CALLS += [("encode_arrow", (pyarrow.array(batch),)), ("count_arrow", (pyarrow.array(batch),))]
    # A run-time encoding of 150,000 random tokens, whose build takes a while.
    import random
    from quillon import bpe
    rng = random.Random(5)
    ranks = {bytes([i]): i for i in range(256)}
    while len(ranks) < 150_000:
        ranks.setdefault(rng.randbytes(rng.randint(2, 12)), len(ranks))
    CALLS.append(("from_ranks", ("random", r"\\S+|\\s+", ranks)))
    print(len(CALLS), sum(hasattr(tok, method) for method, _ in CALLS))
"""


def test_signal_during_a_long_call_interrupts_it():
    out = run_fresh(LONG_CALLS + """
    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    handled = {}
    inside = {}  # set from the call's start to its end, as the profiler sees them
    def on_sigint(signum, frame):
        handled["line"] = frame.f_lineno  # the line running when the handler ran
        handled["inside"] = bool(inside)  # the call had not returned yet
        raise KeyboardInterrupt
    signal.signal(signal.SIGINT, on_sigint)
    def profile(frame, event, arg):
        if event == "c_call" and getattr(arg, "__name__", None) in dict(CALLS):
            inside["call"] = True
        elif event in ("c_return", "c_exception"):
            inside.clear()

    def interrupt(method, args):
        running = threading.Event()
        def send():  # needs the lock, which only a call that released it lets go
            running.wait()
            os.kill(os.getpid(), signal.SIGINT)
        sender = threading.Thread(target=send)
        sender.start()
        handled.clear()
        call = getattr(tok, method) if hasattr(tok, method) else getattr(bpe, method)
        line = sys._getframe().f_lineno + 3
        try:
            running.set(); sys.setprofile(profile)
            call(*args)
            outcome = "finished"
        except KeyboardInterrupt:
            inner = handled["line"] == line and handled["inside"]
            outcome = "interrupted" if inner else f"late at {handled}"
        finally:
            sys.setprofile(None)
        sender.join()
        return outcome

    def interrupt_until_seen(method, args):
        # A call that ends before the signal arrives (a fast machine) is tried
        # again; a call that never looks for signals is late every time.
        for attempt in range(5):
            outcome = interrupt(method, args)
            if outcome == "interrupted":
                break
        return outcome

    outcomes = [interrupt_until_seen(method, args) for method, args in CALLS[:-1]]
    threads = len(os.listdir("/proc/self/task"))
    outcomes.append(interrupt_until_seen(*CALLS[-1]))  # from_ranks
    # An interrupted build ends on its own thread, which then frees its memory.
    for _ in range(600):
        if len(os.listdir("/proc/self/task")) <= threads:
            break
        time.sleep(0.1)
    before = rss()
    for _ in range(10):
        interrupt("encode", (text,))
    grown = rss() - before
    # The pool serves the batches after the ones it stopped.
    usable = tok.encode_batch_parallel(batch[:500])[0] == [tok.encode(t) for t in batch[:500]]
    print(outcomes, grown < (16 << 20), tok.count("hello world"), usable)
    """)
    calls, outcomes, rest = out.split("\n", 1)[0].split()[0], *out.split("\n", 1)[1].split("]")
    assert outcomes.count("'interrupted'") == int(calls), out
    assert rest.split() == ["True", "2", "True"], out


def test_other_threads_run_during_a_long_call():
    # With a switch interval of 1000 s the calling thread never hands the lock
    # over by force: a step the other thread takes while the caller is inside
    # the call proves that the call released it. A fast machine may finish a
    # call before the other thread wakes, so each call is repeated until a step
    # lands; a call that holds the lock never lets one land.
    out = run_fresh(LONG_CALLS + """
    import random
    piece = bytes(random.Random(1).choices(b"abcdefghijk lmnop", k=4 << 20))
    bpe = tok.bpe()
    calls = [(getattr(tok, method), args) for method, args in CALLS if hasattr(tok, method)]
    calls += [(bpe.count, (piece,)), (bpe.encode_via_backtracking, (piece,))]
    def plain(ids):  # a batch's ids without its time
        ids = ids[0] if isinstance(ids, tuple) else ids
        return ids if isinstance(ids, (int, list)) else ids.tolist()
    for call, args in calls:
        expected = plain(call(*args))
        state = {"steps": 0, "done": False}
        def step():
            while not state["done"]:
                state["steps"] += 1
                time.sleep(0)  # gives the lock back and takes it again
        worker = threading.Thread(target=step)
        worker.start()
        time.sleep(0.01)  # the worker now waits for the lock this thread holds
        state["steps"] = 0
        same = True
        for attempt in range(50):
            same = same and plain(call(*args)) == expected
            if state["steps"]:
                break
        steps = state["steps"]
        state["done"] = True
        worker.join()
        print(call.__name__, same and steps > 0, steps, attempt + 1)
    """)
    lines = out.splitlines()[1:]
    calls = int(out.splitlines()[0].split()[1])  # and the two of the BytePairEncoding
    assert len(lines) == calls + 2 and all(line.split()[1] == "True" for line in lines), out


def test_long_calls_in_threads_at_once():
    # Long calls run side by side without the lock, over one shared model.
    tok = openai.o200k_base()
    texts = [(f"thread {i}: " + "Grüße aus Köln, 東京タワー; x = y ** 2\n" * (1 << 15)) * (i + 1)
             for i in range(4)]
    texts += [t.encode() for t in texts]
    expected = [(tok.encode(t), tok.count(t)) for t in texts]
    with concurrent.futures.ThreadPoolExecutor(len(texts)) as pool:
        got = list(pool.map(lambda t: (tok.encode(t), tok.count(t)), texts))
    assert got == expected and all(len(t) >= 1 << 20 for t in texts)


# --- README.

def readme_python_blocks():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


@pytest.mark.parametrize("index", range(len(readme_python_blocks())))
def test_readme_examples_run_as_pasted(index, tmp_path):
    script = tmp_path / "example.py"
    script.write_text(readme_python_blocks()[index], encoding="utf-8")
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
