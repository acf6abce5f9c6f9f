#!/usr/bin/python3
"""An independent numpy implementation of the streaming Moonshine model (the embedder over raw
samples: per-frame normalisation, asinh compression, a linear layer and two causal convolutions;
the encoder whose self-attention each layer restricts to a sliding window; the adapter's absolute
positions and projection; the rotary decoder with its gated feed-forward, cross-attention and
separate output head, decoded greedily under the generation cap), for checking the engine.

  reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
      writes each model with random weights; CONFIG names the geometry: type (matrix type "F32",
      "F16", "Q8_0"), d_model, n_heads, head_dim (default d_model / n_heads), ffn, n_layers,
      windows (one [left, right] per encoder layer, default [3, 2] each), frame_len, dec_d_model
      (default d_model), dec_heads, dec_ffn, dec_layers, proj (the adapter's projection; needed when
      the widths differ), max_pos, words (ordinary pieces before the special ones), rotary (the
      partial rotary factor), theta, pad (pad_head_dim_to_multiple_of), forced (the decoder's final
      norm weight zero: every step scores all ids alike and picks id 0, never the end of stream),
      scripted (a piece the decoder says after the start token before it ends, as in
      tools/moonshine/reference.py, the output head a copy of the token embedding), seed, and the test variations of tools/parakeet/reference.py (kv_override, drop_kv,
      drop_tensors, retype).
  reference.py run MODEL.gguf SAMPLES.f32 OUT.txt
      the samples (right-padded with zeros to a multiple of frame_len) through the encoder, the
      adapter from position 0, every decoder layer's cross keys and values, the greedy tokens up to
      the generation cap, and the log-probabilities of every position of the decoded sequence (the
      start token and the tokens, at most the cap). OUT holds "T D Dd L V P n", the n tokens, then
      the encoder output (T rows of D), the adapted frames (T rows of Dd), the cross keys and values
      (L x T rows of Dd each) and the log-probabilities (P rows of V), one line each.

The vocabulary is the ordinary pieces, then "<pad>", "<s>" (the start and bos token) and "</s>" (the
end of stream); the reference ignores head padding, which changes nothing but the engine's layout.
"""
import pathlib
import sys

import numpy as np


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import family_reference  # noqa: E402

moonshine = family_reference.load("moonshine")
cohere, parakeet, gelu = moonshine.cohere, moonshine.parakeet, moonshine.gelu
norm, conv = moonshine.norm, moonshine.conv

PREFIX = "stt.moonshine_streaming."


