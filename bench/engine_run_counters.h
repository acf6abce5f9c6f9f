#pragma once
// What the engine's offline benchmarks share: the GFLOP/s of a graph of matrix products computed
// over a benchmark's iterations, and the counters of offline runs (real-time factor, stage split,
// load time, peak RSS, the encoder's GFLOP/s and its share of the matrix products').
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <optional>

#include "ggml-backend.h"
#include "transcribe.h"

namespace engine_bench {

// Computes `graph` on `backend` once per iteration; `flops` operations a computation.
inline double graph_gflops(benchmark::State& state, ggml_backend_t backend, ggml_cgraph* graph, double flops) {
  double spent = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(backend, graph);
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double gflops = flops * static_cast<double>(state.iterations()) / spent / 1e9;
  state.counters["gflops"] = gflops;
  return gflops;
}

// The stage times of a benchmark's runs, added up run by run.
struct StageTimes {
  double frontend_ms = 0, encode_ms = 0, decode_ms = 0;
  float load_ms = 0;

  void add(const transcribe_session* session) {
    transcribe_timings t{};
    t.struct_size = sizeof t;
    transcribe_get_timings(session, &t);
    frontend_ms += t.frontend_ms;
    encode_ms += t.encode_ms;
    decode_ms += t.decode_ms;
    load_ms = t.load_ms;
  }
};

// x_realtime, the mean stage times, load_ms, peak_rss_mb, encoder_gflops (of `encoder_flops` a run)
// and, with the matrix products' GFLOP/s, encoder_of_mulmat.
inline void set_run_counters(benchmark::State& state, int seconds, const StageTimes& times, double encoder_flops,
                             std::optional<double> mulmat_gflops) {
  const double n = static_cast<double>(state.iterations());
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["x_realtime"] = benchmark::Counter(seconds * n, benchmark::Counter::kIsRate);
  state.counters["frontend_ms"] = times.frontend_ms / n;
  state.counters["encoder_ms"] = times.encode_ms / n;
  state.counters["decoder_ms"] = times.decode_ms / n;
  state.counters["load_ms"] = times.load_ms;
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  const double encoder_gflops = encoder_flops / (times.encode_ms / n / 1000.0) / 1e9;
  state.counters["encoder_gflops"] = encoder_gflops;
  if (mulmat_gflops) state.counters["encoder_of_mulmat"] = encoder_gflops / *mulmat_gflops;
}

}  // namespace engine_bench
