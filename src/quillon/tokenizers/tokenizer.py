"""Tokenizer: a tokenizer.json BPE file with the interface of
`tokenizers.Tokenizer` and the ids of `tokenizers`.

    >>> from quillon.tokenizers import Tokenizer
    >>> tok = Tokenizer.from_file(gpt2_file)        # doctest: +SKIP
    >>> tok.encode("Hello world").ids                # doctest: +SKIP
    [15496, 995]

The pipeline of one sequence: added tokens split out of the input, the
normalizer, the pre-tokenizer, the BPE model, then truncation and the
post-processor, then padding. Where the file allows (byte-level BPE after a
split one native pattern expresses, and a normalizer that leaves the text as
it is), the ids come straight from the native engine and the tokens, offsets
and words of an Encoding are made only when read.
"""

import json
import os
import re
from bisect import bisect_right
from itertools import accumulate

from quillon.tokenizers import _patterns, loading, models, normalizers, pre_tokenizers
from quillon.tokenizers import decoders as _decoders
from quillon.tokenizers.added_tokens import AddedToken, AddedVocabulary
from quillon.tokenizers.normalizers import Normalized

from quillon.tokenizers import processing as _processing
from quillon.tokenizers.encoding import Encoding

__all__ = ["Tokenizer"]

_U32 = 2**32


def _check_id(token_id):
    if isinstance(token_id, bool) or not isinstance(token_id, int):
        try:
            token_id = token_id.__index__()
        except AttributeError:
            raise TypeError(f"'{type(token_id).__name__}' object cannot be interpreted as an "
                            "integer") from None
    if token_id < 0:
        raise OverflowError("number too small to fit in target type")
    if token_id >= _U32:
        raise OverflowError("number too large to fit in target type")
    return token_id


_SURROGATE = re.compile("[\ud800-\udfff]")
_SINGLE = "TextInputSequence must be str"
_BATCH = "TextEncodeInput must be Union[TextInputSequence, Tuple[InputSequence, InputSequence]]"


def _text(value, what="TextInputSequence"):
    if not isinstance(value, str):
        raise TypeError(f"{what} must be str")
    return value


def _no_surrogates(text):
    """tokenizers takes only text UTF-8 can hold: a lone surrogate is a
    TypeError. (The native engine finds them itself, as UnicodeEncodeError.)"""
    if not text.isascii() and _SURROGATE.search(text):
        raise TypeError(_SINGLE)


def _texts_only(message):
    """A method whose texts reach the native engine: a lone surrogate it
    finds is the TypeError of tokenizers."""
    def wrap(method):
        def guarded(*args, **kwargs):
            try:
                return method(*args, **kwargs)
            except UnicodeEncodeError:
                raise TypeError(message) from None
        guarded.__name__, guarded.__qualname__ = method.__name__, method.__qualname__
        guarded.__doc__, guarded.__wrapped__ = method.__doc__, method
        return guarded
    return wrap


