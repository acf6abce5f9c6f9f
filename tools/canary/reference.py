#!/usr/bin/python3
"""An independent numpy implementation of the Canary encoder-decoder (the FastConformer encoder of
tools/parakeet/reference.py, an optional projection to the decoder width, and a pre-norm
transformer decoder with self- and cross-attention) and its greedy decoding, for checking the engine.

  reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
      writes each model with random weights; CONFIG names the geometry: type (matrix type "F32",
      "F16", "Q8_0"), d_model, n_heads, d_ff, n_layers, kernel, channels (the encoder), dec_d_model
      (default d_model, with an enc.proj when it differs or proj is true), dec_heads, dec_ff,
      dec_layers, max_position, pieces (text pieces after the special tokens), activation,
      prompt_format ("canary", "canary2"), single_sp, pos_emb_max_len, langs (codes with a token),
      languages (general.languages), pairs (stt.translation.pairs), forced (a token id, or "eos":
      dec.head.weight is zero and dec.head.bias picks that token at every step), chain ({"id": next}:
      the decoder passes its input token's embedding straight to the head, which maps each listed
      token to the next; dec_d_model must be a power of two above the number of entries), text
      (the text pieces themselves, instead of generated ones), seed, and the test
      variations of tools/parakeet/reference.py (kv_override, drop_kv, drop_tensors, retype).
      The special tokens come first, with the ids of SPECIALS below.
  reference.py run MODEL.gguf FEATURES.f32 N_FRAMES PROMPT MAX_NEW OUT.txt
      the encoder over the features (128 rows of N_FRAMES float32 values), the cross-attention keys
      and values, the decoder over the prompt (comma-separated ids) and greedy decoding of at most
      MAX_NEW tokens (the end-of-stream token not kept). OUT: "T E W V L n", the n tokens, the
      encoder output (T rows of E), the cross keys then values (L layers of T rows of E), and the
      prompt's log-probabilities (W rows of V).
"""
import pathlib
import sys
import tempfile

import numpy as np


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import family_reference  # noqa: E402


parakeet = family_reference.load("parakeet")
write_test_model = parakeet.write_test_model
layer_norm, silu = parakeet.layer_norm, parakeet.silu

SPECIALS = ["<unk>", "<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>", "<pad>", "<|pnc|>", "<|nopnc|>",
            "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", "<|transcribe|>", "<|translate|>", "<|emo:undefined|>",
            "<|en|>", "<|de|>", "<|fr|>", "\u2581"]
ID = {name: i for i, name in enumerate(SPECIALS)}
SPECIAL_KEYS = {"startoftranscript": "<|startoftranscript|>", "endoftext": "<|endoftext|>", "pad": "<pad>",
                "startofcontext": "<|startofcontext|>", "pnc": "<|pnc|>", "nopnc": "<|nopnc|>",
                "noitn": "<|noitn|>", "notimestamp": "<|notimestamp|>", "nodiarize": "<|nodiarize|>",
                "transcribe": "<|transcribe|>", "translate": "<|translate|>"}


