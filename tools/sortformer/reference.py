#!/usr/bin/python3
"""An independent numpy implementation of Sortformer's chunked diarization (the FastConformer
encoder of tools/parakeet/reference.py, the post-LN transformer and the speaker head, over a speaker
cache and a FIFO), for checking the engine.

  reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
      writes each model with random weights (through tools/gguf/write_test_model.py); CONFIG names the
      geometry: type (matrix type "F32", "F16", "Q8_0"), d_model, n_heads, d_ff, n_layers, kernel,
      channels, mels, tf_layers, tf_d_model, tf_heads, tf_d_ff, speakers, frame_hop, stream
      [chunk_len, spkcache_len, fifo_len, spkcache_update_period], forced (a bias per speaker: the
      speaker head's weights are zero, so each speaker's probability is the sigmoid of its bias at
      every frame), seed; and for damaged files spk_head_width (ne0 of diar.spk_head.weight),
      kv_override {key: [type, value]}, drop_kv [keys], drop_tensors [names], retype {name: type}.
  reference.py run MODEL.gguf FEATURES.f32 N_FRAMES SETTINGS OUT.txt
      diarizes the log-mel features (num_mels rows of N_FRAMES float32 values) chunk by chunk;
      SETTINGS is "chunk_len,left,right,fifo_len,spkcache_len,update_period" (mode A) with
      ",first,overlap,drop" after it for mode B. Writes "N S", then the N x S output probabilities.
  reference.py cache SETTINGS PASSES SEED OUT.txt
      the FIFO, cache update and compression alone, on random chunks and prediction matrices;
      SETTINGS is "S,D,spkcache_len,fifo_len,update_period". Writes "PASSES S D", then per pass
      "C LC RC G", the chunk (C x D), the predictions (G x S) and the state after the update: the
      cache length X, its embeddings (X x D), the flag of maintained cache predictions and those
      (X x S, when maintained), the FIFO length F, its embeddings (F x D) and predictions (F x S),
      the silence mean (D), the silence count and the output frame count. Chunk frames carry their
      frame number (from 1) as their first value.
"""
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import family_reference  # noqa: E402

parakeet = family_reference.load("parakeet")

LN2 = 0.6931472


def model_parts(cfg, prefix=""):
    """The metadata and tensors of a Sortformer model, tensor names under `prefix`."""
    rng = np.random.default_rng(cfg.get("seed", 1))
    d, h, f = cfg["d_model"], cfg["n_heads"], cfg["d_ff"]
    k, c, mels = cfg["kernel"], cfg["channels"], cfg["mels"]
    e, tf_f, s = cfg["tf_d_model"], cfg["tf_d_ff"], cfg["speakers"]
    tl = parakeet.TensorList(rng, cfg.get("type", "F32"), prefix)
    parakeet.encoder_tensors(tl, d, h, f, k, c, mels, cfg["n_layers"], "batch_norm", True, False)
    tl.add("diar.encoder_proj.weight", [d, e], "W")
    tl.vec("diar.encoder_proj.bias", e)
    for layer in range(cfg["tf_layers"]):
        b = f"tf.blocks.{layer}."
        for nm in ("q", "k", "v", "out"):
            tl.add(b + "attn." + nm + ".weight", [e, e], "W")
            tl.vec(b + "attn." + nm + ".bias", e)
        for nm in ("norm_1", "norm_2"):
            tl.vec(b + nm + ".weight", e, base=1.0)
            tl.vec(b + nm + ".bias", e)
        tl.add(b + "ff.in.weight", [e, tf_f], "W")
        tl.vec(b + "ff.in.bias", tf_f)
        tl.add(b + "ff.out.weight", [tf_f, e], "W")
        tl.vec(b + "ff.out.bias", e)
    tl.add("diar.fc1.weight", [e, e], "W")
    tl.vec("diar.fc1.bias", e)
    forced = cfg.get("forced")
    if forced is None:
        tl.add("diar.single_spk_head.weight", [e, s], "W", scale=3.0 / np.sqrt(e))
        tl.vec("diar.single_spk_head.bias", s, scale=1.0)
    else:
        tl.add("diar.single_spk_head.weight", [e, s], "W", values=np.zeros(e * s))
        tl.add("diar.single_spk_head.bias", [s], "V", values=forced)
    tl.add("diar.spk_head.weight", [cfg.get("spk_head_width", 2 * e), s], "W")
    tl.vec("diar.spk_head.bias", s)
    chunk, spkcache, fifo, period = cfg.get("stream", [188, 188, 0, 188])
    n = "stt.sortformer."
    kv = [
        ["general.architecture", "string", "sortformer"],
        [n + "max_speakers", "uint32", s], [n + "frame_hop", "uint32", cfg.get("frame_hop", 1280)],
        [n + "encoder.n_layers", "uint32", cfg["n_layers"]], [n + "encoder.d_model", "uint32", d],
        [n + "encoder.n_heads", "uint32", h], [n + "encoder.d_ff", "uint32", f],
        [n + "encoder.conv_kernel", "uint32", k], [n + "encoder.subsampling_factor", "uint32", 8],
        [n + "encoder.subsampling_channels", "uint32", c], [n + "encoder.feat_in", "uint32", mels],
        [n + "encoder.pos_emb_max_len", "uint32", 5000], [n + "encoder.conv_norm_type", "string", "batch_norm"],
        [n + "transformer.n_layers", "uint32", cfg["tf_layers"]], [n + "transformer.d_model", "uint32", e],
        [n + "transformer.n_heads", "uint32", cfg["tf_heads"]], [n + "transformer.d_ff", "uint32", tf_f],
        [n + "transformer.activation", "string", "relu"],
        ["stt.frontend.type", "string", "mel"], ["stt.frontend.num_mels", "uint32", mels],
        ["stt.frontend.sample_rate", "uint32", 16000], ["stt.frontend.n_fft", "uint32", 512],
        ["stt.frontend.win_length", "uint32", 400], ["stt.frontend.hop_length", "uint32", 160],
        ["stt.frontend.window", "string", "hann"], ["stt.frontend.normalize", "string", "per_feature"],
        ["stt.frontend.dither", "float32", 0.0], ["stt.frontend.pre_emphasis", "float32", 0.97],
        [n + "stream.chunk_len", "uint32", chunk], [n + "stream.spkcache_len", "uint32", spkcache],
        [n + "stream.fifo_len", "uint32", fifo], [n + "stream.spkcache_update_period", "uint32", period],
    ]
    return parakeet.apply_variations(cfg, kv, tl.tensors)


