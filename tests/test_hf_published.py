"""quillon.tokenizers on the published tokenizer.json files, against
`tokenizers` on every field: prose in hundreds of languages, code, spaces,
digits, added tokens, pairs, batches with truncation and padding, decodes."""

import json

import pytest

from conftest import corpus_texts
from hf_oracle import PUBLISHED, assert_same, assert_same_encoding, pair_of, published_file

TRICKY = [
    "", " ", "  ", "\n", "\n\n \n", "Hello world", " Hello  world ", "don't I'll we've",
    "x = [1, 22, 333, 4444, 55555]\n\tif y:\n\t\treturn z  # note",
    "१२३ ١٢٣ ½ ² 3.14159", "e\u0301 \u00e9 \ufb01 \u212b Å", "emoji 👍🏽👨‍👩‍👧 ok",
    "\u00a0\u2009\u3000 mixed\u2028spaces", "tab\tand\r\nnewlines\r", "'s 'S 'LL'll",
    "<|endoftext|>", "a<|endoftext|>b <|endoftext|> c", "<s>x</s> <mask> <pad>",
    "<|im_start|>user\nhi<|im_end|>\n", "<|begin_of_text|>hey<|eot_id|>", "<think>x</think>",
    "\x00\x01\x7f\ud7ff\ue000\U0010ffff", "a" * 300, "  \n" * 20,
    "돥\u0558 nT\u058c ᧣{\u208f 藼\u0c5c",  # unassigned in older Unicode, letters in newer
]


@pytest.fixture(params=PUBLISHED, scope="module")
def tokenizers_pair(request):
    return pair_of(published_file(request.param))


def test_published_files_give_the_encodings_of_tokenizers(tokenizers_pair):
    q, r = tokenizers_pair
    for text in TRICKY:
        assert_same(q, r, text)
        assert_same(q, r, text, add_special_tokens=False)
    for text in corpus_texts()[::7]:
        assert_same(q, r, text[:2000])


def test_pairs_and_batches_as_tokenizers(tokenizers_pair):
    q, r = tokenizers_pair
    texts = [t[:300] for t in corpus_texts()[:12]] + TRICKY[:8]
    for a, b in zip(texts, reversed(texts)):
        assert_same(q, r, a, b)
    batch = [texts[0], (texts[1], texts[2]), texts[3]]
    for x, y in zip(q.encode_batch(batch), r.encode_batch(batch)):
        assert_same_encoding(x, y, "batch")
    import tokenizers

    from quillon.tokenizers import Tokenizer
    q2, r2 = Tokenizer.from_str(r.to_str()), tokenizers.Tokenizer.from_str(r.to_str())
    for t in (q2, r2):
        t.enable_truncation(16, stride=2)
        t.enable_padding(pad_id=1, pad_token="<pad>")
    for x, y in zip(q2.encode_batch(batch + texts[5:9]), r2.encode_batch(batch + texts[5:9])):
        assert_same_encoding(x, y, "truncated and padded batch")
    words = texts[4].split()[:30]
    assert_same_encoding(q.encode(words, is_pretokenized=True),
                         r.encode(words, is_pretokenized=True), "pretokenized")


def test_vocabulary_methods_as_tokenizers(tokenizers_pair):
    q, r = tokenizers_pair
    assert q.get_vocab() == r.get_vocab()
    assert q.get_vocab(with_added_tokens=False) == r.get_vocab(with_added_tokens=False)
    assert q.get_vocab_size() == r.get_vocab_size()
    assert q.get_vocab_size(False) == r.get_vocab_size(False)
    qa, ra = q.get_added_tokens_decoder(), r.get_added_tokens_decoder()
    assert sorted(qa) == sorted(ra)
    assert [repr(qa[i]) for i in sorted(qa)] == [repr(ra[i]) for i in sorted(ra)]
    for i in (0, 1, 2, 198, 50256, 128000, 10**6):
        assert q.id_to_token(i) == r.id_to_token(i)
    for token in ("hello", "Ġworld", "<|endoftext|>", "<s>", "nope-not-a-token"):
        assert q.token_to_id(token) == r.token_to_id(token)
    for is_pair in (False, True):
        assert q.num_special_tokens_to_add(is_pair) == r.num_special_tokens_to_add(is_pair)


def test_saved_files_load_in_tokenizers_to_the_same_tokenizer(tokenizers_pair, tmp_path):
    import tokenizers
    q, r = tokenizers_pair
    q.save(tmp_path / "t.json")
    back = tokenizers.Tokenizer.from_file(str(tmp_path / "t.json"))
    assert json.loads(back.to_str()) == json.loads(r.to_str())
