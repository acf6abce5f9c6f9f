#pragma once
// What the benchmarks' random Parakeet files share: the 0.6B geometry (24 layers, d_model 1024,
// 8 heads, d_ff 4096, kernel 9, 128 mels, predictor 640, vocabulary 1025), the metadata every head
// carries and the weights, drawn in one order from one seed so that a file written again is the same
// file. bench/parakeet/model_file.h (TDT) and bench/parakeet_stream/model_file.h (streaming RNN-T)
// add what their files differ in.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace parakeet_model_file {

inline constexpr int kD = 1024, kH = 8, kFf = 4096, kK = 9, kC = 256, kMels = 128, kP = 640, kV = 1025, kLayers = 24;

// Runs `write` in a child process unless `path` exists, so that a benchmark's peak RSS is its runs'
// own; false when the child failed.
inline bool ensure_written(const std::filesystem::path& path, const std::function<void()>& write) {
  if (std::filesystem::exists(path)) return true;
  const pid_t child = fork();
  if (child == 0) {
    write();
    _exit(0);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         std::filesystem::exists(path);
}

inline std::filesystem::path temp_path(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / name;
}

// Mel bands after the stem's three stride-2 stages: the causal stem pads 2 + 1, the other 1 + 1.
inline int stem_bands(bool causal) {
  int m = kMels;
  for (int i = 0; i < 3; ++i) m = causal ? m / 2 + 1 : (m - 1) / 2 + 1;
  return m;
}

// The encoder's sizes: layers, width, heads, feed-forward width, depthwise kernel, stem channels.
struct EncoderGeometry {
  int layers = kLayers, d = kD, heads = kH, ff = kFf, kernel = kK, channels = kC;
};

// The tensors and metadata of one file, in memory until written; the keys and tensors go in the
// order they are set, so the callers set them in a fixed order.
class Writer {
 public:
  // `bytes` holds every tensor of the file until it is written.
  explicit Writer(size_t bytes = size_t{3} << 30) : ctx_(ggml_init({bytes, nullptr, false})), g_(gguf_init_empty()) {}
  ~Writer() {
    gguf_free(g_);
    ggml_free(ctx_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  gguf_context* gguf() const { return g_; }

  // The architecture, the head kind and the encoder's geometry; the head's own encoder keys follow.
  void set_encoder(const char* head_kind) {
    gguf_set_val_str(g_, "general.architecture", "parakeet");
    gguf_set_val_str(g_, "stt.parakeet.head_kind", head_kind);
    const std::pair<const char*, uint32_t> enc[] = {{"n_layers", kLayers}, {"d_model", kD}, {"n_heads", kH},
                                                    {"d_ff", kFf}, {"conv_kernel", kK}, {"subsampling_factor", 8},
                                                    {"subsampling_channels", kC}, {"pos_emb_max_len", 5000}};
    for (const auto& [k, v] : enc) gguf_set_val_u32(g_, (std::string("stt.parakeet.encoder.") + k).c_str(), v);
  }

  // The predictor and the joint, `extra_outputs` classes past the vocabulary and the blank.
  void set_decoder(uint32_t extra_outputs) {
    gguf_set_val_u32(g_, "stt.parakeet.predictor.hidden", kP);
    gguf_set_val_u32(g_, "stt.parakeet.predictor.n_layers", 2);
    gguf_set_val_u32(g_, "stt.parakeet.predictor.vocab", kV);
    gguf_set_val_u32(g_, "stt.parakeet.joint.hidden", kP);
    gguf_set_val_u32(g_, "stt.parakeet.joint.num_extra_outputs", extra_outputs);
    gguf_set_val_str(g_, "stt.parakeet.joint.activation", "relu");
  }

  // The mel frontend, with its feature normalisation, and the BPE vocabulary.
  void set_frontend(const char* normalize) {
    gguf_set_val_str(g_, "stt.frontend.type", "mel");
    gguf_set_val_u32(g_, "stt.frontend.num_mels", kMels);
    gguf_set_val_u32(g_, "stt.frontend.sample_rate", 16000);
    gguf_set_val_u32(g_, "stt.frontend.n_fft", 512);
    gguf_set_val_u32(g_, "stt.frontend.win_length", 400);
    gguf_set_val_u32(g_, "stt.frontend.hop_length", 160);
    gguf_set_val_str(g_, "stt.frontend.window", "hann");
    gguf_set_val_str(g_, "stt.frontend.normalize", normalize);
    gguf_set_val_f32(g_, "stt.frontend.dither", 0.0f);
    gguf_set_val_f32(g_, "stt.frontend.pre_emphasis", 0.97f);
    gguf_set_val_f32(g_, "stt.frontend.f_min", 0.0f);
    gguf_set_val_f32(g_, "stt.frontend.f_max", 8000.0f);
    gguf_set_val_str(g_, "tokenizer.ggml.model", "bpe");
    std::vector<std::string> pieces;
    for (int i = 0; i < kV - 1; ++i) pieces.push_back((i % 3 == 0 ? "\xE2\x96\x81" : "") + std::to_string(i));
    std::vector<const char*> ptrs;
    for (const auto& p : pieces) ptrs.push_back(p.c_str());
    gguf_set_arr_str(g_, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));
  }

  // Random weights: the matrices in `matrix_type` (F16 where a Q8_0 row would not fill its blocks),
  // the convolutions in F16, the rest F32; the stem's output projection reads `bands` mel bands, and
  // the blank's output bias is `blank_bias`, which sets how often the blank wins over random weights.
  void add_weights(ggml_type matrix_type, int bands, int extra_outputs, float blank_bias) {
    rng_.seed(1);
    normal_.reset();
    add_encoder("", EncoderGeometry{}, matrix_type, bands);
    auto add = [&](const std::string& name, std::vector<int64_t> ne, ggml_type type, float scale, float base = 0.0f) {
      add_tensor(name, std::move(ne), type, scale, base);
    };
    const ggml_type w = matrix_type, v = GGML_TYPE_F32;
    const float sd = 1.0f / std::sqrt(static_cast<float>(kD));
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
    add("joint.out.weight", {kP, kV + extra_outputs}, w, 0.04f);
    add("joint.out.bias", {kV + extra_outputs}, v, 0.1f);
    static_cast<float*>(ggml_get_tensor(ctx_, "joint.out.bias")->data)[kV - 1] = blank_bias;
  }

  // A FastConformer encoder with batch norm and without biases (the stem and the conformer layers)
  // of random weights, names under `prefix`, drawn from the writer's one random sequence.
  void add_encoder(const std::string& prefix, const EncoderGeometry& g, ggml_type matrix_type, int bands) {
    auto add = [&](const std::string& name, std::vector<int64_t> ne, ggml_type type, float scale, float base = 0.0f) {
      add_tensor(prefix + name, std::move(ne), type, scale, base);
    };
    const ggml_type w = matrix_type, k = GGML_TYPE_F16, v = GGML_TYPE_F32;
    const float sd = 1.0f / std::sqrt(static_cast<float>(g.d));
    for (int i : {0, 2, 5}) {
      add("enc.pre_encode.conv." + std::to_string(i) + ".weight", {3, 3, 1, g.channels}, k, 0.3f);
      add("enc.pre_encode.conv." + std::to_string(i) + ".bias", {g.channels}, v, 0.1f);
    }
    for (int i : {3, 6}) {
      add("enc.pre_encode.conv." + std::to_string(i) + ".weight", {1, 1, g.channels, g.channels}, k, 0.06f);
      add("enc.pre_encode.conv." + std::to_string(i) + ".bias", {g.channels}, v, 0.1f);
    }
    add("enc.pre_encode.out.weight", {g.channels * bands, g.d}, w, 0.016f);
    add("enc.pre_encode.out.bias", {g.d}, v, 0.1f);
    for (int l = 0; l < g.layers; ++l) {
      const std::string e = "enc.blocks." + std::to_string(l) + ".";
      for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
        add(e + n + ".weight", {g.d}, v, 0.1f, 1.0f);
        add(e + n + ".bias", {g.d}, v, 0.1f);
      }
      for (const char* ff : {"ff1", "ff2"}) {
        add(e + ff + ".linear1.weight", {g.d, g.ff}, w, sd);
        add(e + ff + ".linear2.weight", {g.ff, g.d}, w, 0.5f * sd);
      }
      for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
        add(e + "attn." + n + ".weight", {g.d, g.d}, w, sd);
      }
      add(e + "attn.pos_bias_u", {g.d / g.heads, g.heads}, v, 0.1f);
      add(e + "attn.pos_bias_v", {g.d / g.heads, g.heads}, v, 0.1f);
      add(e + "conv.pointwise1.weight", {1, g.d, 2 * g.d}, k, sd);
      add(e + "conv.depthwise.weight", {g.kernel, 1, g.d}, k, 0.3f);
      add(e + "conv.pointwise2.weight", {1, g.d, g.d}, k, sd);
      add(e + "conv.bn.weight", {g.d}, v, 0.1f, 1.0f);
      add(e + "conv.bn.bias", {g.d}, v, 0.1f);
      add(e + "conv.bn.running_mean", {g.d}, v, 0.1f);
      add(e + "conv.bn.running_var", {g.d}, v, 0.1f, 1.0f);
    }
  }

  // A tensor of base + scale x normal values in `type` (F16 where a row would not fill the type's
  // blocks), drawn from the writer's one random sequence.
  void add_tensor(const std::string& name, std::vector<int64_t> ne, ggml_type type, float scale, float base = 0.0f) {
    int64_t n = 1;
    for (int64_t v : ne) n *= v;
    values_.resize(static_cast<size_t>(n));
    for (float& v : values_) v = base + scale * normal_(rng_);
    if (ggml_blck_size(type) > 1 && ne[0] % ggml_blck_size(type) != 0) type = GGML_TYPE_F16;
    ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name.c_str());
    if (type == GGML_TYPE_F32) {
      std::copy(values_.begin(), values_.end(), static_cast<float*>(t->data));
    } else if (type == GGML_TYPE_F16) {
      ggml_fp32_to_fp16_row(values_.data(), static_cast<ggml_fp16_t*>(t->data), n);
    } else {
      ggml_quantize_chunk(type, values_.data(), t->data, 0, n / ne[0], ne[0], nullptr);
    }
    gguf_add_tensor(g_, t);
  }

  ggml_context* tensors() const { return ctx_; }

  // Written beside `path` and renamed over it, so that a benchmark never loads half a file.
  void write(const std::filesystem::path& path) const {
    const std::string tmp = path.string() + ".part";
    gguf_write_to_file(g_, tmp.c_str(), false);
    std::filesystem::rename(tmp, path);
  }

 private:
  ggml_context* ctx_;
  gguf_context* g_;
  std::mt19937 rng_{1};
  std::normal_distribution<float> normal_{0.0f, 1.0f};
  std::vector<float> values_;
};

}  // namespace parakeet_model_file
