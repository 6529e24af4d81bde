"""The command line on one large file: wall time of `count` on all cores
against one thread counting the same file, and the peak memory of count,
encode and decode, at several sizes. Prints figures; asserts nothing.

Memory is the peak, over the run, of the summed proportional set size (PSS)
of the command and its worker processes: pages they share (the tables, which
the workers share with the process that forked them) count once.

    python benchmarks/cli_large_file.py [--sizes 160,640] [--encoding o200k_base]

The file is the multilingual corpus (benchmarks/data/udhr.jsonl.xz) repeated,
or, with --ascii, its lines that are nearly all ASCII.
"""

import argparse
import json
import lzma
import os
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent


def corpus(ascii_only):
    with lzma.open(HERE / "data" / "udhr.jsonl.xz", "rt", encoding="utf-8") as f:
        lines = [json.loads(line) for line in f if line.strip()]
    if ascii_only:
        lines = [t for t in lines if sum(c < "\x80" for c in t) >= 0.98 * len(t)]
    return ("\n".join(lines) + "\n").encode("utf-8")


def make_file(path, data, size):
    """The data repeated to about size bytes, ending at a newline."""
    rest = data[:size % len(data)]
    with open(path, "wb") as f:
        for _ in range(size // len(data)):
            f.write(data)
        f.write(rest[:rest.rfind(b"\n") + 1])


def tree_pss(root):
    """Summed PSS in KiB of root and its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(ppid, []).append(int(entry))
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, ()))
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (OSError, StopIteration):
            pass
    return total


def timed(args, stdout=subprocess.DEVNULL):
    """Wall seconds and peak summed PSS in MiB of one command."""
    start = time.perf_counter()
    process = subprocess.Popen(args, stdout=stdout)
    peak = 0
    while process.poll() is None:
        peak = max(peak, tree_pss(process.pid))
        time.sleep(0.02)
    seconds = time.perf_counter() - start
    if process.returncode != 0:
        sys.exit(f"{args} failed with {process.returncode}")
    return seconds, peak / 1024


def one_thread(path, encoding, how):
    """Seconds and count of one thread counting the file, after loading the
    encoding: "whole" is Tokenizer.count of the file's bytes in memory,
    "blocks" the command line's own reading of the file in blocks."""
    code = (f"import os, time; from quillon.bpe import openai; t = openai.{encoding}(); "
            f"from quillon._cli import count; p = {str(path)!r}; s = time.perf_counter(); "
            + ("n = t.count(open(p, 'rb').read()); " if how == "whole" else
               f"n = count._count_units({encoding!r}, [(p, 0, os.path.getsize(p))])[0][0]; ")
            + "print(time.perf_counter() - s, n)")
    seconds, count = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                    check=True).stdout.split()
    return float(seconds), int(count)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", default="160,640", help="file sizes in MB (10**6 bytes)")
    p.add_argument("--encoding", default="o200k_base")
    p.add_argument("--ascii", action="store_true", help="the nearly-ASCII lines of the corpus only")
    args = p.parse_args()
    cli = [sys.executable, "-m", "quillon.bpe"]
    data = corpus(args.ascii)
    print(f"cores: {len(os.sched_getaffinity(0))}; load average {os.getloadavg()[0]:.1f}; encoding {args.encoding}; "
          f"text: {'nearly ASCII' if args.ascii else 'multilingual'} corpus repeated")
    with tempfile.TemporaryDirectory() as tmp:
        for mb in (int(s) for s in args.sizes.split(",")):
            path = pathlib.Path(tmp) / "big.txt"
            make_file(path, data, mb * 10**6)
            count = [*cli, "count", "--encoding", args.encoding, str(path)]
            # Best of three: the machine may be shared.
            whole, expected = min(one_thread(path, args.encoding, "whole") for _ in range(3))
            blocks, counted = min(one_thread(path, args.encoding, "blocks") for _ in range(3))
            assert counted == expected
            count_s, count_mib = min(timed(count) for _ in range(3))
            tiny = pathlib.Path(tmp) / "tiny.txt"
            tiny.write_text("hello\n")
            start_up = min(timed([*count[:-1], str(tiny)])[0] for _ in range(3))
            ids = pathlib.Path(tmp) / "ids.json"
            with open(ids, "wb") as out:
                encode_s, encode_mib = timed([*cli, "encode", "--encoding", args.encoding, str(path)], out)
            decode_s, decode_mib = timed([*cli, "decode", "--encoding", args.encoding, str(ids)])
            print(f"{mb} MB, {expected} tokens: quillon-bpe count {count_s:.2f} s wall (start-up "
                  f"included); one thread, after start-up, reading in blocks {blocks:.2f} s = "
                  f"{blocks / count_s:.1f}x, Tokenizer.count of the bytes in memory {whole:.2f} s = "
                  f"{whole / count_s:.1f}x")
            print(f"  start-up (count of a one-line file) {start_up:.2f} s; without it, count "
                  f"{count_s - start_up:.2f} s = {blocks / (count_s - start_up):.1f}x one thread in blocks")
            print(f"  peak memory: count {count_mib:.0f} MiB, encode {encode_mib:.0f} MiB "
                  f"({encode_s:.1f} s), decode of {ids.stat().st_size / 1e6:.0f} MB of ids "
                  f"{decode_mib:.0f} MiB ({decode_s:.1f} s)")
            ids.unlink()
            path.unlink()


if __name__ == "__main__":
    main()
