"""Benchmarks quillon beside every exact peer, in one run.

    pip install -r benchmarks/requirements.txt    # the peers (see that file)
    python benchmarks/run.py --out bench-results [--quick] [--rounds N] [--files PATH ...]

Prepares the workloads (English prose, code, multilingual text, short texts, a
stream of unseen 2 KB documents), checks every tokenizer's answers against
tiktoken's before timing it, then measures in child processes:
  - one core (taskset): encode, count, encode_to_array, decode, count_till_limit
    and quillon.tiktoken, interleaved rounds, medians of MB/s;
  - the first call of a fresh process against the warm calls after it;
  - batches at 1, 2, 4 and 8 threads, each under taskset with that many cores;
  - the native pre-tokenizer alone (benchmarks/bench_pretokenize.cpp);
  - memory and time of the first use, one process and four at once;
  - Hugging Face tokenizer.json files (gpt2, Llama 3.2's) beside tokenizers
    and gigatoken (harness/hf_files.py); --only-hf runs this part alone.
Writes results.md (tables with targets), results.json and ratios.png (with
matplotlib) into the --out folder. A peer that is missing or cannot run is
shown as such, with the reason.
"""

import argparse
import datetime
import importlib.metadata
import json
import os
import pathlib
import platform
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from harness import batches, hf_files, memory, peers, pretokenize, report, single  # noqa: E402
from harness import workloads  # noqa: E402

SCRIPT = str(pathlib.Path(__file__).resolve())
FIRST_CORPORA = ("prose", "code", "multilingual", "short texts")


def log(message):
    print(f"[{datetime.datetime.now():%H:%M:%S}] {message}", file=sys.stderr, flush=True)


def run_child(cores, args, result):
    """Runs this script as a child bound to `cores`; returns its JSON result or {"error": ...}."""
    cmd = ["taskset", "-c", ",".join(map(str, cores)), sys.executable, SCRIPT, *args, "--result", str(result)]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode:
        tail = (done.stderr or done.stdout).strip().splitlines()[-1:] or [f"exit {done.returncode}"]
        return {"error": tail[0]}
    return json.loads(pathlib.Path(result).read_text())


def child(args):
    if args.child == "memory":
        return memory.child(args.encoding, args.peer)
    work = workloads.load(args.work)
    if args.child == "single":
        out = single.measure(args.encoding, work, args.rounds)
    elif args.child == "first":
        out = single.first_call(args.encoding, args.peer, args.corpus, work)
    else:
        out = batches.measure(args.encoding, work["batch"], args.threads_n, args.rounds)
    pathlib.Path(args.result).write_text(json.dumps(out))


