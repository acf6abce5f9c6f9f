#!/usr/bin/python3
"""An independent numpy implementation of the GigaAM front end, rotary conformer encoder and its
greedy CTC and RNN-T decoders, for checking the engine.

  reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
      writes each model with random weights; CONFIG names the geometry: head ("ctc" or "rnnt"),
      type (matrix type "F32", "F16", "Q8_0"), d_model, n_heads, d_ff, n_layers, conv_kernel,
      subs_kernel, mels, n_fft, win, hop, vocab (tokens; the head has vocab + 1 classes, the last
      the blank), pred, joint, seed, blank_bias, forced (the head's weights are zero and its bias
      picks the class "blank" or a token id everywhere), pieces (the token texts), and the test
      variations of tools/parakeet/reference.py (kv_override, drop_kv, drop_tensors, retype).
  reference.py features MODEL.gguf SAMPLES.f32 OUT.txt
      the log-mel features of float32 samples in float64, each frame's spectrum by a direct DFT:
      "M F" and then M rows of F values.
  reference.py run MODEL.gguf FEATURES.f32 N_FRAMES OUT.txt
      the encoder over the features (num_mels rows of N_FRAMES float32 values) and the head's greedy
      decoder: "T D n", the n tokens as id frame pairs, and the encoder output (T rows of D).
"""
import pathlib
import sys

import numpy as np


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import family_reference  # noqa: E402


parakeet = family_reference.load("parakeet")
Weights, layer_norm, silu, sigmoid = parakeet.Weights, parakeet.layer_norm, parakeet.silu, parakeet.sigmoid
write_test_model = parakeet.write_test_model

ROPE_BASE = 5000.0


def slaney_like_bank(mels, bins, rate):
    """Triangles on a mel scale: any non-negative bank serves, the file carries it."""
    edges = np.linspace(0.0, 2595.0 * np.log10(1.0 + rate / 2 / 700.0), mels + 2)
    hz = 700.0 * (10.0 ** (edges / 2595.0) - 1.0)
    f = np.linspace(0.0, rate / 2, bins)
    bank = np.zeros((mels, bins))
    for m in range(mels):
        lo, mid, hi = hz[m], hz[m + 1], hz[m + 2]
        bank[m] = np.maximum(0.0, np.minimum((f - lo) / (mid - lo), (hi - f) / (hi - mid)))
    return bank


