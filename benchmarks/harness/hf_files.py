"""Hugging Face tokenizer.json files: quillon.tokenizers beside `tokenizers`
and gigatoken (Tokenizer.from_json), on gpt2 and on Llama 3.2's file (that of
HuggingFaceTB/SmolLM3-3B).

`tokenizers` is the oracle here: every form's ids are checked against its
before they are timed. Measured in child processes bound with taskset:
  - one core: encode (to an Encoding), encode_ids (a list), encode_to_numpy
    and their peers' equivalents on the long texts, interleaved rounds,
    medians of MB/s;
  - batches of 2 KB documents at 1, 2, 4 and 8 threads;
  - first use (load the file, encode one text) and resident memory after
    loading, each in a fresh process.
"""

import gc
import json
import os
import statistics
import subprocess
import sys
import time

FILES = {"gpt2": "openai-community/gpt2", "llama3.2": "HuggingFaceTB/SmolLM3-3B"}
PEERS = ("quillon", "tokenizers", "gigatoken")


def tokenizer_file(repo):
    from huggingface_hub import hf_hub_download
    return hf_hub_download(repo, "tokenizer.json")


def load(peer, path):
    if peer == "quillon":
        from quillon.tokenizers import Tokenizer
        return Tokenizer.from_file(path)
    if peer == "tokenizers":
        import tokenizers
        return tokenizers.Tokenizer.from_file(path)
    import gigatoken
    with open(path, encoding="utf-8") as f:
        return gigatoken.Tokenizer.from_json(f.read())


# (column, peer, function of (tokenizer, text) -> ids as a list)
SINGLE = (
    ("quillon encode", "quillon", lambda t, s: t.encode(s, add_special_tokens=False).ids),
    ("quillon encode_ids", "quillon", lambda t, s: t.encode_ids(s, add_special_tokens=False)),
    ("quillon encode_to_numpy", "quillon",
     lambda t, s: t.encode_to_numpy(s, add_special_tokens=False)),
    ("tokenizers encode", "tokenizers", lambda t, s: t.encode(s, add_special_tokens=False).ids),
    ("gigatoken encode().tolist()", "gigatoken", lambda t, s: t.encode(s).tolist()),
    ("gigatoken encode (numpy)", "gigatoken", lambda t, s: t.encode(s)),
)

BATCH = (
    ("quillon encode_batch_flat", "quillon",
     lambda t, d, n: t.encode_batch_flat(d, add_special_tokens=False, num_threads=n),
     lambda out: _flat_lists(out)),
    ("quillon encode_batch", "quillon",
     lambda t, d, n: t.encode_batch(d, add_special_tokens=False),
     lambda out: [e.ids for e in out]),
    ("tokenizers encode_batch", "tokenizers",
     lambda t, d, n: t.encode_batch(d, add_special_tokens=False),
     lambda out: [e.ids for e in out]),
    ("tokenizers encode_batch_fast", "tokenizers",
     lambda t, d, n: t.encode_batch_fast(d, add_special_tokens=False),
     lambda out: [e.ids for e in out]),
    ("gigatoken encode_batch", "gigatoken", lambda t, d, n: t.encode_batch(d),
     lambda out: out.to_list()),
    ("gigatoken encode_batch_list", "gigatoken", lambda t, d, n: t.encode_batch_list(d),
     lambda out: [list(x) for x in out]),
)


def _flat_lists(flat):
    ids, offsets = (memoryview(a).tolist() for a in flat)
    return [ids[offsets[i]:offsets[i + 1]] for i in range(len(offsets) - 1)]


def _as_list(ids):
    return ids.tolist() if hasattr(ids, "tolist") else list(ids)


def _loaded(path):
    toks, notes = {}, {}
    for peer in PEERS:
        try:
            toks[peer] = load(peer, path)
        except Exception as e:  # a peer that cannot load this file is reported, not fatal
            notes[peer] = f"cannot load: {type(e).__name__}: {str(e).splitlines()[0][:80]}"
    if "tokenizers" not in toks:
        raise SystemExit(f"tokenizers, the oracle, is needed: {notes['tokenizers']}")
    return toks, notes


