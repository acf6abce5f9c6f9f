#!/usr/bin/python3
"""Writes small ONNX graphs with known outputs for the ONNX engine tests and benchmarks.

make_fixtures.py OUT writes:
  OUT/parakeet/       a Parakeet model directory (nemo128.onnx, encoder-model.onnx,
                      decoder_joint-model.onnx, vocab.txt)
  OUT/parakeet_parts/ replacement files that break one thing each
  OUT/session/        graphs for the session layer (custom metadata, matrix products)

The Parakeet graphs are a toy transducer: the preprocessor passes each sample through as one
"feature frame", the encoder outputs two channels per frame (the value and its negation), and the
joint picks its token from channel 0 of the frame:
  v < 100        token v, unless the first state already holds v (then blank)
  100 <= v < 200 token v - 100 always (the per-frame emission cap ends it)
  200 <= v < 300 token previous+1, unless the state holds v
  300 <= v < 400 tokens v - 300 and v - 299 tie; the later one must win
Output state 1 carries the frame value + 1 (so the zero initial state matches no value); the joint also appends two large duration logits that
must be ignored.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]
VOCAB = ["\u2581hello", "\u2581world", ",", ".", "\u2581New", "York", "\u2581is", "\u2581big!", "\u2581", "<blk>"]
BLANK = len(VOCAB) - 1


def save(graph, path, metadata=None):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="vorsaline-fixtures")
    model.ir_version = 8
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name + "_v"))


def preprocessor(lens_name="features_lens"):
    nodes = [
        const("axis1", np.array([1], dtype=np.int64)),
        helper.make_node("Unsqueeze", ["waveforms", "axis1"], ["features"]),
        helper.make_node("Identity", ["waveforms_lens"], [lens_name]),
    ]
    return helper.make_graph(
        nodes, "nemo128",
        [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["B", "N"]),
         helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["B", 1, "N"]),
         helper.make_tensor_value_info(lens_name, TensorProto.INT64, ["B"])])


def encoder(signal_name="audio_signal"):
    nodes = [
        helper.make_node("Neg", [signal_name], ["negated"]),
        helper.make_node("Concat", [signal_name, "negated"], ["outputs"], axis=1),
        helper.make_node("Identity", ["length"], ["encoded_lengths"]),
    ]
    return helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info(signal_name, TensorProto.FLOAT, ["B", 1, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", 2, "T"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["B"])])


def joint(state_shape=(2, "S", 8), channels=2, state2_out="output_states_2"):
    v = len(VOCAB)
    blank_row = np.zeros((1, v), dtype=np.float32)
    blank_row[0, BLANK] = 10.0
    nodes = [
        const("c_start", np.array([0], dtype=np.int64)),
        const("c_one", np.array([1], dtype=np.int64)),
        const("c_flat", np.array([-1], dtype=np.int64)),
        const("c_hundred", np.array([100.0], dtype=np.float32)),
        const("c_onef", np.array([1.0], dtype=np.float32)),
        const("c_two", np.array([2.0], dtype=np.float32)),
        const("c_three", np.array([3.0], dtype=np.float32)),
        const("c_depth", np.array([v], dtype=np.int64)),
        const("c_onoff", np.array([0.0, 10.0], dtype=np.float32)),
        const("c_blank", blank_row),
        const("c_dur", np.array([[50.0, 50.0]], dtype=np.float32)),
        const("c_zero", np.array([0.0], dtype=np.float32)),
        const("c_outshape", np.array([1, 1, 1, v + 2], dtype=np.int64)),
        # frame value from channel 0, and what state 1 remembers
        helper.make_node("Slice", ["encoder_outputs", "c_start", "c_one", "c_one"], ["x3"]),
        helper.make_node("Reshape", ["x3", "c_flat"], ["x"]),
        helper.make_node("Reshape", ["input_states_1", "c_flat"], ["s_flat"]),
        helper.make_node("Slice", ["s_flat", "c_start", "c_one"], ["s"]),
        helper.make_node("Div", ["x", "c_hundred"], ["xq"]),
        helper.make_node("Floor", ["xq"], ["r"]),
        helper.make_node("Mul", ["r", "c_hundred"], ["r100"]),
        helper.make_node("Sub", ["x", "r100"], ["base"]),
        helper.make_node("Reshape", ["targets", "c_flat"], ["tgt_flat"]),
        helper.make_node("Cast", ["tgt_flat"], ["tgt"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["tgt", "c_onef"], ["tgt_next"]),
        helper.make_node("Equal", ["r", "c_two"], ["is_follow"]),
        helper.make_node("Where", ["is_follow", "tgt_next", "base"], ["tokf"]),
        helper.make_node("Cast", ["tokf"], ["tok"], to=TensorProto.INT64),
        helper.make_node("OneHot", ["tok", "c_depth", "c_onoff"], ["main"], axis=-1),
        helper.make_node("Add", ["tok", "c_one"], ["tok_next"]),
        helper.make_node("OneHot", ["tok_next", "c_depth", "c_onoff"], ["tie_raw"], axis=-1),
        helper.make_node("Equal", ["r", "c_three"], ["is_tie"]),
        helper.make_node("Cast", ["is_tie"], ["tie_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["tie_raw", "tie_f"], ["tie"]),
        helper.make_node("Max", ["main", "tie"], ["token_row"]),
        helper.make_node("Equal", ["r", "c_onef"], ["always"]),
        helper.make_node("Add", ["x", "c_onef"], ["x_mark"]),
        helper.make_node("Equal", ["s", "x_mark"], ["same"]),
        helper.make_node("Not", ["same"], ["fresh"]),
        helper.make_node("Or", ["always", "fresh"], ["emit1"]),
        helper.make_node("Unsqueeze", ["emit1", "c_one"], ["emit"]),
        helper.make_node("Where", ["emit", "token_row", "c_blank"], ["row"]),
        helper.make_node("Concat", ["row", "c_dur"], ["wide"], axis=1),
        helper.make_node("Reshape", ["wide", "c_outshape"], ["outputs"]),
        helper.make_node("Mul", ["input_states_1", "c_zero"], ["cleared"]),
        helper.make_node("Add", ["cleared", "x_mark"], ["output_states_1"]),
        helper.make_node("Add", ["input_states_2", "c_onef"], [state2_out]),
    ]
    state_out = list(state_shape)
    return helper.make_graph(
        nodes, "decoder_joint",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, channels, 1]),
         helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, list(state_shape)),
         helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [2, "S", 8])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, v + 2]),
         helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, state_out),
         helper.make_tensor_value_info(state2_out, TensorProto.FLOAT, [2, "S", 8])])


def metadata_graph():
    nodes = [helper.make_node("Identity", ["x"], ["y"])]
    return helper.make_graph(
        nodes, "meta",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "N"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, "N"])])


METADATA = {
    "int_ok": "42", "int_neg": "-17", "int_plus": "+7", "int_space": " 7", "int_big": "2147483648",
    "int_small": "-2147483649", "int_min": "-2147483648", "int_sign": "-", "int_empty": "",
    "floats": "1.5, -2,3e-1", "floats_empty": "", "floats_gap": "1,,2", "floats_bad": "1.5,abc",
}


def matmul_graph(k):
    rng = np.random.default_rng(k)
    weight = rng.standard_normal((k, k)).astype(np.float32) / np.sqrt(k)
    nodes = [const("w", weight), helper.make_node("MatMul", ["x", "w"], ["h"]), helper.make_node("Tanh", ["h"], ["y"])]
    return helper.make_graph(
        nodes, f"matmul{k}",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, k])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, k])])


def main(out):
    pk = os.path.join(out, "parakeet")
    save(preprocessor(), os.path.join(pk, "nemo128.onnx"))
    save(encoder(), os.path.join(pk, "encoder-model.onnx"))
    save(joint(), os.path.join(pk, "decoder_joint-model.onnx"))
    with open(os.path.join(pk, "vocab.txt"), "w", encoding="utf-8") as f:
        for i, piece in enumerate(VOCAB):
            f.write(f"{piece} {i}\n")

    parts = os.path.join(out, "parakeet_parts")
    save(preprocessor(lens_name="feature_lengths"), os.path.join(parts, "nemo128_no_lens.onnx"))
    save(encoder(signal_name="audio"), os.path.join(parts, "encoder_wrong_input.onnx"))
    save(joint(state_shape=(2, "S")), os.path.join(parts, "joint_states_rank2.onnx"))
    save(joint(state_shape=("L", "S", 8)), os.path.join(parts, "joint_states_dynamic.onnx"))
    save(joint(state2_out="next_states_2"), os.path.join(parts, "joint_no_state2_out.onnx"))
    save(joint(channels=3), os.path.join(parts, "joint_wide_frame.onnx"))

    session = os.path.join(out, "session")
    save(metadata_graph(), os.path.join(session, "meta.onnx"), METADATA)
    for k in (64, 640):
        save(matmul_graph(k), os.path.join(session, f"matmul{k}.onnx"))


if __name__ == "__main__":
    main(sys.argv[1])