def make(cfg, out):
    kv, tensors = model_parts(cfg)
    parakeet.write_test_model.write({"kv": kv, "tensors": tensors}, out)


class EncoderView:
    """A Sortformer file seen as the Parakeet reference's encoder reads one: the tensors under the
    prefix, and the encoder configuration that Sortformer's keys give (full attention, batch norm).
    The x-scaling is left to the pass, which scales the assembled frames."""

    def __init__(self, wt, prefix=""):
        self.wt, self.prefix = wt, prefix
        src, dst = "stt.sortformer.encoder.", "stt.parakeet.encoder."
        self.kv = {dst + key: wt.kv[src + key] for key in ("n_layers", "d_model", "n_heads", "d_ff", "conv_kernel")}
        self.kv.update({dst + "conv_norm_type": "batch_norm", dst + "xscaling": False})

    def __contains__(self, name):
        return self.prefix + name in self.wt

    def __call__(self, name):
        return self.wt(self.prefix + name)


def transformer_layer(view, layer, x, heads):
    b = f"tf.blocks.{layer}."

    def lin(name, v):
        return v @ view(b + name + ".weight").T + view(b + name + ".bias")

    t, e = x.shape
    dh = e // heads
    q = lin("attn.q", x).reshape(t, heads, dh)
    k = lin("attn.k", x).reshape(t, heads, dh)
    v = lin("attn.v", x).reshape(t, heads, dh)
    scores = np.einsum("ihe,jhe->hij", q, k) / np.sqrt(dh)
    scores -= scores.max(-1, keepdims=True)
    a = np.exp(scores)
    a /= a.sum(-1, keepdims=True)
    att = lin("attn.out", np.einsum("hij,jhe->ihe", a, v).reshape(t, e))
    x1 = parakeet.layer_norm(x + att, view(b + "norm_1.weight"), view(b + "norm_1.bias"))
    ff = lin("ff.out", np.maximum(lin("ff.in", x1), 0))
    return parakeet.layer_norm(x1 + ff, view(b + "norm_2.weight"), view(b + "norm_2.bias"))


