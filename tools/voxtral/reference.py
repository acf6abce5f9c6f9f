#!/usr/bin/python3
"""An independent numpy implementation of Voxtral (the Whisper-style audio encoder on fixed windows,
the projector that stacks its frames into audio tokens, and the decoder-only language model of
tools/causal_lm/reference.py behind it with an untied output matrix), for checking the engine.

  reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
      writes each model with random weights; CONFIG names the geometry: type (matrix type "F32",
      "F16", "Q8_0"), d_model, heads, ffn, layers, mels, positions (max_source_positions: a window
      is twice that many mel frames of 160 samples), downsample, hidden, dec_heads, kv_heads,
      head_dim, inter, dec_layers, max_positions, rope_theta, gain (the scale of the decoder's
      output projections), seed; chain {piece: piece}: the forced chains of
      tools/causal_lm/reference.py (hidden must hold the vocabulary), the output matrix one-hot as
      well; rename {piece: text} (a piece written under another text); and the test variations of tools/parakeet/reference.py (kv_override, drop_kv,
      drop_tensors, retype). The vocabulary is PIECES below.
  reference.py run MODEL.gguf FEATURES.f32 N_FRAMES PROMPT MAX_NEW OUT.txt
      each window of the features (num_mel_bins rows of N_FRAMES float32 values, whole windows)
      through the encoder and the projector, the prompt (comma-separated ids; its audio slots from
      index 3 take the audio tokens), the logits of its last position and greedy decoding of at
      most MAX_NEW tokens (the end token kept). OUT: "N H V n", the n tokens, the audio tokens (N
      rows of H), the prefill logits (V values).
"""
import math
import pathlib
import sys

import numpy as np


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import family_reference  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "whisper"))
import whisper_test_model as whisper  # noqa: E402

parakeet = family_reference.load("parakeet")
causal_lm = family_reference.load("causal_lm")
write_test_model = parakeet.write_test_model

SPECIALS = ["<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]"]
# Printable ASCII stands for itself in byte-level pieces; "\u0120", "\u0109" and "\u010a" are a
# blank, a tab and a line feed; "la" is the one merge.
PIECES = SPECIALS + [chr(c) for c in range(0x21, 0x7F)] + ["\u0120", "\u0109", "\u010a", "la"]
ID = {p: i for i, p in enumerate(PIECES)}
AUDIO_START = 3


def encoder_tensors(tl, d, ffn, mels, positions, n_layers, pos_scale, norm, k_bias=False):
    """The encoder's random tensors, in this order: the convolution stem, the positions (scaled by
    pos_scale), the final norm (`norm`.weight and .bias) and the blocks, whose key projection has a
    bias only with k_bias."""
    add, vec = tl.add, tl.vec
    add("enc.conv.0.weight", [3, mels, d], "C", scale=1.0 / np.sqrt(3 * mels))
    vec("enc.conv.0.bias", d)
    add("enc.conv.1.weight", [3, d, d], "C", scale=1.0 / np.sqrt(3 * d))
    vec("enc.conv.1.bias", d)
    add("enc.pos_emb.weight", [d, positions], "V", values=tl.rng.standard_normal(d * positions) * pos_scale)
    vec(norm + ".weight", d, base=1.0)
    vec(norm + ".bias", d)
    for i in range(n_layers):
        b = f"enc.blocks.{i}."
        vec(b + "norm_attn.weight", d, base=1.0)
        vec(b + "norm_attn.bias", d)
        for lin in ("q", "k", "v", "out"):
            add(b + f"attn.{lin}.weight", [d, d], "W")
            if lin != "k" or k_bias:
                vec(b + f"attn.{lin}.bias", d)
        vec(b + "norm_ffn.weight", d, base=1.0)
        vec(b + "norm_ffn.bias", d)
        add(b + "ffn.fc1.weight", [d, ffn], "W")
        vec(b + "ffn.fc1.bias", ffn)
        add(b + "ffn.fc2.weight", [ffn, d], "W")
        vec(b + "ffn.fc2.bias", d)


