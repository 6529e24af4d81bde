"""Batches of 2 KB documents at a given thread count.

Runs in a child process bound (taskset) to as many cores as threads, so every
tokenizer's pool gets the same cores. Each batch form is checked against
tiktoken's ids before it is timed; interleaved rounds, medians of MB/s.
"""

import gc
import statistics
import time

from . import peers as peers_mod

# (column, tokenizer, adapter method)
FORMS = (
    ("quillon lists", "quillon", "batch_lists"),
    ("quillon flat", "quillon", "batch_array"),
    ("gigatoken lists", "gigatoken", "batch_lists"),
    ("gigatoken array", "gigatoken", "batch_array"),
    ("tiktoken", "tiktoken", "batch_lists"),
    ("riptoken", "riptoken", "batch_lists"),
    ("tokendagger", "tokendagger", "batch_lists"),
)


def measure(encoding, docs, threads, rounds):
    peers_mod.pin_threads(threads)
    toks, failed = peers_mod.load(encoding)
    if "tiktoken" not in toks:
        raise SystemExit(f"tiktoken, the oracle, is needed: {failed['tiktoken']}")
    want = [toks["tiktoken"].encode(d) for d in docs]
    nbytes = sum(len(d.encode()) for d in docs)
    plan, notes = [], {}
    for column, name, method in FORMS:
        tok = toks.get(name)
        fn = getattr(tok, method, None) if tok else None
        if fn is None:
            notes[column] = failed.get(name, "not offered")
            continue
        try:
            out = fn(docs, threads)
            got = tok.as_lists(out) if method == "batch_array" else out
            if got != want:
                notes[column] = "ids differ from tiktoken's"
                continue
        except Exception as e:  # a tokenizer that fails on the batch is reported, not fatal
            notes[column] = f"failed: {type(e).__name__}: {e}"
            continue
        plan.append((column, fn))
    speeds = {column: [] for column, _ in plan}
    for r in range(rounds):
        shift = r % max(1, len(plan))
        for column, fn in plan[shift:] + plan[:shift]:
            # Woken by an untimed call first: on a virtual machine, cores that
            # idled through the call before (one thread of a slow peer, or its
            # threads waiting on the interpreter lock) lose their processors
            # to the host, and the first call after that times the host.
            fn(docs, threads)
            gc.collect()
            start = time.perf_counter()
            fn(docs, threads)
            speeds[column].append(nbytes / (time.perf_counter() - start) / 1e6)
    return {"encoding": encoding, "threads": threads, "docs": len(docs), "bytes": nbytes,
            "speeds": {k: statistics.median(v) for k, v in speeds.items()}, "notes": notes}
