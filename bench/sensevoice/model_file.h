#pragma once
// A file shaped like SenseVoice Small with random weights: 80 mels x LFR 7 (input width 560), SANM
// width 512 with 4 heads, d_ff 2048, FSMN kernel 11, 50 main and 20 further layers, 25055 tokens.
// The weights are drawn in one order from one seed, so a file written again is the same file; it is
// written once into $TMPDIR, in a child process so that the benchmark's peak RSS is the runs' own.
#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/parakeet_model_file.h"
#include "ggml.h"
#include "gguf.h"

namespace sensevoice_bench {

inline constexpr int kMels = 80, kLfrM = 7, kLfrN = 6, kIn = kMels * kLfrM, kD = 512, kH = 4, kFf = 2048, kK = 11;
inline constexpr int kBlocks = 50, kTpBlocks = 20, kSpecials = 15, kVocab = 25055;

inline std::filesystem::path model_path(ggml_type type) {
  return parakeet_model_file::temp_path(std::string("sensevoice-small-random-") + ggml_type_name(type) + ".gguf");
}

// The SANM encoder of SenseVoice Small: the first layer over the stacked features, kBlocks - 1
// layers, the after-norm, kTpBlocks layers and the tp-norm, the matrices in `matrices`, the FSMN
// kernels in F16, drawn from `file`'s one random sequence.
inline void add_encoder(parakeet_model_file::Writer& file, ggml_type matrices) {
  auto normal = [&](const std::string& name, std::vector<int64_t> ne, ggml_type type, float scale, float base = 0.0f) {
    file.add_tensor(name, std::move(ne), type, scale, base);
  };
  auto norm = [&](const std::string& p, int n) {
    normal(p + ".weight", {n}, GGML_TYPE_F32, 0.1f, 1.0f);
    normal(p + ".bias", {n}, GGML_TYPE_F32, 0.1f);
  };
  auto layer = [&](const std::string& p, int in) {
    const float sd = 1.0f / std::sqrt(static_cast<float>(kD));
    norm(p + ".norm_attn", in);
    normal(p + ".attn.qkv.weight", {in, 3 * kD}, matrices, 1.0f / std::sqrt(static_cast<float>(in)));
    normal(p + ".attn.qkv.bias", {3 * kD}, GGML_TYPE_F32, 0.1f);
    normal(p + ".attn.out.weight", {kD, kD}, matrices, sd);
    normal(p + ".attn.out.bias", {kD}, GGML_TYPE_F32, 0.1f);
    normal(p + ".attn.fsmn.weight", {kK, 1, kD}, GGML_TYPE_F16, 0.3f);
    norm(p + ".norm_ffn", kD);
    normal(p + ".ffn.fc1.weight", {kD, kFf}, matrices, sd);
    normal(p + ".ffn.fc1.bias", {kFf}, GGML_TYPE_F32, 0.1f);
    normal(p + ".ffn.fc2.weight", {kFf, kD}, matrices, 0.5f * sd);
    normal(p + ".ffn.fc2.bias", {kD}, GGML_TYPE_F32, 0.1f);
  };
  layer("enc.encoders0.0", kIn);
  for (int i = 0; i < kBlocks - 1; ++i) layer("enc.encoders." + std::to_string(i), kD);
  norm("enc.after_norm", kD);
  for (int i = 0; i < kTpBlocks; ++i) layer("enc.tp_encoders." + std::to_string(i), kD);
  norm("enc.tp_norm", kD);
}

// Low-frame-rate rows of `seconds` of audio: 10 ms frames of a 25 ms window, stacked every kLfrN.
inline int64_t lfr_rows(int seconds) {
  const int64_t frames = (static_cast<int64_t>(seconds) * 16000 - 400) / 160 + 1;
  return (frames + kLfrN - 1) / kLfrN;
}

// Multiply-adds of the encoder on T rows, counted as two operations each: per layer the fused
// projection, the output projection, scores and weighted values, the memory convolution and both
// feed-forward products. Norms, softmax and the additions are left out.
inline double encoder_flops(int64_t t) {
  const double T = static_cast<double>(t), D = kD, F = kFf;
  auto layer = [&](double in) { return 2.0 * T * (in * 3.0 * D + D * D + 2.0 * D * F + D * kK) + 4.0 * T * T * D; };
  return layer(kIn) + (kBlocks - 1 + kTpBlocks) * layer(D);
}

class Writer {
 public:
  explicit Writer(ggml_type matrices) : matrices_(matrices) {}

