"""The BPE model of tokenizer.json: its vocabulary and merges, and the
encoding of one pre-tokenized piece.

    >>> m = BPE({"a": 0, "b": 1, "ab": 2}, [("a", "b")])
    >>> m.tokenize("abab")
    [(2, 0, 2), (2, 2, 4)]

`tokenize(piece)` gives (id, start, end) per token, start and end counting
characters of the piece, exactly as `tokenizers`' BPE model (no dropout):
units with no token become byte-fallback tokens, the unknown token (fused
when fuse_unk) or nothing; then the listed merge of lowest index among
adjacent pairs is applied, leftmost first, until none applies. The native
engine (quillon.bpe.from_merges) serves the ids wherever it takes the
model's shape; `reference_merge` is the same algorithm in Python for the
shapes it does not take (a continuing-subword prefix or end-of-word suffix).
"""

from array import array

from quillon.tokenizers.loading import field
from quillon.tokenizers.pre_tokenizers import CHARS_TO_BYTES

__all__ = ["BPE", "from_json"]

_CACHE_LIMIT = 100_000


class BPE:
    """The vocabulary (token -> id) and the merges, kept as pairs of ids in
    priority order; the table the Python merge reads is made on first use."""

    def __init__(self, vocab, merges, *, unk_token=None, continuing_subword_prefix=None,
                 end_of_word_suffix=None, fuse_unk=False, byte_fallback=False,
                 ignore_merges=False, where="model"):
        self.vocab = vocab if isinstance(vocab, dict) else dict(vocab)
        top = max(self.vocab.values(), default=-1)
        if top < 2 * len(self.vocab) + 1024:
            names = [None] * (top + 1)
            for t, i in self.vocab.items():
                names[i] = t
            self.id_to_str = _Names(names)
        else:
            self.id_to_str = {i: t for t, i in self.vocab.items()}
        self.unk_token = unk_token
        # As the file has them ("" and None alike mean none).
        self.prefix_json, self.suffix_json = continuing_subword_prefix, end_of_word_suffix
        self.prefix = continuing_subword_prefix or None
        self.suffix = end_of_word_suffix or None
        self.fuse_unk = fuse_unk
        self.byte_fallback = byte_fallback
        self.ignore_merges = ignore_merges
        if unk_token is not None and unk_token not in self.vocab:
            raise ValueError(f"{where}.unk_token: {unk_token!r} is not in the vocabulary")
        self.unk_id = self.vocab.get(unk_token) if unk_token is not None else None
        cut = len(self.prefix) if self.prefix else 0
        get = self.vocab.get
        try:
            lefts = [get(a) for a, _ in merges]
            rights = [get(b) for _, b in merges]
            merged = ([get(a + b[cut:]) for a, b in merges] if cut else
                      [get(a + b) for a, b in merges])
        except TypeError:
            lefts = rights = merged = [None]
        if None in lefts or None in rights or None in merged:
            for rank, (a, b) in enumerate(merges):
                if type(a) is not str or type(b) is not str:
                    raise ValueError(f"{where}.merges[{rank}]: expected two strings, got "
                                     f"{[a, b]!r}")
                for part in (a, b):
                    if get(part) is None:
                        raise ValueError(f"{where}.merges[{rank}]: {part!r} is not in the "
                                         "vocabulary")
                if get(a + b[cut:]) is None:
                    raise ValueError(f"{where}.merges[{rank}]: the merged token "
                                     f"{a + b[cut:]!r} is not in the vocabulary")
        pairs = array("I", [0]) * (2 * len(merges))
        pairs[0::2] = array("I", lefts)
        pairs[1::2] = array("I", rights)
        self.merge_ids, self.merged_ids = pairs, array("I", merged)
        self._ranks = None
        self._lengths = None
        self._pieces_made = False
        self._cache = {}
        self._fallback = None
        if byte_fallback:
            self._fallback = {b: self.vocab.get(f"<0x{b:02X}>") for b in range(256)}

    @property
    def merges(self):
        """The merges as pairs of token strings, in priority order."""
        names, ids = self.id_to_str, self.merge_ids
        return [(names[ids[i]], names[ids[i + 1]]) for i in range(0, len(ids), 2)]

    @property
    def ranks(self):
        """(id, id) -> (priority, id of the merged token)."""
        if self._ranks is None:
            ids, merged = self.merge_ids, self.merged_ids
            ranks = {}
            for rank in range(len(merged)):
                ranks.setdefault((ids[2 * rank], ids[2 * rank + 1]), (rank, merged[rank]))
            self._ranks = ranks
        return self._ranks

    def token_lengths(self):
        """id -> the length of its token string (0 where no token), a list."""
        if self._lengths is None:
            top = max(self.vocab.values(), default=-1)
            lengths = [0] * (top + 1)
            for token, token_id in self.vocab.items():
                lengths[token_id] = len(token)
            self._lengths = lengths
        return self._lengths

    # Vocabulary
    def vocab_size(self):
        return len(self.vocab)

    def token_to_id(self, token):
        return self.vocab.get(token)

    def id_to_token(self, token_id):
        return self.id_to_str.get(token_id)

    # Encoding
    def units(self, piece):
        """The starting symbols of a piece: [id, start, end] in characters."""
        syms = []
        unk = None  # [id, start, end] waiting to be added
        vocab, prefix, suffix = self.vocab, self.prefix, self.suffix
        last = len(piece) - 1
        for i, ch in enumerate(piece):
            s = ch
            if prefix and i > 0:
                s = prefix + s
            if suffix and i == last:
                s = s + suffix
            token_id = vocab.get(s)
            if token_id is not None:
                if unk is not None:
                    syms.append(unk)
                    unk = None
                syms.append([token_id, i, i + 1])
                continue
            if self._fallback is not None:
                ids = [self._fallback[b] for b in s.encode("utf-8", "surrogatepass")]
                if None not in ids:
                    syms.extend([t, i, i + 1] for t in ids)
                    continue
            if self.unk_id is not None:
                if unk is not None and self.fuse_unk:
                    unk[2] = i + 1
                else:
                    if unk is not None:
                        syms.append(unk)
                    unk = [self.unk_id, i, i + 1]
        if unk is not None:
            syms.append(unk)
        return syms

    def tokenize(self, piece):
        if not piece:
            return []
        if self.ignore_merges:
            token_id = self.vocab.get(piece)
            if token_id is not None:
                return [(token_id, 0, len(piece))]
        hit = self._cache.get(piece)
        if hit is not None:
            return hit
        result = reference_merge(self.units(piece), self.ranks)
        if len(self._cache) >= _CACHE_LIMIT:
            self._cache.clear()
        self._cache[piece] = result
        return result

    def native_byte_level(self, name, pat_str, keep_gaps):
        """The native Tokenizer of this model over raw bytes (the vocabulary
        of a ByteLevel file turned back from its alphabet; tokens outside it
        are left out), cutting text with `pat_str`; None when the native
        engine is absent or cannot take this model."""
        if self.prefix or self.suffix or self.byte_fallback:
            return None
        try:
            from quillon.bpe import from_merges
        except ImportError:
            return None
        by_id = {}
        vocab = {}
        for token, token_id in self.vocab.items():
            raw = _raw_bytes(token)
            if raw is not None:
                vocab[raw] = token_id
                by_id[token_id] = raw
        ids = self.merge_ids
        get = by_id.get
        merges = [(a, b) for a, b in zip(map(get, ids[0::2]), map(get, ids[1::2]))
                  if a is not None and b is not None]
        try:
            return from_merges(name, pat_str, vocab, merges, ignore_merges=self.ignore_merges,
                               keep_gaps=keep_gaps, unk_id=self.unk_id, fuse_unk=self.fuse_unk)
        except (ValueError, TypeError):
            return None

    def tokenize_many(self, pieces, byte_level):
        """tokenize() of each piece, on the native engine where it takes
        this model (one call for all pieces), else in Python."""
        native = self._piece_engine(byte_level) if pieces else None
        if native is None:
            return [self.tokenize(p) for p in pieces]
        engine, kind = native
        if kind == "byte":
            texts = []
            for p in pieces:
                raw = _raw_bytes(p)
                try:
                    texts.append(raw.decode("utf-8") if raw is not None else None)
                except UnicodeDecodeError:
                    texts.append(None)  # a piece cut inside a character
        else:
            texts = pieces
        if None in texts:
            return [self.tokenize(p) for p in pieces]
        flat, bounds = engine.encode_batch_flat(texts, 1)
        flat, bounds = memoryview(flat).tolist(), memoryview(bounds).tolist()
        lengths = self.token_lengths()
        out = []
        for k, piece in enumerate(pieces):
            ids = flat[bounds[k]:bounds[k + 1]]
            if kind == "byte" or self._simple_chars:
                spans, at = [], 0
                for i in ids:
                    end = at + lengths[i]
                    spans.append((i, at, end))
                    at = end
                out.append(spans)
            else:
                out.append(self._char_spans(piece, ids))
        return out

    def _char_spans(self, piece, ids):
        """(id, start, end) of a piece's native ids with byte-fallback tokens
        (one byte of a character each) or unknown tokens (one character, or
        a run of unknown characters when fused)."""
        vocab, lengths, byte_ids = self.vocab, self.token_lengths(), self._byte_ids
        spans, at, left = [], 0, 0
        for i in ids:
            if left or (i in byte_ids and piece[at] not in vocab):
                if not left:
                    left = len(piece[at].encode("utf-8", "surrogatepass"))
                spans.append((i, at, at + 1))
                left -= 1
                if not left:
                    at += 1
            elif i == self.unk_id and piece[at] not in vocab:
                end = at + 1
                if self.fuse_unk:
                    while end < len(piece) and piece[end] not in vocab:
                        end += 1
                spans.append((i, at, end))
                at = end
            else:
                spans.append((i, at, at + lengths[i]))
                at += lengths[i]
        return spans

    def _piece_engine(self, byte_level):
        """(native Tokenizer of whole pieces, "byte" or "char"), or None where
        the Python merge serves this model."""
        if self._pieces_made:
            return self._pieces_native
        self._pieces_made = True
        self._pieces_native = None
        if self.prefix or self.suffix:
            return None
        try:
            from quillon.bpe import from_merges
        except ImportError:
            return None
        if byte_level and not self.byte_fallback:
            engine = self.native_byte_level("tokenizer.json pieces", None, False)
            self._pieces_native = (engine, "byte") if engine is not None else None
            return self._pieces_native
        byte_ids = {self.vocab.get(f"<0x{b:02X}>") for b in range(256)}
        if self.byte_fallback and None in byte_ids:
            return None  # unknown tokens and byte tokens mixed: the Python merge
        self._byte_ids = byte_ids if self.byte_fallback else set()
        self._simple_chars = self.unk_id is None and not self.byte_fallback
        vocab = {t.encode("utf-8", "surrogatepass"): i for t, i in self.vocab.items()}
        names, ids = self.id_to_str, self.merge_ids
        merges = [(names[ids[i]].encode("utf-8", "surrogatepass"),
                   names[ids[i + 1]].encode("utf-8", "surrogatepass"))
                  for i in range(0, len(ids), 2)]
        try:
            engine = from_merges("tokenizer.json pieces", None, vocab, merges,
                                 ignore_merges=self.ignore_merges, unit="char",
                                 unk_id=self.unk_id, fuse_unk=self.fuse_unk,
                                 byte_fallback=self.byte_fallback)
        except (ValueError, TypeError):
            return None
        self._pieces_native = (engine, "char")
        return self._pieces_native

    def to_json(self):
        return {"type": "BPE", "dropout": None, "unk_token": self.unk_token,
                "continuing_subword_prefix": self.prefix_json,
                "end_of_word_suffix": self.suffix_json,
                "fuse_unk": self.fuse_unk, "byte_fallback": self.byte_fallback,
                "ignore_merges": self.ignore_merges,
                "vocab": dict(sorted(self.vocab.items(), key=lambda kv: kv[1])),
                "merges": [list(m) for m in self.merges]}


