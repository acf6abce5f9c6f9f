#!/usr/bin/env python3
"""Small Whisper models with random weights, and an independent numpy reference of their graphs.

  write --out PREFIX [--dtype f32|f16|q8_0|q5_1|q4_0] [--seed N] [--vocab 51865] [--extra-tensor]
        PREFIX.gguf and PREFIX.bin hold the same weights (GGUF keys and catalogue names; the legacy
        single-file layout and names). PREFIX.npz holds them as float32, as the engine sees them
        after storage rounding, under the catalogue names, plus the geometry.
  write ... [--audio-ctx N] [--text-ctx N] [--d N] [--heads N] [--layers N] [--byte-tokens]
        [--english-only] [--gguf-only] [--legacy-bytes] [--endless-text]
        the geometry of the model (defaults: the small test geometry below); --byte-tokens makes
        ids 0..255 the byte-level alphabet with one merge so prompts can be encoded; --english-only
        turns language detection off; --gguf-only writes PREFIX.gguf alone; --legacy-bytes spells
        ids 0..255 of PREFIX.bin as the single bytes in a converted model's order (220 the space),
        for readers that look tokens up by their text; --endless-text triples the text rows of the
        token embedding, so the best text logit outweighs the timestamps together and the end of
        text: every decoding attempt runs to the decoder's token cap.
  fixtures --out-dir DIR
        DIR/{f32,f16,q8_0,q5_1,q4_0}.{gguf,bin,npz} with their references in DIR/ref_<dtype>/, and
        DIR/extra.bin, an F32 legacy file with one tensor the loader does not know.
  run-fixtures --out-dir DIR
        DIR/run_ml.gguf (multilingual) and DIR/run_en.gguf (English only): F32, full 30 s windows
        (1500 encoder positions), a 64-position decoder, byte-level token alphabet.
  reference --weights PREFIX.npz --out DIR [--seed N]
        DIR/mel.f32             the log-mel input, frame-major [T_mel][n_mels]
        DIR/encoder.f32         encoder output [T_enc][d_model]
        DIR/prompt_logits.f32   raw logits of every prompt token [len(PROMPT)][vocab]
        DIR/step_logits.f32     raw logits after PROMPT + STEP_TOKEN [vocab]

Run with PYTHONPATH=third_party/gguf-py. Float64 throughout the reference.
"""
import argparse
import math
import struct
import sys

import numpy as np

N_MELS = 80
N_AUDIO_CTX = 16  # T_enc of the test window; T_mel = 32
D = 32
N_HEADS = 4
N_AUDIO_LAYER = 2
N_TEXT_CTX = 16
N_TEXT_LAYER = 2
PROMPT = [50258, 50259, 50359]
STEP_TOKEN = 1000
LANGUAGES = ["en", "zh", "de"]


