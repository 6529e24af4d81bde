"""Token files for training: a corpus (text files, JSON lines, Parquet,
folders of them) encoded on all cores into DIR/tokens-00000.npy, ... and
DIR/offsets.npy. quillon.shard() and `quillon-bpe shard` run this."""

import dataclasses
import os
import queue
import threading

from quillon._shard.documents import InputError, batches, files, unit_size, units

DEFAULT_SHARD_TOKENS = 100_000_000
AHEAD = 1  # batches each reader holds ahead of the one being encoded
READERS = 4  # units read at once


@dataclasses.dataclass(frozen=True)
class ShardSummary:
    """What a run wrote: its files (offsets.npy last), the number of
    documents and of ids, and the bytes of text read."""

    files: list
    documents: int
    tokens: int
    text_bytes: int


# Names Hugging Face files give their end-of-sequence token, in the order
# they are looked for when the post-processor appends none.
END_OF_SEQUENCE = ("<|endoftext|>", "<|end_of_text|>", "</s>", "<eos>", "<|im_end|>", "[SEP]")


class _HfIds:
    """The text's own ids of a quillon.tokenizers.Tokenizer, nothing added
    around them, behind the two batch methods shard uses."""

    def __init__(self, tok):
        self.tok = tok

    def encode_batch_flat(self, texts):
        return self.tok.encode_batch_flat(texts, False)

    def encode_arrow(self, strings):
        return self.tok.encode_arrow(strings, False)


class _HfEncoding:
    """A Hugging Face tokenizer as shard sees an encoding."""

    name = None  # no safe cuts known: a text file is encoded whole

    def __init__(self, tok):
        self._tok = _HfIds(tok)
        self.n_vocab = tok.get_vocab_size(with_added_tokens=True)
        self._hf = tok

    @property
    def eot_token(self):
        """The special token the post-processor appends after a single text,
        else the first special token named like an end of sequence."""
        import json

        processors = [json.loads(self._hf.to_str()).get("post_processor") or {}]
        processors += processors[0].get("processors") or []  # a Sequence's parts
        for processor in processors:
            single = processor.get("single") or []  # TemplateProcessing
            appended = single[-1].get("SpecialToken", {}).get("id") if single else None
            appended = appended or (processor.get("sep") or [None])[0]  # Roberta, Bert
            if appended is not None and self._hf.token_to_id(appended) is not None:
                return self._hf.token_to_id(appended)
        special = {t.content: i for i, t in self._hf.get_added_tokens_decoder().items()
                   if t.special}
        for name in END_OF_SEQUENCE:
            if name in special:
                return special[name]
        raise ValueError("the tokenizer has no end-of-sequence token for --eot")


def _encoding(encoding):
    if isinstance(encoding, str):
        from quillon import tiktoken

        return tiktoken.get_encoding(encoding)
    if hasattr(encoding, "get_vocab_size") and hasattr(encoding, "encode_batch_flat"):
        return _HfEncoding(encoding)
    return encoding


def _native_ids(tok, batch):
    """The batch's ids from the pool: an IdColumn, or encode_batch_flat's pair."""
    if not batch.arrow:
        return tok.encode_batch_flat(batch.texts)
    try:
        return tok.encode_arrow(batch.texts)
    except TypeError as e:
        raise InputError(f"the column is not strings ({e})") from None


def _as_tokens(native, batch, eot, dtype):
    """(ids in dtype, where each document the batch completes ends in them)."""
    import numpy as np

    if batch.arrow:
        import pyarrow as pa

        lists = pa.array(native)
        ids = lists.values.to_numpy()
        ends = lists.offsets.to_numpy()[1:].astype(np.int64)
    else:
        flat, offsets = native
        ids = np.frombuffer(flat, dtype=np.uint32)
        ends = np.frombuffer(offsets, dtype=np.uint64)[1:].astype(np.int64)
        ends = ends[np.asarray(batch.ends, dtype=bool)]
    if eot is not None:
        ids = np.insert(ids, ends, eot)
        ends = ends + np.arange(1, len(ends) + 1)
    return ids.astype(dtype, copy=False), ends