def measure_single(path, texts, rounds):
    """MB/s per (column, text name) on the calling core."""
    toks, notes = _loaded(path)
    oracle = toks["tokenizers"]
    plan = []
    for column, peer, fn in SINGLE:
        tok = toks.get(peer)
        if tok is None:
            notes[column] = notes.get(peer, "not offered")
            continue
        ok = True
        for name, text in texts.items():
            if _as_list(fn(tok, text)) != oracle.encode(text, add_special_tokens=False).ids:
                notes[column] = f"ids differ from tokenizers' on {name}"
                ok = False
                break
        if ok:
            plan.append((column, peer, fn))
    speeds = {(c, n): [] for c, _, _ in plan for n in texts}
    for _ in range(rounds):
        for name, text in texts.items():
            nbytes = len(text.encode())
            for column, peer, fn in plan:
                gc.collect()
                start = time.perf_counter()
                fn(toks[peer], text)
                speeds[(column, name)].append(nbytes / (time.perf_counter() - start) / 1e6)
    return {"speeds": {f"{c}|{n}": statistics.median(v) for (c, n), v in speeds.items()},
            "notes": notes}


def measure_batch(path, docs, threads, rounds):
    os.environ["RAYON_NUM_THREADS"] = str(threads)
    toks, notes = _loaded(path)
    want = [e.ids for e in toks["tokenizers"].encode_batch(docs, add_special_tokens=False)]
    nbytes = sum(len(d.encode()) for d in docs)
    plan = []
    for column, peer, fn, as_lists in BATCH:
        tok = toks.get(peer)
        if tok is None:
            notes[column] = notes.get(peer, "not offered")
            continue
        try:
            if as_lists(fn(tok, docs, threads)) != want:
                notes[column] = "ids differ from tokenizers'"
                continue
        except Exception as e:  # reported, not fatal
            notes[column] = f"failed: {type(e).__name__}: {e}"
            continue
        plan.append((column, peer, fn))
    speeds = {c: [] for c, _, _ in plan}
    for _ in range(rounds):
        for column, peer, fn in plan:
            gc.collect()
            start = time.perf_counter()
            fn(toks[peer], docs, threads)
            speeds[column].append(nbytes / (time.perf_counter() - start) / 1e6)
    return {"speeds": {c: statistics.median(v) for c, v in speeds.items()}, "notes": notes}


def _rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def first_use(peer, path):
    """Seconds to load the file and encode one text, and resident memory
    (MB) after loading, in this fresh process (the package imported first)."""
    if peer == "quillon":
        import quillon.tokenizers  # noqa: F401
    elif peer == "tokenizers":
        import tokenizers  # noqa: F401
    else:
        import gigatoken  # noqa: F401
    before = _rss_kb()
    start = time.perf_counter()
    tok = load(peer, path)
    if peer == "gigatoken":
        tok.encode("Hello world, first use.")
    else:
        tok.encode("Hello world, first use.").ids
    seconds = time.perf_counter() - start
    after = _rss_kb()
    return {"seconds": seconds, "rss_mb": after / 1024, "growth_mb": (after - before) / 1024}


