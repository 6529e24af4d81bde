"""The precomputed tables files beside the package: read into memory when
present, judged by the loader, never needed. The ids are the same with the
file absent, present, or present and rejected, or rewritten in place after it
was read, and whatever stands in its place (a pipe, a device, a directory) is
never waited on.

Each case runs in a fresh process (a file is looked at only at an encoding's
first use) over a copy of the installed package in a temporary directory, so
the installed package is never touched. The cases also tell whether the
model came from the file (quillon.bpe._bpe.openai._from_tables_file_*).
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import quillon
from conftest import ENCODINGS, corpus_texts, reference_encoding

PACKAGE = pathlib.Path(quillon.__file__).parent
FILES = {"cl100k_base": "precomputed_cl100k.bin", "o200k_base": "precomputed_o200k.bin"}
OTHER = {"cl100k_base": "o200k_base", "o200k_base": "cl100k_base"}
IO_KNOWN = pathlib.Path("/proc/self/io").exists()

# Runs in the child: optionally puts a stand-in for the package `quillon` into
# sys.modules (the loader takes the directory from its __file__), then makes
# each named encoding and encodes the texts, tells whether each model came
# from its file, and with "rewrite" changes each file in place (as `cp` over
# it, or a truncation, does) and encodes the texts again.
CHILD = r"""
import json, os, random, sys, types

config = json.loads(sys.stdin.read())
import quillon
from quillon.bpe import _bpe, openai

result = {"package": quillon.__file__}
package = os.path.dirname(quillon.__file__)
stand_in = config.get("stand_in")
if stand_in == "none":
    sys.modules["quillon"] = None
elif stand_in is not None:
    fake = types.ModuleType("quillon")
    if stand_in != "no __file__":
        fake.__file__ = config["file"]
    sys.modules["quillon"] = fake
for name in config["encodings"]:
    tok = getattr(openai, name)()
    result[name] = {"ids": [tok.encode(t) for t in config["texts"]],
                    "from_file": getattr(_bpe.openai, "_from_tables_file_" + name.split("_")[0])()}
for name, file in config.get("rewrite", {}).items():
    path = os.path.join(package, file)
    size = os.path.getsize(path)
    with open(path, "r+b") as f:  # the same inode, as cp over it keeps
        if config["how"] == "truncate":
            f.truncate(0)
        else:
            f.write(random.Random(1).randbytes(size))
    tok = getattr(openai, name)()
    result[name]["after"] = [tok.encode(t) for t in config["later"]]  # no piece cached
