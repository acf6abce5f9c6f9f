"""Writes a trained checkpoint as a Parakeet CTC GGUF file for the engine.

  PYTHONPATH=third_party/gguf-py /usr/bin/python3 tools/train/export_gguf.py --work DIR --out FILE.gguf
"""
import argparse
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "third_party", "gguf-py"))
import gguf  # noqa: E402

import bpe  # noqa: E402
import data  # noqa: E402
import frontend  # noqa: E402
import model as model_lib  # noqa: E402

VARIANT = "ctc-vorsaline-small-en"


def layout(n_layers):
    """(name in the file, name in the PyTorch model, kind) for every weight: the one map that the
    export writes by and that --init-from reads back by."""
    out = []
    for i in (0, 2, 3, 5, 6):
        out.append((f"enc.pre_encode.conv.{i}.weight", f"stem.conv{i}.weight", "kernel"))
        out.append((f"enc.pre_encode.conv.{i}.bias", f"stem.conv{i}.bias", "vector"))
    out.append(("enc.pre_encode.out.weight", "stem.out.weight", "matrix"))
    out.append(("enc.pre_encode.out.bias", "stem.out.bias", "vector"))
    for layer in range(n_layers):
        b, e = f"blocks.{layer}.", f"enc.blocks.{layer}."
        for norm in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"):
            out.append((e + norm + ".weight", b + norm + ".weight", "vector"))
            out.append((e + norm + ".bias", b + norm + ".bias", "vector"))
        for ff in ("ff1", "ff2"):
            for lin in ("linear1", "linear2"):
                out.append((e + ff + "." + lin + ".weight", b + ff + "." + lin + ".weight", "matrix"))
        for lin in ("linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"):
            out.append((e + "attn." + lin + ".weight", b + "attn." + lin + ".weight", "matrix"))
        for bias in ("pos_bias_u", "pos_bias_v"):
            out.append((e + "attn." + bias, b + "attn." + bias, "vector"))
        for conv in ("pointwise1", "depthwise", "pointwise2"):
            out.append((e + "conv." + conv + ".weight", b + "conv." + conv + ".weight", "kernel"))
        out.append((e + "conv.bn.weight", b + "conv.bn.weight", "vector"))
        out.append((e + "conv.bn.bias", b + "conv.bn.bias", "vector"))
    out.append(("head.ctc.weight", "ctc.weight", "kernel"))
    out.append(("head.ctc.bias", "ctc.bias", "vector"))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--matrix-type", choices=["f16", "q8_0"], default="q8_0")
    ap.add_argument("--samples", help="folder for the reference samples (held-out WAVs and the model's tokens)")
    ap.add_argument("--sample-count", type=int, default=4)
    ap.add_argument("--averaged", action="store_true", help="export the checkpoint's averaged weights (train.py --ema)")
    args = ap.parse_args()

    saved = model_lib.load_checkpoint(args.work, args.averaged, ap.error)
    hp = saved["hparams"]
    sd = {k: v.float().numpy() for k, v in saved["model"].items()}
    with open(os.path.join(args.work, "vocab.json")) as f:
        vocab = json.load(f)["vocab"]
    n_classes = saved["n_classes"]
    assert n_classes == len(vocab) + 1

    w = gguf.GGUFWriter(args.out + ".part", arch="parakeet")
    w.add_string("general.name", "Vorsaline small English CTC")
    w.add_string("stt.variant", VARIANT)
    w.add_array("general.languages", ["en"])
    p = "stt.parakeet."
    w.add_string(p + "head_kind", "ctc")
    for key in ("n_layers", "d_model", "n_heads", "d_ff", "conv_kernel", "subsampling_channels"):
        w.add_uint32(p + "encoder." + key, int(hp[key]))
    w.add_uint32(p + "encoder.subsampling_factor", 8)
    w.add_uint32(p + "encoder.pos_emb_max_len", 5000)
    w.add_bool(p + "encoder.use_bias", False)
    w.add_bool(p + "encoder.xscaling", False)
    w.add_string(p + "encoder.att_context_style", "regular")
    w.add_string(p + "encoder.conv_norm_type", "layer_norm")
    f = "stt.frontend."
    w.add_string(f + "type", "mel")
    w.add_uint32(f + "sample_rate", frontend.SAMPLE_RATE)
    w.add_uint32(f + "num_mels", frontend.NUM_MELS)
    w.add_uint32(f + "n_fft", frontend.N_FFT)
    w.add_uint32(f + "win_length", frontend.WIN_LENGTH)
    w.add_uint32(f + "hop_length", frontend.hop_of(hp))
    w.add_string(f + "window", "hann")
    w.add_string(f + "normalize", "per_feature")
    w.add_float32(f + "dither", 0.0)
    w.add_float32(f + "pre_emphasis", frontend.PRE_EMPHASIS)
    w.add_float32(f + "f_min", frontend.F_MIN)
    w.add_float32(f + "f_max", frontend.F_MAX)
    w.add_string("tokenizer.ggml.model", "bpe")
    w.add_array("tokenizer.ggml.tokens", vocab)

    # Each weight as the file stores it, so the reference runs the PyTorch model on exactly the
    # values the engine reads (after F16 rounding and Q8_0 quantisation).
    stored = {}
    quantised = set()

    def vec(name, key):  # V: F32 only
        a = np.ascontiguousarray(sd[key], dtype=np.float32)
        w.add_tensor(name, a)
        stored[key] = a

    def kernel(name, key):  # K: F16
        a = np.ascontiguousarray(sd[key], dtype=np.float16)
        w.add_tensor(name, a)
        stored[key] = a.astype(np.float32)

    def matrix(name, key):  # W: Q8_0 where rows allow it, else F16
        a = np.ascontiguousarray(sd[key], dtype=np.float32)
        if args.matrix_type == "q8_0" and a.shape[-1] % 32 == 0:
            q = gguf.quants.quantize(a, gguf.GGMLQuantizationType.Q8_0)
            w.add_tensor(name, q, raw_shape=q.shape, raw_dtype=gguf.GGMLQuantizationType.Q8_0)
            stored[key] = gguf.quants.dequantize(q, gguf.GGMLQuantizationType.Q8_0).reshape(a.shape)
            quantised.add(key)
        else:
            w.add_tensor(name, a.astype(np.float16))
            stored[key] = a.astype(np.float16).astype(np.float32)

    write = {"vector": vec, "kernel": kernel, "matrix": matrix}
    for name, key, kind in layout(hp["n_layers"]):
        write[kind](name, key)

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    os.replace(args.out + ".part", args.out)
    print(f"wrote {args.out} ({os.path.getsize(args.out) / 1e6:.2f} MB)")
    if args.samples:
        write_reference(args, saved, stored, quantised)