def make(cfg, out):
    rng = np.random.default_rng(cfg.get("seed", 1))
    d, h, f = cfg["d_model"], cfg["n_heads"], cfg["d_ff"]
    k, ks, mels = cfg["conv_kernel"], cfg["subs_kernel"], cfg["mels"]
    n_fft, win, hop = cfg.get("n_fft", 320), cfg.get("win", 320), cfg.get("hop", 160)
    wtype = cfg.get("type", "F32")
    ktype = "F32" if wtype == "F32" else "F16"
    head = cfg.get("head", "ctc")
    classes = cfg["vocab"] + 1
    tensors = []

    def add(name, ne, kind, scale=None, values=None):
        n = int(np.prod(ne))
        if values is None:
            s = scale if scale is not None else 1.0 / np.sqrt(ne[0] if kind == "W" else 1)
            values = rng.standard_normal(n) * s
        ttype = {"W": wtype, "K": ktype, "V": "F32"}[kind]
        if ttype == "Q8_0" and ne[0] % 32 != 0:
            ttype = "F16"
        tensors.append({"name": name, "type": ttype, "ne": list(ne), "values": [float(v) for v in np.ravel(values)]})

    def vec(name, n, base=0.0, scale=0.1):
        add(name, [n], "V", values=base + rng.standard_normal(n) * scale)

    bins = n_fft // 2 + 1
    add("frontend.mel_filterbank", [bins, mels], "V", values=slaney_like_bank(mels, bins, 16000))
    add("frontend.window", [win], "V", values=0.5 - 0.5 * np.cos(2 * np.pi * np.arange(win) / win))
    add("enc.pre_encode.conv.0.weight", [ks, mels, d], "K", scale=1.0 / np.sqrt(ks * mels) / 4)
    vec("enc.pre_encode.conv.0.bias", d)
    add("enc.pre_encode.conv.2.weight", [ks, d, d], "K", scale=1.0 / np.sqrt(ks * d))
    vec("enc.pre_encode.conv.2.bias", d)
    for layer in range(cfg["n_layers"]):
        e = f"enc.blocks.{layer}."
        for nm, n in (("norm_ff1", d), ("ff1.linear1", f), ("ff1.linear2", d), ("norm_conv", d),
                      ("conv.pointwise1", 2 * d), ("conv.depthwise", d), ("conv.ln", d), ("conv.pointwise2", d),
                      ("norm_attn", d), ("attn.linear_q", d), ("attn.linear_k", d), ("attn.linear_v", d),
                      ("attn.linear_out", d), ("norm_ff2", d), ("ff2.linear1", f), ("ff2.linear2", d),
                      ("norm_out", d)):
            if nm.startswith("norm") or nm == "conv.ln":
                vec(e + nm + ".weight", n, base=1.0)
            elif nm == "ff1.linear1" or nm == "ff2.linear1":
                add(e + nm + ".weight", [d, f], "W")
            elif nm == "ff1.linear2" or nm == "ff2.linear2":
                add(e + nm + ".weight", [f, d], "W")
            elif nm == "conv.pointwise1":
                add(e + nm + ".weight", [1, d, 2 * d], "K", scale=1.0 / np.sqrt(d))
            elif nm == "conv.depthwise":
                add(e + nm + ".weight", [k, 1, d], "K", scale=1.0 / np.sqrt(k))
            elif nm == "conv.pointwise2":
                add(e + nm + ".weight", [1, d, d], "K", scale=1.0 / np.sqrt(d))
            else:
                add(e + nm + ".weight", [d, d], "W")
            vec(e + nm + ".bias", n)
    kv = [
        ["general.architecture", "string", "gigaam"],
        ["stt.gigaam.head_kind", "string", head],
        ["stt.gigaam.encoder.n_layers", "uint32", cfg["n_layers"]],
        ["stt.gigaam.encoder.d_model", "uint32", d],
        ["stt.gigaam.encoder.n_heads", "uint32", h],
        ["stt.gigaam.encoder.d_ff", "uint32", f],
        ["stt.gigaam.encoder.conv_kernel", "uint32", k],
        ["stt.gigaam.encoder.subsampling_factor", "uint32", 4],
        ["stt.gigaam.encoder.subs_kernel_size", "uint32", ks],
        ["stt.gigaam.encoder.pos_emb_max_len", "uint32", 5000],
        ["stt.gigaam.encoder.feat_in", "uint32", mels],
        ["stt.gigaam.encoder.self_attention_model", "string", "rotary"],
        ["stt.gigaam.encoder.conv_norm_type", "string", "layer_norm"],
    ]
    forced = cfg.get("forced")
    blank_bias = cfg.get("blank_bias", 0.0)

    def head_bias(n):
        if forced is None:
            b = rng.standard_normal(n) * 0.1
            b[n - 1] += blank_bias
        else:
            b = np.zeros(n)
            b[n - 1 if forced == "blank" else forced] = 8.0
        return b

    if head == "ctc":
        kv += [["stt.gigaam.head.feat_in", "uint32", d], ["stt.gigaam.head.num_classes", "uint32", classes]]
        add("head.ctc.weight", [1, d, classes], "K", values=np.zeros(d * classes) if forced is not None else None)
        add("head.ctc.bias", [classes], "V", values=head_bias(classes))
    else:
        p, j = cfg["pred"], cfg["joint"]
        kv += [["stt.gigaam.predictor.hidden", "uint32", p], ["stt.gigaam.predictor.n_layers", "uint32", 1],
               ["stt.gigaam.predictor.vocab", "uint32", classes], ["stt.gigaam.joint.hidden", "uint32", j],
               ["stt.gigaam.joint.num_classes", "uint32", classes],
               ["stt.gigaam.joint.activation", "string", "relu"]]
        add("pred.embed.weight", [p, classes], "W", scale=1.0)
        add("pred.lstm.0.Wx", [p, 4 * p], "W")
        add("pred.lstm.0.Wh", [p, 4 * p], "W")
        vec("pred.lstm.0.bias", 4 * p)
        add("joint.enc.weight", [d, j], "W")
        vec("joint.enc.bias", j)
        add("joint.pred.weight", [p, j], "W")
        vec("joint.pred.bias", j)
        add("joint.out.weight", [j, classes], "W", values=np.zeros(j * classes) if forced is not None else None)
        add("joint.out.bias", [classes], "V", values=head_bias(classes))
    pieces = cfg.get("pieces") or parakeet.token_pieces(cfg["vocab"])
    kv += [
        ["stt.frontend.type", "string", "log_mel"], ["stt.frontend.num_mels", "uint32", mels],
        ["stt.frontend.sample_rate", "uint32", 16000], ["stt.frontend.n_fft", "uint32", n_fft],
        ["stt.frontend.win_length", "uint32", win], ["stt.frontend.hop_length", "uint32", hop],
        ["stt.frontend.window", "string", "hann"], ["stt.frontend.normalize", "string", "none"],
        ["stt.frontend.dither", "float32", 0.0], ["stt.frontend.pre_emphasis", "float32", 0.0],
        ["stt.frontend.f_min", "float32", 0.0], ["stt.frontend.f_max", "float32", 8000.0],
        ["stt.frontend.mel_norm", "string", "none"],
        ["stt.frontend.log_clamp_min", "float32", 1e-9], ["stt.frontend.log_clamp_max", "float32", 1e9],
        ["tokenizer.ggml.model", "string", "bpe"],
        ["tokenizer.ggml.tokens", "string_array", pieces],
    ]
    kv, tensors = parakeet.apply_variations(cfg, kv, tensors)
    write_test_model.write({"kv": kv, "tensors": tensors}, out)
    if forced is None and not any(key in cfg for key in ("kv_override", "drop_kv", "drop_tensors", "retype")):
        try:
            center_head(out, kv, tensors, rng)
        except (ValueError, KeyError, IndexError):
            pass  # a deliberately damaged geometry: the file stays as written