def catalogue(vocab):
    """(name, numpy shape, kind) in catalogue order; kind: vec, conv, pos, mat."""
    out = [
        ("frontend.mel_filterbank", (N_MELS, 201), "vec"),
        ("frontend.window", (400,), "vec"),
        ("enc.conv.0.weight", (D, N_MELS, 3), "conv"),
        ("enc.conv.0.bias", (D,), "vec"),
        ("enc.conv.1.weight", (D, D, 3), "conv"),
        ("enc.conv.1.bias", (D,), "vec"),
        ("enc.pos_emb.weight", (N_AUDIO_CTX, D), "pos"),
        ("enc.final_norm.weight", (D,), "norm"),
        ("enc.final_norm.bias", (D,), "vec"),
    ]
    for i in range(N_AUDIO_LAYER):
        p = f"enc.blocks.{i}."
        out += [(p + "norm_attn.weight", (D,), "norm"), (p + "norm_attn.bias", (D,), "vec"),
                (p + "attn.q.weight", (D, D), "mat"), (p + "attn.q.bias", (D,), "vec"),
                (p + "attn.k.weight", (D, D), "mat"), (p + "attn.v.weight", (D, D), "mat"),
                (p + "attn.v.bias", (D,), "vec"), (p + "attn.out.weight", (D, D), "mat"),
                (p + "attn.out.bias", (D,), "vec"), (p + "norm_ffn.weight", (D,), "norm"),
                (p + "norm_ffn.bias", (D,), "vec"), (p + "ffn.fc1.weight", (4 * D, D), "mat"),
                (p + "ffn.fc1.bias", (4 * D,), "vec"), (p + "ffn.fc2.weight", (D, 4 * D), "mat"),
                (p + "ffn.fc2.bias", (D,), "vec")]
    out += [("dec.token_embd.weight", (vocab, D), "mat"), ("dec.pos_emb.weight", (N_TEXT_CTX, D), "pos"),
            ("dec.final_norm.weight", (D,), "norm"), ("dec.final_norm.bias", (D,), "vec")]
    for i in range(N_TEXT_LAYER):
        p = f"dec.blocks.{i}."
        for a in ("self_attn", "cross_attn"):
            norm = "norm_self" if a == "self_attn" else "norm_cross"
            out += [(p + norm + ".weight", (D,), "norm"), (p + norm + ".bias", (D,), "vec"),
                    (p + a + ".q.weight", (D, D), "mat"), (p + a + ".q.bias", (D,), "vec"),
                    (p + a + ".k.weight", (D, D), "mat"), (p + a + ".v.weight", (D, D), "mat"),
                    (p + a + ".v.bias", (D,), "vec"), (p + a + ".out.weight", (D, D), "mat"),
                    (p + a + ".out.bias", (D,), "vec")]
        out += [(p + "norm_ffn.weight", (D,), "norm"), (p + "norm_ffn.bias", (D,), "vec"),
                (p + "ffn.fc1.weight", (4 * D, D), "mat"), (p + "ffn.fc1.bias", (4 * D,), "vec"),
                (p + "ffn.fc2.weight", (D, 4 * D), "mat"), (p + "ffn.fc2.bias", (D,), "vec")]
    return out


def legacy_name(name):
    fixed = {
        "enc.pos_emb.weight": "encoder.positional_embedding", "enc.conv.0.weight": "encoder.conv1.weight",
        "enc.conv.0.bias": "encoder.conv1.bias", "enc.conv.1.weight": "encoder.conv2.weight",
        "enc.conv.1.bias": "encoder.conv2.bias", "enc.final_norm.weight": "encoder.ln_post.weight",
        "enc.final_norm.bias": "encoder.ln_post.bias", "dec.pos_emb.weight": "decoder.positional_embedding",
        "dec.token_embd.weight": "decoder.token_embedding.weight", "dec.final_norm.weight": "decoder.ln.weight",
        "dec.final_norm.bias": "decoder.ln.bias",
    }
    if name in fixed:
        return fixed[name]
    parts = name.split(".")
    block = {"enc": "encoder", "dec": "decoder"}[parts[0]] + ".blocks." + parts[2] + "."
    rest = ".".join(parts[3:])
    table = {
        "norm_attn": "attn_ln", "norm_self": "attn_ln", "norm_cross": "cross_attn_ln", "norm_ffn": "mlp_ln",
        "attn.q": "attn.query", "attn.k": "attn.key", "attn.v": "attn.value", "attn.out": "attn.out",
        "self_attn.q": "attn.query", "self_attn.k": "attn.key", "self_attn.v": "attn.value",
        "self_attn.out": "attn.out", "cross_attn.q": "cross_attn.query", "cross_attn.k": "cross_attn.key",
        "cross_attn.v": "cross_attn.value", "cross_attn.out": "cross_attn.out",
        "ffn.fc1": "mlp.0", "ffn.fc2": "mlp.2",
    }
    stem, leaf = rest.rsplit(".", 1)
    return block + table[stem] + "." + leaf


