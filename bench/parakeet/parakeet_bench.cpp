// Parakeet offline runs on the 0.6B-shaped file of model_file.h. Counters: audio seconds per wall
// second (x_realtime), the stage split in ms, the load time and the peak RSS.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/parakeet/model_file.h"
#include "ggml.h"
#include "transcribe.h"

namespace {

using parakeet_bench::model_path;
using parakeet_bench::write_model;

void BM_ParakeetRun(benchmark::State& state) {
  const auto type = static_cast<ggml_type>(state.range(0));
  const int seconds = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const auto path = model_path(type);
  if (!std::filesystem::exists(path)) write_model(path, type);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), &lp, &model) != TRANSCRIBE_STATUS_OK) {
    state.SkipWithError("load failed");
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  transcribe_session_init(model, &sp, &session);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
  for (float& s : audio) s = noise(rng);
  transcribe_timings t{};
  double frontend = 0, encode = 0, decode = 0;
  for (auto _ : state) {
    if (transcribe_run(session, audio.data(), static_cast<int>(audio.size()), nullptr) != TRANSCRIBE_STATUS_OK) {
      state.SkipWithError("run failed");
      break;
    }
    t.struct_size = sizeof t;
    transcribe_get_timings(session, &t);
    frontend += t.frontend_ms;
    encode += t.encode_ms;
    decode += t.decode_ms;
  }
  const double n = static_cast<double>(state.iterations());
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["x_realtime"] = benchmark::Counter(seconds * n, benchmark::Counter::kIsRate);
  state.counters["frontend_ms"] = frontend / n;
  state.counters["encoder_ms"] = encode / n;
  state.counters["decoder_ms"] = decode / n;
  state.counters["load_ms"] = t.load_ms;
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  transcribe_session_free(session);
  transcribe_model_free(model);
}

void Args(benchmark::internal::Benchmark* b) {
  for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    for (int seconds : {5, 30, 120}) {
      for (int threads : {1, 2, 8}) b->Args({type, seconds, threads});
    }
  }
  b->ArgNames({"type", "seconds", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_ParakeetRun)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
