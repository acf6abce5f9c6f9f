// Moonshine offline runs on random F16 files of the published tiny (6 + 6 layers of width 288, 8
// heads, feed-forward 1152) and base (8 + 8 layers of width 416, 8 heads, feed-forward 1664)
// geometries with the 32768-piece vocabulary, for 5 and 20 s of audio on 1, 2, 4 and 8 threads, on
// both decoding paths: the per-token graphs the CPU takes and the cached step graph of the GPU
// backends (taken here on the CPU through the session's switch). The decoder's final norm is zero,
// so every step's logits tie away from the end-of-stream id and every run decodes the position cap,
// kTokens tokens, at full cost.
// Counters: audio seconds per wall second (x_realtime), the stage split, ms_per_token, and the
// encoder's GFLOP/s against ggml's F16 matrix products on the encoder's own weight shapes, measured
// right before and after each run's iterations (encoder_of_mulmat). Last, Whisper base: a batch of
// 8 utterances through the lock-step decoder against 8 single runs. The files are written once into
// $TMPDIR.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/engine_run_counters.h"
#include "bench/engine_whisper/model_file.h"
#include "bench/parakeet_model_file.h"
#include "moonshine/model.h"
#include "transcribe.h"
#include "whisper/model.h"

namespace {

constexpr int kVocab = 32768, kTokens = 40;
constexpr int kKernels[] = {127, 7, 3}, kStrides[] = {64, 3, 2};

struct Geometry {
  const char* name;
  int layers, d, heads, ffn;
};
constexpr Geometry kGeometries[] = {{"tiny", 6, 288, 8, 1152}, {"base", 8, 416, 8, 1664}};

void write_model(const Geometry& g, const std::filesystem::path& path) {
  parakeet_model_file::Writer file(size_t{3} << 29);
  gguf_context* c = file.gguf();
  gguf_set_val_str(c, "general.architecture", "moonshine");
  const std::string e = "stt.moonshine.encoder.", d = "stt.moonshine.decoder.", m = "stt.moonshine.";
  const std::pair<std::string, uint32_t> u32s[] = {
      {e + "n_layers", g.layers}, {e + "d_model", g.d}, {e + "n_heads", g.heads}, {e + "ffn_dim", g.ffn},
      {d + "n_layers", g.layers}, {d + "d_model", g.d}, {d + "n_heads", g.heads}, {d + "ffn_dim", g.ffn},
      {d + "vocab_size", kVocab}, {d + "max_position_embeddings", kTokens}, {m + "bos_token_id", 1},
      {m + "eos_token_id", 2}, {m + "pad_token_id", 0}, {m + "decoder_start_token_id", 1},
      {"stt.frontend.sample_rate", 16000}, {"tokenizer.ggml.bos_token_id", 1}, {"tokenizer.ggml.eos_token_id", 2}};
  for (const auto& [k, v] : u32s) gguf_set_val_u32(c, k.c_str(), v);
  gguf_set_val_str(c, (e + "activation").c_str(), "gelu");
  gguf_set_val_str(c, (d + "activation").c_str(), "silu");
  gguf_set_val_str(c, "stt.frontend.type", "raw");
  gguf_set_val_str(c, "tokenizer.ggml.model", "bpe");
  gguf_set_val_f32(c, (m + "partial_rotary_factor").c_str(), 0.9f);
  const uint32_t channels[] = {static_cast<uint32_t>(g.d), static_cast<uint32_t>(2 * g.d), static_cast<uint32_t>(g.d)};
  const uint32_t kernels[] = {kKernels[0], kKernels[1], kKernels[2]}, strides[] = {kStrides[0], kStrides[1], kStrides[2]};
  gguf_set_arr_data(c, (m + "conv_stem.channels").c_str(), GGUF_TYPE_UINT32, channels, 3);
  gguf_set_arr_data(c, (m + "conv_stem.kernel_sizes").c_str(), GGUF_TYPE_UINT32, kernels, 3);
  gguf_set_arr_data(c, (m + "conv_stem.strides").c_str(), GGUF_TYPE_UINT32, strides, 3);
  std::vector<std::string> pieces = {"<unk>", "<s>", "</s>"};
  for (int i = 3; i < kVocab; ++i) pieces.push_back((i % 3 == 0 ? "\xE2\x96\x81" : "") + std::to_string(i));
  std::vector<const char*> ptrs;
  for (const auto& p : pieces) ptrs.push_back(p.c_str());
  gguf_set_arr_str(c, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));