class Tokenizer:
    """A tokenizer built from a tokenizer.json file with a BPE model."""

    # ------------------------------------------------------------------ loading

    def __init__(self, model=None):
        if model is not None:
            raise TypeError("make a quillon Tokenizer with from_file, from_str, from_buffer or "
                            "from_pretrained")
        self._json = None

    @classmethod
    def from_str(cls, json_str):
        if not isinstance(json_str, str):
            raise TypeError("from_str takes a str")
        return cls._from_obj(loading.loads(json_str))

    @classmethod
    def from_file(cls, path):
        with open(os.fspath(path), "rb") as f:
            data = f.read()
        return cls._from_obj(loading.loads(loading.decode_buffer(data)))

    @classmethod
    def from_buffer(cls, buffer):
        return cls._from_obj(loading.loads(loading.decode_buffer(memoryview(buffer))))

    @classmethod
    def from_pretrained(cls, identifier, revision="main", token=None):
        """The tokenizer.json of a model on the Hugging Face Hub, downloaded
        through huggingface_hub (its environment variables and cache apply)."""
        try:
            from huggingface_hub import hf_hub_download
        except ImportError:
            raise ImportError("Tokenizer.from_pretrained needs huggingface_hub: pip install "
                              "'quillon[hf]' (or pip install huggingface_hub)") from None
        path = hf_hub_download(identifier, "tokenizer.json", revision=revision, token=token)
        return cls.from_file(path)

    @classmethod
    def _from_obj(cls, obj):
        # Every part is parsed before the object is made: nothing half loaded.
        version = obj.get("version", "1.0")
        model = models.from_json(obj.get("model"), "model") if "model" in obj else \
            loading.unsupported("model", "a file without a model")
        normalizer = normalizers.from_json(obj.get("normalizer"), "normalizer")
        pre_tokenizer = pre_tokenizers.from_json(obj.get("pre_tokenizer"), "pre_tokenizer")
        decoder = _decoders.from_json(obj.get("decoder"), "decoder")
        post_processor = _processing.post_processor_from_json(obj.get("post_processor"))
        raw_added = obj.get("added_tokens") or []
        if not isinstance(raw_added, list):
            raise ValueError("added_tokens: expected a list")
        added = [AddedToken.from_json(t, f"added_tokens[{i}]") for i, t in enumerate(raw_added)]
        for i, t in enumerate(raw_added):
            loading.field(t, "id", f"added_tokens[{i}]", int, required=True)
        truncation = _processing.truncation_from_json(obj.get("truncation"))
        padding = _processing.padding_from_json(obj.get("padding"))
        tok = cls.__new__(cls)
        tok._version = version if isinstance(version, str) else "1.0"
        tok._model = model
        tok._normalizer = normalizer
        tok._pre_tokenizer = pre_tokenizer
        tok._decoder = decoder
        tok._post_processor = post_processor
        tok._source = {k: obj.get(k) for k in ("normalizer", "pre_tokenizer", "post_processor",
                                               "decoder")}
        tok._added = AddedVocabulary()
        tok._added.add(added, model, normalizer)
        tok._truncation = truncation
        tok._padding = padding
        tok._init_fast()
        return tok

    # ------------------------------------------------------------------ saving

    def _to_obj(self):
        added = sorted(self._added.by_id.items())
        return {
            "version": self._version,
            "truncation": None if self._truncation is None else self._truncation.to_file_json(),
            "padding": None if self._padding is None else self._padding.to_file_json(),
            "added_tokens": [t.to_json(i) for i, t in added],
            "normalizer": self._source["normalizer"],
            "pre_tokenizer": self._source["pre_tokenizer"],
            "post_processor": self._source["post_processor"],
            "decoder": self._source["decoder"],
            "model": self._model.to_json(),
        }

    def to_str(self, pretty=False):
        return json.dumps(self._to_obj(), ensure_ascii=False, indent=2 if pretty else None)

    def save(self, path, pretty=True):
        with open(os.fspath(path), "w", encoding="utf-8") as f:
            f.write(self.to_str(pretty))

    def __reduce__(self):
        return (_from_pickle, (self.to_str(), self._added.encode_special_tokens))

    def __deepcopy__(self, memo):
        return _from_pickle(self.to_str(), self._added.encode_special_tokens)

    def __copy__(self):
        return self.__deepcopy__({})

    def __repr__(self):
        return f"Tokenizer(vocab_size={self.get_vocab_size()}, quillon=True)"

    # ------------------------------------------------------------------ components

    @property
    def model(self):
        return self._model

    def _set_component(self, key, value):
        """Replace a component by one of quillon's, one of `tokenizers`' (read
        through its JSON) or None."""
        if value is None:
            obj = None
        elif hasattr(value, "to_json"):
            obj = value.to_json()
        elif hasattr(value, "__getstate__") and isinstance(value.__getstate__(), bytes):
            obj = json.loads(value.__getstate__())
        else:
            raise TypeError(f"{key} must be a {key} of quillon.tokenizers or tokenizers, "
                            f"not {type(value).__name__}")
        parse = {"normalizer": normalizers.from_json, "pre_tokenizer": pre_tokenizers.from_json,
                 "decoder": _decoders.from_json,
                 "post_processor": _processing.post_processor_from_json}[key]
        component = parse(obj, key) if obj is not None else None
        setattr(self, "_" + key, component)
        self._source[key] = obj
        if key == "normalizer":
            self._added.refresh(component)
        self._init_fast()

    @property
    def normalizer(self):
        return self._normalizer

    @normalizer.setter
    def normalizer(self, value):
        self._set_component("normalizer", value)

    @property
    def pre_tokenizer(self):
        return self._pre_tokenizer

    @pre_tokenizer.setter
    def pre_tokenizer(self, value):
        self._set_component("pre_tokenizer", value)

    @property
    def post_processor(self):
        return self._post_processor

    @post_processor.setter
    def post_processor(self, value):
        self._set_component("post_processor", value)

    @property
    def decoder(self):
        return self._decoder

    @decoder.setter
    def decoder(self, value):
        self._set_component("decoder", value)

    @property
    def encode_special_tokens(self):
        return self._added.encode_special_tokens

    @encode_special_tokens.setter
    def encode_special_tokens(self, value):
        self._added.encode_special_tokens = bool(value)

    # ------------------------------------------------------------------ vocabulary

    def token_to_id(self, token):
        if not isinstance(token, str):
            raise TypeError(f"'{type(token).__name__}' object is not an instance of 'str'")
        token_id = self._added.by_content.get(token)
        return token_id if token_id is not None else self._model.token_to_id(token)

    def id_to_token(self, id):
        token_id = _check_id(id)
        t = self._added.id_to_string(token_id)
        return t if t is not None else self._model.id_to_token(token_id)

    def get_vocab(self, with_added_tokens=True):
        vocab = dict(self._model.vocab)
        if with_added_tokens:
            vocab.update(self._added.by_content)
        return vocab

    def get_vocab_size(self, with_added_tokens=True):
        if with_added_tokens:
            return len(self.get_vocab(True))
        return self._model.vocab_size()

    def get_added_tokens_decoder(self):
        return {i: t.copy() for i, t in sorted(self._added.by_id.items())}

    def add_tokens(self, tokens):
        if not isinstance(tokens, (list, tuple)):
            raise TypeError("add_tokens takes a list of str or AddedToken")
        added = [AddedToken.coerce(t, special=False) for t in tokens]
        return self._add(added)

    def add_special_tokens(self, tokens):
        if not isinstance(tokens, (list, tuple)):
            raise TypeError("add_special_tokens takes a list of str or AddedToken")
        added = []
        for t in tokens:
            a = AddedToken.coerce(t, special=True)
            a.special = True
            added.append(a)
        return self._add(added)

    def _add(self, tokens):
        n = self._added.add(tokens, self._model, self._normalizer)
        return n

    def num_special_tokens_to_add(self, is_pair):
        if self._post_processor is None:
            return 0
        return self._post_processor.num_special_tokens_to_add(bool(is_pair))

    # ------------------------------------------------------------------ truncation, padding

    def enable_truncation(self, max_length, stride=0, strategy="longest_first",
                          direction="right"):
        self._truncation = _processing.truncation_from_kwargs(
            max_length, added_tokens=self.num_special_tokens_to_add(False), stride=stride,
            strategy=strategy, direction=direction)

    def no_truncation(self):
        self._truncation = None

    @property
    def truncation(self):
        return None if self._truncation is None else self._truncation.to_json()

    def enable_padding(self, direction="right", pad_id=0, pad_type_id=0, pad_token="[PAD]",
                       length=None, pad_to_multiple_of=None):
        self._padding = _processing.padding_from_kwargs(
            direction=direction, pad_id=pad_id, pad_type_id=pad_type_id, pad_token=pad_token,
            length=length, pad_to_multiple_of=pad_to_multiple_of)

    def no_padding(self):
        self._padding = None

    @property
    def padding(self):
        return None if self._padding is None else self._padding.to_json()

    # ------------------------------------------------------------------ the pipeline

    def _pieces(self, text):
        """The input cut into pieces: a list of (Normalized, added token id or
        None), the pre-tokenizer applied to the pieces that are no added
        token."""
        _no_surrogates(text)
        av = self._added
        plain, normal = av.matchers()
        root = Normalized.of(text)
        if plain.regex is not None:
            splits = [(root.slice(s, e), token_id) for token_id, (s, e) in av.find(text, plain)]
        else:
            splits = [(root, None)]
        out = []
        normalizer = self._normalizer
        for piece, token_id in splits:
            if not piece.text:
                continue
            if token_id is not None:
                out.append((piece, token_id))
                continue
            if normalizer is not None:
                piece = normalizer.normalize(piece)
            if normal.regex is not None:
                for tid, (s, e) in av.find(piece.text, normal):
                    if s < e:
                        out.append((piece.slice(s, e), tid))
            elif piece.text:
                out.append((piece, None))
        result = []
        pre = self._pre_tokenizer
        for piece, token_id in out:
            if token_id is not None:
                result.append((piece, token_id))
            elif pre is None:
                result.append((piece, None))
            else:
                result.extend((p, None) for p in pre_tokenizers.pre_tokenize(pre, [piece]))
        return result

    def _model_tokens(self, pieces):
        """(ids, tokens, offsets, word ids) of the pieces."""
        ids, tokens, offsets, words = [], [], [], []
        model = self._model
        id_to_token = model.id_to_str
        texts = [piece.text for piece, token_id in pieces if token_id is None]
        encoded = iter(model.tokenize_many(texts, pre_tokenizers.is_byte_level(
            self._pre_tokenizer)))
        for word, (piece, token_id) in enumerate(pieces):
            if token_id is not None:
                ids.append(token_id)
                tokens.append(piece.text)
                offsets.append(piece.span(0, len(piece.text)))
                words.append(word)
                continue
            found = next(encoded)
            ids.extend([t[0] for t in found])
            tokens.extend([id_to_token[t[0]] for t in found])
            align = piece.align
            if align is None:
                base = piece.base
                offsets.extend([(base + s, base + e) for _, s, e in found])
            else:
                offsets.extend([(align[s][0], align[e - 1][1]) if s < e else piece.span(s, e)
                                for _, s, e in found])
            words.extend([word] * len(found))
        return ids, tokens, offsets, words

    def _encode_one(self, sequence, is_pretokenized, with_offsets=True):
        if is_pretokenized:
            if isinstance(sequence, str) or not isinstance(sequence, (list, tuple)):
                raise TypeError("PreTokenizedInputSequence must be Union[List[str], Tuple[str]]")
            parts = []
            for i, word in enumerate(sequence):
                ids, tokens, offsets, _ = self._model_tokens(self._pieces(_text(word)))
                parts.append(Encoding.from_model(ids, tokens, offsets, [i] * len(ids))
                             if with_offsets else _without_offsets(ids))
            if not parts:
                return Encoding.from_model([], [], [], [])
            return Encoding.merge(parts, False)
        text = _text(sequence)
        segments = self._fast_segments(text)
        no_offsets = not with_offsets
        if segments is not None:
            if len(segments) == 1 and segments[0][3] is not None:
                fast = segments[0][3]
            else:
                fast = [i for t, _, _, ids in segments for i in ((t,) if t is not None else ids)]
            if no_offsets:
                return _without_offsets(fast)
            return Encoding.from_model(fast, resolve=lambda: self._fast_fields(text, segments))
        ids, tokens, offsets, words = self._model_tokens(self._pieces(text))
        if no_offsets:
            return _without_offsets(ids)
        return Encoding.from_model(ids, tokens, offsets, words)

    def _finish(self, encoding, pair, add_special_tokens):
        return _processing.finish(encoding, pair, add_special_tokens=add_special_tokens,
                                  post_processor=self._post_processor,
                                  truncation=self._truncation)

    def _pad(self, encodings):
        if self._padding is not None:
            padded = _processing.pad_batch(encodings, self._padding)
            if padded is not None:
                return list(padded)
        return encodings

    @_texts_only(_SINGLE)
    def encode(self, sequence, pair=None, is_pretokenized=False, add_special_tokens=True):
        enc = self._encode_one(sequence, is_pretokenized)
        pair_enc = None if pair is None else self._encode_one(pair, is_pretokenized)
        return self._pad([self._finish(enc, pair_enc, add_special_tokens)])[0]

    def _encode_input(self, item, is_pretokenized, add_special_tokens, with_offsets=True):
        if is_pretokenized:
            if isinstance(item, tuple) and len(item) == 2 and all(
                    isinstance(x, (list, tuple)) for x in item):
                first, second = item
            else:
                first, second = item, None
        elif isinstance(item, str):
            first, second = item, None
        elif isinstance(item, (list, tuple)) and len(item) == 2:
            first, second = item
        else:
            raise TypeError("TextEncodeInput must be Union[TextInputSequence, "
                            "Tuple[InputSequence, InputSequence]]")
        enc = self._encode_one(first, is_pretokenized, with_offsets)
        pair = None if second is None else self._encode_one(second, is_pretokenized,
                                                            with_offsets)
        return self._finish(enc, pair, add_special_tokens)

    @_texts_only(_BATCH)
    def encode_batch(self, input, is_pretokenized=False, add_special_tokens=True):
        if not isinstance(input, (list, tuple)):
            raise TypeError("encode_batch takes a list")
        if not is_pretokenized:
            native = self._native_batch(input)
            if native is not None:
                ids, offsets = (memoryview(a).tolist() for a in native)
                encodings = []
                for k, text in enumerate(input):
                    raw = Encoding.from_model(ids[offsets[k]:offsets[k + 1]],
                                              resolve=self._resolver(text))
                    encodings.append(self._finish(raw, None, add_special_tokens))
                return self._pad(encodings)
        encodings = [self._encode_input(i, is_pretokenized, add_special_tokens) for i in input]
        return self._pad(encodings)

    def _resolver(self, text):
        return lambda: self._fast_fields(text, self._fast_segments(text))

    def _native_batch(self, texts, num_threads=0):
        """encode_batch_flat of the native engine when it alone gives every
        text's model ids (texts of str only, none holding an added token), else
        None."""
        shape = self._fast_shape
        if shape is None or shape[2] or len(texts) < 2:
            return None
        if not all(type(t) is str for t in texts):
            return None
        native = self._native_tokenizer()
        if native is None or any(self._added.has_any_in(t) for t in texts):
            return None
        if self._normalizer is not None and not all(
                normalizers.is_noop_on(self._normalizer, t) for t in texts):
            return None
        return native.encode_batch_flat(list(texts), num_threads)

    @_texts_only(_BATCH)
    def encode_batch_fast(self, input, is_pretokenized=False, add_special_tokens=True):
        """As encode_batch without offsets: every offset is (0, 0), as in
        tokenizers."""
        if not isinstance(input, (list, tuple)):
            raise TypeError("encode_batch_fast takes a list")
        encodings = [self._encode_input(i, is_pretokenized, add_special_tokens, False)
                     for i in input]
        return self._pad(encodings)

    def post_process(self, encoding, pair=None, add_special_tokens=True):
        return self._pad([self._finish(encoding, pair, add_special_tokens)])[0]

    # ------------------------------------------------------------------ decoding

    def decode(self, ids, skip_special_tokens=True):
        if isinstance(ids, (str, bytes)) or not hasattr(ids, "__iter__"):
            raise TypeError("decode takes a list of ids")
        added, model = self._added, self._model
        tokens = []
        for raw in ids:
            token_id = _check_id(raw)
            t = added.id_to_string(token_id)
            if t is not None:
                if skip_special_tokens and t in added.special_set:
                    continue
                tokens.append(t)
                continue
            s = model.id_to_str.get(token_id)
            if s is None:
                continue
            if skip_special_tokens and s in added.special_set:
                continue
            tokens.append(s)
        return _decoders.decode(self._decoder, tokens)

    def decode_batch(self, sequences, skip_special_tokens=True):
        return [self.decode(ids, skip_special_tokens) for ids in sequences]

    # ------------------------------------------------------------------ beyond tokenizers

    def _init_fast(self):
        """Decide whether the native engine can give this file's ids; the
        native Tokenizer itself is made on first use."""
        self._fast_shape = None
        self._fast_compiled = None
        self._native_made = False
        self._native = None
        model = self._model
        if model.prefix or model.suffix or model.byte_fallback:
            return
        shape = pre_tokenizers.native_pattern(self._pre_tokenizer)
        if shape is None:
            return
        if self._normalizer is not None and not _unicode_only(self._normalizer):
            return
        self._fast_shape = shape

    def _native_tokenizer(self):
        if not self._native_made:
            self._native_made = True
            if self._fast_shape is not None:
                pattern, keep_gaps, _ = self._fast_shape
                self._native = self._model.native_byte_level("tokenizer.json", pattern,
                                                              keep_gaps)
        return self._native

    def _fast_segments(self, text):
        """The text as [token id or None, start, end, ids] segments, ids from
        the native engine (None: the Python path is needed for this text)."""
        if self._fast_shape is None:
            return None
        if self._normalizer is not None and not normalizers.is_noop_on(self._normalizer, text):
            return None
        native = self._native_tokenizer()
        if native is None:
            return None
        prefix = self._fast_shape[2]
        av = self._added
        if not av.has_any():
            return [(None, 0, len(text), _native_segment(native, text, prefix))] if text else []
        plain, normal = av.matchers()
        parts = av.find(text, plain) if plain.regex is not None else [(None, (0, len(text)))]
        out = []
        for token_id, (s, e) in parts:
            if token_id is not None:
                out.append((token_id, s, e, None))
            elif s < e and normal.regex is None:
                out.append((None, s, e, _native_segment(native, text[s:e], prefix)))
            elif s < e:
                part = text[s:e]
                for tid, (s2, e2) in av.find(part, normal):
                    if tid is not None:
                        out.append((tid, s + s2, s + e2, None))
                    elif s2 < e2:
                        out.append((None, s + s2, s + e2,
                                    _native_segment(native, part[s2:e2], prefix)))
        return out

    def _fast_ids(self, text):
        """The model's ids of `text` from the native engine, or None where
        the pipeline needs the Python path for this text."""
        segments = self._fast_segments(text)
        if segments is None:
            return None
        if len(segments) == 1 and segments[0][3] is not None:
            return segments[0][3]
        ids = []
        for token_id, _, _, seg_ids in segments:
            if token_id is not None:
                ids.append(token_id)
            else:
                ids.extend(seg_ids)
        return ids

    def _fast_fields(self, text, segments):
        """(tokens, offsets, word ids) of native segments: each token's bytes
        located in its piece (the pieces found again with the native
        pattern in Python), offsets in characters of `text`."""
        pattern = self._fast_pattern()
        prefix = self._fast_shape[2]
        # The engine's own cuts, where it tells them: the pieces its ids came from.
        piece_ends = getattr(self._native, "_piece_ends", None)
        names = self._model.id_to_str
        lengths_of = self._model.token_lengths()
        tokens, offsets, words = [], [], []
        word = 0
        for token_id, s, e, seg_ids in segments:
            if token_id is not None:
                tokens.append(text[s:e])
                offsets.append((s, e))
                words.append(word)
                word += 1
                continue
            src = text[s:e]
            shift = s - 1
            prefixed = prefix and not src.startswith(" ")
            if prefixed:
                src = " " + src
            data = src.encode("utf-8", "surrogatepass")
            ascii_only = len(data) == len(src)
            if pattern is None:
                ends = [len(data)]
            elif piece_ends is not None:
                ends = piece_ends(src) or [0]
            else:
                spans = _patterns.split_by_spans(_patterns.regex_spans(pattern, src), len(src))
                ends, at, chars = [], 0, 0
                for (_, pe), _ in spans:
                    at += pe - chars if ascii_only else len(src[chars:pe].encode(
                        "utf-8", "surrogatepass"))
                    chars = pe
                    ends.append(at)
            lengths = [lengths_of[i] for i in seg_ids]
            stops = list(accumulate(lengths))
            starts = [0, *stops[:-1]] if stops else []
            if ascii_only:
                first, last = starts, stops
            else:
                # chars[p]: the characters that start before byte p.
                chars = [0, *accumulate(data.translate(_LEAD_BYTES))]
                first = [chars[p + 1] - 1 for p in starts]
                last = [chars[q] for q in stops]
            if prefixed:
                # The added space is aligned with the segment's first character.
                offsets.extend([(a + shift if a else s, b + shift if b > 1 else s + 1)
                                for a, b in zip(first, last)])
            else:
                offsets.extend([(a + s, b + s) for a, b in zip(first, last)])
            tokens.extend([names[i] for i in seg_ids])
            if len(ends) == 1:
                words.extend([word] * len(seg_ids))
            else:
                words.extend([word + bisect_right(ends, p) for p in starts])
            word += len(ends)
        return tokens, offsets, words

    def _fast_pattern(self):
        if self._fast_compiled is None and self._fast_shape[0] is not None:
            self._fast_compiled = _patterns.compile_regex(self._fast_shape[0], "pre_tokenizer")
        return self._fast_compiled

    def _plain(self, add_special_tokens):
        """True when encode's ids are the model's alone: nothing added by
        the post-processor, no truncation, no padding."""
        return (self._truncation is None and self._padding is None and (
            not add_special_tokens or self._post_processor is None
            or self.num_special_tokens_to_add(False) == 0))

    @_texts_only(_SINGLE)
    def encode_ids(self, text, add_special_tokens=True):
        """The ids of encode(text).ids, without making an Encoding: straight
        from the native engine where the file allows."""
        _text(text)
        if self._plain(add_special_tokens):
            ids = self._fast_ids(text)
            if ids is not None:
                return ids
        return self.encode(text, add_special_tokens=add_special_tokens).ids

    @_texts_only(_SINGLE)
    def count(self, text, add_special_tokens=True):
        """len(encode_ids(text))."""
        _text(text)
        if self._plain(add_special_tokens) and not self._added.has_any_in(text):
            native = self._native_if_plain(text)
            if native is not None:
                return native.count(text)
        return len(self.encode_ids(text, add_special_tokens))

    def _native_if_plain(self, text):
        """The native Tokenizer when it alone gives the ids of `text`."""
        if self._fast_shape is None or self._fast_shape[2]:
            return None
        if self._normalizer is not None and not normalizers.is_noop_on(self._normalizer, text):
            return None
        return self._native_tokenizer()

    @_texts_only(_SINGLE)
    def encode_batch_flat(self, texts, add_special_tokens=True, num_threads=0):
        """Every text's ids one after another and len(texts) + 1 offsets, as
        two buffers (uint32, uint64): the ids of text i are
        ids[offsets[i]:offsets[i + 1]]. On the native worker pool where the
        file allows."""
        if not isinstance(texts, list):
            texts = list(texts)
        for t in texts:
            _text(t)
        if self._plain(add_special_tokens):
            native = self._native_batch(texts, num_threads)
            if native is not None:
                return native
        from array import array
        ids, offsets = array("I"), array("Q", [0])
        for t in texts:
            ids.extend(self.encode_ids(t, add_special_tokens))
            offsets.append(len(ids))
        return ids, offsets

    @_texts_only(_SINGLE)
    def encode_to_numpy(self, text, add_special_tokens=True):
        """The ids of `text` as a numpy array of uint32."""
        import numpy as np
        _text(text)
        if self._plain(add_special_tokens) and not self._added.has_any_in(text):
            native = self._native_if_plain(text)
            if native is not None:
                return np.frombuffer(native.encode_to_array(text), dtype=np.uint32)
        return np.array(self.encode_ids(text, add_special_tokens), dtype=np.uint32)

    def _native_for_arrow(self, add_special_tokens):
        """The native Tokenizer when it alone gives the ids of any text: no
        added token, no normalizer, no prefix space, nothing added around."""
        if not self._plain(add_special_tokens) or self._fast_shape is None \
                or self._fast_shape[2] or self._normalizer is not None or self._added.has_any():
            return None
        return self._native_tokenizer()

    def encode_arrow(self, strings, add_special_tokens=True, num_threads=0):
        """encode_ids of each of the Arrow strings (any object with
        __arrow_c_array__ or __arrow_c_stream__ of type string, large_string or
        string_view) as an Arrow list<uint32> array; nulls stay null. Read in
        place and encoded on the native worker pool where the file's ids are
        the native engine's alone; otherwise each text goes through encode_ids
        (that path needs pyarrow)."""
        native = self._native_for_arrow(add_special_tokens)
        if native is not None:
            return native.encode_arrow(strings, num_threads=num_threads)
        import pyarrow as pa
        return pa.array([None if t is None else self.encode_ids(t, add_special_tokens)
                         for t in _arrow_texts(strings)], type=pa.list_(pa.uint32()))

    def count_arrow(self, strings, add_special_tokens=True, num_threads=0):
        """The number of ids of each of the Arrow strings, as encode_arrow takes
        them, as an Arrow uint64 array; nulls stay null."""
        native = self._native_for_arrow(add_special_tokens)
        if native is not None:
            return native.count_arrow(strings, num_threads=num_threads)
        import pyarrow as pa
        return pa.array([None if t is None else self.count(t, add_special_tokens)
                         for t in _arrow_texts(strings)], type=pa.uint64())


