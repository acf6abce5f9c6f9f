#!/usr/bin/python3
"""An independent numpy implementation of the MedASR encoder (dense and strided-convolution stem,
rotary conformer blocks with weighted residuals, output norm, CTC projection) and its greedy CTC
collapse, for checking the engine.

  reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
      writes each model with random weights; CONFIG names the geometry: type (matrix type "F32",
      "F16", "Q8_0"), hidden, n_heads, intermediate, n_layers, conv_kernel, sub_kernel,
      sub_channels, mels, vocab (CTC classes), blank, max_pos_emb, rope_theta, residuals
      [conv_w0, conv_w1, ff_w0, ff_w1], eps, seed, forced (the projection's weights are zero and its
      bias picks the class "blank" or that id everywhere), pieces, types (token types), and the test
      variations of tools/parakeet/reference.py (kv_override, drop_kv, drop_tensors, retype).
  reference.py run MODEL.gguf FEATURES.f32 N_FRAMES OUT.txt
      the encoder over the features (N_FRAMES frames of num_mels float32 values, frame after frame)
      and the greedy collapse: "T V n", the n tokens as id frame pairs, then the logits (T rows of V).
"""
import pathlib
import sys

import numpy as np


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import family_reference  # noqa: E402


parakeet = family_reference.load("parakeet")
gigaam = family_reference.load("gigaam")
Weights, silu, sigmoid = parakeet.Weights, parakeet.silu, parakeet.sigmoid


