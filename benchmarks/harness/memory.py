"""Memory and time of the first use of an encoding (factory + one encode).

Each row starts fresh processes that import the tokenizer's package and wait;
the parent reads their /proc/<pid>/smaps_rollup, lets all of them make the
encoding and encode once, and reads it again. Growth is after minus before:
resident (Rss), unique (USS = Private_Clean + Private_Dirty), shared
(Shared_Clean + Shared_Dirty) and proportional (Pss; summed over the
processes it is what they add together). With several processes at once the
memory they share (a tables file mapped read-only) is counted once in the Pss.
"""

import importlib
import importlib.util
import json
import pathlib
import statistics
import subprocess
import sys
import time

from . import peers as peers_mod

MODULES = {"quillon": "quillon.bpe.openai", "tiktoken": "tiktoken"}
FIELDS = ("Rss", "Pss", "Shared_Clean", "Shared_Dirty", "Private_Clean", "Private_Dirty")


def child(encoding, name):
    """The child's side: import, wait, make the encoding and encode once, wait."""
    importlib.import_module(MODULES[name])
    print("ready", flush=True)
    sys.stdin.readline()
    start = time.perf_counter()
    tok = peers_mod.BY_NAME[name](encoding)
    tok.encode("hello world")
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds}), flush=True)
    sys.stdin.readline()
    del tok  # held until the parent has read the memory


def rollup(pid):
    """kB per field of the process's smaps_rollup."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in FIELDS:
                values[key] = int(rest.split()[0])
    return values


def _mb(kb):
    return kb / 1024


def row(script, encoding, name, processes):
    """One measurement of `processes` processes at once."""
    procs = [subprocess.Popen([sys.executable, script, "--child", "memory", "--encoding", encoding,
                               "--peer", name], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for _ in range(processes)]
    try:
        for p in procs:
            if p.stdout.readline().strip() != "ready":
                raise RuntimeError(f"{name} did not start")
        before = [rollup(p.pid) for p in procs]
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        seconds = [json.loads(p.stdout.readline())["seconds"] for p in procs]
        after = [rollup(p.pid) for p in procs]
        for p in procs:
            p.stdin.write("exit\n")
            p.stdin.flush()
    finally:
        for p in procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
    grow = [{k: a[k] - b[k] for k in FIELDS} for a, b in zip(after, before)]
    uss = [g["Private_Clean"] + g["Private_Dirty"] for g in grow]
    return {
        "seconds": statistics.median(seconds),
        "rss": _mb(statistics.mean(g["Rss"] for g in grow)),
        "uss": _mb(statistics.mean(uss)),
        "uss_sum": _mb(sum(uss)),
        "shared": _mb(statistics.mean(g["Shared_Clean"] + g["Shared_Dirty"] for g in grow)),
        "pss_sum": _mb(sum(g["Pss"] for g in grow)),
    }


def measure(script, encodings, repeats):
    """Rows for one process (median of `repeats` fresh starts) and for four at once."""
    rows = []
    for encoding in encodings:
        for name in MODULES:
            try:
                singles = [row(script, encoding, name, 1) for _ in range(repeats)]
                one = {k: statistics.median(r[k] for r in singles) for k in singles[0]}
                rows.append({"encoding": encoding, "tokenizer": name, "processes": 1, **one})
                rows.append({"encoding": encoding, "tokenizer": name, "processes": 4,
                             **row(script, encoding, name, 4)})
            except Exception as e:  # a tokenizer that cannot start here is reported, not fatal
                rows.append({"encoding": encoding, "tokenizer": name, "error": peers_mod.reason(e)})
    return rows


def package_size():
    """(MB of the installed quillon package folder, [(file, MB)] of its files of 1 MB or more)."""
    found = importlib.util.find_spec("quillon")
    folder = pathlib.Path(list(found.submodule_search_locations)[0])
    files = [p for p in folder.rglob("*") if p.is_file()]
    big = sorted(((str(p.relative_to(folder)), p.stat().st_size / 1e6) for p in files
                  if p.stat().st_size >= 1e6), key=lambda x: -x[1])
    return sum(p.stat().st_size for p in files) / 1e6, str(folder), big

