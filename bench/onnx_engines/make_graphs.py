#!/usr/bin/python3
"""Writes random-weight model directories with the matrix work of the published SenseVoice-Small,
GigaAM v3 CTC, Canary 1B-flash and Cohere Transcribe models for the ONNX engine benchmark. The
matrices are int8, as in the published int8 files these engines look for first; convolutions stay
float. Norms are kept (they hold the random activations in range); biases, position encodings,
batch norms and the models' other element-wise work are left out.

make_graphs.py OUT writes:
  OUT/sense_voice/ model.int8.onnx: the four tag queries before the 560-wide stacked features, 50
                   SAN-M blocks and 20 more of width 512 (fused query/key/value projection, a
                   memory convolution of kernel 11, 4 heads, a 2048-wide feed-forward) and a
                   25055-class CTC head; tokens.txt
  OUT/gigaam/      model.int8.onnx: two stride-2 convolutions of kernel 5 from 64 bands to 768,
                   16 conformer layers (16 heads, d_ff 3072, convolution kernel 31) and a
                   1025-class CTC head (the blank one past the 1024 pieces of vocab.txt)
  OUT/canary/      nemo128.onnx (a 512-point DFT as a convolution and 128 mel bands),
                   encoder-model.int8.onnx (the 256-channel stride-8 convolution stem and 32
                   FastConformer layers of width 1024 with relative-position attention, 8 heads,
                   d_ff 4096, kernel 9), decoder-model.int8.onnx (4 layers of width 1024 whose
                   states are the layers' inputs: every step projects the keys and values of all
                   earlier positions and of the encoder output again; 5248-token head), vocab.txt
  OUT/cohere/      cohere-encoder.int8.onnx (only the cross-attention keys and values of the 8
                   decoder layers, from 80 ms frames through the 1280-to-1024 bridge: the
                   published 48-block encoder is not part of this benchmark),
                   cohere-decoder.int8.onnx (8 layers of width 1024, 8 heads of 128, d_ff 4096,
                   self caches of 8 x 1 x 8 x 1024 x 128 written at the offset, 16384-token head),
                   tokens.txt

Outputs are fixed by bonuses far above the random scores: the CTC models emit a text class at even
frames and the blank at odd ones; the decoders, from position p, a text token while p < PROMPT +
TOKENS - 1 and the end token there, so every decoder run emits TOKENS tokens after its prompt.
"""
import os
import pathlib
import sys

import numpy as np
from onnx import TensorProto, numpy_helper

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from onnx_graphs import RNG, Graph, tensor  # noqa: E402

PROMPT, TOKENS, TEXT = 9, 40, 100  # decoder prompt length, tokens decoded, first text class
BONUS = 1e4
FLOAT, INT32, INT64 = TensorProto.FLOAT, TensorProto.INT32, TensorProto.INT64


def scalar(g, value, dtype=np.int64):
    return g.const(np.array(value, dtype=dtype))


def frames_of(g, x):
    """The first dimension of x as an int64 scalar."""
    return g.op("Squeeze", [g.op("Shape", [x], start=0, end=1)])


def fixed_classes(g, logits, classes, cls):
    """[n, classes] logits plus BONUS at class cls[i] of row i."""
    onehot = g.op("OneHot", [cls, g.ints(classes), g.const(np.array([0.0, BONUS], dtype=np.float32))], axis=-1)
    return g.op("Add", [logits, onehot])


def text_class(g, index, classes):
    """TEXT + index mod the text classes (never the last class)."""
    return g.op("Add", [g.op("Mod", [index, g.ints(classes - TEXT - 1)]), g.ints(TEXT)])


def ctc_logits(g, logits, classes, blank):
    """The blank at odd frames, text class TEXT + f / 2 at even frame f."""
    f = g.op("Range", [scalar(g, 0), frames_of(g, logits), scalar(g, 1)])
    odd = g.op("Equal", [g.op("Mod", [f, g.ints(2)]), g.ints(1)])
    cls = g.op("Where", [odd, g.ints(blank), text_class(g, g.op("Div", [f, g.ints(2)]), classes)])
    return fixed_classes(g, logits, classes, cls)


