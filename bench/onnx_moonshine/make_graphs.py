#!/usr/bin/python3
"""Writes random-weight Moonshine graphs with the matrix work of the published base model for the
engine benchmark.

make_graphs.py OUT writes:
  OUT/base/       encoder_model.onnx (a 400-sample frame projection and 8 layers of width 416 with
                  self-attention and a 1664-wide feed-forward), decoder_model_merged.onnx (8 layers:
                  cached self-attention, cross-attention whose keys and values the first run
                  computes, feed-forward; tied 32768-token output) and tokenizer.json
  OUT/streaming/  the five streaming components at the same width (a frontend convolution per 80 ms
                  chunk, an 8-layer windowed encoder, an adapter, the cross K/V projection of 8
                  layers and an 8-layer decoder step), streaming_config.json and tokenizer.bin

The logits carry a large bonus on (previous token mod 1000) + 3, so every run decodes to its cap and
the engine and the bare runtime loop do the same number of steps.
"""
import json
import os
import pathlib
import sys

import numpy as np
from onnx import TensorProto, helper

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from onnx_graphs import Graph, tensor  # noqa: E402

WIDTH, HEADS, HEAD_DIM, LAYERS, FFN, VOCAB, FRAME = 416, 8, 52, 8, 1664, 32768, 400


def encoder_layers(g, x2d):
    for _ in range(LAYERS):
        q, k, v = (g.matmul(x2d, WIDTH, WIDTH) for _ in range(3))
        x2d = g.op("Add", [x2d, g.matmul(g.attend(q, k, v, WIDTH), WIDTH, WIDTH)])
        x2d = g.ffn(x2d, WIDTH, FFN)
    return x2d


def cycling_logits(g, x, prev, out, shape):
    """Tied output projection plus the bonus that fixes the next token."""
    scores = g.op("Gemm", [x, g.embed], transB=1)
    nxt = g.op("Add", [g.op("Mod", [prev, g.const(np.array([1000], dtype=np.int64))]), g.const(np.array([3], dtype=np.int64))])
    bonus = g.op("OneHot", [nxt, g.const(np.array([VOCAB], dtype=np.int64)), g.const(np.array([0.0, 1e4], dtype=np.float32))],
                 axis=-1)
    return g.op("Reshape", [g.op("Add", [scores, bonus]), g.const(np.array(shape, dtype=np.int64))], out)


def base_encoder(path):
    g = Graph()
    frames = g.op("Reshape", ["input_values", g.const(np.array([-1, FRAME], dtype=np.int64))])
    x = encoder_layers(g, g.matmul(frames, FRAME, WIDTH))
    g.op("Reshape", [x, g.const(np.array([1, -1, WIDTH], dtype=np.int64))], "last_hidden_state")
    g.save("encoder_model", [tensor("input_values", TensorProto.FLOAT, [1, "N"])],
           [tensor("last_hidden_state", TensorProto.FLOAT, [1, "F", WIDTH])], path)