def make(cfg, out):
    rng = np.random.default_rng(cfg.get("seed", 1))
    h, nh, f = cfg["hidden"], cfg["n_heads"], cfg["intermediate"]
    k, ks, c, mels = cfg["conv_kernel"], cfg["sub_kernel"], cfg["sub_channels"], cfg["mels"]
    v = cfg["vocab"]
    n_fft, win, hop = cfg.get("n_fft", 512), cfg.get("win", 400), cfg.get("hop", 160)
    wtype = cfg.get("type", "F32")
    ktype = "F32" if wtype == "F32" else "F16"
    tensors = []

    def add(name, ne, kind, scale=None, values=None):
        if values is None:
            s = scale if scale is not None else 1.0 / np.sqrt(ne[0] if kind == "W" else 1)
            values = rng.standard_normal(int(np.prod(ne))) * s
        ttype = {"W": wtype, "K": ktype, "V": "F32"}[kind]
        if ttype == "Q8_0" and ne[0] % 32 != 0:
            ttype = "F16"
        tensors.append({"name": name, "type": ttype, "ne": list(ne), "values": [float(x) for x in np.ravel(values)]})

    def vec(name, n, base=0.0, scale=0.1):
        add(name, [n], "V", values=base + rng.standard_normal(n) * scale)

    bins = n_fft // 2 + 1
    add("frontend.mel_filterbank", [mels, bins], "V", values=gigaam.slaney_like_bank(mels, bins, 16000).T)
    add("frontend.window", [win], "V", values=0.5 - 0.5 * np.cos(2 * np.pi * np.arange(win) / (win - 1)))
    add("enc.subsampling.dense_0.weight", [mels, h], "W")
    vec("enc.subsampling.dense_0.bias", h)
    add("enc.subsampling.conv_0.weight", [ks, h, h], "K", scale=1.0 / np.sqrt(ks * h))
    vec("enc.subsampling.conv_0.bias", h)
    add("enc.subsampling.conv_1.weight", [ks, h, c], "K", scale=1.0 / np.sqrt(ks * h))
    vec("enc.subsampling.conv_1.bias", c)
    add("enc.subsampling.dense_1.weight", [c, h], "W")
    vec("enc.subsampling.dense_1.bias", h)
    for layer in range(cfg["n_layers"]):
        e = f"enc.blocks.{layer}."
        vec(e + "norm_ff1.weight", h, base=1.0)
        add(e + "ff1_up.weight", [h, f], "W")
        add(e + "ff1_down.weight", [f, h], "W")
        vec(e + "norm_attn.weight", h, base=1.0)
        for nm in ("attn_q", "attn_k", "attn_v", "attn_o"):
            add(e + nm + ".weight", [h, h], "W")
        vec(e + "norm_conv.weight", h, base=1.0)
        add(e + "conv_pointwise1.weight", [1, h, 2 * h], "K", scale=1.0 / np.sqrt(h))
        add(e + "conv_depthwise.weight", [k, 1, h], "K", scale=1.0 / np.sqrt(k))
        add(e + "conv_pointwise2.weight", [1, h, h], "K", scale=1.0 / np.sqrt(h))
        vec(e + "conv_bn.weight", h, base=1.0)
        vec(e + "conv_bn.bias", h)
        vec(e + "conv_bn.running_mean", h)
        add(e + "conv_bn.running_var", [h], "V", values=0.5 + rng.random(h))
        vec(e + "norm_ff2.weight", h, base=1.0)
        add(e + "ff2_up.weight", [h, f], "W")
        add(e + "ff2_down.weight", [f, h], "W")
        vec(e + "norm_post.weight", h, base=1.0)
    vec("enc.out_norm.weight", h, base=1.0)
    forced = cfg.get("forced")
    blank = cfg.get("blank", 0)
    add("ctc.proj.weight", [1, h, v], "K", scale=1.0 / np.sqrt(h), values=np.zeros(h * v) if forced is not None else None)
    if forced is None:
        bias = rng.standard_normal(v) * 0.1
    else:
        bias = np.zeros(v)
        bias[blank if forced == "blank" else forced] = 8.0
    add("ctc.proj.bias", [v], "V", values=bias)
    rw = cfg.get("residuals", [1.0, 1.0, 1.0, 0.5])
    e = "stt.medasr.encoder."
    kv = [
        ["general.architecture", "string", "medasr"],
        [e + "n_layers", "uint32", cfg["n_layers"]], [e + "hidden", "uint32", h], [e + "n_heads", "uint32", nh],
        [e + "n_kv_heads", "uint32", nh], [e + "head_dim", "uint32", h // nh], [e + "intermediate", "uint32", f],
        [e + "hidden_act", "string", "silu"], [e + "conv_kernel", "uint32", k],
        [e + "conv_residual_w0", "float32", rw[0]], [e + "conv_residual_w1", "float32", rw[1]],
        [e + "ff_residual_w0", "float32", rw[2]], [e + "ff_residual_w1", "float32", rw[3]],
        [e + "layer_norm_eps", "float32", cfg.get("eps", 1e-6)],
        [e + "max_pos_emb", "uint32", cfg.get("max_pos_emb", 5000)],
        [e + "batch_norm_momentum", "float32", 0.1], [e + "rope_theta", "float32", cfg.get("rope_theta", 10000.0)],
        [e + "rope_type", "string", "default"], [e + "num_mel_bins", "uint32", mels],
        [e + "sub_kernel", "uint32", ks], [e + "sub_stride", "uint32", 2], [e + "sub_channels", "uint32", c],
        [e + "sub_n_layers", "uint32", 2],
        ["stt.medasr.ctc.vocab_size", "uint32", v], ["stt.medasr.ctc.blank_id", "uint32", blank],
        ["stt.frontend.type", "string", "log_mel"], ["stt.frontend.sample_rate", "uint32", 16000],
        ["stt.frontend.num_mels", "uint32", mels], ["stt.frontend.n_fft", "uint32", n_fft],
        ["stt.frontend.win_length", "uint32", win], ["stt.frontend.hop_length", "uint32", hop],
        ["stt.frontend.window", "string", "hann"], ["stt.frontend.normalize", "string", "none"],
        ["stt.frontend.pad_mode", "string", "none"], ["stt.frontend.mel_norm", "string", "slaney"],
        ["stt.frontend.log_clamp_min", "float32", 1e-5], ["stt.frontend.mel_lower_hz", "float32", 125.0],
        ["stt.frontend.mel_upper_hz", "float32", 7600.0],
        ["tokenizer.ggml.model", "string", "bpe"],
        ["tokenizer.ggml.tokens", "string_array", cfg.get("pieces") or parakeet.token_pieces(v)],
    ]
    if "types" in cfg:
        kv.append(["tokenizer.ggml.token_type", "int32_array", cfg["types"]])
    kv, tensors = parakeet.apply_variations(cfg, kv, tensors)
    write_test_model.write({"kv": kv, "tensors": tensors}, out)
    if forced is None and not any(key in cfg for key in ("kv_override", "drop_kv", "drop_tensors", "retype")):
        try:
            center_head(out, kv, tensors, rng)
        except (ValueError, KeyError, IndexError):
            pass  # a deliberately damaged geometry: the file stays as written


write_test_model = parakeet.write_test_model


def center_head(out, kv, tensors, rng):
    """Scale the projection so that its logits vary by about 2 over the frames of log-mel-like
    features, and centre it on their mean, so that the decoded classes follow the frames."""
    wt = Weights(out)
    mels = wt.kv["stt.frontend.num_mels"]
    n = normalised(wt, rng.standard_normal((400, mels)) * 2.0 - 6.0)
    by_name = {t["name"]: t for t in tensors}
    w = wt("ctc.proj.weight").reshape(-1, n.shape[1])
    w = w * (2.0 / max(1e-6, float(((n - n.mean(0)) @ w.T).std())))
    by_name["ctc.proj.weight"]["values"] = [float(x) for x in w.ravel()]
    b = by_name["ctc.proj.bias"]
    b["values"] = [float(x) for x in np.asarray(b["values"]) - n.mean(0) @ w.T]
    write_test_model.write({"kv": kv, "tensors": tensors}, out)


def ln(x, w, eps):
    m = x.mean(-1, keepdims=True)
    var = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(var + eps) * w


def normalised(wt, mel):
    """mel [T, M] -> the output-normalised encoder frames [T', h]."""
    kv = wt.kv
    e = "stt.medasr.encoder."
    nh, k, eps, theta = kv[e + "n_heads"], kv[e + "conv_kernel"], kv[e + "layer_norm_eps"], kv[e + "rope_theta"]
    cw0, cw1 = kv[e + "conv_residual_w0"], kv[e + "conv_residual_w1"]
    fw0, fw1 = kv[e + "ff_residual_w0"], kv[e + "ff_residual_w1"]
    s = "enc.subsampling."
    x = np.maximum(mel @ wt(s + "dense_0.weight").T + wt(s + "dense_0.bias"), 0)
    x = np.maximum(gigaam.conv1d(x, wt(s + "conv_0.weight"), wt(s + "conv_0.bias"), 2, 0), 0)
    x = np.maximum(gigaam.conv1d(x, wt(s + "conv_1.weight"), wt(s + "conv_1.bias"), 2, 0), 0)
    x = x @ wt(s + "dense_1.weight").T + wt(s + "dense_1.bias")
    t, d = x.shape
    left = (k - 1) // 2
    for layer in range(kv[e + "n_layers"]):
        b = f"enc.blocks.{layer}."

        def w(name):
            return wt(b + name + ".weight")

        def ff(which, v):
            return silu(ln(v, w("norm_" + which), eps) @ w(which + "_up").T) @ w(which + "_down").T

        x1 = fw0 * x + fw1 * ff("ff1", x)
        a = ln(x1, w("norm_attn"), eps)
        q = gigaam.rope(a @ w("attn_q").T, nh, theta)
        kk = gigaam.rope(a @ w("attn_k").T, nh, theta)
        x2 = x1 + gigaam.attention(q, kk, a @ w("attn_v").T, nh) @ w("attn_o").T
        y = ln(x2, w("norm_conv"), eps) @ w("conv_pointwise1").reshape(2 * d, d).T
        u = np.pad(y[:, :d] * sigmoid(y[:, d:]), ((left, k - 1 - left), (0, 0)))
        dw = w("conv_depthwise").reshape(d, k)
        z = sum(dw[:, i][None] * u[i:i + t] for i in range(k))
        scale = w("conv_bn") / np.sqrt(wt(b + "conv_bn.running_var") + 1e-5)
        z = (z - wt(b + "conv_bn.running_mean")) * scale + wt(b + "conv_bn.bias")
        x3 = cw0 * x2 + cw1 * (silu(z) @ w("conv_pointwise2").reshape(d, d).T)
        x4 = fw0 * x3 + fw1 * ff("ff2", x3)
        x = ln(x4, w("norm_post"), eps)
    return ln(x, wt("enc.out_norm.weight"), eps)


def logits(wt, mel):
    n = normalised(wt, mel)
    return n @ wt("ctc.proj.weight").reshape(-1, n.shape[1]).T + wt("ctc.proj.bias")


def greedy(wt, z):
    blank = wt.kv["stt.medasr.ctc.blank_id"]
    types = wt.kv.get("tokenizer.ggml.token_type")
    hidden = {i for i, ty in enumerate(types) if ty == 3} if types else {1, 2, 3}
    tokens, prev = [], -1
    for t, k in enumerate(np.argmax(z, axis=1)):
        k = int(k)
        if k == blank:
            prev = -1
            continue
        if k != prev and k not in hidden:
            tokens.append([k, t])
        prev = k
    return tokens


def main(argv):
    if family_reference.make_command(argv, make):
        return 0
    if len(argv) == 6 and argv[1] == "run":
        wt = Weights(argv[2])
        mels = wt.kv["stt.frontend.num_mels"]
        mel = np.fromfile(argv[3], dtype=np.float32).astype(np.float64).reshape(int(argv[4]), mels)
        z = logits(wt, mel)
        tokens = greedy(wt, z)
        parakeet.write_result(argv[5], z, tokens)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
