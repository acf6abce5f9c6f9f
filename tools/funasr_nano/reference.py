#!/usr/bin/python3
"""An independent numpy implementation of Fun-ASR-Nano (the SANM encoder of
tools/sensevoice/reference.py without its prompt rows and head, a transformer adaptor into the
decoder's width, and the decoder-only language model of tools/causal_lm/reference.py behind it, its
head tied to the token embedding), for checking the engine.

  reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
      writes each model with random weights; CONFIG names the geometry: type (matrix type "F32",
      "F16", "Q8_0"), d_model, n_heads, d_ff, n_blocks, tp_blocks, kernel, mels, lfr_m, lfr_n (the
      encoder), pre_ffn, ad_blocks, ad_heads, ad_ffn (the adaptor), hidden, dec_heads, kv_heads,
      head_dim, inter, dec_layers, max_positions, gain, seed; chain {piece: piece} as in
      tools/qwen3_asr/reference.py (hidden must hold the vocabulary); rename {piece: text}; and the
      test variations of tools/parakeet/reference.py (kv_override, drop_kv, drop_tensors, retype).
      The vocabulary is the 256 byte-level pieces in byte order, then EXTRA below.
  reference.py run MODEL.gguf FEATURES.f32 N_FRAMES PROMPT N_AUDIO MAX_NEW F16 OUT.txt
      the encoder and adaptor over the low-frame-rate features (N_FRAMES rows of d_input float32
      values), the prompt (comma-separated ids; the N_AUDIO ids before its last "<|im_end|>", the
      user turn's end, take the adaptor's first N_AUDIO rows), the logits
      of its last position and greedy decoding of at most MAX_NEW tokens (the end token kept), the
      cache rounded to half floats when F16 is 1. OUT: "T_audio O V n", the n tokens, the adaptor
      output (N_FRAMES rows of O), the prefill logits (V values).
"""
import pathlib
import sys

import numpy as np


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import family_reference  # noqa: E402


parakeet = family_reference.load("parakeet")
sensevoice = family_reference.load("sensevoice")
causal_lm = family_reference.load("causal_lm")
write_test_model = parakeet.write_test_model


