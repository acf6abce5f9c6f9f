#!/usr/bin/python3
"""An independent numpy implementation of realtime Voxtral (the causal convolution stem, the rotary
sliding-window encoder with SwiGLU feed-forwards, the projector that stacks consecutive frames into
audio embeddings, and the decoder-only language model of tools/causal_lm/reference.py whose every
position adds one audio embedding to its token embedding, with feed-forward norms conditioned on the
delay and the token embedding as its head), for checking the engine.

  reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
      writes each model with random F32 weights; CONFIG names the geometry: d_model, heads, ffn,
      layers, mels, window (the encoder's sliding window), downsample, per_tok
      (audio_length_per_tok), hidden, dec_heads, kv_heads, head_dim, inter, dec_layers, ada,
      max_positions, dec_window, delay, gain, seed; chain {piece: piece}: the forced chains of
      tools/causal_lm/reference.py (hidden must hold the vocabulary) with the audio and the time
      conditioning silenced; and the test variations of tools/parakeet/reference.py (kv_override,
      drop_kv, drop_tensors, retype). The vocabulary is PIECES below; id 32 is the streaming pad.
  reference.py run MODEL.gguf FEATURES.f32 N_FRAMES DELAY OUT.txt
      the features (num_mel_bins rows of N_FRAMES float32 values) through the encoder and the
      projector, the prompt (bos and 32 + DELAY streaming pads) with its audio rows, the logits of
      its last position and greedy decoding until eos or the last audio embedding. OUT: "N H V L T D
      n", the n tokens, the audio embeddings (N rows of H), the prefill logits (V values), the
      delay-conditioned feed-forward norms (L rows of H) and the encoder output (T rows of D).
"""
import math
import pathlib
import sys

import numpy as np


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import family_reference  # noqa: E402

parakeet = family_reference.load("parakeet")
causal_lm = family_reference.load("causal_lm")
write_test_model = parakeet.write_test_model

