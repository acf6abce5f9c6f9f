#!/usr/bin/python3
"""An independent numpy implementation of the Moonshine model (the convolutional stem over raw
samples with its one-group GroupNorm, the rotary encoder, and the rotary decoder with its gated
feed-forward, cross-attention and tied head, decoded greedily from the start token), for checking
the engine.

  reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
      writes each model with random weights; CONFIG names the geometry: type (matrix type "F32",
      "F16", "BF16", "Q8_0"), d_model, n_heads, ffn, n_layers, dec_heads, dec_ffn, dec_layers,
      channels (the middle convolution's width), kernels [k0, k1, k2], strides [s0, s1, s2],
      max_pos, words (ordinary pieces before the special ones), rotary (the partial rotary factor),
      theta, pad (pad_head_dim_to_multiple_of), eos (another end-of-stream id), scripted (a piece:
      the decoder says that piece after the start token and then ends, or "</s>" to end at once:
      its blocks add nothing, and the token embedding makes the start token lead to the piece and
      the piece to the end of stream, each by a clear margin), loop (true: the scripted piece leads
      to itself instead, up to the position cap), seed, and the test variations of
      tools/parakeet/reference.py (kv_override, drop_kv, drop_tensors, retype).
  reference.py run MODEL.gguf SAMPLES.f32 OUT.txt
      the encoder over the float32 samples, every decoder layer's cross keys and values, the greedy
      tokens up to the position cap, and the log-probabilities of every position of the decoded
      sequence (the start token and the tokens, at most the cap). OUT holds "T D L V P n", the n
      tokens, then the encoder output (T rows of D), the cross keys and values (L x T rows of D
      each) and the log-probabilities (P rows of V), one line each.

The vocabulary is the ordinary pieces, then "<pad>", "<s>" (the start and bos token) and "</s>" (the
end of stream); the reference ignores head padding, which changes nothing but the engine's layout.
"""
import pathlib
import sys

import numpy as np


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "whisper"))
import family_reference  # noqa: E402
from whisper_test_model import gelu  # noqa: E402


cohere = family_reference.load("cohere")
parakeet = cohere.parakeet
write_test_model = parakeet.write_test_model


def vocabulary(cfg):
    return parakeet.token_pieces(cfg.get("words", 20)) + ["<pad>", "<s>", "</s>"]


