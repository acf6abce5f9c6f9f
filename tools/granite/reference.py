"""An independent numpy implementation of Granite Speech (the conformer encoder with block
attention, Shaw relative positions and CTC self-conditioning, the windowed Q-Former, and the
decoder-only language model of tools/causal_lm/reference.py with its four multipliers), for
checking the engine.

    reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
        writes each model with random weights; CONFIG names the geometry (layers, hidden, heads,
        context, max_pos, cat, prj_layers, prj_hidden, prj_heads, window, downsample, dec_layers,
        dec_hidden, dec_heads, kv_heads, head_dim, inter, max_positions), the multipliers (emb, attn,
        residual, logits), tie, variant, chat (a template with role markers), words and speakers
        (capability flags), rename {piece: text} (a piece written under another text), seed; chain {piece: piece}: one-hot token embeddings, every attention
        output and every feed-forward but the first layer's zero, the first mapping each listed piece
        to the next, so that the generated pieces follow the chain; and the test variations of
        tools/parakeet/reference.py (kv_override, drop_kv, drop_tensors, retype). The vocabulary is
        the special pieces, the 256 byte pieces and PIECES below.
    reference.py run MODEL.gguf FEATURES.f32 T PROMPT PREFIX MAX_NEW OUT.txt
        the encoder over T stacked feature rows (float32, frame-major), the projector, the prompt
        (comma-separated ids) with the audio rows after its first PREFIX ids, the logits of its last
        position and greedy decoding of at most MAX_NEW tokens (the end token kept). OUT: "Ce A Dh
        V n", the n tokens, the encoder output (T rows of Ce), the audio rows, the prefill logits.
    reference.py shaw DIR D T HEADS HEAD_DIM BLOCK N_BLOCKS R
        The conformer's block attention with Shaw relative positions on raw float files in DIR
        (ggml layout, fastest extent first): x [D, T], norm_w, norm_b [D], wq [D, H], wkv [D, 2H],
        rel [HEAD_DIM, R], wo [H, D], bo [D], index (int32, BLOCK x BLOCK, row = query) and mask
        [BLOCK, BLOCK, N_BLOCKS] (keys fastest); writes out [D, T] to DIR/out.f32.
"""
import importlib.machinery
import math
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import family_reference  # noqa: E402

parakeet = family_reference.load("parakeet")
causal_lm = family_reference.load("causal_lm")
write_test_model = parakeet.write_test_model
whisper_model = importlib.machinery.SourceFileLoader(
    "whisper_test_model", str(family_reference.TOOLS / "whisper" / "whisper_test_model.py")).load_module()

SPECIALS = ["<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"]
# "\u0120" is the byte-level spelling of a blank.
PIECES = ["system", "user", "assistant", "hello", "\u0120world", "\u0120[T:45]", "\u0120[T:82]", "[Speaker\u01201]:",
          "\u0120Hi.", "\u0120[Speaker\u01202]:", "\u0120Hello."]
VOCAB = SPECIALS + whisper_model.byte_alphabet() + PIECES
ID = {p: i for i, p in enumerate(VOCAB)}
EOS = "<|end_of_text|>"
CHAT_TEMPLATE = "{% for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>{{ m.content }}{% endfor %}"


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    y = (x - mu) / np.sqrt(var + eps) * w
    return y + b if b is not None else y