  void write(const std::filesystem::path& path) {
    metadata();
    normal("frontend.cmvn.shift", {kIn}, GGML_TYPE_F32, 1.0f, -14.0f);
    normal("frontend.cmvn.scale", {kIn}, GGML_TYPE_F32, 0.02f, 0.25f);
    normal("enc.embed.weight", {kIn, 16}, GGML_TYPE_F32, 1.0f);
    add_encoder(file_, matrices_);
    normal("ctc.head.weight", {kD, kVocab}, matrices_, 1.0f / std::sqrt(static_cast<float>(kD)));
    normal("ctc.head.bias", {kVocab}, GGML_TYPE_F32, 0.1f);
    file_.write(path);
  }

 private:
  void metadata() {
    gguf_context* g = file_.gguf();
    gguf_set_val_str(g, "general.architecture", "sensevoice");
    const std::pair<const char*, uint32_t> enc[] = {{"n_blocks", kBlocks}, {"tp_blocks", kTpBlocks}, {"d_model", kD},
                                                    {"d_input", kIn},      {"n_heads", kH},          {"d_ff", kFf},
                                                    {"kernel_size", kK},   {"sanm_shift", 0}};
    for (const auto& [k, v] : enc) gguf_set_val_u32(g, (std::string("stt.sensevoice.encoder.") + k).c_str(), v);
    gguf_set_val_str(g, "stt.sensevoice.encoder.attention_type", "sanm");
    gguf_set_val_str(g, "stt.frontend.type", "kaldi_fbank_lfr");
    const std::pair<const char*, uint32_t> fe[] = {{"num_mels", kMels}, {"sample_rate", 16000}, {"n_fft", 512},
                                                   {"win_length", 400}, {"hop_length", 160},    {"lfr_m", kLfrM},
                                                   {"lfr_n", kLfrN}};
    for (const auto& [k, v] : fe) gguf_set_val_u32(g, (std::string("stt.frontend.") + k).c_str(), v);
    gguf_set_val_str(g, "stt.frontend.window", "hamming");
    gguf_set_val_str(g, "stt.frontend.normalize", "per_feature");
    gguf_set_val_str(g, "stt.frontend.fbank_style", "kaldi_htk");
    gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
    const std::pair<const char*, uint32_t> rows[] = {{"lang_auto", 0}, {"lang_zh", 3},       {"lang_en", 4},
                                                     {"lang_yue", 7},  {"lang_ja", 11},      {"lang_ko", 12},
                                                     {"lang_nospeech", 13}, {"withitn", 14}, {"woitn", 15}};
    for (const auto& [k, v] : rows) gguf_set_val_u32(g, (std::string("stt.sensevoice.special.") + k).c_str(), v);
    gguf_set_val_str(g, "tokenizer.ggml.model", "unigram");
    std::vector<std::string> tokens;
    std::vector<int32_t> types;
    for (int i = 0; i < kVocab; ++i) {
      tokens.push_back(i == 0 ? "<unk>" : i < kSpecials ? "<|s" + std::to_string(i) + "|>" : "\xE2\x96\x81w" + std::to_string(i));
      types.push_back(i > 0 && i < kSpecials ? 3 : 1);
    }
    std::vector<const char*> ptrs;
    for (const std::string& t : tokens) ptrs.push_back(t.c_str());
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  }

  void normal(const std::string& name, std::vector<int64_t> ne, ggml_type type, float scale, float base = 0.0f) {
    file_.add_tensor(name, std::move(ne), type, scale, base);
  }

  ggml_type matrices_;
  parakeet_model_file::Writer file_;
};

// Writes the file unless it is there; false when the writing child failed.
inline bool ensure_model(ggml_type type) {
  const auto path = model_path(type);
  return parakeet_model_file::ensure_written(path, [&] { Writer(type).write(path); });
}

}  // namespace sensevoice_bench
