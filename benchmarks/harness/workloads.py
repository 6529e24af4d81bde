"""The texts every measurement runs on, prepared once into a work folder.

Prose is Python's documentation sources (Debian's python3-doc), code is the
standard library, multilingual text is the Universal Declaration of Human
Rights in several hundred languages (benchmarks/data). The long texts are the
first --size bytes of each; short texts and the stream of unseen documents are
cut from what comes after, so no text of one workload repeats in another.
"""

import glob
import json
import lzma
import os
import pathlib
import random
import sysconfig

HERE = pathlib.Path(__file__).resolve().parent.parent
LONG = ("prose", "code", "multilingual")
SHORT_MIN, SHORT_MAX = 200, 2000
DOC_BYTES = 2048
PROSE_HINT = "apt-get install -y python3-doc"


def _unique_files(pattern):
    seen, files = set(), []
    for path in sorted(glob.glob(pattern, recursive=True)):
        real = os.path.realpath(path)
        if real not in seen and os.path.isfile(real):
            seen.add(real)
            files.append(real)
    return files


def _read(paths):
    for path in paths:
        try:
            yield pathlib.Path(path).read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError):
            continue


def sources(user_files):
    """name -> list of documents, in a fixed order."""
    found = {
        "prose": list(_read(_unique_files("/usr/share/doc/python3*/html/_sources/**/*.rst.txt"))),
        "code": list(_read(_unique_files(os.path.join(sysconfig.get_paths()["stdlib"], "**", "*.py")))),
    }
    with lzma.open(HERE / "data" / "udhr.jsonl.xz", "rt", encoding="utf-8") as f:
        udhr = [json.loads(line) for line in f if line.strip()]
    random.Random(1).shuffle(udhr)  # languages spread evenly over what is taken first
    found["multilingual"] = udhr
    if user_files:
        paths = []
        for p in user_files:
            paths += _unique_files(os.path.join(p, "**", "*")) if os.path.isdir(p) else [p]
        found["user"] = list(_read(paths))
    return found


def _cut(text, size):
    """The first `size` bytes of text, ending on a character boundary."""
    return text.encode()[:size].decode("utf-8", "ignore")


def _split_head(documents, size):
    """(text of the first `size` bytes, the documents after them)."""
    head, used = [], 0
    for i, doc in enumerate(documents):
        if used >= size:
            return "\n".join(head), documents[i:]
        n = len(doc.encode())
        head.append(doc if used + n <= size else _cut(doc, size - used))
        used += n
    return "\n".join(head), []


def _pieces(documents, lengths):
    """Cuts consecutive pieces of the given byte lengths out of the documents:
    (pieces, the documents not touched)."""
    out, it = [], iter(lengths)
    want = next(it, None)
    for i, doc in enumerate(documents):
        if want is None:
            return out, documents[i:]
        data = doc.encode()
        at = 0
        while want is not None and len(data) - at >= want:
            piece = data[at:at + want].decode("utf-8", "ignore")
            at += want
            if piece.strip():
                out.append(piece)
                want = next(it, None)
    return out, []


def _documents(sources, limit, fill=False):
    """2 KB pieces in equal shares from each list of documents (with `fill`,
    the larger lists make up for a short one), shuffled so that every slice
    has the same mix; at most `limit` of them."""
    cut = [_pieces(documents, iter(lambda: DOC_BYTES, None))[0] for documents in sources]
    each = min(min(len(c) for c in cut), -(-limit // len(cut)))
    docs = [d for c in cut for d in c[:each]]
    if fill:
        docs += [d for c in cut for d in c[each:]][:max(0, limit - len(docs))]
    random.Random(3).shuffle(docs)
    return docs[:limit]


def prepare(folder, user_files, size, short_bytes, stream_bytes, batch_docs):
    """Writes the workloads into `folder`; returns a summary of their sizes.

    long/<name>.txt: one text each (multilingual: half the size, which leaves
    unseen text of every script for the other workloads); short.json: texts of
    200-2,000 bytes; stream.json: unseen 2 KB documents (each timed call takes
    a fresh slice); batch.json: 2 KB documents for the batch runs. Short texts,
    stream and batch take equal shares of prose, code and multilingual text
    (batch: as far as the multilingual text goes).
    """
    folder = pathlib.Path(folder)
    (folder / "long").mkdir(parents=True, exist_ok=True)
    found = sources(user_files)
    if not found["prose"]:
        raise SystemExit(f"no prose corpus: Python's documentation sources are missing ({PROSE_HINT})")
    rest = {}
    for name, documents in found.items():
        limit = {"multilingual": size // 2, "user": 1 << 40}.get(name, size)
        text, rest[name] = _split_head(documents, limit)
        if text:
            (folder / "long" / f"{name}.txt").write_text(text, encoding="utf-8")
    rng = random.Random(2)
    share = [rest[name] for name in LONG]
    lengths = [rng.randint(SHORT_MIN, SHORT_MAX) for _ in range(short_bytes // ((SHORT_MIN + SHORT_MAX) // 2))]
    short = []
    for i, documents in enumerate(share):
        taken, share[i] = _pieces(documents, lengths[i::3])
        short += taken
    rng.shuffle(short)
    stream = _documents(share, stream_bytes // DOC_BYTES)
    # The batch runs are separate processes: their documents may come from anywhere.
    batch = _documents([found[name] for name in LONG], batch_docs, fill=True)
    for name, value in (("short", short), ("stream", stream), ("batch", batch)):
        (folder / f"{name}.json").write_text(json.dumps(value), encoding="utf-8")
    return {name: len((folder / "long" / f"{name}.txt").read_bytes()) for name in found
            if (folder / "long" / f"{name}.txt").exists()} | {
        "short": (len(short), sum(len(t.encode()) for t in short)),
        "stream": (len(stream), sum(len(t.encode()) for t in stream)),
        "batch": (len(batch), sum(len(t.encode()) for t in batch))}


def load(folder):
    """The prepared workloads: {"long": {name: text}, "short": [...], "stream": [...], "batch": [...]}."""
    folder = pathlib.Path(folder)
    long = {p.stem: p.read_text(encoding="utf-8") for p in sorted((folder / "long").glob("*.txt"))}
    order = {name: i for i, name in enumerate(LONG + ("user",))}
    work = {"long": dict(sorted(long.items(), key=lambda kv: order.get(kv[0], 9)))}
    for name in ("short", "stream", "batch"):
        work[name] = json.loads((folder / f"{name}.json").read_text(encoding="utf-8"))
    return work
