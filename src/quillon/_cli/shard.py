"""quillon-bpe shard: token files for training from text, JSON lines and
Parquet inputs (quillon.shard on the command line)."""

import argparse
import sys
from typing import Any, cast

HELP = "encode a corpus into token files for training: DIR/tokens-00000.npy, ... and DIR/offsets.npy"
EPILOG = """\
INPUTs are files or folders (walked in sorted order, hidden entries skipped
unless --all). A .jsonl or .ndjson file holds one document a line (the string
under --field); a .parquet or .pq file one document a row of --column (needs
pyarrow; a null is an empty document); any other file is one document of
UTF-8 text. The token files hold --shard-tokens ids each, uint16 when every
id of the encoding fits, else uint32; offsets.npy (int64) holds where each
document starts in the ids of all files in order, then their end. Files are
written under .partial names and renamed once all are done, so a run that is
stopped leaves none that looks complete. A progress bar is drawn on standard
error when it is a terminal. Ctrl-C exits with 130."""


def add_parser(
    sub: Any, formatter: type[argparse.HelpFormatter], encodings: dict[str, int]
) -> None:
    c = sub.add_parser("shard", help=HELP, description=HELP[0].upper() + HELP[1:] + ".",
                       epilog=EPILOG, formatter_class=formatter)
    which = c.add_mutually_exclusive_group()
    which.add_argument("--encoding", choices=tuple(encodings), default="o200k_base",
                       help="the encoding")
    which.add_argument("--tokenizer", metavar="NAME_OR_PATH",
                       help="a Hugging Face tokenizer.json instead: its path (or its folder's), "
                            "or a model's name on the Hub; the text's own tokens, and for --eot "
                            "its end-of-sequence token")
    c.add_argument("inputs", nargs="+", metavar="INPUT", help="files or folders")
    c.add_argument("--out", required=True, metavar="DIR", help="the folder to write into")
    c.add_argument("--field", default="text", help="the field of each JSON line to encode")
    c.add_argument("--column", default="text", help="the Parquet column to encode")
    c.add_argument("--shard-tokens", type=int, default=100_000_000, metavar="N",
                   help="ids per token file")
    c.add_argument("--eot", action="store_true",
                   help="append the encoding's end-of-text id after each document")
    c.add_argument("--dask", metavar="ADDRESS",
                   help="encode on the workers of the Dask scheduler at ADDRESS")
    c.add_argument("--all", action="store_true", dest="include_all",
                   help="in folders, read hidden entries too")
    c.add_argument("--no-progress", action="store_false", dest="progress",
                   help="never draw the progress bar")


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    if args.shard_tokens < 1:
        parser.error("--shard-tokens must be at least 1")
    from quillon._cli.progress import Progress, wanted
    from quillon._shard import InputError, shard
    from quillon._shard.documents import files, unit_size, units

    client: Any = None
    try:
        paths = list(files(args.inputs, args.include_all))
        total = None
        if wanted(args.progress, True):
            total = sum(unit_size(u, args.column) for u in units(paths, args.column))
        progress = Progress(total, wanted(args.progress, True))
        try:
            if args.dask:
                from dask.distributed import Client

                client = cast(Any, Client)(args.dask)
            encoding = args.encoding
            if args.tokenizer is not None:
                from quillon._cli.hf import load

                encoding = load(args.tokenizer).tok
            summary = shard(paths, args.out, encoding=encoding, field=args.field,
                            column=args.column, eot=args.eot, shard_tokens=args.shard_tokens,
                            client=client, progress=progress.advance)
        finally:
            progress.close()
            if client is not None:
                client.close()
    except (InputError, ValueError, OSError) as e:
        print(f"quillon-bpe: {e}", file=sys.stderr)
        return 1
    print(f"{summary.documents} documents, {summary.tokens} tokens in "
          f"{len(summary.files) - 1} token files under {args.out}")
    return 0
