"""An independent numpy implementation of the decoder-only language model that the audio-language
families put behind their audio encoders (engine/blocks/causal_lm): RMS norms, NeoX rotary
positions over the whole head, grouped-query attention with optional per-head query and key norms,
and a SwiGLU feed-forward. A family's tool loads it with family_reference.load("causal_lm"), hands
it the layers it read from its file, and keeps the embeddings, the head and the prompt.

    lm = Decoder(HParams(n_head=2, n_head_kv=1, head_dim=8, rms_eps=1e-6, rope_base=1e6), layers)
    cache = lm.new_cache()
    states = lm.forward(prompt_embeddings, cache)    # [T, D], positions 0 .. T-1
    states = lm.forward(next_embedding[None], cache)  # one more position
    tokens = greedy(lm, cache, embed, logits, first, eos, max_new)

A layer is a dict of float arrays in numpy order (the GGUF extents reversed: a [D, N] ggml matrix is
[N, D] here): attn_norm [D], ffn_norm [D], wq [H·hd, D], wk and wv [Hkv·hd, D], wo [D, H·hd],
q_norm and k_norm [hd] or None, gate and up [F, D], down [D, F], ffn_scale [D] or None.

The families' files name a layer's tensors alike ("dec.blocks.<i>.attn.q.weight", ...): add_layers
writes random ones, read_layers reads them back, and chain forces the generated tokens.
"""
import math
from dataclasses import dataclass

import numpy as np


@dataclass
class HParams:
    n_head: int
    n_head_kv: int
    head_dim: int
    rms_eps: float = 1e-6
    rope_base: float = 10000.0
    attn_scale: float = 0.0  # 0: 1/sqrt(head_dim)
    residual_scale: float = 1.0
    causal: bool = True  # False: every position sees every other


def rms_norm(x, w, eps):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w


def silu(x):
    return x / (1.0 + np.exp(-x))


def rope_neox(x, positions, base):
    """x [T, heads, hd]: dimension i is turned with i + hd/2 by position · base^(-2i/hd)."""
    hd = x.shape[-1]
    half = hd // 2
    inv = base ** (-np.arange(half) * 2.0 / hd)
    ang = np.asarray(positions, dtype=np.float64)[:, None] * inv[None]
    cos, sin = np.cos(ang)[:, None], np.sin(ang)[:, None]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, b * cos + a * sin], axis=-1)


class Cache:
    """Keys (after rotation) and values of every position so far, per layer: [n, Hkv, hd]."""

    def __init__(self, n_layers, f16=False):
        self.k = [None] * n_layers
        self.v = [None] * n_layers
        self.f16 = f16

    def __len__(self):
        return 0 if self.k[0] is None else self.k[0].shape[0]

    def append(self, layer, k, v):
        if self.f16:
            k, v = (x.astype(np.float16).astype(np.float64) for x in (k, v))
        self.k[layer] = k if self.k[layer] is None else np.concatenate([self.k[layer], k])
        self.v[layer] = v if self.v[layer] is None else np.concatenate([self.v[layer], v])
        return self.k[layer], self.v[layer]