def make_weights(vocab, seed):
    rng = np.random.default_rng(seed)
    weights = {}
    for name, shape, kind in catalogue(vocab):
        if name == "frontend.window":
            i = np.arange(400)
            w = 0.5 * (1 - np.cos(2 * np.pi * i / 400))
        elif name == "frontend.mel_filterbank":
            w = rng.uniform(0.0, 0.02, shape)
        elif kind == "norm":
            w = 1.0 + rng.normal(0, 0.1, shape)
        elif kind == "vec":
            w = rng.normal(0, 0.1, shape)
        elif kind == "pos":
            w = rng.normal(0, 0.5, shape)
        else:
            fan_in = int(np.prod(shape[1:]))
            w = rng.normal(0, 1.0 / math.sqrt(fan_in), shape)
        weights[name] = w.astype(np.float32)
    return weights


def storage(name, kind, dtype):
    """ggml type id used to store a tensor."""
    if kind in ("vec", "norm", "pos"):
        return 0
    if kind == "conv":
        return 0 if dtype == "f32" else 1
    return {"f32": 0, "f16": 1, "q8_0": 8, "q5_1": 7, "q4_0": 2}[dtype]


def stored(array, ggml_type):
    """(bytes, float32 values as the engine sees them)."""
    from gguf import GGMLQuantizationType, quants
    if ggml_type == 0:
        return array.astype("<f4"), array
    if ggml_type == 1:
        h = array.astype("<f2")
        return h, h.astype(np.float32)
    qtype = GGMLQuantizationType(ggml_type)
    q = quants.quantize(array, qtype)
    return q, quants.dequantize(q, qtype).astype(np.float32).reshape(array.shape)


def byte_alphabet():
    """The byte-level alphabet: the character each byte value is spelled with."""
    visible = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars = {b: chr(b) for b in visible}
    extra = 0
    for b in range(256):
        if b not in chars:
            chars[b] = chr(256 + extra)
            extra += 1
    return [chars[b] for b in range(256)]


def legacy_byte_texts():
    """Ids 0..255 of a converted legacy file: each the raw byte its alphabet character stands for,
    in the order of those characters."""
    alphabet = byte_alphabet()
    return [bytes([b]) for b in sorted(range(256), key=lambda b: alphabet[b])]


def token_texts(vocab, byte_tokens=False):
    texts = [f"t{i}" for i in range(vocab)]
    if byte_tokens:
        texts[:256] = byte_alphabet()
        texts[256] = "\u0120t"
    texts[50257] = "<|endoftext|>"
    texts[50258] = "<|startoftranscript|>"
    for i, code in enumerate(LANGUAGES):
        texts[50259 + i] = f"<|{code}|>"
    if byte_tokens:
        for off, text in ((1507, "<|translate|>"), (1506, "<|transcribe|>"), (1504, "<|startofprev|>"),
                          (1502, "<|notimestamps|>")):
            texts[vocab - off] = text
    return texts


def set_geometry(args):
    global N_AUDIO_CTX, N_TEXT_CTX, D, N_HEADS, N_AUDIO_LAYER, N_TEXT_LAYER
    N_AUDIO_CTX = getattr(args, "audio_ctx", None) or N_AUDIO_CTX
    N_TEXT_CTX = getattr(args, "text_ctx", None) or N_TEXT_CTX
    D = getattr(args, "d", None) or D
    N_HEADS = getattr(args, "heads", None) or N_HEADS
    N_AUDIO_LAYER = N_TEXT_LAYER = getattr(args, "layers", None) or N_AUDIO_LAYER


