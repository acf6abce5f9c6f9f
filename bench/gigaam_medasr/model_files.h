/*
 * Builds GGUF files of random weights for two speech models, so that benchmarks can load them like
 * real ones. write_gigaam and write_medasr follow the same course: open a Writer, set metadata
 * keys on its gguf context, add the front-end tensors, then the encoder blocks and the head, and
 * write last. The constants of each model's namespace feed both the keys and the tensor shapes,
 * which keeps the two in agreement; change a size there and not at one of its uses.
 */
#pragma once
// Files shaped like the published GigaAM v3 (16 layers, d_model 768, 16 heads, d_ff 3072, 64 mels;
// RNN-T and CTC heads) and MedASR (17 blocks of width 512, 8 heads, intermediate 2048, 128 mels,
// about 105 M parameters) with random F16 weights; written once into $TMPDIR and shared by the
// benchmarks that load them. The convolution kernels, the subsampling widths and the vocabularies
// are not among the published figures; the values here are of the usual conformer sizes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "bench/parakeet_model_file.h"
#include "ggml.h"
#include "gguf.h"

namespace rotary_bench {

namespace gigaam {
// kClasses counts the blank, which is the last class: ids 0 to 1023 have a vocabulary piece and
// 1024 has none.
inline constexpr int kLayers = 16, kD = 768, kH = 16, kFf = 3072, kMels = 64, kK = 31, kSubK = 5, kClasses = 1025;
inline constexpr int kPred = 320, kJoint = 320, kFft = 320;
}  // namespace gigaam

namespace medasr {
// kVocab also counts the blank, but here it is id 0 and has a piece like the other ids.
inline constexpr int kLayers = 17, kD = 512, kH = 8, kFf = 2048, kMels = 128, kK = 32, kSubK = 3, kSubC = 512;
inline constexpr int kVocab = 512, kFft = 512;
}  // namespace medasr

// The path depends on the name alone, so the CTC and RNN-T variants of GigaAM need different names
// or they would share one file.
inline std::filesystem::path model_path(const std::string& name) {
  return parakeet_model_file::temp_path(name + "-random-f16.gguf");
}

// Joins prefix and key without a separator, so the prefix must bring its own trailing dot.
inline void set_u32s(gguf_context* g, const std::string& prefix, std::initializer_list<std::pair<const char*, uint32_t>> kv) {
  for (const auto& [k, v] : kv) gguf_set_val_u32(g, (prefix + k).c_str(), v);
}

// Writes n distinct pieces made of their own index, every third one from 0 on with a three-byte
// prefix: 3 becomes the prefix and "3", while 4 stays "4".
inline void set_tokens(gguf_context* g, int n) {
  gguf_set_val_str(g, "tokenizer.ggml.model", "bpe");
  std::vector<std::string> pieces;
  for (int i = 0; i < n; ++i) pieces.push_back((i % 3 == 0 ? "\xE2\x96\x81" : "") + std::to_string(i));
  std::vector<const char*> ptrs;
  // Pointers are taken only once pieces is complete: a growing vector moves its strings, and the
  // text of a short string moves with it.
  for (const auto& p : pieces) ptrs.push_back(p.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));
}

// A Hann window and triangles on a mel scale as the file's front-end tensors.
inline void add_frontend(parakeet_model_file::Writer& file, int n_fft, int win, int mels, bool bins_fastest) {
  // A real FFT of n_fft points has this many distinct bins: 161 for 320, 257 for 512.
  const int bins = n_fft / 2 + 1;
  // Added with zeros to reserve the storage, then filled in place through the tensor's data; the
  // same is done for the filterbank.
  file.add_tensor("frontend.window", {win}, GGML_TYPE_F32, 0.0f);
  auto* w = static_cast<float*>(ggml_get_tensor(file.tensors(), "frontend.window")->data);
  // The periodic form, dividing by win and not win - 1: for 400 samples w[0] is 0, w[200] is 1 and
  // w[399] is not quite 0.
  for (int i = 0; i < win; ++i) w[i] = 0.5f - 0.5f * std::cos(6.2831853f * i / win);
  // ggml's first dimension is the contiguous one, so this order decides the memory layout and the
  // index used in the fill below must match it.
  file.add_tensor("frontend.mel_filterbank", bins_fastest ? std::vector<int64_t>{bins, mels} : std::vector<int64_t>{mels, bins},
                  GGML_TYPE_F32, 0.0f);
  auto* fb = static_cast<float*>(ggml_get_tensor(file.tensors(), "frontend.mel_filterbank")->data);
  for (int m = 0; m < mels; ++m) {
    // Band edges grow with the square of the band index, so bands widen with frequency, and the
    // peak of one band is the lower edge of the next. For 64 mels and 161 bins, band 63 runs from
    // 151.2 over 156.1 to 161.
    const double lo = bins * std::pow(m / double(mels + 1), 2.0), mid = bins * std::pow((m + 1) / double(mels + 1), 2.0),
                 hi = bins * std::pow((m + 2) / double(mels + 1), 2.0);
    for (int k = 0; k < bins; ++k) {
      // The lower of the rising and the falling slope, cut at 0 outside the triangle. In band 63
      // above, bin 154 gets min(0.57, 1.42) = 0.57. The floor on the divisors guards against edges
      // that nearly coincide.
      const double v = std::max(0.0, std::min((k - lo) / std::max(mid - lo, 1e-3), (hi - k) / std::max(hi - mid, 1e-3)));
      // For m = 2 and k = 5, 161 bins fastest give index 327, and 128 mels fastest give 642.
      fb[bins_fastest ? m * bins + k : k * mels + m] = static_cast<float>(v);
    }
  }
}

