// Canary offline runs on the 1B-flash-shaped file of model_file.h, F16 and Q8_0 matrices, for 5 and
// 30 s of audio at 1, 2, 4 and 8 threads, every run decoding the same number of tokens. Counters:
// audio seconds per wall second (x_realtime), the stage split in ms, ms per decoded token, the load
// time and the peak RSS.
//
// First, in the same run, ggml's own F16 matrix products on the encoder's shapes (frames and threads
// as in the runs): their GFLOP/s is what this machine does at best, and each run reports its
// encoder's GFLOP/s and that as a share of it (encoder_of_mulmat). On a machine shared with other
// work the figures are only indicative.
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "bench/canary/model_file.h"
#include "bench/engine_run_counters.h"
#include "canary/graphs.h"
#include "ggml.h"
#include "transcribe.h"

namespace {

using namespace canary_bench;

constexpr int kPrompt = 5, kTokens = 32;

int64_t encoder_frames(int seconds) {
  return transcribe::canary::encoder_frames(static_cast<int32_t>(seconds) * 100 + 1, 8);
}

std::map<std::pair<int, int>, double>& mulmat_gflops() {
  static std::map<std::pair<int, int>, double> m;
  return m;
}

// The encoder's weight products on T frames: [D x D], [D x 4D], [4D x D] and [D x 2D].
void BM_EncoderMatMul(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  mulmat_gflops()[{seconds, threads}] = engine_bench::weight_products_gflops(
      state, GGML_TYPE_F16, {{kD, kD}, {kD, kFf}, {kFf, kD}, {kD, 2 * kD}}, encoder_frames(seconds), threads);
}

// A session whose decoder context is the prompt and kTokens more, so that the forced head fills it.
struct Loaded {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  std::vector<float> audio;
  Loaded(const std::filesystem::path& path, int seconds, int threads) : audio(static_cast<size_t>(seconds) * 16000) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    if (transcribe_model_load_file(path.c_str(), &lp, &model) != TRANSCRIBE_STATUS_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    sp.n_ctx = kPrompt + kTokens;
    transcribe_session_init(model, &sp, &session);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (float& s : audio) s = noise(rng);
  }
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
};

void BM_CanaryRun(benchmark::State& state) {
  const auto type = static_cast<ggml_type>(state.range(0));
  const int seconds = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  if (!ensure_model(type)) {
    state.SkipWithError("could not write the model file");
    return;
  }
  Loaded loaded(model_path(type), seconds, threads);
  if (loaded.session == nullptr) {
    state.SkipWithError("load failed");
    return;
  }
  engine_bench::StageTimes times;
  for (auto _ : state) {
    // The head never ends the transcript: every run spends its whole budget and says so.
    if (transcribe_run(loaded.session, loaded.audio.data(), static_cast<int>(loaded.audio.size()), nullptr) !=
        TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) {
      state.SkipWithError("run failed");
      return;
    }
    times.add(loaded.session);
  }
  const auto it = mulmat_gflops().find({seconds, threads});
  engine_bench::set_run_counters(state, seconds, times, encoder_flops(encoder_frames(seconds)),
                                 it != mulmat_gflops().end() ? std::optional<double>(it->second) : std::nullopt);
  state.counters["ms_per_token"] = times.decode_ms / static_cast<double>(state.iterations()) / kTokens;
}

void Args(benchmark::internal::Benchmark* b) {
  for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    for (int seconds : {5, 30}) {
      for (int threads : {1, 2, 4, 8}) b->Args({type, seconds, threads});
    }
  }
  b->ArgNames({"type", "seconds", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void MatMulArgs(benchmark::internal::Benchmark* b) {
  for (int seconds : {5, 30}) {
    for (int threads : {1, 2, 4, 8}) b->Args({GGML_TYPE_F16, seconds, threads});
  }
  b->ArgNames({"type", "seconds", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_EncoderMatMul)->Apply(MatMulArgs);
BENCHMARK(BM_CanaryRun)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