def make(cfg, out):
    rng = np.random.default_rng(cfg.get("seed", 1))
    wtype = cfg.get("type", "F32")
    d, heads, ffn, n_layers = cfg.get("d_model", 16), cfg.get("heads", 2), cfg.get("ffn", 32), cfg.get("layers", 2)
    mels, positions, ds = cfg.get("mels", 16), cfg.get("positions", 16), cfg.get("downsample", 4)
    h, inter, dec_layers = cfg.get("hidden", 32), cfg.get("inter", 48), cfg.get("dec_layers", 2)
    dec_heads, kv_heads, hd = cfg.get("dec_heads", 4), cfg.get("kv_heads", 2), cfg.get("head_dim", 8)
    gain = cfg.get("gain", 8.0)
    pieces = [cfg.get("rename", {}).get(p, p) for p in PIECES]
    v = len(pieces)
    tl = parakeet.TensorList(rng, wtype)
    add, vec, tensors = tl.add, tl.vec, tl.tensors
    encoder_tensors(tl, d, ffn, mels, positions, n_layers, 0.5, "enc.ln_post")
    add("proj.linear_1.weight", [d * ds, h], "W")
    add("proj.linear_2.weight", [h, h], "W")
    add("dec.token_embd.weight", [h, v], "W", scale=1.0)
    add("dec.output.weight", [h, v], "W")
    causal_lm.add_layers(add, vec, h, dec_heads, kv_heads, hd, inter, dec_layers, gain, qk_norm=False)
    if "chain" in cfg:
        causal_lm.chain(tensors, {ID[a]: ID[b] for a, b in cfg["chain"].items()}, h, v, inter, dec_layers)
        next(t for t in tensors if t["name"] == "dec.output.weight")["values"] = [float(x) for x in np.ravel(np.eye(v, h))]

    e, q, f = "stt.voxtral.encoder.", "stt.voxtral.decoder.", "stt.frontend."
    kv = [["general.architecture", "string", "voxtral"],
          [e + "n_layers", "uint32", n_layers], [e + "d_model", "uint32", d], [e + "n_heads", "uint32", heads],
          [e + "head_dim", "uint32", d // heads], [e + "ffn_dim", "uint32", ffn], [e + "num_mel_bins", "uint32", mels],
          [e + "max_source_positions", "uint32", positions], [e + "activation", "string", "gelu"],
          ["stt.voxtral.projector.downsample_factor", "uint32", ds],
          ["stt.voxtral.projector.input_dim", "uint32", d * ds],
          ["stt.voxtral.projector.hidden_act", "string", "gelu"],
          [q + "n_layers", "uint32", dec_layers], [q + "hidden_size", "uint32", h],
          [q + "intermediate_size", "uint32", inter], [q + "n_heads", "uint32", dec_heads],
          [q + "n_kv_heads", "uint32", kv_heads], [q + "head_dim", "uint32", hd], [q + "hidden_act", "string", "silu"],
          [q + "rms_norm_eps", "float32", 1e-5], [q + "rope_theta", "float32", cfg.get("rope_theta", 1e8)],
          [q + "max_position_embeddings", "uint32", cfg.get("max_positions", 32768)],
          [q + "tie_word_embeddings", "bool", False], [q + "vocab_size", "uint32", v],
          ["stt.voxtral.audio_token_id", "uint32", ID["[AUDIO]"]],
          [f + "type", "string", "mel"], [f + "num_mels", "uint32", mels], [f + "sample_rate", "uint32", 16000],
          [f + "n_fft", "uint32", 400], [f + "win_length", "uint32", 400], [f + "hop_length", "uint32", 160],
          [f + "window", "string", "hann_periodic"], [f + "normalize", "string", "global"],
          [f + "dither", "float32", 0.0], [f + "pre_emphasis", "float32", 0.0], [f + "f_min", "float32", 0.0],
          [f + "f_max", "float32", 8000.0], [f + "n_samples", "uint32", 2 * positions * 160],
          [f + "nb_max_frames", "uint32", 2 * positions],
          ["tokenizer.ggml.model", "string", "gpt2"], ["tokenizer.ggml.pre", "string", "gpt2"],
          ["tokenizer.ggml.tokens", "string_array", pieces],
          ["tokenizer.ggml.token_type", "int32_array", [3 if p in SPECIALS else 1 for p in PIECES]],
          ["tokenizer.ggml.merges", "string_array", ["l a"]],
          ["tokenizer.ggml.bos_token_id", "uint32", ID["<s>"]],
          ["tokenizer.ggml.eos_token_id", "uint32", ID["</s>"]]]
    kv, tensors = parakeet.apply_variations(cfg, kv, tensors)
    write_test_model.write({"kv": kv, "tensors": tensors}, out)


def encoder(wt, mel):
    """One window of mel [M, 2 * max_source_positions] -> encoder frames [max_source_positions, d]."""
    kv = wt.kv
    heads = kv["stt.voxtral.encoder.n_heads"]
    x = whisper.gelu(whisper.conv1d(mel, wt("enc.conv.0.weight"), wt("enc.conv.0.bias"), 1))
    x = whisper.gelu(whisper.conv1d(x.T, wt("enc.conv.1.weight"), wt("enc.conv.1.bias"), 2))
    x = x + wt("enc.pos_emb.weight")
    t, d = x.shape
    hd = d // heads
    for i in range(kv["stt.voxtral.encoder.n_layers"]):
        b = f"enc.blocks.{i}."

        def lin(name, y, bias=True):
            return y @ wt(b + name + ".weight").T + (wt(b + name + ".bias") if bias else 0.0)

        y = whisper.layer_norm(x, wt(b + "norm_attn.weight"), wt(b + "norm_attn.bias"))
        q, k, v = (lin(f"attn.{p}", y, p != "k").reshape(t, heads, hd) for p in ("q", "k", "v"))
        s = np.einsum("thd,nhd->htn", q, k) / np.sqrt(hd)
        s -= s.max(-1, keepdims=True)
        a = np.exp(s)
        a /= a.sum(-1, keepdims=True)
        x = x + lin("attn.out", np.einsum("htn,nhd->thd", a, v).reshape(t, d))
        y = whisper.layer_norm(x, wt(b + "norm_ffn.weight"), wt(b + "norm_ffn.bias"))
        x = x + lin("ffn.fc2", whisper.gelu(lin("ffn.fc1", y)))
    return whisper.layer_norm(x, wt("enc.ln_post.weight"), wt("enc.ln_post.bias"))


def project(wt, frames):
    """Encoder frames [T, d] -> audio tokens [T / downsample, hidden], consecutive frames stacked."""
    ds = wt.kv["stt.voxtral.projector.downsample_factor"]
    x = frames.reshape(frames.shape[0] // ds, ds * frames.shape[1])
    return whisper.gelu(x @ wt("proj.linear_1.weight").T) @ wt("proj.linear_2.weight").T


def run(model, features, n_frames, prompt, max_new, out):
    wt = parakeet.Weights(model)
    kv = wt.kv
    mels = kv["stt.voxtral.encoder.num_mel_bins"]
    window = 2 * kv["stt.voxtral.encoder.max_source_positions"]
    mel = np.fromfile(features, dtype=np.float32).astype(np.float64).reshape(mels, n_frames)
    audio = np.concatenate([project(wt, encoder(wt, mel[:, i * window:(i + 1) * window]))
                            for i in range(n_frames // window)])
    emb, head = wt("dec.token_embd.weight"), wt("dec.output.weight")
    norm, eps = wt("dec.output_norm.weight"), kv["stt.voxtral.decoder.rms_norm_eps"]
    prompt = [int(t) for t in prompt.split(",")]
    x = emb[prompt].copy()
    x[AUDIO_START:AUDIO_START + audio.shape[0]] = audio
    lm = causal_lm.read_decoder(wt, "stt.voxtral.decoder.", qk_norm=False)
    cache = lm.new_cache()
    causal_lm.prompt_run(lm, cache, x, emb, head, norm, eps, kv["tokenizer.ggml.eos_token_id"], max_new, audio, out)


def main(argv):
    if family_reference.make_command(argv, make):
        return 0
    if len(argv) == 8 and argv[1] == "run":
        run(argv[2], argv[3], int(argv[4]), argv[5], int(argv[6]), argv[7])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
