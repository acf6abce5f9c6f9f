#!/usr/bin/python3
"""Writes small ONNX graphs with known outputs for the ONNX engine tests and benchmarks.

make_fixtures.py OUT writes:
  OUT/parakeet/       a Parakeet model directory (nemo128.onnx, encoder-model.onnx,
                      decoder_joint-model.onnx, vocab.txt)
  OUT/parakeet_parts/ replacement files that break one thing each
  OUT/session/        graphs for the session layer (custom metadata, matrix products)
  OUT/moonshine/      a Moonshine model directory for variant 7 (encoder_model.onnx,
                      decoder_model_merged.onnx, tokenizer.json)
  OUT/moonshine_v0/   the same for the six-layer variants 0..6
  OUT/moonshine_parts/ replacement files that break or change one thing each
  OUT/moonshine_streaming/ the five components of a streaming Moonshine model (ONNX files that
                      the build rewrites in ORT format), streaming_config.json, tokenizer.bin
  OUT/moonshine_streaming_parts/ replacement components, kept as ONNX
  OUT/sense_voice/    a SenseVoice model directory (model.onnx, tokens.txt)
  OUT/sense_voice_nano/ the same for the FunASR Nano variant (Base64 token texts)
  OUT/sense_voice_parts/ model files with other metadata or declarations
  OUT/gigaam/         a GigaAM model directory (model.onnx, vocab.txt without "<blk>")
  OUT/gigaam_parts/   model files that break one thing each
  OUT/canary/         a Canary model directory (nemo128.onnx, encoder-model.onnx, decoder-model.onnx,
                      vocab.txt)
  OUT/canary_parts/   replacement files: other transition tables, declarations and outputs
  OUT/cohere/         a Cohere model directory in the first export layout (cohere-encoder.int8.onnx,
                      cohere-decoder.int8.onnx, tokens.txt)
  OUT/cohere_merged/  the second layout, its graphs in onnx/ (encoder_model.int8.onnx,
                      decoder_model_merged.int8.onnx) and vocabulary.txt
  OUT/cohere_parts/   replacement files

The Parakeet graphs are a toy transducer: the preprocessor passes each sample through as one
"feature frame", the encoder outputs two channels per frame (the value and its negation), and the
joint picks its token from channel 0 of the frame:
  v < 100        token v, unless the first state already holds v (then blank)
  100 <= v < 200 token v - 100 always (the per-frame emission cap ends it)
  200 <= v < 300 token previous+1, unless the state holds v
  300 <= v < 400 tokens v - 300 and v - 299 tie; the later one must win
The SenseVoice graphs ignore the features: their logits are a per-frame class table gathered by
the language id (rows SV_ROWS), plus a boost of token "ITN" at frame 4 when the text-normalisation
id is 14, sliced to the feature length + 4 frames (the Nano graph: rows SV_NANO sliced to the
feature frames).

The GigaAM graph takes band-major features [1, 64, F] and returns rows GIGA_ROWS of a class table
cut to feature_lengths frames; the blank is class 10, one past the vocabulary.

The Canary decoder's logits are a transition table gathered by the fed tokens (CANARY_NEXT: the
token that follows each), plus a boost of "ITN" over every position when "<|itn|>" is among them;
its states grow by concatenation of the fed tokens' embeddings. The preprocessor and encoder pass
the samples through.

The Cohere decoder's logits are a transition table gathered by the fed tokens (COHERE_NEXT), plus a
boost of "Hallo" or "你好" when "<|de|>" or "<|zh|>" is fed and of "there" at offset 10; its fixed
caches pass through unchanged. The counting decoders of cohere_parts/ pick the token by the count
their caches carry from step to step.

Output state 1 carries the frame value + 1 (so the zero initial state matches no value); the joint also appends two large duration logits that
must be ignored.
"""
import json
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