class Decoder:
    def __init__(self, hp, layers):
        self.hp, self.layers = hp, layers

    def new_cache(self, f16=False):
        return Cache(len(self.layers), f16)

    def layer(self, i, x, cache, positions):
        hp, w = self.hp, self.layers[i]
        t, hd = x.shape[0], hp.head_dim
        h = rms_norm(x, w["attn_norm"], hp.rms_eps)
        q = (h @ w["wq"].T).reshape(t, hp.n_head, hd)
        k = (h @ w["wk"].T).reshape(t, hp.n_head_kv, hd)
        v = (h @ w["wv"].T).reshape(t, hp.n_head_kv, hd)
        if w.get("q_norm") is not None:
            q = rms_norm(q, w["q_norm"], hp.rms_eps)
        if w.get("k_norm") is not None:
            k = rms_norm(k, w["k_norm"], hp.rms_eps)
        q, k = rope_neox(q, positions, hp.rope_base), rope_neox(k, positions, hp.rope_base)
        keys, values = cache.append(i, k, v)
        n = keys.shape[0]
        group = hp.n_head // hp.n_head_kv
        keys, values = np.repeat(keys, group, axis=1), np.repeat(values, group, axis=1)
        scale = hp.attn_scale if hp.attn_scale > 0 else 1.0 / np.sqrt(hd)
        scores = np.einsum("thd,nhd->htn", q, keys) * scale
        visible = np.arange(n)[None, :] <= np.asarray(positions)[:, None]
        if not hp.causal:
            visible = np.ones_like(visible)
        scores = np.where(visible[None], scores, -np.inf)
        scores -= scores.max(-1, keepdims=True)
        a = np.exp(scores)
        a /= a.sum(-1, keepdims=True)
        o = np.einsum("htn,nhd->thd", a, values).reshape(t, hp.n_head * hd)
        x = x + hp.residual_scale * (o @ w["wo"].T)
        f = rms_norm(x, w["ffn_norm"], hp.rms_eps)
        if w.get("ffn_scale") is not None:
            f = f * w["ffn_scale"]
        return x + hp.residual_scale * ((silu(f @ w["gate"].T) * (f @ w["up"].T)) @ w["down"].T)

    def forward(self, x, cache):
        """x [T, D] at the positions after those in the cache; the last layer's states [T, D]."""
        positions = np.arange(len(cache), len(cache) + x.shape[0])
        for i in range(len(self.layers)):
            x = self.layer(i, x, cache, positions)
        return x


def argmax_first(logits):
    """The index of the largest value, the lowest index among equals."""
    return int(np.argmax(logits))


def greedy(lm, cache, embed, logits, first, eos, max_new):
    """Tokens after a prefilled prompt whose last position chose `first`: each token is fed back
    (embed(id) -> [D]) and the next chosen from logits(states [D]) until eos (kept) or max_new tokens."""
    tokens = [first]
    while tokens[-1] != eos and len(tokens) < max_new:
        states = lm.forward(embed(tokens[-1])[None], cache)
        tokens.append(argmax_first(logits(states[-1])))
    return tokens


def prompt_run(lm, cache, x, emb, head, norm, eps, eos, max_new, audio, out):
    """A family tool's run over prompt rows x [T, D] (the audio rows in their places): the prefill,
    the greedy tokens with the final norm (norm, eps) and the head [V, D] over the states, and the
    tool's output file: "ROWS WIDTH VOCAB N", the N tokens, the audio rows, the prefill's logits."""
    def logits(states):
        return rms_norm(states, norm, eps) @ head.T

    last = logits(lm.forward(x, cache)[-1])
    tokens = greedy(lm, cache, lambda t: emb[t], logits, argmax_first(last), eos, max_new)
    with open(out, "w") as f:
        f.write(f"{audio.shape[0]} {audio.shape[1]} {last.shape[0]} {len(tokens)}\n")
        f.write(" ".join(str(t) for t in tokens) + "\n")
        f.write(" ".join(f"{v:.9g}" for v in audio.ravel()) + "\n")
        f.write(" ".join(f"{v:.9g}" for v in last) + "\n")


def add_layers(add, vec, h, heads, kv_heads, hd, inter, n_layers, gain, qk_norm=True):
    """Random decoder layers and the output norm, through the family's add(name, ne, kind, scale=)
    (kind "W": a matrix of the file's type) and vec(name, n, base=); the per-head query and key
    norms with qk_norm."""
    for i in range(n_layers):
        b = f"dec.blocks.{i}."
        vec(b + "norm_attn.weight", h, base=1.0)
        vec(b + "norm_ffn.weight", h, base=1.0)
        add(b + "attn.q.weight", [h, heads * hd], "W")
        add(b + "attn.k.weight", [h, kv_heads * hd], "W")
        add(b + "attn.v.weight", [h, kv_heads * hd], "W")
        # Outputs that outweigh the residual embedding, so that greedy decoding wanders over the
        # vocabulary instead of repeating the last token.
        add(b + "attn.o.weight", [heads * hd, h], "W", scale=gain / np.sqrt(heads * hd))
        if qk_norm:
            vec(b + "attn.q_norm.weight", hd, base=1.0)
            vec(b + "attn.k_norm.weight", hd, base=1.0)
        add(b + "ffn.gate.weight", [h, inter], "W")
        add(b + "ffn.up.weight", [h, inter], "W")
        add(b + "ffn.down.weight", [inter, h], "W", scale=gain / np.sqrt(inter))
    vec("dec.output_norm.weight", h, base=1.0)