def make(cfg, out):
    rng = np.random.default_rng(cfg.get("seed", 1))
    d, nh, f = cfg["d_model"], cfg["n_heads"], cfg["ffn"]
    dh, df = cfg.get("dec_heads", nh), cfg["dec_ffn"]
    c1 = cfg.get("channels", 2 * d)
    k, s = cfg.get("kernels", [127, 7, 3]), cfg.get("strides", [64, 3, 2])
    vocab = vocabulary(cfg)
    v = len(vocab)
    words = cfg.get("words", 20)
    wtype = cfg.get("type", "F32")
    ktype = "F32" if wtype == "F32" else "F16"
    tensors = []

    def add(name, ne, kind, scale=None, values=None):
        n = int(np.prod(ne))
        if values is None:
            fan_in = ne[0] * (ne[1] if kind == "K" and len(ne) == 3 else 1) if kind != "V" else 1
            sc = scale if scale is not None else 1.0 / np.sqrt(fan_in)
            values = rng.standard_normal(n) * sc
        ttype = {"W": wtype, "K": ktype, "V": "F32"}[kind]
        if ttype == "Q8_0" and ne[0] % 32 != 0:
            ttype = "F16"
        tensors.append({"name": name, "type": ttype, "ne": list(ne), "values": [float(x) for x in np.ravel(values)]})

    def vec(name, n, base=0.0, scale=0.1):
        add(name, [n], "V", values=base + rng.standard_normal(n) * scale)

    add("enc.conv.0.weight", [k[0], 1, d], "K", scale=1.0 / np.sqrt(k[0]) * 4.0)
    add("enc.conv.1.weight", [k[1], d, c1], "K")
    vec("enc.conv.1.bias", c1)
    add("enc.conv.2.weight", [k[2], c1, d], "K")
    vec("enc.conv.2.bias", d)
    vec("enc.conv.norm.weight", d, base=1.0)
    vec("enc.conv.norm.bias", d)
    vec("enc.final_norm.weight", d, base=1.0)
    for layer in range(cfg["n_layers"]):
        b = f"enc.blocks.{layer}."
        vec(b + "norm_attn.weight", d, base=1.0)
        for nm in ("q", "k", "v", "out"):
            add(b + "attn." + nm + ".weight", [d, d], "W")
        vec(b + "norm_ffn.weight", d, base=1.0)
        add(b + "ffn.fc1.weight", [d, f], "W")
        vec(b + "ffn.fc1.bias", f)
        add(b + "ffn.fc2.weight", [f, d], "W")
        vec(b + "ffn.fc2.bias", d)
    add("dec.token_embd.weight", [d, v], "W", scale=0.3)
    vec("dec.final_norm.weight", d, base=1.0)
    for layer in range(cfg["dec_layers"]):
        b = f"dec.blocks.{layer}."
        for part, attn in (("norm_self", "self_attn"), ("norm_cross", "cross_attn")):
            vec(b + part + ".weight", d, base=1.0)
            for nm in ("q", "k", "v", "out"):
                add(b + attn + "." + nm + ".weight", [d, d], "W")
        vec(b + "norm_ffn.weight", d, base=1.0)
        add(b + "ffn.fc1.weight", [d, 2 * df], "W")
        vec(b + "ffn.fc1.bias", 2 * df)
        add(b + "ffn.fc2.weight", [df, d], "W")
        vec(b + "ffn.fc2.bias", d)
    if "scripted" in cfg:
        script(tensors, vocab, d, cfg["scripted"], cfg.get("loop", False))
    e_, d_, m_ = "stt.moonshine.encoder.", "stt.moonshine.decoder.", "stt.moonshine."
    kv = [
        ["general.architecture", "string", "moonshine"],
        [e_ + "n_layers", "uint32", cfg["n_layers"]], [e_ + "d_model", "uint32", d], [e_ + "n_heads", "uint32", nh],
        [e_ + "n_kv_heads", "uint32", nh], [e_ + "ffn_dim", "uint32", f], [e_ + "activation", "string", "gelu"],
        [d_ + "n_layers", "uint32", cfg["dec_layers"]], [d_ + "d_model", "uint32", d], [d_ + "n_heads", "uint32", dh],
        [d_ + "n_kv_heads", "uint32", dh], [d_ + "ffn_dim", "uint32", df], [d_ + "activation", "string", "silu"],
        [d_ + "vocab_size", "uint32", v], [d_ + "max_position_embeddings", "uint32", cfg.get("max_pos", 64)],
        [d_ + "tie_word_embeddings", "bool", True],
        [m_ + "bos_token_id", "uint32", words + 1], [m_ + "eos_token_id", "uint32", cfg.get("eos", words + 2)],
        [m_ + "pad_token_id", "uint32", words], [m_ + "decoder_start_token_id", "uint32", words + 1],
        [m_ + "partial_rotary_factor", "float32", cfg.get("rotary", 0.9)],
        [m_ + "rope_theta", "float32", cfg.get("theta", 10000.0)], [m_ + "attention_bias", "bool", False],
        [m_ + "pad_head_dim_to_multiple_of", "uint32", cfg.get("pad", 0)],
        [m_ + "conv_stem.channels", "uint32_array", [d, c1, d]],
        [m_ + "conv_stem.kernel_sizes", "uint32_array", k], [m_ + "conv_stem.strides", "uint32_array", s],
        [m_ + "conv_stem.groupnorm_num_groups", "uint32", 1], [m_ + "conv_stem.groupnorm_eps", "float32", 1e-5],
        ["stt.frontend.type", "string", "raw"], ["stt.frontend.sample_rate", "uint32", 16000],
        ["tokenizer.ggml.model", "string", "bpe"],
        ["tokenizer.ggml.tokens", "string_array", vocab],
        ["tokenizer.ggml.bos_token_id", "uint32", words + 1],
        ["tokenizer.ggml.eos_token_id", "uint32", words + 2],
    ]
    kv, tensors = parakeet.apply_variations(cfg, kv, tensors)
    write_test_model.write({"kv": kv, "tensors": tensors}, out)