def make(cfg, out):
    rng = np.random.default_rng(cfg.get("seed", 1))
    wtype = cfg.get("type", "F32")
    d = cfg["d_model"]
    e = cfg.get("dec_d_model", d)
    proj = cfg.get("proj", e != d)
    g, p, n_layers = cfg.get("dec_ff", 2 * e), cfg.get("max_position", 64), cfg.get("dec_layers", 2)
    pieces = SPECIALS + (cfg["text"] if "text" in cfg else parakeet.token_pieces(cfg.get("pieces", 23)))
    v = len(pieces)
    # The encoder and its front-end keys as the Parakeet tool writes them, renamed.
    enc_cfg = {"head": "ctc", "norm": "batch_norm", "type": wtype, "d_model": d, "n_heads": cfg["n_heads"],
               "d_ff": cfg["d_ff"], "n_layers": cfg["n_layers"], "kernel": cfg["kernel"],
               "channels": cfg["channels"], "mels": 128, "vocab": 2, "use_bias": True, "seed": cfg.get("seed", 1)}
    tensors = encoder_tensors(enc_cfg, rng)

    def add(name, ne, kind, scale=None, values=None):
        if values is None:
            s = scale if scale is not None else 1.0 / np.sqrt(ne[0] if kind == "W" else 1)
            values = rng.standard_normal(int(np.prod(ne))) * s
        ttype = {"W": wtype, "V": "F32"}[kind]
        if ttype == "Q8_0" and ne[0] % 32 != 0:
            ttype = "F16"
        tensors.append({"name": name, "type": ttype, "ne": list(ne), "values": [float(x) for x in np.ravel(values)]})

    def vec(name, n, base=0.0, scale=0.1):
        add(name, [n], "V", values=base + rng.standard_normal(n) * scale)

    if proj:
        add("enc.proj.weight", [d, e], "W")
        vec("enc.proj.bias", e)
    add("dec.embed.token.weight", [e, v], "W", scale=1.0)
    add("dec.embed.pos_enc", [e, p], "V", values=rng.standard_normal(e * p) * 0.5)
    vec("dec.embed.norm.weight", e, base=1.0)
    vec("dec.embed.norm.bias", e)
    for layer in range(n_layers):
        b = f"dec.layer.{layer}."
        for nm in ("norm1", "norm2", "norm3"):
            vec(b + nm + ".weight", e, base=1.0)
            vec(b + nm + ".bias", e)
        for att in ("self_attn", "cross_attn"):
            for lin in ("q", "k", "v", "o"):
                add(b + f"{att}.{lin}.weight", [e, e], "W")
                vec(b + f"{att}.{lin}.bias", e)
        add(b + "ffn.up.weight", [e, g], "W")
        vec(b + "ffn.up.bias", g)
        add(b + "ffn.down.weight", [g, e], "W")
        vec(b + "ffn.down.bias", e)
    vec("dec.norm.weight", e, base=1.0)
    vec("dec.norm.bias", e)
    forced = cfg.get("forced")
    if forced is None:
        add("dec.head.weight", [e, v], "W")
        vec("dec.head.bias", v)
    else:
        add("dec.head.weight", [e, v], "W", values=np.zeros(e * v))
        bias = np.zeros(v)
        bias[ID["<|endoftext|>"] if forced == "eos" else forced] = 8.0
        add("dec.head.bias", [v], "V", values=bias)

    c, s = "stt.canary.", "stt.canary.special."
    kv = [["general.architecture", "string", "canary"]]
    for key in ("n_layers", "d_model", "n_heads", "d_ff"):
        kv.append([c + "encoder." + key, "uint32", {"n_layers": cfg["n_layers"], "d_model": d,
                                                   "n_heads": cfg["n_heads"], "d_ff": cfg["d_ff"]}[key]])
    kv += [[c + "encoder.conv_kernel", "uint32", cfg["kernel"]], [c + "encoder.subsampling_factor", "uint32", 8],
           [c + "encoder.subsampling_channels", "uint32", cfg["channels"]],
           [c + "encoder.pos_emb_max_len", "uint32", cfg.get("pos_emb_max_len", 5000)],
           [c + "encoder.use_bias", "bool", True],
           [c + "decoder.n_layers", "uint32", n_layers], [c + "decoder.d_model", "uint32", e],
           [c + "decoder.n_heads", "uint32", cfg.get("dec_heads", 4)], [c + "decoder.d_ff", "uint32", g],
           [c + "decoder.max_position", "uint32", p], [c + "decoder.vocab_size", "uint32", v],
           [c + "decoder.activation", "string", cfg.get("activation", "relu")],
           [c + "decoder.encoder_decoder_proj", "bool", bool(proj)],
           [c + "tokenizer.prompt_format", "string", cfg.get("prompt_format", "canary")],
           [c + "tokenizer.single_sp", "bool", cfg.get("single_sp", False)]]
    kv += [[s + key + "_id", "int32", ID[tok]] for key, tok in SPECIAL_KEYS.items()]
    langs = cfg.get("langs", ["en", "de", "fr"])
    kv.append([c + "tokenizer.lang_codes", "string_array", langs])
    kv += [[s + "lang." + code + "_id", "int32", ID[f"<|{code}|>"]] for code in langs]
    if "languages" in cfg:
        kv.append(["general.languages", "string_array", cfg["languages"]])
    if "pairs" in cfg:
        kv.append(["stt.translation.pairs", "string_array", cfg["pairs"]])
    kv += [
        ["stt.frontend.type", "string", "mel"], ["stt.frontend.num_mels", "uint32", 128],
        ["stt.frontend.sample_rate", "uint32", 16000], ["stt.frontend.n_fft", "uint32", 512],
        ["stt.frontend.win_length", "uint32", 400], ["stt.frontend.hop_length", "uint32", 160],
        ["stt.frontend.window", "string", "hann"], ["stt.frontend.normalize", "string", "per_feature"],
        ["stt.frontend.dither", "float32", 0.0], ["stt.frontend.pre_emphasis", "float32", 0.97],
        ["stt.frontend.f_min", "float32", 0.0], ["stt.frontend.f_max", "float32", 8000.0],
        ["stt.frontend.pad_mode", "string", "constant"],
        ["tokenizer.ggml.model", "string", "bpe"],
        ["tokenizer.ggml.tokens", "string_array", pieces],
        ["tokenizer.ggml.token_type", "int32_array",
         [3 if t.startswith("<|") or t == "<pad>" else 2 if t == "<unk>" else 1 for t in pieces]],
    ]
    if "chain" in cfg:
        chain(tensors, cfg["chain"], e, v)
    kv, tensors = parakeet.apply_variations(cfg, kv, tensors)
    write_test_model.write({"kv": kv, "tensors": tensors}, out)