def next_token_logits(g, logits, positions, classes, eos):
    """From position p a text token while p < PROMPT + TOKENS - 1, the end token from there."""
    done = g.op("GreaterOrEqual", [positions, g.ints(PROMPT + TOKENS - 1)])
    return fixed_classes(g, logits, classes, g.op("Where", [done, g.ints(eos), text_class(g, positions, classes)]))


def split_heads(g, x, heads, head_dim):
    """[n, heads * head_dim] -> [heads, n, head_dim]."""
    return g.op("Transpose", [g.op("Reshape", [x, g.ints(-1, heads, head_dim)])], perm=[1, 0, 2])


def join_heads(g, x, width):
    return g.op("Reshape", [g.op("Transpose", [x], perm=[1, 0, 2]), g.ints(-1, width)])


def attend_heads(g, q, k, v, head_dim, extra=None):
    """softmax(q k^T / sqrt(head_dim) + extra) v over [heads, n, head_dim] queries and [heads, m,
    head_dim] keys and values."""
    scores = g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 2, 1])])
    if extra is not None:
        scores = g.op("Add", [scores, extra])
    scaled = g.op("Mul", [scores, scalar(g, 1.0 / np.sqrt(head_dim), np.float32)])
    return g.op("MatMul", [g.op("Softmax", [scaled], axis=-1), v])


def attention(g, q, k, v, heads, head_dim, mask=None):
    """Multi-head attention of 2-D q [n, width] over k and v [m, width]."""
    width = heads * head_dim
    o = attend_heads(g, split_heads(g, q, heads, head_dim), split_heads(g, k, heads, head_dim),
                     split_heads(g, v, heads, head_dim), head_dim, mask)
    return join_heads(g, o, width)


