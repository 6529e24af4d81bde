"""Exact byte-pair encoding of the cl100k_base and o200k_base encodings.

    >>> from quillon.bpe import openai
    >>> tok = openai.o200k_base()
    >>> tok.encode("hello world")
    [24912, 2375]

The types and functions live in the extension module quillon.bpe._bpe; this
package re-exports every public name of it, and quillon.bpe.openai those of
its namespace `openai`.
"""

import types

from quillon.bpe import _bpe


def _public(module):
    """The public names of a native module, submodules left out."""
    return [name for name, value in vars(module).items()
            if not name.startswith("_") and not isinstance(value, types.ModuleType)]


__all__ = _public(_bpe)
globals().update({name: getattr(_bpe, name) for name in __all__})

from quillon.bpe import openai  # noqa: E402  (the real submodule)

__all__.append("openai")
