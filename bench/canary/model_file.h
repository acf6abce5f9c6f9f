#pragma once
// A file shaped like Canary 1B flash with random weights: a 32-layer FastConformer encoder of width
// 1024 (8 heads, d_ff 4096, kernel 9, 256 stem channels, 128 mels) and a 4-layer decoder of width
// 1024 (8 heads, d_ff 4096, 1024 positions) over 5248 tokens. The head is zero with its bias on one
// text token, so that every run decodes the same number of tokens: the decoder context less the
// prompt. Written once into $TMPDIR, in a child process so that the benchmark's peak RSS is the
// runs' own.
#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/parakeet_model_file.h"
#include "ggml.h"
#include "gguf.h"

namespace canary_bench {

inline constexpr int kD = 1024, kH = 8, kFf = 4096, kK = 9, kC = 256, kLayers = 32;
inline constexpr int kE = 1024, kDecLayers = 4, kDecFf = 4096, kPositions = 1024, kVocab = 5248;
inline constexpr int kSpecials = 16, kForced = 100;

inline std::filesystem::path model_path(ggml_type type) {
  return parakeet_model_file::temp_path(std::string("canary-1b-flash-random-") + ggml_type_name(type) + ".gguf");
}

// The biased FastConformer encoder of Canary 1B flash: the stem and kLayers conformer layers with
// batch norm, the matrices in `w`, the convolutions in F16, drawn from `file`'s one random sequence.
inline void add_encoder(parakeet_model_file::Writer& file, ggml_type w) {
  auto add = [&](const std::string& name, std::vector<int64_t> ne, ggml_type type, float scale, float base = 0.0f) {
    file.add_tensor(name, std::move(ne), type, scale, base);
  };
  auto norm = [&](const std::string& p, int n) {
    add(p + ".weight", {n}, GGML_TYPE_F32, 0.1f, 1.0f);
    add(p + ".bias", {n}, GGML_TYPE_F32, 0.1f);
  };
  const ggml_type k = GGML_TYPE_F16, v = GGML_TYPE_F32;
  const float sd = 1.0f / std::sqrt(static_cast<float>(kD));
  for (int i : {0, 2, 5}) {
    add("enc.pre_encode.conv." + std::to_string(i) + ".weight", {3, 3, 1, kC}, k, 0.3f);
    add("enc.pre_encode.conv." + std::to_string(i) + ".bias", {kC}, v, 0.1f);
  }
  for (int i : {3, 6}) {
    add("enc.pre_encode.conv." + std::to_string(i) + ".weight", {1, 1, kC, kC}, k, 0.06f);
    add("enc.pre_encode.conv." + std::to_string(i) + ".bias", {kC}, v, 0.1f);
  }
  add("enc.pre_encode.out.weight", {kC * 16, kD}, w, 0.016f);
  add("enc.pre_encode.out.bias", {kD}, v, 0.1f);
  for (int l = 0; l < kLayers; ++l) {
    const std::string e = "enc.blocks." + std::to_string(l) + ".";
    auto linear = [&](const std::string& name, int in, int out, ggml_type type, std::vector<int64_t> ne) {
      add(e + name + ".weight", std::move(ne), type, 1.0f / std::sqrt(static_cast<float>(in)));
      add(e + name + ".bias", {out}, v, 0.1f);
    };
    norm(e + "norm_ff1", kD);
    linear("ff1.linear1", kD, kFf, w, {kD, kFf});
    linear("ff1.linear2", kFf, kD, w, {kFf, kD});
    norm(e + "norm_attn", kD);
    for (const char* n : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) {
      linear(n, kD, kD, w, {kD, kD});
    }
    add(e + "attn.linear_pos.weight", {kD, kD}, w, sd);
    add(e + "attn.pos_bias_u", {kD / kH, kH}, v, 0.1f);
    add(e + "attn.pos_bias_v", {kD / kH, kH}, v, 0.1f);
    norm(e + "norm_conv", kD);
    linear("conv.pointwise1", kD, 2 * kD, k, {1, kD, 2 * kD});
    linear("conv.depthwise", kK, kD, k, {kK, 1, kD});
    linear("conv.pointwise2", kD, kD, k, {1, kD, kD});
    add(e + "conv.bn.weight", {kD}, v, 0.1f, 1.0f);
    add(e + "conv.bn.bias", {kD}, v, 0.1f);
    add(e + "conv.bn.running_mean", {kD}, v, 0.1f);
    add(e + "conv.bn.running_var", {kD}, v, 0.1f, 1.0f);
    norm(e + "norm_ff2", kD);
    linear("ff2.linear1", kD, kFf, w, {kD, kFf});
    linear("ff2.linear2", kFf, kD, w, {kFf, kD});
    norm(e + "norm_out", kD);
  }
}

// Multiply-adds of the encoder on T frames, counted as two operations each: the stem's output
// projection and, per layer, both feed-forward halves, the five attention projections (the position
// one on 2T - 1 rows), scores against keys and positions, the weighted values, both pointwise
// convolutions and the depthwise one. The stem's small convolutions and the norms are left out.
inline double encoder_flops(int64_t t) {
  const double T = static_cast<double>(t), D = kD, F = kFf, P = 2.0 * T - 1.0;
  const double per_layer = 2.0 * (2.0 * T * D * F * 2.0) + 2.0 * (4.0 * T * D * D + P * D * D) +
                           2.0 * (T * T * D + T * P * D + T * T * D) + 2.0 * (T * D * 2.0 * D + T * D * D) +
                           2.0 * T * D * kK;
  return 2.0 * T * (kC * 16.0) * D + kLayers * per_layer;
}

class Writer {
 public:
  explicit Writer(ggml_type matrices) : w_(matrices) {}