def base_decoder(path):
    g = Graph()
    g.embed = g.weight((VOCAB, WIDTH), 0.05)
    flat = g.const(np.array([-1], dtype=np.int64))
    rows = g.const(np.array([-1, WIDTH], dtype=np.int64))
    heads = g.const(np.array([-1, HEADS, 1, HEAD_DIM], dtype=np.int64))
    prev = g.op("Reshape", ["input_ids", flat])
    x = g.op("Gather", [g.embed, prev], axis=0)
    hidden = g.op("Reshape", ["encoder_hidden_states", rows])
    inputs = [tensor("input_ids", TensorProto.INT64, [1, 1]),
              tensor("encoder_hidden_states", TensorProto.FLOAT, [1, "F", WIDTH]),
              tensor("use_cache_branch", TensorProto.BOOL, [1])]
    outputs = []
    for i in range(LAYERS):
        names = {(kind, kv): f"{i}.{kind}.{kv}" for kind in ("decoder", "encoder") for kv in ("key", "value")}
        for (kind, kv), n in names.items():
            inputs.append(tensor(f"past_key_values.{n}", TensorProto.FLOAT, ["P" if kind == "decoder" else "E", HEADS, 1, HEAD_DIM]))
        q = g.matmul(x, WIDTH, WIDTH)
        cache = {}
        for kv in ("key", "value"):
            new = g.op("Reshape", [g.matmul(x, WIDTH, WIDTH), heads])
            cache[kv] = g.op("Concat", [f"past_key_values.{i}.decoder.{kv}", new], f"present.{i}.decoder.{kv}", axis=0)
        attended = g.attend(q, g.op("Reshape", [cache["key"], rows]), g.op("Reshape", [cache["value"], rows]), WIDTH)
        x = g.op("Add", [x, g.matmul(attended, WIDTH, WIDTH)])
        # cross-attention keys and values: computed by the first run, passed through by cached ones
        then_nodes, else_nodes, then_out, else_out = [], [], [], []
        for kv in ("key", "value"):
            then_nodes.append(helper.make_node("Identity", [f"past_key_values.{i}.encoder.{kv}"], [f"kept_{i}_{kv}"]))
            w = g.weight((WIDTH, WIDTH))
            else_nodes += [helper.make_node("MatMul", [hidden, w], [f"proj_{i}_{kv}"]),
                           helper.make_node("Reshape", [f"proj_{i}_{kv}", heads], [f"made_{i}_{kv}"])]
            then_out.append(tensor(f"kept_{i}_{kv}", TensorProto.FLOAT, None))
            else_out.append(tensor(f"made_{i}_{kv}", TensorProto.FLOAT, None))
        g.nodes.append(helper.make_node(
            "If", ["use_cache_branch"], [f"present.{i}.encoder.key", f"present.{i}.encoder.value"],
            then_branch=helper.make_graph(then_nodes, f"keep{i}", [], then_out),
            else_branch=helper.make_graph(else_nodes, f"make{i}", [], else_out)))
        q2 = g.matmul(x, WIDTH, WIDTH)
        ck = g.op("Reshape", [f"present.{i}.encoder.key", rows])
        cv = g.op("Reshape", [f"present.{i}.encoder.value", rows])
        x = g.op("Add", [x, g.matmul(g.attend(q2, ck, cv, WIDTH), WIDTH, WIDTH)])
        x = g.ffn(x, WIDTH, FFN)
        for (kind, kv), n in names.items():
            outputs.append(tensor(f"present.{n}", TensorProto.FLOAT, ["Q" if kind == "decoder" else "E", HEADS, 1, HEAD_DIM]))
    cycling_logits(g, x, prev, "logits", [1, 1, VOCAB])
    g.save("decoder_model_merged", inputs, [tensor("logits", TensorProto.FLOAT, [1, 1, VOCAB])] + outputs, path)


def tokens():
    return ["<unk>", "<s>", "</s>"] + [f"\u2581t{i}" for i in range(3, VOCAB)]


def base(out):
    base_encoder(os.path.join(out, "encoder_model.onnx"))
    base_decoder(os.path.join(out, "decoder_model_merged.onnx"))
    vocab = {t: i for i, t in enumerate(tokens())}
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump({"added_tokens": [{"id": i, "special": True} for i in range(3)], "model": {"vocab": vocab}}, f)


C1 = 2 * WIDTH
FRAMES_PER_CHUNK = 4  # 20 ms frames of an 80 ms chunk


