// SenseVoice offline runs on the Small-shaped file of model_file.h (F16 matrices) for 5, 10 and 30 s
// of audio at 1, 2, 4 and 8 threads. Counters: audio seconds per wall second (x_realtime), the stage
// split in ms (the front end, the encoder pass with the head, the CTC collapse), the load time and
// the peak RSS.
//
// First, in the same run, ggml's own F16 matrix products on the encoder's shapes (frames and threads
// as in the runs): their GFLOP/s is what this machine does at best, and each run reports its
// encoder's GFLOP/s and that as a share of it (encoder_of_mulmat).
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <utility>

#include "bench/engine_run_counters.h"
#include "bench/sensevoice/model_file.h"
#include "ggml.h"

namespace {

using namespace sensevoice_bench;

// Encoder rows of `seconds` of audio: the low-frame-rate rows and the four prompt rows.
int64_t encoder_rows(int seconds) { return lfr_rows(seconds) + 4; }

// Multiply-adds of the pass on T rows: the encoder's, then the CTC head's.
double pass_flops(int64_t t) { return encoder_flops(t) + 2.0 * static_cast<double>(t) * kD * kVocab; }

// GFLOP/s of the F16 matrix products, by (seconds, threads), measured before the runs.
std::map<std::pair<int, int>, double>& mulmat_gflops() {
  static std::map<std::pair<int, int>, double> m;
  return m;
}

// One layer's weight products on T rows ([512 x 1536], [512 x 512], [512 x 2048], [2048 x 512]) and
// the head's [512 x 25055], weighted as the pass weighs them.
void BM_EncoderMatMul(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  mulmat_gflops()[{seconds, threads}] = engine_bench::weight_products_gflops(
      state, GGML_TYPE_F16, {{kD, 3 * kD}, {kD, kD}, {kD, kFf}, {kFf, kD}, {kD, kVocab}}, encoder_rows(seconds), threads);
}

void BM_SenseVoiceRun(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  if (!ensure_model(GGML_TYPE_F16)) {
    state.SkipWithError("could not write the model file");
    return;
  }
  engine_bench::NoiseRun loaded(model_path(GGML_TYPE_F16), seconds, threads);
  if (!loaded.ok()) {
    state.SkipWithError("load failed");
    return;
  }
  const auto it = mulmat_gflops().find({seconds, threads});
  engine_bench::count_runs(state, loaded, seconds, pass_flops(encoder_rows(seconds)),
                           it != mulmat_gflops().end() ? std::optional<double>(it->second) : std::nullopt);
}

void Args(benchmark::internal::Benchmark* b) {
  for (int seconds : {5, 10, 30}) {
    for (int threads : {1, 2, 4, 8}) b->Args({seconds, threads});
  }
  b->ArgNames({"seconds", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_EncoderMatMul)->Apply(Args);
BENCHMARK(BM_SenseVoiceRun)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
