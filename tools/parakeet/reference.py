#!/usr/bin/python3
"""An independent numpy implementation of the Parakeet FastConformer encoder and its greedy CTC,
RNN-T and TDT decoders, for checking the engine layer by layer.

  reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
      writes each model with random weights (through tools/gguf/write_test_model.py); CONFIG names the
      geometry: head ("ctc", "rnnt", "tdt"), norm ("layer_norm", "batch_norm"), type (matrix type
      "F32", "F16", "Q8_0"), d_model, n_heads, d_ff, n_layers, kernel, channels, mels, vocab,
      use_bias, xscaling, context [left, right], style (the attention style, "regular",
      "chunked_limited" or "chunked_limited_with_rc"), chunk_menus [[left...], [chunk...], [right...]]
      (the buffered window menus), conv_context [left, right], pred, joint, durations, blank_bias,
      forced ("blank" or a token id: the joint's output weights are zero and its bias picks that
      class at every step), spk_kernel {"bg": bool} (speaker kernels at encoder position 0, with a
      background kernel when bg), diarizer (an embedded Sortformer: its config as for
      tools/sortformer/reference.py make, with prefix its tensor-name prefix), seed; and for
      damaged files kv_override {key: [type, value]}, drop_kv [keys], drop_tensors [names].
  reference.py run MODEL.gguf FEATURES.f32 N_FRAMES OUT.json
      reads the weights back from the file, runs the encoder on the log-mel features (num_mels rows
      of N_FRAMES float32 values) and the head's decoder, and writes three lines of text: "T D n",
      the n decoded tokens as id frame duration triples, and the encoder output (T rows of D).
  reference.py stream MODEL.gguf FEATURES.f32 N_FRAMES "W,DROP,N W,DROP,N ..." OUT.json
      the same for a cache-aware stream of a chunked RNN-T model, chunk by chunk: each chunk takes N
      new mel frames after W - N cache frames and drops DROP stem frames; the encoder output is that
      of every chunk in turn.
  reference.py buffered MODEL.gguf FEATURES.f32 "FRAMES,L,C,R,VALID,SKIP,COUNT ..." OUT.json
      the same for the windows of a buffered stream: FEATURES holds each window's log-mel features
      (num_mels rows of FRAMES values) one window after another; each window is encoded whole under
      its chunk mask (left context L, chunk C, right context R encoder frames, VALID frames of
      audio), COUNT of its frames from SKIP on are decoded, the decoder carrying on from window to
      window; the encoder output is that of every whole window in turn.
"""
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "third_party" / "gguf-py"))
sys.path.insert(0, str(ROOT / "tools" / "gguf"))

sys.path.insert(0, str(ROOT / "tools"))

from gguf import quants  # noqa: E402
from gguf.gguf_reader import GGUFReader  # noqa: E402
import family_reference  # noqa: E402
import write_test_model  # noqa: E402


def stem_bands(m, causal=False):
    for _ in range(3):
        m = m // 2 + 1 if causal else (m - 1) // 2 + 1
    return m


class TensorList:
    """Tensors with random values for write_test_model: matrices ("W") in the model's matrix type,
    convolution kernels ("K") in F32 or F16, kernels kept F32 in every file ("C") and vectors ("V")
    in F32."""

    def __init__(self, rng, wtype="F32", prefix=""):
        self.rng, self.wtype, self.prefix = rng, wtype, prefix
        self.ktype = "F32" if wtype == "F32" else "F16"
        self.tensors = []

    def add(self, name, ne, kind, scale=None, values=None):
        n = int(np.prod(ne))
        if values is None:
            fan_in = ne[0] if kind != "V" else 1
            s = scale if scale is not None else 1.0 / np.sqrt(fan_in)
            values = self.rng.standard_normal(n) * s
        ttype = {"W": self.wtype, "K": self.ktype, "C": "F32", "V": "F32"}[kind]
        if ttype == "Q8_0" and ne[0] % 32 != 0:
            ttype = "F16"
        self.tensors.append({"name": self.prefix + name, "type": ttype, "ne": list(ne),
                             "values": [float(v) for v in values]})

    def vec(self, name, n, base=0.0, scale=0.1):
        self.add(name, [n], "V", values=base + self.rng.standard_normal(n) * scale)