def write(args):
    from gguf import GGMLQuantizationType, GGUFWriter
    set_geometry(args)
    byte_tokens = getattr(args, "byte_tokens", False)
    vocab = args.vocab
    weights = make_weights(vocab, args.seed)
    if getattr(args, "endless_text", False):
        weights["dec.token_embd.weight"][:min(vocab, 50257)] *= 3.0
    kinds = {name: kind for name, _, kind in catalogue(vocab)}
    engine_view = {}
    payloads = {}
    for name, w in weights.items():
        t = storage(name, kinds[name], args.dtype)
        raw, seen = stored(w, t)
        payloads[name] = (t, raw)
        engine_view[name] = seen

    gw = GGUFWriter(args.out + ".gguf", "whisper")
    u32 = {
        "stt.whisper.encoder.n_layers": N_AUDIO_LAYER, "stt.whisper.encoder.d_model": D,
        "stt.whisper.encoder.n_heads": N_HEADS, "stt.whisper.encoder.ffn_dim": 4 * D,
        "stt.whisper.encoder.num_mel_bins": N_MELS, "stt.whisper.encoder.max_source_positions": N_AUDIO_CTX,
        "stt.whisper.decoder.n_layers": N_TEXT_LAYER, "stt.whisper.decoder.d_model": D,
        "stt.whisper.decoder.n_heads": N_HEADS, "stt.whisper.decoder.ffn_dim": 4 * D,
        "stt.whisper.decoder.max_target_positions": N_TEXT_CTX, "stt.whisper.decoder.vocab_size": vocab,
        "stt.whisper.decoder_start_token_id": 50258, "stt.whisper.no_timestamps_token_id": vocab - 1502,
        "stt.whisper.transcribe_token_id": vocab - 1506, "stt.whisper.translate_token_id": vocab - 1507,
        "stt.whisper.prev_sot_token_id": vocab - 1504,
        "stt.frontend.num_mels": N_MELS, "stt.frontend.sample_rate": 16000, "stt.frontend.n_fft": 400,
        "stt.frontend.win_length": 400, "stt.frontend.hop_length": 160, "stt.frontend.chunk_length": 30,
        "stt.frontend.n_samples": 480000, "stt.frontend.nb_max_frames": 3000,
    }
    for k, v in u32.items():
        gw.add_uint32(k, v)
    for k, v in {"stt.whisper.encoder.activation": "gelu", "stt.whisper.decoder.activation": "gelu",
                 "stt.frontend.type": "mel", "stt.frontend.window": "hann_periodic",
                 "stt.frontend.normalize": "whisper_logmel", "tokenizer.ggml.model": "gpt2"}.items():
        gw.add_string(k, v)
    gw.add_bool("stt.capability.timestamps", True)
    if getattr(args, "english_only", False):
        gw.add_bool("stt.capability.lang_detect", False)
        gw.add_bool("stt.capability.translate", False)
    if byte_tokens:
        gw.add_array("tokenizer.ggml.merges", ["\u0120 t"])
    gw.add_array("stt.whisper.suppress_tokens", [1, 2, 7, 50258])
    gw.add_array("stt.whisper.begin_suppress_tokens", [220, 50257])
    gw.add_array("general.languages", LANGUAGES)
    gw.add_array("tokenizer.ggml.tokens", token_texts(vocab, byte_tokens))
    for name, (t, raw) in payloads.items():
        if t > 1:
            gw.add_tensor(name, raw, raw_dtype=GGMLQuantizationType(t))
        else:
            gw.add_tensor(name, raw)
    gw.write_header_to_file()
    gw.write_kv_data_to_file()
    gw.write_tensors_to_file()
    gw.close()
    if getattr(args, "gguf_only", False):
        return

    with open(args.out + ".bin", "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))
        f.write(struct.pack("<11i", vocab, N_AUDIO_CTX, D, N_HEADS, N_AUDIO_LAYER, N_TEXT_CTX, D, N_HEADS,
                            N_TEXT_LAYER, N_MELS, {"f32": 0, "f16": 1, "q8_0": 7, "q5_1": 9, "q4_0": 2}[args.dtype]))
        f.write(struct.pack("<ii", N_MELS, 201))
        f.write(weights["frontend.mel_filterbank"].astype("<f4").tobytes())
        texts = [t.encode() for t in token_texts(vocab)[:50257]]  # the legacy file carries the text tokens only
        if getattr(args, "legacy_bytes", False):
            texts[:256] = legacy_byte_texts()
        f.write(struct.pack("<i", len(texts)))
        for b in texts:
            f.write(struct.pack("<I", len(b)) + b)
        names = [n for n, _, _ in catalogue(vocab) if not n.startswith("frontend.")]
        if args.extra_tensor:
            names.append("alignment_heads")
        for name in names:
            if name == "alignment_heads":
                t, raw, ne = 0, np.zeros(4, dtype="<f4"), [4]
            else:
                t, raw = payloads[name]
                ne = list(reversed(weights[name].shape))
                if name in ("enc.conv.0.bias", "enc.conv.1.bias"):
                    ne = [1, D]  # stored as a column, flattened by the loader
            lname = legacy_name(name).encode() if name != "alignment_heads" else b"alignment_heads"
            f.write(struct.pack("<iii", len(ne), len(lname), t))
            f.write(struct.pack(f"<{len(ne)}i", *ne))
            f.write(lname)
            f.write(raw.tobytes())

    np.savez(args.out + ".npz", **engine_view)


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def layer_norm(x, w, b):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + 1e-5) * w + b