def read_layers(wt, n_layers, qk_norm=True):
    """The layers of a file read with a family's weights reader (wt(name) -> numpy array); without
    qk_norm the layers have no query and key norms."""
    layers = []
    for i in range(n_layers):
        b = f"dec.blocks.{i}."
        layers.append({"attn_norm": wt(b + "norm_attn.weight"), "ffn_norm": wt(b + "norm_ffn.weight"),
                       "wq": wt(b + "attn.q.weight"), "wk": wt(b + "attn.k.weight"), "wv": wt(b + "attn.v.weight"),
                       "wo": wt(b + "attn.o.weight"),
                       "q_norm": wt(b + "attn.q_norm.weight") if qk_norm else None,
                       "k_norm": wt(b + "attn.k_norm.weight") if qk_norm else None,
                       "gate": wt(b + "ffn.gate.weight"), "up": wt(b + "ffn.up.weight"),
                       "down": wt(b + "ffn.down.weight")})
    return layers


def hparams(kv, q):
    """The HParams of a family's file from its decoder's keys, which stand under prefix q."""
    return HParams(n_head=kv[q + "n_heads"], n_head_kv=kv[q + "n_kv_heads"], head_dim=kv[q + "head_dim"],
                   rms_eps=kv[q + "rms_norm_eps"], rope_base=kv[q + "rope_theta"])


def read_decoder(wt, q, qk_norm=True):
    """The Decoder of a family's file: the hparams under prefix q and the layers read_layers reads."""
    return Decoder(hparams(wt.kv, q), read_layers(wt, wt.kv[q + "n_layers"], qk_norm))


def chain(tensors, mapping, h, v, inter, n_layers):
    """Forces the next token of each listed id ({id: next id}) in a file's tensor list: one-hot token
    embeddings (hidden must hold the vocabulary), every attention output and every feed-forward but
    the first layer's zero, and the first feed-forward mapping each id to its next one."""
    assert h >= v and inter >= len(mapping), "the chain needs hidden >= vocabulary and inter >= its length"
    by_name = {t["name"]: t for t in tensors}

    def put(name, values):
        by_name[name]["values"] = [float(x) for x in np.ravel(values)]

    put("dec.token_embd.weight", np.eye(v, h))
    put("dec.output_norm.weight", np.ones(h))
    gate, up, down = np.zeros((inter, h)), np.zeros((inter, h)), np.zeros((h, inter))
    for j, (src, dst) in enumerate(mapping.items()):
        gate[j, src] = 1.0
        up[j, src] = 1.0
        # For the source's normalised input sqrt(h)·e_src the unit gives silu(sqrt(h))·sqrt(h).
        unit = math.sqrt(h) / (1.0 + math.exp(-math.sqrt(h))) * math.sqrt(h)
        down[dst, j] = 4.0 / unit
    for i in range(n_layers):
        b = f"dec.blocks.{i}."
        put(b + "attn.o.weight", np.zeros(len(by_name[b + "attn.o.weight"]["values"])))
        put(b + "norm_ffn.weight", np.ones(h))
        put(b + "norm_attn.weight", np.ones(h))
        if i == 0:
            put(b + "ffn.gate.weight", gate)
            put(b + "ffn.up.weight", up)
            put(b + "ffn.down.weight", down)
        else:
            put(b + "ffn.down.weight", np.zeros((h, inter)))