def network(view, x):
    """One pass: the assembled frames x [G, D] to probabilities [G, S]."""
    kv = view.wt.kv
    d = x.shape[1]
    x = parakeet.conformer_layers(view, x * np.sqrt(d))
    x = x @ view("diar.encoder_proj.weight").T + view("diar.encoder_proj.bias")
    for layer in range(kv["stt.sortformer.transformer.n_layers"]):
        x = transformer_layer(view, layer, x, kv["stt.sortformer.transformer.n_heads"])
    x = np.maximum(np.maximum(x, 0) @ view("diar.fc1.weight").T + view("diar.fc1.bias"), 0)
    return parakeet.sigmoid(x @ view("diar.single_spk_head.weight").T + view("diar.single_spk_head.bias"))


class Settings:
    def __init__(self, spkcache_len, fifo_len, period):
        self.spkcache_len, self.fifo_len, self.period = spkcache_len, fifo_len, period
        self.sil_per_speaker, self.sil_threshold, self.floor = 3, 0.2, 0.25
        self.recent_boost, self.strong, self.weak, self.min_pos = 0.05, 0.75, 1.5, 0.5


class Cache:
    def __init__(self, s, d):
        self.emb, self.preds, self.valid = np.zeros((0, d)), np.zeros((0, s)), False
        self.fifo, self.fifo_preds = np.zeros((0, d)), np.zeros((0, s))
        self.sil, self.n_sil = np.zeros(d), 0
        self.out = np.zeros((0, s))


def top_frames(scores, k):
    """Per speaker column, the min(k, X) best frames, ties to the earlier one."""
    return [np.argsort(-scores[:, spk], kind="stable")[:min(k, scores.shape[0])] for spk in range(scores.shape[1])]