def script(tensors, vocab, d, piece, loop):
    """Zero every decoder block's output and make the final norm one, so that the head scores each
    id by its embedding against the input token's. With q1, q2 orthogonal with zero mean, the start
    token gets q1 / 2, `piece` q1 + q2 (q1 when it loops) and the end of stream 4 q2 - q1, every
    other id none: the start token scores `piece` highest, and `piece` the end of stream (or
    itself). A "</s>" piece gets q1: the start token leads straight to the end of stream."""
    by_name = {t["name"]: t for t in tensors}
    for t in tensors:
        n = t["name"]
        if n.startswith("dec.blocks.") and any(n.endswith(s) for s in (
                "self_attn.out.weight", "cross_attn.out.weight", "ffn.fc2.weight", "ffn.fc2.bias")):
            t["values"] = [0.0] * len(t["values"])
    by_name["dec.final_norm.weight"]["values"] = [1.0] * d
    q1, q2 = np.zeros(d), np.zeros(d)
    q1[0], q1[1], q2[2], q2[3] = 1.0, -1.0, 1.0, -1.0
    e = np.zeros((len(vocab), d))
    e[vocab.index("<s>")] = 0.5 * q1
    if piece == "</s>":
        e[vocab.index("</s>")] = q1
    else:
        e[vocab.index(piece)] = q1 if loop else q1 + q2
        e[vocab.index("</s>")] = 4 * q2 - q1
    by_name["dec.token_embd.weight"]["values"] = [float(x) for x in e.ravel()]


def norm(x, w):
    return parakeet.layer_norm(x, w, 0.0)


def conv(x, w, stride):
    """x [C_in, T], w [C_out, C_in, K], no padding -> [C_out, T_out]."""
    k = w.shape[2]
    t_out = (x.shape[1] - k) // stride + 1
    cols = np.stack([x[:, t * stride:t * stride + k].reshape(-1) for t in range(t_out)])
    return (cols @ w.reshape(w.shape[0], -1).T).T