def run_child(script, cores, args):
    cmd = ["taskset", "-c", ",".join(map(str, cores)), sys.executable, script, "--hf-child",
           json.dumps(args)]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode:
        tail = (done.stderr or done.stdout).strip().splitlines()[-1:] or [f"exit {done.returncode}"]
        return {"error": tail[0]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def child(args):
    """The child's side of run_child: one measurement, printed as JSON."""
    kind = args["kind"]
    if kind == "single":
        from . import workloads
        long = workloads.load(args["work"])["long"]
        texts = {n: long[n][:args["bytes"]] for n in ("prose", "code", "multilingual")
                 if n in long}
        out = measure_single(args["path"], texts, args["rounds"])
    elif kind == "batch":
        from . import workloads
        docs = workloads.load(args["work"])["batch"]
        out = measure_batch(args["path"], docs, args["threads"], args["rounds"])
    else:
        out = first_use(args["peer"], args["path"])
    print(json.dumps(out))


def measure(script, work, core, cpus, thread_counts, rounds, text_bytes, log):
    results = {}
    for label, repo in FILES.items():
        try:
            path = tokenizer_file(repo)
        except Exception as e:  # no hub here: said in the report
            results[label] = {"error": f"no tokenizer.json for {repo}: {type(e).__name__}"}
            continue
        log(f"Hugging Face files: {label}, one core")
        res = {"single": run_child(script, [core], {"kind": "single", "path": path,
                                                    "work": str(work), "rounds": rounds,
                                                    "bytes": text_bytes})}
        res["batches"] = {}
        for n in thread_counts:
            log(f"Hugging Face files: {label}, batches at {n} thread(s)")
            res["batches"][n] = run_child(script, cpus[:n], {
                "kind": "batch", "path": path, "work": str(work), "threads": n,
                "rounds": rounds})
        log(f"Hugging Face files: {label}, first use and memory")
        res["first"] = {p: run_child(script, [core], {"kind": "first", "peer": p, "path": path})
                        for p in PEERS}
        results[label] = res
    return results


def _ratio(a, b):
    return f"{a / b:.2f}x" if a and b else "-"


def report(results):
    """The markdown section of the report."""
    lines = ["## Hugging Face tokenizer.json files", "",
             "Ids checked against `tokenizers` before timing; MB/s, medians. Targets (issue 36): "
             "encode >= 50x tokenizers; encode_ids and encode_to_numpy >= 1.3x gigatoken's "
             "encode(...).tolist() and numpy encode; batches >= 1.3x gigatoken's; first use <= "
             "half of tokenizers'; memory after loading <= tokenizers'.", ""]
    for label, res in results.items():
        if "error" in res:
            lines += [f"### {label}", "", res["error"], ""]
            continue
        single = res["single"]
        lines += [f"### {label}: one core", ""]
        if "error" in single:
            lines += [f"failed: {single['error']}", ""]
        else:
            speeds = single["speeds"]
            names = sorted({k.split("|")[1] for k in speeds})
            lines += ["| form | " + " | ".join(names) + " |",
                      "|---|" + "---:|" * len(names)]
            for column, _, _ in SINGLE:
                if any(f"{column}|{n}" in speeds for n in names):
                    lines.append(f"| {column} | " + " | ".join(
                        f"{speeds.get(f'{column}|{n}', 0):.1f}" for n in names) + " |")
            for n in names:
                def r(a, b):
                    return _ratio(speeds.get(f"{a}|{n}"), speeds.get(f"{b}|{n}"))
                lines.append(
                    f"\n{n}: encode / tokenizers {r('quillon encode', 'tokenizers encode')}, "
                    f"encode_ids / gigatoken tolist "
                    f"{r('quillon encode_ids', 'gigatoken encode().tolist()')}, "
                    f"encode_to_numpy / gigatoken numpy "
                    f"{r('quillon encode_to_numpy', 'gigatoken encode (numpy)')}")
            for key, note in single.get("notes", {}).items():
                lines.append(f"\n- {key}: {note}")
            lines.append("")
        lines += [f"### {label}: batches of 2 KB documents (MB/s)", ""]
        columns = [c for c, *_ in BATCH]
        lines += ["| threads | " + " | ".join(columns) + " | flat / gigatoken |",
                  "|---:|" + "---:|" * (len(columns) + 1)]
        for n, b in res["batches"].items():
            sp = b.get("speeds", {})
            lines.append(f"| {n} | " + " | ".join(f"{sp[c]:.1f}" if c in sp else "-"
                                                  for c in columns) +
                         f" | {_ratio(sp.get(columns[0]), sp.get('gigatoken encode_batch'))} |")
        lines.append("")
        lines += [f"### {label}: first use and memory", "",
                  "| tokenizer | load + one encode (s) | resident after (MB) | growth (MB) |",
                  "|---|---:|---:|---:|"]
        for p, f in res["first"].items():
            if "error" in f:
                lines.append(f"| {p} | {f['error']} | | |")
            else:
                lines.append(f"| {p} | {f['seconds']:.3f} | {f['rss_mb']:.0f} | "
                             f"{f['growth_mb']:.0f} |")
        lines.append("")
    return "\n".join(lines)