# The least a frame's best class must lead its second by (in log-probability) for a sample to be a
# reference: the engine's sums differ from PyTorch's by less, but not by nothing (a lead of 0.02
# between the blank and a piece has fallen the other way in the engine).
TIE_MARGIN = 0.05


def greedy_tokens(net, mel, audio, blank):
    """The greedy tokens, and the smallest lead of a frame's best class over its second."""
    wav = torch.from_numpy(audio.astype(np.float32) / 32768.0)[None, :]
    feats, frames = mel(wav, torch.tensor([len(audio)]))
    with torch.no_grad():
        logp, lens = net(feats, frames)
    frame_logp = logp[0, : lens[0]]
    top2 = frame_logp.topk(2, dim=-1).values
    lead = float((top2[:, 0] - top2[:, 1]).min())
    ids = frame_logp.argmax(-1).tolist()
    out, prev = [], -1
    for k in ids:
        if k != prev and k != blank:
            out.append(k)
        prev = k
    return out, lead


def q8_0_round_trip(x):
    """x as ggml's CPU matrix product sees it against a Q8_0 matrix: quantised in blocks of 32
    along the rows, with the scale stored as F16."""
    blocks = x.reshape(*x.shape[:-1], -1, 32)
    d = blocks.abs().amax(-1, keepdim=True) / 127.0
    inverse = torch.where(d > 0, 1.0 / d, torch.zeros_like(d))
    return (torch.round(blocks * inverse) * d.half().float()).reshape(x.shape)


def engine_rounding(net, quantised):
    """Rounds the inputs of the layers where the engine's arithmetic rounds them: to Q8_0 before a
    Q8_0 matrix, to F16 before the stem's pointwise convolutions with F16 kernels (ggml's im2col
    copies the input as F16; the first convolution, of one input channel, is summed in F32). Without
    it a near tie in an argmax can fall the other way in the engine."""
    for name, module in net.named_modules():
        if isinstance(module, torch.nn.Linear) and name + ".weight" in quantised:
            module.register_forward_pre_hook(lambda _, args: (q8_0_round_trip(args[0]),))
        elif name in ("stem.conv3", "stem.conv6"):
            module.register_forward_pre_hook(lambda _, args: (args[0].half().float(),))


def write_reference(args, saved, stored, quantised):
    """The first held-out utterances without a near tie as WAV files, with the trained model's greedy
    tokens on exactly those samples and exactly the stored weights, so a test can hold the engine to
    the PyTorch model token for token."""
    import wave
    net = model_lib.ConformerCTC(saved["hparams"], saved["n_classes"])
    weights = dict(saved["model"])
    for key, value in stored.items():
        weights[key] = torch.from_numpy(np.ascontiguousarray(value)).reshape(weights[key].shape)
    net.load_state_dict(weights)
    net.eval()
    engine_rounding(net, quantised)
    mel = frontend.LogMel(frontend.hop_of(saved["hparams"]))
    tok = bpe.Tokenizer.load(os.path.join(args.work, "vocab.json"))
    blank = saved["n_classes"] - 1
    os.makedirs(args.samples, exist_ok=True)
    _, test = data.split(data.sentences())
    entries = []
    for job in data.heldout_jobs(test):
        if len(entries) == args.sample_count:
            break
        text, audio = data.synth_job(job)
        ids, lead = greedy_tokens(net, mel, audio, blank)
        if lead < TIE_MARGIN:
            print(f"skipped as a reference (a near tie, lead {lead:.2g}): {text}")
            continue
        name = f"heldout-{len(entries):03d}.wav"
        with wave.open(os.path.join(args.samples, name), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(audio.tobytes())
        entries.append({"wav": name, "text": text, "tokens": ids, "pytorch_text": tok.decode(ids)})
    with open(os.path.join(args.samples, "reference.json"), "w") as f:
        json.dump({"model": os.path.basename(args.out), "samples": entries}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