def st_frontend(path):
    g = Graph()
    joined = g.op("Concat", ["sample_buffer", "audio_chunk"], axis=1)
    # frames of 320 samples from the chunk padded to 1280 (the last chunk may be short)
    pad = g.op("Sub", [g.const(np.array([1280], dtype=np.int64)), g.op("Shape", ["audio_chunk"], start=1, end=2)])
    pads = g.op("Concat", [g.const(np.array([0, 0, 0], dtype=np.int64)), pad], axis=0)
    chunk = g.op("Pad", ["audio_chunk", pads])
    frames = g.op("Reshape", [chunk, g.const(np.array([FRAMES_PER_CHUNK, 320], dtype=np.int64))])
    h1 = g.op("Relu", [g.matmul(frames, 320, WIDTH)])
    # the convolution states: the last four steps of each stage
    conv1 = g.op("Reshape", ["conv1_buffer", g.const(np.array([WIDTH, 4], dtype=np.int64))])
    steps1 = g.op("Concat", [g.op("Transpose", [conv1]), h1], axis=0)
    h2 = g.op("Relu", [g.matmul(steps1, WIDTH, C1)])
    tail2 = g.op("Slice", [h2, g.const(np.array([-4], dtype=np.int64)), g.const(np.array([1 << 30], dtype=np.int64)),
                           g.const(np.array([0], dtype=np.int64))])
    conv2 = g.op("Reshape", ["conv2_buffer", g.const(np.array([C1, 4], dtype=np.int64))])
    steps2 = g.op("Concat", [g.op("Transpose", [conv2]), tail2], axis=0)
    h3 = g.op("Slice", [g.matmul(steps2, C1, WIDTH), g.const(np.array([-FRAMES_PER_CHUNK], dtype=np.int64)),
                        g.const(np.array([1 << 30], dtype=np.int64)), g.const(np.array([0], dtype=np.int64))])
    g.op("Reshape", [h3, g.const(np.array([1, -1, WIDTH], dtype=np.int64))], "features")
    g.op("Slice", [joined, g.const(np.array([-79], dtype=np.int64)), g.const(np.array([1 << 30], dtype=np.int64)),
                   g.const(np.array([1], dtype=np.int64))], "sample_buffer_out")
    g.op("Add", ["sample_len", g.op("Shape", ["audio_chunk"], start=1, end=2)], "sample_len_out")
    last1 = g.op("Slice", [h1, g.const(np.array([-4], dtype=np.int64)), g.const(np.array([1 << 30], dtype=np.int64)),
                           g.const(np.array([0], dtype=np.int64))])
    g.op("Reshape", [g.op("Transpose", [last1]), g.const(np.array([1, WIDTH, 4], dtype=np.int64))], "conv1_buffer_out")
    g.op("Reshape", [g.op("Transpose", [tail2]), g.const(np.array([1, C1, 4], dtype=np.int64))], "conv2_buffer_out")
    g.op("Add", ["frame_count", g.const(np.array([FRAMES_PER_CHUNK], dtype=np.int64))], "frame_count_out")
    g.save("frontend",
           [tensor("audio_chunk", TensorProto.FLOAT, [1, "n"]), tensor("sample_buffer", TensorProto.FLOAT, [1, 79]),
            tensor("sample_len", TensorProto.INT64, [1]), tensor("conv1_buffer", TensorProto.FLOAT, [1, WIDTH, 4]),
            tensor("conv2_buffer", TensorProto.FLOAT, [1, C1, 4]), tensor("frame_count", TensorProto.INT64, [1])],
           [tensor("features", TensorProto.FLOAT, [1, FRAMES_PER_CHUNK, WIDTH]),
            tensor("sample_buffer_out", TensorProto.FLOAT, [1, 79]), tensor("sample_len_out", TensorProto.INT64, [1]),
            tensor("conv1_buffer_out", TensorProto.FLOAT, [1, WIDTH, 4]),
            tensor("conv2_buffer_out", TensorProto.FLOAT, [1, C1, 4]), tensor("frame_count_out", TensorProto.INT64, [1])],
           path)


def st_encoder(path):
    g = Graph()
    x = encoder_layers(g, g.op("Reshape", ["features", g.const(np.array([-1, WIDTH], dtype=np.int64))]))
    g.op("Reshape", [x, g.const(np.array([1, -1, WIDTH], dtype=np.int64))], "encoded")
    g.save("encoder", [tensor("features", TensorProto.FLOAT, [1, "W", WIDTH])],
           [tensor("encoded", TensorProto.FLOAT, [1, "W", WIDTH])], path)


def st_adapter(path):
    g = Graph()
    x = g.op("Reshape", ["encoded", g.const(np.array([-1, WIDTH], dtype=np.int64))])
    pos = g.op("Cast", ["pos_offset"], to=TensorProto.FLOAT)
    x = g.op("Add", [g.matmul(x, WIDTH, WIDTH), g.op("Mul", [pos, g.const(np.array([0.0], dtype=np.float32))])])
    g.op("Reshape", [x, g.const(np.array([1, -1, WIDTH], dtype=np.int64))], "memory")
    g.save("adapter", [tensor("encoded", TensorProto.FLOAT, [1, "T", WIDTH]), tensor("pos_offset", TensorProto.INT64, [1])],
           [tensor("memory", TensorProto.FLOAT, [1, "T", WIDTH])], path)


def st_cross_kv(path):
    g = Graph()
    m = g.op("Reshape", ["memory", g.const(np.array([-1, WIDTH], dtype=np.int64))])
    shape = g.const(np.array([1, -1, HEADS, HEAD_DIM], dtype=np.int64))
    for kv in ("k", "v"):
        # per layer [1, heads, M, head_dim], stacked to [layers, 1, heads, M, head_dim]
        layers = [g.op("Transpose", [g.op("Reshape", [g.matmul(m, WIDTH, WIDTH), shape])], perm=[0, 2, 1, 3])
                  for _ in range(LAYERS)]
        stacked = g.op("Concat", layers, axis=0)
        g.op("Unsqueeze", [stacked, g.const(np.array([1], dtype=np.int64))], f"{kv}_cross")
    cache = [LAYERS, 1, HEADS, "M", HEAD_DIM]
    g.save("cross_kv", [tensor("memory", TensorProto.FLOAT, [1, "M", WIDTH])],
           [tensor("k_cross", TensorProto.FLOAT, cache), tensor("v_cross", TensorProto.FLOAT, cache)], path)


