#pragma once
// What the random Granite Speech files of the two benchmarks share: the conformer of the published
// 2B model (16 blocks of width 1024, 8 heads of 128, feed-forward 4096, convolution kernel 15 with
// expansion 2, Shaw positions up to 512, blocks of 200 frames over 80 mel bins stacked in pairs),
// the Granite 2B decoder (40 layers of width 2048, 32 query heads and 8 key/value heads of 64,
// feed-forward 8192, a tied vocabulary of 49 160 and its four multipliers), the front end, and a
// vocabulary with the special pieces and the characters the prompts are spelled with.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench/decoder_run_timing.h"
#include "bench/parakeet_model_file.h"

namespace granite_model_file {

inline constexpr int kEncLayers = 16, kE = 1024, kEncHeads = 8, kEncHd = 128, kFfMult = 4, kKernel = 15, kExpansion = 2;
inline constexpr int kMaxPos = 512, kContext = 200, kMels = 80, kInput = 2 * kMels, kCtcClasses = 256;
inline constexpr int kDecLayers = 40, kH = 2048, kHeads = 32, kKvHeads = 8, kHd = 64, kFf = 8192, kVocab = 49160;
inline constexpr int kWindow = 15, kDownsample = 5, kQueries = kWindow / kDownsample;

inline const engine_bench::DecoderGeometry kDecoder{kDecLayers, kH, kHeads, kKvHeads, kHd, kFf, false};

// Stacked frames of `seconds` of audio: 100 mel frames a second, two to a row.
inline int64_t frames(int seconds) { return int64_t{seconds} * 50; }

// The conformer's blocks; `sep` joins a module and its part ("ff1.up" or "ff1_up").
inline void add_conformer_blocks(parakeet_model_file::Writer& file, char sep) {
  const int64_t E = kE, F = kE * kFfMult, X = kE * kExpansion;
  for (int l = 0; l < kEncLayers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    auto part = [&](const char* module, const char* name) { return b + module + sep + name; };
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"}) {
      engine_bench::add_layer_norm(file, b + n, E);
    }
    for (const char* ff : {"ff1", "ff2"}) {
      engine_bench::add_linear(file, part(ff, "up"), E, F, true);
      engine_bench::add_linear(file, part(ff, "down"), F, E, true);
    }
    engine_bench::add_linear(file, part("attn", "q"), E, E, false);
    engine_bench::add_linear(file, part("attn", "kv"), E, 2 * E, false);
    engine_bench::add_linear(file, part("attn", "out"), E, E, true);
    file.add_tensor(part("attn", "rel_pos_emb.weight"), {kEncHd, 2 * kMaxPos + 1}, GGML_TYPE_F16, 1.0f);
    file.add_tensor(part("conv", "pointwise1.weight"), {1, E, 2 * X}, GGML_TYPE_F16, 1.0f / std::sqrt(float{E}));
    file.add_tensor(part("conv", "pointwise1.bias"), {2 * X}, GGML_TYPE_F32, 0.1f);
    file.add_tensor(part("conv", "depthwise.weight"), {kKernel, 1, X}, GGML_TYPE_F16, 1.0f / std::sqrt(float{kKernel}));
    for (const char* n : {"bn.weight", "bn.running_var"}) file.add_tensor(part("conv", n), {X}, GGML_TYPE_F32, 0.1f, 1.0f);
    for (const char* n : {"bn.bias", "bn.running_mean"}) file.add_tensor(part("conv", n), {X}, GGML_TYPE_F32, 0.1f);
    file.add_tensor(part("conv", "pointwise2.weight"), {1, X, E}, GGML_TYPE_F16, 1.0f / std::sqrt(float{X}));
    file.add_tensor(part("conv", "pointwise2.bias"), {E}, GGML_TYPE_F32, 0.1f);
  }
}

// The conformer's geometry under `prefix` ("stt.granite.encoder." or "stt.granite_nar.encoder.").
inline void set_conformer_keys(gguf_context* g, const std::string& prefix) {
  const std::pair<const char*, uint32_t> keys[] = {
      {"n_layers", kEncLayers}, {"hidden", kE},          {"n_heads", kEncHeads},          {"head_dim", kEncHd},
      {"input_dim", kInput},    {"output_dim", kCtcClasses}, {"feedforward_mult", kFfMult}, {"conv_kernel_size", kKernel},
      {"conv_expansion", kExpansion}, {"max_pos_emb", kMaxPos}, {"context_size", kContext}};
  for (const auto& [k, v] : keys) gguf_set_val_u32(g, (prefix + k).c_str(), v);
}

