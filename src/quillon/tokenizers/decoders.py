"""Decoders of tokenizer.json: each maps the list of token strings to a list
of strings (`decode_chain`), as `tokenizers` does; the text is their join.

    >>> decode(ByteLevel(), ["Hello", "\u0120world"])
    'Hello world'
    >>> decode(Sequence([Replace(_patterns.Pattern("String", "\u2581"), " "), ByteFallback(),
    ...                  Fuse(), Strip(" ", 1, 0)]), ["\u2581Hi", "<0x21>"])
    'Hi!'
"""

import re

from quillon.tokenizers import _patterns
from quillon.tokenizers.pre_tokenizers import CHARS_TO_BYTES

__all__ = ["decode", "from_json"]


def decode(decoder, tokens):
    if decoder is None:
        return " ".join(tokens)
    return "".join(decoder.decode_chain(list(tokens)))


class ByteLevel:
    def __init__(self, **options):
        self.options = options

    def decode_chain(self, tokens):
        table = CHARS_TO_BYTES
        out = bytearray()
        for t in tokens:
            try:
                out += bytes([table[c] for c in t])
            except KeyError:
                out += t.encode("utf-8", "surrogatepass")
        return [out.decode("utf-8", "replace")]

    def to_json(self):
        return {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                "use_regex": True, **self.options}


_BYTE_TOKEN = re.compile(r"<0x(\+?[0-9A-Fa-f]{1,2})>")


class ByteFallback:
    def decode_chain(self, tokens):
        out, pending = [], bytearray()

        def flush():
            if pending:
                try:
                    out.append(pending.decode("utf-8"))
                except UnicodeDecodeError:
                    out.extend(["\ufffd"] * len(pending))
                pending.clear()

        for t in tokens:
            m = _BYTE_TOKEN.fullmatch(t) if len(t.encode()) == 6 else None
            if m is not None:
                pending.append(int(m.group(1), 16))
            else:
                flush()
                out.append(t)
        flush()
        return out

    def to_json(self):
        return {"type": "ByteFallback"}


class Fuse:
    def decode_chain(self, tokens):
        return ["".join(tokens)]

    def to_json(self):
        return {"type": "Fuse"}


class Strip:
    def __init__(self, content, start, stop):
        self.content, self.start, self.stop = content, start, stop

    def decode_chain(self, tokens):
        out = []
        for t in tokens:
            start_cut = 0
            for i, c in enumerate(t[:self.start]):
                if c != self.content:
                    break
                start_cut = i + 1
            stop_cut = len(t)
            for i in range(min(self.stop, len(t))):
                index = len(t) - i - 1
                if t[index] != self.content:
                    break
                stop_cut = index
            out.append(t[start_cut:stop_cut] if start_cut <= stop_cut else "")
        return out

    def to_json(self):
        return {"type": "Strip", "content": self.content, "start": self.start, "stop": self.stop}


class Replace:
    def __init__(self, pattern, content):
        self.pattern, self.content = pattern, content

    def decode_chain(self, tokens):
        out = []
        for t in tokens:
            parts = []
            for (s, e), is_match in self.pattern.find_matches(t):
                parts.append(self.content if is_match else t[s:e])
            out.append("".join(parts))
        return out

    def to_json(self):
        return {"type": "Replace", "pattern": self.pattern.to_json(), "content": self.content}


class Metaspace:
    def __init__(self, replacement="\u2581", prepend_scheme="always", split=True):
        self.replacement, self.prepend_scheme, self.split = replacement, prepend_scheme, split

    def decode_chain(self, tokens):
        r = self.replacement
        out = []
        for i, t in enumerate(tokens):
            if i == 0 and self.prepend_scheme != "never":
                out.append(t.replace(r, ""))
            else:
                out.append(t.replace(r, " "))
        return out

    def to_json(self):
        return {"type": "Metaspace", "replacement": self.replacement,
                "prepend_scheme": self.prepend_scheme, "split": self.split}


class BPEDecoder:
    def __init__(self, suffix="</w>"):
        self.suffix = suffix

    def decode_chain(self, tokens):
        n = len(tokens)
        return [t.replace(self.suffix, "" if i == n - 1 else " ") for i, t in enumerate(tokens)]

    def to_json(self):
        return {"type": "BPEDecoder", "suffix": self.suffix}


class Sequence:
    def __init__(self, decoders):
        self.decoders = list(decoders)

    def decode_chain(self, tokens):
        for d in self.decoders:
            tokens = d.decode_chain(tokens)
        return tokens

    def to_json(self):
        return {"type": "Sequence", "decoders": [d.to_json() for d in self.decoders]}


def from_json(obj, where="decoder"):
    from quillon.tokenizers.loading import component_type, field, metaspace_options, unsupported
    if obj is None:
        return None
    kind = component_type(obj, where)
    if kind == "ByteLevel":
        options = {k: field(obj, k, where, bool, True)
                   for k in ("add_prefix_space", "trim_offsets", "use_regex")}
        return ByteLevel(**options)
    if kind == "ByteFallback":
        return ByteFallback()
    if kind == "Fuse":
        return Fuse()
    if kind == "Strip":
        content = field(obj, "content", where, str, " ")
        if len(content) != 1:
            raise ValueError(f"{where}.content: one character, not {content!r}")
        start, stop = field(obj, "start", where, int, 0), field(obj, "stop", where, int, 0)
        if start < 0 or stop < 0:
            raise ValueError(f"{where}: start and stop must not be negative")
        return Strip(content, start, stop)
    if kind == "Replace":
        pattern = _patterns.from_json(field(obj, "pattern", where, dict, required=True),
                                      where + ".pattern")
        return Replace(pattern, field(obj, "content", where, str, required=True))
    if kind == "Metaspace":
        return Metaspace(*metaspace_options(obj, where))
    if kind == "BPEDecoder":
        return BPEDecoder(field(obj, "suffix", where, str, "</w>"))
    if kind == "Sequence":
        items = field(obj, "decoders", where, list, required=True)
        return Sequence([from_json(item, f"{where}.decoders[{i}]") if item is not None
                         else unsupported(f"{where}.decoders[{i}]", "a null decoder")
                         for i, item in enumerate(items)])
    unsupported(where, f"the decoder {kind!r}")