# Ids 0 .. 32 are control pieces: unknown, bos, eos, reserved ones, and the streaming pad at 32.
SPECIALS = ["<unk>", "<s>", "</s>"] + [f"[CTRL{i}]" for i in range(3, 32)] + ["[STREAMING_PAD]"]
# Printable ASCII stands for itself in byte-level pieces; "\u0120", "\u0109" and "\u010a" are a
# blank, a tab and a line feed.
PIECES = SPECIALS + [chr(c) for c in range(0x21, 0x7F)] + ["\u0120", "\u0109", "\u010a"]
ID = {p: i for i, p in enumerate(PIECES)}
LEFT_PAD = 32


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def make(cfg, out):
    rng = np.random.default_rng(cfg.get("seed", 1))
    d, heads, ffn, n_layers = cfg.get("d_model", 16), cfg.get("heads", 2), cfg.get("ffn", 24), cfg.get("layers", 2)
    mels, ds, per_tok = cfg.get("mels", 16), cfg.get("downsample", 2), cfg.get("per_tok", 4)
    h, inter, dec_layers = cfg.get("hidden", 32), cfg.get("inter", 48), cfg.get("dec_layers", 2)
    dec_heads, kv_heads, hd = cfg.get("dec_heads", 4), cfg.get("kv_heads", 2), cfg.get("head_dim", 8)
    ada = cfg.get("ada", 8)
    gain = cfg.get("gain", 8.0)
    v = len(PIECES)
    ehd = d // heads
    tensors = []

    def add(name, ne, kind, values=None, scale=None):
        if values is None:
            s = scale if scale is not None else 1.0 / np.sqrt(ne[0] if kind == "W" else 1)
            values = rng.standard_normal(int(np.prod(ne))) * s
        tensors.append({"name": name, "type": "F32", "ne": list(ne), "values": [float(x) for x in np.ravel(values)]})

    def vec(name, n, base=0.0, scale=0.1):
        add(name, [n], "V", values=base + rng.standard_normal(n) * scale)

    add("enc.conv.0.weight", [3, mels, d], "C", scale=1.0 / np.sqrt(3 * mels))
    vec("enc.conv.0.bias", d)
    add("enc.conv.1.weight", [3, d, d], "C", scale=1.0 / np.sqrt(3 * d))
    vec("enc.conv.1.bias", d)
    vec("enc.final_norm.weight", d, base=1.0)
    for i in range(n_layers):
        b = f"enc.blocks.{i}."
        vec(b + "norm_attn.weight", d, base=1.0)
        add(b + "attn.q.weight", [d, heads * ehd], "W")
        vec(b + "attn.q.bias", heads * ehd)
        add(b + "attn.k.weight", [d, heads * ehd], "W")
        add(b + "attn.v.weight", [d, heads * ehd], "W")
        vec(b + "attn.v.bias", heads * ehd)
        add(b + "attn.out.weight", [heads * ehd, d], "W")
        vec(b + "attn.out.bias", d)
        vec(b + "norm_ffn.weight", d, base=1.0)
        add(b + "ffn.gate.weight", [d, ffn], "W")
        add(b + "ffn.up.weight", [d, ffn], "W")
        add(b + "ffn.down.weight", [ffn, d], "W")
        vec(b + "ffn.down.bias", d)
    add("proj.linear_1.weight", [d * ds, h], "W")
    add("proj.linear_2.weight", [h, h], "W")
    add("dec.token_embd.weight", [h, v], "W", scale=1.0)
    causal_lm.add_layers(add, vec, h, dec_heads, kv_heads, hd, inter, dec_layers, gain, qk_norm=False)
    for i in range(dec_layers):
        add(f"dec.blocks.{i}.ada.linear_1.weight", [h, ada], "W")
        add(f"dec.blocks.{i}.ada.linear_2.weight", [ada, h], "W", scale=0.3 / np.sqrt(ada))
    theta = 10000.0
    add("dec.time_embed.inv_freq", [h // 2], "V", values=theta ** (-np.arange(h // 2) * 2.0 / h))
    by_name = {t["name"]: t for t in tensors}
    if "chain" in cfg:
        causal_lm.chain(tensors, {ID[a]: ID[b] for a, b in cfg["chain"].items()}, h, v, inter, dec_layers)
        # The tokens alone decide: no audio in the inputs, no delay in the norms.
        by_name["proj.linear_2.weight"]["values"] = [0.0] * (h * h)
        for i in range(dec_layers):
            by_name[f"dec.blocks.{i}.ada.linear_2.weight"]["values"] = [0.0] * (ada * h)
    if cfg.get("zero_final_norm"):
        by_name["dec.output_norm.weight"]["values"] = [0.0] * h

    e, q, t, f = "stt.voxtral_realtime.encoder.", "stt.voxtral_realtime.decoder.", "stt.voxtral_realtime.time.", \
        "stt.frontend."
    kv = [["general.architecture", "string", "voxtral_realtime"],
          [e + "n_layers", "uint32", n_layers], [e + "d_model", "uint32", d], [e + "n_heads", "uint32", heads],
          [e + "n_kv_heads", "uint32", heads], [e + "head_dim", "uint32", ehd], [e + "ffn_dim", "uint32", ffn],
          [e + "num_mel_bins", "uint32", mels], [e + "max_position_embeddings", "uint32", 8192],
          [e + "sliding_window", "uint32", cfg.get("window", 24)], [e + "rope_theta", "float32", 10000.0],
          [e + "rms_norm_eps", "float32", 1e-5], [e + "hidden_act", "string", "silu"],
          ["stt.voxtral_realtime.projector.downsample_factor", "uint32", ds],
          ["stt.voxtral_realtime.projector.input_dim", "uint32", d * ds],
          ["stt.voxtral_realtime.projector.hidden_act", "string", "gelu"],
          ["stt.voxtral_realtime.projector.audio_length_per_tok", "uint32", per_tok],
          [q + "n_layers", "uint32", dec_layers], [q + "hidden_size", "uint32", h],
          [q + "intermediate_size", "uint32", inter], [q + "n_heads", "uint32", dec_heads],
          [q + "n_kv_heads", "uint32", kv_heads], [q + "head_dim", "uint32", hd], [q + "hidden_act", "string", "silu"],
          [q + "rms_norm_eps", "float32", 1e-5], [q + "rope_theta", "float32", 1e6],
          [q + "sliding_window", "uint32", cfg.get("dec_window", 8192)],
          [q + "max_position_embeddings", "uint32", cfg.get("max_positions", 32768)],
          [q + "vocab_size", "uint32", v],
          [t + "default_num_delay_tokens", "uint32", cfg.get("delay", 2)], [t + "embed_theta", "float32", theta],
          [t + "embed_dim", "uint32", h], [t + "ada_hidden", "uint32", ada],
          [f + "type", "string", "mel"], [f + "num_mels", "uint32", mels], [f + "sample_rate", "uint32", 16000],
          [f + "n_fft", "uint32", 400], [f + "win_length", "uint32", 400], [f + "hop_length", "uint32", 160],
          [f + "window", "string", "hann_periodic"], [f + "normalize", "string", "global"],
          [f + "global_log_mel_max", "float32", 1.5],
          [f + "dither", "float32", 0.0], [f + "pre_emphasis", "float32", 0.0], [f + "f_min", "float32", 0.0],
          [f + "f_max", "float32", 8000.0],
          ["tokenizer.ggml.model", "string", "gpt2"], ["tokenizer.ggml.pre", "string", "gpt2"],
          ["tokenizer.ggml.tokens", "string_array", PIECES],
          ["tokenizer.ggml.token_type", "int32_array", [3 if p in SPECIALS else 1 for p in PIECES]],
          ["tokenizer.ggml.merges", "string_array", []],
          ["tokenizer.ggml.bos_token_id", "uint32", ID["<s>"]],
          ["tokenizer.ggml.eos_token_id", "uint32", ID["</s>"]]]
    kv, tensors = parakeet.apply_variations(cfg, kv, tensors)
    write_test_model.write({"kv": kv, "tensors": tensors}, out)


def causal_conv(x, w, b, stride, pad):
    """x [C_in, T], w [C_out, C_in, 3], `pad` zero frames before the first -> [T_out, C_out]."""
    xp = np.pad(x, ((0, 0), (pad, 0)))
    t_out = (xp.shape[1] - 3) // stride + 1
    cols = np.stack([xp[:, t * stride:t * stride + 3].reshape(-1) for t in range(t_out)])
    return gelu(cols @ w.reshape(w.shape[0], -1).T + b)


def encoder(wt, mel):
    """Mel [M, n_mel] -> encoder frames [T_enc, d]."""
    kv = wt.kv
    e = "stt.voxtral_realtime.encoder."
    heads, hd, eps = kv[e + "n_heads"], kv[e + "head_dim"], kv[e + "rms_norm_eps"]
    window, base = kv[e + "sliding_window"], kv[e + "rope_theta"]
    x = causal_conv(mel, wt("enc.conv.0.weight"), wt("enc.conv.0.bias"), 1, 2)
    x = causal_conv(x.T, wt("enc.conv.1.weight"), wt("enc.conv.1.bias"), 2, 1)
    t = x.shape[0]
    pos = np.arange(t)
    visible = (pos[None, :] <= pos[:, None]) & (pos[:, None] - pos[None, :] < window)
    for i in range(kv[e + "n_layers"]):
        b = f"enc.blocks.{i}."
        y = causal_lm.rms_norm(x, wt(b + "norm_attn.weight"), eps)
        q = (y @ wt(b + "attn.q.weight").T + wt(b + "attn.q.bias")).reshape(t, heads, hd)
        k = (y @ wt(b + "attn.k.weight").T).reshape(t, heads, hd)
        v = (y @ wt(b + "attn.v.weight").T + wt(b + "attn.v.bias")).reshape(t, heads, hd)
        q, k = causal_lm.rope_neox(q, pos, base), causal_lm.rope_neox(k, pos, base)
        s = np.einsum("thd,nhd->htn", q, k) / np.sqrt(hd)
        s = np.where(visible[None], s, -np.inf)
        s -= s.max(-1, keepdims=True)
        a = np.exp(s)
        a /= a.sum(-1, keepdims=True)
        o = np.einsum("htn,nhd->thd", a, v).reshape(t, heads * hd)
        x = x + o @ wt(b + "attn.out.weight").T + wt(b + "attn.out.bias")
        y = causal_lm.rms_norm(x, wt(b + "norm_ffn.weight"), eps)
        f = causal_lm.silu(y @ wt(b + "ffn.gate.weight").T) * (y @ wt(b + "ffn.up.weight").T)
        x = x + f @ wt(b + "ffn.down.weight").T + wt(b + "ffn.down.bias")
    return causal_lm.rms_norm(x, wt("enc.final_norm.weight"), eps)


def project(wt, frames):
    """Encoder frames [T, d] -> audio embeddings [T // downsample, hidden], trailing frames dropped."""
    ds = wt.kv["stt.voxtral_realtime.projector.downsample_factor"]
    n = frames.shape[0] // ds
    x = frames[:n * ds].reshape(n, ds * frames.shape[1])
    return gelu(x @ wt("proj.linear_1.weight").T) @ wt("proj.linear_2.weight").T


def ffn_norms(wt, delay):
    """The feed-forward norm of every decoder layer for `delay` tokens: [L, hidden]."""
    f = wt("dec.time_embed.inv_freq")
    t = np.concatenate([np.cos(delay * f), np.sin(delay * f)])
    norms = []
    for i in range(wt.kv["stt.voxtral_realtime.decoder.n_layers"]):
        b = f"dec.blocks.{i}."
        s = wt(b + "ada.linear_2.weight") @ gelu(wt(b + "ada.linear_1.weight") @ t)
        norms.append((1.0 + s) * wt(b + "norm_ffn.weight"))
    return np.stack(norms)


def run(model, features, n_frames, delay, out):
    wt = parakeet.Weights(model)
    kv = wt.kv
    q = "stt.voxtral_realtime.decoder."
    mels = kv["stt.voxtral_realtime.encoder.num_mel_bins"]
    mel = np.fromfile(features, dtype=np.float32).astype(np.float64).reshape(mels, n_frames)
    frames = encoder(wt, mel)
    audio = project(wt, frames)
    norms = ffn_norms(wt, delay)
    hp = causal_lm.hparams(kv, q)
    layers = causal_lm.read_layers(wt, kv[q + "n_layers"], qk_norm=False)
    for layer, norm in zip(layers, norms):
        layer["ffn_norm"] = norm
    lm = causal_lm.Decoder(hp, layers)
    cache = lm.new_cache()
    emb, out_norm, eps = wt("dec.token_embd.weight"), wt("dec.output_norm.weight"), kv[q + "rms_norm_eps"]
    pad = kv.get("stt.voxtral_realtime.streaming_pad_token_id", 32)
    prompt = [kv["tokenizer.ggml.bos_token_id"]] + [pad] * (LEFT_PAD + delay)
    P, n_audio = len(prompt), audio.shape[0]

    def logits(states):
        return causal_lm.rms_norm(states, out_norm, eps) @ emb.T

    last = logits(lm.forward(emb[prompt] + audio[:P], cache)[-1])
    eos = kv["tokenizer.ggml.eos_token_id"]
    tokens = [causal_lm.argmax_first(last)]
    j = P
    while tokens[-1] != eos and j < n_audio:
        tokens.append(causal_lm.argmax_first(logits(lm.forward((emb[tokens[-1]] + audio[j])[None], cache)[-1])))
        j += 1
    if tokens[-1] == eos:
        tokens.pop()
    with open(out, "w") as f:
        f.write(f"{n_audio} {audio.shape[1]} {last.shape[0]} {norms.shape[0]} {frames.shape[0]} {frames.shape[1]} "
                f"{len(tokens)}\n")
        for block in (tokens, audio.ravel(), last, norms.ravel(), frames.ravel()):
            f.write(" ".join(f"{v:.9g}" for v in block) + "\n")


def main(argv):
    if family_reference.make_command(argv, make):
        return 0
    if len(argv) == 7 and argv[1] == "run":
        run(argv[2], argv[3], int(argv[4]), int(argv[5]), argv[6])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
