// Cohere ASR offline runs on a random F16 file of the published 2B geometry (a FastConformer
// encoder of 48 blocks of width 1280, about 1.9 B parameters, 8 heads, d_ff 5120, 128 mels; an
// 8-layer decoder of width 1024 with 8 heads and inner size 4096), for 5 and 30 s of audio on 1, 2,
// 4 and 8 threads. The head is forced to one piece and the session's context leaves room for
// kTokens decoded tokens, so that every run decodes the same count. Counters: audio seconds per
// wall second (x_realtime), the stage split, ms_per_token, and the encoder's GFLOP/s against
// ggml's F16 matrix products on the encoder's own weight shapes, measured first in the same run
// (encoder_of_mulmat). The file (about 4 GB) is written once into $TMPDIR.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/engine_run_counters.h"
#include "bench/parakeet_model_file.h"
#include "transcribe.h"

namespace {

constexpr int kLayers = 48, kD = 1280, kH = 8, kFf = 5120, kK = 9, kC = 256, kMels = 128;
constexpr int kDecLayers = 8, kHd = 1024, kDecH = 8, kInner = 4096, kMaxSeq = 1024, kWords = 16384;
constexpr int kPrompt = 10, kTokens = 32;

const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p = [] {
    std::vector<std::string> v = {"<|endoftext|>", "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>",
                                  "<|emo:undefined|>", "<|en|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>",
                                  "<|nodiarize|>"};
    for (int i = static_cast<int>(v.size()); i < kWords; ++i) v.push_back((i % 3 == 0 ? "\xE2\x96\x81" : "") + std::to_string(i));
    return v;
  }();
  return p;
}