def chain(tensors, mapping, e, v):
    """Every sub-layer's output projection zero, no positions, unit norms: the head sees the input
    token's embedding. The listed tokens get orthogonal zero-mean embeddings (rows of a Hadamard
    matrix, which the norms leave as they are) and the head maps each to its next token."""
    by_name = {t["name"]: t for t in tensors}
    for name, t in by_name.items():
        zero = name == "dec.embed.pos_enc" or name.endswith(("_attn.o.weight", "_attn.o.bias", "ffn.down.weight",
                                                            "ffn.down.bias", "norm.bias")) or name == "dec.head.bias"
        if zero or name in ("dec.head.weight",):
            t["values"] = [0.0] * len(t["values"])
        if name in ("dec.embed.norm.weight", "dec.norm.weight"):
            t["values"] = [1.0] * len(t["values"])
    h = np.ones((1, 1))
    while h.shape[0] < e:
        h = np.block([[h, h], [h, -h]])
    emb = np.asarray(by_name["dec.embed.token.weight"]["values"]).reshape(v, e)
    head = np.zeros((v, e))
    for row, (src, dst) in enumerate(mapping.items(), start=1):
        emb[int(src)] = h[row]
        head[int(dst)] += 10.0 * h[row] / e
    by_name["dec.embed.token.weight"]["values"] = [float(x) for x in emb.ravel()]
    by_name["dec.head.weight"]["values"] = [float(x) for x in head.ravel()]


def encoder_tensors(enc_cfg, rng):
    """The Parakeet tool's encoder tensors for this geometry, without its head."""
    # A folder of this process's own: tests write models of the same seed side by side, and one
    # process rewriting a file another has mapped kills the reader with SIGBUS. The name still
    # takes its draw from rng, so the weights drawn after it stay those the fixtures were tuned on.
    with tempfile.TemporaryDirectory(prefix="canary_encoder_") as folder:
        tmp = pathlib.Path(folder) / f"encoder_{rng.integers(1 << 62)}.gguf"
        parakeet.make(enc_cfg, tmp)
        wt = parakeet.Weights(str(tmp))
        out = []
        for name, t in wt.t.items():
            if name.startswith("head."):
                continue
            out.append({"name": name, "type": t.tensor_type.name, "ne": [int(x) for x in t.shape.tolist()],
                        "values": [float(x) for x in np.ravel(wt(name))]})
        del wt
    return out


class Weights(parakeet.Weights):
    """A Canary file read back; the encoder keys also under the Parakeet names its encoder reads."""

    def __init__(self, path):
        super().__init__(path)
        for key, value in list(self.kv.items()):
            if key.startswith("stt.canary.encoder."):
                self.kv["stt.parakeet.encoder." + key[len("stt.canary.encoder."):]] = value
        self.kv["stt.parakeet.encoder.conv_norm_type"] = "batch_norm"


