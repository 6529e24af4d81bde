"""Resident memory of the caches of pieces, each case in a fresh process.

    python benchmarks/cache_memory.py [--quick] [--json PATH] [CASE ...]

Cases (all by default):
  threads  N threads (1, 8, 32, 64) each encode unseen text with both encodings
           (random words of letters and of code points of many scripts, new to
           every thread): resident memory once all are done and still alive,
           the peak, and after they ended; quillon beside tiktoken.
  churn    4,000 times: a 257-token encoding made with from_ranks, one encode,
           dropped; resident memory before and after.
  batch    one batch of 1,000,000 copies of "x y z" (encode_batch_flat on the
           pool, then encode_batch on the calling thread): resident memory
           before, after each, and after clear_caches().
  clear    a pool batch of unseen text, then clear_caches() with the workers
           idle: resident memory after the batch and right after the call.
Prints a table per case (MB: resident memory of the whole process) and, with
--json, writes the figures.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import threading

ROOT = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT))

from harness import peers  # noqa: E402

ENCODINGS = ("cl100k_base", "o200k_base")
THREADS = (1, 8, 32, 64)

# Letters of many scripts, one per byte value, for random words of code points.
_SCRIPTS = "".join((
    "абвгдежзийклмнопрстуфхцчшщъыьэюя", "αβγδεζηθικλμνξοπρστυφχψω",
    "あいうえおかきくけこさしすせそたちつてとなにぬねの", "的一是不了人我在有他这中大来上个国到说们",
    "ابتثجحخدذرزسشصضطظعغفقكلمنهوي", "कखगघङचछजझञटठडढणतथदधनपफबभमयरलवशसह",
    "ㄱㄴㄷㄹㅁㅂㅅㅇㅈㅊㅋㅌㅍㅎ가나다라마바사아자차카타파하", "ÀÉÎÕÜßçñøåæœ", "🙂🙃😀😎🚀🌍🎉💡🔥✨"))


def _alphabet(letters, spaces):
    chars = list(letters) * (256 // len(letters) + 1)
    table = (chars[:256 - spaces] + [" "] * spaces)
    return {i: c for i, c in enumerate(table)}


ASCII_WORDS = _alphabet("abcdefghijklmnopqrstuvwxyz", 40)
UNICODE_WORDS = _alphabet(_SCRIPTS, 40)


def unseen_docs(ascii_bytes, unicode_chars, doc_chars=4096):
    """Documents of random words no other call has made, made as they are taken:
    words of letters, then of code points."""
    for total, words in ((ascii_bytes, ASCII_WORDS), (unicode_chars, UNICODE_WORDS)):
        for _ in range(0, total, doc_chars):
            yield os.urandom(doc_chars).decode("latin-1").translate(words)


def rss_mb(field="VmRSS"):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def make(name, encoding):
    if name == "quillon":
        from quillon.bpe import openai
        return getattr(openai, encoding)()
    import tiktoken
    return tiktoken.Encoding(name=encoding, pat_str=peers.PATTERNS[encoding],
                             mergeable_ranks=peers.read_ranks(encoding), special_tokens={})


def child_threads(name, n, ascii_bytes, unicode_chars):
    toks = [make(name, e) for e in ENCODINGS]
    for tok in toks:
        tok.encode("warm up")
    base = rss_mb()
    done = threading.Barrier(n + 1)
    leave = threading.Event()

    def work():
        for tok in toks:
            encode = tok.encode_ordinary if name == "tiktoken" else tok.encode
            for d in unseen_docs(ascii_bytes, unicode_chars):
                encode(d)
        done.wait()
        leave.wait()

    threads = [threading.Thread(target=work) for _ in range(n)]
    for t in threads:
        t.start()
    done.wait()
    alive = rss_mb()
    leave.set()
    for t in threads:
        t.join()
    return {"base": base, "alive": alive, "peak": rss_mb("VmHWM"), "ended": rss_mb()}


def child_churn(iterations):
    import gc

    from quillon import bpe
    ranks = {bytes([b]): b for b in range(256)} | {b"ab": 256}
    base = None
    for i in range(iterations):
        tok = bpe.from_ranks("tiny", r"\w+|\s+|[^\w\s]+", ranks)
        tok.encode("abc ab abab xyz")
        del tok
        if i == 99:
            gc.collect()
            base = rss_mb()
    gc.collect()
    return {"after_100": base, "after": rss_mb(), "iterations": iterations}


def child_batch(copies):
    import gc

    from quillon import bpe
    from quillon.bpe import openai
    tok = openai.cl100k_base()
    tok.encode("x y z")
    texts = ["x y z"] * copies
    gc.collect()
    out = {"before": rss_mb()}
    flat = tok.encode_batch_flat(texts)
    del flat
    gc.collect()
    out["after_flat"] = rss_mb()
    lists = tok.encode_batch(texts)
    del lists
    gc.collect()
    out["after_lists"] = rss_mb()
    bpe.clear_caches()
    out["after_clear"] = rss_mb()
    return out


def child_clear(mb):
    import time

    from quillon import bpe
    from quillon.bpe import openai
    tok = openai.o200k_base()
    docs = list(unseen_docs(mb << 20, (mb << 20) // 4, 2048))
    out = {"before": rss_mb()}
    tok.encode_batch_flat(docs)
    out["after_batch"] = rss_mb()
    bpe.clear_caches()
    time.sleep(0.05)
    out["after_clear"] = rss_mb()
    tok.encode_batch_flat(docs[:100])
    out["after_small_batch"] = rss_mb()
    return out


def run_child(args):
    cmd = [sys.executable, __file__, "--child", *map(str, args)]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode:
        return {"error": (done.stderr.strip().splitlines() or [f"exit {done.returncode}"])[-1]}
    return json.loads(done.stdout)


def fmt(value):
    return f"{value:,.0f}" if isinstance(value, (int, float)) else str(value)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        case, *rest = sys.argv[2:]
        fn = {"threads": child_threads, "churn": child_churn, "batch": child_batch,
              "clear": child_clear}[case]
        params = [int(x) if x.isdigit() else x for x in rest]
        print(json.dumps(fn(*params)))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("cases", nargs="*", default=["threads", "churn", "batch", "clear"])
    parser.add_argument("--quick", action="store_true", help="less text per thread")
    parser.add_argument("--json", help="write the figures here")
    args = parser.parse_args()
    scale = 4 if args.quick else 1
    figures = {}
    if "threads" in args.cases:
        print("threads: MB resident (process), unseen text, both encodings")
        print(f"{'threads':>8} {'tokenizer':>9} {'base':>7} {'alive':>7} {'peak':>7} {'ended':>7}")
        rows = []
        for n in THREADS:
            for name in ("quillon", "tiktoken"):
                r = run_child(["threads", name, n, (3 << 20) // scale, (1 << 20) // scale])
                rows.append({"threads": n, "tokenizer": name, **r})
                cells = (fmt(r.get(k, r.get("error"))) for k in ("base", "alive", "peak", "ended"))
                print(f"{n:>8} {name:>9} " + " ".join(f"{c:>7}" for c in cells), flush=True)
        figures["threads"] = rows
    if "churn" in args.cases:
        r = run_child(["churn", 4000])
        figures["churn"] = r
        print(f"churn: 4,000 make/encode/drop: MB after 100 {fmt(r.get('after_100'))}, "
              f"after 4,000 {fmt(r.get('after', r.get('error')))}", flush=True)
    if "batch" in args.cases:
        r = run_child(["batch", 1_000_000])
        figures["batch"] = r
        print("batch of 1,000,000 x 'x y z': MB " + ", ".join(
            f"{k} {fmt(v)}" for k, v in r.items()), flush=True)
    if "clear" in args.cases:
        r = run_child(["clear", 32 // scale])
        figures["clear"] = r
        print("clear_caches after a pool batch: MB " + ", ".join(
            f"{k} {fmt(v)}" for k, v in r.items()), flush=True)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(figures, indent=1))


if __name__ == "__main__":
    main()