def _encode(tok, batch, eot, dtype):
    return _as_tokens(_native_ids(tok, batch), batch, eot, dtype)


class _ReadAhead:
    """The items of an iterable, produced on a helper thread up to `depth`
    ahead, so that reading runs beside the encoding (which releases the
    interpreter lock). The helper's exception is raised to the consumer;
    after close() it produces nothing more."""

    _DONE = object()

    def __init__(self, items, depth):
        self.slots = queue.Queue(depth)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._produce, args=(items,), daemon=True)
        self.thread.start()

    def _offer(self, item):
        """Puts the item in a slot; False once the consumer has gone."""
        while not self.stop.is_set():
            try:
                self.slots.put(item, timeout=0.1)
                return True
            except queue.Full:
                continue
        return False

    def _produce(self, items):
        try:
            for item in items:
                if not self._offer(item):
                    return
            self._offer(self._DONE)
        except BaseException as e:  # handed to the consumer
            self._offer(e)

    def __iter__(self):
        while True:
            item = self.slots.get()
            if item is self._DONE:
                return
            if isinstance(item, BaseException):
                raise item
            yield item

    def close(self):
        # Not joined: a helper may wait in a read (a pipe) that never ends. It
        # holds nothing the consumer cleans up, gives up its next item, and,
        # a daemon, ends with the process at the latest.
        self.stop.set()


def _read_in_order(work, read, readers):
    """The items of read(unit) for every unit in order: up to `readers` units
    are read at once, each on a helper thread and at most AHEAD items ahead,
    so memory stays bounded while reading (Parquet decoding, JSON parsing)
    runs on several cores."""
    from collections import deque

    streams, todo = deque(), iter(work)

    def start_next():
        unit = next(todo, None)
        if unit is not None:
            streams.append(_ReadAhead(read(unit), AHEAD))

    try:
        for _ in range(readers):
            start_next()
        while streams:
            yield from streams[0]
            streams.popleft().close()
            start_next()
    finally:
        for stream in streams:
            stream.close()


def _encode_unit(tok, name, unit, field, column, eot, dtype):
    """A whole unit's ids and document ends, for a worker of a cluster."""
    import numpy as np

    parts, ends, at = [], [], 0
    for batch in batches(unit, name, field, column):
        ids, batch_ends = _encode(tok, batch, eot, dtype)
        parts.append(ids)
        ends.append(batch_ends + at)
        at += len(ids)
    if not parts:
        return np.zeros(0, dtype), np.zeros(0, np.int64), 0
    return np.concatenate(parts), np.concatenate(ends), unit_size(unit, column)


def _local_results(tok, name, work, field, column, eot, dtype):
    def read(unit):
        return batches(unit, name, field, column)

    # The pool encodes each batch on a helper thread while this one turns the
    # batch before into token ids of the file's type and the caller writes them.
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(max_workers=1) as helper:
        ahead = None
        try:
            for batch in _read_in_order(work, read, READERS):
                started = helper.submit(_native_ids, tok, batch), batch
                if ahead is not None:
                    ids, ends = _as_tokens(ahead[0].result(), ahead[1], eot, dtype)
                    yield ids, ends, ahead[1].size
                ahead = started
            if ahead is not None:
                ids, ends = _as_tokens(ahead[0].result(), ahead[1], eot, dtype)
                yield ids, ends, ahead[1].size
        finally:
            helper.shutdown(wait=True, cancel_futures=True)