// The decoder's geometry and multipliers under `prefix`, whose width key is `hidden`.
inline void set_decoder_keys(gguf_context* g, const std::string& prefix, const char* hidden, const char* intermediate) {
  const std::pair<std::string, uint32_t> u32s[] = {
      {"n_layers", kDecLayers}, {hidden, kH}, {intermediate, kFf}, {"n_heads", kHeads}, {"n_kv_heads", kKvHeads},
      {"head_dim", kHd}, {"max_position_embeddings", 131072}, {"vocab_size", kVocab}};
  for (const auto& [k, v] : u32s) gguf_set_val_u32(g, (prefix + k).c_str(), v);
  gguf_set_val_str(g, (prefix + "hidden_act").c_str(), "silu");
  const std::pair<const char*, float> f32s[] = {{"rms_norm_eps", 1e-5f},         {"rope_theta", 1e7f},
                                                {"embedding_multiplier", 12.0f}, {"logits_scaling", 8.0f},
                                                {"attention_multiplier", 1.0f / 64}, {"residual_multiplier", 0.22f}};
  for (const auto& [k, v] : f32s) gguf_set_val_f32(g, (prefix + k).c_str(), v);
  gguf_set_val_bool(g, (prefix + "tie_word_embeddings").c_str(), true);
}

// Ids of the special pieces at the front of the vocabulary.
inline constexpr int32_t kEndOfText = 0, kAudio = 1, kPad = 2;

// The mel front end and a byte-level vocabulary of kVocab pieces: the special pieces, the printable
// ASCII characters with the byte-level blank and line feed (all a prompt is spelled with), fillers.
inline void set_frontend_and_vocabulary(gguf_context* g) {
  const std::pair<const char*, uint32_t> u32s[] = {{"stt.frontend.num_mels", kMels},   {"stt.frontend.sample_rate", 16000},
                                                   {"stt.frontend.n_fft", 512},        {"stt.frontend.win_length", 400},
                                                   {"stt.frontend.hop_length", 160},   {"tokenizer.ggml.eos_token_id", kEndOfText}};
  for (const auto& [k, v] : u32s) gguf_set_val_u32(g, k, v);
  const std::pair<const char*, const char*> strs[] = {{"stt.frontend.type", "mel"},
                                                      {"stt.frontend.window", "hann"},
                                                      {"stt.frontend.normalize", "per_utterance"},
                                                      {"tokenizer.ggml.model", "gpt2"}};
  for (const auto& [k, v] : strs) gguf_set_val_str(g, k, v);
  for (const char* k : {"stt.frontend.dither", "stt.frontend.pre_emphasis", "stt.frontend.f_min"}) gguf_set_val_f32(g, k, 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
  std::vector<std::string> pieces = {"<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>",
                                     "\xC4\xA0", "\xC4\x8A"};
  for (char c = '!'; c <= '~'; ++c) pieces.emplace_back(1, c);
  for (int i = static_cast<int>(pieces.size()); i < kVocab; ++i) pieces.push_back("p" + std::to_string(i));
  std::vector<const char*> ptrs;
  for (const auto& p : pieces) ptrs.push_back(p.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));
  const char* merges[] = {"h e"};
  gguf_set_arr_str(g, "tokenizer.ggml.merges", merges, 1);
}

// Multiply-adds of the conformer over T frames in blocks of kContext, two operations each: the input
// projection, per block the two half feed-forwards, the attention projections, the block-local
// scores with their relative-position terms and the weighted values over the padded blocks, the
// convolution module; and the mid-stack CTC projection and bypass.
inline double conformer_flops(int64_t T) {
  const double t = static_cast<double>(T), E = kE, F = kE * kFfMult, X = kE * kExpansion, C = kContext;
  const double padded = std::ceil(t / C) * C;
  const double block = t * (8.0 * E * F + 8.0 * E * E + 4.0 * E * X + 2.0 * X * E + 2.0 * kKernel * X) + 6.0 * padded * C * E;
  return 2.0 * t * kInput * E + kEncLayers * block + 4.0 * t * E * kCtcClasses;
}

// The conformer's weight shapes, for ggml's products over its frames.
inline std::vector<std::pair<int64_t, int64_t>> conformer_shapes() {
  const int64_t E = kE, F = kE * kFfMult, X = kE * kExpansion;
  return {{E, F}, {F, E}, {E, E}, {E, 2 * E}, {E, E}, {E, 2 * X}, {X, E}};
}

// The decoder layer's weight shapes, gate and up as one packed product or as two, and the tied head.
inline std::vector<std::pair<int64_t, int64_t>> decoder_shapes(bool packed) {
  std::vector<std::pair<int64_t, int64_t>> shapes = {
      {kH, kHeads * kHd}, {kH, kKvHeads * kHd}, {kH, kKvHeads * kHd}, {kHeads * kHd, kH}, {kFf, kH}, {kH, kVocab}};
  if (packed) {
    shapes.push_back({kH, 2 * kFf});
  } else {
    shapes.insert(shapes.end(), 2, {kH, kFf});
  }
  return shapes;
}

// Multiply-adds of the decoder's layers over n positions each seeing n_kv: the projections, the
// gate/up and down products, attention.
inline double decoder_layers_flops(double n, double n_kv) {
  const double layer = 2.0 * kH * (kHeads * kHd) * 2 + 2.0 * kH * (kKvHeads * kHd) * 2 + 2.0 * kH * 2 * kFf +
                       2.0 * kFf * kH + 4.0 * n_kv * kHeads * kHd;
  return n * kDecLayers * layer;
}

}  // namespace granite_model_file
