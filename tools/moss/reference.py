#!/usr/bin/python3
"""An independent numpy implementation of MOSS (a Whisper-style audio encoder over fixed windows, an
adaptor that merges groups of encoder frames into audio tokens of the decoder's width, and the
decoder-only language model of tools/causal_lm/reference.py behind it, its head tied to the token
embedding), for checking the engine.

  reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
      writes each model with random weights; CONFIG names the geometry: type (matrix type "F32",
      "F16", "Q8_0"), d_model, heads, ffn, layers, mels, positions (max_source_positions), merge,
      n_samples (samples per encoder window, 0 for none written), hidden, dec_heads, kv_heads,
      head_dim, inter, dec_layers, max_positions, gain (the scale of the decoder's output
      projections), texts (extra pieces, written as they are: whole transcripts with their tags),
      seed; chain {piece: piece}: the token embeddings are one-hot (hidden must hold the vocabulary),
      every attention output and every feed-forward but the first layer's is zero, and the first
      feed-forward maps each listed piece to the next, so that the generated pieces follow the
      chain; transpose_embedding (the token embedding stored [vocab, hidden]); k_bias (a key bias
      written for every encoder block, which the model does not use); and the test variations of
      tools/parakeet/reference.py (kv_override, drop_kv, drop_tensors, retype). The vocabulary is
      PIECES below, then the texts.
  reference.py run MODEL.gguf FEATURES.f32 N_WINDOWS N_FRAMES N_SAMPLES PROMPT MAX_NEW F16 OUT.txt
      the encoder over each window's features (N_WINDOWS blocks of num_mel_bins rows of N_FRAMES
      float32 values) of an utterance of N_SAMPLES samples, the frames each window's real audio
      covers, the adaptor, the prompt (comma-separated ids; its audio placeholders take the
      adaptor's rows in order), the logits of its last position and greedy decoding of at most
      MAX_NEW tokens (the end token kept), the cache rounded to half floats when F16 is 1. OUT:
      "T_enc D V n", the n tokens, the adaptor output (T_enc rows of D), the prefill logits (V values).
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
voxtral = family_reference.load("voxtral")
write_test_model = parakeet.write_test_model

LETTERS = [chr(c) for c in range(ord("a"), ord("z") + 1)] + [chr(c) for c in range(ord("A"), ord("Z") + 1)]
DIGITS = [str(d) for d in range(10)]
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>"]
# "\u010a" and "\u0120" are the byte-level pieces of a line feed and a blank.
PIECES = SPECIALS + ["system", "user", "assistant", "\u010a", "\u0120", "[", "]", ".", "hello", "\u0120world", "la"] + \
    DIGITS + LETTERS
MERGES = ["l a"]
EOS = "<|im_end|>"
PREFIX = ["<|im_start|>", "user", "\u010a", "<|audio_start|>"]
SUFFIX = ["<|audio_end|>", "<|im_end|>", "\u010a", "<|im_start|>", "assistant", "\u010a"]


def make(cfg, out):
    rng = np.random.default_rng(cfg.get("seed", 1))
    wtype = cfg.get("type", "F32")
    d, ffn, n_layers = cfg.get("d_model", 16), cfg.get("ffn", 32), cfg.get("layers", 2)
    mels, positions, merge = cfg.get("mels", 32), cfg.get("positions", 100), cfg.get("merge", 4)
    h, inter, dec_layers = cfg.get("hidden", 32), cfg.get("inter", 48), cfg.get("dec_layers", 2)
    heads, kv_heads, hd = cfg.get("dec_heads", 4), cfg.get("kv_heads", 2), cfg.get("head_dim", 8)
    gain = cfg.get("gain", 8.0)
    pieces = PIECES + cfg.get("texts", [])
    ids = {p: i for i, p in enumerate(pieces)}
    v = len(pieces)
    tl = parakeet.TensorList(rng, wtype)
    add, vec, tensors = tl.add, tl.vec, tl.tensors
    voxtral.encoder_tensors(tl, d, ffn, mels, positions, n_layers, 0.3, "enc.final_norm", cfg.get("k_bias"))
    add("adaptor.fc1.weight", [d * merge, h], "W")
    vec("adaptor.fc1.bias", h)
    add("adaptor.fc2.weight", [h, h], "W")
    vec("adaptor.fc2.bias", h)
    vec("adaptor.norm_out.weight", h, base=1.0)
    vec("adaptor.norm_out.bias", h)
    add("dec.token_embd.weight", [v, h] if cfg.get("transpose_embedding") else [h, v], "W", scale=1.0)
    causal_lm.add_layers(add, vec, h, heads, kv_heads, hd, inter, dec_layers, gain)
    if "chain" in cfg:
        mapping = {piece_id(ids, a): piece_id(ids, b) for a, b in cfg["chain"].items()}
        causal_lm.chain(tensors, mapping, h, v, inter, dec_layers)

    e, q, m = "stt.moss.encoder.", "stt.moss.decoder.", "stt.moss."
    kv = [["general.architecture", "string", "moss"],
          [e + "n_layers", "uint32", n_layers], [e + "d_model", "uint32", d], [e + "n_heads", "uint32", cfg.get("heads", 2)],
          [e + "ffn_dim", "uint32", ffn], [e + "num_mel_bins", "uint32", mels],
          [e + "max_source_positions", "uint32", positions], [e + "activation", "string", "gelu"],
          [m + "adaptor.input_dim", "uint32", d * merge], [m + "audio_merge_size", "uint32", merge],
          [q + "n_layers", "uint32", dec_layers], [q + "hidden_size", "uint32", h],
          [q + "intermediate_size", "uint32", inter], [q + "n_heads", "uint32", heads],
          [q + "n_kv_heads", "uint32", kv_heads], [q + "head_dim", "uint32", hd], [q + "hidden_act", "string", "silu"],
          [q + "rms_norm_eps", "float32", 1e-6], [q + "rope_theta", "float32", cfg.get("rope_theta", 1000000.0)],
          [q + "max_position_embeddings", "uint32", cfg.get("max_positions", 40960)],
          [q + "tie_word_embeddings", "bool", True], [q + "vocab_size", "uint32", v],
          [m + "audio_token_id", "uint32", ids["<|audio_pad|>"]],
          [m + "audio_tokens_per_second", "float32", 12.5], [m + "time_marker_every_seconds", "uint32", 1],
          [m + "enable_time_marker", "bool", True],
          [m + "prompt_prefix_tokens", "int32_array", [ids[p] for p in PREFIX]],
          [m + "prompt_suffix_tokens", "int32_array", [ids[p] for p in SUFFIX]],
          [m + "digit_tokens", "int32_array", [ids[p] for p in DIGITS]],
          ["stt.frontend.type", "string", "mel"], ["stt.frontend.num_mels", "uint32", mels],
          ["stt.frontend.sample_rate", "uint32", 16000], ["stt.frontend.n_fft", "uint32", 400],
          ["stt.frontend.win_length", "uint32", 400], ["stt.frontend.hop_length", "uint32", 160],
          ["stt.frontend.window", "string", "hann_periodic"], ["stt.frontend.normalize", "string", "per_utterance"],
          ["stt.frontend.dither", "float32", 0.0], ["stt.frontend.pre_emphasis", "float32", 0.0],
          ["stt.frontend.f_min", "float32", 0.0], ["stt.frontend.f_max", "float32", 8000.0],
          ["stt.frontend.pad_mode", "string", "reflect"], ["stt.frontend.mel_norm", "string", "slaney"],
          ["stt.frontend.center", "bool", True], ["stt.frontend.chunk_length", "uint32", 2],
          ["stt.frontend.nb_max_frames", "uint32", 2 * positions],
          ["tokenizer.ggml.model", "string", "gpt2"], ["tokenizer.ggml.pre", "string", "qwen2"],
          ["tokenizer.ggml.tokens", "string_array", pieces],
          ["tokenizer.ggml.token_type", "int32_array", [3 if p in SPECIALS else 1 for p in pieces]],
          ["tokenizer.ggml.merges", "string_array", MERGES],
          ["tokenizer.ggml.eos_token_id", "uint32", ids[EOS]],
          ["tokenizer.chat_template", "string", "{% for m in messages %}{{ m.content }}{% endfor %}"]]
    if cfg.get("n_samples", 32000):
        kv.append(["stt.frontend.n_samples", "uint32", cfg.get("n_samples", 32000)])
    kv, tensors = parakeet.apply_variations(cfg, kv, tensors)
    write_test_model.write({"kv": kv, "tensors": tensors}, out)


def piece_id(ids, p):
    return int(p) if isinstance(p, int) else ids[p]


def layer_norm(x, w, b, eps):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


class ByName:
    """The weights as the Whisper reference reads them: W[name]."""

    def __init__(self, wt):
        self.wt = wt

    def __getitem__(self, name):
        return self.wt(name)


def audio_embeddings(wt, feats, n_samples):
    """feats [windows, mels, frames] of an utterance of n_samples -> the adaptor's output [T_enc, hidden]."""
    kv = wt.kv
    e = "stt.moss.encoder."
    merge, hop = kv["stt.moss.audio_merge_size"], kv["stt.frontend.hop_length"]
    window = kv.get("stt.frontend.n_samples", 0) or 30 * kv["stt.frontend.sample_rate"]
    frames = []
    for w in range(feats.shape[0]):
        real = min(n_samples - w * window, window)
        tokens = -(-real // (2 * hop * merge))
        enc = whisper.encoder(ByName(wt), feats[w].T, layers=kv[e + "n_layers"], heads=kv[e + "n_heads"])
        frames.append(enc[:tokens * merge])
    x = np.concatenate(frames)
    x = x.reshape(x.shape[0] // merge, merge * x.shape[1])
    y = causal_lm.silu(x @ wt("adaptor.fc1.weight").T + wt("adaptor.fc1.bias"))
    y = y @ wt("adaptor.fc2.weight").T + wt("adaptor.fc2.bias")
    eps = kv["stt.moss.decoder.rms_norm_eps"]
    return layer_norm(y, wt("adaptor.norm_out.weight"), wt("adaptor.norm_out.bias"), eps)


def run(model, features, n_windows, n_frames, n_samples, prompt, max_new, f16, out):
    wt = parakeet.Weights(model)
    kv = wt.kv
    mels = kv["stt.moss.encoder.num_mel_bins"]
    feats = np.fromfile(features, dtype=np.float32).astype(np.float64).reshape(n_windows, mels, n_frames)
    audio = audio_embeddings(wt, feats, n_samples)
    emb = wt("dec.token_embd.weight")
    norm, eps = wt("dec.output_norm.weight"), kv["stt.moss.decoder.rms_norm_eps"]
    prompt = [int(t) for t in prompt.split(",")]
    x = emb[prompt].copy()
    slots = [i for i, t in enumerate(prompt) if t == kv["stt.moss.audio_token_id"]]
    assert len(slots) == audio.shape[0], f"{len(slots)} placeholders for {audio.shape[0]} audio rows"
    x[slots] = audio
    lm = causal_lm.read_decoder(wt, "stt.moss.decoder.")
    cache = lm.new_cache(f16)
    causal_lm.prompt_run(lm, cache, x, emb, emb, norm, eps, kv["tokenizer.ggml.eos_token_id"], max_new, audio, out)


def main(argv):
    if family_reference.make_command(argv, make):
        return 0
    if len(argv) == 11 and argv[1] == "run":
        run(argv[2], argv[3], int(argv[4]), int(argv[5]), int(argv[6]), argv[7], int(argv[8]), argv[9] == "1",
            argv[10])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