def _cluster_results(client, enc, name, work, field, column, eot, dtype):
    """Each unit encoded on a worker of the Dask client, taken back in input
    order with a bounded number in flight."""
    from collections import deque

    workers = max(len(client.scheduler_info().get("workers", {})), 1)
    shipped = client.scatter(enc._tok, broadcast=True)
    pending = deque()
    todo = iter(work)
    for unit in todo:
        pending.append(client.submit(_encode_unit, shipped, name, unit, field, column, eot,
                                     dtype, pure=False))
        if len(pending) >= 2 * workers:
            break
    try:
        while pending:
            result = pending.popleft().result()
            unit = next(todo, None)
            if unit is not None:
                pending.append(client.submit(_encode_unit, shipped, name, unit, field, column,
                                             eot, dtype, pure=False))
            yield result
    finally:
        client.cancel(list(pending))


def shard(inputs, out, *, encoding="o200k_base", field="text", column="text", eot=False,
          shard_tokens=DEFAULT_SHARD_TOKENS, client=None, include_all=False, progress=None):
    """Encodes a corpus into token files for training and gives a ShardSummary.

    `encoding`: a name ("o200k_base", "cl100k_base"), a quillon.tiktoken
    Encoding, or a quillon.tokenizers.Tokenizer (the text's own ids, nothing
    added around them; --eot takes the end-of-sequence token its
    post-processor appends, else one named <|endoftext|>, </s>, ...).
    `inputs`: paths (or one path) of text files (each one document), JSON
    lines files (.jsonl, .ndjson: one document a line, the string under
    `field`), Parquet files (.parquet, .pq: one document a row of `column`;
    needs pyarrow; a null row is an empty document) and folders of them,
    walked in sorted order. Writes out/tokens-00000.npy, ... (shard_tokens
    ids each; uint16 when every id of the encoding fits, else uint32) and
    out/offsets.npy (int64: where each document starts in the ids of all
    files in order, then their end). With eot, the encoding's end-of-text id
    follows each document. Every file is written under a .partial name and
    renamed once all are done, offsets.npy last. With a Dask `client`, the
    units of work (files, row groups) are encoded on its workers; the files
    are the same bytes as a local run's. `progress`: a callable given the
    bytes of text done, batch by batch.

    >>> import quillon, numpy, pathlib
    >>> _ = pathlib.Path("corpus.jsonl").write_text('{"text": "hello world"}\\n{"text": "bye"}\\n')
    >>> summary = quillon.shard(["corpus.jsonl"], "tokens", eot=True)
    >>> numpy.load("tokens/tokens-00000.npy").tolist(), numpy.load("tokens/offsets.npy").tolist()
    ([24912, 2375, 199999, 43571, 199999], [0, 3, 5])
    """
    import numpy as np

    from quillon._shard.npy import TokenFiles

    enc = _encoding(encoding)
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    if shard_tokens < 1:
        raise ValueError("shard_tokens must be at least 1")
    end_of_text = enc.eot_token if eot else None
    dtype = np.uint16 if enc.n_vocab <= 1 << 16 else np.uint32
    out = os.fspath(out)
    os.makedirs(out, exist_ok=True)
    taken = [n for n in os.listdir(out) if n == "offsets.npy" or
             (n.startswith("tokens-") and n.endswith(".npy"))]
    if taken:
        raise InputError(f"{out} holds token files already ({sorted(taken)[0]}, ...); "
                         "remove them or choose another folder")
    work = list(units(list(files([os.fspath(p) for p in inputs], include_all)), column))
    tokens = TokenFiles(out, dtype, shard_tokens)
    documents = text_bytes = 0
    if client is None:
        results = _local_results(enc._tok, enc.name, work, field, column, end_of_text, dtype)
    else:
        results = _cluster_results(client, enc, enc.name, work, field, column, end_of_text, dtype)
    try:
        for ids, ends, size in results:
            tokens.write(ids, ends)
            documents += len(ends)
            text_bytes += size
            if progress is not None:
                progress(size)
        written = tokens.finish()
    except BaseException:
        tokens.discard()
        raise
    finally:
        results.close()  # stops the readers (or the cluster's tasks) at once
    return ShardSummary(written, documents, tokens.tokens, text_bytes)