class _Names:
    """id -> token string over a list (ids dense enough), with dict's get."""

    __slots__ = ("names",)

    def __init__(self, names):
        self.names = names

    def __getitem__(self, token_id):
        return self.names[token_id]

    def get(self, token_id, default=None):
        if 0 <= token_id < len(self.names):
            name = self.names[token_id]
            return default if name is None else name
        return default


def reference_merge(syms, ranks):
    """Merge [id, start, end] symbols by pair priority: the pair of lowest
    rank, leftmost among equals, until no adjacent pair is listed."""
    n = len(syms)
    if n > 64:
        return _heap_merge(syms, ranks)
    if n > 1:
        get = ranks.get
        pairs = [get((syms[i][0], syms[i + 1][0])) for i in range(n - 1)]
        while True:
            best, at = None, -1
            for i, p in enumerate(pairs):
                if p is not None and (best is None or p[0] < best[0]):
                    best, at = p, i
            if best is None:
                break
            left, right = syms[at], syms[at + 1]
            syms[at] = [best[1], left[1], right[2]]
            del syms[at + 1]
            del pairs[at]
            if at > 0:
                pairs[at - 1] = get((syms[at - 1][0], syms[at][0]))
            if at < len(pairs):
                pairs[at] = get((syms[at][0], syms[at + 1][0]))
    return [tuple(s) for s in syms]