void write_model(const std::filesystem::path& path) {
  parakeet_model_file::Writer file(size_t{9} << 29);
  gguf_context* g = file.gguf();
  gguf_set_val_str(g, "general.architecture", "cohere_asr");
  const std::pair<const char*, uint32_t> u32s[] = {
      {"stt.cohere.encoder.n_layers", kLayers}, {"stt.cohere.encoder.d_model", kD}, {"stt.cohere.encoder.n_heads", kH},
      {"stt.cohere.encoder.d_ff", kFf}, {"stt.cohere.encoder.conv_kernel", kK},
      {"stt.cohere.encoder.subsampling_factor", 8}, {"stt.cohere.encoder.subsampling_channels", kC},
      {"stt.cohere.encoder.pos_emb_max_len", 5000}, {"stt.cohere.decoder.n_layers", kDecLayers},
      {"stt.cohere.decoder.hidden_size", kHd}, {"stt.cohere.decoder.n_heads", kDecH},
      {"stt.cohere.decoder.inner_size", kInner}, {"stt.cohere.decoder.max_seq_len", kMaxSeq},
      {"stt.cohere.decoder_start_token_id", 3}, {"stt.frontend.num_mels", kMels}, {"stt.frontend.sample_rate", 16000},
      {"stt.frontend.n_fft", 512}, {"stt.frontend.win_length", 400}, {"stt.frontend.hop_length", 160},
      {"tokenizer.ggml.eos_token_id", 0}, {"tokenizer.ggml.bos_token_id", 3}};
  for (const auto& [k, v] : u32s) gguf_set_val_u32(g, k, v);
  gguf_set_val_str(g, "stt.cohere.decoder.activation", "relu");
  const std::pair<const char*, const char*> strs[] = {{"stt.frontend.type", "mel"}, {"stt.frontend.window", "hann"},
                                                      {"stt.frontend.normalize", "per_feature"},
                                                      {"tokenizer.ggml.model", "bpe"}};
  for (const auto& [k, v] : strs) gguf_set_val_str(g, k, v);
  const std::pair<const char*, float> f32s[] = {{"stt.frontend.dither", 0.0f}, {"stt.frontend.pre_emphasis", 0.97f},
                                                {"stt.frontend.f_min", 0.0f}, {"stt.frontend.f_max", 8000.0f}};
  for (const auto& [k, v] : f32s) gguf_set_val_f32(g, k, v);
  std::vector<const char*> ptrs;
  for (const auto& p : pieces()) ptrs.push_back(p.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));

  const ggml_type w = GGML_TYPE_F16, v = GGML_TYPE_F32;
  auto norm = [&](const std::string& n, int64_t width) {
    file.add_tensor(n + ".weight", {width}, v, 0.1f, 1.0f);
    file.add_tensor(n + ".bias", {width}, v, 0.1f);
  };
  auto linear = [&](const std::string& n, int64_t in, int64_t out, ggml_type type = GGML_TYPE_F16) {
    file.add_tensor(n + ".weight", {in, out}, type, 1.0f / std::sqrt(static_cast<float>(in)));
    file.add_tensor(n + ".bias", {out}, v, 0.1f);
  };
  for (int i : {0, 2, 5}) {
    file.add_tensor("enc.pre_encode.conv." + std::to_string(i) + ".weight", {3, 3, 1, kC}, w, 0.3f);
    file.add_tensor("enc.pre_encode.conv." + std::to_string(i) + ".bias", {kC}, v, 0.1f);
  }
  for (int i : {3, 6}) {
    file.add_tensor("enc.pre_encode.conv." + std::to_string(i) + ".weight", {1, 1, kC, kC}, w, 0.06f);
    file.add_tensor("enc.pre_encode.conv." + std::to_string(i) + ".bias", {kC}, v, 0.1f);
  }
  linear("enc.pre_encode.out", kC * (kMels / 8), kD);
  for (int l = 0; l < kLayers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    norm(b + "norm_ff1", kD);
    linear(b + "ff1.linear1", kD, kFf);
    linear(b + "ff1.linear2", kFf, kD);
    norm(b + "norm_attn", kD);
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out"}) linear(b + "attn." + n, kD, kD);
    file.add_tensor(b + "attn.linear_pos.weight", {kD, kD}, w, 1.0f / std::sqrt(static_cast<float>(kD)));
    file.add_tensor(b + "attn.pos_bias_u", {kD / kH, kH}, v, 0.1f);
    file.add_tensor(b + "attn.pos_bias_v", {kD / kH, kH}, v, 0.1f);
    norm(b + "norm_conv", kD);
    file.add_tensor(b + "conv.pointwise1.weight", {1, kD, 2 * kD}, w, 0.03f);
    file.add_tensor(b + "conv.pointwise1.bias", {2 * kD}, v, 0.1f);
    file.add_tensor(b + "conv.depthwise.weight", {kK, 1, kD}, w, 0.3f);
    file.add_tensor(b + "conv.depthwise.bias", {kD}, v, 0.1f);
    file.add_tensor(b + "conv.pointwise2.weight", {1, kD, kD}, w, 0.03f);
    file.add_tensor(b + "conv.pointwise2.bias", {kD}, v, 0.1f);
    norm(b + "conv.bn", kD);
    file.add_tensor(b + "conv.bn.running_mean", {kD}, v, 0.1f);
    file.add_tensor(b + "conv.bn.running_var", {kD}, v, 0.1f, 1.0f);
    norm(b + "norm_ff2", kD);
    linear(b + "ff2.linear1", kD, kFf);
    linear(b + "ff2.linear2", kFf, kD);
    norm(b + "norm_out", kD);
  }
  linear("enc_dec_proj", kD, kHd);
  // A zero embedding leaves the head bias alone to pick the piece, at full cost of every product.
  file.add_tensor("dec.embed.token.weight", {kHd, kWords}, w, 0.0f);
  file.add_tensor("dec.embed.pos_enc", {kHd, kMaxSeq}, v, 0.5f);
  norm("dec.embed.norm", kHd);
  for (int l = 0; l < kDecLayers; ++l) {
    const std::string b = "dec.blocks." + std::to_string(l) + ".";
    norm(b + "norm_self", kHd);
    for (const char* n : {"q", "k", "v", "out"}) linear(b + "self_attn." + n, kHd, kHd);
    norm(b + "norm_cross", kHd);
    for (const char* n : {"q", "k", "v", "out"}) linear(b + "cross_attn." + n, kHd, kHd);
    norm(b + "norm_ff", kHd);
    linear(b + "ff.dense_in", kHd, kInner);
    linear(b + "ff.dense_out", kInner, kHd);
  }
  norm("dec.final_norm", kHd);
  file.add_tensor("head.bias", {kWords}, v, 0.0f);
  static_cast<float*>(ggml_get_tensor(file.tensors(), "head.bias")->data)[11] = 8.0f;
  file.write(path);
}

