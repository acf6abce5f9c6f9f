#!/usr/bin/python3
"""An independent numpy implementation of the Cohere ASR model (the FastConformer encoder of
tools/parakeet/reference.py on the file's unfused weights, the linear bridge, and the transformer
decoder with its greedy decoding from the fixed prompt), for checking the engine.

  reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
      writes each model with random weights; CONFIG names the geometry: type (matrix type "F32",
      "F16", "Q8_0"), d_model, n_heads, d_ff, n_layers, kernel, channels, hidden, dec_heads, inner,
      dec_layers, max_seq_len, words (ordinary pieces after the special ones), activation,
      pos_emb_max_len, log_softmax, seed, forced (a piece: the token embedding is zero and the head
      bias picks that piece at every step), scripted (a piece: the decoder says that piece after the
      prompt and then ends: its blocks add nothing, and the token embedding makes the prompt's last
      piece lead to it and it to the end of text), embed_width (another width of the token embedding),
      tables {"filterbank": n, "window": n} (front-end tables of n values, n = 0 for their right
      size; a "window" of the right size is a periodic Hann window), and the test variations of tools/parakeet/reference.py
      (kv_override, drop_kv, drop_tensors, retype).
  reference.py run MODEL.gguf MEL.f32 N_FRAMES N_SELF LANGUAGE OUT.txt
      the encoder over the log-mel features (128 rows of N_FRAMES float32 values), the bridge, every
      decoder layer's cross keys and values, the prompt's logits (log-probabilities when the head
      asks for them) and the greedy tokens with a self-attention capacity of N_SELF positions.
      OUT holds "T H L P V n", the n tokens, then the bridge output (T rows of H), the cross keys
      and values (L x T rows of H each) and the prompt logits (P rows of V), one line each.
"""
import pathlib
import sys

import numpy as np


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import family_reference  # noqa: E402


parakeet = family_reference.load("parakeet")
write_test_model = parakeet.write_test_model