# Byte-level characters -> the characters U+0000..U+00FF of their bytes; every
# other character of that range -> one Latin-1 cannot encode.
_TO_LATIN1 = {ord(c): b for c, b in CHARS_TO_BYTES.items()}
_TO_LATIN1.update({c: 0xFFFF for c in range(256) if c not in _TO_LATIN1})


def _raw_bytes(token):
    """The bytes a byte-level token stands for, or None when it has a
    character outside the alphabet."""
    try:
        return token.translate(_TO_LATIN1).encode("latin-1")
    except UnicodeEncodeError:
        return None


def _heap_merge(syms, ranks):
    """reference_merge in O(n log n) for long pieces: a heap of (rank,
    position) over a linked list of symbols; stale entries are skipped."""
    import heapq
    n = len(syms)
    ids = [s[0] for s in syms]
    starts = [s[1] for s in syms]
    ends = [s[2] for s in syms]
    nxt = list(range(1, n + 1))
    prv = list(range(-1, n - 1))
    alive = [True] * n
    get = ranks.get
    heap = []
    for i in range(n - 1):
        r = get((ids[i], ids[i + 1]))
        if r is not None:
            heap.append((r[0], i, ids[i], ids[i + 1], r[1]))
    heapq.heapify(heap)
    while heap:
        rank, i, a, b, new = heapq.heappop(heap)
        j = nxt[i] if alive[i] else n
        if j >= n or ids[i] != a or ids[j] != b:
            continue  # a stale entry: one of its symbols has changed
        ids[i], ends[i] = new, ends[j]
        alive[j] = False
        nxt[i] = nxt[j]
        if nxt[j] < n:
            prv[nxt[j]] = i
        p = prv[i]
        if p >= 0:
            r = get((ids[p], new))
            if r is not None:
                heapq.heappush(heap, (r[0], p, ids[p], new, r[1]))
        q = nxt[i]
        if q < n:
            r = get((new, ids[q]))
            if r is not None:
                heapq.heappush(heap, (r[0], i, new, ids[q], r[1]))
    return [(ids[i], starts[i], ends[i]) for i in range(n) if alive[i]]