// The ctc flag chooses the head_kind string, the head's keys and the head's tensors; the three
// branches must stay in step.
inline void write_gigaam(const std::filesystem::path& path, bool ctc) {
  using namespace gigaam;
  parakeet_model_file::Writer file;
  gguf_context* g = file.gguf();
  gguf_set_val_str(g, "general.architecture", "gigaam");
  gguf_set_val_str(g, "stt.gigaam.head_kind", ctc ? "ctc" : "rnnt");
  const std::string e = "stt.gigaam.encoder.";
  set_u32s(g, e, {{"n_layers", kLayers}, {"d_model", kD}, {"n_heads", kH}, {"d_ff", kFf}, {"conv_kernel", kK},
                  {"subsampling_factor", 4}, {"subs_kernel_size", kSubK}, {"pos_emb_max_len", 5000}, {"feat_in", kMels}});
  gguf_set_val_str(g, (e + "self_attention_model").c_str(), "rotary");
  gguf_set_val_str(g, (e + "conv_norm_type").c_str(), "layer_norm");
  if (ctc) {
    set_u32s(g, "stt.gigaam.head.", {{"feat_in", kD}, {"num_classes", kClasses}});
  } else {
    set_u32s(g, "stt.gigaam.", {{"predictor.hidden", kPred}, {"predictor.n_layers", 1}, {"predictor.vocab", kClasses},
                                {"joint.hidden", kJoint}, {"joint.num_classes", kClasses}});
    gguf_set_val_str(g, "stt.gigaam.joint.activation", "relu");
  }
  const std::string f = "stt.frontend.";
  gguf_set_val_str(g, (f + "type").c_str(), "log_mel");
  set_u32s(g, f, {{"num_mels", kMels}, {"sample_rate", 16000}, {"n_fft", kFft}, {"win_length", kFft}, {"hop_length", 160}});
  for (const char* k : {"window", "normalize", "mel_norm"}) gguf_set_val_str(g, (f + k).c_str(), "none");
  for (const char* k : {"dither", "pre_emphasis", "f_min"}) gguf_set_val_f32(g, (f + k).c_str(), 0.0f);
  gguf_set_val_f32(g, (f + "f_max").c_str(), 8000.0f);
  gguf_set_val_f32(g, (f + "log_clamp_min").c_str(), 1e-9f);
  gguf_set_val_f32(g, (f + "log_clamp_max").c_str(), 1e9f);
  // One piece fewer than classes, as the blank has no text.
  set_tokens(g, kClasses - 1);

  const ggml_type w = GGML_TYPE_F16, v = GGML_TYPE_F32;
  // One over the root of the input width, about 0.036, so that a sum over kD products stays near
  // the size of one of its terms instead of growing with the width.
  const float sd = 1.0f / std::sqrt(static_cast<float>(kD));
  add_frontend(file, kFft, kFft, kMels, true);
  file.add_tensor("enc.pre_encode.conv.0.weight", {kSubK, kMels, kD}, w, 0.05f);
  file.add_tensor("enc.pre_encode.conv.0.bias", {kD}, v, 0.1f);
  // The same rule with the kernel counted in: 5 * 768 inputs give about 0.016.
  file.add_tensor("enc.pre_encode.conv.2.weight", {kSubK, kD, kD}, w, 0.016f);
  file.add_tensor("enc.pre_encode.conv.2.bias", {kD}, v, 0.1f);
  for (int l = 0; l < kLayers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    auto norm = [&](const char* n) {
      file.add_tensor(b + n + ".weight", {kD}, v, 0.1f, 1.0f);
      file.add_tensor(b + n + ".bias", {kD}, v, 0.1f);
    };
    auto linear = [&](const std::string& n, int64_t in, int64_t out, float scale) {
      file.add_tensor(b + n + ".weight", {in, out}, w, scale);
      file.add_tensor(b + n + ".bias", {out}, v, 0.1f);
    };
    norm("norm_ff1");
    linear("ff1.linear1", kD, kFf, sd);
    // The input is kFf = 4 * kD wide, so the root rule halves the scale.
    linear("ff1.linear2", kFf, kD, 0.5f * sd);
    norm("norm_conv");
    // Gives 2 * kD channels while the depthwise kernel takes kD: a gate between them folds the two
    // halves into one.
    file.add_tensor(b + "conv.pointwise1.weight", {1, kD, 2 * kD}, w, sd);
    file.add_tensor(b + "conv.pointwise1.bias", {2 * kD}, v, 0.1f);
    // The middle dimension is 1 because each channel is filtered by its own kernel.
    file.add_tensor(b + "conv.depthwise.weight", {kK, 1, kD}, w, 0.2f);
    file.add_tensor(b + "conv.depthwise.bias", {kD}, v, 0.1f);
    norm("conv.ln");
    file.add_tensor(b + "conv.pointwise2.weight", {1, kD, kD}, w, sd);
    file.add_tensor(b + "conv.pointwise2.bias", {kD}, v, 0.1f);
    norm("norm_attn");
    for (const char* n : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) linear(n, kD, kD, sd);
    norm("norm_ff2");
    linear("ff2.linear1", kD, kFf, sd);
    linear("ff2.linear2", kFf, kD, 0.5f * sd);
    norm("norm_out");
  }
  if (ctc) {
    // Stored as a convolution of kernel 1, hence three dimensions where a linear layer has two.
    file.add_tensor("head.ctc.weight", {1, kD, kClasses}, w, sd);
    file.add_tensor("head.ctc.bias", {kClasses}, v, 0.1f);
  } else {
    file.add_tensor("pred.embed.weight", {kPred, kClasses}, w, 1.0f);
    // The four LSTM gates are packed into one matrix, so the output is 4 * kPred wide here, in Wh
    // and in the bias.
    file.add_tensor("pred.lstm.0.Wx", {kPred, 4 * kPred}, w, 0.05f);
    file.add_tensor("pred.lstm.0.Wh", {kPred, 4 * kPred}, w, 0.05f);
    file.add_tensor("pred.lstm.0.bias", {4 * kPred}, v, 0.1f);
    file.add_tensor("joint.enc.weight", {kD, kJoint}, w, sd);
    file.add_tensor("joint.enc.bias", {kJoint}, v, 0.1f);
    file.add_tensor("joint.pred.weight", {kPred, kJoint}, w, 0.05f);
    file.add_tensor("joint.pred.bias", {kJoint}, v, 0.1f);
    file.add_tensor("joint.out.weight", {kJoint, kClasses}, w, 0.05f);
    // F32, so the blank's entry can be overwritten below as a plain float; that has to happen
    // before file.write.
    file.add_tensor("joint.out.bias", {kClasses}, v, 0.1f);
    // Blank-heavy, as speech is: most frames end after one joint evaluation.
    static_cast<float*>(ggml_get_tensor(file.tensors(), "joint.out.bias")->data)[kClasses - 1] = 2.0f;
  }
  file.write(path);
}

