#!/usr/bin/python3
"""An independent numpy implementation of Qwen3-ASR (the chunked convolutional audio encoder with its
projector, and the decoder-only language model of tools/causal_lm/reference.py behind it, its head
tied to the token embedding), for checking the engine.

  reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
      writes each model with random weights; CONFIG names the geometry: type (matrix type "F32",
      "F16", "Q8_0"), d_model, heads, ffn, layers, mels, window (n_window), channels (the encoder's
      stem), hidden, dec_heads, kv_heads, head_dim, inter, dec_layers, max_positions, gain (the scale
      of the decoder's output projections), pieces (extra text pieces), seed; chain {piece: piece}: the token embeddings are one-hot (hidden must hold
      the vocabulary), every attention output and every feed-forward but the first layer's is zero,
      and the first feed-forward maps each listed piece to the next, so that the generated pieces
      follow the chain; rename {piece: text} (a piece written under another text),
      transpose_embedding (the token embedding stored [vocab, hidden]); and the test variations of tools/parakeet/reference.py (kv_override,
      drop_kv, drop_tensors, retype). The vocabulary is PIECES below, then the extra pieces.
  reference.py run MODEL.gguf FEATURES.f32 N_FRAMES PROMPT MAX_NEW F16 OUT.txt
      the encoder over the features (num_mel_bins rows of N_FRAMES float32 values), the prompt
      (comma-separated ids; its audio placeholders take the encoder's rows), the logits of its last
      position and greedy decoding of at most MAX_NEW tokens (the end token kept), the cache rounded
      to half floats when F16 is 1. OUT: "T_enc D V n", the n tokens, the encoder output (T_enc rows of
      D), the prefill logits (V values).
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
layer_norm = parakeet.layer_norm

LETTERS = [chr(c) for c in range(ord("a"), ord("z") + 1)] + [chr(c) for c in range(ord("A"), ord("Z") + 1)]
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
            "<asr_text>"]
# "\u010a" and "\u0120" are the byte-level pieces of a line feed and a blank.
PIECES = SPECIALS + ["system", "user", "assistant", "\u010a", "language", "\u0120English", "\u0120German",
                     "\u0120Klingon", "hello", "\u0120world", "la", "\u0120"] + LETTERS
ID = {p: i for i, p in enumerate(PIECES)}
MERGES = ["l a"]
EOS = "<|im_end|>"


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def conv3(m):
    return (((m + 1) // 2 + 1) // 2 + 1) // 2


def make(cfg, out):
    rng = np.random.default_rng(cfg.get("seed", 1))
    wtype = cfg.get("type", "F32")
    d, ffn, n_layers = cfg.get("d_model", 16), cfg.get("ffn", 32), cfg.get("layers", 2)
    mels, ch = cfg.get("mels", 32), cfg.get("channels", 4)
    h, inter, dec_layers = cfg.get("hidden", 32), cfg.get("inter", 48), cfg.get("dec_layers", 2)
    heads, kv_heads, hd = cfg.get("dec_heads", 4), cfg.get("kv_heads", 2), cfg.get("head_dim", 8)
    gain = cfg.get("gain", 8.0)
    pieces = [cfg.get("rename", {}).get(p, p) for p in PIECES + parakeet.token_pieces(cfg.get("pieces", 0))]
    v = len(pieces)
    tensors = []

    def add(name, ne, kind, values=None, scale=None):
        if values is None:
            s = scale if scale is not None else 1.0 / np.sqrt(ne[0] if kind == "W" else 1)
            values = rng.standard_normal(int(np.prod(ne))) * s
        ttype = {"W": wtype, "C": "F32", "V": "F32"}[kind]
        if ttype == "Q8_0" and ne[0] % 32 != 0:
            ttype = "F16"
        tensors.append({"name": name, "type": ttype, "ne": list(ne), "values": [float(x) for x in np.ravel(values)]})

    def vec(name, n, base=0.0, scale=0.1):
        add(name, [n], "V", values=base + rng.standard_normal(n) * scale)

    f_post = conv3(mels)
    add("enc.conv.0.weight", [3, 3, 1, ch], "C", scale=0.5)
    vec("enc.conv.0.bias", ch)
    for i in (1, 2):
        add(f"enc.conv.{i}.weight", [3, 3, ch, ch], "C", scale=1.0 / np.sqrt(9 * ch))
        vec(f"enc.conv.{i}.bias", ch)
    add("enc.conv_out.weight", [ch * f_post, d], "W")
    for i in range(n_layers):
        b = f"enc.blocks.{i}."
        vec(b + "norm_attn.weight", d, base=1.0)
        vec(b + "norm_attn.bias", d)
        for lin in ("q", "k", "v", "out"):
            add(b + f"attn.{lin}.weight", [d, d], "W")
            vec(b + f"attn.{lin}.bias", d)
        vec(b + "norm_ffn.weight", d, base=1.0)
        vec(b + "norm_ffn.bias", d)
        add(b + "ffn.fc1.weight", [d, ffn], "W")
        vec(b + "ffn.fc1.bias", ffn)
        add(b + "ffn.fc2.weight", [ffn, d], "W")
        vec(b + "ffn.fc2.bias", d)
    vec("enc.ln_post.weight", d, base=1.0)
    vec("enc.ln_post.bias", d)
    add("enc.proj1.weight", [d, d], "W")
    vec("enc.proj1.bias", d)
    add("enc.proj2.weight", [d, h], "W")
    vec("enc.proj2.bias", h)
    add("dec.token_embd.weight", [v, h] if cfg.get("transpose_embedding") else [h, v], "W", scale=1.0)
    causal_lm.add_layers(add, vec, h, heads, kv_heads, hd, inter, dec_layers, gain)
    if "chain" in cfg:
        causal_lm.chain(tensors, {piece_id(a): piece_id(b) for a, b in cfg["chain"].items()}, h, v, inter, dec_layers)

    e, q = "stt.qwen3_asr.encoder.", "stt.qwen3_asr.decoder."
    half = hd // 2
    kv = [["general.architecture", "string", "qwen3_asr"],
          [e + "n_layers", "uint32", n_layers], [e + "d_model", "uint32", d], [e + "n_heads", "uint32", cfg.get("heads", 2)],
          [e + "ffn_dim", "uint32", ffn], [e + "num_mel_bins", "uint32", mels], [e + "downsample_hidden", "uint32", ch],
          [e + "output_dim", "uint32", h], [e + "max_source_positions", "uint32", 1500],
          [e + "n_window", "uint32", cfg.get("window", 50)], [e + "n_window_infer", "uint32", 400],
          [e + "conv_chunksize", "uint32", 500], [e + "activation", "string", "gelu"],
          [q + "n_layers", "uint32", dec_layers], [q + "hidden_size", "uint32", h],
          [q + "intermediate_size", "uint32", inter], [q + "n_heads", "uint32", heads],
          [q + "n_kv_heads", "uint32", kv_heads], [q + "head_dim", "uint32", hd], [q + "hidden_act", "string", "silu"],
          [q + "rms_norm_eps", "float32", 1e-6], [q + "rope_theta", "float32", cfg.get("rope_theta", 10000.0)],
          [q + "rope_mrope_section_t", "uint32", half - 2 * (half // 4)],
          [q + "rope_mrope_section_h", "uint32", half // 4], [q + "rope_mrope_section_w", "uint32", half // 4],
          [q + "max_position_embeddings", "uint32", cfg.get("max_positions", 65536)],
          [q + "vocab_size", "uint32", v],
          ["stt.qwen3_asr.audio_token_id", "uint32", ID["<|audio_pad|>"]],
          ["stt.qwen3_asr.audio_start_token_id", "uint32", ID["<|audio_start|>"]],
          ["stt.qwen3_asr.audio_end_token_id", "uint32", ID["<|audio_end|>"]],
          ["stt.frontend.type", "string", "mel"], ["stt.frontend.num_mels", "uint32", mels],
          ["stt.frontend.sample_rate", "uint32", 16000], ["stt.frontend.n_fft", "uint32", 400],
          ["stt.frontend.win_length", "uint32", 400], ["stt.frontend.hop_length", "uint32", 160],
          ["stt.frontend.window", "string", "hann_periodic"], ["stt.frontend.normalize", "string", "per_utterance"],
          ["stt.frontend.dither", "float32", 0.0], ["stt.frontend.pre_emphasis", "float32", 0.0],
          ["stt.frontend.f_min", "float32", 0.0], ["stt.frontend.f_max", "float32", 8000.0],
          ["tokenizer.ggml.model", "string", "gpt2"], ["tokenizer.ggml.pre", "string", "qwen2"],
          ["tokenizer.ggml.tokens", "string_array", pieces],
          ["tokenizer.ggml.token_type", "int32_array", [3 if p in SPECIALS else 1 for p in pieces]],
          ["tokenizer.ggml.merges", "string_array", MERGES],
          ["tokenizer.ggml.eos_token_id", "uint32", ID[EOS]],
          ["tokenizer.chat_template", "string", "{% for m in messages %}{{ m.content }}{% endfor %}"]]
    kv, tensors = parakeet.apply_variations(cfg, kv, tensors)
    write_test_model.write({"kv": kv, "tensors": tensors}, out)


def piece_id(p):
    return int(p) if isinstance(p, int) or str(p).isdigit() else ID[p]


def chunk_positions(d, count):
    half = d // 2
    inc = math.log(10000.0) / (half - 1) if half > 1 else 0.0
    p = np.arange(count)[:, None] * np.exp(-np.arange(half) * inc)[None]
    return np.concatenate([np.sin(p), np.cos(p)], axis=1)


def encoder(wt, mel):
    """mel [M, n] -> the projector's output [T_enc, output_dim]."""
    kv = wt.kv
    e = "stt.qwen3_asr.encoder."
    d, heads, n_window = kv[e + "d_model"], kv[e + "n_heads"], kv[e + "n_window"]
    m, n = mel.shape
    L = 2 * n_window
    n_chunks = -(-n // L)
    rows = []
    for c in range(n_chunks):
        chunk = np.zeros((m, L))
        part = mel[:, c * L:(c + 1) * L]
        chunk[:, :part.shape[1]] = part
        x = chunk[None]  # [1, mels, time]
        for i in range(3):
            x = gelu(parakeet.conv2d(x, wt(f"enc.conv.{i}.weight"), wt(f"enc.conv.{i}.bias"), 2, 1))
        ch, f, t = x.shape
        x = x.transpose(2, 0, 1).reshape(t, ch * f) @ wt("enc.conv_out.weight").T
        rows.append(x + chunk_positions(d, t))
    last_tokens = conv3(n - (n_chunks - 1) * L)
    x = np.concatenate(rows)[:(n_chunks - 1) * rows[0].shape[0] + last_tokens]
    hd = d // heads
    for i in range(kv[e + "n_layers"]):
        b = f"enc.blocks.{i}."

        def lin(name, y):
            return y @ wt(b + name + ".weight").T + wt(b + name + ".bias")

        y = layer_norm(x, wt(b + "norm_attn.weight"), wt(b + "norm_attn.bias"))
        q, k, v = (lin(f"attn.{p}", y).reshape(-1, heads, hd) for p in ("q", "k", "v"))
        s = np.einsum("thd,nhd->htn", q, k) / np.sqrt(hd)
        s -= s.max(-1, keepdims=True)
        a = np.exp(s)
        a /= a.sum(-1, keepdims=True)
        x = x + lin("attn.out", np.einsum("htn,nhd->thd", a, v).reshape(-1, d))
        y = layer_norm(x, wt(b + "norm_ffn.weight"), wt(b + "norm_ffn.bias"))
        x = x + lin("ffn.fc2", gelu(lin("ffn.fc1", y)))
    x = layer_norm(x, wt("enc.ln_post.weight"), wt("enc.ln_post.bias"))
    x = gelu(x @ wt("enc.proj1.weight").T + wt("enc.proj1.bias"))
    return x @ wt("enc.proj2.weight").T + wt("enc.proj2.bias")


def run(model, features, n_frames, prompt, max_new, f16, out):
    wt = parakeet.Weights(model)
    kv = wt.kv
    mels = kv["stt.qwen3_asr.encoder.num_mel_bins"]
    mel = np.fromfile(features, dtype=np.float32).astype(np.float64).reshape(mels, n_frames)
    audio = encoder(wt, mel)
    emb = wt("dec.token_embd.weight")
    norm, eps = wt("dec.output_norm.weight"), kv["stt.qwen3_asr.decoder.rms_norm_eps"]
    prompt = [int(t) for t in prompt.split(",")]
    x = emb[prompt].copy()
    x[9:9 + audio.shape[0]] = audio
    lm = causal_lm.read_decoder(wt, "stt.qwen3_asr.decoder.")
    cache = lm.new_cache(f16)
    causal_lm.prompt_run(lm, cache, x, emb, emb, norm, eps, kv["tokenizer.ggml.eos_token_id"], max_new, audio, out)


def main(argv):
    if family_reference.make_command(argv, make):
        return 0
    if len(argv) == 9 and argv[1] == "run":
        run(argv[2], argv[3], int(argv[4]), argv[5], int(argv[6]), argv[7] == "1", argv[8])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