def speech_like(n, rng):
    """Gliding harmonics under a syllable envelope, plus a little noise."""
    t = np.arange(n) / 16000.0
    f0 = 120.0 + 40.0 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / 16000.0
    v = sum(np.sin(h * phase) / h for h in range(1, 7))
    return 0.2 * (0.5 + 0.5 * np.sin(2 * np.pi * 3.0 * t)) * v + 0.01 * rng.standard_normal(n)


def center_head(out, kv, tensors, rng):
    """Random encoders give outputs that change little from frame to frame, so a random head would
    pick one class everywhere. Scale the head's encoder side so that its outputs vary by about 2 over
    speech-like frames, and centre it on their mean, so that the decoded classes follow the frames."""
    wt = Weights(out)
    x = encoder(wt, features(wt, speech_like(32000, rng)))
    by_name = {t["name"]: t for t in tensors}
    name = "head.ctc.weight" if "head.ctc.weight" in by_name else "joint.enc.weight"
    w = wt(name).reshape(-1, x.shape[1])
    w = w * (2.0 / max(1e-6, float(((x - x.mean(0)) @ w.T).std())))
    by_name[name]["values"] = [float(v) for v in w.ravel()]
    b = by_name["head.ctc.bias" if name == "head.ctc.weight" else "joint.enc.bias"]
    b["values"] = [float(v) for v in np.asarray(b["values"]) - x.mean(0) @ w.T]
    write_test_model.write({"kv": kv, "tensors": tensors}, out)