  void write(const std::filesystem::path& path) {
    metadata();
    add_encoder(file_, w_);
    const ggml_type v = GGML_TYPE_F32;
    add("dec.embed.token.weight", {kE, kVocab}, w_, 1.0f);
    add("dec.embed.pos_enc", {kE, kPositions}, v, 0.5f);
    norm("dec.embed.norm", kE);
    for (int l = 0; l < kDecLayers; ++l) {
      const std::string b = "dec.layer." + std::to_string(l) + ".";
      for (const char* n : {"norm1", "norm2", "norm3"}) norm(b + n, kE);
      for (const char* att : {"self_attn", "cross_attn"}) {
        for (const char* lin : {"q", "k", "v", "o"}) {
          add(b + att + "." + lin + ".weight", {kE, kE}, w_, 1.0f / std::sqrt(static_cast<float>(kE)));
          add(b + att + "." + lin + ".bias", {kE}, v, 0.1f);
        }
      }
      add(b + "ffn.up.weight", {kE, kDecFf}, w_, 1.0f / std::sqrt(static_cast<float>(kE)));
      add(b + "ffn.up.bias", {kDecFf}, v, 0.1f);
      add(b + "ffn.down.weight", {kDecFf, kE}, w_, 0.5f / std::sqrt(static_cast<float>(kDecFf)));
      add(b + "ffn.down.bias", {kE}, v, 0.1f);
    }
    norm("dec.norm", kE);
    add("dec.head.weight", {kE, kVocab}, w_, 0.0f);
    add("dec.head.bias", {kVocab}, v, 0.0f);
    static_cast<float*>(ggml_get_tensor(file_.tensors(), "dec.head.bias")->data)[kForced] = 8.0f;
    file_.write(path);
  }