def versions():
    found = {}
    for name in peers.NAMES:
        try:
            found[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            found[name] = "not installed"
    return found


def commit():
    done = subprocess.run(["git", "-C", str(peers.ROOT), "describe", "--always", "--dirty"],
                          capture_output=True, text=True)
    return done.stdout.strip() or "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", help="folder for results.md, results.json and ratios.png")
    parser.add_argument("--files", nargs="*", default=[], help="your own files or folders as one more long text")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size", type=int, default=4 << 20, help="bytes of each long text (default 4 MiB)")
    parser.add_argument("--short-bytes", type=int, default=1 << 20, help="bytes of short texts in all")
    parser.add_argument("--docs", type=int, default=10_000, help="2 KB documents per batch")
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts for batches")
    parser.add_argument("--core", type=int, help="the core for one-core runs (default: the first this process may use)")
    parser.add_argument("--skip", nargs="*", default=[],
                        choices=("first", "batches", "pretokenize", "memory", "hf"))
    parser.add_argument("--only-hf", action="store_true",
                        help="only the Hugging Face files (tokenizers and gigatoken as peers)")
    parser.add_argument("--hf-child", help=argparse.SUPPRESS)
    parser.add_argument("--quick", action="store_true", help="a smoke run of a couple of minutes")
    parser.add_argument("--child", choices=("single", "first", "batch", "memory"), help=argparse.SUPPRESS)
    parser.add_argument("--work", help=argparse.SUPPRESS)
    parser.add_argument("--encoding", help=argparse.SUPPRESS)
    parser.add_argument("--peer", help=argparse.SUPPRESS)
    parser.add_argument("--corpus", help=argparse.SUPPRESS)
    parser.add_argument("--threads-n", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--result", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.hf_child:
        return hf_files.child(json.loads(args.hf_child))
    if args.child:
        return child(args)
    if not args.out:
        parser.error("--out is required")
    if args.quick:
        args.rounds, args.size, args.short_bytes, args.docs = 1, 1 << 20, 256 << 10, 2000
    cpus = sorted(os.sched_getaffinity(0))
    core = args.core if args.core is not None else cpus[0]
    thread_counts = [n for n in map(int, args.threads.split(",")) if n <= len(cpus)]
    out_dir = pathlib.Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    stream_bytes = (8 << 20) if args.quick else (64 << 20)

    with tempfile.TemporaryDirectory(prefix="quillon-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        log("preparing the workloads")
        sizes = workloads.prepare(tmp / "work", args.files, args.size, args.short_bytes, stream_bytes, args.docs)
        described = ", ".join(
            f"{k} {v / 1e6:.1f} MB" if isinstance(v, int) else f"{k} {v[0]:,} texts, {v[1] / 1e6:.1f} MB"
            for k, v in sizes.items())
        common = ["--work", str(tmp / "work")]
        if args.only_hf:
            log("Hugging Face files only")
            hf = hf_files.measure(SCRIPT, tmp / "work", core, cpus, thread_counts, args.rounds,
                                  args.size // 4, log)
            (out_dir / "hf_results.json").write_text(json.dumps(hf, indent=1))
            text = hf_files.report(hf)
            (out_dir / "hf_results.md").write_text(text + "\n")
            print(text)
            return
        results = {"meta": {
            "line": (f"{datetime.date.today()}, commit {commit()}, Python {platform.python_version()}, "
                     f"{len(cpus)} processors; one-core runs on core {core}; {args.rounds} interleaved "
                     f"round(s), medians. Only ratios mean much on a loaded machine."),
            "workloads": described, "versions": versions()}}

        results["single"] = []
        for enc in peers.ENCODINGS:
            log(f"one core, {enc}")
            res = run_child([core], ["--child", "single", "--encoding", enc, "--rounds", str(args.rounds), *common],
                            tmp / "single.json")
            if "error" in res:
                raise SystemExit(f"the one-core run failed ({enc}): {res['error']}")
            results["single"].append(res)

        if "first" not in args.skip:
            results["first"] = {}
            for enc in peers.ENCODINGS:
                log(f"first calls, {enc}")
                per = results["first"][enc] = {}
                for corpus in FIRST_CORPORA[::3] if args.quick else FIRST_CORPORA:
                    for name in peers.NAMES:
                        per.setdefault(corpus, {})[name] = run_child(
                            [core], ["--child", "first", "--encoding", enc, "--peer", name, "--corpus", corpus,
                                     *common], tmp / "first.json")

        if "batches" not in args.skip:
            results["batches"] = {}
            for enc in peers.ENCODINGS:
                results["batches"][enc] = {}
                for n in thread_counts:
                    log(f"batches, {enc}, {n} thread(s)")
                    res = run_child(cpus[:n], ["--child", "batch", "--encoding", enc, "--threads-n", str(n),
                                               "--rounds", str(args.rounds), *common], tmp / "batch.json")
                    if "error" in res:
                        res = {"docs": args.docs, "bytes": 0, "speeds": {}, "notes": {"run": res["error"]}}
                    results["batches"][enc][n] = res

        if "pretokenize" not in args.skip:
            log("pre-tokenizer alone")
            results["pretokenize"] = pretokenize.measure(tmp / "work" / "long" / "prose.txt", core)

        if "memory" not in args.skip:
            log("memory and first use")
            results["memory"] = memory.measure(SCRIPT, peers.ENCODINGS, 1 if args.quick else 3)
            results["package"] = memory.package_size()

        if "hf" not in args.skip:
            results["hf"] = hf_files.measure(SCRIPT, tmp / "work", core, cpus, thread_counts,
                                             args.rounds, args.size // 4, log)

    (out_dir / "results.json").write_text(json.dumps(results, indent=1))
    text = report.write(results, out_dir)
    if "hf" in results:
        section = hf_files.report(results["hf"])
        with open(out_dir / "results.md", "a", encoding="utf-8") as f:
            f.write("\n" + section + "\n")
        text += "\n" + section
    print(text)


if __name__ == "__main__":
    main()