  const ggml_type w = GGML_TYPE_F16, v = GGML_TYPE_F32;
  const int64_t D = g.d, F = g.ffn;
  const float sd = 1.0f / std::sqrt(static_cast<float>(D));
  auto norm = [&](const std::string& n, float base = 1.0f) { file.add_tensor(n, {D}, v, base == 0.0f ? 0.0f : 0.1f, base); };
  file.add_tensor("enc.conv.0.weight", {kKernels[0], 1, D}, w, 0.3f);
  file.add_tensor("enc.conv.1.weight", {kKernels[1], D, 2 * D}, w, sd);
  file.add_tensor("enc.conv.1.bias", {2 * D}, v, 0.1f);
  file.add_tensor("enc.conv.2.weight", {kKernels[2], 2 * D, D}, w, sd);
  file.add_tensor("enc.conv.2.bias", {D}, v, 0.1f);
  norm("enc.conv.norm.weight");
  file.add_tensor("enc.conv.norm.bias", {D}, v, 0.1f);
  norm("enc.final_norm.weight");
  for (int l = 0; l < g.layers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    norm(b + "norm_attn.weight");
    for (const char* n : {"q", "k", "v", "out"}) file.add_tensor(b + "attn." + n + ".weight", {D, D}, w, sd);
    norm(b + "norm_ffn.weight");
    file.add_tensor(b + "ffn.fc1.weight", {D, F}, w, sd);
    file.add_tensor(b + "ffn.fc1.bias", {F}, v, 0.1f);
    file.add_tensor(b + "ffn.fc2.weight", {F, D}, w, 0.5f * sd);
    file.add_tensor(b + "ffn.fc2.bias", {D}, v, 0.1f);
  }
  file.add_tensor("dec.token_embd.weight", {D, kVocab}, w, 0.3f);
  norm("dec.final_norm.weight", 0.0f);
  for (int l = 0; l < g.layers; ++l) {
    const std::string b = "dec.blocks." + std::to_string(l) + ".";
    for (const char* part : {"self_attn", "cross_attn"}) {
      norm(b + (std::string(part) == "self_attn" ? "norm_self" : "norm_cross") + ".weight");
      for (const char* n : {"q", "k", "v", "out"}) file.add_tensor(b + part + "." + n + ".weight", {D, D}, w, sd);
    }
    norm(b + "norm_ffn.weight");
    file.add_tensor(b + "ffn.fc1.weight", {D, 2 * F}, w, sd);
    file.add_tensor(b + "ffn.fc1.bias", {2 * F}, v, 0.1f);
    file.add_tensor(b + "ffn.fc2.weight", {F, D}, w, 0.5f * sd);
    file.add_tensor(b + "ffn.fc2.bias", {D}, v, 0.1f);
  }
  file.write(path);
}

// Frames after each of the stem's convolutions.
std::vector<int64_t> stem_frames(int seconds) {
  std::vector<int64_t> out;
  int64_t n = static_cast<int64_t>(seconds) * 16000;
  for (int i = 0; i < 3; ++i) out.push_back(n = (n - kKernels[i]) / kStrides[i] + 1);
  return out;
}

// Multiply-adds of the encoding stage, two operations each: the stem's convolutions, per block the
// four projections, the scores with the weighted values and the feed-forward, and every decoder
// layer's cross keys and values.
double encoder_flops(const Geometry& g, int seconds) {
  const std::vector<int64_t> f = stem_frames(seconds);
  const double D = g.d, T = static_cast<double>(f[2]);
  const double stem = 2.0 * kKernels[0] * D * static_cast<double>(f[0]) +
                      2.0 * kKernels[1] * D * 2 * D * static_cast<double>(f[1]) + 2.0 * kKernels[2] * 2 * D * D * T;
  const double block = 8.0 * T * D * D + 4.0 * T * T * D + 4.0 * T * D * g.ffn;
  return stem + g.layers * block + g.layers * 4.0 * T * D * D;
}

struct ModelDeleter {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};

transcribe_model* load(const std::filesystem::path& path) {
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* loaded = nullptr;
  return transcribe_model_load_file(path.c_str(), &lp, &loaded) == TRANSCRIBE_STATUS_OK ? loaded : nullptr;
}

