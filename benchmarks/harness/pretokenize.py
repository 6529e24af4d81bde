"""The pre-tokenizer alone: builds and runs the native bench_pretokenize.

Built with CMake into a build folder of the harness's own; prints lines
`pretokenize <encoding> <ns_per_byte> ...` for the prose text.
"""

import pathlib
import shutil
import subprocess

from .peers import ROOT

SOURCE = ROOT / "benchmarks" / "bench_pretokenize.cpp"
BUILD = ROOT / "build" / "bench-harness"


def measure(prose_file, core):
    """{"lines": {encoding: ns per byte}} or {"note": why there is no figure}."""
    if not SOURCE.exists():
        return {"note": "benchmarks/bench_pretokenize.cpp is absent; no figure"}
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    steps = (["cmake", "-S", str(ROOT), "-B", str(BUILD), *generator, "-DCMAKE_BUILD_TYPE=Release",
              "-DQUILLON_BENCH=ON", "-DQUILLON_EXTENSION=OFF", "-DQUILLON_TESTS=OFF"],
             ["cmake", "--build", str(BUILD), "--target", "bench_pretokenize", "-j", "4"])
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode:
            tail = (done.stderr or done.stdout).strip().splitlines()[-1:] or ["?"]
            return {"note": f"bench_pretokenize did not build: {tail[0]}"}
    done = subprocess.run(["taskset", "-c", str(core), str(BUILD / "bench_pretokenize"), str(prose_file)],
                          capture_output=True, text=True)
    lines = {}
    for line in done.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[0] == "pretokenize":
            lines[fields[1]] = float(fields[2])
    if not lines:
        return {"note": f"bench_pretokenize printed no figure (exit {done.returncode})"}
    return {"lines": lines}