inline void write_medasr(const std::filesystem::path& path) {
  using namespace medasr;
  parakeet_model_file::Writer file;
  gguf_context* g = file.gguf();
  gguf_set_val_str(g, "general.architecture", "medasr");
  const std::string e = "stt.medasr.encoder.";
  // As many key/value heads as query heads, so attn_k and attn_v are full kD by kD matrices;
  // head_dim comes to 64.
  set_u32s(g, e, {{"n_layers", kLayers}, {"hidden", kD}, {"n_heads", kH}, {"n_kv_heads", kH}, {"head_dim", kD / kH},
                  {"intermediate", kFf}, {"conv_kernel", kK}, {"max_pos_emb", 5000}, {"num_mel_bins", kMels},
                  {"sub_kernel", kSubK}, {"sub_stride", 2}, {"sub_channels", kSubC}, {"sub_n_layers", 2}});
  gguf_set_val_str(g, (e + "hidden_act").c_str(), "silu");
  gguf_set_val_str(g, (e + "rope_type").c_str(), "default");
  // Only the first element spells out std::pair: the list's element type is deduced from it, and
  // the bare braces after it convert to that type.
  for (const auto& [k, x] : {std::pair{"conv_residual_w0", 1.0f}, {"conv_residual_w1", 1.0f}, {"ff_residual_w0", 1.0f},
                             {"ff_residual_w1", 0.5f}, {"layer_norm_eps", 1e-6f}, {"batch_norm_momentum", 0.01f},
                             {"rope_theta", 10000.0f}}) {
    gguf_set_val_f32(g, (e + k).c_str(), x);
  }
  set_u32s(g, "stt.medasr.ctc.", {{"vocab_size", kVocab}, {"blank_id", 0}});
  const std::string f = "stt.frontend.";
  gguf_set_val_str(g, (f + "type").c_str(), "log_mel");
  // The window is shorter than the transform: its tensor has 400 samples, while the 257 bins
  // follow from n_fft.
  set_u32s(g, f, {{"sample_rate", 16000}, {"num_mels", kMels}, {"n_fft", kFft}, {"win_length", 400}, {"hop_length", 160}});
  for (const char* k : {"window", "normalize", "pad_mode", "mel_norm"}) gguf_set_val_str(g, (f + k).c_str(), "none");
  gguf_set_val_f32(g, (f + "log_clamp_min").c_str(), 1e-5f);
  gguf_set_val_f32(g, (f + "mel_lower_hz").c_str(), 125.0f);
  gguf_set_val_f32(g, (f + "mel_upper_hz").c_str(), 7600.0f);
  // The full count, since the blank at id 0 takes a piece too.
  set_tokens(g, kVocab);

  const ggml_type w = GGML_TYPE_F16, v = GGML_TYPE_F32;
  const float sd = 1.0f / std::sqrt(static_cast<float>(kD));
  // The filterbank is stored with mels fastest here, the transpose of the GigaAM layout.
  add_frontend(file, kFft, 400, kMels, false);
  file.add_tensor("enc.subsampling.dense_0.weight", {kMels, kD}, w, 0.05f);
  file.add_tensor("enc.subsampling.dense_0.bias", {kD}, v, 0.1f);
  file.add_tensor("enc.subsampling.conv_0.weight", {kSubK, kD, kD}, w, 0.025f);
  file.add_tensor("enc.subsampling.conv_0.bias", {kD}, v, 0.1f);
  // The chain of widths is kMels, kD, kD, kSubC, kD; kSubC happens to equal kD, but dense_1 must
  // follow it if it changes.
  file.add_tensor("enc.subsampling.conv_1.weight", {kSubK, kD, kSubC}, w, 0.025f);
  file.add_tensor("enc.subsampling.conv_1.bias", {kSubC}, v, 0.1f);
  file.add_tensor("enc.subsampling.dense_1.weight", {kSubC, kD}, w, sd);
  file.add_tensor("enc.subsampling.dense_1.bias", {kD}, v, 0.1f);
  for (int l = 0; l < kLayers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    // Unlike the GigaAM blocks, the norms here have a weight and no bias, and so do the
    // feed-forward, attention and convolution weights below, except for the batch norm.
    auto norm = [&](const char* n) { file.add_tensor(b + n + ".weight", {kD}, v, 0.1f, 1.0f); };
    norm("norm_ff1");
    file.add_tensor(b + "ff1_up.weight", {kD, kFf}, w, sd);
    file.add_tensor(b + "ff1_down.weight", {kFf, kD}, w, 0.5f * sd);
    norm("norm_attn");
    for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_o"}) file.add_tensor(b + n + ".weight", {kD, kD}, w, sd);
    norm("norm_conv");
    file.add_tensor(b + "conv_pointwise1.weight", {1, kD, 2 * kD}, w, sd);
    file.add_tensor(b + "conv_depthwise.weight", {kK, 1, kD}, w, 0.2f);
    file.add_tensor(b + "conv_pointwise2.weight", {1, kD, kD}, w, sd);
    file.add_tensor(b + "conv_bn.weight", {kD}, v, 0.1f, 1.0f);
    file.add_tensor(b + "conv_bn.bias", {kD}, v, 0.1f);
    file.add_tensor(b + "conv_bn.running_mean", {kD}, v, 0.1f);
    // Centred on 1 like the gains, because batch normalization divides by the root of the
    // variance.
    file.add_tensor(b + "conv_bn.running_var", {kD}, v, 0.1f, 1.0f);
    norm("norm_ff2");
    file.add_tensor(b + "ff2_up.weight", {kD, kFf}, w, sd);
    file.add_tensor(b + "ff2_down.weight", {kFf, kD}, w, 0.5f * sd);
    norm("norm_post");
  }
  file.add_tensor("enc.out_norm.weight", {kD}, v, 0.1f, 1.0f);
  file.add_tensor("ctc.proj.weight", {1, kD, kVocab}, w, sd);
  file.add_tensor("ctc.proj.bias", {kVocab}, v, 0.1f);
  file.write(path);
}

}  // namespace rotary_bench
