"""quillon-bpe: count, encode and decode tokens from the shell.

    quillon-bpe count [--encoding E] [--limit N] [PATH ...]
    quillon-bpe encode [--encoding E] [PATH ...]
    quillon-bpe decode [--encoding E] [PATH ...]

PATHs are files or folders (read recursively); no PATH, or "-", reads standard
input. A path that cannot be read is reported on standard error and skipped; the
exit code is then 1.
"""

import argparse
import json
import os
import sys

from quillon.bpe import openai

ENCODINGS = ("cl100k_base", "o200k_base")
# Texts are handed to the worker pool in slices of about this many bytes, so
# that a large input never holds all its id lists at once.
BATCH_BYTES = 32 << 20
# Inputs above this size show a progress bar (when standard error is a terminal).
PROGRESS_BYTES = 8 << 20


class Inputs:
    """The inputs named on the command line, read one by one; failures are
    reported as they are met and remembered for the exit code."""

    def __init__(self, paths):
        self.paths = paths or ["-"]
        self.failed = False

    def fail(self, name, message):
        print(f"quillon-bpe: {name}: {message}", file=sys.stderr)
        self.failed = True

    def files(self):
        for path in self.paths:
            if path != "-" and os.path.isdir(path):
                found = []
                for root, dirs, names in os.walk(path, onerror=lambda e: self.fail(e.filename, e.strerror)):
                    dirs.sort()
                    found.extend(os.path.join(root, n) for n in sorted(names))
                yield from found
            else:
                yield path

    def read(self):
        """(name, bytes) of every readable input."""
        for path in self.files():
            try:
                if path == "-":
                    yield "-", sys.stdin.buffer.read()
                else:
                    with open(path, "rb") as f:
                        yield path, f.read()
            except OSError as e:
                self.fail(path, e.strerror or str(e))


def progress(total_bytes, unit_total):
    if total_bytes < PROGRESS_BYTES or not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=unit_total, unit="file", file=sys.stderr, leave=False)


def counts(tok, named):
    """(name, count) for every input, the UTF-8 ones counted on the pool."""
    pending, pending_bytes = [], 0

    def flush():
        texts = [text for _, text in pending]
        results = tok.encode_batch_parallel(texts)[0]
        for (name, _), ids in zip(pending, results):
            yield name, len(ids)
        pending.clear()

    for name, data in named:
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            yield name, tok.count(data)  # bytes are counted as they are
            continue
        pending.append((name, text))
        pending_bytes += len(data)
        if pending_bytes >= BATCH_BYTES:
            yield from flush()
            pending_bytes = 0
    if pending:
        yield from flush()


def command_count(tok, inputs, limit):
    named = list(inputs.read())
    bar = progress(sum(len(d) for _, d in named), len(named))
    total, over = 0, False
    if limit is None:
        results = counts(tok, named)
    else:
        results = ((name, tok.count_till_limit(data, limit)) for name, data in named)
    for name, count in results:
        if count is None:
            over = True
            print(f">{limit}\t{name}")
        else:
            total += count
            print(f"{count}\t{name}")
        if bar:
            bar.update()
    if bar:
        bar.close()
    print(f"{'>' if over else ''}{total}\ttotal")


def command_encode(tok, inputs):
    named = list(inputs.read())
    texts, names = [], []
    for name, data in named:
        try:
            texts.append(data.decode("utf-8"))
            names.append(name)
        except UnicodeDecodeError:
            inputs.fail(name, "not valid UTF-8")
    ids_lists = tok.encode_batch_parallel(texts)[0] if texts else []
    if len(inputs.paths) == 1 and len(named) == 1 and not os.path.isdir(inputs.paths[0]):
        if ids_lists:
            print(json.dumps(ids_lists[0]))
        return
    for name, ids in zip(names, ids_lists):
        print(json.dumps({"file": name, "ids": ids}))


def decode_ids(tok, value):
    """The bytes of one JSON value holding ids, or a reason it holds none."""
    if isinstance(value, dict) and "ids" in value:
        value = value["ids"]
    if not isinstance(value, list) or not all(type(i) is int for i in value):
        return None, "expected a JSON list of token ids"
    if any(not 0 <= i < 2**31 for i in value):
        return None, "token ids must be between 0 and 2**31 - 1"
    text = tok.decode(value)
    if text is not None:
        return text.encode("utf-8"), None
    data = tok.bpe().decode_tokens(value)
    if value and not data:
        return None, "an id names no token of this encoding"
    return data, None


def command_decode(tok, inputs):
    out = sys.stdout.buffer
    for name, data in inputs.read():
        try:
            lines = data.decode("utf-8").strip()
            values = [json.loads(lines)] if lines.startswith("[") else \
                [json.loads(line) for line in lines.splitlines() if line.strip()]
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            inputs.fail(name, f"invalid JSON: {e}")
            continue
        for value in values:
            decoded, error = decode_ids(tok, value)
            if error:
                inputs.fail(name, error)
                continue
            out.write(decoded)
            out.write(b"\n")
    out.flush()


def parser():
    p = argparse.ArgumentParser(prog="quillon-bpe", description="Count, encode and decode "
                                "tokens of the cl100k_base and o200k_base encodings.")
    sub = p.add_subparsers(dest="command", required=True)
    for name, text in (("count", "print the number of tokens of each input and the total"),
                       ("encode", "print the token ids of each input as JSON"),
                       ("decode", "print the text of JSON token ids")):
        c = sub.add_parser(name, help=text, description=text)
        c.add_argument("--encoding", choices=ENCODINGS, default="o200k_base")
        c.add_argument("paths", nargs="*", metavar="PATH",
                       help="files or folders; none or '-' reads standard input")
        if name == "count":
            c.add_argument("--limit", type=int, metavar="N",
                           help="stop counting an input once it has more than N tokens")
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    if getattr(args, "limit", None) is not None and args.limit < 0:
        parser().error("--limit must not be negative")
    tok = getattr(openai, args.encoding)()
    inputs = Inputs(args.paths)
    try:
        if args.command == "count":
            command_count(tok, inputs, args.limit)
        elif args.command == "encode":
            command_encode(tok, inputs)
        else:
            command_decode(tok, inputs)
    except BrokenPipeError:
        sys.stderr.close()  # the reader went away; nothing more to say
        return 1
    return 1 if inputs.failed else 0