def depthwise(g, x, width, kernel):
    """A depthwise convolution over time of 2-D x [T, width], same length."""
    ct = g.op("Unsqueeze", [g.op("Transpose", [x]), g.ints(0)])
    w = g.weight((width, 1, kernel), 1.0 / np.sqrt(kernel))
    conv = g.op("Conv", [ct, w], group=width, pads=[kernel // 2, kernel // 2])
    return g.op("Transpose", [g.op("Squeeze", [conv, g.ints(0)])])


def swish(g, x):
    return g.op("Mul", [x, g.op("Sigmoid", [x])])


def conformer_layer(g, x, width, heads, inner, kernel, positions=None):
    """Feed-forward, self-attention (relative to `positions` [2T - 1, width] when given), the
    convolution module and feed-forward again, each on its layer norm and added back."""
    head_dim = width // heads
    x = g.ffn(x, width, inner, norm=True)
    n = g.norm(x, width)
    q, k, v = (g.matmul(n, width, width) for _ in range(3))
    if positions is None:
        att = attention(g, q, k, v, heads, head_dim)
    else:
        qh = split_heads(g, q, heads, head_dim)
        p = split_heads(g, g.matmul(positions, width, width), heads, head_dim)
        by_position = g.op("MatMul", [qh, g.op("Transpose", [p], perm=[0, 2, 1])])
        t = g.op("Shape", [x], start=0, end=1)
        by_position = g.op("Slice", [by_position, g.ints(0), t, g.ints(2)])
        att = join_heads(g, attend_heads(g, qh, split_heads(g, k, heads, head_dim), split_heads(g, v, heads, head_dim),
                                         head_dim, by_position), width)
    x = g.op("Add", [x, g.matmul(att, width, width)])
    a, b = g.ops("Split", [g.matmul(g.norm(x, width), width, 2 * width)], 2, axis=1)
    glu = g.op("Mul", [a, g.op("Sigmoid", [b])])
    x = g.op("Add", [x, g.matmul(swish(g, depthwise(g, glu, width, kernel)), width, width)])
    x = g.ffn(x, width, inner, norm=True)
    return g.norm(x, width)


def write_vocab(path, pieces):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        for i, piece in enumerate(pieces):
            f.write(f"{piece} {i}\n")


def text_pieces(specials, count):
    return specials + [f"\u2581w{i}" for i in range(len(specials), count)]


SV_WIDTH, SV_HEADS, SV_FF, SV_KERNEL, SV_BLOCKS, SV_TP_BLOCKS, SV_VOCAB, SV_IN = 512, 4, 2048, 11, 50, 20, 25055, 560


def sense_voice(out):
    g = Graph(int8=True)
    embed = g.weight((16, SV_IN), 1.0)
    tags = g.op("Concat", [g.op("Gather", [embed, "language"], axis=0), g.const(np.ones((2, SV_IN), dtype=np.float32)),
                           g.op("Gather", [embed, "text_norm"], axis=0)], axis=0)
    x = g.op("Concat", [tags, g.op("Reshape", ["x", g.ints(-1, SV_IN)])], axis=0)
    for block in range(SV_BLOCKS + SV_TP_BLOCKS):
        width = SV_IN if block == 0 else SV_WIDTH
        q, k, v = g.ops("Split", [g.matmul(g.norm(x, width), width, 3 * SV_WIDTH)], 3, axis=1)
        memory = g.op("Add", [v, depthwise(g, v, SV_WIDTH, SV_KERNEL)])
        att = g.op("Add", [g.matmul(attention(g, q, k, v, SV_HEADS, SV_WIDTH // SV_HEADS), SV_WIDTH, SV_WIDTH), memory])
        # the first block changes the width, so it has no residual
        x = att if block == 0 else g.op("Add", [x, att])
        x = g.ffn(x, SV_WIDTH, SV_FF, norm=True)
    logits = ctc_logits(g, g.matmul(g.norm(x, SV_WIDTH), SV_WIDTH, SV_VOCAB), SV_VOCAB, 0)
    rows = g.op("Add", [g.op("Cast", ["x_length"], to=INT64), g.ints(4)])
    logits = g.op("Slice", [logits, g.ints(0), rows, g.ints(0)])
    g.op("Unsqueeze", [logits, g.ints(0)], "logits")
    meta = {"comment": "SenseVoiceSmall", "vocab_size": str(SV_VOCAB), "blank_id": "0", "lfr_window_size": "7",
            "lfr_window_shift": "6", "normalize_samples": "0", "with_itn": "14", "without_itn": "15",
            "neg_mean": ",".join(["-8.0"] * SV_IN), "inv_stddev": ",".join(["0.25"] * SV_IN)}
    g.save("sense_voice", [tensor("x", FLOAT, [1, "T", SV_IN]), tensor("x_length", INT32, [1]),
                           tensor("language", INT32, [1]), tensor("text_norm", INT32, [1])],
           [tensor("logits", FLOAT, [1, "F", SV_VOCAB])], os.path.join(out, "model.int8.onnx"), meta)
    write_vocab(os.path.join(out, "tokens.txt"), text_pieces(["<blank>", "<s>", "</s>"], SV_VOCAB))


GIGA_WIDTH, GIGA_HEADS, GIGA_FF, GIGA_KERNEL, GIGA_LAYERS, GIGA_PIECES = 768, 16, 3072, 31, 16, 1024


def gigaam(out):
    g = Graph(int8=True)
    x = "features"
    for channels in (64, GIGA_WIDTH):
        w = g.weight((GIGA_WIDTH, channels, 5), 1.0 / np.sqrt(5 * channels))
        x = g.op("Relu", [g.op("Conv", [x, w], strides=[2], pads=[2, 2])])
    x = g.op("Transpose", [g.op("Squeeze", [x, g.ints(0)])])
    for _ in range(GIGA_LAYERS):
        x = conformer_layer(g, x, GIGA_WIDTH, GIGA_HEADS, GIGA_FF, GIGA_KERNEL)
    classes = GIGA_PIECES + 1
    logits = ctc_logits(g, g.matmul(x, GIGA_WIDTH, classes), classes, GIGA_PIECES)
    g.op("Unsqueeze", [logits, g.ints(0)], "log_probs")
    g.save("gigaam", [tensor("features", FLOAT, [1, 64, "F"]), tensor("feature_lengths", INT64, [1])],
           [tensor("log_probs", FLOAT, [1, "T", classes])], os.path.join(out, "model.int8.onnx"))
    write_vocab(os.path.join(out, "vocab.txt"), text_pieces(["<unk>"], GIGA_PIECES))


CANARY_WIDTH, CANARY_HEADS, CANARY_FF, CANARY_KERNEL, CANARY_LAYERS, CANARY_STEM = 1024, 8, 4096, 9, 32, 256
CANARY_DEC_LAYERS, CANARY_VOCAB, CANARY_MELS, CANARY_MAX_FRAMES = 4, 5248, 128, 1024
CANARY_SPECIALS = ["<unk>", "<pad>", "<|startofcontext|>", "<|endoftext|>", "<|startoftranscript|>",
                   "<|emo:undefined|>", "<|en|>", "<|de|>", "<|pnc|>", "<|nopnc|>", "<|itn|>", "<|noitn|>",
                   "<|notimestamp|>", "<|nodiarize|>"]
CANARY_EOS = CANARY_SPECIALS.index("<|endoftext|>")


def canary_preprocessor(path):
    g = Graph()
    n_fft, bins, hop = 512, 257, 160
    t = np.arange(n_fft)
    k = np.arange(bins)[:, None]
    window = 0.5 - 0.5 * np.cos(2 * np.pi * t / n_fft)
    dft = np.concatenate([np.cos(2 * np.pi * k * t / n_fft), -np.sin(2 * np.pi * k * t / n_fft)]) * window
    wave = g.op("Unsqueeze", ["waveforms", g.ints(1)])
    spectrum = g.op("Conv", [wave, g.const(dft[:, None, :].astype(np.float32))], strides=[hop],
                    pads=[n_fft // 2, n_fft // 2])
    re, im = g.ops("Split", [spectrum], 2, axis=1)
    power = g.op("Add", [g.op("Mul", [re, re]), g.op("Mul", [im, im])])
    bands = g.const((np.abs(RNG.standard_normal((CANARY_MELS, bins))) / bins).astype(np.float32))
    logmel = g.op("Log", [g.op("Add", [g.op("MatMul", [bands, power]), scalar(g, 1e-5, np.float32)])])
    g.op("Sub", [logmel, g.op("ReduceMean", [logmel], axes=[2])], "features")
    g.op("Add", [g.op("Div", ["waveforms_lens", g.ints(hop)]), g.ints(1)], "features_lens")
    g.save("nemo128", [tensor("waveforms", FLOAT, [1, "N"]), tensor("waveforms_lens", INT64, [1])],
           [tensor("features", FLOAT, [1, CANARY_MELS, "F"]), tensor("features_lens", INT64, [1])], path)


def sinusoids(positions, width):
    """[len(positions), width] sine and cosine position codes."""
    freq = np.exp(-np.log(10000.0) * np.arange(0, width, 2) / width)
    table = np.zeros((len(positions), width), dtype=np.float32)
    table[:, 0::2], table[:, 1::2] = np.sin(positions[:, None] * freq), np.cos(positions[:, None] * freq)
    return table


def canary_encoder(path):
    g = Graph(int8=True)
    c, width = CANARY_STEM, CANARY_WIDTH
    x = g.op("Unsqueeze", [g.op("Transpose", ["audio_signal"], perm=[0, 2, 1]), g.ints(1)])
    x = g.op("Relu", [g.op("Conv", [x, g.weight((c, 1, 3, 3), 1.0 / 3)], strides=[2, 2], pads=[1, 1, 1, 1])])
    for _ in range(2):
        x = g.op("Conv", [x, g.weight((c, 1, 3, 3), 1.0 / 3)], group=c, strides=[2, 2], pads=[1, 1, 1, 1])
        x = g.op("Relu", [g.op("Conv", [x, g.weight((c, c, 1, 1), 1.0 / np.sqrt(c))])])
    x = g.matmul(g.op("Reshape", [g.op("Transpose", [x], perm=[0, 2, 1, 3]), g.ints(-1, c * CANARY_MELS // 8)]),
                 c * CANARY_MELS // 8, width)
    # the codes of relative positions T - 1 down to 1 - T
    t = g.op("Shape", [x], start=0, end=1)
    table = g.const(sinusoids(np.arange(CANARY_MAX_FRAMES - 1, -CANARY_MAX_FRAMES, -1), width))
    positions = g.op("Slice", [table, g.op("Sub", [g.ints(CANARY_MAX_FRAMES), t]),
                               g.op("Add", [g.ints(CANARY_MAX_FRAMES - 1), t]), g.ints(0)])
    for _ in range(CANARY_LAYERS):
        x = conformer_layer(g, x, width, CANARY_HEADS, CANARY_FF, CANARY_KERNEL, positions)
    g.op("Unsqueeze", [x, g.ints(0)], "encoder_embeddings")
    g.op("ConstantOfShape", [g.op("Concat", [g.ints(1), t], axis=0)], "encoder_mask",
         value=numpy_helper.from_array(np.array([1], dtype=np.int64)))
    g.save("canary_encoder", [tensor("audio_signal", FLOAT, [1, CANARY_MELS, "F"]), tensor("length", INT64, [1])],
           [tensor("encoder_embeddings", FLOAT, [1, "T", width]), tensor("encoder_mask", INT64, [1, "T"])], path)


def causal_mask(g, positions, keys):
    """[P, keys] additive mask: key j is hidden from the query at position p when j > p."""
    j = g.op("Range", [scalar(g, 0), keys, scalar(g, 1)])
    later = g.op("Greater", [g.op("Unsqueeze", [j, g.ints(0)]), g.op("Unsqueeze", [positions, g.ints(1)])])
    return g.op("Where", [later, scalar(g, -1e9, np.float32), scalar(g, 0, np.float32)])


def embedded(g, ids, positions, vocab, width):
    """Token embeddings plus the position codes, normed."""
    x = g.op("Add", [g.op("Gather", [g.weight((vocab, width), 1.0), ids], axis=0),
                     g.op("Gather", [g.const(sinusoids(np.arange(1024), width)), positions], axis=0)])
    return g.norm(x, width)


def canary_decoder(path):
    g = Graph(int8=True)
    width, heads, layers, vocab = CANARY_WIDTH, CANARY_HEADS, CANARY_DEC_LAYERS, CANARY_VOCAB
    head_dim = width // heads
    ids = g.op("Reshape", ["input_ids", g.ints(-1)])
    past = g.op("Squeeze", [g.op("Shape", ["decoder_mems"], start=2, end=3)])
    total = g.op("Add", [past, g.op("Squeeze", [g.op("Shape", [ids])])])
    positions = g.op("Range", [past, total, scalar(g, 1)])
    x = embedded(g, ids, positions, vocab, width)
    mask = causal_mask(g, positions, total)
    memory = g.op("Reshape", ["encoder_embeddings", g.ints(-1, width)])
    hidden_mask = g.op("Mul", [g.op("Sub", [g.op("Cast", ["encoder_mask"], to=FLOAT),
                                            scalar(g, 1, np.float32)]),
                               scalar(g, 1e9, np.float32)])
    states = []
    for i in range(layers + 1):
        kept = g.op("Reshape", [g.op("Gather", ["decoder_mems", scalar(g, i)], axis=0),
                                g.ints(-1, width)])
        states.append(g.op("Concat", [kept, x], axis=0))
        if i == layers:
            break
        keys = g.norm(states[-1], width)
        q = g.matmul(g.norm(x, width), width, width)
        att = attention(g, q, g.matmul(keys, width, width), g.matmul(keys, width, width), heads, head_dim, mask)
        x = g.op("Add", [x, g.matmul(att, width, width)])
        q = g.matmul(g.norm(x, width), width, width)
        att = attention(g, q, g.matmul(memory, width, width), g.matmul(memory, width, width), heads, head_dim,
                        hidden_mask)
        x = g.op("Add", [x, g.matmul(att, width, width)])
        x = g.ffn(x, width, CANARY_FF, norm=True)
    g.op("Concat", [g.op("Unsqueeze", [s, g.ints(0, 1)]) for s in states], "decoder_hidden_states", axis=0)
    logits = next_token_logits(g, g.matmul(g.norm(x, width), width, vocab), positions, vocab, CANARY_EOS)
    g.op("Unsqueeze", [logits, g.ints(0)], "logits")
    g.save("canary_decoder",
           [tensor("input_ids", INT64, [1, "P"]), tensor("encoder_embeddings", FLOAT, [1, "T", width]),
            tensor("encoder_mask", INT64, [1, "T"]), tensor("decoder_mems", FLOAT, [layers + 1, 1, "S", width])],
           [tensor("logits", FLOAT, [1, "P", vocab]),
            tensor("decoder_hidden_states", FLOAT, [layers + 1, 1, "R", width])], path)


def canary(out):
    canary_preprocessor(os.path.join(out, "nemo128.onnx"))
    canary_encoder(os.path.join(out, "encoder-model.int8.onnx"))
    canary_decoder(os.path.join(out, "decoder-model.int8.onnx"))
    write_vocab(os.path.join(out, "vocab.txt"), text_pieces(CANARY_SPECIALS, CANARY_VOCAB))


COHERE_WIDTH, COHERE_HEADS, COHERE_FF, COHERE_LAYERS, COHERE_VOCAB = 1024, 8, 4096, 8, 16384
COHERE_ENCODER_WIDTH, COHERE_FRAME, COHERE_POSITIONS = 1280, 1280, 1024
COHERE_SPECIALS = ["<unk>", "<|startofcontext|>", "<|startoftranscript|>", "<|endoftext|>", "<|emo:undefined|>",
                   "<|en|>", "<|de|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
COHERE_EOS = COHERE_SPECIALS.index("<|endoftext|>")


def cohere_encoder(path):
    g = Graph(int8=True)
    width, heads = COHERE_WIDTH, COHERE_HEADS
    n = g.op("Shape", ["audio"], start=1, end=2)
    frame = g.ints(COHERE_FRAME)
    short = g.op("Mod", [g.op("Sub", [frame, g.op("Mod", [n, frame])]), frame])
    padded = g.op("Pad", ["audio", g.op("Concat", [g.ints(0, 0, 0), short], axis=0)])
    x = g.matmul(g.op("Reshape", [padded, g.ints(-1, COHERE_FRAME)]), COHERE_FRAME, COHERE_ENCODER_WIDTH)
    x = g.matmul(g.norm(x, COHERE_ENCODER_WIDTH), COHERE_ENCODER_WIDTH, width)
    for kind in ("k", "v"):
        per_layer = [g.op("Unsqueeze", [split_heads(g, g.matmul(x, width, width), heads, width // heads), g.ints(0, 1)])
                     for _ in range(COHERE_LAYERS)]
        g.op("Concat", per_layer, f"n_layer_cross_{kind}", axis=0)
    cross = [COHERE_LAYERS, 1, heads, "T", width // heads]
    g.save("cohere_encoder", [tensor("audio", FLOAT, [1, "N"])],
           [tensor("n_layer_cross_k", FLOAT, cross), tensor("n_layer_cross_v", FLOAT, cross)], path)


def cohere_decoder(path):
    g = Graph(int8=True)
    width, heads, layers, vocab = COHERE_WIDTH, COHERE_HEADS, COHERE_LAYERS, COHERE_VOCAB
    head_dim = width // heads
    ids = g.op("Reshape", ["tokens", g.ints(-1)])
    fed = g.op("Shape", [ids])
    count = g.op("Squeeze", [fed])
    positions = g.op("Range", ["offset", g.op("Add", ["offset", count]), scalar(g, 1)])
    x = embedded(g, ids, positions, vocab, width)
    # The fed tokens see the cached positions before the offset, and one another causally.
    cached = causal_mask(g, g.op("Reshape", [g.op("Sub", ["offset", scalar(g, 1)]), g.ints(1)]),
                         scalar(g, COHERE_POSITIONS))
    among = causal_mask(g, g.op("Range", [scalar(g, 0), count, scalar(g, 1)]), count)
    parts = g.op("Concat", [g.ints(COHERE_POSITIONS), fed], axis=0)
    scale = scalar(g, 1.0 / np.sqrt(head_dim), np.float32)
    caches = {"k": "in_n_layer_self_k_cache", "v": "in_n_layer_self_v_cache"}
    written = {"k": [], "v": []}
    for i in range(layers):
        n = g.norm(x, width)
        q = split_heads(g, g.matmul(n, width, width), heads, head_dim)
        new, old = {}, {}
        for kind in ("k", "v"):
            new[kind] = split_heads(g, g.matmul(n, width, width), heads, head_dim)
            written[kind].append(g.op("Unsqueeze", [new[kind], g.ints(0)]))
            picked = g.op("Gather", [caches[kind], scalar(g, i)], axis=0)
            old[kind] = g.op("Reshape", [picked, g.ints(heads, COHERE_POSITIONS, head_dim)])
        scores = [g.op("Add", [g.op("MatMul", [q, g.op("Transpose", [keys], perm=[0, 2, 1])]), mask])
                  for keys, mask in ((old["k"], cached), (new["k"], among))]
        probs = g.op("Softmax", [g.op("Mul", [g.op("Concat", scores, axis=2), scale])], axis=-1)
        p_old, p_new = g.ops("Split", [probs, parts], 2, axis=2)
        att = g.op("Add", [g.op("MatMul", [p_old, old["v"]]), g.op("MatMul", [p_new, new["v"]])])
        x = g.op("Add", [x, g.matmul(join_heads(g, att, width), width, width)])
        q = split_heads(g, g.matmul(g.norm(x, width), width, width), heads, head_dim)
        cross = [g.op("Reshape", [g.op("Gather", [f"n_layer_cross_{kind}", scalar(g, i)], axis=0),
                                  g.ints(heads, -1, head_dim)]) for kind in ("k", "v")]
        att = join_heads(g, attend_heads(g, q, cross[0], cross[1], head_dim), width)
        x = g.op("Add", [x, g.matmul(att, width, width)])
        x = g.ffn(x, width, COHERE_FF, norm=True)
    # every layer's new keys and values written at (layer, 0, head, position)
    grid = g.op("Concat", [g.ints(layers, heads), fed, g.ints(1)], axis=0)
    index = [g.op("Expand", [g.const(np.arange(layers, dtype=np.int64).reshape(layers, 1, 1, 1)), grid]),
             g.op("Expand", [g.const(np.zeros((1, 1, 1, 1), dtype=np.int64)), grid]),
             g.op("Expand", [g.const(np.arange(heads, dtype=np.int64).reshape(1, heads, 1, 1)), grid]),
             g.op("Expand", [g.op("Reshape", [positions, g.ints(1, 1, -1, 1)]), grid])]
    at = g.op("Concat", index, axis=3)
    for kind in ("k", "v"):
        g.op("ScatterND", [caches[kind], at, g.op("Concat", written[kind], axis=0)], f"out_n_layer_self_{kind}_cache")
    logits = next_token_logits(g, g.matmul(g.norm(x, width), width, vocab), positions, vocab, COHERE_EOS)
    g.op("Unsqueeze", [logits, g.ints(0)], "logits")
    cache = [layers, 1, heads, COHERE_POSITIONS, head_dim]
    cross = [layers, 1, heads, "T", head_dim]
    g.save("cohere_decoder",
           [tensor("tokens", INT64, [1, "P"]), tensor("in_n_layer_self_k_cache", FLOAT, cache),
            tensor("in_n_layer_self_v_cache", FLOAT, cache), tensor("n_layer_cross_k", FLOAT, cross),
            tensor("n_layer_cross_v", FLOAT, cross), tensor("offset", INT64, [])],
           [tensor("logits", FLOAT, [1, "P", vocab]), tensor("out_n_layer_self_k_cache", FLOAT, cache),
            tensor("out_n_layer_self_v_cache", FLOAT, cache)], path)


def cohere(out):
    cohere_encoder(os.path.join(out, "cohere-encoder.int8.onnx"))
    cohere_decoder(os.path.join(out, "cohere-decoder.int8.onnx"))
    write_vocab(os.path.join(out, "tokens.txt"), text_pieces(COHERE_SPECIALS, COHERE_VOCAB))


def main(out):
    sense_voice(os.path.join(out, "sense_voice"))
    gigaam(os.path.join(out, "gigaam"))
    canary(os.path.join(out, "canary"))
    cohere(os.path.join(out, "cohere"))


if __name__ == "__main__":
    main(sys.argv[1])
