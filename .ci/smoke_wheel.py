"""A smoke test of an installed wheel, run by .ci/wheels in a fresh venv whose
PATH holds no compiler: both encodings, quillon.tiktoken (with a run-time
pattern, which the regular-expression engine runs), the command line, and that
every shared library the extension brought in was loaded from the wheel or is
one the manylinux policy lets a wheel take from the system."""

import os
import re
import shutil
import subprocess
import sys

for compiler in ("cc", "c++", "gcc", "g++", "clang", "clang++"):
    assert shutil.which(compiler) is None, f"{compiler} is on PATH"


def mapped_libraries() -> set[str]:
    with open("/proc/self/maps") as maps:
        return {line.split(maxsplit=5)[5].strip() for line in maps if ".so" in line and "/" in line}


before = mapped_libraries()
from quillon.bpe import openai  # noqa: E402  (the extension and nothing else)

brought_in = mapped_libraries() - before

import quillon  # noqa: E402
import quillon.tiktoken as tiktoken  # noqa: E402

assert openai.cl100k_base().encode("hello world") == [15339, 1917]
assert openai.o200k_base().encode("hello world") == [24912, 2375]
assert openai.o200k_base().decode([24912, 2375]) == "hello world"

enc = tiktoken.get_encoding("cl100k_base")
assert enc.encode("hello <|endoftext|>", allowed_special="all") == [15339, 220, 100257]
assert tiktoken.encoding_for_model("gpt-4o").encode("hello world") == [24912, 2375]
assert tiktoken.__version__ == quillon.__version__

ranks = {bytes([b]): b for b in range(256)} | {b"ab": 256, b"abc": 257}
custom = tiktoken.Encoding(
    "smoke", pat_str=r"\w+|\s+|[^\w\s]+", mergeable_ranks=ranks, special_tokens={"<|end|>": 258}
)
assert custom.encode("abc ab<|end|>", allowed_special="all") == [257, 32, 256, 258]

cli = [os.path.join(os.path.dirname(sys.executable), "quillon-bpe")]
run = subprocess.run(
    cli + ["encode", "--encoding", "cl100k_base"],
    input=b"hello world",
    capture_output=True,
    check=True,
)
assert run.stdout.strip() == b"[15339, 1917]", run.stdout
run = subprocess.run(cli + ["count"], input=b"hello world", capture_output=True, check=True)
assert re.search(rb"\b2\b", run.stdout), run.stdout

# The libraries a manylinux wheel may take from the system.
allowed = re.compile(
    r"/(ld-linux[^/]*|lib(c|m|dl|rt|pthread|util|gcc_s|stdc\+\+|resolv|nsl)\.so[.\d]*)$"
)
venv = os.path.realpath(sys.prefix)
base = os.path.realpath(sys.base_prefix)
for library in sorted(brought_in):
    real = os.path.realpath(library)
    assert real.startswith((venv + "/", base + "/")) or allowed.search(real), (
        f"the extension loaded {library} from the system"
    )
# auditwheel copies the libraries it vendors (PCRE2 among them) into quillon.libs.
vendored = [library for library in brought_in if "/quillon.libs/" in library]
assert vendored, f"no library was loaded from the wheel: {sorted(brought_in)}"
print(f"smoke test passed on Python {sys.version.split()[0]}")