def rope(x, heads, rd, theta, positions):
    """ggml's mode 0 over the first rd dimensions of each head: the pairs (2i, 2i + 1) turned by
    position x theta^(-2i / rd)."""
    n, width = x.shape
    hd = width // heads
    y = x.reshape(n, heads, hd).copy()
    i = np.arange(rd // 2)
    angle = positions[:, None] * theta ** (-2.0 * i / rd)[None, :]
    c, s = np.cos(angle)[:, None, :], np.sin(angle)[:, None, :]
    a, b = y[:, :, 0:rd:2].copy(), y[:, :, 1:rd:2].copy()
    y[:, :, 0:rd:2] = a * c - b * s
    y[:, :, 1:rd:2] = a * s + b * c
    return y.reshape(n, width)


def rotary_dims(kv, side):
    hd = kv[f"stt.moonshine.{side}.d_model"] // kv[f"stt.moonshine.{side}.n_heads"]
    return int(hd * np.float32(kv.get("stt.moonshine.partial_rotary_factor", 0.9))) & ~1


def encoder(wt, samples):
    kv = wt.kv
    s = kv["stt.moonshine.conv_stem.strides"]
    heads = kv["stt.moonshine.encoder.n_heads"]
    theta = kv.get("stt.moonshine.rope_theta", 10000.0)
    rd = rotary_dims(kv, "encoder")
    x = np.tanh(conv(samples[None, :], wt("enc.conv.0.weight"), s[0]))
    g = (x - x.mean()) / np.sqrt(x.var() + kv.get("stt.moonshine.conv_stem.groupnorm_eps", 1e-5))
    x = g * wt("enc.conv.norm.weight")[:, None] + wt("enc.conv.norm.bias")[:, None]
    x = gelu(conv(x, wt("enc.conv.1.weight"), s[1]) + wt("enc.conv.1.bias")[:, None])
    x = gelu(conv(x, wt("enc.conv.2.weight"), s[2]) + wt("enc.conv.2.bias")[:, None]).T
    pos = np.arange(x.shape[0], dtype=np.float64)
    for layer in range(kv["stt.moonshine.encoder.n_layers"]):
        b = f"enc.blocks.{layer}."
        h = norm(x, wt(b + "norm_attn.weight"))
        q = rope(h @ wt(b + "attn.q.weight").T, heads, rd, theta, pos)
        k = rope(h @ wt(b + "attn.k.weight").T, heads, rd, theta, pos)
        x = x + cohere.attention(q, k, h @ wt(b + "attn.v.weight").T, heads) @ wt(b + "attn.out.weight").T
        h = norm(x, wt(b + "norm_ffn.weight"))
        h = gelu(h @ wt(b + "ffn.fc1.weight").T + wt(b + "ffn.fc1.bias"))
        x = x + h @ wt(b + "ffn.fc2.weight").T + wt(b + "ffn.fc2.bias")
    return norm(x, wt("enc.final_norm.weight"))


def decoder_logits(wt, ids, cross):
    """Raw logits of every position of the token sequence, over the cross keys and values."""
    kv = wt.kv
    heads = kv["stt.moonshine.decoder.n_heads"]
    theta = kv.get("stt.moonshine.rope_theta", 10000.0)
    states = decoder_states(wt, ids, cross, heads, rotary_dims(kv, "decoder"), theta)
    return states @ wt("dec.token_embd.weight").T


def decoder_states(wt, ids, cross, heads, rd, theta):
    """The decoder's final-normed states of every position of the token sequence, over the cross keys
    and values, with rd rotary dimensions of base theta."""
    n = len(ids)
    pos = np.arange(n, dtype=np.float64)
    x = wt("dec.token_embd.weight")[ids]
    causal = np.tril(np.ones((n, n), dtype=bool))
    for layer, (ck, cv) in enumerate(cross):
        b = f"dec.blocks.{layer}."
        h = norm(x, wt(b + "norm_self.weight"))
        q = rope(h @ wt(b + "self_attn.q.weight").T, heads, rd, theta, pos)
        k = rope(h @ wt(b + "self_attn.k.weight").T, heads, rd, theta, pos)
        o = cohere.attention(q, k, h @ wt(b + "self_attn.v.weight").T, heads, causal)
        x = x + o @ wt(b + "self_attn.out.weight").T
        h = norm(x, wt(b + "norm_cross.weight"))
        x = x + cohere.attention(h @ wt(b + "cross_attn.q.weight").T, ck, cv, heads) @ wt(b + "cross_attn.out.weight").T
        h = norm(x, wt(b + "norm_ffn.weight")) @ wt(b + "ffn.fc1.weight").T + wt(b + "ffn.fc1.bias")
        half = h.shape[1] // 2
        x = x + (parakeet.silu(h[:, half:]) * h[:, :half]) @ wt(b + "ffn.fc2.weight").T + wt(b + "ffn.fc2.bias")
    return norm(x, wt("dec.final_norm.weight"))


def greedy(wt, cross):
    kv = wt.kv
    eos = kv["stt.moonshine.eos_token_id"]
    cap = kv["stt.moonshine.decoder.max_position_embeddings"]
    seq = [kv["stt.moonshine.decoder_start_token_id"]]
    last = int(np.argmax(decoder_logits(wt, seq, cross)[-1]))
    out = [] if last == eos else [last]
    while last != eos and len(seq) < cap:
        seq.append(last)
        last = int(np.argmax(decoder_logits(wt, seq, cross)[-1]))
        if last != eos:
            out.append(last)
    return out


def run(model, samples_path, out):
    wt = parakeet.Weights(model)
    samples = np.fromfile(samples_path, dtype=np.float32).astype(np.float64)
    x = encoder(wt, samples)
    layers = wt.kv["stt.moonshine.decoder.n_layers"]
    cross = [(x @ wt(f"dec.blocks.{i}.cross_attn.k.weight").T, x @ wt(f"dec.blocks.{i}.cross_attn.v.weight").T)
             for i in range(layers)]
    tokens = greedy(wt, cross)
    cap = wt.kv["stt.moonshine.decoder.max_position_embeddings"]
    seq = ([wt.kv["stt.moonshine.decoder_start_token_id"]] + tokens)[:cap]
    write_run(out, [x.shape[0], x.shape[1], layers], tokens, seq, decoder_logits(wt, seq, cross), cross, [x])


def write_run(out, sizes, tokens, seq, z, cross, rows):
    """The run file: `sizes`, the width of the sequence's logits z, its length and the tokens'
    count; the tokens; then a line each for `rows`, the cross keys, the cross values and the
    log-softmax of z."""
    m = z.max(-1, keepdims=True)
    z = z - m - np.log(np.exp(z - m).sum(-1, keepdims=True))
    with open(out, "w") as f:
        f.write(" ".join(str(n) for n in sizes + [z.shape[1], len(seq), len(tokens)]) + "\n")
        f.write(" ".join(str(t) for t in tokens) + "\n")
        for block in rows + [np.stack([k for k, _ in cross]), np.stack([v for _, v in cross]), z]:
            f.write(" ".join(f"{v:.9g}" for v in np.ravel(block)) + "\n")


def main(argv):
    if family_reference.make_command(argv, make):
        return 0
    if len(argv) == 5 and argv[1] == "run":
        run(argv[2], argv[3], argv[4])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
