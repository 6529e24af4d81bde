"""count: the tokens of every input and their total."""

from quillon._cli.batches import encoded
from quillon._cli.sources import blocks


def run(tok, names, limit, progress, fail):
    """Prints "<count>\\t<name>" per input and "<total>\\ttotal". With a
    limit, an input stops being counted once past it and shows ">limit"; the
    total then shows ">" and a lower bound: the exact counts plus the limit
    for each input past it."""
    total, over = 0, False
    count = 0
    for block in encoded(tok, blocks(names)):
        source = block.source
        progress.advance(block.size)
        if source.done:
            continue  # past the limit already
        count += block.count
        if limit is not None and count > limit:
            source.done = True
            over = True
            total += limit
            progress.write(f">{limit}\t{source.name}")
        elif block.last:
            if block.error is not None:
                fail(source.name, block.error)
            else:
                total += count
                progress.write(f"{count}\t{source.name}")
        if block.last or source.done:
            count = 0
    progress.close()
    print(f"{'>' if over else ''}{total}\ttotal")