def conv1d(x, w, b, stride):
    """x [C_in, T], w [C_out, C_in, 3], padding 1 -> [T_out, C_out]."""
    xp = np.pad(x, ((0, 0), (1, 1)))
    t_out = (x.shape[1] + 2 - 3) // stride + 1
    cols = np.stack([xp[:, t * stride:t * stride + 3].reshape(-1) for t in range(t_out)])
    return cols @ w.reshape(w.shape[0], -1).T + b


def mha(x, src, W, prefix, mask=None, heads=None):
    heads = heads or N_HEADS
    q = x @ W[prefix + ".q.weight"].T + W[prefix + ".q.bias"]
    k = src @ W[prefix + ".k.weight"].T
    v = src @ W[prefix + ".v.weight"].T + W[prefix + ".v.bias"]
    hd = q.shape[1] // heads
    out = np.zeros_like(q)
    for h in range(heads):
        s = slice(h * hd, (h + 1) * hd)
        scores = q[:, s] @ k[:, s].T / math.sqrt(hd)
        if mask is not None:
            scores = scores + mask
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        out[:, s] = scores @ v[:, s]
    return out @ W[prefix + ".out.weight"].T + W[prefix + ".out.bias"]


def encoder(W, mel, layers=None, heads=None):
    """mel [T_mel, n_mels] -> [T_mel / 2, d_model]; layers and heads default to the test geometry."""
    x = gelu(conv1d(mel.T, W["enc.conv.0.weight"], W["enc.conv.0.bias"], 1))
    x = gelu(conv1d(x.T, W["enc.conv.1.weight"], W["enc.conv.1.bias"], 2))
    x = x + W["enc.pos_emb.weight"][:x.shape[0]]
    for i in range(layers or N_AUDIO_LAYER):
        p = f"enc.blocks.{i}."
        h = layer_norm(x, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
        x = x + mha(h, h, W, p + "attn", heads=heads)
        h = layer_norm(x, W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"])
        x = x + gelu(h @ W[p + "ffn.fc1.weight"].T + W[p + "ffn.fc1.bias"]) @ W[p + "ffn.fc2.weight"].T \
            + W[p + "ffn.fc2.bias"]
    return layer_norm(x, W["enc.final_norm.weight"], W["enc.final_norm.bias"])


def decoder(W, tokens, enc):
    n = len(tokens)
    x = W["dec.token_embd.weight"][tokens] + W["dec.pos_emb.weight"][:n]
    mask = np.triu(np.full((n, n), -np.inf), 1)
    for i in range(N_TEXT_LAYER):
        p = f"dec.blocks.{i}."
        h = layer_norm(x, W[p + "norm_self.weight"], W[p + "norm_self.bias"])
        x = x + mha(h, h, W, p + "self_attn", mask)
        h = layer_norm(x, W[p + "norm_cross.weight"], W[p + "norm_cross.bias"])
        x = x + mha(h, enc, W, p + "cross_attn")
        h = layer_norm(x, W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"])
        x = x + gelu(h @ W[p + "ffn.fc1.weight"].T + W[p + "ffn.fc1.bias"]) @ W[p + "ffn.fc2.weight"].T \
            + W[p + "ffn.fc2.bias"]
    h = layer_norm(x, W["dec.final_norm.weight"], W["dec.final_norm.bias"])
    return h @ W["dec.token_embd.weight"].T


def reference(args):
    data = np.load(args.weights)
    W = {k: data[k].astype(np.float64) for k in data.files}
    rng = np.random.default_rng(args.seed)
    mel = rng.uniform(-1.0, 1.0, (2 * N_AUDIO_CTX, N_MELS)).astype(np.float32)
    enc = encoder(W, mel.astype(np.float64))
    prompt = decoder(W, PROMPT, enc)
    step = decoder(W, PROMPT + [STEP_TOKEN], enc)[-1]
    mel.tofile(f"{args.out}/mel.f32")
    enc.astype(np.float32).tofile(f"{args.out}/encoder.f32")
    prompt.astype(np.float32).tofile(f"{args.out}/prompt_logits.f32")
    step.astype(np.float32).tofile(f"{args.out}/step_logits.f32")


def fixtures(args):
    import os
    for dtype in ("f32", "f16", "q8_0", "q5_1", "q4_0"):
        prefix = os.path.join(args.out_dir, dtype)
        write(argparse.Namespace(out=prefix, dtype=dtype, seed=1, vocab=51865, extra_tensor=False))
        ref = os.path.join(args.out_dir, "ref_" + dtype)
        os.makedirs(ref, exist_ok=True)
        reference(argparse.Namespace(weights=prefix + ".npz", out=ref, seed=7))
    write(argparse.Namespace(out=os.path.join(args.out_dir, "extra"), dtype="f32", seed=1, vocab=51865,
                             extra_tensor=True))


def run_fixtures(args):
    import os
    for name, english in (("run_ml", False), ("run_en", True)):
        write(argparse.Namespace(out=os.path.join(args.out_dir, name), dtype="f32", seed=3, vocab=51865,
                                 extra_tensor=False, audio_ctx=1500, text_ctx=64, byte_tokens=True,
                                 english_only=english, gguf_only=True))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    w = sub.add_parser("write")
    w.add_argument("--out", required=True)
    w.add_argument("--dtype", choices=["f32", "f16", "q8_0", "q5_1", "q4_0"], default="f32")
    w.add_argument("--seed", type=int, default=1)
    w.add_argument("--vocab", type=int, default=51865)
    w.add_argument("--extra-tensor", action="store_true")
    w.add_argument("--audio-ctx", type=int)
    w.add_argument("--text-ctx", type=int)
    w.add_argument("--d", type=int)
    w.add_argument("--heads", type=int)
    w.add_argument("--layers", type=int)
    w.add_argument("--byte-tokens", action="store_true")
    w.add_argument("--english-only", action="store_true")
    w.add_argument("--gguf-only", action="store_true")
    w.add_argument("--legacy-bytes", action="store_true")
    w.add_argument("--endless-text", action="store_true")
    r = sub.add_parser("reference")
    r.add_argument("--weights", required=True)
    r.add_argument("--out", required=True)
    r.add_argument("--seed", type=int, default=7)
    x = sub.add_parser("fixtures")
    x.add_argument("--out-dir", required=True)
    y = sub.add_parser("run-fixtures")
    y.add_argument("--out-dir", required=True)
    args = ap.parse_args()
    {"write": write, "reference": reference, "fixtures": fixtures, "run-fixtures": run_fixtures}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