def make(cfg, out):
    rng = np.random.default_rng(cfg.get("seed", 1))
    d, nh, f = cfg["d_model"], cfg["n_heads"], cfg["ffn"]
    hd = cfg.get("head_dim", d // nh)
    a = nh * hd
    layers = cfg["n_layers"]
    windows = cfg.get("windows", [[3, 2]] * layers)
    fl = cfg.get("frame_len", 80)
    dd = cfg.get("dec_d_model", d)
    dh, df = cfg.get("dec_heads", nh), cfg["dec_ffn"]
    words = cfg.get("words", 20)
    vocab = parakeet.token_pieces(words) + ["<pad>", "<s>", "</s>"]
    v = len(vocab)
    max_pos = cfg.get("max_pos", 64)
    proj = cfg.get("proj", False)
    wtype = cfg.get("type", "F32")
    ktype = "F32" if wtype == "F32" else "F16"
    tensors = []

    def add(name, ne, kind, scale=None, values=None):
        n = int(np.prod(ne))
        if values is None:
            fan_in = ne[0] * (ne[1] if kind == "K" else 1) if kind != "V" else 1
            values = rng.standard_normal(n) * (scale if scale is not None else 1.0 / np.sqrt(fan_in))
        ttype = {"W": wtype, "K": ktype, "V": "F32"}[kind]
        if ttype == "Q8_0" and ne[0] % 32 != 0:
            ttype = "F16"
        tensors.append({"name": name, "type": ttype, "ne": list(ne), "values": [float(x) for x in np.ravel(values)]})

    def vec(name, n, base=0.0, scale=0.1):
        add(name, [n], "V", values=base + rng.standard_normal(n) * scale)

    add("enc.embedder.comp.log_k", [1], "V", values=[0.5])
    add("enc.embedder.linear.weight", [fl, d], "W")
    add("enc.embedder.conv1.weight", [5, d, 2 * d], "K")
    vec("enc.embedder.conv1.bias", 2 * d)
    add("enc.embedder.conv2.weight", [5, 2 * d, d], "K")
    vec("enc.embedder.conv2.bias", d)
    vec("enc.final_norm.weight", d, base=1.0)
    for layer in range(layers):
        b = f"enc.blocks.{layer}."
        vec(b + "norm_attn.weight", d, base=1.0)
        for nm in ("q", "k", "v"):
            add(b + "attn." + nm + ".weight", [d, a], "W")
        add(b + "attn.out.weight", [a, d], "W")
        vec(b + "norm_ffn.weight", d, base=1.0)
        add(b + "ffn.fc1.weight", [d, f], "W")
        vec(b + "ffn.fc1.bias", f)
        add(b + "ffn.fc2.weight", [f, d], "W")
        vec(b + "ffn.fc2.bias", d)
    add("adapter.pos_emb.weight", [d, max_pos], "W", scale=0.5)
    if proj:
        add("adapter.proj.weight", [d, dd], "W")
    add("dec.token_embd.weight", [dd, v], "W", scale=0.3)
    add("dec.final_norm.weight", [dd], "V",
        values=np.zeros(dd) if cfg.get("forced") else 1.0 + rng.standard_normal(dd) * 0.1)
    add("dec.lm_head.weight", [dd, v], "W", scale=0.5)
    for layer in range(cfg["dec_layers"]):
        b = f"dec.blocks.{layer}."
        for part, attn in (("norm_self", "self_attn"), ("norm_cross", "cross_attn")):
            vec(b + part + ".weight", dd, base=1.0)
            for nm in ("q", "k", "v", "out"):
                add(b + attn + "." + nm + ".weight", [dd, dd], "W")
        vec(b + "norm_ffn.weight", dd, base=1.0)
        add(b + "ffn.fc1.weight", [dd, 2 * df], "W")
        vec(b + "ffn.fc1.bias", 2 * df)
        add(b + "ffn.fc2.weight", [df, dd], "W")
        vec(b + "ffn.fc2.bias", dd)
    if "scripted" in cfg:
        moonshine.script(tensors, vocab, dd, cfg["scripted"], False)
        by_name = {t["name"]: t for t in tensors}
        by_name["dec.lm_head.weight"]["values"] = list(by_name["dec.token_embd.weight"]["values"])
    e_, d_, m_ = PREFIX + "encoder.", PREFIX + "decoder.", PREFIX
    kv = [
        ["general.architecture", "string", "moonshine_streaming"],
        [e_ + "n_layers", "uint32", layers], [e_ + "d_model", "uint32", d], [e_ + "n_heads", "uint32", nh],
        [e_ + "n_kv_heads", "uint32", nh], [e_ + "head_dim", "uint32", hd], [e_ + "ffn_dim", "uint32", f],
        [e_ + "activation", "string", "gelu"], [e_ + "frame_ms", "float32", fl / 16.0],
        [e_ + "frame_len", "uint32", fl],
        [e_ + "sliding_windows", "uint32_array", [x for w in windows for x in w]],
        [d_ + "n_layers", "uint32", cfg["dec_layers"]], [d_ + "d_model", "uint32", dd], [d_ + "n_heads", "uint32", dh],
        [d_ + "n_kv_heads", "uint32", dh], [d_ + "head_dim", "uint32", dd // dh], [d_ + "ffn_dim", "uint32", df],
        [d_ + "activation", "string", "silu"], [d_ + "vocab_size", "uint32", v],
        [d_ + "max_position_embeddings", "uint32", max_pos], [d_ + "tie_word_embeddings", "bool", False],
        [m_ + "bos_token_id", "uint32", words + 1], [m_ + "eos_token_id", "uint32", words + 2],
        [m_ + "pad_token_id", "uint32", words], [m_ + "decoder_start_token_id", "uint32", words + 1],
        [m_ + "partial_rotary_factor", "float32", cfg.get("rotary", 0.8)],
        [m_ + "rope_theta", "float32", cfg.get("theta", 10000.0)], [m_ + "attention_bias", "bool", False],
        [m_ + "pad_head_dim_to_multiple_of", "uint32", cfg.get("pad", 0)],
        [m_ + "cmvn_eps", "float32", 1e-6], [m_ + "encoder_hidden_size", "uint32", d],
        [m_ + "adapter_has_proj", "bool", proj],
        ["stt.frontend.type", "string", "raw"], ["stt.frontend.sample_rate", "uint32", 16000],
        ["stt.capability.streaming", "bool", True],
        ["tokenizer.ggml.model", "string", "bpe"],
        ["tokenizer.ggml.tokens", "string_array", vocab],
        ["tokenizer.ggml.bos_token_id", "uint32", words + 1],
        ["tokenizer.ggml.eos_token_id", "uint32", words + 2],
    ]
    kv, tensors = parakeet.apply_variations(cfg, kv, tensors)
    parakeet.write_test_model.write({"kv": kv, "tensors": tensors}, out)


def causal(x, w, b):
    """x [C_in, T] with 4 zero frames before it, the width-5 kernel at stride 2, plus the bias."""
    return conv(np.concatenate([np.zeros((x.shape[0], 4)), x], axis=1), w, 2) + b[:, None]


def encoder(wt, samples):
    kv = wt.kv
    fl = kv[PREFIX + "encoder.frame_len"]
    heads = kv[PREFIX + "encoder.n_heads"]
    windows = kv[PREFIX + "encoder.sliding_windows"]
    x = samples.reshape(-1, fl)
    x = (x - x.mean(-1, keepdims=True)) / np.sqrt(x.var(-1, keepdims=True) + kv.get(PREFIX + "cmvn_eps", 1e-6))
    x = np.arcsinh(np.exp(wt("enc.embedder.comp.log_k")[0]) * x)
    x = parakeet.silu(x @ wt("enc.embedder.linear.weight").T).T
    x = parakeet.silu(causal(x, wt("enc.embedder.conv1.weight"), wt("enc.embedder.conv1.bias")))
    x = causal(x, wt("enc.embedder.conv2.weight"), wt("enc.embedder.conv2.bias")).T
    t = x.shape[0]
    q_idx, k_idx = np.arange(t)[:, None], np.arange(t)[None, :]
    for layer in range(kv[PREFIX + "encoder.n_layers"]):
        b = f"enc.blocks.{layer}."
        left, right = windows[2 * layer], windows[2 * layer + 1]
        allowed = (q_idx - left < k_idx) & (k_idx < q_idx + right)
        h = norm(x, wt(b + "norm_attn.weight"))
        q, k, v = (h @ wt(b + "attn." + nm + ".weight").T for nm in ("q", "k", "v"))
        x = x + cohere.attention(q, k, v, heads, allowed) @ wt(b + "attn.out.weight").T
        h = gelu(norm(x, wt(b + "norm_ffn.weight")) @ wt(b + "ffn.fc1.weight").T + wt(b + "ffn.fc1.bias"))
        x = x + h @ wt(b + "ffn.fc2.weight").T + wt(b + "ffn.fc2.bias")
    return norm(x, wt("enc.final_norm.weight"))


def adapter(wt, x):
    y = x + wt("adapter.pos_emb.weight")[np.arange(x.shape[0])]
    return y @ wt("adapter.proj.weight").T if wt.kv.get(PREFIX + "adapter_has_proj", False) else y


def decoder_logits(wt, ids, cross):
    """Raw logits of every position of the token sequence, over the cross keys and values."""
    kv = wt.kv
    heads = kv[PREFIX + "decoder.n_heads"]
    theta = kv.get(PREFIX + "rope_theta", 10000.0)
    rd = int(kv[PREFIX + "decoder.head_dim"] * np.float32(kv.get(PREFIX + "partial_rotary_factor", 0.8))) & ~1
    return moonshine.decoder_states(wt, ids, cross, heads, rd, theta) @ wt("dec.lm_head.weight").T


def generation_cap(kv, frames):
    cap = frames * 4 * kv[PREFIX + "encoder.frame_len"] * 13 // 32000 + 24
    max_pos = kv[PREFIX + "decoder.max_position_embeddings"]
    return max_pos if cap < 1 or cap >= max_pos else cap


def greedy(wt, cross, cap):
    eos = wt.kv[PREFIX + "eos_token_id"]
    seq = [wt.kv[PREFIX + "decoder_start_token_id"]]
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
    kv = wt.kv
    samples = np.fromfile(samples_path, dtype=np.float32).astype(np.float64)
    fl = kv[PREFIX + "encoder.frame_len"]
    samples = np.concatenate([samples, np.zeros(-len(samples) % fl)])
    x = encoder(wt, samples)
    y = adapter(wt, x)
    layers = kv[PREFIX + "decoder.n_layers"]
    cross = [(y @ wt(f"dec.blocks.{i}.cross_attn.k.weight").T, y @ wt(f"dec.blocks.{i}.cross_attn.v.weight").T)
             for i in range(layers)]
    cap = generation_cap(kv, x.shape[0])
    tokens = greedy(wt, cross, cap)
    seq = ([kv[PREFIX + "decoder_start_token_id"]] + tokens)[:cap]
    moonshine.write_run(out, [x.shape[0], x.shape[1], y.shape[1], layers], tokens, seq, decoder_logits(wt, seq, cross),
                        cross, [x, y])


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
