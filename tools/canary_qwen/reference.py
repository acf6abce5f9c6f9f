#!/usr/bin/python3
"""An independent numpy implementation of Canary-Qwen (the FastConformer encoder of
tools/parakeet/reference.py with every bias, a linear projection into the decoder's embedding space,
and the decoder-only language model of tools/causal_lm/reference.py behind it, its head tied to the
token embedding), for checking the engine.

  reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
      writes each model with random weights; CONFIG names the geometry: type (matrix type "F32",
      "F16", "BF16", "Q8_0"; convolution kernels are F16 unless it is "F32"), bf16_values (an F32
      file holding the values a BF16 file would hold), d_model, n_heads, d_ff, n_layers, kernel,
      channels (the encoder), hidden, dec_heads, kv_heads, head_dim, inter, dec_layers,
      max_positions, gain (the scale of the decoder's output projections), seed; chain {piece: piece}
      as in tools/qwen3_asr/reference.py (hidden must hold the vocabulary); rename {piece: text};
      and the test variations of tools/parakeet/reference.py (kv_override, drop_kv, drop_tensors,
      retype). The vocabulary is PIECES below.
  reference.py run MODEL.gguf FEATURES.f32 N_FRAMES PROMPT MAX_NEW F16 OUT.txt
      the encoder and projection over the features (128 rows of N_FRAMES float32 values), the
      prompt (comma-separated ids; its audio placeholders take the projection's rows), the logits
      of its last position and greedy decoding of at most MAX_NEW tokens (the end token kept), the
      cache rounded to half floats when F16 is 1. OUT: "T_audio O V n", the n tokens, the projection
      output (T_audio rows of O), the prefill logits (V values).
"""
import pathlib
import sys

import numpy as np


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import family_reference  # noqa: E402


parakeet = family_reference.load("parakeet")
causal_lm = family_reference.load("causal_lm")
write_test_model = parakeet.write_test_model

LETTERS = [chr(c) for c in range(ord("a"), ord("z") + 1)] + [chr(c) for c in range(ord("A"), ord("Z") + 1)]
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>"]
# "\u010a" and "\u0120" are the byte-level pieces of a line feed and a blank.
PIECES = SPECIALS + ["user", "assistant", "\u010a", "\u0120", ":", "hello", "\u0120world", "la"] + LETTERS
ID = {p: i for i, p in enumerate(PIECES)}
MERGES = ["l a"]
EOS = "<|im_end|>"
LOCATOR = "<|audio|>"


def bf16(values):
    """Values rounded to the nearest BF16 (ties to even), as a BF16 file stores them."""
    bits = np.asarray(values, dtype=np.float32).view(np.uint32).astype(np.uint64)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16 << 16
    return bits.astype(np.uint32).view(np.float32).astype(np.float64)


