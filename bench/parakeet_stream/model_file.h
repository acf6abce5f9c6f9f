#pragma once
// Streaming Parakeet files of the catalog's streaming geometry (24 layers, d_model 1024, 8 heads,
// d_ff 4096, kernel 9, 128 mels, RNN-T with a 2-layer predictor of 640, vocabulary 1025) with
// random F16 weights, the joint biased so far towards the blank that it wins at every frame (with
// random weights one class wins everywhere; a token at every frame would run the predictor ten
// times a frame, where speech runs it about once in two frames). Two attention styles: cache-aware
// (chunked_limited, contexts (70, 13), training menu rights 13, 1 and 0, causal stem and
// convolution) and buffered (chunked_limited_with_rc, window menu 70 / 7 / 1). Written once into
// $TMPDIR and shared by the benchmarks.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace parakeet_stream_bench {

inline constexpr int kD = 1024, kH = 8, kFf = 4096, kK = 9, kC = 256, kMels = 128, kP = 640, kV = 1025, kLayers = 24;
inline constexpr int kLeft = 70, kRight = 13;
inline constexpr int kWindowLeft = 70, kWindowChunk = 7, kWindowRight = 1;

enum class Style { cache_aware, buffered };

inline std::filesystem::path model_path(Style style) {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp != nullptr ? tmp : "/tmp") /
         (style == Style::cache_aware ? "parakeet-stream-cache-aware-random-f16.gguf"
                                      : "parakeet-stream-buffered-random-f16.gguf");
}

// Mel bands after the stem's three stride-2 stages: the causal stem pads 2 + 1, the other 1 + 1.
inline int stem_bands(bool causal) {
  int m = kMels;
  for (int i = 0; i < 3; ++i) m = causal ? m / 2 + 1 : (m - 1) / 2 + 1;
  return m;
}

