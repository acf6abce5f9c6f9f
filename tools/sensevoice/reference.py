#!/usr/bin/python3
"""An independent numpy implementation of the SenseVoice encoder (SANM layers with their FSMN memory
block, the four prompt rows, the CTC head) and its greedy CTC collapse, for checking the engine.

  reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
      writes each model with random weights (through tools/gguf/write_test_model.py); CONFIG names the
      geometry: d_model, n_heads, d_ff, n_blocks, tp_blocks, kernel, mels, lfr_m, lfr_n, pieces (the
      number of ordinary tokens after the special ones), type (matrix type "F32", "F16", "Q8_0"),
      seed; forced (a token id: "ctc.head.weight" is zero and the head's bias picks that class at
      every row); marked_prompts (row r of "enc.embed.weight" holds the value r everywhere); and for
      damaged files kv_override {key: [type, value]}, drop_kv [keys], drop_tensors [names],
      resize {tensor name: ne}.
  reference.py run MODEL.gguf FEATURES.f32 N_FRAMES LID_ROW TEXTNORM_ROW OUT.txt
      reads the weights back from the file and runs the encoder on the LFR features (N_FRAMES rows of
      d_input float32 values) behind the prompt rows LID_ROW, 1, 2 and TEXTNORM_ROW; writes "ROWS V N",
      the N collapsed ids, then ROWS rows of V log-probabilities.
  reference.py layer MODEL.gguf PREFIX INPUT.f32 N_FRAMES OUT.f32
      one SANM layer of the file (PREFIX "enc.encoders0.0" is a first layer) on N_FRAMES rows of its
      input width; writes the N_FRAMES rows of d_model outputs.
"""
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "gguf"))
sys.path.insert(0, str(ROOT / "tools"))

import family_reference  # noqa: E402
import write_test_model  # noqa: E402




Weights = family_reference.load("parakeet").Weights  # the GGUF reader of the Parakeet reference

PROMPT_ROWS = 16
# Rows of the prompt table for each language choice and text-normalisation setting.
ROWS = {"lang_auto": 0, "lang_zh": 3, "lang_en": 4, "lang_yue": 7, "lang_ja": 11, "lang_ko": 12,
        "lang_nospeech": 13, "withitn": 14, "woitn": 15}
SPECIALS = ["<unk>", "<s>", "</s>", "<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>",
            "<|HAPPY|>", "<|NEUTRAL|>", "<|Speech|>", "<|BGM|>", "<|withitn|>", "<|woitn|>"]
CONTROL, NORMAL = 3, 1