// The geometry's random file, written on first use and loaded once for every benchmark.
transcribe_model* model(int index) {
  static std::map<int, std::unique_ptr<transcribe_model, ModelDeleter>> models;
  auto& m = models[index];
  if (!m) {
    const Geometry& g = kGeometries[index];
    const auto path = parakeet_model_file::temp_path(std::string("moonshine-") + g.name + "-random-f16.gguf");
    if (!std::filesystem::exists(path)) write_model(g, path);
    m.reset(load(path));
  }
  return m.get();
}

std::vector<float> noise(size_t n, unsigned seed) {
  std::vector<float> audio(n);
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  for (float& x : audio) x = normal(rng);
  return audio;
}

void BM_Run(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0)), seconds = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const bool step_graph = state.range(3) != 0;
  transcribe_model* m = model(index);
  if (m == nullptr) {
    state.SkipWithError("load failed");
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  if (transcribe_session_init(m, &sp, &s) != TRANSCRIBE_STATUS_OK) {
    state.SkipWithError("session failed");
    return;
  }
  static_cast<transcribe::moonshine::MoonshineSession*>(s)->gpu_paths = step_graph;
  const std::vector<float> audio = noise(static_cast<size_t>(seconds) * 16000, 3);
  auto run = [&] {
    return transcribe_run(s, audio.data(), static_cast<int>(audio.size()), nullptr) == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
  };
  run();  // warm-up: first touch of the weights and the compute buffers
  const Geometry& g = kGeometries[index];
  engine_bench::StageTimes times;
  const auto gflops = engine_bench::around<1>(
      {&engine_bench::kept_reference(GGML_TYPE_F16, {{g.d, g.d}, {g.d, g.ffn}, {g.ffn, g.d}}, stem_frames(seconds)[2])},
      threads, [&] { return engine_bench::run_iterations(state, s, times, run); });
  transcribe_session_free(s);
  if (!gflops) return;
  engine_bench::set_run_counters(state, seconds, times, encoder_flops(g, seconds), (*gflops)[0]);
  state.counters["ms_per_token"] = times.decode_ms / static_cast<double>(state.iterations()) / kTokens;
}

void Args(benchmark::internal::Benchmark* b) {
  for (int g : {0, 1}) {
    for (int seconds : {5, 20}) {
      for (int threads : {1, 2, 4, 8}) {
        for (int step : {0, 1}) b->Args({g, seconds, threads, step});
      }
    }
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Five repetitions, their median read: the host's 8-thread cells move by half from one run to the next.
BENCHMARK(BM_Run)
    ->Apply(Args)
    ->ArgNames({"geometry", "seconds", "threads", "step_graph"})
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Whisper base, 8 utterances of 3 to 10 s: through the batch's lock-step decoder (batched = 1, the
// GPU path taken on the CPU) or as 8 single runs (batched = 0). Greedy, one attempt, English.
void BM_WhisperBatchOf8(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const bool batched = state.range(1) != 0;
  const whisper_bench::Geometry& g = whisper_bench::kGeometries[1];
  if (!whisper_bench::ensure_model(g)) {
    state.SkipWithError("could not write the model file");
    return;
  }
  static std::unique_ptr<transcribe_model, ModelDeleter> m(load(whisper_bench::model_path(g).string() + ".gguf"));
  if (!m) {
    state.SkipWithError("load failed");
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  transcribe_session_init(m.get(), &sp, &s);
  static_cast<transcribe::whisper::WhisperSession*>(s)->gpu_paths = batched;
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_increment = 0.0f;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "en";
  rp.ext = &ext;
  std::vector<std::vector<float>> audio;
  std::vector<const float*> samples;
  std::vector<int> counts;
  for (int i = 0; i < 8; ++i) {
    audio.push_back(whisper_bench::tones(3.0 + i));
    samples.push_back(audio.back().data());
    counts.push_back(static_cast<int>(audio.back().size()));
  }
  for (auto _ : state) {
    s->batch_results.clear();
    if (m->ops->run_batch(s, samples.data(), counts.data(), 8, rp) != TRANSCRIBE_STATUS_OK) {
      state.SkipWithError("batch failed");
      break;
    }
  }
  state.counters["utterances_per_s"] = benchmark::Counter(8.0 * static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
  transcribe_session_free(s);
}

BENCHMARK(BM_WhisperBatchOf8)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"threads", "batched"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