def attention(q, k, v, heads, mask=None):
    """q [n, E], k and v [m, E] -> [n, E]."""
    n, e = q.shape
    dh = e // heads
    qh, kh, vh = (x.reshape(x.shape[0], heads, dh) for x in (q, k, v))
    scores = np.einsum("ihe,jhe->hij", qh, kh) / np.sqrt(dh)
    if mask is not None:
        scores = np.where(mask[None], scores, -np.inf)
    scores -= scores.max(-1, keepdims=True)
    a = np.exp(scores)
    a /= a.sum(-1, keepdims=True)
    return np.einsum("hij,jhe->ihe", a, vh).reshape(n, e)


class Decoder:
    def __init__(self, wt, enc):
        self.wt, self.kv = wt, wt.kv
        self.heads = self.kv["stt.canary.decoder.n_heads"]
        self.n_layers = self.kv["stt.canary.decoder.n_layers"]
        self.relu = self.kv["stt.canary.decoder.activation"] == "relu"
        self.cross = []
        for layer in range(self.n_layers):
            b = f"dec.layer.{layer}.cross_attn."
            self.cross.append((self.lin(b + "k", enc), self.lin(b + "v", enc)))

    def lin(self, name, x):
        return x @ self.wt(name + ".weight").T + self.wt(name + ".bias")

    def norm(self, name, x):
        return layer_norm(x, self.wt(name + ".weight"), self.wt(name + ".bias"))

    def log_probs(self, tokens):
        wt = self.wt
        n = len(tokens)
        x = self.norm("dec.embed.norm", wt("dec.embed.token.weight")[tokens] + wt("dec.embed.pos_enc")[:n])
        causal = np.tril(np.ones((n, n), dtype=bool))
        for layer in range(self.n_layers):
            b = f"dec.layer.{layer}."
            h = self.norm(b + "norm1", x)
            a = attention(self.lin(b + "self_attn.q", h), self.lin(b + "self_attn.k", h),
                          self.lin(b + "self_attn.v", h), self.heads, causal)
            x = x + self.lin(b + "self_attn.o", a)
            h = self.norm(b + "norm2", x)
            k, v = self.cross[layer]
            x = x + self.lin(b + "cross_attn.o", attention(self.lin(b + "cross_attn.q", h), k, v, self.heads))
            h = self.lin(b + "ffn.up", self.norm(b + "norm3", x))
            h = np.maximum(h, 0) if self.relu else silu(h)
            x = x + self.lin(b + "ffn.down", h)
        logits = self.lin("dec.head", self.norm("dec.norm", x))
        logits = logits - logits.max(-1, keepdims=True)
        return logits - np.log(np.exp(logits).sum(-1, keepdims=True))


def eos_id(wt):
    return wt.kv.get("tokenizer.ggml.eos_token_id", wt.kv["stt.canary.special.endoftext_id"])


def run(model, features, n_frames, prompt, max_new, out):
    wt = Weights(model)
    mel = np.fromfile(features, dtype=np.float32).astype(np.float64).reshape(128, n_frames)
    x = parakeet.encoder(wt, mel)
    if "enc.proj.weight" in wt:
        x = x @ wt("enc.proj.weight").T + wt("enc.proj.bias")
    dec = Decoder(wt, x)
    prompt = [int(t) for t in prompt.split(",")]
    lp = dec.log_probs(prompt)
    eos = eos_id(wt)
    tokens, seq = [], list(prompt)
    nxt = int(np.argmax(lp[-1]))
    while nxt != eos and len(tokens) < max_new:
        tokens.append(nxt)
        seq.append(nxt)
        nxt = int(np.argmax(dec.log_probs(seq)[-1]))
    with open(out, "w") as f:
        f.write(f"{x.shape[0]} {x.shape[1]} {len(prompt)} {lp.shape[1]} {dec.n_layers} {len(tokens)}\n")
        f.write(" ".join(str(t) for t in tokens) + "\n")
        f.write(" ".join(f"{v:.9g}" for v in x.ravel()) + "\n")
        f.write(" ".join(f"{v:.9g}" for k, _ in dec.cross for v in k.ravel()) + "\n")
        f.write(" ".join(f"{v:.9g}" for _, v in dec.cross for v in v.ravel()) + "\n")
        f.write(" ".join(f"{v:.9g}" for v in lp.ravel()) + "\n")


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