def compress(cache, st):
    p = cache.preds
    x, s = p.shape
    length, s0 = st.spkcache_len, st.sil_per_speaker
    per = float(length // s - s0)
    lp = np.log(np.maximum(p, st.floor))
    lq = np.log(np.maximum(1 - p, st.floor))
    scores = lq.sum(1, keepdims=True) + lp - lq + LN2
    scores[p <= 0.5] = -np.inf
    for spk in range(s):
        if (scores[:, spk] > 0).sum() >= np.floor(st.min_pos * per):
            scores[(p[:, spk] > 0.5) & (scores[:, spk] <= 0), spk] = -np.inf
    if st.recent_boost > 0 and length < x:
        scores[length:] += st.recent_boost
    for k, scale in ((int(np.floor(st.strong * per)), 2.0), (int(np.floor(st.weak * per)), 1.0)):
        if k > 0:
            for spk, frames in enumerate(top_frames(scores, k)):
                scores[frames, spk] += scale * LN2
    flat = np.concatenate([scores, np.full((s0, s), np.inf)]).T.ravel()
    picked = np.argsort(-flat, kind="stable")[:min(flat.size, length)]
    usable = sorted(int(i) for i in picked if flat[i] != -np.inf)
    emb, preds = np.zeros((length, cache.emb.shape[1])), np.zeros((length, s))
    for slot in range(length):
        t = usable[slot] % (x + s0) if slot < len(usable) else x
        if t >= x:
            emb[slot] = cache.sil
        else:
            emb[slot], preds[slot] = cache.emb[t], p[t]
    cache.emb, cache.preds = emb, preds


def update(cache, st, chunk, probs, lc, rc):
    c, f = cache.emb.shape[0], cache.fifo.shape[0]
    core = chunk.shape[0] - lc - rc
    cache.fifo_preds = probs[c:c + f]
    chunk_preds = probs[c + f + lc:c + f + lc + core]
    cache.fifo = np.concatenate([cache.fifo, chunk[lc:lc + core]])
    cache.fifo_preds = np.concatenate([cache.fifo_preds, chunk_preds])
    f += core
    if f > st.fifo_len:
        m = min(f, max(f - st.fifo_len, st.period))
        popped, popped_preds = cache.fifo[:m], cache.fifo_preds[:m]
        silent = popped_preds.sum(1) < st.sil_threshold
        if silent.any():
            count = cache.n_sil + int(silent.sum())
            cache.sil = (popped[silent].sum(0) + cache.sil * cache.n_sil) / (count if count >= 2 else 1)
            cache.n_sil = count
        cache.fifo, cache.fifo_preds = cache.fifo[m:], cache.fifo_preds[m:]
        cache.emb = np.concatenate([cache.emb, popped])
        if cache.valid:
            cache.preds = np.concatenate([cache.preds, popped_preds])
        if cache.emb.shape[0] > st.spkcache_len:
            if not cache.valid:
                cache.preds = np.concatenate([probs[:c], popped_preds])
                cache.valid = True
            compress(cache, st)
    cache.out = np.concatenate([cache.out, chunk_preds])


def diarize(wt, mel, settings):
    chunk_len, left, right, fifo_len, spkcache_len, period, *mode_b = settings
    first_frames, overlap, drop = mode_b if mode_b else (0, 0, 0)
    view = EncoderView(wt)
    s, sf = wt.kv["stt.sortformer.max_speakers"], 8
    st = Settings(spkcache_len, fifo_len, period)
    cache = Cache(s, wt.kv["stt.sortformer.encoder.d_model"])
    n = mel.shape[1]
    h, first = 0, True
    while h < n:
        lc = rc = skip = 0
        if first_frames < 1:
            a = min(h, sf * left)
            end = min(n, h + sf * chunk_len)
            r = min(n - end, sf * right)
            lc, rc = (sf // 2 + a) // sf, -(-r // sf)
            window = mel[:, h - a:end + r]
            h = end
        elif first:
            h = min(n, first_frames)
            window = mel[:, :h]
        else:
            end = min(n, h + sf * chunk_len)
            window = mel[:, max(0, h - overlap):end]
            skip = drop
            h = end
        first = False
        x = parakeet.stem(view, window, False)[skip:]
        if x.shape[0] == 0:
            continue
        probs = network(view, np.concatenate([cache.emb, cache.fifo, x]))
        update(cache, st, x, probs, lc, rc)
    return cache.out


def run(model, features, n_frames, settings, out):
    wt = parakeet.Weights(model)
    mels = wt.kv["stt.frontend.num_mels"]
    mel = np.fromfile(features, dtype=np.float32).astype(np.float64).reshape(mels, n_frames)
    probs = diarize(wt, mel, [int(v) for v in settings.split(",")])
    probs = probs[:-(-n_frames // 8)]
    with open(out, "w") as f:
        f.write(f"{probs.shape[0]} {probs.shape[1]}\n")
        f.write(" ".join(f"{v:.9g}" for v in probs.ravel()) + "\n")


def random_preds(rng, g, s):
    """Frames of silence, and frames where some of the first s - 1 speakers talk (the last never)."""
    p = rng.uniform(0.0, 0.4, (g, s))
    talking = rng.random((g, s)) < 0.4
    talking[:, s - 1] = False
    p[talking] = rng.uniform(0.6, 1.0, int(talking.sum()))
    silent = rng.random(g) < 0.25
    p[silent] = rng.uniform(0.0, 0.04, (int(silent.sum()), s))
    return p


def cache_trace(settings, passes, seed, out):
    s, d, spkcache_len, fifo_len, period = (int(v) for v in settings.split(","))
    rng = np.random.default_rng(seed)
    st = Settings(spkcache_len, fifo_len, period)
    cache = Cache(s, d)
    frame = 0
    lines = [f"{passes} {s} {d}"]

    def put(a):
        lines.append(" ".join(f"{v:.9g}" for v in np.asarray(a, dtype=np.float64).ravel()))

    for _ in range(passes):
        c = int(rng.integers(3, 13))
        lc, rc = int(rng.integers(0, 2)), int(rng.integers(0, 2))
        chunk = rng.standard_normal((c, d)).astype(np.float32).astype(np.float64)
        chunk[:, 0] = frame + 1 + np.arange(c)
        frame += c
        g = cache.emb.shape[0] + cache.fifo.shape[0] + c
        probs = random_preds(rng, g, s).astype(np.float32).astype(np.float64)
        lines.append(f"{c} {lc} {rc} {g}")
        put(chunk)
        put(probs)
        update(cache, st, chunk, probs, lc, rc)
        lines.append(str(cache.emb.shape[0]))
        put(cache.emb)
        lines.append("1" if cache.valid else "0")
        if cache.valid:
            put(cache.preds)
        lines.append(str(cache.fifo.shape[0]))
        put(cache.fifo)
        put(cache.fifo_preds)
        put(cache.sil)
        lines.append(f"{cache.n_sil} {cache.out.shape[0]}")
    pathlib.Path(out).write_text("\n".join(lines) + "\n")


def main(argv):
    if family_reference.make_command(argv, make):
        return 0
    if len(argv) == 7 and argv[1] == "run":
        run(argv[2], argv[3], int(argv[4]), argv[5], argv[6])
        return 0
    if len(argv) == 6 and argv[1] == "cache":
        cache_trace(argv[2], int(argv[3]), int(argv[4]), argv[5])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