SPECIALS = ["<|endoftext|>", "\u2581", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
            "<|en|>", "<|de|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
PROMPT = ["\u2581", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", None, None,
          "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
MAX_NEW = 512


def pieces(cfg):
    return cfg.get("pieces") or SPECIALS + parakeet.token_pieces(cfg.get("words", 20))


def make(cfg, out):
    rng = np.random.default_rng(cfg.get("seed", 1))
    d, nh, e = cfg["d_model"], cfg["n_heads"], cfg["d_ff"]
    k, c = cfg["kernel"], cfg["channels"]
    hd, dh, inner = cfg["hidden"], cfg["dec_heads"], cfg["inner"]
    max_seq = cfg.get("max_seq_len", 64)
    vocab = pieces(cfg)
    v = len(vocab)
    wtype = cfg.get("type", "F32")
    ktype = "F32" if wtype == "F32" else "F16"
    mels = 128
    tensors = []

    def add(name, ne, kind, scale=None, values=None):
        n = int(np.prod(ne))
        if values is None:
            fan_in = ne[0] if kind != "V" else 1
            s = scale if scale is not None else 1.0 / np.sqrt(fan_in)
            values = rng.standard_normal(n) * s
        ttype = {"W": wtype, "K": ktype, "V": "F32"}[kind]
        if ttype == "Q8_0" and ne[0] % 32 != 0:
            ttype = "F16"
        tensors.append({"name": name, "type": ttype, "ne": list(ne), "values": [float(x) for x in np.ravel(values)]})

    def vec(name, n, base=0.0, scale=0.1):
        add(name, [n], "V", values=base + rng.standard_normal(n) * scale)

    def norm(name, n):
        vec(name + ".weight", n, base=1.0)
        vec(name + ".bias", n)

    for i in (0, 2, 5):
        add(f"enc.pre_encode.conv.{i}.weight", [3, 3, 1, c], "K", scale=1.0 / 3.0)
        vec(f"enc.pre_encode.conv.{i}.bias", c)
    for i in (3, 6):
        add(f"enc.pre_encode.conv.{i}.weight", [1, 1, c, c], "K", scale=1.0 / np.sqrt(c))
        vec(f"enc.pre_encode.conv.{i}.bias", c)
    add("enc.pre_encode.out.weight", [c * (mels // 8), d], "W")
    vec("enc.pre_encode.out.bias", d)
    for layer in range(cfg["n_layers"]):
        b = f"enc.blocks.{layer}."
        for nm in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"):
            norm(b + nm, d)
        for ff in ("ff1", "ff2"):
            add(b + ff + ".linear1.weight", [d, e], "W")
            vec(b + ff + ".linear1.bias", e)
            add(b + ff + ".linear2.weight", [e, d], "W")
            vec(b + ff + ".linear2.bias", d)
        for lin in ("linear_q", "linear_k", "linear_v", "linear_out"):
            add(b + "attn." + lin + ".weight", [d, d], "W")
            vec(b + "attn." + lin + ".bias", d)
        add(b + "attn.linear_pos.weight", [d, d], "W")
        add(b + "attn.pos_bias_u", [d // nh, nh], "V", scale=0.1)
        add(b + "attn.pos_bias_v", [d // nh, nh], "V", scale=0.1)
        add(b + "conv.pointwise1.weight", [1, d, 2 * d], "K", scale=1.0 / np.sqrt(d))
        vec(b + "conv.pointwise1.bias", 2 * d)
        add(b + "conv.depthwise.weight", [k, 1, d], "K", scale=1.0 / np.sqrt(k))
        vec(b + "conv.depthwise.bias", d)
        add(b + "conv.pointwise2.weight", [1, d, d], "K", scale=1.0 / np.sqrt(d))
        vec(b + "conv.pointwise2.bias", d)
        norm(b + "conv.bn", d)
        vec(b + "conv.bn.running_mean", d)
        add(b + "conv.bn.running_var", [d], "V", values=0.5 + rng.random(d))
    add("enc_dec_proj.weight", [d, hd], "W")
    vec("enc_dec_proj.bias", hd)
    forced = cfg.get("forced")
    add("dec.embed.token.weight", [cfg.get("embed_width", hd), v], "W", scale=1.0, values=np.zeros(hd * v) if forced is not None else None)
    add("dec.embed.pos_enc", [hd, max_seq], "V", scale=0.5)
    norm("dec.embed.norm", hd)
    for layer in range(cfg["dec_layers"]):
        b = f"dec.blocks.{layer}."
        norm(b + "norm_self", hd)
        for nm in ("q", "k", "v", "out"):
            add(b + "self_attn." + nm + ".weight", [hd, hd], "W")
            vec(b + "self_attn." + nm + ".bias", hd)
        norm(b + "norm_cross", hd)
        for nm in ("q", "k", "v", "out"):
            add(b + "cross_attn." + nm + ".weight", [hd, hd], "W")
            vec(b + "cross_attn." + nm + ".bias", hd)
        norm(b + "norm_ff", hd)
        add(b + "ff.dense_in.weight", [hd, inner], "W")
        vec(b + "ff.dense_in.bias", inner)
        add(b + "ff.dense_out.weight", [inner, hd], "W")
        vec(b + "ff.dense_out.bias", hd)
    norm("dec.final_norm", hd)
    if forced is None:
        bias = rng.standard_normal(v) * 0.1
    else:
        bias = np.zeros(v)
        bias[vocab.index(forced)] = 8.0
    add("head.bias", [v], "V", values=bias)

    tables = cfg.get("tables", {})
    if "filterbank" in tables:
        n = tables["filterbank"] or mels * 257
        add("frontend.mel_filterbank", [n], "V", values=np.abs(rng.standard_normal(n)) * 0.01)
    if "window" in tables:
        n = tables["window"] or 400
        add("frontend.window", [n], "V", values=0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n))
    if "scripted" in cfg:
        script(tensors, vocab, hd, cfg["scripted"])
    e_ = "stt.cohere.encoder."
    d_ = "stt.cohere.decoder."
    kv = [
        ["general.architecture", "string", "cohere_asr"],
        [e_ + "n_layers", "uint32", cfg["n_layers"]], [e_ + "d_model", "uint32", d], [e_ + "n_heads", "uint32", nh],
        [e_ + "d_ff", "uint32", e], [e_ + "conv_kernel", "uint32", k], [e_ + "subsampling_factor", "uint32", 8],
        [e_ + "subsampling_channels", "uint32", c],
        [e_ + "pos_emb_max_len", "uint32", cfg.get("pos_emb_max_len", 5000)], [e_ + "use_bias", "bool", True],
        [d_ + "n_layers", "uint32", cfg["dec_layers"]], [d_ + "hidden_size", "uint32", hd],
        [d_ + "n_heads", "uint32", dh], [d_ + "inner_size", "uint32", inner], [d_ + "max_seq_len", "uint32", max_seq],
        [d_ + "activation", "string", cfg.get("activation", "relu")],
        ["stt.cohere.decoder_start_token_id", "uint32", 2],
        ["stt.cohere.head.log_softmax", "bool", cfg.get("log_softmax", True)],
        ["stt.cohere.head.tied_weights", "bool", True],
        ["stt.frontend.type", "string", "mel"], ["stt.frontend.num_mels", "uint32", mels],
        ["stt.frontend.sample_rate", "uint32", 16000], ["stt.frontend.n_fft", "uint32", 512],
        ["stt.frontend.win_length", "uint32", 400], ["stt.frontend.hop_length", "uint32", 160],
        ["stt.frontend.window", "string", "hann"], ["stt.frontend.normalize", "string", "per_feature"],
        ["stt.frontend.dither", "float32", 0.0], ["stt.frontend.pre_emphasis", "float32", 0.97],
        ["stt.frontend.f_min", "float32", 0.0], ["stt.frontend.f_max", "float32", 8000.0],
        ["stt.frontend.pad_mode", "string", "constant"],
        ["tokenizer.ggml.model", "string", "bpe"],
        ["tokenizer.ggml.tokens", "string_array", vocab],
        ["tokenizer.ggml.bos_token_id", "uint32", vocab.index("<|startoftranscript|>") if "<|startoftranscript|>" in vocab else 0],
        ["tokenizer.ggml.eos_token_id", "uint32", vocab.index("<|endoftext|>") if "<|endoftext|>" in vocab else 0],
    ]
    kv, tensors = parakeet.apply_variations(cfg, kv, tensors)
    write_test_model.write({"kv": kv, "tensors": tensors}, out)


def script(tensors, vocab, hd, piece):
    """Zero every block's output, the positions and the head bias; unit norms; and embeddings q1 / 2
    for the prompt's last piece, q1 + q2 for `piece` and 4 q2 - q1 for the end of text (q1, q2
    orthonormal with zero mean), so that after layer norms the last prompt piece scores `piece`
    highest and `piece` the end of text."""
    by_name = {t["name"]: t for t in tensors}
    for t in tensors:
        n = t["name"]
        if n.startswith("dec.blocks.") and any(n.endswith(s) for s in (
                "self_attn.out.weight", "self_attn.out.bias", "cross_attn.out.weight", "cross_attn.out.bias",
                "ff.dense_out.weight", "ff.dense_out.bias")):
            t["values"] = [0.0] * len(t["values"])
    by_name["dec.embed.pos_enc"]["values"] = [0.0] * len(by_name["dec.embed.pos_enc"]["values"])
    by_name["head.bias"]["values"] = [0.0] * len(vocab)
    for name in ("dec.embed.norm", "dec.final_norm"):
        by_name[name + ".weight"]["values"] = [1.0] * hd
        by_name[name + ".bias"]["values"] = [0.0] * hd
    q1, q2 = np.zeros(hd), np.zeros(hd)
    q1[0], q1[1], q2[2], q2[3] = 1.0, -1.0, 1.0, -1.0
    e = np.zeros((len(vocab), hd))
    e[vocab.index("<|nodiarize|>")] = 0.5 * q1
    e[vocab.index(piece)] = q1 + q2
    e[vocab.index("<|endoftext|>")] = 4 * q2 - q1
    by_name["dec.embed.token.weight"]["values"] = [float(x) for x in e.ravel()]


class View:
    """The file's weights with its encoder keys under the Parakeet names, so that the Parakeet
    reference encoder runs on them as they are (unfused: batch norms and query biases apart)."""

    def __init__(self, wt):
        self.wt = wt
        self.kv = dict(wt.kv)
        for key, value in wt.kv.items():
            if key.startswith("stt.cohere.encoder."):
                self.kv["stt.parakeet.encoder." + key[len("stt.cohere.encoder."):]] = value
        self.kv["stt.parakeet.encoder.conv_norm_type"] = "batch_norm"

    def __contains__(self, name):
        return name in self.wt

    def __call__(self, name):
        return self.wt(name)


def ln(x, wt, name):
    return parakeet.layer_norm(x, wt(name + ".weight"), wt(name + ".bias"))


def lin(x, wt, name):
    return x @ wt(name + ".weight").T + wt(name + ".bias")


def attention(q, k, v, heads, mask=None):
    n, h = q.shape
    dh = h // heads
    q = q.reshape(n, heads, dh)
    k = k.reshape(k.shape[0], heads, dh)
    v = v.reshape(v.shape[0], heads, dh)
    s = np.einsum("ihe,jhe->hij", q, k) / np.sqrt(dh)
    if mask is not None:
        s = np.where(mask[None], s, -np.inf)
    s -= s.max(-1, keepdims=True)
    a = np.exp(s)
    a /= a.sum(-1, keepdims=True)
    return np.einsum("hij,jhe->ihe", a, v).reshape(n, h)


def decoder_logits(wt, ids, cross):
    """Raw logits of every position of the token sequence, over the cross keys and values."""
    kv = wt.kv
    heads = kv["stt.cohere.decoder.n_heads"]
    act = kv["stt.cohere.decoder.activation"]
    n = len(ids)
    x = ln(wt("dec.embed.token.weight")[ids] + wt("dec.embed.pos_enc")[np.arange(n)], wt, "dec.embed.norm")
    causal = np.tril(np.ones((n, n), dtype=bool))
    for layer, (ck, cv) in enumerate(cross):
        b = f"dec.blocks.{layer}."
        a = ln(x, wt, b + "norm_self")
        o = attention(lin(a, wt, b + "self_attn.q"), lin(a, wt, b + "self_attn.k"), lin(a, wt, b + "self_attn.v"),
                      heads, causal)
        x = x + lin(o, wt, b + "self_attn.out")
        c = ln(x, wt, b + "norm_cross")
        x = x + lin(attention(lin(c, wt, b + "cross_attn.q"), ck, cv, heads), wt, b + "cross_attn.out")
        f = lin(ln(x, wt, b + "norm_ff"), wt, b + "ff.dense_in")
        f = np.maximum(f, 0) if act == "relu" else parakeet.silu(f)
        x = x + lin(f, wt, b + "ff.dense_out")
    t = ln(x, wt, "dec.final_norm")
    return t @ wt("dec.embed.token.weight").T + wt("head.bias")


def greedy(wt, prompt, cross, n_self):
    eot = wt.kv["tokenizer.ggml.eos_token_id"]
    p = len(prompt)
    seq = list(prompt)
    first = int(np.argmax(decoder_logits(wt, seq, cross)[-1]))
    remaining = n_self - p
    max_new = min(remaining, MAX_NEW)
    out = [] if first == eot else [first]
    last = first
    if remaining >= 2 and last != eot:
        seq.append(last)
        i = 2
        while p + i - 2 < n_self:
            last = int(np.argmax(decoder_logits(wt, seq, cross)[-1]))
            if last == eot:
                break
            out.append(last)
            if i >= max_new:
                break
            seq.append(last)
            i += 1
    return out


def run(model, mel_path, n_frames, n_self, language, out):
    wt = parakeet.Weights(model)
    mel = np.fromfile(mel_path, dtype=np.float32).astype(np.float64).reshape(128, n_frames)
    x = parakeet.encoder(View(wt), mel)
    y = lin(x, wt, "enc_dec_proj")
    layers = wt.kv["stt.cohere.decoder.n_layers"]
    cross = [(lin(y, wt, f"dec.blocks.{i}.cross_attn.k"), lin(y, wt, f"dec.blocks.{i}.cross_attn.v"))
             for i in range(layers)]
    vocab = wt.kv["tokenizer.ggml.tokens"]
    lang = f"<|{language}|>"
    prompt = [vocab.index(lang if piece is None else piece) for piece in PROMPT]
    z = decoder_logits(wt, prompt, cross)
    if wt.kv.get("stt.cohere.head.log_softmax", True):
        m = z.max(-1, keepdims=True)
        z = z - m - np.log(np.exp(z - m).sum(-1, keepdims=True))
    tokens = greedy(wt, prompt, cross, n_self)
    with open(out, "w") as f:
        f.write(f"{y.shape[0]} {y.shape[1]} {layers} {len(prompt)} {z.shape[1]} {len(tokens)}\n")
        f.write(" ".join(str(t) for t in tokens) + "\n")
        for block in [y, np.stack([k for k, _ in cross]), np.stack([v for _, v in cross]), z]:
            f.write(" ".join(f"{v:.9g}" for v in np.ravel(block)) + "\n")


def main(argv):
    if family_reference.make_command(argv, make):
        return 0
    if len(argv) == 8 and argv[1] == "run":
        run(argv[2], argv[3], int(argv[4]), int(argv[5]), argv[6], argv[7])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
