"""Checks of the arguments of quillon.tiktoken, raising what tiktoken raises
(its Rust core's argument conversion gives the types and messages), and the one
retry of a call on a text that holds lone surrogates."""

from __future__ import annotations

import operator
from collections.abc import Callable, Mapping
from typing import Any, TypeVar

from quillon.bpe import openai as _openai

U32_LIMIT = 1 << 32
OUT_OF_RANGE = "out of range integral type conversion attempted"
_C_LONG_LIMIT = 1 << 63

T = TypeVar("T", str, list[str])
R = TypeVar("R")


def not_an_instance(value: object, type_name: str) -> TypeError:
    """The TypeError tiktoken's core gives for an argument of the wrong type."""
    what = "'None'" if value is None else f"'{type(value).__name__}' object"
    return TypeError(f"{what} is not an instance of '{type_name}'")


def require_set(allowed_special: object, known: object = None) -> None:
    """allowed_special, once "all" is resolved: a set of str, as tiktoken's core
    reads it. `known` is a set already checked, passed over when it is the one."""
    if allowed_special is known:
        return
    if not isinstance(allowed_special, (set, frozenset)):
        raise not_an_instance(allowed_special, "set")
    for token in allowed_special:
        if type(token) is not str and not isinstance(token, str):
            raise not_an_instance(token, "str")
        if not token.isascii():
            token.encode("utf-8")  # a lone surrogate raises UnicodeEncodeError


def require_bytes(data: object) -> bytes:
    if type(data) is not bytes and not isinstance(data, bytes):
        raise not_an_instance(data, "bytes")
    return data


def require_str(text: object) -> str:
    if not isinstance(text, str):
        raise not_an_instance(text, "str")
    return text


def require_id_sequence(tokens: object) -> None:
    """What tiktoken's core takes as a list of ids: a sequence that is not a str."""
    if type(tokens) is list or type(tokens) is tuple:
        return
    if isinstance(tokens, str):
        raise TypeError("Can't extract `str` to `Vec`")
    if isinstance(tokens, dict) or not hasattr(type(tokens), "__getitem__"):
        raise not_an_instance(tokens, "Sequence")


def as_id(value: object) -> int:
    """An id or rank as tiktoken's core reads it: an int in 0 .. 2**32 - 1."""
    if isinstance(value, float):
        raise TypeError("'float' object cannot be interpreted as an integer")
    i = operator.index(value)  # type: ignore[arg-type]  # TypeError for what is no int
    if not -_C_LONG_LIMIT <= i < _C_LONG_LIMIT:
        raise OverflowError("Python int too large to convert to C long")
    if not 0 <= i < U32_LIMIT:
        raise OverflowError(OUT_OF_RANGE)
    return i


def check_tables(
    mergeable_ranks: Mapping[bytes, int], special_tokens: Mapping[str, int], pat_str: object
) -> None:
    """The checks tiktoken's core makes of an encoding's arguments, in its order,
    then one that it lacks: a special token of no characters, which tiktoken finds
    between every two characters without end, raises ValueError."""
    keys, ranks = mergeable_ranks.keys(), mergeable_ranks.values()
    fast = all(type(k) is bytes for k in keys) and all(type(r) is int for r in ranks)
    if not (fast and min(ranks, default=0) >= 0 and max(ranks, default=0) < U32_LIMIT):
        for token, rank in mergeable_ranks.items():
            if isinstance(token, str):
                raise TypeError("Can't extract `str` to `Vec`")
            if not isinstance(token, bytes):
                raise not_an_instance(token, "Sequence")
            as_id(rank)
    for text, value in special_tokens.items():
        require_str(text).encode("utf-8")
        as_id(value)
    require_str(pat_str)
    if "" in special_tokens:
        raise ValueError("special_tokens: a special token must hold at least one character")


def check_threads(num_threads: object) -> None:
    # None, as for a ThreadPoolExecutor, leaves the number to the pool.
    if num_threads is not None and num_threads <= 0:  # type: ignore[operator]
        raise ValueError("max_workers must be greater than 0")


def parallel_options(num_threads: int | None) -> _openai.ParallelOptions:
    # Any count above the pool's own threads means all of them.
    threads = 0 if num_threads is None else min(int(num_threads), 1 << 20)
    return _openai.ParallelOptions(max_threads=threads)


def without_surrogates(text: str) -> str:
    """Lone surrogates replaced by U+FFFD and surrogate pairs joined, as tiktoken does."""
    return text.encode("utf-16", "surrogatepass").decode("utf-16", "replace")


def _replaced(arg: Any) -> Any:
    if isinstance(arg, str):
        return without_surrogates(arg)
    # In a batch, what is not a string is left for the native call to reject.
    return [without_surrogates(t) if isinstance(t, str) else t for t in arg]


def retry_without_surrogates(call: Callable[[T], R], arg: T) -> R:
    """call(arg), or, when the native code refuses a lone surrogate in the text (or
    in a text of the list), call again with lone surrogates read as U+FFFD."""
    try:
        return call(arg)
    except UnicodeEncodeError:
        return call(_replaced(arg))