int64_t encoder_frames(int seconds) {
  const int64_t mel = static_cast<int64_t>(seconds) * 16000 / 160 + 1;
  return ((mel - 1) >> 3) + 1;
}

// Multiply-adds of the encoder and its bridge, two operations each: the stem's convolutions and
// output, per block both feed-forward modules, the five projections (the positions' over 2T - 1
// rows), the content and position scores with the weighted values, and the convolution module.
double encoder_flops(int seconds) {
  const double T = static_cast<double>(encoder_frames(seconds)), M = seconds * 100.0, D = kD, C = kC;
  const double stem = 2.0 * 9 * C * (M / 2 * 64) + 2.0 * 9 * C * (M / 4 * 32) + 2.0 * C * C * (M / 4 * 32) +
                      2.0 * 9 * C * (M / 8 * 16) + 2.0 * C * C * (M / 8 * 16) + 2.0 * C * 16 * D * T;
  const double block = 8.0 * T * D * kFf + 8.0 * T * D * D + 4.0 * T * D * D + 8.0 * T * T * D + 6.0 * T * D * D +
                       2.0 * T * D * kK;
  return stem + kLayers * block + 2.0 * T * D * kHd;
}

std::map<std::pair<int, int>, double>& mulmat_gflops() {
  static std::map<std::pair<int, int>, double> m;
  return m;
}

void BM_EncoderMatMul(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  mulmat_gflops()[{seconds, threads}] = engine_bench::weight_products_gflops(
      state, GGML_TYPE_F16, {{kD, kD}, {kD, kFf}, {kFf, kD}, {kD, 2 * kD}}, encoder_frames(seconds), threads);
}

struct ModelDeleter {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};

// The random file, written on first use and loaded once for every benchmark.
transcribe_model* model() {
  static std::unique_ptr<transcribe_model, ModelDeleter> m = [] {
    const auto path = parakeet_model_file::temp_path("cohere-asr-2b-random-f16.gguf");
    if (!std::filesystem::exists(path)) write_model(path);
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* loaded = nullptr;
    if (transcribe_model_load_file(path.c_str(), &lp, &loaded) != TRANSCRIBE_STATUS_OK) loaded = nullptr;
    return std::unique_ptr<transcribe_model, ModelDeleter>(loaded);
  }();
  return m.get();
}

void BM_Run(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  if (model() == nullptr) {
    state.SkipWithError("load failed");
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  sp.n_ctx = kPrompt + kTokens;  // the forced piece runs until the context is full
  transcribe_session* s = nullptr;
  if (transcribe_session_init(model(), &sp, &s) != TRANSCRIBE_STATUS_OK) {
    state.SkipWithError("session failed");
    return;
  }
  std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (float& x : audio) x = noise(rng);
  auto run = [&] {
    return transcribe_run(s, audio.data(), static_cast<int>(audio.size()), nullptr) == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
  };
  run();  // warm-up: first touch of the weights and the compute buffers
  engine_bench::StageTimes times;
  for (auto _ : state) {
    if (!run()) {
      state.SkipWithError("run failed");
      break;
    }
    times.add(s);
  }
  transcribe_session_free(s);
  if (state.error_occurred()) return;
  const auto it = mulmat_gflops().find({seconds, threads});
  engine_bench::set_run_counters(state, seconds, times, encoder_flops(seconds),
                                 it != mulmat_gflops().end() ? std::optional<double>(it->second) : std::nullopt);
  state.counters["ms_per_token"] = times.decode_ms / static_cast<double>(state.iterations()) / kTokens;
}

void Args(benchmark::internal::Benchmark* b) {
  for (int seconds : {5, 30}) {
    for (int threads : {1, 2, 4, 8}) b->Args({seconds, threads});
  }
  b->ArgNames({"seconds", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_EncoderMatMul)->Apply(Args);
BENCHMARK(BM_Run)->Apply(Args)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