def _arrow_texts(strings):
    """The strings of an Arrow array or stream (or a table of one column) as
    str and None, through pyarrow; TypeError for another type."""
    import pyarrow as pa
    if hasattr(strings, "__arrow_c_array__"):
        values = pa.array(strings)
    elif hasattr(strings, "__arrow_c_stream__"):
        values = pa.chunked_array(strings).combine_chunks()
    else:
        raise TypeError("encode_arrow() takes an object with the Arrow PyCapsule interface "
                        f"(__arrow_c_array__ or __arrow_c_stream__), not {type(strings).__name__}")
    if pa.types.is_struct(values.type):
        if values.type.num_fields != 1:
            raise TypeError("encode_arrow() takes an array of strings or a table of one column")
        values = values.flatten()[0]
    if not (pa.types.is_string(values.type) or pa.types.is_large_string(values.type)
            or pa.types.is_string_view(values.type)):
        raise TypeError(f"encode_arrow() takes Arrow strings, not {values.type}")
    return values.to_pylist()


def _without_offsets(ids):
    """An Encoding as encode_batch_fast gives it: ids alone, empty tokens,
    offsets (0, 0), no words."""
    n = len(ids)
    return Encoding.from_model(ids, [""] * n, [(0, 0)] * n, [None] * n)


def _unicode_only(normalizer):
    if isinstance(normalizer, normalizers.Sequence):
        return all(_unicode_only(n) for n in normalizer.normalizers)
    return isinstance(normalizer, normalizers._Unicode)


# 1 for a byte that starts a UTF-8 character, 0 for a continuation byte.
_LEAD_BYTES = bytes(0 if 0x80 <= b < 0xC0 else 1 for b in range(256))


def _native_segment(native, text, prefix_space):
    if prefix_space and not text.startswith(" "):
        text = " " + text
    return native.encode(text)


def _from_pickle(json_str, encode_special_tokens=False):
    tok = Tokenizer.from_str(json_str)
    tok.encode_special_tokens = encode_special_tokens
    return tok