print(json.dumps(result))
"""


@pytest.fixture(scope="module")
def texts():
    return corpus_texts()[:24] + ["", "hello world", "\u00e9\u00e9\u00e9", " \n\t  x"]


@pytest.fixture(scope="module")
def expected(texts):
    return {name: [reference_encoding(name).encode_ordinary(t) for t in texts] for name in ENCODINGS}


@pytest.fixture(scope="module")
def bare_package(tmp_path_factory):
    """The installed package without its tables files."""
    root = tmp_path_factory.mktemp("bare")
    shutil.copytree(PACKAGE, root / "quillon",
                    ignore=shutil.ignore_patterns("precomputed_*.bin", "__pycache__"))
    return root / "quillon"


def package_with(bare_package, root, files):
    """A copy of the package in `root` with the given tables files: name -> bytes,
    a path to copy, or "pipe", "device", "directory" for a stand-in of that kind."""
    package = root / "quillon"
    shutil.copytree(bare_package, package)
    for name, content in files.items():
        if isinstance(content, pathlib.Path):
            shutil.copyfile(content, package / name)
        elif content == "pipe":
            os.mkfifo(package / name)
        elif content == "device":
            (package / name).symlink_to("/dev/zero")
        elif content == "directory":
            (package / name).mkdir()
        else:
            (package / name).write_bytes(content)
    return package


def run_child(package, texts, encodings=ENCODINGS, cwd=None, timeout=600, **config):
    env = dict(os.environ, PYTHONPATH=str(package.parent), PYTHONNOUSERSITE="1")
    config.update(encodings=list(encodings), texts=texts)
    done = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(config), env=env,
                          cwd=cwd or package.parent, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert pathlib.Path(result["package"]).parent == package
    return result


def real_file(name):
    path = PACKAGE / FILES[name]
    if not path.is_file():
        pytest.skip(f"the installed package has no {FILES[name]}")
    return path


def with_byte_changed(path, offset):
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x40
    return bytes(data)


# Each variant gives, per encoding, the content of its file (None: no file)
# and whether the loader accepts it (and so makes the model from it).
VARIANTS = {
    "absent": lambda name: (None, False),
    "present": lambda name: (real_file(name), True),
    "empty": lambda name: (b"", False),
    "63 bytes": lambda name: (real_file(name).read_bytes()[:63], False),
    "one byte short": lambda name: (real_file(name).read_bytes()[:-1], False),
    "one byte long": lambda name: (real_file(name).read_bytes() + b"\0", False),
    "the other encoding's file": lambda name: (real_file(OTHER[name]), False),
    "of the first version": lambda name: (b"\xa0\x87\x01\x00" + bytes(60), False),
    "a split entry changed": lambda name: (with_byte_changed(real_file(name), -4 * 300), False),
    "a named pipe": lambda name: ("pipe", False),
    "a device": lambda name: ("device", False),
    "a directory": lambda name: ("directory", False),
}


@pytest.mark.parametrize("variant", VARIANTS)
def test_same_ids_with_the_file_absent_present_or_rejected(variant, bare_package, tmp_path,
                                                           texts, expected):
    files, accepted = {}, {}
    for name in ENCODINGS:
        content, accepted[name] = VARIANTS[variant](name)
        if content is not None:
            files[FILES[name]] = content
    package = package_with(bare_package, tmp_path, files)
    # A pipe that were opened to be read would wait for a writer for ever.
    result = run_child(package, texts, timeout=120)
    for name in ENCODINGS:
        assert result[name]["ids"] == expected[name], (variant, name)
        assert result[name]["from_file"] == accepted[name], (variant, name)


@pytest.mark.parametrize("how", ["truncate", "random bytes of the same size"])
def test_a_file_rewritten_in_place_changes_nothing(how, bare_package, tmp_path, texts, expected):
    """The file is read, not mapped: cut short (SIGBUS on a mapping) or overwritten
    (other tables under a mapping) after its first use, the ids stay."""
    files = {FILES[name]: real_file(name) for name in ENCODINGS}
    package = package_with(bare_package, tmp_path, files)
    later = [t[::-1] + " zyxwvut" for t in texts]
    result = run_child(package, texts, timeout=120, how=how, later=later,
                       rewrite={name: FILES[name] for name in ENCODINGS})
    for name in ENCODINGS:
        assert result[name]["from_file"], name
        assert result[name]["ids"] == expected[name], name
        assert result[name]["after"] == [reference_encoding(name).encode_ordinary(t) for t in later]


# ---- Where the file is looked for: the directory part of the package's
# __file__, cut after its last '/' or '\\'. The file there is a real tables
# file and the decoys at wrong cuts damaged ones, so that the model comes from
# a file exactly when the right one is looked at.


def place(path, decoy=False):
    path.parent.mkdir(parents=True, exist_ok=True)
    data = real_file("cl100k_base").read_bytes()
    path.write_bytes(data[:-1] if decoy else data)


def path_of_length(base, total, file_name):
    """A directory under `base` whose path, a '/' and file_name have `total` bytes."""
    room = total - len(os.fsencode(base)) - 1 - len(file_name)  # for "/part" each
    count = -(-room // 201)  # parts of at most 200 bytes
    lengths = [(room - count) // count + (i < (room - count) % count) for i in range(count)]
    directory = base.joinpath(*("d" * length for length in lengths))
    assert len(os.fsencode(directory)) + 1 + len(file_name) == total
    return directory


def lookup_case(case, tmp):
    """(__file__ of the stand-in, file that must be read or None, decoys, cwd)."""
    name = FILES["cl100k_base"]
    if case == "plain":
        return f"{tmp}/pkg/__init__.py", tmp / "pkg" / name, [], None
    if case == "backslash after slash":
        return (f"{tmp}/a/b\\__init__.py", tmp / "a" / f"b\\{name}",
                [tmp / "a" / name, tmp / "a" / "b" / name], None)
    if case == "slash after backslash":
        return (f"{tmp}/x\\y/__init__.py", tmp / "x\\y" / name,
                [tmp / f"x\\{name}", tmp / "x" / "y" / name], None)
    if case == "no separator":
        return "__init__.py", tmp / "cwd" / name, [], tmp / "cwd"
    if case in ("4094 bytes", "4095 bytes"):
        total = int(case.split()[0])
        directory = path_of_length(tmp, total, name)
        target = directory / name
        return f"{directory}/__init__.py", target if total == 4094 else None, [target], None
    if case == "zero byte in the directory":
        return f"{tmp}/z\0w/__init__.py", None, [tmp / "z"], None
    raise AssertionError(case)


@pytest.mark.parametrize("case", ["plain", "backslash after slash", "slash after backslash",
                                  "no separator", "4094 bytes", "4095 bytes",
                                  "zero byte in the directory"])
def test_where_the_file_is_looked_for(case, bare_package, tmp_path, texts, expected):
    package = package_with(bare_package, tmp_path / "copy", {})
    file, target, decoys, cwd = lookup_case(case, tmp_path)
    for path in decoys:
        place(path, decoy=True)
    if target is not None:
        place(target)
    (cwd or tmp_path).mkdir(parents=True, exist_ok=True)
    result = run_child(package, texts[:4], ["cl100k_base"], cwd=cwd, stand_in="file", file=file)
    assert result["cl100k_base"]["ids"] == expected["cl100k_base"][:4]
    assert result["cl100k_base"]["from_file"] == (target is not None), case


@pytest.mark.parametrize("stand_in, file", [("none", None), ("no __file__", None),
                                            ("file", None), ("file", 17),
                                            ("file", "/tmp/\udcff/__init__.py")])
def test_a_package_without_a_usable_location_counts_as_no_file(stand_in, file, bare_package,
                                                               tmp_path, texts, expected):
    package = package_with(bare_package, tmp_path, {})
    result = run_child(package, texts[:4], ["cl100k_base"], stand_in=stand_in, file=file)
    assert result["cl100k_base"]["ids"] == expected["cl100k_base"][:4]


THREADS_CHILD = r"""
import os, sys, threading
from quillon.bpe import _bpe, openai

def read_bytes():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])

size = os.path.getsize(sys.argv[1])
barrier = threading.Barrier(8)
made = []

def make():
    barrier.wait()
    made.append(openai.cl100k_base())

threads = [threading.Thread(target=make) for _ in range(8)]
before = read_bytes()
for t in threads:
    t.start()
for t in threads:
    t.join()
reads = (read_bytes() - before) // size
ids = {tuple(tok.encode("threads asking at once")) for tok in made}
print(len(made), reads, len(ids), _bpe.openai._from_tables_file_cl100k())
"""


@pytest.mark.skipif(not IO_KNOWN, reason="needs /proc/self/io")
def test_threads_asking_at_once_share_one_model(bare_package, tmp_path):
    # Eight threads ask for the encoding at once in a fresh process: one
    # model is made and the file read once, never a second one made and lost.
    package = package_with(bare_package, tmp_path, {FILES["cl100k_base"]: real_file("cl100k_base")})
    env = dict(os.environ, PYTHONPATH=str(package.parent), PYTHONNOUSERSITE="1")
    done = subprocess.run([sys.executable, "-c", THREADS_CHILD, str(package / FILES["cl100k_base"])],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["8", "1", "1", "True"]