def write_vocab(path, pieces):
    """One "piece id" line per piece, the id its position."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        for i, piece in enumerate(pieces):
            f.write(f"{piece} {i}\n")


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


# The Moonshine graphs are a toy encoder-decoder. The encoder passes the first sample on as the
# "program" p (plus 1000 x the shortfall of the attention mask from all ones); the decoder picks its
# next token from a transition table row chosen by p, its position (rows in the decoder cache of
# layer 0, at most MS_POSITIONS - 1) and the fed token. It answers "▁broken" instead when the
# cache protocol is broken: use_cache_branch not (position > 0), layers whose caches differ in
# length, or, on a cached run, cross-attention entries other than those of the first run.
MS_VOCAB = {0: "<unk>", 1: "<s>", 2: "</s>", 3: "▁hello", 4: "▁world", 5: "▁a", 6: "▁b",
            7: "▁x", 8: "<0xE2>", 9: "<0x96>", 10: "<0x81>", 11: "<0xFF>", 12: "<0xZZ>", 13: ",",
            14: "▁broken", 15: "▁one", 16: "▁two", 17: "▁three"}
MS_V = 24  # ids 18..23 have no vocabulary entry
MS_END = 2
MS_BROKEN = 14
MS_POSITIONS = 12


def ms_program(p, pos, prev):
    """The next token of program p at a position after the fed token."""
    if p == 0:  # "a b a b ..." until the length cap
        return 6 if prev == 5 else 5
    if p == 1:  # "hello", an id without a vocabulary entry, ",", "world"
        return [3, 20, 13, 4, MS_END][min(pos, 4)]
    if p == 2:  # the end token first
        return MS_END
    if p == 3:  # "x" eight times
        return 7 if pos < 8 else MS_END
    if p == 4:  # "x" for ever: the repetition guard stops it
        return 7
    if p == 5:  # byte tokens E2 96 81, FF, then the non-hex "<0xZZ>"
        return [8, 9, 10, 11, 12, MS_END][min(pos, 5)]
    return MS_END


MS_PROGRAMS = 6


def ms_table():
    table = np.zeros((MS_PROGRAMS * MS_POSITIONS * MS_V, MS_V), dtype=np.float32)
    for p in range(MS_PROGRAMS):
        for pos in range(MS_POSITIONS):
            for prev in range(MS_V):
                row = table[(p * MS_POSITIONS + pos) * MS_V + prev]
                row[ms_program(p, pos, prev)] = 10.0
    # program 1, first step: a NaN at index 0 and a tie of "hello" (3) with "three" (17)
    first = table[(1 * MS_POSITIONS + 0) * MS_V + 1]
    first[0] = np.nan
    first[17] = 10.0
    return table


def table_row(fed, out):
    """The row of c_table for program p, position pos (at most c_last_pos) and the fed token."""
    return [
        helper.make_node("Min", ["pos", "c_last_pos"], ["pos_c"]),
        helper.make_node("Mul", ["p", "c_stride_p"], ["i_p"]),
        helper.make_node("Mul", ["pos_c", "c_stride_pos"], ["i_pos"]),
        helper.make_node("Reshape", [fed, "c_flat"], ["prev"]),
        helper.make_node("Add", ["i_p", "i_pos"], ["i_pp"]),
        helper.make_node("Add", ["i_pp", "prev"], ["index"]),
        helper.make_node("Min", ["index", "c_last_row"], ["index_c"]),
        helper.make_node("Gather", ["c_table", "index_c"], [out], axis=0),
    ]


def ms_mask_shortfall(nodes, mask, audio, out):
    """out = 1000 x (N - sum(mask)) as float [1], N the length of `audio` [1, N]."""
    nodes += [
        helper.make_node("Shape", [audio], [out + "_n"], start=1, end=2),
        helper.make_node("ReduceSum", [mask], [out + "_sum"], keepdims=0),
        helper.make_node("Reshape", [out + "_sum", "c_flat"], [out + "_sum1"]),
        helper.make_node("Sub", [out + "_n", out + "_sum1"], [out + "_gap"]),
        helper.make_node("Cast", [out + "_gap"], [out + "_gapf"], to=TensorProto.FLOAT),
        helper.make_node("Mul", [out + "_gapf", "c_thousand"], [out]),
    ]


def ms_encoder(with_mask=True, output="last_hidden_state"):
    nodes = [
        const("c_start", np.array([0], dtype=np.int64)),
        const("c_one", np.array([1], dtype=np.int64)),
        const("c_flat", np.array([-1], dtype=np.int64)),
        const("c_shape", np.array([1, 1, 1], dtype=np.int64)),
        const("c_wide", np.array([1, 1, 4], dtype=np.int64)),
        helper.make_node("Slice", ["input_values", "c_start", "c_one", "c_one"], ["first"]),
        helper.make_node("Reshape", ["first", "c_flat"], ["first1"]),
    ]
    inputs = [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, "N"])]
    if with_mask:
        inputs.append(helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "N"]))
        nodes.append(const("c_thousand", np.array([1000.0], dtype=np.float32)))
        ms_mask_shortfall(nodes, "attention_mask", "input_values", "gap")
        nodes.append(helper.make_node("Add", ["first1", "gap"], ["value"]))
    else:
        nodes.append(helper.make_node("Identity", ["first1"], ["value"]))
    nodes += [helper.make_node("Reshape", ["value", "c_shape"], ["value3"]),
              helper.make_node("Expand", ["value3", "c_wide"], [output])]
    return helper.make_graph(nodes, "encoder_model", inputs,
                             [helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, 1, 4])])


def ms_decoder(layers, head_dim, with_mask=True, logits="logits", logits_shape=None):
    v = MS_V
    broken_row = np.full((1, v), -5.0, dtype=np.float32)
    broken_row[0, MS_BROKEN] = 10.0
    nodes = [
        const("c_start", np.array([0], dtype=np.int64)),
        const("c_one", np.array([1], dtype=np.int64)),
        const("c_zero", np.array([0], dtype=np.int64)),
        const("c_flat", np.array([-1], dtype=np.int64)),
        const("c_onef", np.array([1.0], dtype=np.float32)),
        const("c_last_pos", np.array([MS_POSITIONS - 1], dtype=np.int64)),
        const("c_stride_p", np.array([MS_POSITIONS * v], dtype=np.int64)),
        const("c_stride_pos", np.array([v], dtype=np.int64)),
        const("c_table", ms_table()),
        const("c_last_row", np.array([MS_PROGRAMS * MS_POSITIONS * v - 1], dtype=np.int64)),
        const("c_broken", broken_row),
        const("c_row", np.zeros((1, 8, 1, head_dim), dtype=np.float32)),
        const("c_cross_shape", np.array([1, 8, 1, head_dim], dtype=np.int64)),
        const("c_garbage", np.full((1, 8, 1, head_dim), -1.0, dtype=np.float32)),
        const("c_logits_shape", np.array(logits_shape or [1, 2, v], dtype=np.int64)),
        # the program, from the encoder states (and the decoder's mask, when it has one)
        helper.make_node("Slice", ["encoder_hidden_states", "c_start", "c_one", "c_one"], ["h0"]),
        const("c_axis2", np.array([2], dtype=np.int64)),
        helper.make_node("Slice", ["h0", "c_start", "c_one", "c_axis2"], ["h00"]),
        helper.make_node("Reshape", ["h00", "c_flat"], ["h_first"]),
    ]
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 1]),
              helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT, [1, "F", 4]),
              helper.make_tensor_value_info("use_cache_branch", TensorProto.BOOL, [1])]
    if with_mask:
        inputs.append(helper.make_tensor_value_info("encoder_attention_mask", TensorProto.INT64, [1, "N"]))
        # the mask's length is checked against itself: only its sum can fall short
        nodes += [const("c_thousand", np.array([1000.0], dtype=np.float32)),
                  helper.make_node("Cast", ["encoder_attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
                  helper.make_node("ReduceMin", ["mask_f"], ["mask_min"], keepdims=0),
                  helper.make_node("Reshape", ["mask_min", "c_flat"], ["mask_min1"]),
                  helper.make_node("Sub", ["c_onef", "mask_min1"], ["mask_gap"]),
                  helper.make_node("Mul", ["mask_gap", "c_thousand"], ["mask_pen"]),
                  helper.make_node("Add", ["h_first", "mask_pen"], ["p_f"])]
    else:
        nodes.append(helper.make_node("Identity", ["h_first"], ["p_f"]))
    nodes += [
        helper.make_node("Round", ["p_f"], ["p_r"]),
        helper.make_node("Cast", ["p_r"], ["p"], to=TensorProto.INT64),
        helper.make_node("Add", ["p_r", "c_onef"], ["cross_value"]),
        helper.make_node("Shape", ["past_key_values.0.decoder.key"], ["pos"], start=0, end=1),
        helper.make_node("Shape", [f"past_key_values.{layers - 1}.decoder.value"], ["pos_last"], start=0, end=1),
    ] + table_row("input_ids", "row") + [
        # the protocol checks
        helper.make_node("Greater", ["pos", "c_zero"], ["has_past"]),
        helper.make_node("Equal", ["has_past", "use_cache_branch"], ["flag_ok"]),
        helper.make_node("Equal", ["pos", "pos_last"], ["layers_ok"]),
        helper.make_node("Expand", ["cross_value", "c_cross_shape"], ["cross_fill"]),
        helper.make_node("Concat", ["past_key_values.0.encoder.key", "cross_fill"], ["cross_all"], axis=0),
        helper.make_node("ReduceMin", ["cross_all"], ["cross_min"], keepdims=0),
        helper.make_node("Reshape", ["cross_min", "c_flat"], ["cross_min1"]),
        helper.make_node("Equal", ["cross_min1", "cross_value"], ["cross_same"]),
        helper.make_node("Shape", ["past_key_values.0.encoder.key"], ["cross_rows"], start=0, end=1),
        helper.make_node("Greater", ["cross_rows", "c_zero"], ["cross_there"]),
        helper.make_node("And", ["cross_same", "cross_there"], ["cross_kept"]),
        helper.make_node("Not", ["use_cache_branch"], ["first_run"]),
        helper.make_node("Or", ["first_run", "cross_kept"], ["cross_ok"]),
        helper.make_node("And", ["flag_ok", "layers_ok"], ["ok1"]),
        helper.make_node("And", ["ok1", "cross_ok"], ["ok"]),
        helper.make_node("Where", ["ok", "row", "c_broken"], ["chosen"]),
        helper.make_node("Concat", ["c_broken", "chosen"], ["both"], axis=0),
        helper.make_node("Reshape", ["both", "c_logits_shape"], [logits]),
        # cross entries on a cached run are garbage the engine must not take
        helper.make_node("Where", ["use_cache_branch", "c_garbage", "cross_fill"], ["cross_out"]),
    ]
    logits_dims = [f"l{k}" for k in range(len(logits_shape or [1, 2, v]))]
    outputs = [helper.make_tensor_value_info(logits, TensorProto.FLOAT, logits_dims)]
    for i in range(layers):
        for kind in ("decoder", "encoder"):
            for kv in ("key", "value"):
                past, present = f"past_key_values.{i}.{kind}.{kv}", f"present.{i}.{kind}.{kv}"
                rows = "P" if kind == "decoder" else "E"
                inputs.append(helper.make_tensor_value_info(past, TensorProto.FLOAT, [rows, 8, 1, head_dim]))
                if kind == "decoder":
                    nodes.append(helper.make_node("Concat", [past, "c_row"], [present], axis=0))
                else:
                    nodes.append(helper.make_node("Identity", ["cross_out"], [present]))
                outputs.append(helper.make_tensor_value_info(present, TensorProto.FLOAT, [rows + "o", 8, 1, head_dim]))
    return helper.make_graph(nodes, "decoder_model_merged", inputs, outputs)


def ms_tokenizer(path):
    vocab = {piece: i for i, piece in MS_VOCAB.items()}
    vocab["▁unused"] = "not an id"  # a non-integer value is skipped
    doc = {"version": "1.0",
           "added_tokens": [{"id": 0, "content": "<unk>", "special": True},
                            {"id": 1, "content": "<s>", "special": True},
                            {"id": 2, "content": "</s>", "special": True},
                            {"id": 13, "content": ",", "special": False}],
           "model": {"type": "BPE", "vocab": vocab}}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=1)


def moonshine_dir(path, layers, head_dim):
    save(ms_encoder(), os.path.join(path, "encoder_model.onnx"))
    save(ms_decoder(layers, head_dim), os.path.join(path, "decoder_model_merged.onnx"))
    ms_tokenizer(os.path.join(path, "tokenizer.json"))


# The streaming Moonshine graphs. The frontend emits two frames per chunk of four channels: the
# chunk's first sample, the frame's number from the fed frame_count, the last sample of the fed
# sample_buffer and the fed conv1_buffer's first value (the runs before, as each run adds 1).
# Encoder, adapter and cross_kv pass the frames on (cross_kv copies memory into every layer and
# head); the decoder reads the program from the first memory value and picks its next token from
# a table as the Moonshine decoder does, by program, self-cache length and fed token. Program 6
# says "one", "two" or "three" for the number of frontend runs. It answers "▁broken" when the
# last memory frame does not carry its own number and the runs before it.
ST = {"encoder_dim": 4, "decoder_dim": 4, "depth": 2, "nheads": 2, "head_dim": 4, "vocab_size": 24, "bos_id": 1,
      "eos_id": 2, "frame_len": 80, "total_lookahead": 3, "d_model_frontend": 3, "c1": 5, "c2": 7}
ST_TOKENS = [b"", b"<s>", b"</s>", "▁hello".encode(), "▁world".encode(), "▁a".encode(),
             "▁b".encode(), "▁x".encode(), b"\xe2\x96", b"\x81", b"\xff", b"<ctrl>", b"<>", b",",
             "▁broken".encode(), "▁one".encode(), "▁two".encode(), "▁three".encode(), b" \t",
             b"\n"]  # 20 entries for a vocabulary of 24
ST_COUNT = 6


def st_program(p, pos, prev):
    if p == 0:
        return 6 if prev == 5 else 5
    if p == 1:  # "hello", ",", "world"
        return [3, 13, 4, 2][min(pos, 3)]
    if p == 3:
        return 7 if pos < 8 else 2
    if p == 4:
        return 7
    if p == 5:  # bytes E2 96 + 81, FF, "<ctrl>", "<>", an id past the list, the empty token, " \t"
        return [8, 9, 10, 11, 12, 21, 0, 18, 2][min(pos, 8)]
    return 2


def st_table():
    v = ST["vocab_size"]
    table = np.zeros((ST_COUNT * MS_POSITIONS * v, v), dtype=np.float32)
    for p in range(ST_COUNT):
        for pos in range(MS_POSITIONS):
            for prev in range(v):
                table[(p * MS_POSITIONS + pos) * v + prev][st_program(p, pos, prev)] = 10.0
    return table


def tokenizer_bin(tokens):
    out = bytearray()
    for t in tokens:
        if len(t) == 0:
            out.append(0)
        elif len(t) < 128:
            out.append(len(t))
        else:
            out += bytes([0x80 + len(t) % 128, len(t) // 128])
        out += t
    return bytes(out)


def st_frontend(frames=2):
    d = ST["encoder_dim"]
    nodes = [
        const("c_zero", np.array([0], dtype=np.int64)),
        const("c_one", np.array([1], dtype=np.int64)),
        const("c_two", np.array([2], dtype=np.int64)),
        const("c_big", np.array([1 << 30], dtype=np.int64)),
        const("c_keep", np.array([-79], dtype=np.int64)),
        const("c_last", np.array([-1], dtype=np.int64)),
        const("c_frames", np.array([frames], dtype=np.int64)),
        const("c_onef", np.array([1.0], dtype=np.float32)),
        const("c_twof", np.array([2.0], dtype=np.float32)),
        const("c_steps", np.arange(frames, dtype=np.float32).reshape(1, frames, 1)),
        const("c_ones", np.ones((1, frames, 1), dtype=np.float32)),
        const("c_flat", np.array([-1], dtype=np.int64)),
        helper.make_node("Slice", ["audio_chunk", "c_zero", "c_one", "c_one"], ["first"]),
        helper.make_node("Reshape", ["first", "c_flat"], ["first1"]),
        helper.make_node("Cast", ["frame_count"], ["count_f"], to=TensorProto.FLOAT),
        helper.make_node("Slice", ["sample_buffer", "c_last", "c_big", "c_one"], ["tail"]),
        helper.make_node("Reshape", ["tail", "c_flat"], ["tail1"]),
        helper.make_node("Reshape", ["conv1_buffer", "c_flat"], ["conv_flat"]),
        helper.make_node("Slice", ["conv_flat", "c_zero", "c_one"], ["runs"]),
        helper.make_node("Mul", ["c_ones", "first1"], ["ch0"]),
        helper.make_node("Add", ["c_steps", "count_f"], ["ch1"]),
        helper.make_node("Mul", ["c_ones", "tail1"], ["ch2"]),
        helper.make_node("Mul", ["c_ones", "runs"], ["ch3"]),
        helper.make_node("Concat", ["ch0", "ch1", "ch2", "ch3"], ["features"], axis=2),
        helper.make_node("Concat", ["sample_buffer", "audio_chunk"], ["joined"], axis=1),
        helper.make_node("Slice", ["joined", "c_keep", "c_big", "c_one"], ["sample_buffer_out"]),
        helper.make_node("Shape", ["audio_chunk"], ["chunk_len"], start=1, end=2),
        helper.make_node("Add", ["sample_len", "chunk_len"], ["sample_len_out"]),
        helper.make_node("Add", ["conv1_buffer", "c_onef"], ["conv1_buffer_out"]),
        helper.make_node("Add", ["conv2_buffer", "c_twof"], ["conv2_buffer_out"]),
        helper.make_node("Add", ["frame_count", "c_frames"], ["frame_count_out"]),
    ]
    if frames == 0:
        nodes = [n for n in nodes if n.output[0] not in ("c_steps", "c_ones")]
        nodes = [n for n in nodes if n.output[0] not in ("ch0", "ch1", "ch2", "ch3", "features")]
        nodes += [const("c_none", np.zeros((1, 0, d), dtype=np.float32)),
                  helper.make_node("Identity", ["c_none"], ["features"]),
                  helper.make_node("Identity", ["first1"], ["unused_first"]),
                  helper.make_node("Identity", ["count_f"], ["unused_count"]),
                  helper.make_node("Identity", ["tail1"], ["unused_tail"]),
                  helper.make_node("Identity", ["runs"], ["unused_runs"])]
    inputs = [helper.make_tensor_value_info("audio_chunk", TensorProto.FLOAT, [1, "n"]),
              helper.make_tensor_value_info("sample_buffer", TensorProto.FLOAT, [1, 79]),
              helper.make_tensor_value_info("sample_len", TensorProto.INT64, [1]),
              helper.make_tensor_value_info("conv1_buffer", TensorProto.FLOAT, [1, ST["d_model_frontend"], 4]),
              helper.make_tensor_value_info("conv2_buffer", TensorProto.FLOAT, [1, ST["c1"], 4]),
              helper.make_tensor_value_info("frame_count", TensorProto.INT64, [1])]
    outputs = [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, frames, d]),
               helper.make_tensor_value_info("sample_buffer_out", TensorProto.FLOAT, [1, 79]),
               helper.make_tensor_value_info("sample_len_out", TensorProto.INT64, [1]),
               helper.make_tensor_value_info("conv1_buffer_out", TensorProto.FLOAT, [1, ST["d_model_frontend"], 4]),
               helper.make_tensor_value_info("conv2_buffer_out", TensorProto.FLOAT, [1, ST["c1"], 4]),
               helper.make_tensor_value_info("frame_count_out", TensorProto.INT64, [1])]
    if frames == 0:
        for name in ("unused_first", "unused_count", "unused_tail", "unused_runs"):
            outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1]))
    return helper.make_graph(nodes, "frontend", inputs, outputs)


def st_encoder(drop_last=False):
    d = ST["encoder_dim"]
    if drop_last:
        nodes = [const("c_zero", np.array([0], dtype=np.int64)), const("c_last", np.array([-1], dtype=np.int64)),
                 const("c_one", np.array([1], dtype=np.int64)),
                 helper.make_node("Slice", ["features", "c_zero", "c_last", "c_one"], ["encoded"])]
    else:
        nodes = [helper.make_node("Identity", ["features"], ["encoded"])]
    return helper.make_graph(nodes, "encoder",
                             [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, "W", d])],
                             [helper.make_tensor_value_info("encoded", TensorProto.FLOAT, [1, "E", d])])


def st_adapter():
    d = ST["encoder_dim"]
    nodes = [const("c_zero", np.array([0.0], dtype=np.float32)),
             helper.make_node("Cast", ["pos_offset"], ["pos_f"], to=TensorProto.FLOAT),
             helper.make_node("Mul", ["pos_f", "c_zero"], ["nothing"]),
             helper.make_node("Add", ["encoded", "nothing"], ["memory"])]
    return helper.make_graph(nodes, "adapter",
                             [helper.make_tensor_value_info("encoded", TensorProto.FLOAT, [1, "T", d]),
                              helper.make_tensor_value_info("pos_offset", TensorProto.INT64, [1])],
                             [helper.make_tensor_value_info("memory", TensorProto.FLOAT, [1, "T", ST["decoder_dim"]])])


def st_cross_kv():
    dd, h = ST["decoder_dim"], ST["nheads"]
    nodes = [const("c_shape", np.array([1, 1, 1, -1, dd], dtype=np.int64)),
             const("c_wide", np.array([ST["depth"], 1, h, 1, dd], dtype=np.int64)),
             const("c_twof", np.array([2.0], dtype=np.float32)),
             helper.make_node("Reshape", ["memory", "c_shape"], ["m5"]),
             helper.make_node("Expand", ["m5", "c_wide"], ["k_cross"]),
             helper.make_node("Mul", ["k_cross", "c_twof"], ["v_cross"])]
    shape = [ST["depth"], 1, h, "M", dd]
    return helper.make_graph(nodes, "cross_kv",
                             [helper.make_tensor_value_info("memory", TensorProto.FLOAT, [1, "M", dd])],
                             [helper.make_tensor_value_info("k_cross", TensorProto.FLOAT, shape),
                              helper.make_tensor_value_info("v_cross", TensorProto.FLOAT, shape)])


def st_decoder(logits_count=None, heads_out=None):
    v, dep, h, hd = ST["vocab_size"], ST["depth"], ST["nheads"], ST["head_dim"]
    broken_row = np.full((1, v), -5.0, dtype=np.float32)
    broken_row[0, MS_BROKEN] = 10.0
    nodes = [
        const("c_zero", np.array([0], dtype=np.int64)),
        const("c_one", np.array([1], dtype=np.int64)),
        const("c_two", np.array([2], dtype=np.int64)),
        const("c_three", np.array([3], dtype=np.int64)),
        const("c_four", np.array([4], dtype=np.int64)),
        const("c_fourteen", np.array([14], dtype=np.int64)),
        const("c_eos", np.array([ST["eos_id"]], dtype=np.int64)),
        const("c_count", np.array([ST_COUNT], dtype=np.int64)),
        const("c_flat", np.array([-1], dtype=np.int64)),
        const("c_last_pos", np.array([MS_POSITIONS - 1], dtype=np.int64)),
        const("c_stride_p", np.array([MS_POSITIONS * v], dtype=np.int64)),
        const("c_stride_pos", np.array([v], dtype=np.int64)),
        const("c_depth", np.array([v], dtype=np.int64)),
        const("c_onoff", np.array([0.0, 10.0], dtype=np.float32)),
        const("c_table", st_table()),
        const("c_last_row", np.array([ST_COUNT * MS_POSITIONS * v - 1], dtype=np.int64)),
        const("c_broken", broken_row),
        const("c_row", np.zeros((dep, 1, heads_out or h, 1, hd), dtype=np.float32)),
        const("c_logits_shape", np.array([1, 1, v], dtype=np.int64)),
        const("c_logits_count", np.array([logits_count or v], dtype=np.int64)),
        # memory values of layer 0, head 0: the first and the last frame
        helper.make_node("Reshape", ["out_k_cross", "c_flat"], ["cross_flat"]),
        helper.make_node("Slice", ["cross_flat", "c_zero", "c_one"], ["p_f"]),
        helper.make_node("Round", ["p_f"], ["p_r"]),
        helper.make_node("Cast", ["p_r"], ["p"], to=TensorProto.INT64),
        helper.make_node("Shape", ["out_k_cross"], ["frames"], start=3, end=4),
        helper.make_node("Sub", ["frames", "c_one"], ["last"]),
        helper.make_node("Mul", ["last", "c_four"], ["last_at"]),
        helper.make_node("Add", ["last_at", "c_four"], ["last_end"]),
        helper.make_node("Slice", ["cross_flat", "last_at", "last_end"], ["last_frame"]),
        helper.make_node("Slice", ["last_frame", "c_one", "c_two"], ["last_number"]),
        helper.make_node("Slice", ["last_frame", "c_three", "c_four"], ["last_runs"]),
        helper.make_node("Cast", ["last"], ["last_f"], to=TensorProto.FLOAT),
        helper.make_node("Equal", ["last_number", "last_f"], ["number_ok"]),
        helper.make_node("Div", ["last", "c_two"], ["runs_before"]),
        helper.make_node("Cast", ["runs_before"], ["runs_before_f"], to=TensorProto.FLOAT),
        helper.make_node("Equal", ["last_runs", "runs_before_f"], ["runs_ok"]),
        helper.make_node("And", ["number_ok", "runs_ok"], ["ok"]),
        # the table row
        helper.make_node("Shape", ["k_self"], ["pos"], start=3, end=4),
    ] + table_row("token", "table_row") + [
        # program 6: the number of frontend runs, then the end
        helper.make_node("Div", ["frames", "c_two"], ["runs"]),
        helper.make_node("Min", ["runs", "c_three"], ["runs_c"]),
        helper.make_node("Add", ["runs_c", "c_fourteen"], ["count_token"]),
        helper.make_node("Greater", ["pos", "c_zero"], ["said"]),
        helper.make_node("Where", ["said", "c_eos", "count_token"], ["count_next"]),
        helper.make_node("OneHot", ["count_next", "c_depth", "c_onoff"], ["count_row"], axis=-1),
        helper.make_node("Equal", ["p", "c_count"], ["counting"]),
        helper.make_node("Where", ["counting", "count_row", "table_row"], ["row"]),
        helper.make_node("Where", ["ok", "row", "c_broken"], ["chosen"]),
        helper.make_node("Reshape", ["chosen", "c_flat"], ["chosen_flat"]),
        helper.make_node("Slice", ["chosen_flat", "c_zero", "c_logits_count"], ["chosen_part"]),
        helper.make_node("Reshape" if logits_count is None else "Identity",
                         ["chosen_part", "c_logits_shape"] if logits_count is None else ["chosen_part"], ["logits"]),
    ]
    if heads_out:
        nodes += [helper.make_node("Slice", ["k_self", "c_zero", "c_one", "c_two"], ["k_part"]),
                  helper.make_node("Slice", ["v_self", "c_zero", "c_one", "c_two"], ["v_part"]),
                  helper.make_node("Concat", ["k_part", "c_row"], ["out_k_self"], axis=3),
                  helper.make_node("Concat", ["v_part", "c_row"], ["out_v_self"], axis=3)]
    else:
        nodes += [helper.make_node("Concat", ["k_self", "c_row"], ["out_k_self"], axis=3),
                  helper.make_node("Concat", ["v_self", "c_row"], ["out_v_self"], axis=3)]
    inputs = [helper.make_tensor_value_info("token", TensorProto.INT64, [1, 1]),
              helper.make_tensor_value_info("k_self", TensorProto.FLOAT, [dep, 1, h, "S", hd]),
              helper.make_tensor_value_info("v_self", TensorProto.FLOAT, [dep, 1, h, "S", hd]),
              helper.make_tensor_value_info("out_k_cross", TensorProto.FLOAT, [dep, 1, h, "C", hd]),
              helper.make_tensor_value_info("out_v_cross", TensorProto.FLOAT, [dep, 1, h, "C", hd])]
    self_out = [dep, 1, heads_out or h, "S1", hd]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1, v] if logits_count is None else [logits_count]),
               helper.make_tensor_value_info("out_k_self", TensorProto.FLOAT, self_out),
               helper.make_tensor_value_info("out_v_self", TensorProto.FLOAT, self_out)]
    return helper.make_graph(nodes, "decoder_kv", inputs, outputs)


def streaming_dir(path):
    save(st_frontend(), os.path.join(path, "frontend.onnx"))
    save(st_encoder(), os.path.join(path, "encoder.onnx"))
    save(st_adapter(), os.path.join(path, "adapter.onnx"))
    save(st_cross_kv(), os.path.join(path, "cross_kv.onnx"))
    save(st_decoder(), os.path.join(path, "decoder_kv.onnx"))
    with open(os.path.join(path, "streaming_config.json"), "w") as f:
        json.dump(ST, f, indent=1)
    with open(os.path.join(path, "tokenizer.bin"), "wb") as f:
        f.write(tokenizer_bin(ST_TOKENS))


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


SV_VOCAB = ["<unk>", "<|en|>", "<|HAPPY|>", "<|Speech|>", "<|woitn|>", "\u2581hello", "\u2581world", ",",
            "\u2581it", "\u2581's", "\u2581good", "\u2581\u4f60\u597d", "\u2581ITN", "<|zh|>"]
SV_ID = {piece: i for i, piece in enumerate(SV_VOCAB)}
SV_FRAMES = 40
SV_TAGS = [(0, "<|en|>"), (1, "<|HAPPY|>"), (2, "<|Speech|>"), (3, "<|woitn|>")]
# language id -> (frame, piece) emissions; other frames are blank (class 0)
SV_ROWS = {
    0: SV_TAGS + [(5, "\u2581hello"), (9, "\u2581world")],
    2: SV_TAGS + [(6, "\u2581good")],
    3: [(0, "<|zh|>")] + SV_TAGS[1:] + [(7, "\u2581\u4f60\u597d")],
    4: SV_TAGS + [(5, "\u2581hello"), (6, "\u2581hello"), (9, "\u2581world"), (10, ","), (12, "\u2581it"),
                  (13, "\u2581's"), (15, "\u2581good"), (19, "\u2581hello"), (25, "\u2581world")],
    12: SV_TAGS,
}
SV_NANO = [(0, "\u2581\u4f60\u597d"), (2, "\u2581world"), (3, "<|en|>"), (5, "/w==")]


def class_table(rows, frames, classes, blank=0):
    table = np.zeros((len(rows), frames, classes), dtype=np.float32)
    table[:, :, blank] = 1.0
    for r, emissions in enumerate(rows):
        for frame, cls in emissions:
            table[r, frame, cls] = 10.0
    return table


def sense_voice(pad=4, inputs=4):
    v = len(SV_VOCAB)
    rows = [[(f, SV_ID[p]) for f, p in SV_ROWS.get(lang, [])] for lang in range(16)]
    itn = [[(4, SV_ID["\u2581ITN"])] if norm == 14 else [] for norm in range(16)]
    itn_table = class_table(itn, SV_FRAMES, v) * 2.0
    itn_table[:, :, 0] = 0.0
    nodes = [
        const("lang_table", class_table(rows, SV_FRAMES, v)),
        const("itn_table", itn_table),
        const("pad", np.array([pad], dtype=np.int64)),
        const("start", np.array([0], dtype=np.int64)),
        const("axis", np.array([1], dtype=np.int64)),
        helper.make_node("Gather", ["lang_table", "language"], ["by_lang"], axis=0),
        helper.make_node("Gather", ["itn_table", "text_norm"], ["by_norm"], axis=0),
        helper.make_node("Add", ["by_lang", "by_norm"], ["table"]),
        helper.make_node("Cast", ["x_length"], ["len64"], to=TensorProto.INT64),
        helper.make_node("Add", ["len64", "pad"], ["end"]),
        helper.make_node("Slice", ["table", "start", "end", "axis"], ["logits"]),
    ]
    declared = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T", "D"]),
                helper.make_tensor_value_info("x_length", TensorProto.INT32, [1]),
                helper.make_tensor_value_info("language", TensorProto.INT32, [1]),
                helper.make_tensor_value_info("text_norm", TensorProto.INT32, [1])]
    if inputs < 4:
        nodes[5] = const("by_lang", class_table(rows, SV_FRAMES, v)[4:5])
        declared = [d for d in declared if d.name != "language"]
    return helper.make_graph(nodes, "sense_voice", declared,
                             [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "F", v])])


def sense_voice_nano():
    v = len(SV_VOCAB) + 1
    emissions = [(f, SV_ID[p] if p in SV_ID else len(SV_VOCAB)) for f, p in SV_NANO]
    nodes = [
        const("table", class_table([emissions], SV_FRAMES, v)),
        const("start", np.array([0], dtype=np.int64)),
        const("one", np.array([1], dtype=np.int64)),
        const("two", np.array([2], dtype=np.int64)),
        helper.make_node("Shape", ["speech"], ["shape"]),
        helper.make_node("Slice", ["shape", "one", "two"], ["frames"]),
        helper.make_node("Slice", ["table", "start", "frames", "one"], ["logits"]),
    ]
    return helper.make_graph(nodes, "sense_voice_nano",
                             [helper.make_tensor_value_info("speech", TensorProto.FLOAT, [1, "T", "D"])],
                             [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "T", v])])


def floats(values):
    return ",".join(f"{x:g}" for x in values)


def write_sense_voice(out):
    import base64
    sv_meta = {"comment": "SenseVoice small", "vocab_size": str(len(SV_VOCAB)),
               "neg_mean": floats([0.0] * 560), "inv_stddev": floats([1.0] * 560)}
    d = os.path.join(out, "sense_voice")
    save(sense_voice(), os.path.join(d, "model.onnx"), sv_meta)
    write_vocab(os.path.join(d, "tokens.txt"), SV_VOCAB)

    nano = os.path.join(out, "sense_voice_nano")
    # CMVN and language keys that a normal model would refuse: Nano never reads them.
    save(sense_voice_nano(), os.path.join(nano, "model.onnx"),
         {"comment": "FunASR Nano 2512", "vocab_size": str(len(SV_VOCAB) + 1), "neg_mean": "1,2", "lang_en": "x"})
    with open(os.path.join(nano, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, piece in enumerate(SV_VOCAB):
            text = piece if piece.startswith("<") else base64.b64encode(piece.encode()).decode()
            f.write(f"{text} {i}\n")
        f.write(f"/w== {len(SV_VOCAB)}\n")

    parts = os.path.join(out, "sense_voice_parts")
    variants = {
        "lang_en": {"lang_en": "2"},
        "itn_swapped": {"with_itn": "15", "without_itn": "14"},
        "lfr_5_3": {"lfr_window_size": "5", "lfr_window_shift": "3"},
        "no_vocab_size": {"vocab_size": None},
        "bad_blank": {"blank_id": "x1"},
        "shift_zero": {"lfr_window_shift": "0"},
        "window_negative": {"lfr_window_size": "-3"},
        "cmvn_short": {"neg_mean": floats([0.0] * 10), "inv_stddev": floats([1.0] * 10)},
        "bad_floats": {"inv_stddev": "1,,2"},
    }
    for name, changes in variants.items():
        meta = dict(sv_meta)
        for key, value in changes.items():
            if value is None:
                del meta[key]
            else:
                meta[key] = value
        save(sense_voice(), os.path.join(parts, f"{name}.onnx"), meta)
    save(sense_voice(pad=1), os.path.join(parts, "short_output.onnx"), sv_meta)
    save(sense_voice(inputs=3), os.path.join(parts, "three_inputs.onnx"), sv_meta)


GIGA_VOCAB = ["\u2581hello", "\u2581world", "<unk>", "\u2581it", "\u2581's", "\u2581good", "a", "b", "\u2581new",
              "\u2581day"]
GIGA_ID = {piece: i for i, piece in enumerate(GIGA_VOCAB)}
GIGA_ROWS = [(0, "\u2581hello"), (1, "\u2581hello"), (3, "\u2581hello"), (5, "<unk>"), (6, "\u2581it"), (7, "\u2581's"),
             (10, "\u2581good"), (40, "\u2581world"), (98, "\u2581day")]


def gigaam(rank=3):
    v = len(GIGA_VOCAB) + 1
    table = class_table([[(f, GIGA_ID[p]) for f, p in GIGA_ROWS]], 100, v, blank=v - 1)
    nodes = [
        const("table", table if rank == 3 else table[0]),
        const("start", np.array([0], dtype=np.int64)),
        const("axis", np.array([rank - 2], dtype=np.int64)),
        helper.make_node("Slice", ["table", "start", "feature_lengths", "axis"], ["log_probs"]),
    ]
    out_shape = [1, "T", v] if rank == 3 else ["T", v]
    return helper.make_graph(nodes, "gigaam",
                             [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, 64, "F"]),
                              helper.make_tensor_value_info("feature_lengths", TensorProto.INT64, [1])],
                             [helper.make_tensor_value_info("log_probs", TensorProto.FLOAT, out_shape)])


def write_gigaam(out):
    d = os.path.join(out, "gigaam")
    save(gigaam(), os.path.join(d, "model.onnx"))
    write_vocab(os.path.join(d, "vocab.txt"), GIGA_VOCAB)
    save(gigaam(rank=2), os.path.join(out, "gigaam_parts", "two_dimensional.onnx"))


CANARY_VOCAB = ["<unk>", "<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
                "<|en|>", "<|de|>", "<|pnc|>", "<|nopnc|>", "<|itn|>", "<|noitn|>", "<|notimestamp|>",
                "<|nodiarize|>", "\u2581hello", "\u2581world", "\u2581ITN", "\u2581again", "\u2581x"]
CANARY_ID = {piece: i for i, piece in enumerate(CANARY_VOCAB)}
# token -> the tokens whose logit is raised after it (equal maxima where two are given)
CANARY_NEXT = {
    "text": {"<|nodiarize|>": ["\u2581hello"], "\u2581ITN": ["\u2581hello"], "\u2581hello": ["\u2581world"],
             "\u2581world": ["<|endoftext|>", "\u2581again"]},
    "loop": {"<|nodiarize|>": ["\u2581x"], "\u2581x": ["\u2581x"]},
    "eos": {"<|nodiarize|>": ["<|endoftext|>"]},
}


def canary_encoder(mask_name="encoder_mask"):
    nodes = [helper.make_node("Identity", ["audio_signal"], ["encoder_embeddings"]),
             helper.make_node("Identity", ["length"], [mask_name])]
    return helper.make_graph(
        nodes, "canary_encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, 1, "N"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("encoder_embeddings", TensorProto.FLOAT, [1, 1, "N"]),
         helper.make_tensor_value_info(mask_name, TensorProto.INT64, [1])])


def canary_decoder(table="text", mems_shape=(2, 1, "S", 4), mems_name="decoder_mems",
                   hidden_name="decoder_hidden_states", logits_rank=3):
    v = len(CANARY_VOCAB)
    trans = np.zeros((v, v), dtype=np.float32)
    for token, nexts in CANARY_NEXT[table].items():
        for n in nexts:
            trans[CANARY_ID[token], CANARY_ID[n]] = 10.0
    bias = np.zeros((v, v), dtype=np.float32)
    bias[CANARY_ID["<|itn|>"], CANARY_ID["\u2581ITN"]] = 20.0
    embed = np.tile(np.arange(v, dtype=np.float32)[:, None], (1, 4))
    nodes = [
        const("trans", trans), const("bias", bias), const("embed", embed),
        const("one", np.array([1], dtype=np.int64)),
        const("grown", np.array([2, 1, -1, 4] if len(mems_shape) == 4 else [2, -1, 4], dtype=np.int64)),
        helper.make_node("Gather", ["trans", "input_ids"], ["next"], axis=0),
        helper.make_node("Gather", ["bias", "input_ids"], ["boosts"], axis=0),
        helper.make_node("ReduceSum", ["boosts", "one"], ["boost"], keepdims=1),
        helper.make_node("Add", ["next", "boost"], ["logits3" if logits_rank == 2 else "logits"]),
        helper.make_node("Gather", ["embed", "input_ids"], ["emb"], axis=0),
        helper.make_node("Concat", ["emb", "emb"], ["emb2"], axis=0),
        helper.make_node("Reshape", ["emb2", "grown"], ["fed"]),
        helper.make_node("Concat", [mems_name, "fed"], [hidden_name], axis=2),
    ]
    if logits_rank == 2:
        nodes += [const("rows", np.array([-1, v], dtype=np.int64)),
                  helper.make_node("Reshape", ["logits3", "rows"], ["logits"])]
    logits_shape = [1, "P", v] if logits_rank == 3 else ["P", v]
    return helper.make_graph(
        nodes, "canary_decoder",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "P"]),
         helper.make_tensor_value_info("encoder_embeddings", TensorProto.FLOAT, [1, 1, "N"]),
         helper.make_tensor_value_info("encoder_mask", TensorProto.INT64, [1]),
         helper.make_tensor_value_info(mems_name, TensorProto.FLOAT, list(mems_shape))],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, logits_shape),
         helper.make_tensor_value_info(hidden_name, TensorProto.FLOAT, [2, 1, "R", 4][:len(mems_shape)])])


def write_canary(out):
    d = os.path.join(out, "canary")
    save(preprocessor(), os.path.join(d, "nemo128.onnx"))
    save(canary_encoder(), os.path.join(d, "encoder-model.onnx"))
    save(canary_decoder(), os.path.join(d, "decoder-model.onnx"))
    write_vocab(os.path.join(d, "vocab.txt"), CANARY_VOCAB)
    parts = os.path.join(out, "canary_parts")
    save(canary_decoder(table="loop"), os.path.join(parts, "decoder_loop.onnx"))
    save(canary_decoder(table="eos"), os.path.join(parts, "decoder_eos.onnx"))
    save(canary_decoder(mems_shape=("L", 1, "S", 4)), os.path.join(parts, "decoder_dynamic_layers.onnx"))
    save(canary_decoder(mems_shape=(2, "S", 4)), os.path.join(parts, "decoder_mems_3d.onnx"))
    save(canary_decoder(mems_name="past"), os.path.join(parts, "decoder_no_mems.onnx"))
    save(canary_decoder(hidden_name="next_mems"), os.path.join(parts, "decoder_no_hidden.onnx"))
    save(canary_decoder(logits_rank=2), os.path.join(parts, "decoder_flat_logits.onnx"))
    save(canary_encoder(mask_name="mask"), os.path.join(parts, "encoder_no_mask.onnx"))


COHERE_VOCAB = ["<unk>", "<|startofcontext|>", "<|startoftranscript|>", "<|endoftext|>", "<|emo:undefined|>",
                "<|en|>", "<|de|>", "<|zh|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>",
                "\u2581hello", "\u2581world", "\u2581there", "\u2581Hallo", "\u2581\u4f60\u597d", "\u2581x",
                "<0xE2>", "<0x82>", "<0xAC>"]
COHERE_ID = {piece: i for i, piece in enumerate(COHERE_VOCAB)}
COHERE_NEXT = {
    "text": {"<|nodiarize|>": "\u2581hello", "\u2581hello": "\u2581world", "\u2581Hallo": "\u2581world",
             "\u2581\u4f60\u597d": "\u2581world", "\u2581world": "<|endoftext|>", "\u2581there": "<0xE2>",
             "<0xE2>": "<0x82>", "<0x82>": "<0xAC>", "<0xAC>": "<|endoftext|>"},
    "loop": {"<|nodiarize|>": "\u2581x", "\u2581x": "\u2581x"},
}
CACHE = [8, 1, 8, 1024, 128]
LAYOUT_A = ["tokens", "in_n_layer_self_k_cache", "in_n_layer_self_v_cache", "n_layer_cross_k", "n_layer_cross_v", "offset"]
LAYOUT_B = ["input_ids", "past_key_values.key", "past_key_values.value", "encoder_kv_cache.key", "encoder_kv_cache.value",
            "cache_position"]
LAYOUT_C = ["tokens", "past_key_values", "in_n_layer_self_v_cache", "n_layer_cross_k", "n_layer_cross_v", "offset"]


def cohere_encoder(outputs=("n_layer_cross_k", "n_layer_cross_v")):
    nodes = [helper.make_node("Identity", ["waveform"], [name]) for name in outputs]
    return helper.make_graph(nodes, "cohere_encoder",
                             [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [1, "N"])],
                             [helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, "N"]) for name in outputs])


def cohere_decoder(names=LAYOUT_A, table="text", logits="logits", v_out="out_n_layer_self_v_cache", short_cache=False):
    v = len(COHERE_VOCAB)
    tok, sk, sv, ck, cv, off = names
    trans = np.zeros((v, v), dtype=np.float32)
    for token, n in COHERE_NEXT[table].items():
        trans[COHERE_ID[token], COHERE_ID[n]] = 10.0
    bias = np.zeros((v, v), dtype=np.float32)
    bias[COHERE_ID["<|de|>"], COHERE_ID["\u2581Hallo"]] = 20.0
    bias[COHERE_ID["<|zh|>"], COHERE_ID["\u2581\u4f60\u597d"]] = 20.0
    at_offset = np.zeros((1040, v), dtype=np.float32)
    if table == "text":
        at_offset[10, COHERE_ID["\u2581there"]] = 30.0
    nodes = [
        const("trans", trans), const("bias", bias), const("at_offset", at_offset),
        const("one", np.array([1], dtype=np.int64)),
        helper.make_node("Gather", ["trans", tok], ["next"], axis=0),
        helper.make_node("Gather", ["bias", tok], ["boosts"], axis=0),
        helper.make_node("ReduceSum", ["boosts", "one"], ["boost"], keepdims=1),
        helper.make_node("Gather", ["at_offset", off], ["placed"], axis=0),
        helper.make_node("Add", ["next", "boost"], ["raised"]),
        helper.make_node("Add", ["raised", "placed"], [logits]),
        helper.make_node("Identity", [sk], ["out_n_layer_self_k_cache_full"]),
        helper.make_node("Identity", [sv], [v_out]),
    ]
    cache_out = list(CACHE)
    if short_cache:
        nodes += [const("s0", np.array([0], dtype=np.int64)), const("s512", np.array([512], dtype=np.int64)),
                  const("s3", np.array([3], dtype=np.int64)),
                  helper.make_node("Slice", ["out_n_layer_self_k_cache_full", "s0", "s512", "s3"],
                                   ["out_n_layer_self_k_cache"])]
        cache_out[3] = 512
    else:
        nodes.append(helper.make_node("Identity", ["out_n_layer_self_k_cache_full"], ["out_n_layer_self_k_cache"]))
    return helper.make_graph(
        nodes, "cohere_decoder",
        [helper.make_tensor_value_info(tok, TensorProto.INT64, [1, "P"]),
         helper.make_tensor_value_info(sk, TensorProto.FLOAT, CACHE),
         helper.make_tensor_value_info(sv, TensorProto.FLOAT, CACHE),
         helper.make_tensor_value_info(ck, TensorProto.FLOAT, [1, "N"]),
         helper.make_tensor_value_info(cv, TensorProto.FLOAT, [1, "N"]),
         helper.make_tensor_value_info(off, TensorProto.INT64, [])],
        [helper.make_tensor_value_info(logits, TensorProto.FLOAT, [1, "P", v]),
         helper.make_tensor_value_info("out_n_layer_self_k_cache", TensorProto.FLOAT, cache_out),
         helper.make_tensor_value_info(v_out, TensorProto.FLOAT, CACHE)])


def cohere_counting_decoder(fixed=True):
    """Caches that carry the step count: keys grow by 1 and values by 10 each step, and the token
    is picked by the first key (hello, world, there, then the end token) while the first value is
    ten times it ("x" otherwise); declared with a dynamic position axis when not `fixed`."""
    v = len(COHERE_VOCAB)
    rows = np.zeros((5, v), dtype=np.float32)
    for r, piece in enumerate(["\u2581hello", "\u2581world", "\u2581there", "<|endoftext|>", "\u2581x"]):
        rows[r, COHERE_ID[piece]] = 10.0
    tok, sk, sv, ck, cv, off = LAYOUT_A
    nodes = [
        const("rows", rows), const("zeros", np.zeros((v, v), dtype=np.float32)),
        const("first", np.zeros(5, dtype=np.int64)), const("one_more", np.ones(5, dtype=np.int64)),
        const("k_step", np.array(1.0, dtype=np.float32)), const("v_step", np.array(10.0, dtype=np.float32)),
        const("last_row", np.array(3.0, dtype=np.float32)), const("x_row", np.array(4, dtype=np.int64)),
        helper.make_node("Slice", [sk, "first", "one_more"], ["k0_5d"]),
        helper.make_node("Slice", [sv, "first", "one_more"], ["v0_5d"]),
        helper.make_node("Squeeze", ["k0_5d"], ["k0"]),
        helper.make_node("Squeeze", ["v0_5d"], ["v0"]),
        helper.make_node("Mul", ["k0", "v_step"], ["v_expected"]),
        helper.make_node("Equal", ["v0", "v_expected"], ["in_step"]),
        helper.make_node("Min", ["k0", "last_row"], ["k_row"]),
        helper.make_node("Cast", ["k_row"], ["k_index"], to=TensorProto.INT64),
        helper.make_node("Where", ["in_step", "k_index", "x_row"], ["row_index"]),
        helper.make_node("Gather", ["rows", "row_index"], ["row"], axis=0),
        helper.make_node("Gather", ["zeros", tok], ["blank"], axis=0),
        helper.make_node("Add", ["blank", "row"], ["logits"]),
        helper.make_node("Add", [sk, "k_step"], ["out_n_layer_self_k_cache"]),
        helper.make_node("Add", [sv, "v_step"], ["out_n_layer_self_v_cache"]),
    ]
    cache_out = CACHE if fixed else [8, 1, 8, "S", 128]
    return helper.make_graph(
        nodes, "cohere_counting_decoder",
        [helper.make_tensor_value_info(tok, TensorProto.INT64, [1, "P"]),
         helper.make_tensor_value_info(sk, TensorProto.FLOAT, CACHE),
         helper.make_tensor_value_info(sv, TensorProto.FLOAT, CACHE),
         helper.make_tensor_value_info(ck, TensorProto.FLOAT, [1, "N"]),
         helper.make_tensor_value_info(cv, TensorProto.FLOAT, [1, "N"]),
         helper.make_tensor_value_info(off, TensorProto.INT64, [])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "P", v]),
         helper.make_tensor_value_info("out_n_layer_self_k_cache", TensorProto.FLOAT, cache_out),
         helper.make_tensor_value_info("out_n_layer_self_v_cache", TensorProto.FLOAT, cache_out)])


def write_cohere(out):
    d = os.path.join(out, "cohere")
    save(cohere_encoder(), os.path.join(d, "cohere-encoder.int8.onnx"))
    save(cohere_decoder(), os.path.join(d, "cohere-decoder.int8.onnx"))
    write_vocab(os.path.join(d, "tokens.txt"), COHERE_VOCAB)
    m = os.path.join(out, "cohere_merged")
    save(cohere_encoder(), os.path.join(m, "onnx", "encoder_model.int8.onnx"))
    save(cohere_decoder(names=LAYOUT_B), os.path.join(m, "onnx", "decoder_model_merged.int8.onnx"))
    write_vocab(os.path.join(m, "vocabulary.txt"), COHERE_VOCAB)
    parts = os.path.join(out, "cohere_parts")
    save(cohere_decoder(names=LAYOUT_C), os.path.join(parts, "decoder_past_key_values.onnx"))
    save(cohere_decoder(table="loop"), os.path.join(parts, "decoder_loop.onnx"))
    save(cohere_decoder(logits="scores"), os.path.join(parts, "decoder_no_logits.onnx"))
    save(cohere_decoder(v_out="next_v"), os.path.join(parts, "decoder_no_v_cache.onnx"))
    save(cohere_decoder(short_cache=True), os.path.join(parts, "decoder_short_cache.onnx"))
    save(cohere_decoder(names=LAYOUT_A[:5] + ["pos"]), os.path.join(parts, "decoder_pos.onnx"))
    save(cohere_counting_decoder(), os.path.join(parts, "decoder_counting.onnx"))
    save(cohere_counting_decoder(fixed=False), os.path.join(parts, "decoder_counting_dynamic.onnx"))
    save(cohere_encoder(outputs=("n_layer_cross_k",)), os.path.join(parts, "encoder_no_cross_v.onnx"))


def main(out):
    pk = os.path.join(out, "parakeet")
    save(preprocessor(), os.path.join(pk, "nemo128.onnx"))
    save(encoder(), os.path.join(pk, "encoder-model.onnx"))
    save(joint(), os.path.join(pk, "decoder_joint-model.onnx"))
    write_vocab(os.path.join(pk, "vocab.txt"), VOCAB)

    parts = os.path.join(out, "parakeet_parts")
    save(preprocessor(lens_name="feature_lengths"), os.path.join(parts, "nemo128_no_lens.onnx"))
    save(encoder(signal_name="audio"), os.path.join(parts, "encoder_wrong_input.onnx"))
    save(joint(state_shape=(2, "S")), os.path.join(parts, "joint_states_rank2.onnx"))
    save(joint(state_shape=("L", "S", 8)), os.path.join(parts, "joint_states_dynamic.onnx"))
    save(joint(state2_out="next_states_2"), os.path.join(parts, "joint_no_state2_out.onnx"))
    save(joint(channels=3), os.path.join(parts, "joint_wide_frame.onnx"))

    moonshine_dir(os.path.join(out, "moonshine"), 8, 52)
    moonshine_dir(os.path.join(out, "moonshine_v0"), 6, 36)
    ms_parts = os.path.join(out, "moonshine_parts")
    save(ms_encoder(with_mask=False), os.path.join(ms_parts, "encoder_no_mask.onnx"))
    save(ms_decoder(8, 52, with_mask=False), os.path.join(ms_parts, "decoder_no_mask.onnx"))
    save(ms_encoder(output="hidden"), os.path.join(ms_parts, "encoder_no_hidden.onnx"))
    save(ms_decoder(8, 52, logits="scores"), os.path.join(ms_parts, "decoder_no_logits.onnx"))
    save(ms_decoder(8, 52, logits_shape=[2 * MS_V]), os.path.join(ms_parts, "decoder_flat_logits.onnx"))

    streaming_dir(os.path.join(out, "moonshine_streaming"))
    st_parts = os.path.join(out, "moonshine_streaming_parts")
    save(st_frontend(frames=0), os.path.join(st_parts, "frontend_silent.onnx"))
    save(st_encoder(drop_last=True), os.path.join(st_parts, "encoder_short.onnx"))
    save(st_decoder(logits_count=ST["vocab_size"] - 1), os.path.join(st_parts, "decoder_short_logits.onnx"))
    save(st_decoder(heads_out=1), os.path.join(st_parts, "decoder_one_head.onnx"))

    write_sense_voice(out)
    write_gigaam(out)
    write_canary(out)
    write_cohere(out)

    session = os.path.join(out, "session")
    save(metadata_graph(), os.path.join(session, "meta.onnx"), METADATA)
    for k in (64, 640):
        save(matmul_graph(k), os.path.join(session, f"matmul{k}.onnx"))


if __name__ == "__main__":
    main(sys.argv[1])
