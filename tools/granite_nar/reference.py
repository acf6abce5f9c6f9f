"""An independent numpy implementation of Granite Speech NAR (the Granite conformer with a character
CTC at its middle block and a BPE CTC at its top, the importance-weighted pooling of the BPE CTC
into first tokens, the block projector over chosen encoder layers, and one bidirectional pass of
the decoder of tools/causal_lm/reference.py over the audio rows and the slot-expanded tokens), for
checking the engine.

    reference.py make CONFIG.json OUT.gguf [CONFIG.json OUT.gguf ...]
        writes each model with random weights; CONFIG names the geometry (layers, hidden, heads,
        context, max_pos, kernel, expansion, ff_mult, ctc_classes, indices (the encoder layer index
        list), window (the BPE pooling window), blank (the BPE blank id), bpe (false: no BPE head),
        prj_layers, prj_hidden, prj_heads, mlp_ratio, block, downsample, dec_layers, dec_hidden,
        dec_heads, kv_heads, head_dim, inter, max_positions), the multipliers (emb, attn, residual,
        logits), seed, type (the matrices' type); bpe_class: the BPE head's weights zero and its
        bias picking that class in every frame; chain {piece: piece}: one-hot token embeddings, zero
        attention outputs and the first feed-forward mapping each listed piece to the next; and the
        test variations of tools/parakeet/reference.py (kv_override, drop_kv, drop_tensors, retype).
        The vocabulary is that of tools/granite/reference.py.
    reference.py run MODEL.gguf FEATURES.f32 T OUT.txt
        the whole model over T stacked feature rows (float32, frame-major). OUT: "W T O B A Dh Nt V",
        the first tokens, the transcript's ids, then the concatenated captures (T rows of W), the
        character logits (T rows of O), the BPE logits (T rows of B, none without the head), the
        projector's rows (A rows of Dh) and the text logits (Nt rows of V); A, Nt and the last two
        blocks are 0 and empty when no first token comes out.
"""
import math
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import family_reference  # noqa: E402

granite = family_reference.load("granite")
parakeet = granite.parakeet
causal_lm = granite.causal_lm
VOCAB, ID, SPECIALS, EOS = granite.VOCAB, granite.ID, granite.SPECIALS, granite.EOS