def encoder_tensors(tl, d, h, f, k, c, mels, n_layers, norm, use_bias, causal):
    """The pre-encode stem and the conformer layers."""
    add, vec = tl.add, tl.vec
    for i in (0, 2, 5):
        add(f"enc.pre_encode.conv.{i}.weight", [3, 3, 1, c], "K", scale=1.0 / 3.0)
        vec(f"enc.pre_encode.conv.{i}.bias", c)
    for i in (3, 6):
        add(f"enc.pre_encode.conv.{i}.weight", [1, 1, c, c], "K", scale=1.0 / np.sqrt(c))
        vec(f"enc.pre_encode.conv.{i}.bias", c)
    add("enc.pre_encode.out.weight", [c * stem_bands(mels, causal), d], "W")
    vec("enc.pre_encode.out.bias", d)
    for layer in range(n_layers):
        e = f"enc.blocks.{layer}."
        for nm in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"):
            vec(e + nm + ".weight", d, base=1.0)
            vec(e + nm + ".bias", d)
        for ff in ("ff1", "ff2"):
            add(e + ff + ".linear1.weight", [d, f], "W")
            add(e + ff + ".linear2.weight", [f, d], "W")
        for lin in ("linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"):
            add(e + "attn." + lin + ".weight", [d, d], "W")
        add(e + "attn.pos_bias_u", [d // h, h], "V", scale=0.1)
        add(e + "attn.pos_bias_v", [d // h, h], "V", scale=0.1)
        add(e + "conv.pointwise1.weight", [1, d, 2 * d], "K", scale=1.0 / np.sqrt(d))
        add(e + "conv.depthwise.weight", [k, 1, d], "K", scale=1.0 / np.sqrt(k))
        add(e + "conv.pointwise2.weight", [1, d, d], "K", scale=1.0 / np.sqrt(d))
        vec(e + "conv.bn.weight", d, base=1.0)
        vec(e + "conv.bn.bias", d)
        if norm == "batch_norm":
            vec(e + "conv.bn.running_mean", d)
            add(e + "conv.bn.running_var", [d], "V", values=0.5 + tl.rng.random(d))
        if use_bias:
            for nm, n in (("ff1.linear1", f), ("ff1.linear2", d), ("attn.linear_q", d), ("attn.linear_k", d),
                          ("attn.linear_v", d), ("attn.linear_out", d), ("conv.pointwise1", 2 * d),
                          ("conv.depthwise", d), ("conv.pointwise2", d), ("ff2.linear1", f), ("ff2.linear2", d)):
                vec(e + nm + ".bias", n)


def make(cfg, out):
    rng = np.random.default_rng(cfg.get("seed", 1))
    d, h, f = cfg["d_model"], cfg["n_heads"], cfg["d_ff"]
    k, c, mels = cfg["kernel"], cfg["channels"], cfg["mels"]
    wtype = cfg.get("type", "F32")
    head = cfg.get("head", "ctc")
    norm = cfg.get("norm", "layer_norm")
    use_bias = cfg.get("use_bias", False)
    n_tokens = cfg["vocab"]
    tl = TensorList(rng, wtype)
    tensors, add, vec = tl.tensors, tl.add, tl.vec
    style = cfg.get("style", "regular")
    encoder_tensors(tl, d, h, f, k, c, mels, cfg["n_layers"], norm, use_bias, style == "chunked_limited")
    kv = [
        ["general.architecture", "string", "parakeet"],
        ["stt.parakeet.head_kind", "string", head],
        ["stt.parakeet.encoder.n_layers", "uint32", cfg["n_layers"]],
        ["stt.parakeet.encoder.d_model", "uint32", d],
        ["stt.parakeet.encoder.n_heads", "uint32", h],
        ["stt.parakeet.encoder.d_ff", "uint32", f],
        ["stt.parakeet.encoder.conv_kernel", "uint32", k],
        ["stt.parakeet.encoder.subsampling_factor", "uint32", 8],
        ["stt.parakeet.encoder.subsampling_channels", "uint32", c],
        ["stt.parakeet.encoder.pos_emb_max_len", "uint32", cfg.get("pos_emb_max_len", 5000)],
        ["stt.parakeet.encoder.use_bias", "bool", use_bias],
        ["stt.parakeet.encoder.xscaling", "bool", cfg.get("xscaling", False)],
        ["stt.parakeet.encoder.att_context_style", "string", style],
        ["stt.parakeet.encoder.conv_norm_type", "string", norm],
    ]
    left, right = cfg.get("context", [-1, -1])
    kv += [["stt.parakeet.encoder.att_context_left", "int32", left],
           ["stt.parakeet.encoder.att_context_right", "int32", right]]
    if "conv_context" in cfg:
        kv += [["stt.parakeet.encoder.conv_context_left", "int32", cfg["conv_context"][0]],
               ["stt.parakeet.encoder.conv_context_right", "int32", cfg["conv_context"][1]]]
    blank_bias = cfg.get("blank_bias", 0.0)
    if "chunk_menus" in cfg:
        for name, menu in zip(("left", "chunk", "right"), cfg["chunk_menus"]):
            kv.append([f"stt.parakeet.encoder.att_chunk_{name}_choices", "int32_array", menu])
    if head == "ctc":
        x = n_tokens + 1
        add("head.ctc.weight", [1, d, x], "W")
        add("head.ctc.bias", [x], "V", values=np.concatenate([rng.standard_normal(x - 1) * 0.1, [blank_bias]]))
    else:
        p, j, v = cfg["pred"], cfg["joint"], n_tokens + 1
        durations = cfg.get("durations", [0, 1, 2, 3, 4]) if head == "tdt" else []
        kv += [["stt.parakeet.predictor.hidden", "uint32", p], ["stt.parakeet.predictor.n_layers", "uint32", 1],
               ["stt.parakeet.predictor.vocab", "uint32", v], ["stt.parakeet.joint.hidden", "uint32", j],
               ["stt.parakeet.joint.num_extra_outputs", "uint32", len(durations)],
               ["stt.parakeet.joint.activation", "string", cfg.get("activation", "relu")]]
        if head == "tdt":
            kv.append(["stt.parakeet.tdt.durations", "int32_array", durations])
        add("pred.embed.weight", [p, v], "W", scale=1.0)
        add("pred.lstm.0.Wx", [p, 4 * p], "W")
        add("pred.lstm.0.Wh", [p, 4 * p], "W")
        vec("pred.lstm.0.bias", 4 * p)
        add("joint.enc.weight", [d, j], "W")
        vec("joint.enc.bias", j)
        add("joint.pred.weight", [p, j], "W")
        vec("joint.pred.bias", j)
        forced = cfg.get("forced")
        n_out = v + len(durations)
        if forced is None:
            add("joint.out.weight", [j, n_out], "W")
            bias = rng.standard_normal(n_out) * 0.1
            bias[v - 1] += blank_bias
        else:
            add("joint.out.weight", [j, n_out], "W", values=np.zeros(j * n_out))
            bias = np.zeros(n_out)
            bias[v - 1 if forced == "blank" else forced] = 8.0
        add("joint.out.bias", [n_out], "V", values=bias)
    if "spk_kernel" in cfg:
        kv += [["stt.parakeet.encoder.spk_kernel_type", "string", "ff"],
               ["stt.parakeet.encoder.spk_kernel_layers", "int32_array", [0]],
               ["stt.parakeet.encoder.add_bg_spk_kernel", "bool", cfg["spk_kernel"].get("bg", False)]]
        for kernel in ("spk_kernel", "bg_spk_kernel") if cfg["spk_kernel"].get("bg", False) else ("spk_kernel",):
            for i in ("0", "3"):
                add(f"enc.{kernel}.0.{i}.weight", [d, d], "W", scale=0.1 / np.sqrt(d))
                vec(f"enc.{kernel}.0.{i}.bias", d, scale=0.01)
    kv += [
        ["stt.frontend.type", "string", "mel"], ["stt.frontend.num_mels", "uint32", mels],
        ["stt.frontend.sample_rate", "uint32", 16000], ["stt.frontend.n_fft", "uint32", 512],
        ["stt.frontend.win_length", "uint32", 400], ["stt.frontend.hop_length", "uint32", 160],
        ["stt.frontend.window", "string", "hann"], ["stt.frontend.normalize", "string", "per_feature"],
        ["stt.frontend.dither", "float32", 0.0], ["stt.frontend.pre_emphasis", "float32", 0.97],
        ["stt.frontend.f_min", "float32", 0.0], ["stt.frontend.f_max", "float32", 8000.0],
        ["tokenizer.ggml.model", "string", "bpe"],
        ["tokenizer.ggml.tokens", "string_array", token_pieces(n_tokens)],
    ]
    if "diarizer" in cfg:
        prefix = cfg["diarizer"].get("prefix", "sortformer.")
        if prefix != "sortformer.":
            kv.append(["stt.parakeet.diarizer.tensor_prefix", "string", prefix])
        kv.append(["stt.parakeet.diarizer.embedded", "bool", True])
        sortformer = family_reference.load("sortformer")
        diar_kv, diar_tensors = sortformer.model_parts(dict(cfg["diarizer"], mels=mels), prefix)
        kv += [entry for entry in diar_kv if not entry[0].startswith(("general.", "stt.frontend."))]
        tensors += diar_tensors
    kv, tensors = apply_variations(cfg, kv, tensors)
    write_test_model.write({"kv": kv, "tensors": tensors}, out)
    if "head.ctc.weight" in {t["name"] for t in tensors} or "joint.enc.weight" in {t["name"] for t in tensors}:
        try:
            center_head(out, kv, tensors, rng)
        except (ValueError, KeyError, IndexError):
            pass  # a deliberately damaged geometry: the file stays as written


def apply_variations(cfg, kv, tensors):
    """The config's test variations: keys replaced (kv_override {key: [type, value]}, added when
    absent) or dropped (drop_kv), tensors dropped (drop_tensors) or retyped (retype {name: type})."""
    override = cfg.get("kv_override", {})
    kv = [[key, *override[key]] if key in override else [key, vt, val] for key, vt, val in kv
          if key not in cfg.get("drop_kv", [])]
    kv += [[key, *tv] for key, tv in override.items() if key not in {k for k, _, _ in kv}]
    tensors = [t for t in tensors if t["name"] not in cfg.get("drop_tensors", [])]
    for t in tensors:
        t["type"] = cfg.get("retype", {}).get(t["name"], t["type"])
    return kv, tensors


def center_head(out, kv, tensors, rng):
    """Random encoders give outputs that change little from frame to frame, so a random head would
    pick one class everywhere. Centre the head on the encoder's mean output over noise features, so
    that the decoded classes follow the frames."""
    wt = Weights(out)
    mels = wt.kv["stt.frontend.num_mels"]
    x = encoder(wt, rng.standard_normal((mels, 400)))
    by_name = {t["name"]: t for t in tensors}
    if "head.ctc.weight" in by_name:
        w, b = wt("head.ctc.weight").reshape(-1, x.shape[1]), by_name["head.ctc.bias"]
    else:
        w, b = wt("joint.enc.weight"), by_name["joint.enc.bias"]
    b["values"] = [float(v) for v in np.asarray(b["values"]) - x.mean(0) @ w.T]
    write_test_model.write({"kv": kv, "tensors": tensors}, out)


def token_pieces(n):
    letters = "abcdefghijklmnopqrstuvwxyz"
    pieces = []
    i = 0
    while len(pieces) < n:
        a = letters[i % 26] + (letters[i // 26 % 26] if i >= 26 else "")
        pieces.append(("\u2581" + a) if i % 3 == 0 else a)
        i += 1
    return pieces


class Weights:
    def __init__(self, path):
        self.reader = GGUFReader(path)
        self.t = {t.name: t for t in self.reader.tensors}
        self.kv = {}
        for field in self.reader.fields.values():
            if field.types and field.types[0].name != "ARRAY":
                self.kv[field.name] = field.parts[field.data[0]].tolist()
                if field.types[0].name == "STRING":
                    self.kv[field.name] = bytes(field.parts[field.data[0]]).decode()
                else:
                    self.kv[field.name] = self.kv[field.name][0]
            elif field.types and field.types[-1].name == "STRING":
                # By the element type, not the length: a one-letter string is one byte long too.
                self.kv[field.name] = [bytes(field.parts[i]).decode() for i in field.data]
            elif field.types:
                self.kv[field.name] = [field.parts[i].tolist()[0] for i in field.data]

    def __contains__(self, name):
        return name in self.t

    def __call__(self, name):
        t = self.t[name]
        shape = tuple(int(v) for v in reversed(t.shape.tolist()))
        return quants.dequantize(t.data, t.tensor_type).astype(np.float64).reshape(shape)


def layer_norm(x, w, b):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + 1e-5) * w + b


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def conv2d(x, w, b, stride, groups, causal=False):
    """x [C_in, H, W], w [C_out, C_in/groups, kh, kw], padding (k-1)/2, or causal: k-1 before and
    stride-1 after."""
    c_out, _, kh, kw = w.shape
    if causal and stride > 1:
        pads = ((0, 0), (kh - 1, stride - 1), (kw - 1, stride - 1))
    else:
        pads = ((0, 0), ((kh - 1) // 2, (kh - 1) // 2), ((kw - 1) // 2, (kw - 1) // 2))
    xp = np.pad(x, pads)
    ho = (xp.shape[1] - kh) // stride + 1
    wo = (xp.shape[2] - kw) // stride + 1
    out = np.zeros((c_out, ho, wo))
    for a in range(kh):
        for bb in range(kw):
            patch = xp[:, a:a + stride * (ho - 1) + 1:stride, bb:bb + stride * (wo - 1) + 1:stride]
            if groups == 1:
                out += np.einsum("oc,chw->ohw", w[:, :, a, bb], patch)
            else:
                out += w[:, 0, a, bb][:, None, None] * patch
    return out + b[:, None, None]


def stem(wt, mel, causal):
    """mel [M, T] -> [T', d_model], x-scaled when the model says so."""
    kv = wt.kv
    d = kv["stt.parakeet.encoder.d_model"]
    x = mel.T[None]  # [1, T, M]
    x = np.maximum(conv2d(x, wt("enc.pre_encode.conv.0.weight"), wt("enc.pre_encode.conv.0.bias"), 2, 1, causal), 0)
    x = conv2d(x, wt("enc.pre_encode.conv.2.weight"), wt("enc.pre_encode.conv.2.bias"), 2, x.shape[0], causal)
    x = np.maximum(conv2d(x, wt("enc.pre_encode.conv.3.weight"), wt("enc.pre_encode.conv.3.bias"), 1, 1), 0)
    x = conv2d(x, wt("enc.pre_encode.conv.5.weight"), wt("enc.pre_encode.conv.5.bias"), 2, x.shape[0], causal)
    x = np.maximum(conv2d(x, wt("enc.pre_encode.conv.6.weight"), wt("enc.pre_encode.conv.6.bias"), 1, 1), 0)
    c, t, f = x.shape
    x = x.transpose(1, 0, 2).reshape(t, c * f)
    x = x @ wt("enc.pre_encode.out.weight").T + wt("enc.pre_encode.out.bias")
    if kv.get("stt.parakeet.encoder.xscaling", False):
        x = x * np.sqrt(d)
    return x


def sinusoids(rel, d):
    omega = np.exp(-2.0 * np.arange(d // 2) * 9.2103405 / d)
    a = np.asarray(rel, dtype=np.float64)[..., None] * omega
    out = np.zeros(a.shape[:-1] + (d,))
    out[..., 0::2] = np.sin(a)
    out[..., 1::2] = np.cos(a)
    return out


class Block:
    """One encoder layer's weights and the parts both encoders share."""

    def __init__(self, wt, layer):
        self.wt, self.b = wt, f"enc.blocks.{layer}."

    def opt(self, name):
        return self.wt(self.b + name) if self.b + name in self.wt else 0.0

    def lin(self, name, v):
        return v @ self.wt(self.b + name + ".weight").reshape(-1, v.shape[-1]).T + self.opt(name + ".bias")

    def norm(self, name, v):
        return layer_norm(v, self.wt(self.b + name + ".weight"), self.wt(self.b + name + ".bias"))

    def ff(self, which, v):
        return self.lin(which + ".linear2", silu(self.lin(which + ".linear1", self.norm("norm_" + which, v))))

    def glu(self, y):
        r = self.lin("conv.pointwise1", y)
        d = y.shape[1]
        return r[:, :d] * sigmoid(r[:, d:])

    def conv_out(self, u, t, norm):
        """The depthwise convolution over u (t + k - 1 padded frames), its norm, SiLU and pointwise2."""
        wt, b = self.wt, self.b
        d = u.shape[1]
        dw = wt(b + "conv.depthwise.weight").reshape(d, -1)
        z = sum(dw[:, i][None] * u[i:i + t] for i in range(dw.shape[1])) + self.opt("conv.depthwise.bias")
        if norm == "layer_norm":
            z = self.norm("conv.bn", z)
        else:
            z = ((z - wt(b + "conv.bn.running_mean")) / np.sqrt(wt(b + "conv.bn.running_var") + 1e-5)
                 * wt(b + "conv.bn.weight") + wt(b + "conv.bn.bias"))
        return self.lin("conv.pointwise2", silu(z))


def stream_encoder(wt, mel, plan):
    """A cache-aware stream over mel [M, T]: each chunk (window W, drop, new N) takes the N mel
    frames after those consumed, with W - N frames before them (zeros before the start); every
    layer attends over the normalised inputs of the last att_context_left frames (only those already
    seen) and its own chunk under the chunk rule, and its causal convolution continues from the
    previous chunk's last frames. Returns the encoder frames of all chunks."""
    kv = wt.kv
    e = "stt.parakeet.encoder."
    d, h = kv[e + "d_model"], kv[e + "n_heads"]
    dh = d // h
    n_layers = kv[e + "n_layers"]
    norm = kv.get(e + "conv_norm_type", "batch_norm")
    cache_len, right = kv[e + "att_context_left"], kv[e + "att_context_right"]
    conv_left = kv[e + "conv_context_left"]
    size = right + 1

    attn_cache = [np.zeros((0, d)) for _ in range(n_layers)]
    conv_cache = [np.zeros((conv_left, d)) for _ in range(n_layers)]
    consumed, frames = 0, []
    for w, drop, n in plan:
        idx = np.arange(consumed - (w - n), consumed + n)
        window = np.where(idx[None] >= 0, mel[:, np.clip(idx, 0, mel.shape[1] - 1)], 0.0)
        x = stem(wt, window, True)[drop:]
        t = x.shape[0]
        for layer in range(n_layers):
            blk = Block(wt, layer)
            b = blk.b
            x = x + 0.5 * blk.ff("ff1", x)
            y = blk.norm("norm_attn", x)
            seen = attn_cache[layer]
            keys_in = np.concatenate([seen, y])  # the filled cache slots, then the chunk
            n_keys = keys_in.shape[0]
            start = cache_len - seen.shape[0]  # key slot of the first filled cache frame
            q = blk.lin("attn.linear_q", y).reshape(t, h, dh)
            kk = blk.lin("attn.linear_k", keys_in).reshape(n_keys, h, dh)
            vv = blk.lin("attn.linear_v", keys_in).reshape(n_keys, h, dh)
            qi = cache_len + np.arange(t)[:, None]
            kj = start + np.arange(n_keys)[None, :]
            p = (sinusoids(qi - kj, d) @ wt(b + "attn.linear_pos.weight").T).reshape(t, n_keys, h, dh)
            ac = np.einsum("ihe,jhe->hij", q + wt(b + "attn.pos_bias_u"), kk)
            bd = np.einsum("ihe,ijhe->hij", q + wt(b + "attn.pos_bias_v"), p)
            m = qi // size
            valid = (kj >= np.maximum(m - cache_len // size, 0) * size) & (kj < (m + 1) * size)
            scores = np.where(valid[None], (ac + bd) / np.sqrt(dh), -np.inf)
            scores -= scores.max(-1, keepdims=True)
            a = np.exp(scores)
            a /= a.sum(-1, keepdims=True)
            x = x + blk.lin("attn.linear_out", np.einsum("hij,jhe->ihe", a, vv).reshape(t, d))
            attn_cache[layer] = keys_in[-cache_len:]

            u = np.concatenate([conv_cache[layer], blk.glu(blk.norm("norm_conv", x))])
            conv_cache[layer] = u[-conv_left:]
            x = x + blk.conv_out(u, t, norm)
            x = x + 0.5 * blk.ff("ff2", x)
            x = blk.norm("norm_out", x)
        frames.append(x)
        consumed += n
    return np.concatenate(frames)


def encoder(wt, mel, buffered=None):
    """The whole-input encoder, or with buffered = (L, C, R, VALID) that of a buffered window."""
    chunked = wt.kv.get("stt.parakeet.encoder.att_context_style", "regular") == "chunked_limited"
    return conformer_layers(wt, stem(wt, mel, chunked), buffered)


def conformer_layers(wt, x, buffered=None):
    """The conformer layers over the stem's frames x [T, D], under the model's attention context."""
    kv = wt.kv
    e = "stt.parakeet.encoder."
    d, h = kv[e + "d_model"], kv[e + "n_heads"]
    k = kv[e + "conv_kernel"]
    dh = d // h
    norm = kv.get(e + "conv_norm_type", "batch_norm")
    left, right = kv.get(e + "att_context_left", -1), kv.get(e + "att_context_right", -1)
    chunked = kv.get(e + "att_context_style", "regular") == "chunked_limited"
    conv_left = kv.get(e + "conv_context_left", -1)
    conv_right = kv.get(e + "conv_context_right", -1)
    if conv_left < 0 or conv_right < 0:
        conv_left = conv_right = (k - 1) // 2

    t = x.shape[0]

    window = buffered is None and not chunked and left >= 0 and right >= 0
    s = left if window else t - 1
    n_pos = left + right + 1 if window else 2 * t - 1
    omega = np.exp(-2.0 * np.arange(d // 2) * 9.2103405 / d)
    rel = (s - np.arange(n_pos))[:, None] * omega[None]
    pos = np.zeros((n_pos, d))
    pos[:, 0::2] = np.sin(rel)
    pos[:, 1::2] = np.cos(rel)
    i = np.arange(t)[:, None]
    j = np.arange(t)[None, :]
    row = s - (i - j)  # positional row of key j for query i
    valid = (row >= 0) & (row < n_pos)
    if chunked and right >= 0:
        size = right + 1
        first = np.zeros(t, dtype=int) if left < 0 else np.maximum(i[:, 0] // size - left // size, 0) * size
        valid = (j >= first[:, None]) & (j < (i // size + 1) * size)
    audio = np.ones(t, dtype=bool)
    if buffered is not None:
        bl, bc, br, n_valid = buffered
        h0 = bc * (i // bc)
        valid = (j >= h0 - bl) & (j <= np.minimum(h0 + bc - 1 + br, t - 1)) & (j < n_valid) & (i < n_valid)
        valid |= (i >= n_valid) & (i == j)  # a padding frame sees only itself
        audio = np.arange(t) < n_valid
    row = np.clip(row, 0, n_pos - 1)

    for layer in range(kv[e + "n_layers"]):
        blk = Block(wt, layer)
        b = blk.b
        x = x + 0.5 * blk.ff("ff1", x)
        y = blk.norm("norm_attn", x)
        q = blk.lin("attn.linear_q", y).reshape(t, h, dh)
        kk = blk.lin("attn.linear_k", y).reshape(t, h, dh)
        vv = blk.lin("attn.linear_v", y).reshape(t, h, dh)
        p = (pos @ wt(b + "attn.linear_pos.weight").T).reshape(n_pos, h, dh)
        qu = q + wt(b + "attn.pos_bias_u")
        qv = q + wt(b + "attn.pos_bias_v")
        ac = np.einsum("ihe,jhe->hij", qu, kk)
        bd_all = np.einsum("ihe,rhe->hir", qv, p)
        bd = np.take_along_axis(bd_all, np.broadcast_to(row[None], (h, t, t)), axis=2)
        scores = (ac + bd) / np.sqrt(dh)
        scores = np.where(valid[None], scores, -np.inf)
        scores -= scores.max(-1, keepdims=True)
        a = np.exp(scores)
        a /= a.sum(-1, keepdims=True)
        o = np.einsum("hij,jhe->ihe", a, vv).reshape(t, d)
        x = x + blk.lin("attn.linear_out", o)

        u = np.pad(blk.glu(blk.norm("norm_conv", x)) * audio[:, None], ((conv_left, conv_right), (0, 0)))
        x = x + blk.conv_out(u, t, norm)
        x = x + 0.5 * blk.ff("ff2", x)
        x = blk.norm("norm_out", x)
    return x


def decode_ctc(wt, x):
    w = wt("head.ctc.weight").reshape(-1, x.shape[1])
    logits = x @ w.T + wt("head.ctc.bias")
    blank = w.shape[0] - 1
    tokens, prev = [], -1
    for t, k in enumerate(np.argmax(logits, axis=1)):
        if k != prev and k != blank:
            tokens.append([int(k), t, 1])
        prev = k
    return tokens


def decode_transducer(wt, x, tdt):
    kv = wt.kv
    act = {"relu": lambda z: np.maximum(z, 0), "sigmoid": sigmoid, "tanh": np.tanh}[kv["stt.parakeet.joint.activation"]]
    durations = kv.get("stt.parakeet.tdt.durations", []) if tdt else []
    max_symbols = kv.get("stt.parakeet.tdt.max_symbols", 10) if tdt else 10
    return transducer(wt, x, kv["stt.parakeet.predictor.hidden"], kv["stt.parakeet.predictor.vocab"], durations,
                      max_symbols, act, tdt)


def transducer(wt, x, p, v, durations, max_symbols, act, tdt=False):
    """Greedy TDT or RNN-T decoding of encoder frames x with a one-layer LSTM predictor of width p
    over v classes (the last one the blank)."""
    embed = wt("pred.embed.weight")
    wx, wh, bias = wt("pred.lstm.0.Wx"), wt("pred.lstm.0.Wh"), wt("pred.lstm.0.bias")
    enc = x @ wt("joint.enc.weight").T + wt("joint.enc.bias")
    blank = v - 1
    state = (np.zeros(p), np.zeros(p))

    def step(last, st):
        xin = embed[last] if last >= 0 else np.zeros(p)
        g = wx @ xin + wh @ st[0] + bias
        i_, f_, g_, o_ = sigmoid(g[:p]), sigmoid(g[p:2 * p]), np.tanh(g[2 * p:3 * p]), sigmoid(g[3 * p:])
        c = f_ * st[1] + i_ * g_
        return (o_ * np.tanh(c), c)

    n_frames = x.shape[0]
    tokens = []
    t, s, last, cand = 0, 0, -1, None
    at_frame = 0
    predict = True
    while t < n_frames:
        if predict:
            cand = step(last, state)
            pred = cand[0] @ wt("joint.pred.weight").T + wt("joint.pred.bias")
        logits = act(enc[t] + pred) @ wt("joint.out.weight").T + wt("joint.out.bias")
        k = int(np.argmax(logits[:v]))
        if tdt:
            d = durations[int(np.argmax(logits[v:]))] if len(durations) > 1 else durations[0]
            if k != blank:
                tokens.append([k, t, d])
                state, last, predict = cand, k, True
            else:
                predict = False
            t += d
            if d > 0:
                s = 0
            else:
                s += 1
                if max_symbols >= 1 and (s >= max_symbols or k == blank):
                    t, s = t + 1, 0
        else:
            if k == blank:
                predict = False
                t, at_frame = t + 1, 0
            else:
                tokens.append([k, t, 1])
                state, last, predict = cand, k, True
                if at_frame + 1 < max_symbols:
                    at_frame += 1
                else:
                    t, at_frame = t + 1, 0
    return tokens


def write_result(out, x, tokens):
    """The tests' result file: frames, width and token count; the tokens' fields; then x, row after row."""
    with open(out, "w") as f:
        f.write(f"{x.shape[0]} {x.shape[1]} {len(tokens)}\n")
        f.write(" ".join(" ".join(str(v) for v in tok) for tok in tokens) + "\n")
        f.write(" ".join(f"{v:.9g}" for v in x.ravel()) + "\n")


def run(model, features, n_frames, out):
    wt = Weights(model)
    mels = wt.kv["stt.frontend.num_mels"]
    mel = np.fromfile(features, dtype=np.float32).astype(np.float64).reshape(mels, n_frames)
    x = encoder(wt, mel)
    head = wt.kv.get("stt.parakeet.head_kind", "tdt")
    tokens = decode_ctc(wt, x) if head == "ctc" else decode_transducer(wt, x, head == "tdt")
    write_result(out, x, tokens)


def run_stream(model, features, n_frames, plan, out):
    """Like run, for a cache-aware stream whose chunks are "W,drop,N" triples."""
    wt = Weights(model)
    mels = wt.kv["stt.frontend.num_mels"]
    mel = np.fromfile(features, dtype=np.float32).astype(np.float64).reshape(mels, n_frames)
    x = stream_encoder(wt, mel, [tuple(int(v) for v in c.split(",")) for c in plan.split()])
    tokens = decode_transducer(wt, x, False)
    write_result(out, x, tokens)


def run_buffered(model, features, plan, out):
    """Like run, for the windows of a buffered stream ("FRAMES,L,C,R,VALID,SKIP,COUNT" each)."""
    wt = Weights(model)
    mels = wt.kv["stt.frontend.num_mels"]
    data = np.fromfile(features, dtype=np.float32).astype(np.float64)
    at, outputs, decoded = 0, [], []
    for window in plan.split():
        frames, left, chunk, right, valid, skip, count = (int(v) for v in window.split(","))
        mel = data[at:at + mels * frames].reshape(mels, frames)
        at += mels * frames
        x = encoder(wt, mel, (left, chunk, right, valid))
        outputs.append(x)
        decoded.append(x[skip:skip + count])
    x = np.concatenate(outputs)
    tokens = decode_transducer(wt, np.concatenate(decoded), False)
    write_result(out, x, tokens)


def main(argv):
    if family_reference.make_command(argv, make):
        return 0
    if len(argv) == 6 and argv[1] == "run":
        run(argv[2], argv[3], int(argv[4]), argv[5])
        return 0
    if len(argv) == 6 and argv[1] == "buffered":
        run_buffered(argv[2], argv[3], argv[4], argv[5])
        return 0
    if len(argv) == 7 and argv[1] == "stream":
        run_stream(argv[2], argv[3], int(argv[4]), argv[5], argv[6])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