def st_decoder(path):
    g = Graph()
    g.embed = g.weight((VOCAB, WIDTH), 0.05)
    flat = g.const(np.array([-1], dtype=np.int64))
    rows = g.const(np.array([-1, WIDTH], dtype=np.int64))
    step = g.const(np.array([1, HEADS, 1, HEAD_DIM], dtype=np.int64))
    prev = g.op("Reshape", ["token", flat])
    x = g.op("Gather", [g.embed, prev], axis=0)
    selves = {"k": [], "v": []}
    for i in range(LAYERS):
        at = [g.const(np.array([i], dtype=np.int64)), g.const(np.array([i + 1], dtype=np.int64)),
              g.const(np.array([0], dtype=np.int64))]
        def layer(name):
            # [1, 1, heads, len, head_dim] of layer i -> [len, width]
            part = g.op("Squeeze", [g.op("Slice", [name] + at), g.const(np.array([0, 1], dtype=np.int64))])
            return g.op("Reshape", [g.op("Transpose", [part], perm=[1, 0, 2]), rows])
        q = g.matmul(x, WIDTH, WIDTH)
        grown = {}
        for kv, name in (("k", "k_self"), ("v", "v_self")):
            new = g.op("Reshape", [g.matmul(x, WIDTH, WIDTH), step])
            past = g.op("Squeeze", [g.op("Slice", [name] + at), g.const(np.array([0], dtype=np.int64))])
            grown[kv] = g.op("Concat", [past, new], axis=2)
            selves[kv].append(grown[kv])
        k2d = g.op("Reshape", [g.op("Transpose", [g.op("Squeeze", [grown["k"], g.const(np.array([0], dtype=np.int64))])],
                                                 perm=[1, 0, 2]), rows])
        v2d = g.op("Reshape", [g.op("Transpose", [g.op("Squeeze", [grown["v"], g.const(np.array([0], dtype=np.int64))])],
                                                 perm=[1, 0, 2]), rows])
        x = g.op("Add", [x, g.matmul(g.attend(q, k2d, v2d, WIDTH), WIDTH, WIDTH)])
        q2 = g.matmul(x, WIDTH, WIDTH)
        x = g.op("Add", [x, g.matmul(g.attend(q2, layer("out_k_cross"), layer("out_v_cross"), WIDTH), WIDTH, WIDTH)])
        x = g.ffn(x, WIDTH, FFN)
    for kv in ("k", "v"):
        stacked = g.op("Concat", selves[kv], axis=0)
        g.op("Unsqueeze", [stacked, g.const(np.array([1], dtype=np.int64))], f"out_{kv}_self")
    cycling_logits(g, x, prev, "logits", [1, 1, VOCAB])
    cache = [LAYERS, 1, HEADS, "S", HEAD_DIM]
    cross = [LAYERS, 1, HEADS, "C", HEAD_DIM]
    g.save("decoder_kv",
           [tensor("token", TensorProto.INT64, [1, 1]), tensor("k_self", TensorProto.FLOAT, cache),
            tensor("v_self", TensorProto.FLOAT, cache), tensor("out_k_cross", TensorProto.FLOAT, cross),
            tensor("out_v_cross", TensorProto.FLOAT, cross)],
           [tensor("logits", TensorProto.FLOAT, [1, 1, VOCAB]),
            tensor("out_k_self", TensorProto.FLOAT, [LAYERS, 1, HEADS, "S1", HEAD_DIM]),
            tensor("out_v_self", TensorProto.FLOAT, [LAYERS, 1, HEADS, "S1", HEAD_DIM])], path)


def streaming(out):
    st_frontend(os.path.join(out, "frontend.onnx"))
    st_encoder(os.path.join(out, "encoder.onnx"))
    st_adapter(os.path.join(out, "adapter.onnx"))
    st_cross_kv(os.path.join(out, "cross_kv.onnx"))
    st_decoder(os.path.join(out, "decoder_kv.onnx"))
    config = {"encoder_dim": WIDTH, "decoder_dim": WIDTH, "depth": LAYERS, "nheads": HEADS, "head_dim": HEAD_DIM,
              "vocab_size": VOCAB, "bos_id": 1, "eos_id": 2, "frame_len": 320, "total_lookahead": 0,
              "d_model_frontend": WIDTH, "c1": C1, "c2": WIDTH}
    with open(os.path.join(out, "streaming_config.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(out, "tokenizer.bin"), "wb") as f:
        for t in tokens():
            b = t.encode()
            f.write(bytes([len(b)]) + b)


def main(out):
    base(os.path.join(out, "base"))
    streaming(os.path.join(out, "streaming"))


if __name__ == "__main__":
    main(sys.argv[1])