def vocabulary(pieces):
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = [("\u2581" if i % 3 == 0 else "") + letters[i % 26] + (letters[i // 26 % 26] if i >= 26 else "")
             for i in range(pieces)]
    tokens = SPECIALS + words
    types = [NORMAL] + [CONTROL] * (len(SPECIALS) - 1) + [NORMAL] * pieces
    return tokens, types


def make(cfg, out):
    rng = np.random.default_rng(cfg.get("seed", 1))
    d, h, f, k = cfg["d_model"], cfg["n_heads"], cfg["d_ff"], cfg["kernel"]
    mels, lfr_m, lfr_n = cfg["mels"], cfg.get("lfr_m", 7), cfg.get("lfr_n", 6)
    d_in = mels * lfr_m
    wtype = cfg.get("type", "F32")
    ktype = "F32" if wtype == "F32" else "F16"
    tokens, types = vocabulary(cfg.get("pieces", 20))
    v = len(tokens)
    tensors = []

    def add(name, ne, kind, values=None, scale=None):
        n = int(np.prod(ne))
        if values is None:
            s = scale if scale is not None else 1.0 / np.sqrt(ne[0])
            values = rng.standard_normal(n) * s
        ttype = {"W": wtype, "K": ktype, "V": "F32"}[kind]
        if ttype == "Q8_0" and ne[0] % 32 != 0:
            ttype = "F16"
        tensors.append({"name": name, "type": ttype, "ne": list(ne), "values": [float(x) for x in values]})

    def norm(name, n):
        add(name + ".weight", [n], "V", values=1.0 + rng.standard_normal(n) * 0.1)
        add(name + ".bias", [n], "V", values=rng.standard_normal(n) * 0.1)

    def layer(prefix, width):
        norm(prefix + ".norm_attn", width)
        add(prefix + ".attn.qkv.weight", [width, 3 * d], "W")
        add(prefix + ".attn.qkv.bias", [3 * d], "V", scale=0.1)
        add(prefix + ".attn.out.weight", [d, d], "W")
        add(prefix + ".attn.out.bias", [d], "V", scale=0.1)
        add(prefix + ".attn.fsmn.weight", [k, 1, d], "K", scale=1.0 / np.sqrt(k))
        norm(prefix + ".norm_ffn", d)
        add(prefix + ".ffn.fc1.weight", [d, f], "W")
        add(prefix + ".ffn.fc1.bias", [f], "V", scale=0.1)
        add(prefix + ".ffn.fc2.weight", [f, d], "W")
        add(prefix + ".ffn.fc2.bias", [d], "V", scale=0.1)

    # Log-mel values of the front end lie around 10 to 20: the CMVN brings them near zero.
    add("frontend.cmvn.shift", [d_in], "V", values=-14.0 + rng.standard_normal(d_in))
    add("frontend.cmvn.scale", [d_in], "V", values=0.25 + 0.05 * rng.random(d_in))
    if cfg.get("marked_prompts"):
        add("enc.embed.weight", [d_in, PROMPT_ROWS], "V", values=np.repeat(np.arange(PROMPT_ROWS, dtype=float), d_in))
    else:
        add("enc.embed.weight", [d_in, PROMPT_ROWS], "V", scale=1.0)
    layer("enc.encoders0.0", d_in)
    for i in range(cfg["n_blocks"] - 1):
        layer(f"enc.encoders.{i}", d)
    norm("enc.after_norm", d)
    for i in range(cfg.get("tp_blocks", 0)):
        layer(f"enc.tp_encoders.{i}", d)
    norm("enc.tp_norm", d)
    forced = cfg.get("forced")
    if forced is None:
        add("ctc.head.weight", [d, v], "W")
        add("ctc.head.bias", [v], "V", scale=0.1)
    else:
        add("ctc.head.weight", [d, v], "W", values=np.zeros(d * v))
        bias = np.zeros(v)
        bias[forced] = 8.0
        add("ctc.head.bias", [v], "V", values=bias)

    p = "stt.sensevoice."
    kv = [["general.architecture", "string", "sensevoice"], ["general.name", "string", "sensevoice test model"],
          [p + "encoder.n_blocks", "uint32", cfg["n_blocks"]], [p + "encoder.tp_blocks", "uint32", cfg.get("tp_blocks", 0)],
          [p + "encoder.d_model", "uint32", d], [p + "encoder.d_input", "uint32", d_in],
          [p + "encoder.n_heads", "uint32", h], [p + "encoder.d_ff", "uint32", f],
          [p + "encoder.kernel_size", "uint32", k], [p + "encoder.sanm_shift", "uint32", 0],
          [p + "encoder.attention_type", "string", "sanm"], [p + "encoder.normalize_before", "bool", True],
          ["stt.frontend.type", "string", "kaldi_fbank_lfr"], ["stt.frontend.num_mels", "uint32", mels],
          ["stt.frontend.sample_rate", "uint32", 16000], ["stt.frontend.n_fft", "uint32", 512],
          ["stt.frontend.win_length", "uint32", 400], ["stt.frontend.hop_length", "uint32", 160],
          ["stt.frontend.window", "string", "hamming"], ["stt.frontend.normalize", "string", "per_feature"],
          ["stt.frontend.fbank_style", "string", "kaldi_htk"], ["stt.frontend.dither", "float32", 0.0],
          ["stt.frontend.lfr_m", "uint32", lfr_m], ["stt.frontend.lfr_n", "uint32", lfr_n]]
    kv += [[p + "special." + name, "uint32", row] for name, row in ROWS.items()]
    kv += [["tokenizer.ggml.model", "string", "unigram"], ["tokenizer.ggml.tokens", "string_array", tokens],
           ["tokenizer.ggml.token_type", "int32_array", types], ["tokenizer.ggml.unknown_token_id", "uint32", 0]]
    override = cfg.get("kv_override", {})
    kv = [[key, *override[key]] if key in override else [key, vt, val] for key, vt, val in kv
          if key not in cfg.get("drop_kv", [])]
    kv += [[key, *tv] for key, tv in override.items() if key not in {e[0] for e in kv}]
    if forced is None:
        try:
            center_head(kv, tensors, rng)
        except (ValueError, KeyError, IndexError, ZeroDivisionError):
            pass  # a deliberately damaged geometry: the head stays as drawn
    for t in tensors:
        if t["name"] in cfg.get("resize", {}):
            t["ne"] = cfg["resize"][t["name"]]
            t["values"] = t["values"][:int(np.prod(t["ne"]))]
    tensors = [t for t in tensors if t["name"] not in cfg.get("drop_tensors", [])]
    write_test_model.write({"kv": kv, "tensors": tensors}, out)


class Dict:
    """Tensors of a description that is not written yet, read like a file's."""

    def __init__(self, kv, tensors):
        self.kv = {key: val for key, _, val in kv}
        self.t = {t["name"]: t for t in tensors}

    def __call__(self, name):
        t = self.t[name]
        return np.asarray(t["values"], dtype=np.float64).reshape(t["ne"][::-1])


def center_head(kv, tensors, rng):
    """Random encoders change little from row to row, so a random head would pick one class
    everywhere. Centre the head on the encoder's mean output over noise features, so that the
    decoded classes follow the rows."""
    wt = Dict(kv, tensors)
    feats = rng.standard_normal((60, wt.kv["stt.sensevoice.encoder.d_input"]))
    x = encoder_output(wt, feats, ROWS["lang_auto"], ROWS["woitn"])
    bias = wt.t["ctc.head.bias"]
    bias["values"] = [float(b) for b in np.asarray(bias["values"]) - x.mean(0) @ wt("ctc.head.weight").T]


def layer_norm(x, w, b):
    m = x.mean(-1, keepdims=True)
    var = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(var + 1e-12) * w + b


def sanm_layer(wt, prefix, x):
    """x [T, width] -> [T, d_model]; a first layer ("encoders0") has no attention residual."""
    kv = wt.kv
    d, h = kv["stt.sensevoice.encoder.d_model"], kv["stt.sensevoice.encoder.n_heads"]
    dh = d // h
    w = lambda name: wt(prefix + "." + name)  # noqa: E731
    y = layer_norm(x, w("norm_attn.weight"), w("norm_attn.bias"))
    qkv = y @ w("attn.qkv.weight").T + w("attn.qkv.bias")
    q, k, v = qkv[:, :d], qkv[:, d:2 * d], qkv[:, 2 * d:]
    kernel = w("attn.fsmn.weight").reshape(d, -1)  # [D, K]
    taps = kernel.shape[1]
    vp = np.pad(v, (((taps - 1) // 2, (taps - 1) // 2), (0, 0)))
    memory = v + sum(vp[j:j + len(v)] * kernel[:, j] for j in range(taps))
    t = len(x)
    qh, kh, vh = (a.reshape(t, h, dh).transpose(1, 0, 2) for a in (q, k, v))
    scores = qh @ kh.transpose(0, 2, 1) / np.sqrt(dh)  # [H, T_q, T_k]
    scores = np.exp(scores - scores.max(-1, keepdims=True))
    probs = scores / scores.sum(-1, keepdims=True)
    att = (probs @ vh).transpose(1, 0, 2).reshape(t, d)
    att = att @ w("attn.out.weight").T + w("attn.out.bias") + memory
    x = att if "encoders0" in prefix else x + att
    y = layer_norm(x, w("norm_ffn.weight"), w("norm_ffn.bias"))
    y = np.maximum(y @ w("ffn.fc1.weight").T + w("ffn.fc1.bias"), 0.0) @ w("ffn.fc2.weight").T + w("ffn.fc2.bias")
    return x + y


def positions(dim, count):
    out = np.zeros((count, dim))
    half = dim // 2
    if dim < 4 or count < 1:
        return out
    freq = np.exp(-np.arange(half) * np.log(10000.0) / (half - 1))
    angle = np.arange(1, count + 1)[:, None] * freq[None]
    out[:, :half] = np.sin(angle)
    out[:, half:2 * half] = np.cos(angle)
    return out


def encoder_output(wt, feats, lid_row, textnorm_row):
    kv = wt.kv
    d = kv["stt.sensevoice.encoder.d_model"]
    embed = wt("enc.embed.weight")  # [16, d_input]
    x = np.concatenate([embed[[lid_row, 1, 2, textnorm_row]], feats])
    x = x * np.sqrt(d) + positions(x.shape[1], len(x))
    x = sanm_layer(wt, "enc.encoders0.0", x)
    for i in range(kv["stt.sensevoice.encoder.n_blocks"] - 1):
        x = sanm_layer(wt, f"enc.encoders.{i}", x)
    x = layer_norm(x, wt("enc.after_norm.weight"), wt("enc.after_norm.bias"))
    for i in range(kv["stt.sensevoice.encoder.tp_blocks"]):
        x = sanm_layer(wt, f"enc.tp_encoders.{i}", x)
    return layer_norm(x, wt("enc.tp_norm.weight"), wt("enc.tp_norm.bias"))


def log_probs(wt, feats, lid_row, textnorm_row):
    x = encoder_output(wt, feats, lid_row, textnorm_row)
    logits = x @ wt("ctc.head.weight").T + wt("ctc.head.bias")
    logits = logits - logits.max(-1, keepdims=True)
    return logits - np.log(np.exp(logits).sum(-1, keepdims=True))


def collapse(lp):
    ids, previous = [], -1
    for i in lp.argmax(-1):
        if i != previous and i != 0:
            ids.append(int(i))
        previous = i
    return ids


def run(model, features, n_frames, lid_row, textnorm_row, out):
    wt = Weights(model)
    feats = np.fromfile(features, dtype=np.float32).astype(np.float64).reshape(n_frames, -1)
    lp = log_probs(wt, feats, lid_row, textnorm_row)
    ids = collapse(lp)
    with open(out, "w") as f:
        f.write(f"{lp.shape[0]} {lp.shape[1]} {len(ids)}\n{' '.join(map(str, ids))}\n")
        np.savetxt(f, lp, fmt="%.8e")


def run_layer(model, prefix, features, n_frames, out):
    wt = Weights(model)
    x = np.fromfile(features, dtype=np.float32).astype(np.float64).reshape(n_frames, -1)
    sanm_layer(wt, prefix, x).astype(np.float32).tofile(out)


def main(argv):
    if family_reference.make_command(argv, make):
        return 0
    if len(argv) == 8 and argv[1] == "run":
        run(argv[2], argv[3], int(argv[4]), int(argv[5]), int(argv[6]), argv[7])
        return 0
    if len(argv) == 7 and argv[1] == "layer":
        run_layer(argv[2], argv[3], argv[4], int(argv[5]), argv[6])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
