"""quillon-bpe: count, encode, decode and truncate tokens from the shell."""

import argparse
import errno
import os
import sys
from typing import Any

ENCODINGS = {"cl100k_base": 100_256, "o200k_base": 199_998}  # name: number of tokens

PATHS_HELP = """\
PATHs are files or folders; no PATH, or "-", reads standard input. A folder
is walked in sorted order, reading regular files only and skipping hidden
entries, version-control folders and files that look binary (a NUL byte in
the first 8 KiB) unless --all is given. """
UTF8_HELP = """\
Input must be UTF-8: an input holding other bytes is refused with one line
on standard error naming the offset of the first such byte, and nothing of
it is written (of a stream longer than 32 MiB, what came before the fault
is). """
JSON_HELP = """\
The ids of special tokens give their text. A fault in the JSON, an unknown
id, or a byte that is not UTF-8, is named with its byte offset in one line
on standard error; the bytes of every id before it are written. """
COMMON_HELP = """\
Any input that fails is reported in one line and skipped; the exit code is
then 1. Large inputs are read in blocks and encoded on all cores, with a
progress bar on standard error when it is a terminal (for output other than
lines, when standard output is not that terminal). Ctrl-C exits with 130."""
EPILOGS = {"count": PATHS_HELP + UTF8_HELP + COMMON_HELP, "encode": PATHS_HELP + UTF8_HELP + COMMON_HELP,
           "decode": PATHS_HELP + JSON_HELP + COMMON_HELP, "truncate": UTF8_HELP + COMMON_HELP}


class _Formatter(argparse.ArgumentDefaultsHelpFormatter):
    """Defaults shown for every option that has one."""

    def _get_help_string(self, action: argparse.Action) -> str | None:
        if action.default is None or isinstance(action.default, bool) or action.default == []:
            return action.help
        return super()._get_help_string(action)


def version() -> str:
    from importlib.metadata import PackageNotFoundError
    from importlib.metadata import version as installed

    try:
        return installed("quillon")
    except PackageNotFoundError:
        return "unknown"


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="quillon-bpe", formatter_class=_Formatter,
        description="Count, encode, decode and truncate tokens of the cl100k_base and o200k_base "
                    "encodings, with exactly the ids of tiktoken.")
    p.add_argument("--version", action="version", version=f"%(prog)s {version()}",
                   help="print quillon's version and exit")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")
    commands = {
        "count": "print the number of tokens of each input, then the total",
        "encode": "print the token ids of the input as a JSON array; for several inputs one "
                  'line {"file": name, "ids": [...]} each',
        "decode": "write the bytes of JSON token ids (arrays, or the lines encode writes), "
                  "nothing added",
        "truncate": "write the longest prefix of the input whose encoding has at most N tokens",
    }
    for name, text in commands.items():
        c = sub.add_parser(name, help=text, description=text[0].upper() + text[1:] + ".",
                           epilog=EPILOGS[name], formatter_class=_Formatter)
        which = c.add_mutually_exclusive_group()
        which.add_argument("--encoding", choices=tuple(ENCODINGS), default="o200k_base",
                           help="the encoding")
        which.add_argument("--tokenizer", metavar="NAME_OR_PATH",
                           help="a Hugging Face tokenizer.json with a BPE model instead: its "
                                "path (or its folder's), or a model's name on the Hub, e.g. "
                                "HuggingFaceTB/SmolLM3-3B (downloaded with huggingface_hub); "
                                "the text's own tokens, nothing added around it")
        if name == "truncate":
            c.add_argument("max_tokens", type=int, metavar="N", help="the most tokens to keep")
            c.add_argument("paths", nargs="?", metavar="PATH", help="a file, or '-' for standard input")
        else:
            c.add_argument("paths", nargs="*", metavar="PATH",
                           help="files or folders; none or '-' reads standard input")
        if name == "count":
            c.add_argument("--limit", type=int, metavar="N",
                           help="stop counting an input once it has more than N tokens; it "
                                "shows >N, and the total then shows > and a lower bound")
        if name != "truncate":
            c.add_argument("--all", action="store_true", dest="include_all",
                           help="in folders, read hidden entries, version-control folders and "
                                "files that look binary too")
        c.add_argument("--no-progress", action="store_false", dest="progress",
                       help="never draw the progress bar")
    from quillon._cli import shard

    shard.add_parser(sub, _Formatter, ENCODINGS)
    return p


def main(argv: list[str] | None = None) -> int:
    from quillon._cli import output

    try:
        output.install()
        code = _run(argv)
        sys.stdout.flush()
        return code
    except KeyboardInterrupt:
        return 130
    except (output.OutputError, BrokenPipeError) as e:
        if e.errno == errno.EPIPE:
            output.end_as_by_sigpipe()
        print(f"quillon-bpe: standard output: {e.strerror}", file=sys.stderr)
        return 1


def _run(argv: list[str] | None) -> int:
    p = parser()
    args = p.parse_args(argv)
    if args.command == "shard":
        from quillon._cli import shard

        return shard.run(args, p)
    limit = getattr(args, "limit", None)
    if limit is not None and limit < 0:
        p.error("--limit must not be negative")
    if args.command == "truncate" and args.max_tokens < 0:
        p.error("N must not be negative")
    if args.command == "truncate" and args.paths and os.path.isdir(args.paths):
        p.error("truncate reads one file, not a folder")

    from quillon._cli import count, decode, encode, truncate
    from quillon._cli.inputs import Failures, paths, size_of
    from quillon._cli.progress import Progress, wanted
    from quillon.bpe import openai

    if args.tokenizer is not None:
        from quillon._cli.hf import load
        try:
            tok = load(args.tokenizer)
        except Exception as e:  # no such file, not a file it takes, not on the Hub
            why = e.strerror if isinstance(e, OSError) and e.strerror else e
            print(f"quillon-bpe: {args.tokenizer}: {why}", file=sys.stderr)
            return 2
        from quillon._cli.count import _tokenizers
        key = ("tokenizer", args.tokenizer)
        _tokenizers[key] = tok  # the forked counting workers use this one
        vocabulary, specials = tok.vocabulary, {}
    else:
        from quillon.tiktoken.registry import COMPILED

        tok = getattr(openai, args.encoding)()
        key = args.encoding
        vocabulary, specials = ENCODINGS[args.encoding], COMPILED[args.encoding].special_tokens
    arguments = (args.paths if isinstance(args.paths, list) else [args.paths]) if args.paths else ["-"]
    failures = Failures(lambda line, file: print(line, file=file))
    names = list(paths(arguments, getattr(args, "include_all", False), failures))
    sizes = [size_of(n) for n in names]
    known = [size for size in sizes if size is not None]
    total = sum(known) if len(known) == len(sizes) else None
    progress = Progress(total, wanted(args.progress, args.command == "count"))
    failures.write = progress.write
    out = sys.stdout.buffer
    try:
        if args.command == "count":
            count.run(key, names, limit, progress, failures)
        elif args.command == "encode":
            single = len(arguments) == 1 and (arguments[0] == "-" or not os.path.isdir(arguments[0]))
            encode.run(tok, names, not single, out, progress, failures)
        elif args.command == "decode":
            decode.run(tok, names, vocabulary, specials, out, progress, failures)
        else:
            truncate.run(tok, names, args.max_tokens, out, progress, failures)
    finally:
        progress.close()
    return 1 if failures.failed else 0
