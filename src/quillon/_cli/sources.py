"""The blocks of every input in turn, faults included, for encode and
truncate: an input is first read through for bytes that are not UTF-8, so
that nothing of a refused input is written."""

from quillon._cli.batches import Block
from quillon._cli.cuts import last_cut
from quillon._cli.inputs import NotUtf8, first_fault, open_binary, text_blocks


def blocks(names, cut=last_cut):
    """The blocks of every input; an input's last block has last=True. An input
    that fails ends in an empty last block holding the error; one refused for
    its bytes gives no block but that one. Blocks end where `cut` finds a
    safe place (None: each input is one block)."""
    for name in names:
        error, first = None, True
        try:
            with open_binary(name, regular=True) as f:
                fault = first_fault(f)
                if fault is not None:
                    raise NotUtf8(fault)
                f.seek(0)
                pieces = text_blocks(f, cut)
                block, first = next(pieces), True
                for following in pieces:
                    yield Block(name, *block, first, False)
                    block, first = following, False
                yield Block(name, *block, first, True)
                first = False
        except NotUtf8 as e:
            error = str(e)
        except OSError as e:
            error = e.strerror or str(e)
        if error is not None:
            yield Block(name, "", 0, first, True, error)