def make(cfg, out):
    rng = np.random.default_rng(cfg.get("seed", 1))
    mels = cfg.get("mels", 16)
    n_layers, e, heads = cfg.get("layers", 4), cfg.get("hidden", 16), cfg.get("heads", 2)
    hd, mult, kernel, expansion = e // heads, cfg.get("ff_mult", 2), cfg.get("kernel", 3), cfg.get("expansion", 2)
    max_pos, context, classes = cfg.get("max_pos", 8), cfg.get("context", 6), cfg.get("ctc_classes", 5)
    indices = cfg.get("indices", [2, -1])
    v = len(VOCAB)
    has_bpe = cfg.get("bpe", True)
    bpe = v + 1
    hp_, np_, pl_, ratio = cfg.get("prj_hidden", 12), cfg.get("prj_heads", 3), cfg.get("prj_layers", 2), \
        cfg.get("mlp_ratio", 2)
    block, rate = cfg.get("block", 6), cfg.get("downsample", 3)
    h, inter, dec_layers = cfg.get("dec_hidden", 32), cfg.get("inter", 48), cfg.get("dec_layers", 2)
    dheads, kv_heads, dhd = cfg.get("dec_heads", 4), cfg.get("kv_heads", 2), cfg.get("head_dim", 8)
    tensors = []

    add, vec = granite.writers(cfg, rng, tensors)
    granite.add_encoder_input(add, vec, mels, e, classes)
    if has_bpe:
        if "bpe_class" in cfg:
            add("enc.ctc_bpe.weight", [e, bpe], "W", values=np.zeros(e * bpe))
            add("enc.ctc_bpe.bias", [bpe], "V", values=8.0 * np.eye(bpe)[cfg["bpe_class"]])
        else:
            add("enc.ctc_bpe.weight", [e, bpe], "W", scale=2.0 / np.sqrt(e))
            vec("enc.ctc_bpe.bias", bpe)
    granite.add_encoder_blocks(add, vec, rng, n_layers, e, mult, hd, max_pos, kernel, expansion, "_")
    n_cat = len(indices)
    for i in range(n_cat):
        vec(f"prj.layer_norms.{i}.weight", e, base=1.0)
        vec(f"prj.layer_norms.{i}.bias", e)
    add("prj.layer_projector.weight", [e * n_cat, hp_], "W")
    vec("prj.layer_projector.bias", hp_)
    add("prj.query", [hp_, block // rate, 1], "W", scale=1.0)
    add("prj.window_positions", [hp_, block, 1], "W", scale=0.5)
    for i in range(pl_):
        b = f"prj.blocks.{i}."
        for lin in ("q", "k", "v", "o"):
            add(b + f"cross_attn_{lin}.weight", [hp_, hp_], "W")
            vec(b + f"cross_attn_{lin}.bias", hp_)
        for norm in ("norm_attn", "norm_ffn"):
            vec(b + norm + ".weight", hp_, base=1.0)
            vec(b + norm + ".bias", hp_)
        add(b + "ffn_fc1.weight", [hp_, hp_ * ratio], "W")
        vec(b + "ffn_fc1.bias", hp_ * ratio)
        add(b + "ffn_fc2.weight", [hp_ * ratio, hp_], "W")
        vec(b + "ffn_fc2.bias", hp_)
    vec("prj.out_norm.weight", hp_, base=1.0)
    vec("prj.out_norm.bias", hp_)
    add("prj.out_linear.weight", [hp_, h], "W")
    vec("prj.out_linear.bias", h)
    add("dec.token_embd.weight", [h, v], "W", scale=1.0)
    causal_lm.add_layers(add, vec, h, dheads, kv_heads, dhd, inter, dec_layers, cfg.get("gain", 8.0), qk_norm=False)
    if "chain" in cfg:
        causal_lm.chain(tensors, {ID[a]: ID[b] for a, b in cfg["chain"].items()}, h, v, inter, dec_layers)

    g, p, d = "stt.granite_nar.encoder.", "stt.granite_nar.projector.", "stt.granite_nar.text."
    kv = [["general.architecture", "string", "granite_speech_nar"],
          [g + "n_layers", "uint32", n_layers], [g + "hidden", "uint32", e], [g + "n_heads", "uint32", heads],
          [g + "head_dim", "uint32", hd], [g + "input_dim", "uint32", 2 * mels], [g + "output_dim", "uint32", classes],
          [g + "bpe_output_dim", "uint32", bpe if has_bpe else 0], [g + "bpe_pool_window", "uint32", cfg.get("window", 2)],
          [g + "bpe_blank_id", "uint32", cfg.get("blank", 0)], [g + "self_cond_layer", "uint32", n_layers // 2],
          [g + "feedforward_mult", "uint32", mult], [g + "conv_kernel_size", "uint32", kernel],
          [g + "conv_expansion", "uint32", expansion], [g + "max_pos_emb", "uint32", max_pos],
          [g + "context_size", "uint32", context], [g + "layer_indices", "int32_array", indices],
          [p + "n_layers", "uint32", pl_], [p + "hidden", "uint32", hp_], [p + "mlp_ratio", "uint32", ratio],
          [p + "n_heads", "uint32", np_], [p + "encoder_dim", "uint32", e],
          [p + "num_encoder_layers", "uint32", n_cat], [p + "block_size", "uint32", block],
          [p + "downsample_rate", "uint32", rate], [p + "llm_dim", "uint32", h],
          [p + "layernorm_eps", "float32", 1e-6],
          [d + "n_layers", "uint32", dec_layers], [d + "hidden", "uint32", h], [d + "intermediate", "uint32", inter],
          [d + "n_heads", "uint32", dheads], [d + "n_kv_heads", "uint32", kv_heads], [d + "head_dim", "uint32", dhd],
          [d + "hidden_act", "string", "silu"], [d + "rms_norm_eps", "float32", 1e-5],
          [d + "rope_theta", "float32", 10000.0],
          [d + "max_position_embeddings", "uint32", cfg.get("max_positions", 4096)],
          [d + "tie_word_embeddings", "bool", True], [d + "vocab_size", "uint32", v],
          [d + "embedding_multiplier", "float32", cfg.get("emb", 1.0)],
          [d + "logits_scaling", "float32", cfg.get("logits", 1.0)],
          [d + "attention_multiplier", "float32", cfg.get("attn", 1.0)],
          [d + "residual_multiplier", "float32", cfg.get("residual", 1.0)],
          [d + "bos_id", "uint32", ID[EOS]], [d + "eos_id", "uint32", ID[EOS]], [d + "pad_id", "uint32", ID["<|pad|>"]],
          ["stt.frontend.type", "string", "mel"], ["stt.frontend.num_mels", "uint32", mels],
          ["stt.frontend.sample_rate", "uint32", 16000], ["stt.frontend.n_fft", "uint32", 512],
          ["stt.frontend.win_length", "uint32", 400], ["stt.frontend.hop_length", "uint32", 160],
          ["stt.frontend.window", "string", "hann"], ["stt.frontend.normalize", "string", "per_utterance"],
          ["tokenizer.ggml.model", "string", "gpt2"], ["tokenizer.ggml.pre", "string", "gpt2"],
          ["tokenizer.ggml.tokens", "string_array", VOCAB],
          ["tokenizer.ggml.token_type", "int32_array", [3 if t in SPECIALS else 1 for t in VOCAB]],
          ["tokenizer.ggml.merges", "string_array", ["h e"]],
          ["tokenizer.ggml.eos_token_id", "uint32", ID[EOS]]]
    if "variant" in cfg:
        kv.append(["stt.variant", "string", cfg["variant"]])
    kv, tensors = parakeet.apply_variations(cfg, kv, tensors)
    granite.write_test_model.write({"kv": kv, "tensors": tensors}, out)


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def capture_block(v, n):
    return v - 1 if v >= 1 else (0 if v == 0 else n + v)


def encoder(wt, feats):
    """feats [T, input_dim] -> the captures [T, W], the character logits [T, O], the blank
    probabilities [T] (None with one block) and the BPE logits [T, B] (None without the head)."""
    kv = wt.kv
    g = "stt.granite_nar.encoder."
    n, heads, hd = kv[g + "n_layers"], kv[g + "n_heads"], kv[g + "head_dim"]
    c, max_pos, kernel = kv[g + "context_size"], kv[g + "max_pos_emb"], kv[g + "conv_kernel_size"]
    indices = kv[g + "layer_indices"]
    t = feats.shape[0]
    n_blocks = -(-t // c)
    index = np.arange(c)[:, None] - np.arange(c)[None, :] + max_pos
    mask = np.zeros((n_blocks, c, c))
    mask[-1][:, t - c * (n_blocks - 1):] = -np.inf
    x = feats @ wt("enc.input_linear.weight").T + wt("enc.input_linear.bias")
    captures, ctc, blank = {}, None, None
    for i in range(n):
        def w(name, i=i):
            module, _, rest = name.partition(".")
            # "ff1.up.weight" is written "ff1_up.weight"; "norm_ff1.weight" stays.
            name = module + "_" + rest if rest.count(".") == 1 else name
            return wt(f"enc.blocks.{i}.{name}")

        def ff(y, p):
            hid = layer_norm(y, w(f"norm_{p}.weight"), w(f"norm_{p}.bias")) @ w(f"{p}.up.weight").T + w(f"{p}.up.bias")
            return parakeet.silu(hid) @ w(f"{p}.down.weight").T + w(f"{p}.down.bias")

        x = x + 0.5 * ff(x, "ff1")
        aw = {"norm_w": w("norm_attn.weight"), "norm_b": w("norm_attn.bias"), "wq": w("attn.q.weight"),
              "wkv": w("attn.kv.weight"), "rel": w("attn.rel_pos_emb.weight"), "wo": w("attn.out.weight"),
              "bo": w("attn.out.bias")}
        x = x + granite.shaw_block_attn(x, aw, index, mask, heads, hd, c, n_blocks)
        x = x + granite.conv_module(x, w, kernel)
        x = x + 0.5 * ff(x, "ff2")
        x = layer_norm(x, w("norm_post.weight"), w("norm_post.bias"))
        if i + 1 == n // 2:
            ctc = x @ wt("enc.ctc_proj.weight").T + wt("enc.ctc_proj.bias")
            p = granite.softmax(ctc)
            blank = p[:, 0]
            x = x + p @ wt("enc.ctc_bypass.weight").T + wt("enc.ctc_bypass.bias")
        captures[i] = x
    bpe = x @ wt("enc.ctc_bpe.weight").T + wt("enc.ctc_bpe.bias") if kv[g + "bpe_output_dim"] > 0 else None
    cat = np.concatenate([captures[capture_block(v, n)] for v in indices], axis=1)
    return cat, ctc, blank, bpe


def layer_norm(x, w, b, eps=1e-5):
    return granite.layer_norm(x, w, b, eps)


def pool(importance, bpe, window, blank):
    ids, prev = [], -1
    for start in range(0, bpe.shape[0], window):
        imp = importance[start:start + window]
        s = imp.sum()
        d = blank if s <= 1e-9 else int(np.argmax((imp[:, None] / s * bpe[start:start + window]).sum(0)))
        if d != blank and d != prev:
            ids.append(d - 1 if blank == 0 else d)
        prev = d
    return ids


def projector(wt, cat):
    """cat [T, W] -> [Nb·Q, Dh]."""
    kv = wt.kv
    p = "stt.granite_nar.projector."
    heads, eps, s, r = kv[p + "n_heads"], kv[p + "layernorm_eps"], kv[p + "block_size"], kv[p + "downsample_rate"]
    n_cat, ce = kv[p + "num_encoder_layers"], kv[p + "encoder_dim"]
    t = cat.shape[0]
    q, nb = s // r, -(-t // s)
    normed = np.concatenate([layer_norm(cat[:, i * ce:(i + 1) * ce], wt(f"prj.layer_norms.{i}.weight"),
                                        wt(f"prj.layer_norms.{i}.bias"), eps) for i in range(n_cat)], axis=1)
    h = gelu_tanh(normed @ wt("prj.layer_projector.weight").T + wt("prj.layer_projector.bias"))
    h = np.concatenate([h, np.zeros((s * nb - t, h.shape[1]))]).reshape(nb, s, -1)
    kvs = h + wt("prj.window_positions").reshape(s, -1)
    x = h.reshape(nb, q, r, -1).mean(axis=2) + wt("prj.query").reshape(q, -1)
    for i in range(kv[p + "n_layers"]):
        def lin(name, y, i=i):
            b = f"prj.blocks.{i}.{name}"
            return y @ wt(b + ".weight").T + wt(b + ".bias")

        def norm(name, y, i=i):
            b = f"prj.blocks.{i}.{name}"
            return layer_norm(y, wt(b + ".weight"), wt(b + ".bias"), eps)

        y = norm("norm_attn", x)
        x = x + lin("cross_attn_o", granite.attention(lin("cross_attn_q", y), lin("cross_attn_k", kvs),
                                                      lin("cross_attn_v", kvs), heads))
        y = norm("norm_ffn", x)
        x = x + lin("ffn_fc2", parakeet.silu(lin("ffn_fc1", y)))
    y = layer_norm(x, wt("prj.out_norm.weight"), wt("prj.out_norm.bias"), eps).reshape(nb * q, -1)
    return y @ wt("prj.out_linear.weight").T + wt("prj.out_linear.bias")


def run(model, features, t, out):
    wt = parakeet.Weights(model)
    kv = wt.kv
    g, p, d = "stt.granite_nar.encoder.", "stt.granite_nar.projector.", "stt.granite_nar.text."
    feats = np.fromfile(features, dtype=np.float32).astype(np.float64).reshape(t, -1)
    cat, ctc, blank, bpe = encoder(wt, feats)
    eos = kv["tokenizer.ggml.eos_token_id"]
    first, ids, audio, logits = [], [], np.zeros((0, 0)), np.zeros((0, 0))
    if bpe is not None and blank is not None:
        first = pool(1.0 - blank, bpe, kv[g + "bpe_pool_window"], kv.get(g + "bpe_blank_id", 0))
    if first:
        audio = projector(wt, cat)[:min(-(-t // kv[p + "block_size"]) * (kv[p + "block_size"] // kv[p + "downsample_rate"]),
                                        t // kv[p + "downsample_rate"])]
        text = [eos] * max(8, 2 * len(first) + 1)
        for k, v in enumerate(first):
            text[2 * k + 1] = v
        emb = wt("dec.token_embd.weight")
        mult = kv[d + "embedding_multiplier"]
        x = np.concatenate([audio / mult, emb[text]]) * mult
        hp = causal_lm.HParams(n_head=kv[d + "n_heads"], n_head_kv=kv[d + "n_kv_heads"], head_dim=kv[d + "head_dim"],
                               rms_eps=kv[d + "rms_norm_eps"], rope_base=kv[d + "rope_theta"],
                               attn_scale=kv[d + "attention_multiplier"],
                               residual_scale=kv[d + "residual_multiplier"], causal=False)
        lm = causal_lm.Decoder(hp, causal_lm.read_layers(wt, kv[d + "n_layers"], qk_norm=False))
        states = lm.forward(x, lm.new_cache())[audio.shape[0]:]
        logits = causal_lm.rms_norm(states, wt("dec.output_norm.weight"), kv[d + "rms_norm_eps"]) @ emb.T
        scaling = kv[d + "logits_scaling"]
        if scaling > 0 and scaling != 1:
            logits = logits / scaling
        prev = -1
        for row in logits:
            k = int(np.argmax(row))
            if k != eos and k != prev:
                ids.append(k)
            prev = k
    bpe_rows = bpe if bpe is not None else np.zeros((t, 0))
    with open(out, "w") as f:
        f.write(f"{cat.shape[1]} {t} {ctc.shape[1]} {bpe_rows.shape[1]} {audio.shape[0]} "
                f"{audio.shape[1] if audio.size else 0} {logits.shape[0]} {logits.shape[1] if logits.size else 0}\n")
        f.write(" ".join(str(i) for i in first) + "\n")
        f.write(" ".join(str(i) for i in ids) + "\n")
        for block in (cat, ctc, bpe_rows, audio, logits):
            f.write(" ".join(f"{v:.9g}" for v in block.ravel()) + "\n")


def main(argv):
    if family_reference.make_command(argv, make):
        return 0
    if len(argv) == 6 and argv[1] == "run":
        run(argv[2], argv[3], int(argv[4]), argv[5])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
