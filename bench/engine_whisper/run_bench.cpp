// Whole Whisper runs of our engine on random-weight files of the tiny and base geometries (F16,
// 30 s windows, a 448-position decoder): greedy decoding, one attempt per window, at most 256
// steps per window, on the CPU backend at 1, 4 and 8 threads. The files are written once into
// $TMPDIR by tools/whisper/whisper_test_model.py. Counters: "ms_per_token" (the time of one
// decoder step, graph to chosen token), "x_realtime" (audio seconds per wall second of the whole run), "windows" and
// "tokens" of the last run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_whisper/model_file.h"
#include "transcribe.h"
#include "whisper/model.h"

namespace {

using whisper_bench::ensure_model;
using whisper_bench::Geometry;
using whisper_bench::kGeometries;
using whisper_bench::model_path;

void BM_WhisperRun(benchmark::State& state) {
  const Geometry& g = kGeometries[state.range(0)];
  const int threads = static_cast<int>(state.range(1));
  const double seconds = static_cast<double>(state.range(2));
  if (!ensure_model(g)) {
    state.SkipWithError("could not write the model file");
    return;
  }
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file((model_path(g).string() + ".gguf").c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
    state.SkipWithError("load failed");
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  transcribe_session_init(model, &sp, &session);
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_increment = 0.0f;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "en";
  rp.ext = &ext;
  const auto pcm = whisper_bench::tones(seconds);
  auto* ws = static_cast<transcribe::whisper::WhisperSession*>(session);
  double wall_s = 0.0, step_us = 0.0, steps = 0.0, tokens = 0.0;
  for (auto _ : state) {
    const int64_t start = ggml_time_us();
    if (transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp) != TRANSCRIBE_STATUS_OK) {
      state.SkipWithError("run failed");
      break;
    }
    wall_s += static_cast<double>(ggml_time_us() - start) / 1e6;
    using namespace transcribe::whisper;
    step_us += static_cast<double>(ws->perf.us[kPerfStepBuild] + ws->perf.us[kPerfStepAlloc] +
                                   ws->perf.us[kPerfStepCompute] + ws->perf.us[kPerfStepTget] + ws->perf.us[kPerfStepCpu]);
    steps += ws->perf.count[kPerfStepCompute];
    // Every decoded token is one prompt pass's first choice or one step's choice.
    tokens += ws->perf.count[kPerfStepCompute] + ws->perf.count[kPerfPromptCompute];
    state.counters["windows"] = ws->perf.windows;
  }
  state.counters["ms_per_token"] = steps > 0 ? step_us / 1000.0 / steps : 0.0;
  state.counters["x_realtime"] = wall_s > 0 ? seconds * static_cast<double>(state.iterations()) / wall_s : 0.0;
  state.counters["tokens"] = state.iterations() > 0 ? tokens / static_cast<double>(state.iterations()) : 0.0;
  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace

BENCHMARK(BM_WhisperRun)
    ->ArgNames({"geometry", "threads", "seconds"})
    ->ArgsProduct({{0, 1}, {1, 4, 8}, {30, 120}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