def softmax(s):
    s = s - s.max(-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(-1, keepdims=True)


def shaw_block_attn(x, w, index, mask, heads, hd, block, n_blocks, eps=1e-5):
    """x [T, D]; w holds norm_w, norm_b, wq [H, D], wkv [2H, D], rel [R, hd], wo [D, H], bo; index
    [block, block] (query, key); mask [n_blocks, block (query), block (key)]. Result [T, D]."""
    t, d = x.shape
    h = heads * hd
    y = layer_norm(x, w["norm_w"], w["norm_b"], eps)
    y = np.concatenate([y, np.zeros((n_blocks * block - t, d))])
    q = y @ w["wq"].T
    kv = y @ w["wkv"].T
    k, v = kv[:, :h], kv[:, h:]
    emb = w["rel"][index]  # [query, key, hd]
    out = np.zeros((n_blocks * block, h))
    for n in range(n_blocks):
        rows = slice(n * block, (n + 1) * block)
        qb, kb, vb = (a[rows].reshape(block, heads, hd) for a in (q, k, v))
        content = np.einsum("ihd,jhd->hij", qb, kb)
        position = np.einsum("ihd,ijd->hij", qb, emb)
        a = softmax((content + position) / np.sqrt(hd) + mask[n][None])
        out[rows] = np.einsum("hij,jhd->ihd", a, vb).reshape(block, h)
    return out[:t] @ w["wo"].T + w["bo"]


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def make(cfg, out):
    rng = np.random.default_rng(cfg.get("seed", 1))
    mels = cfg.get("mels", 16)
    n_layers, e, heads = cfg.get("layers", 3), cfg.get("hidden", 16), cfg.get("heads", 2)
    hd, mult, kernel, expansion = e // heads, cfg.get("ff_mult", 2), cfg.get("kernel", 3), cfg.get("expansion", 2)
    max_pos, context, classes = cfg.get("max_pos", 8), cfg.get("context", 6), cfg.get("ctc_classes", 5)
    cat = cfg.get("cat", [2])
    hp_, ip_, np_, pl_ = cfg.get("prj_hidden", 12), cfg.get("prj_inter", 24), cfg.get("prj_heads", 3), cfg.get("prj_layers", 2)
    ce = e * (1 + len(cat))
    h, inter, dec_layers = cfg.get("dec_hidden", 32), cfg.get("inter", 48), cfg.get("dec_layers", 2)
    dheads, kv_heads, dhd = cfg.get("dec_heads", 4), cfg.get("kv_heads", 2), cfg.get("head_dim", 8)
    tie = cfg.get("tie", False)
    vocab = [cfg.get("rename", {}).get(t, t) for t in VOCAB]
    v = len(vocab)
    tensors = []

    add, vec = writers(cfg, rng, tensors)
    add_encoder_input(add, vec, mels, e, classes)
    add_encoder_blocks(add, vec, rng, n_layers, e, mult, hd, max_pos, kernel, expansion, ".")
    add("proj.query", [hp_, 3, 1], "W", scale=1.0)
    add("proj.linear.weight", [hp_, h], "W")
    vec("proj.linear.bias", h)
    vec("proj.qformer.final_norm.weight", hp_, base=1.0)
    vec("proj.qformer.final_norm.bias", hp_)
    for i in range(pl_):
        b = f"proj.qformer.blocks.{i}."
        for att in ("self_attn", "cross_attn"):
            for lin in ("q", "k", "v", "out"):
                src = ce if att == "cross_attn" and lin in ("k", "v") else hp_
                add(b + f"{att}.{lin}.weight", [src, hp_], "W")
                vec(b + f"{att}.{lin}.bias", hp_)
            vec(b + f"norm_{att}.weight", hp_, base=1.0)
            vec(b + f"norm_{att}.bias", hp_)
        add(b + "ffn.up.weight", [hp_, ip_], "W")
        vec(b + "ffn.up.bias", ip_)
        add(b + "ffn.down.weight", [ip_, hp_], "W")
        vec(b + "ffn.down.bias", hp_)
        vec(b + "norm_ffn.weight", hp_, base=1.0)
        vec(b + "norm_ffn.bias", hp_)
    add("dec.token_embd.weight", [h, v], "W", scale=1.0)
    causal_lm.add_layers(add, vec, h, dheads, kv_heads, dhd, inter, dec_layers, cfg.get("gain", 8.0), qk_norm=False)
    if not tie:
        add("dec.output.weight", [h, v], "W")
    if "chain" in cfg:
        causal_lm.chain(tensors, {ID[a]: ID[b] for a, b in cfg["chain"].items()}, h, v, inter, dec_layers)

    g, p, d = "stt.granite.encoder.", "stt.granite.projector.", "stt.granite.decoder."
    kv = [["general.architecture", "string", "granite_speech"],
          [g + "n_layers", "uint32", n_layers], [g + "hidden", "uint32", e], [g + "n_heads", "uint32", heads],
          [g + "head_dim", "uint32", hd], [g + "input_dim", "uint32", 2 * mels], [g + "output_dim", "uint32", classes],
          [g + "feedforward_mult", "uint32", mult], [g + "conv_kernel_size", "uint32", kernel],
          [g + "conv_expansion", "uint32", expansion], [g + "max_pos_emb", "uint32", max_pos],
          [g + "context_size", "uint32", context], [g + "cat_hidden_layers", "int32_array", cat],
          [p + "n_layers", "uint32", pl_], [p + "hidden", "uint32", hp_], [p + "intermediate", "uint32", ip_],
          [p + "n_heads", "uint32", np_], [p + "encoder_hidden_size", "uint32", ce],
          [p + "cross_attn_frequency", "uint32", 1], [p + "hidden_act", "string", "gelu"],
          [p + "layer_norm_eps", "float32", 1e-12], [p + "max_pos_emb", "uint32", 2048],
          [p + "position_embedding_type", "string", "absolute"],
          [d + "n_layers", "uint32", dec_layers], [d + "hidden_size", "uint32", h],
          [d + "intermediate_size", "uint32", inter], [d + "n_heads", "uint32", dheads],
          [d + "n_kv_heads", "uint32", kv_heads], [d + "head_dim", "uint32", dhd],
          [d + "hidden_act", "string", "silu"], [d + "rms_norm_eps", "float32", 1e-5],
          [d + "rope_theta", "float32", 10000.0],
          [d + "max_position_embeddings", "uint32", cfg.get("max_positions", 4096)],
          [d + "tie_word_embeddings", "bool", tie], [d + "vocab_size", "uint32", v],
          [d + "embedding_multiplier", "float32", cfg.get("emb", 1.0)],
          [d + "logits_scaling", "float32", cfg.get("logits", 1.0)],
          [d + "attention_multiplier", "float32", cfg.get("attn", 1.0)],
          [d + "residual_multiplier", "float32", cfg.get("residual", 1.0)],
          ["stt.granite.audio_token_id", "uint32", ID["<|audio|>"]],
          ["stt.granite.downsample_rate", "uint32", cfg.get("downsample", 2)],
          ["stt.granite.window_size", "uint32", cfg.get("window", 6)],
          ["stt.capability.word_timestamps", "bool", cfg.get("words", True)],
          ["stt.capability.speaker_diarization", "bool", cfg.get("speakers", True)],
          ["stt.frontend.type", "string", "mel"], ["stt.frontend.num_mels", "uint32", mels],
          ["stt.frontend.sample_rate", "uint32", 16000], ["stt.frontend.n_fft", "uint32", 512],
          ["stt.frontend.win_length", "uint32", 400], ["stt.frontend.hop_length", "uint32", 160],
          ["stt.frontend.window", "string", "hann"], ["stt.frontend.normalize", "string", "per_utterance"],
          ["stt.frontend.dither", "float32", 0.0], ["stt.frontend.pre_emphasis", "float32", 0.0],
          ["stt.frontend.f_min", "float32", 0.0], ["stt.frontend.f_max", "float32", 8000.0],
          ["tokenizer.ggml.model", "string", "gpt2"], ["tokenizer.ggml.pre", "string", "gpt2"],
          ["tokenizer.ggml.tokens", "string_array", vocab],
          ["tokenizer.ggml.token_type", "int32_array", [3 if t in SPECIALS else 1 for t in VOCAB]],
          ["tokenizer.ggml.merges", "string_array", ["h e"]],
          ["tokenizer.ggml.eos_token_id", "uint32", ID[EOS]]]
    if "variant" in cfg:
        kv.append(["stt.variant", "string", cfg["variant"]])
    if cfg.get("chat", True):
        kv.append(["tokenizer.chat_template", "string", CHAT_TEMPLATE])
    kv, tensors = parakeet.apply_variations(cfg, kv, tensors)
    write_test_model.write({"kv": kv, "tensors": tensors}, out)


def writers(cfg, rng, tensors):
    """The tensor writers of make: add(name, ne, kind) appends a tensor of kind "W" (a matrix of the
    configured type), "C" or "V" (F32), of the given values or else random ones; vec(name, n)
    appends a vector of random values around `base`."""
    def add(name, ne, kind, values=None, scale=None):
        if values is None:
            s = scale if scale is not None else 1.0 / np.sqrt(ne[0] if kind == "W" else 1)
            values = rng.standard_normal(int(np.prod(ne))) * s
        ttype = {"W": cfg.get("type", "F32"), "C": "F32", "V": "F32"}[kind]
        tensors.append({"name": name, "type": ttype, "ne": list(ne), "values": [float(x) for x in np.ravel(values)]})

    def vec(name, n, base=0.0, scale=0.1):
        add(name, [n], "V", values=base + rng.standard_normal(n) * scale)

    return add, vec


def add_encoder_input(add, vec, mels, e, classes):
    """The conformer's input linear and its middle CTC head with the bypass back into the stream."""
    add("enc.input_linear.weight", [2 * mels, e], "W")
    vec("enc.input_linear.bias", e)
    add("enc.ctc_proj.weight", [e, classes], "W")
    vec("enc.ctc_proj.bias", classes)
    add("enc.ctc_bypass.weight", [classes, e], "W")
    vec("enc.ctc_bypass.bias", e)


def add_encoder_blocks(add, vec, rng, n_layers, e, mult, hd, max_pos, kernel, expansion, sep):
    """The conformer blocks; `sep` joins a module to its part ("ff1" sep "up.weight")."""
    x_ch = e * expansion
    for i in range(n_layers):
        b = f"enc.blocks.{i}."
        for norm in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"):
            vec(b + norm + ".weight", e, base=1.0)
            vec(b + norm + ".bias", e)
        for ff in ("ff1", "ff2"):
            add(b + ff + sep + "up.weight", [e, e * mult], "W")
            vec(b + ff + sep + "up.bias", e * mult)
            add(b + ff + sep + "down.weight", [e * mult, e], "W")
            vec(b + ff + sep + "down.bias", e)
        a, c = b + "attn" + sep, b + "conv" + sep
        add(a + "q.weight", [e, e], "W")
        add(a + "kv.weight", [e, 2 * e], "W")
        add(a + "out.weight", [e, e], "W")
        vec(a + "out.bias", e)
        add(a + "rel_pos_emb.weight", [hd, 2 * max_pos + 1], "W", scale=1.0)
        add(c + "pointwise1.weight", [1, e, 2 * x_ch], "C", scale=1.0 / np.sqrt(e))
        vec(c + "pointwise1.bias", 2 * x_ch)
        add(c + "depthwise.weight", [kernel, 1, x_ch], "C", scale=1.0 / np.sqrt(kernel))
        vec(c + "bn.weight", x_ch, base=1.0)
        vec(c + "bn.bias", x_ch)
        vec(c + "bn.running_mean", x_ch)
        add(c + "bn.running_var", [x_ch], "V", values=0.5 + rng.random(x_ch))
        add(c + "pointwise2.weight", [1, x_ch, e], "C", scale=1.0 / np.sqrt(x_ch))
        vec(c + "pointwise2.bias", e)


def conv_module(x, w, kernel):
    """x [T, E], the conv norm's input; the module's output [T, E]."""
    y = layer_norm(x, w("norm_conv.weight"), w("norm_conv.bias"))
    pw1 = w("conv.pointwise1.weight")
    y = y @ pw1.reshape(pw1.shape[0], -1).T + w("conv.pointwise1.bias")
    c = y.shape[1] // 2
    y = y[:, :c] * sigmoid(y[:, c:])
    dw = w("conv.depthwise.weight").reshape(c, kernel)
    pad = (kernel - 1) // 2
    yp = np.concatenate([np.zeros((pad, c)), y, np.zeros((pad, c))])
    y = sum(yp[k:k + x.shape[0]] * dw[:, k] for k in range(kernel))
    y = (y - w("conv.bn.running_mean")) / np.sqrt(w("conv.bn.running_var") + 1e-5) * w("conv.bn.weight") + \
        w("conv.bn.bias")
    y = parakeet.silu(y)
    pw2 = w("conv.pointwise2.weight")
    return y @ pw2.reshape(pw2.shape[0], -1).T + w("conv.pointwise2.bias")


def encoder(wt, feats):
    """feats [T, input_dim] -> [T, Ce]."""
    kv = wt.kv
    g = "stt.granite.encoder."
    n, heads, hd = kv[g + "n_layers"], kv[g + "n_heads"], kv[g + "head_dim"]
    c, max_pos, kernel = kv[g + "context_size"], kv[g + "max_pos_emb"], kv[g + "conv_kernel_size"]
    cat = kv.get(g + "cat_hidden_layers", [])
    t = feats.shape[0]
    n_blocks = -(-t // c)
    index = np.arange(c)[:, None] - np.arange(c)[None, :] + max_pos
    mask = np.zeros((n_blocks, c, c))
    valid = t - c * (n_blocks - 1)
    mask[-1][:, valid:] = -np.inf
    x = feats @ wt("enc.input_linear.weight").T + wt("enc.input_linear.bias")
    captured = []
    for i in range(n):
        def w(name, i=i):
            return wt(f"enc.blocks.{i}.{name}")

        def ff(y, p):
            hid = layer_norm(y, w(f"norm_{p}.weight"), w(f"norm_{p}.bias")) @ w(f"{p}.up.weight").T + w(f"{p}.up.bias")
            return parakeet.silu(hid) @ w(f"{p}.down.weight").T + w(f"{p}.down.bias")

        x = x + 0.5 * ff(x, "ff1")
        aw = {"norm_w": w("norm_attn.weight"), "norm_b": w("norm_attn.bias"), "wq": w("attn.q.weight"),
              "wkv": w("attn.kv.weight"), "rel": w("attn.rel_pos_emb.weight"), "wo": w("attn.out.weight"),
              "bo": w("attn.out.bias")}
        x = x + shaw_block_attn(x, aw, index, mask, heads, hd, c, n_blocks)
        x = x + conv_module(x, w, kernel)
        x = x + 0.5 * ff(x, "ff2")
        x = layer_norm(x, w("norm_post.weight"), w("norm_post.bias"))
        if i + 1 in cat:
            captured.append(x)
        if i + 1 == n // 2:
            p = softmax(x @ wt("enc.ctc_proj.weight").T + wt("enc.ctc_proj.bias"))
            x = x + p @ wt("enc.ctc_bypass.weight").T + wt("enc.ctc_bypass.bias")
    return np.concatenate(captured + [x], axis=1)


def attention(q, k, v, heads):
    """Per window: q [M, Lq, Hp], k and v [M, Lk, Hp] -> [M, Lq, Hp]."""
    m, lq, hp = q.shape
    hd = hp // heads
    q, k, v = (a.reshape(m, a.shape[1], heads, hd) for a in (q, k, v))
    a = softmax(np.einsum("mqhd,mkhd->mhqk", q, k) / np.sqrt(hd))
    return np.einsum("mhqk,mkhd->mqhd", a, v).reshape(m, lq, hp)


def projector(wt, enc):
    """enc [T, Ce] -> [A, Dh]."""
    kv = wt.kv
    p = "stt.granite.projector."
    heads, eps = kv[p + "n_heads"], kv[p + "layer_norm_eps"]
    win, rate = kv["stt.granite.window_size"], kv["stt.granite.downsample_rate"]
    t, ce = enc.shape
    m, q = -(-t // win), win // rate
    enc = np.concatenate([enc, np.zeros((win * m - t, ce))]).reshape(m, win, ce)
    query = wt("proj.query").reshape(3, -1)
    query = layer_norm(query, wt("proj.qformer.final_norm.weight"), wt("proj.qformer.final_norm.bias"), eps)
    x = np.broadcast_to(np.tile(query, (q // 3, 1)), (m, q, query.shape[1])).copy()
    for i in range(kv[p + "n_layers"]):
        def lin(name, y, i=i):
            b = f"proj.qformer.blocks.{i}.{name}"
            return y @ wt(b + ".weight").T + wt(b + ".bias")

        def norm(name, y, i=i):
            b = f"proj.qformer.blocks.{i}.{name}"
            return layer_norm(y, wt(b + ".weight"), wt(b + ".bias"), eps)

        a = attention(lin("self_attn.q", x), lin("self_attn.k", x), lin("self_attn.v", x), heads)
        x = norm("norm_self_attn", x + lin("self_attn.out", a))
        a = attention(lin("cross_attn.q", x), lin("cross_attn.k", enc), lin("cross_attn.v", enc), heads)
        x = norm("norm_cross_attn", x + lin("cross_attn.out", a))
        x = norm("norm_ffn", x + lin("ffn.down", gelu(lin("ffn.up", x))))
    return x.reshape(m * q, -1) @ wt("proj.linear.weight").T + wt("proj.linear.bias")


def run(model, features, t, prompt, prefix, max_new, out):
    wt = parakeet.Weights(model)
    kv = wt.kv
    d = "stt.granite.decoder."
    feats = np.fromfile(features, dtype=np.float32).astype(np.float64).reshape(t, -1)
    enc = encoder(wt, feats)
    audio = projector(wt, enc)
    emb = wt("dec.token_embd.weight")
    head = emb if kv.get(d + "tie_word_embeddings", False) else wt("dec.output.weight")
    mult, logits_scaling = kv[d + "embedding_multiplier"], kv[d + "logits_scaling"]
    norm, eps = wt("dec.output_norm.weight"), kv[d + "rms_norm_eps"]
    ids = [int(i) for i in prompt.split(",")]
    x = emb[ids].copy()
    x[prefix:prefix + audio.shape[0]] = audio
    hp = causal_lm.HParams(n_head=kv[d + "n_heads"], n_head_kv=kv[d + "n_kv_heads"], head_dim=kv[d + "head_dim"],
                           rms_eps=eps, rope_base=kv[d + "rope_theta"], attn_scale=kv[d + "attention_multiplier"],
                           residual_scale=kv[d + "residual_multiplier"])
    lm = causal_lm.Decoder(hp, causal_lm.read_layers(wt, kv[d + "n_layers"], qk_norm=False))
    cache = lm.new_cache()

    def logits(states):
        return causal_lm.rms_norm(states, norm, eps) @ head.T / logits_scaling

    last = logits(lm.forward(x * mult, cache)[-1])
    eos = kv["tokenizer.ggml.eos_token_id"]
    tokens = causal_lm.greedy(lm, cache, lambda i: emb[i] * mult, logits, causal_lm.argmax_first(last), eos, max_new)
    with open(out, "w") as f:
        f.write(f"{enc.shape[1]} {audio.shape[0]} {audio.shape[1]} {last.shape[0]} {len(tokens)}\n")
        f.write(" ".join(str(i) for i in tokens) + "\n")
        for block in (enc, audio, last):
            f.write(" ".join(f"{v:.9g}" for v in block.ravel()) + "\n")


def read(path, *shape, dtype=np.float32):
    return np.fromfile(path, dtype=dtype).astype(np.float64 if dtype == np.float32 else dtype).reshape(shape)


def shaw_files(folder, d, t, heads, hd, block, n_blocks, r):
    f = pathlib.Path(folder)
    h = heads * hd
    w = {"norm_w": read(f / "norm_w.f32", d), "norm_b": read(f / "norm_b.f32", d), "wq": read(f / "wq.f32", h, d),
         "wkv": read(f / "wkv.f32", 2 * h, d), "rel": read(f / "rel.f32", r, hd), "wo": read(f / "wo.f32", d, h),
         "bo": read(f / "bo.f32", d)}
    index = read(f / "index.i32", block, block, dtype=np.int32)
    mask = read(f / "mask.f32", n_blocks, block, block)
    out = shaw_block_attn(read(f / "x.f32", t, d), w, index, mask, heads, hd, block, n_blocks)
    out.astype(np.float32).tofile(f / "out.f32")


def main(argv):
    if family_reference.make_command(argv, make):
        return 0
    if len(argv) == 9 and argv[1] == "run":
        run(argv[2], argv[3], int(argv[4]), argv[5], int(argv[6]), int(argv[7]), argv[8])
        return 0
    if len(argv) == 10 and argv[1] == "shaw":
        shaw_files(argv[2], *(int(a) for a in argv[3:]))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
