"""The blocks of every input in turn, faults included."""

from quillon._cli.batches import Block
from quillon._cli.inputs import NotUtf8, first_fault, open_binary, text_blocks


class Source:
    """One input while it is read."""

    __slots__ = ("name", "done")

    def __init__(self, name):
        self.name, self.done = name, False


def blocks(names, checked_first=False):
    """The blocks of every input; an input's last block has last=True. An input
    that fails ends in an empty last block holding the error.
    With checked_first, an input is first read through for bytes that are not
    UTF-8, so that a refused input gives no block but that one."""
    for name in names:
        source, error = Source(name), None
        try:
            with open_binary(name, regular=checked_first) as f:
                if checked_first:
                    fault = first_fault(f)
                    if fault is not None:
                        raise NotUtf8(fault)
                    f.seek(0)
                pieces = text_blocks(f, stop=lambda: source.done)
                block = next(pieces)
                for following in pieces:
                    yield Block(source, block[0], block[1], False)
                    block = following
                yield Block(source, block[0], block[1], True)
        except NotUtf8 as e:
            error = str(e)
        except OSError as e:
            error = e.strerror or str(e)
        if error is not None:
            yield Block(source, "", 0, True, error)