def _merges(raw, where):
    try:  # the usual forms, checked in bulk
        if all(type(m) is list for m in raw):
            # Items that are no str fail the vocabulary's lookup, named there.
            return [(a, b) for a, b in raw]
        elif all(type(m) is str for m in raw):
            out = [tuple(m.split(" ")) for m in raw]
            if all(len(p) == 2 for p in out):
                return out
    except (TypeError, ValueError):
        pass
    out = []
    for i, m in enumerate(raw):
        if isinstance(m, str):
            parts = m.split(" ")
            if len(parts) != 2:
                raise ValueError(f"{where}.merges[{i}]: {m!r} is not two tokens split by a space")
            out.append((parts[0], parts[1]))
        elif isinstance(m, list) and len(m) == 2 and all(isinstance(p, str) for p in m):
            out.append((m[0], m[1]))
        else:
            raise ValueError(f"{where}.merges[{i}]: expected \"a b\" or [\"a\", \"b\"], got {m!r}")
    return out


def _vocab(raw, where):
    if not isinstance(raw, dict):
        raise ValueError(f"{where}.vocab: expected an object of token -> id")
    for token, token_id in raw.items():
        if not isinstance(token_id, int) or isinstance(token_id, bool) or not (
                0 <= token_id < 2**32):
            raise ValueError(f"{where}.vocab[{token!r}]: the id {token_id!r} is not an integer "
                             "in 0..2**32-1")
    return raw


def from_json(obj, where="model"):
    from quillon.tokenizers.loading import unsupported
    if not isinstance(obj, dict):
        raise ValueError(f"{where}: expected an object")
    kind = obj.get("type")
    if kind is None:
        # Files of older versions name no type: BPE is the one with merges.
        if "merges" in obj:
            kind = "BPE"
        elif "vocab" in obj and isinstance(obj["vocab"], list):
            kind = "Unigram"
        elif "max_input_chars_per_word" in obj or "continuing_subword_prefix" in obj:
            kind = "WordPiece"
        else:
            kind = "WordLevel"
    if kind != "BPE":
        unsupported(where, f"the model {kind!r} (only BPE is built)")
    dropout = obj.get("dropout")
    if dropout is not None:
        if not isinstance(dropout, (int, float)) or isinstance(dropout, bool):
            raise ValueError(f"{where}.dropout: expected a number or null")
        if dropout != 0:
            unsupported(f"{where}.dropout", f"BPE dropout ({dropout})")
    known = {"type", "dropout", "unk_token", "continuing_subword_prefix", "end_of_word_suffix",
             "fuse_unk", "byte_fallback", "ignore_merges", "vocab", "merges"}
    for key in obj:
        if key not in known:
            unsupported(f"{where}.{key}", f"the BPE option {key!r}")
    vocab = _vocab(field(obj, "vocab", where, dict, required=True), where)
    merges = _merges(field(obj, "merges", where, list, []), where)
    return BPE(vocab, merges,
               unk_token=field(obj, "unk_token", where, str),
               continuing_subword_prefix=field(obj, "continuing_subword_prefix", where, str),
               end_of_word_suffix=field(obj, "end_of_word_suffix", where, str),
               fuse_unk=field(obj, "fuse_unk", where, bool, False),
               byte_fallback=field(obj, "byte_fallback", where, bool, False),
               ignore_merges=field(obj, "ignore_merges", where, bool, False),
               where=where)
