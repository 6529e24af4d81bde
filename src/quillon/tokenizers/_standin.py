"""A minimal Encoding and post-processing used while encoding.py and
processing.py are absent: ids, tokens, offsets and word ids of one sequence,
no special tokens, no truncation or padding."""


class Encoding:
    def __init__(self, ids, tokens, offsets, word_ids, resolve):
        self.ids = ids
        self._fields = (tokens, offsets, word_ids) if tokens is not None else None
        self._resolve = resolve
        self.overflowing = []

    @classmethod
    def from_model(cls, ids, tokens=None, offsets=None, word_ids=None, *, resolve=None):
        return cls(ids, tokens, offsets, word_ids, resolve)

    def _get(self, i):
        if self._fields is None:
            self._fields = self._resolve()
        return self._fields[i]

    tokens = property(lambda self: self._get(0))
    offsets = property(lambda self: self._get(1))
    word_ids = property(lambda self: self._get(2))
    type_ids = property(lambda self: [0] * len(self.ids))
    attention_mask = property(lambda self: [1] * len(self.ids))
    special_tokens_mask = property(lambda self: [0] * len(self.ids))
    sequence_ids = property(lambda self: [0] * len(self.ids))

    def __len__(self):
        return len(self.ids)

    @staticmethod
    def merge(encodings, growing_offsets=True):
        ids, tokens, offsets, words = [], [], [], []
        for e in encodings:
            ids += e.ids
            tokens += e.tokens
            offsets += e.offsets
            words += e.word_ids
        return Encoding(ids, tokens, offsets, words, None)


def post_processor_from_json(obj):
    return None if obj is None else _Processor(obj)


class _Processor:
    def __init__(self, obj):
        self.obj = obj

    def num_special_tokens_to_add(self, is_pair):
        return 0

    def to_json(self):
        return self.obj


def finish(encoding, pair, *, add_special_tokens, post_processor, truncation):
    if pair is not None:
        return Encoding.merge([encoding, pair])
    return encoding


def pad_batch(encodings, padding):
    return None


def truncation_from_kwargs(**kwargs):
    return kwargs


def padding_from_kwargs(**kwargs):
    return kwargs