def make(cfg, out):
    rng = np.random.default_rng(cfg.get("seed", 1))
    wtype = cfg.get("type", "F32")
    d, heads_enc, ffn = cfg.get("d_model", 16), cfg.get("n_heads", 2), cfg.get("d_ff", 32)
    n_layers, kernel, ch = cfg.get("n_layers", 2), cfg.get("kernel", 3), cfg.get("channels", 8)
    h, inter, dec_layers = cfg.get("hidden", 32), cfg.get("inter", 48), cfg.get("dec_layers", 2)
    heads, kv_heads, hd = cfg.get("dec_heads", 4), cfg.get("kv_heads", 2), cfg.get("head_dim", 8)
    gain = cfg.get("gain", 8.0)
    pieces = [cfg.get("rename", {}).get(p, p) for p in PIECES]
    v = len(pieces)
    tl = parakeet.TensorList(rng, wtype)
    parakeet.encoder_tensors(tl, d, heads_enc, ffn, kernel, ch, 128, n_layers, "batch_norm", True, False)
    tl.add("enc.proj.weight", [d, h], "W")
    tl.vec("enc.proj.bias", h)
    tl.add("dec.token_embd.weight", [h, v], "W", scale=1.0)

    def add(name, ne, kind, scale=None):
        tl.add(name, ne, kind, scale=scale)

    causal_lm.add_layers(add, tl.vec, h, heads, kv_heads, hd, inter, dec_layers, gain)
    tensors = tl.tensors
    if "chain" in cfg:
        causal_lm.chain(tensors, {piece_id(a): piece_id(b) for a, b in cfg["chain"].items()}, h, v, inter, dec_layers)
    if cfg.get("bf16_values"):
        # What a "BF16" file holds: BF16 matrices and F16 convolution kernels.
        for t in tensors:
            if len(t["ne"]) < 2 or not t["name"].endswith(".weight"):
                continue
            conv = ".conv." in t["name"] or t["name"].startswith("enc.pre_encode.conv")
            rounded = np.asarray(t["values"], dtype=np.float16).astype(np.float64) if conv else bf16(t["values"])
            t["values"] = [float(x) for x in rounded]

    e, q = "stt.canary_qwen.encoder.", "stt.canary_qwen.decoder."
    kv = [["general.architecture", "string", "canary_qwen"],
          [e + "n_layers", "uint32", n_layers], [e + "d_model", "uint32", d], [e + "n_heads", "uint32", heads_enc],
          [e + "d_ff", "uint32", ffn], [e + "conv_kernel", "uint32", kernel],
          [e + "subsampling_factor", "uint32", 8], [e + "subsampling_channels", "uint32", ch],
          [e + "pos_emb_max_len", "uint32", 5000],
          ["stt.canary_qwen.perception.output_dim", "uint32", h],
          ["stt.canary_qwen.perception.audio_locator_id", "int32", ID[LOCATOR]],
          [q + "n_layers", "uint32", dec_layers], [q + "hidden_size", "uint32", h],
          [q + "intermediate_size", "uint32", inter], [q + "n_heads", "uint32", heads],
          [q + "n_kv_heads", "uint32", kv_heads], [q + "head_dim", "uint32", hd],
          [q + "max_position_embeddings", "uint32", cfg.get("max_positions", 4096)],
          [q + "vocab_size", "uint32", v],
          [q + "rms_norm_eps", "float32", 1e-6], [q + "rope_theta", "float32", cfg.get("rope_theta", 10000.0)],
          [q + "tie_word_embeddings", "bool", True],
          ["stt.frontend.sample_rate", "uint32", 16000], ["stt.frontend.num_mels", "uint32", 128],
          ["stt.frontend.n_fft", "uint32", 512], ["stt.frontend.win_length", "uint32", 400],
          ["stt.frontend.hop_length", "uint32", 160], ["stt.frontend.pre_emphasis", "float32", 0.97],
          ["stt.frontend.f_min", "float32", 0.0], ["stt.frontend.f_max", "float32", 8000.0],
          ["stt.frontend.pad_mode", "string", "constant"], ["stt.frontend.normalize", "string", "per_feature"],
          ["tokenizer.ggml.model", "string", "gpt2"], ["tokenizer.ggml.pre", "string", "qwen2"],
          ["tokenizer.ggml.tokens", "string_array", pieces],
          ["tokenizer.ggml.token_type", "int32_array", [3 if p in SPECIALS else 1 for p in pieces]],
          ["tokenizer.ggml.merges", "string_array", MERGES],
          ["tokenizer.ggml.eos_token_id", "uint32", ID[EOS]]]
    kv, tensors = parakeet.apply_variations(cfg, kv, tensors)
    write_test_model.write({"kv": kv, "tensors": tensors}, out)


def piece_id(p):
    return int(p) if isinstance(p, int) or str(p).isdigit() else ID[p]


class Weights(parakeet.Weights):
    """A Canary-Qwen file read back; the encoder keys also under the Parakeet names its encoder reads."""

    def __init__(self, path):
        super().__init__(path)
        for key, value in list(self.kv.items()):
            if key.startswith("stt.canary_qwen.encoder."):
                self.kv["stt.parakeet.encoder." + key[len("stt.canary_qwen.encoder."):]] = value
        self.kv["stt.parakeet.encoder.conv_norm_type"] = "batch_norm"


def run(model, features, n_frames, prompt, max_new, f16, out):
    wt = Weights(model)
    kv = wt.kv
    q = "stt.canary_qwen.decoder."
    mel = np.fromfile(features, dtype=np.float32).astype(np.float64).reshape(128, n_frames)
    audio = parakeet.encoder(wt, mel) @ wt("enc.proj.weight").T + wt("enc.proj.bias")
    emb = wt("dec.token_embd.weight")
    norm, eps = wt("dec.output_norm.weight"), kv[q + "rms_norm_eps"]
    prompt = [int(t) for t in prompt.split(",")]
    x = emb[prompt].copy()
    slots = [i for i, t in enumerate(prompt) if t == kv["stt.canary_qwen.perception.audio_locator_id"]]
    x[slots] = audio[:len(slots)]
    lm = causal_lm.read_decoder(wt, q)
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
