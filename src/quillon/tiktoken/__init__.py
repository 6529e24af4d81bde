"""tiktoken's interface over quillon's encoder: `import quillon.tiktoken as tiktoken`.

The same functions, classes, ids, errors and messages as tiktoken; the encoding
itself runs in quillon's native code. Added on Encoding: count,
count_till_limit and truncate. Rank files are read from disk only."""

from quillon import __version__

from . import core, load, model, registry
from .core import Encoding
from .model import encoding_for_model, encoding_name_for_model
from .registry import get_encoding, list_encoding_names

__all__ = [
    "Encoding",
    "encoding_for_model",
    "encoding_name_for_model",
    "get_encoding",
    "list_encoding_names",
]
