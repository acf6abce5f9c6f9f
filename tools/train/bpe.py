"""A small byte-pair vocabulary over lower-case English words, in the piece form the engine decodes:
U+2581 marks the start of a word."""
import collections
import json

WORD_START = "\u2581"
ALPHABET = [WORD_START] + [chr(c) for c in range(ord("a"), ord("z") + 1)] + ["'"]


def train(sentences, vocab_size):
    words = collections.Counter(w for s in sentences for w in s.split())
    seqs = {w: [WORD_START] + list(w) for w in words}
    vocab = list(ALPHABET)
    merges = []
    while len(vocab) < vocab_size:
        pairs = collections.Counter()
        for w, n in words.items():
            s = seqs[w]
            for a, b in zip(s, s[1:]):
                pairs[(a, b)] += n
        if not pairs:
            break
        (a, b), _ = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))
        merges.append((a, b))
        vocab.append(a + b)
        for w in words:
            s = seqs[w]
            i, out = 0, []
            while i < len(s):
                if i + 1 < len(s) and s[i] == a and s[i + 1] == b:
                    out.append(a + b)
                    i += 2
                else:
                    out.append(s[i])
                    i += 1
            seqs[w] = out
    return {"vocab": vocab, "merges": merges}


class Tokenizer:
    def __init__(self, table):
        self.vocab = table["vocab"]
        self.ids = {p: i for i, p in enumerate(self.vocab)}
        self.ranks = {tuple(m): r for r, m in enumerate(table["merges"])}
        self.cache = {}

    @classmethod
    def load(cls, path):
        with open(path) as f:
            return cls(json.load(f))

    def encode_word(self, w):
        if w in self.cache:
            return self.cache[w]
        s = [WORD_START] + list(w)
        while len(s) > 1:
            best = min(((self.ranks.get((a, b), 1 << 30), i) for i, (a, b) in enumerate(zip(s, s[1:]))))
            if best[0] == 1 << 30:
                break
            i = best[1]
            s = s[:i] + [s[i] + s[i + 1]] + s[i + 2:]
        ids = [self.ids[p] for p in s]
        self.cache[w] = ids
        return ids

    def encode(self, sentence):
        return [i for w in sentence.split() for i in self.encode_word(w)]

    def decode(self, ids):
        return "".join(self.vocab[i] for i in ids).replace(WORD_START, " ").strip()