 private:
  void metadata() {
    gguf_context* g = file_.gguf();
    gguf_set_val_str(g, "general.architecture", "canary");
    const std::pair<const char*, uint32_t> enc[] = {{"n_layers", kLayers}, {"d_model", kD}, {"n_heads", kH},
                                                    {"d_ff", kFf}, {"conv_kernel", kK}, {"subsampling_factor", 8},
                                                    {"subsampling_channels", kC}, {"pos_emb_max_len", 5000}};
    for (const auto& [key, val] : enc) gguf_set_val_u32(g, (std::string("stt.canary.encoder.") + key).c_str(), val);
    gguf_set_val_bool(g, "stt.canary.encoder.use_bias", true);
    const std::pair<const char*, uint32_t> dec[] = {{"n_layers", kDecLayers}, {"d_model", kE},
                                                    {"n_heads", kH},          {"d_ff", kDecFf},
                                                    {"max_position", kPositions}, {"vocab_size", kVocab}};
    for (const auto& [key, val] : dec) gguf_set_val_u32(g, (std::string("stt.canary.decoder.") + key).c_str(), val);
    gguf_set_val_str(g, "stt.canary.decoder.activation", "relu");
    gguf_set_val_str(g, "stt.canary.tokenizer.prompt_format", "canary");
    const std::pair<const char*, int32_t> ids[] = {{"startoftranscript_id", 1}, {"endoftext_id", 2}, {"pad_id", 3},
                                                   {"pnc_id", 4}, {"nopnc_id", 5}, {"transcribe_id", 6},
                                                   {"translate_id", 7}, {"lang.en_id", 8}, {"lang.de_id", 9}};
    for (const auto& [key, val] : ids) gguf_set_val_i32(g, (std::string("stt.canary.special.") + key).c_str(), val);
    const char* langs[] = {"en", "de"};
    gguf_set_arr_str(g, "stt.canary.tokenizer.lang_codes", langs, 2);
    gguf_set_val_str(g, "stt.frontend.type", "mel");
    const std::pair<const char*, uint32_t> fe[] = {{"num_mels", 128}, {"sample_rate", 16000}, {"n_fft", 512},
                                                   {"win_length", 400}, {"hop_length", 160}};
    for (const auto& [key, val] : fe) gguf_set_val_u32(g, (std::string("stt.frontend.") + key).c_str(), val);
    gguf_set_val_str(g, "stt.frontend.window", "hann");
    gguf_set_val_str(g, "stt.frontend.normalize", "per_feature");
    const std::pair<const char*, float> fl[] = {{"dither", 0.0f}, {"pre_emphasis", 0.97f}, {"f_min", 0.0f},
                                                {"f_max", 8000.0f}};
    for (const auto& [key, val] : fl) gguf_set_val_f32(g, (std::string("stt.frontend.") + key).c_str(), val);
    gguf_set_val_str(g, "tokenizer.ggml.model", "bpe");
    std::vector<std::string> tokens;
    std::vector<int32_t> types;
    for (int i = 0; i < kVocab; ++i) {
      tokens.push_back(i < kSpecials ? "<|s" + std::to_string(i) + "|>" : "\xE2\x96\x81w" + std::to_string(i));
      types.push_back(i < kSpecials ? 3 : 1);
    }
    std::vector<const char*> ptrs;
    for (const std::string& t : tokens) ptrs.push_back(t.c_str());
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  }

  void norm(const std::string& p, int n) {
    add(p + ".weight", {n}, GGML_TYPE_F32, 0.1f, 1.0f);
    add(p + ".bias", {n}, GGML_TYPE_F32, 0.1f);
  }

  void add(const std::string& name, std::vector<int64_t> ne, ggml_type type, float scale, float base = 0.0f) {
    file_.add_tensor(name, std::move(ne), type, scale, base);
  }

  ggml_type w_;
  parakeet_model_file::Writer file_;
};

// Writes the file unless it is there; false when the writing child failed.
inline bool ensure_model(ggml_type type) {
  const auto path = model_path(type);
  return parakeet_model_file::ensure_written(path, [&] { Writer(type).write(path); });
}

}  // namespace canary_bench