def byte_pieces():
    """The byte-level alphabet: byte b's piece, printable bytes as themselves."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    pieces, shift = {}, 0
    for b in range(256):
        if b in keep:
            pieces[b] = chr(b)
        else:
            pieces[b] = chr(256 + shift)
            shift += 1
    return [pieces[b] for b in range(256)]


SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
EXTRA = SPECIALS + ["system", "user", "assistant", "hello", "\u0120world", "\u0120w"]
PIECES = byte_pieces() + EXTRA
ID = {p: i for i, p in enumerate(PIECES)}
MERGES = ["\u0120 w"]
EOS = "<|im_end|>"


def make(cfg, out):
    rng = np.random.default_rng(cfg.get("seed", 1))
    wtype = cfg.get("type", "F32")
    d, heads_enc, ffn, kernel = cfg.get("d_model", 16), cfg.get("n_heads", 2), cfg.get("d_ff", 32), cfg.get("kernel", 5)
    n_blocks, tp_blocks = cfg.get("n_blocks", 2), cfg.get("tp_blocks", 1)
    mels, lfr_m, lfr_n = cfg.get("mels", 8), cfg.get("lfr_m", 7), cfg.get("lfr_n", 6)
    d_in = mels * lfr_m
    pre, ad_blocks, ad_ffn = cfg.get("pre_ffn", 24), cfg.get("ad_blocks", 1), cfg.get("ad_ffn", 40)
    h, inter, dec_layers = cfg.get("hidden", 32), cfg.get("inter", 48), cfg.get("dec_layers", 2)
    heads, kv_heads, hd = cfg.get("dec_heads", 4), cfg.get("kv_heads", 2), cfg.get("head_dim", 8)
    ad_heads = cfg.get("ad_heads", 4)
    gain = cfg.get("gain", 8.0)
    pieces = [cfg.get("rename", {}).get(p, p) for p in PIECES]
    v = len(pieces)
    tl = parakeet.TensorList(rng, wtype)

    def norm(name, n):
        tl.vec(name + ".weight", n, base=1.0)
        tl.vec(name + ".bias", n)

    def sanm(prefix, width):
        norm(prefix + ".norm_attn", width)
        tl.add(prefix + ".attn.qkv.weight", [width, 3 * d], "W")
        tl.vec(prefix + ".attn.qkv.bias", 3 * d)
        tl.add(prefix + ".attn.out.weight", [d, d], "W")
        tl.vec(prefix + ".attn.out.bias", d)
        tl.add(prefix + ".attn.fsmn.weight", [kernel, 1, d], "K", scale=1.0 / np.sqrt(kernel))
        norm(prefix + ".norm_ffn", d)
        tl.add(prefix + ".ffn.fc1.weight", [d, ffn], "W")
        tl.vec(prefix + ".ffn.fc1.bias", ffn)
        tl.add(prefix + ".ffn.fc2.weight", [ffn, d], "W")
        tl.vec(prefix + ".ffn.fc2.bias", d)

    sanm("enc.encoders0.0", d_in)
    for i in range(n_blocks - 1):
        sanm(f"enc.encoders.{i}", d)
    norm("enc.after_norm", d)
    for i in range(tp_blocks):
        sanm(f"enc.tp_encoders.{i}", d)
    norm("enc.tp_norm", d)
    tl.add("adaptor.linear1.weight", [d, pre], "W")
    tl.vec("adaptor.linear1.bias", pre)
    tl.add("adaptor.linear2.weight", [pre, h], "W")
    tl.vec("adaptor.linear2.bias", h)
    for i in range(ad_blocks):
        b = f"adaptor.blocks.{i}."
        norm(b + "norm_attn", h)
        for name in ("q", "k", "v", "out"):
            tl.add(b + f"attn.{name}.weight", [h, h], "W")
            tl.vec(b + f"attn.{name}.bias", h)
        norm(b + "norm_ffn", h)
        tl.add(b + "ffn.fc1.weight", [h, ad_ffn], "W")
        tl.vec(b + "ffn.fc1.bias", ad_ffn)
        tl.add(b + "ffn.fc2.weight", [ad_ffn, h], "W")
        tl.vec(b + "ffn.fc2.bias", h)
    tl.add("dec.token_embd.weight", [h, v], "W", scale=1.0)

    def add(name, ne, kind, scale=None):
        tl.add(name, ne, kind, scale=scale)

    causal_lm.add_layers(add, tl.vec, h, heads, kv_heads, hd, inter, dec_layers, gain)
    tensors = tl.tensors
    if "chain" in cfg:
        causal_lm.chain(tensors, {piece_id(a): piece_id(b) for a, b in cfg["chain"].items()}, h, v, inter, dec_layers)
    for t in tensors:
        if t["name"].startswith("dec.blocks."):
            t["name"] = "dec.layers." + t["name"][len("dec.blocks."):]

    e, a, q = "stt.funasr_nano.encoder.", "stt.funasr_nano.adaptor.", "stt.funasr_nano.decoder."
    kv = [["general.architecture", "string", "funasr_nano"],
          [e + "n_blocks", "uint32", n_blocks], [e + "tp_blocks", "uint32", tp_blocks],
          [e + "d_model", "uint32", d], [e + "d_input", "uint32", d_in], [e + "n_heads", "uint32", heads_enc],
          [e + "d_ff", "uint32", ffn], [e + "kernel_size", "uint32", kernel], [e + "sanm_shift", "uint32", 0],
          [e + "attention_type", "string", "sanm"], [e + "normalize_before", "bool", True],
          [a + "n_blocks", "uint32", ad_blocks], [a + "encoder_dim", "uint32", d], [a + "llm_dim", "uint32", h],
          [a + "pre_ffn_dim", "uint32", pre], [a + "block_ffn_dim", "uint32", ad_ffn],
          [a + "n_heads", "uint32", ad_heads], [a + "d_head", "uint32", h // ad_heads],
          [a + "downsample_rate", "uint32", 1], [a + "layer_norm_eps", "float32", 1e-5],
          [a + "activation", "string", "relu"], [a + "use_low_frame_rate", "bool", True],
          [q + "n_layers", "uint32", dec_layers], [q + "hidden_size", "uint32", h],
          [q + "intermediate_size", "uint32", inter], [q + "n_heads", "uint32", heads],
          [q + "n_kv_heads", "uint32", kv_heads], [q + "head_dim", "uint32", hd],
          [q + "max_position_embeddings", "uint32", cfg.get("max_positions", 4096)],
          [q + "vocab_size", "uint32", v],
          [q + "rms_norm_eps", "float32", 1e-6], [q + "rope_theta", "float32", cfg.get("rope_theta", 10000.0)],
          [q + "tie_word_embeddings", "bool", True], [q + "activation", "string", "silu"],
          ["stt.frontend.type", "string", "kaldi_fbank_lfr"], ["stt.frontend.num_mels", "uint32", mels],
          ["stt.frontend.sample_rate", "uint32", 16000], ["stt.frontend.n_fft", "uint32", 512],
          ["stt.frontend.win_length", "uint32", 400], ["stt.frontend.hop_length", "uint32", 160],
          ["stt.frontend.window", "string", "hamming"], ["stt.frontend.normalize", "string", "none"],
          ["stt.frontend.fbank_style", "string", "kaldi_htk"], ["stt.frontend.dither", "float32", 0.0],
          ["stt.frontend.upscale_samples", "bool", True], ["stt.frontend.snip_edges", "bool", True],
          ["stt.frontend.lfr_m", "uint32", lfr_m], ["stt.frontend.lfr_n", "uint32", lfr_n],
          ["stt.frontend.apply_cmvn", "bool", False],
          ["tokenizer.ggml.model", "string", "gpt2"], ["tokenizer.ggml.pre", "string", "qwen2"],
          ["tokenizer.ggml.tokens", "string_array", pieces],
          ["tokenizer.ggml.token_type", "int32_array", [3 if p in SPECIALS else 1 for p in PIECES]],
          ["tokenizer.ggml.merges", "string_array", MERGES],
          ["tokenizer.ggml.eos_token_id", "uint32", ID[EOS]]]
    kv, tensors = parakeet.apply_variations(cfg, kv, tensors)
    write_test_model.write({"kv": kv, "tensors": tensors}, out)


def piece_id(p):
    return int(p) if isinstance(p, int) or str(p).isdigit() else ID[p]


class Weights(parakeet.Weights):
    """A Fun-ASR-Nano file read back; the encoder keys also under the SenseVoice names, the decoder
    layers under the names of tools/causal_lm/reference.py."""

    def __init__(self, path):
        super().__init__(path)
        for key, value in list(self.kv.items()):
            if key.startswith("stt.funasr_nano.encoder."):
                self.kv["stt.sensevoice.encoder." + key[len("stt.funasr_nano.encoder."):]] = value

    def __call__(self, name):
        if name.startswith("dec.blocks."):
            name = "dec.layers." + name[len("dec.blocks."):]
        return super().__call__(name)


def layer_norm(x, w, b, eps):
    m = x.mean(-1, keepdims=True)
    return (x - m) / np.sqrt(((x - m) ** 2).mean(-1, keepdims=True) + eps) * w + b


def adaptor(wt, x):
    kv = wt.kv
    a = "stt.funasr_nano.adaptor."
    eps, heads = kv[a + "layer_norm_eps"], kv[a + "n_heads"]
    x = np.maximum(x @ wt("adaptor.linear1.weight").T + wt("adaptor.linear1.bias"), 0.0)
    x = x @ wt("adaptor.linear2.weight").T + wt("adaptor.linear2.bias")
    t, width = x.shape
    dh = width // heads
    for i in range(kv[a + "n_blocks"]):
        w = lambda name: wt(f"adaptor.blocks.{i}." + name)  # noqa: E731
        y = layer_norm(x, w("norm_attn.weight"), w("norm_attn.bias"), eps)
        q, k, v = ((y @ w(f"attn.{n}.weight").T + w(f"attn.{n}.bias")).reshape(t, heads, dh).transpose(1, 0, 2)
                   for n in ("q", "k", "v"))
        scores = q @ k.transpose(0, 2, 1) / np.sqrt(dh)
        scores = np.exp(scores - scores.max(-1, keepdims=True))
        att = (scores / scores.sum(-1, keepdims=True) @ v).transpose(1, 0, 2).reshape(t, width)
        x = x + att @ w("attn.out.weight").T + w("attn.out.bias")
        y = layer_norm(x, w("norm_ffn.weight"), w("norm_ffn.bias"), eps)
        y = np.maximum(y @ w("ffn.fc1.weight").T + w("ffn.fc1.bias"), 0.0)
        x = x + y @ w("ffn.fc2.weight").T + w("ffn.fc2.bias")
    return x


def encoder(wt, feats):
    kv = wt.kv
    e = "stt.funasr_nano.encoder."
    x = feats * np.sqrt(kv[e + "d_model"]) + sensevoice.positions(feats.shape[1], len(feats))
    x = sensevoice.sanm_layer(wt, "enc.encoders0.0", x)
    for i in range(kv[e + "n_blocks"] - 1):
        x = sensevoice.sanm_layer(wt, f"enc.encoders.{i}", x)
    x = sensevoice.layer_norm(x, wt("enc.after_norm.weight"), wt("enc.after_norm.bias"))
    for i in range(kv[e + "tp_blocks"]):
        x = sensevoice.sanm_layer(wt, f"enc.tp_encoders.{i}", x)
    return sensevoice.layer_norm(x, wt("enc.tp_norm.weight"), wt("enc.tp_norm.bias"))


def run(model, features, n_frames, prompt, n_audio, max_new, f16, out):
    wt = Weights(model)
    kv = wt.kv
    q = "stt.funasr_nano.decoder."
    feats = np.fromfile(features, dtype=np.float32).astype(np.float64).reshape(n_frames, -1)
    audio = adaptor(wt, encoder(wt, feats))
    emb = wt("dec.token_embd.weight")
    norm, eps = wt("dec.output_norm.weight"), kv[q + "rms_norm_eps"]
    prompt = [int(t) for t in prompt.split(",")]
    x = emb[prompt].copy()
    # The assistant turn has no "<|im_end|>": the last one closes the user turn, after its audio.
    end = max(i for i, t in enumerate(prompt) if t == ID["<|im_end|>"])
    x[end - n_audio:end] = audio[:n_audio]
    lm = causal_lm.read_decoder(wt, q)
    cache = lm.new_cache(f16)
    causal_lm.prompt_run(lm, cache, x, emb, emb, norm, eps, kv["tokenizer.ggml.eos_token_id"], max_new, audio, out)


def main(argv):
    if family_reference.make_command(argv, make):
        return 0
    if len(argv) == 10 and argv[1] == "run":
        run(argv[2], argv[3], int(argv[4]), argv[5], int(argv[6]), int(argv[7]), argv[8] == "1", argv[9])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
