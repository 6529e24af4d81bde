"""Reading tokenizer.json: the checks every component's parser shares, and
the parse of the whole file into plain parts.

Every fault raises ValueError naming the place in the file, e.g.
"model.merges[3]: ..." or "pre_tokenizer.pretokenizers[1]: pre-tokenizer
'UnicodeScripts' is not supported"; a file is parsed completely before any
object is made from it, so nothing is half loaded.
"""

import json

__all__ = ["component_type", "field", "parse", "unsupported"]

_KINDS = {bool: "a boolean", str: "a string", int: "an integer", list: "a list",
          dict: "an object", float: "a number"}


def unsupported(where, what):
    raise ValueError(f"{where}: {what} is not supported")


def field(obj, key, where, kind, default=None, required=False):
    """obj[key] checked to be of `kind`; `default` when absent (or null,
    unless required)."""
    if key not in obj or obj[key] is None:
        if required:
            raise ValueError(f"{where}: the field {key!r} is missing")
        return default
    value = obj[key]
    if kind is int:
        ok = isinstance(value, int) and not isinstance(value, bool)
    elif kind is float:
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
    else:
        ok = isinstance(value, kind)
    if not ok:
        raise ValueError(f"{where}.{key}: expected {_KINDS.get(kind, kind.__name__)}, "
                         f"got {type(value).__name__} {_short(value)}")
    return value


def _short(value):
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def component_type(obj, where):
    if not isinstance(obj, dict):
        raise ValueError(f"{where}: expected an object, got {type(obj).__name__} {_short(obj)}")
    kind = obj.get("type")
    if not isinstance(kind, str):
        raise ValueError(f"{where}: the field 'type' is missing or not a string")
    return kind


def loads(text):
    """The JSON object of a file's text; ValueError with the position of a
    fault."""
    try:
        obj = json.loads(text)
    except json.JSONDecodeError as e:
        raise ValueError(f"tokenizer.json is not valid JSON: {e.msg} at line {e.lineno} "
                         f"column {e.colno} (char {e.pos})") from None
    except RecursionError:
        raise ValueError("tokenizer.json is nested too deeply") from None
    if not isinstance(obj, dict):
        raise ValueError(f"tokenizer.json: expected an object at the top, got "
                         f"{type(obj).__name__}")
    return obj


def decode_buffer(data):
    try:
        return bytes(data).decode("utf-8")
    except UnicodeDecodeError as e:
        raise ValueError(f"tokenizer.json is not UTF-8: byte {e.start}") from None


def metaspace_options(obj, where):
    """(replacement, prepend scheme, split) of a Metaspace pre-tokenizer or
    decoder, with tokenizers' defaults; add_prefix_space is the older spelling
    of the scheme."""
    replacement = field(obj, "replacement", where, str, "\u2581")
    if len(replacement) != 1:
        raise ValueError(f"{where}.replacement: one character, not {replacement!r}")
    if "prepend_scheme" in obj:
        scheme = field(obj, "prepend_scheme", where, str)
        if scheme not in ("always", "first", "never"):
            raise ValueError(f"{where}.prepend_scheme: {scheme!r} is not one of always, "
                             "first, never")
    else:
        scheme = "always" if field(obj, "add_prefix_space", where, bool, True) else "never"
    return replacement, scheme, field(obj, "split", where, bool, True)