inline void write_model(const std::filesystem::path& path, Style style) {
  const bool cache_aware = style == Style::cache_aware;
  ggml_init_params ip{size_t{2} << 30, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", "parakeet");
  gguf_set_val_str(g, "stt.parakeet.head_kind", "rnnt");
  const std::pair<const char*, uint32_t> enc[] = {{"n_layers", kLayers}, {"d_model", kD}, {"n_heads", kH},
                                                  {"d_ff", kFf}, {"conv_kernel", kK}, {"subsampling_factor", 8},
                                                  {"subsampling_channels", kC}, {"pos_emb_max_len", 5000}};
  for (const auto& [k, v] : enc) gguf_set_val_u32(g, (std::string("stt.parakeet.encoder.") + k).c_str(), v);
  gguf_set_val_str(g, "stt.parakeet.encoder.conv_norm_type", "batch_norm");
  if (cache_aware) {
    gguf_set_val_str(g, "stt.parakeet.encoder.att_context_style", "chunked_limited");
    gguf_set_val_i32(g, "stt.parakeet.encoder.att_context_left", kLeft);
    gguf_set_val_i32(g, "stt.parakeet.encoder.att_context_right", kRight);
    const int32_t menu[] = {kLeft, kRight, kLeft, 1, kLeft, 0};
    gguf_set_arr_data(g, "stt.parakeet.encoder.att_context_size_choices", GGUF_TYPE_INT32, menu, 6);
    gguf_set_val_i32(g, "stt.parakeet.encoder.conv_context_left", kK - 1);
    gguf_set_val_i32(g, "stt.parakeet.encoder.conv_context_right", 0);
  } else {
    gguf_set_val_str(g, "stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc");
    const std::pair<const char*, int32_t> menus[] = {
        {"left", kWindowLeft}, {"chunk", kWindowChunk}, {"right", kWindowRight}};
    for (const auto& [name, v] : menus) {
      gguf_set_arr_data(g, (std::string("stt.parakeet.encoder.att_chunk_") + name + "_choices").c_str(),
                        GGUF_TYPE_INT32, &v, 1);
    }
  }
  gguf_set_val_u32(g, "stt.parakeet.predictor.hidden", kP);
  gguf_set_val_u32(g, "stt.parakeet.predictor.n_layers", 2);
  gguf_set_val_u32(g, "stt.parakeet.predictor.vocab", kV);
  gguf_set_val_u32(g, "stt.parakeet.joint.hidden", kP);
  gguf_set_val_u32(g, "stt.parakeet.joint.num_extra_outputs", 0);
  gguf_set_val_str(g, "stt.parakeet.joint.activation", "relu");
  gguf_set_val_str(g, "stt.frontend.type", "mel");
  gguf_set_val_u32(g, "stt.frontend.num_mels", kMels);
  gguf_set_val_u32(g, "stt.frontend.sample_rate", 16000);
  gguf_set_val_u32(g, "stt.frontend.n_fft", 512);
  gguf_set_val_u32(g, "stt.frontend.win_length", 400);
  gguf_set_val_u32(g, "stt.frontend.hop_length", 160);
  gguf_set_val_str(g, "stt.frontend.window", "hann");
  // Cache-aware streaming needs features that do not depend on how much audio is buffered.
  gguf_set_val_str(g, "stt.frontend.normalize", cache_aware ? "none" : "per_feature");
  gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.97f);
  gguf_set_val_f32(g, "stt.frontend.f_min", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
  gguf_set_val_str(g, "tokenizer.ggml.model", "bpe");
  std::vector<std::string> pieces;
  for (int i = 0; i < kV - 1; ++i) pieces.push_back((i % 3 == 0 ? "\xE2\x96\x81" : "") + std::to_string(i));
  std::vector<const char*> ptrs;
  for (const auto& p : pieces) ptrs.push_back(p.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));

  std::mt19937 rng(1);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values;
  auto add = [&](const std::string& name, std::vector<int64_t> ne, ggml_type type, float scale, float base = 0.0f) {
    int64_t n = 1;
    for (int64_t v : ne) n *= v;
    values.resize(static_cast<size_t>(n));
    for (float& v : values) v = base + scale * normal(rng);
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name.c_str());
    if (type == GGML_TYPE_F32) {
      std::copy(values.begin(), values.end(), static_cast<float*>(t->data));
    } else {
      ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data), n);
    }
    gguf_add_tensor(g, t);
  };
  const ggml_type w = GGML_TYPE_F16, v = GGML_TYPE_F32;
  const float sd = 1.0f / std::sqrt(static_cast<float>(kD));
  for (int i : {0, 2, 5}) {
    add("enc.pre_encode.conv." + std::to_string(i) + ".weight", {3, 3, 1, kC}, w, 0.3f);
    add("enc.pre_encode.conv." + std::to_string(i) + ".bias", {kC}, v, 0.1f);
  }
  for (int i : {3, 6}) {
    add("enc.pre_encode.conv." + std::to_string(i) + ".weight", {1, 1, kC, kC}, w, 0.06f);
    add("enc.pre_encode.conv." + std::to_string(i) + ".bias", {kC}, v, 0.1f);
  }
  add("enc.pre_encode.out.weight", {kC * stem_bands(cache_aware), kD}, w, 0.016f);
  add("enc.pre_encode.out.bias", {kD}, v, 0.1f);
  for (int l = 0; l < kLayers; ++l) {
    const std::string e = "enc.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
      add(e + n + ".weight", {kD}, v, 0.1f, 1.0f);
      add(e + n + ".bias", {kD}, v, 0.1f);
    }
    for (const char* ff : {"ff1", "ff2"}) {
      add(e + ff + ".linear1.weight", {kD, kFf}, w, sd);
      add(e + ff + ".linear2.weight", {kFf, kD}, w, 0.5f * sd);
    }
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
      add(e + "attn." + n + ".weight", {kD, kD}, w, sd);
    }
    add(e + "attn.pos_bias_u", {kD / kH, kH}, v, 0.1f);
    add(e + "attn.pos_bias_v", {kD / kH, kH}, v, 0.1f);
    add(e + "conv.pointwise1.weight", {1, kD, 2 * kD}, w, sd);
    add(e + "conv.depthwise.weight", {kK, 1, kD}, w, 0.3f);
    add(e + "conv.pointwise2.weight", {1, kD, kD}, w, sd);
    add(e + "conv.bn.weight", {kD}, v, 0.1f, 1.0f);
    add(e + "conv.bn.bias", {kD}, v, 0.1f);
    add(e + "conv.bn.running_mean", {kD}, v, 0.1f);
    add(e + "conv.bn.running_var", {kD}, v, 0.1f, 1.0f);
  }
  add("pred.embed.weight", {kP, kV}, w, 1.0f);
  for (int l = 0; l < 2; ++l) {
    add("pred.lstm." + std::to_string(l) + ".Wx", {kP, 4 * kP}, w, 0.04f);
    add("pred.lstm." + std::to_string(l) + ".Wh", {kP, 4 * kP}, w, 0.04f);
    add("pred.lstm." + std::to_string(l) + ".bias", {4 * kP}, v, 0.1f);
  }
  add("joint.enc.weight", {kD, kP}, w, sd);
  add("joint.enc.bias", {kP}, v, 0.1f);
  add("joint.pred.weight", {kP, kP}, w, 0.04f);
  add("joint.pred.bias", {kP}, v, 0.1f);
  add("joint.out.weight", {kP, kV}, w, 0.04f);
  add("joint.out.bias", {kV}, v, 0.1f);
  static_cast<float*>(ggml_get_tensor(ctx, "joint.out.bias")->data)[kV - 1] = 2.5f;
  const std::string tmp = path.string() + ".part";
  gguf_write_to_file(g, tmp.c_str(), false);
  std::filesystem::rename(tmp, path);
  gguf_free(g);
  ggml_free(ctx);
}

}  // namespace parakeet_stream_bench