def features(wt, samples):
    """ln(clamp(bank · |DFT(window · frame)|², 1e-9, 1e9)), frames without padding or centring."""
    kv = wt.kv
    n_fft, win, hop = kv["stt.frontend.n_fft"], kv["stt.frontend.win_length"], kv["stt.frontend.hop_length"]
    window, bank = wt("frontend.window"), wt("frontend.mel_filterbank")
    frames = (len(samples) - win) // hop + 1
    j = np.arange(n_fft)
    dft = np.exp(-2j * np.pi * np.outer(np.arange(n_fft // 2 + 1), j) / n_fft)
    x = np.zeros((frames, n_fft))
    for t in range(frames):
        x[t, :win] = samples[t * hop:t * hop + win] * window
    power = np.abs(x @ dft.T) ** 2
    return np.log(np.clip(power @ bank.T, 1e-9, 1e9)).T  # [M, F]


def conv1d(x, w, b, stride, pad):
    """x [T, C_in], w [C_out, C_in, K] -> [T_out, C_out]."""
    c_out, _, k = w.shape
    xp = np.pad(x, ((pad, pad), (0, 0)))
    t_out = (xp.shape[0] - k) // stride + 1
    out = np.zeros((t_out, c_out))
    for i in range(k):
        out += xp[i:i + stride * (t_out - 1) + 1:stride] @ w[:, :, i].T
    return out + b


def rope(x, n_heads, base):
    """x [T, D] in heads, dimension i of each head paired with i + hd/2."""
    t, d = x.shape
    hd = d // n_heads
    half = hd // 2
    theta = np.arange(t)[:, None] * base ** (-2.0 * np.arange(half) / hd)[None]
    c, s = np.cos(theta)[:, None], np.sin(theta)[:, None]
    xh = x.reshape(t, n_heads, hd)
    a, bb = xh[..., :half], xh[..., half:]
    return np.concatenate([a * c - bb * s, a * s + bb * c], axis=-1).reshape(t, d)


def attention(q, k, v, n_heads):
    t, d = q.shape
    hd = d // n_heads
    qh, kh, vh = (m.reshape(t, n_heads, hd) for m in (q, k, v))
    scores = np.einsum("ihe,jhe->hij", qh, kh) / np.sqrt(hd)
    scores -= scores.max(-1, keepdims=True)
    a = np.exp(scores)
    a /= a.sum(-1, keepdims=True)
    return np.einsum("hij,jhe->ihe", a, vh).reshape(t, d)


def encoder(wt, mel):
    kv = wt.kv
    e = "stt.gigaam.encoder."
    n_heads, k = kv[e + "n_heads"], kv[e + "conv_kernel"]
    pad = (kv[e + "subs_kernel_size"] - 1) // 2
    x = np.maximum(conv1d(mel.T, wt("enc.pre_encode.conv.0.weight"), wt("enc.pre_encode.conv.0.bias"), 2, pad), 0)
    x = np.maximum(conv1d(x, wt("enc.pre_encode.conv.2.weight"), wt("enc.pre_encode.conv.2.bias"), 2, pad), 0)
    t = x.shape[0]
    for layer in range(kv[e + "n_layers"]):
        b = f"enc.blocks.{layer}."

        def lin(name, v):
            return v @ wt(b + name + ".weight").reshape(-1, v.shape[-1]).T + wt(b + name + ".bias")

        def norm(name, v):
            return layer_norm(v, wt(b + name + ".weight"), wt(b + name + ".bias"))

        def ff(which, v):
            return lin(which + ".linear2", silu(lin(which + ".linear1", norm("norm_" + which, v))))

        x = x + 0.5 * ff("ff1", x)
        a = norm("norm_attn", x)
        r = rope(a, n_heads, ROPE_BASE)
        x = x + lin("attn.linear_out", attention(lin("attn.linear_q", r), lin("attn.linear_k", r),
                                                 lin("attn.linear_v", a), n_heads))
        y = lin("conv.pointwise1", norm("norm_conv", x))
        d = x.shape[1]
        u = np.pad(y[:, :d] * sigmoid(y[:, d:]), (((k - 1) // 2, (k - 1) // 2), (0, 0)))
        dw = wt(b + "conv.depthwise.weight").reshape(d, k)
        z = sum(dw[:, i][None] * u[i:i + t] for i in range(k)) + wt(b + "conv.depthwise.bias")
        x = x + lin("conv.pointwise2", silu(norm("conv.ln", z)))
        x = x + 0.5 * ff("ff2", x)
        x = norm("norm_out", x)
    return x


def decode(wt, x):
    if wt.kv["stt.gigaam.head_kind"] == "ctc":
        return [[tok, t] for tok, t, _ in parakeet.decode_ctc(wt, x)]
    kv = wt.kv
    tokens = parakeet.transducer(wt, x, kv["stt.gigaam.predictor.hidden"], kv["stt.gigaam.joint.num_classes"], [], 10,
                                 lambda z: np.maximum(z, 0))
    return [[tok, t] for tok, t, _ in tokens]


def main(argv):
    if family_reference.make_command(argv, make):
        return 0
    if len(argv) == 5 and argv[1] == "features":
        mel = features(Weights(argv[2]), np.fromfile(argv[3], dtype=np.float32).astype(np.float64))
        with open(argv[4], "w") as f:
            f.write(f"{mel.shape[0]} {mel.shape[1]}\n" + " ".join(f"{v:.9g}" for v in mel.ravel()) + "\n")
        return 0
    if len(argv) == 6 and argv[1] == "run":
        wt = Weights(argv[2])
        mels = wt.kv["stt.frontend.num_mels"]
        mel = np.fromfile(argv[3], dtype=np.float32).astype(np.float64).reshape(mels, int(argv[4]))
        x = encoder(wt, mel)
        tokens = decode(wt, x)
        parakeet.write_result(argv[5], x, tokens)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
