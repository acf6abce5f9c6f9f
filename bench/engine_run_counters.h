#pragma once
// What the engine's offline benchmarks share: the GFLOP/s of a graph of matrix products computed
// over a benchmark's iterations, ggml's own products on an encoder's weight shapes (the yardstick
// the encoders' GFLOP/s are measured against in the same run), a loaded model with noise to run it
// on, and the counters of offline runs (real-time factor, stage split, load time, peak RSS, the
// encoder's GFLOP/s and its share of the matrix products').
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "bench/parakeet_session.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/backends.h"
#include "runtime/threads.h"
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

// Each [k x n] weight of `type` in `shapes` times a [k x t] activation, all in one graph on the CPU
// backend with `threads` threads: computed once untimed (first touch of the results and the work
// buffer), then timed by graph_gflops.
inline double weight_products_gflops(benchmark::State& state, ggml_type type,
                                     const std::vector<std::pair<int64_t, int64_t>>& shapes, int64_t t, int threads) {
  ggml_init_params ip{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  std::vector<ggml_tensor*> weights, inputs;
  double flops = 0.0;
  for (const auto& [k, n] : shapes) {
    weights.push_back(ggml_new_tensor_2d(ctx, type, k, n));
    inputs.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, t));
    ggml_build_forward_expand(graph, ggml_mul_mat(ctx, weights.back(), inputs.back()));
    flops += 2.0 * static_cast<double>(k) * static_cast<double>(n) * static_cast<double>(t);
  }
  // As in a run: one pool of workers for every computation.
  const transcribe::ThreadPoolScope pools;
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  transcribe::set_n_threads(cpu, threads);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  for (size_t i = 0; i < weights.size(); ++i) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(weights[i])));
    for (float& x : v) x = normal(rng);
    std::vector<uint8_t> packed(ggml_nbytes(weights[i]));
    ggml_quantize_chunk(type, v.data(), packed.data(), 0, weights[i]->ne[1], weights[i]->ne[0], nullptr);
    ggml_backend_tensor_set(weights[i], packed.data(), 0, packed.size());
    std::vector<float> x(static_cast<size_t>(ggml_nelements(inputs[i])));
    for (float& e : x) e = normal(rng);
    ggml_backend_tensor_set(inputs[i], x.data(), 0, x.size() * sizeof(float));
  }
  ggml_backend_graph_compute(cpu, graph);
  const double gflops = graph_gflops(state, cpu, graph, flops);
  ggml_backend_buffer_free(buffer);
  transcribe::safe_backend_free(cpu);
  ggml_free(ctx);
  return gflops;
}

// A model loaded from `path` with one session of `threads` threads and `seconds` of noise to run on.
class NoiseRun {
 public:
  NoiseRun(const std::filesystem::path& path, int seconds, int threads) : audio_(static_cast<size_t>(seconds) * 16000) {
    parakeet_model_file::load_session(path, threads, &model_, &session_);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (float& s : audio_) s = noise(rng);
  }
  ~NoiseRun() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  NoiseRun(const NoiseRun&) = delete;
  NoiseRun& operator=(const NoiseRun&) = delete;

  bool ok() const { return session_ != nullptr; }
  transcribe_session* session() const { return session_; }
  bool run(const transcribe_run_params* params = nullptr) {
    return transcribe_run(session_, audio_.data(), static_cast<int>(audio_.size()), params) == TRANSCRIBE_STATUS_OK;
  }

 private:
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
  std::vector<float> audio_;
};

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

// Runs `loaded` (with `params` when given) for every iteration of `state`, then sets the run
// counters; a failed run ends the benchmark with an error and no counters.
inline void count_runs(benchmark::State& state, NoiseRun& loaded, int seconds, double encoder_flops,
                       std::optional<double> mulmat_gflops, const transcribe_run_params* params = nullptr) {
  StageTimes times;
  for (auto _ : state) {
    if (!loaded.run(params)) {
      state.SkipWithError("run failed");
      return;
    }
    times.add(loaded.session());
  }
  set_run_counters(state, seconds, times, encoder_flops, mulmat_gflops);
}

}  // namespace engine_bench
