#pragma once
// What the engine's offline benchmarks share: the GFLOP/s of a graph of matrix products computed
// over a benchmark's iterations, ggml's own products on a stage's weight shapes (the yardstick its
// GFLOP/s is measured against in the same run, or around the run), a loaded model with noise to run
// it on, and the counters of offline runs (real-time factor, stage split, load time, peak RSS, the
// encoder's GFLOP/s and its share of the matrix products').
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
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

// A graph of matrix products on the CPU backend, timed: what the yardsticks below share. A maker
// builds the graph in ctx_ (with flops_ its operations), then calls allocate() and fills the tensors.
class TimedProducts {
 public:
  ~TimedProducts() {
    ggml_backend_buffer_free(buffer_);
    transcribe::safe_backend_free(cpu_);
    ggml_free(ctx_);
  }
  TimedProducts(const TimedProducts&) = delete;
  TimedProducts& operator=(const TimedProducts&) = delete;

  // GFLOP/s on `threads` threads, as in a run on one pool of workers for every computation: computed
  // once untimed (first touch of the results and the work buffer), then timed once per iteration of
  // `state`.
  double gflops(benchmark::State& state, int threads) {
    return timed(threads, [&] { return graph_gflops(state, cpu_, graph_, flops_); });
  }

  // The same, timed over repeated computations for at least `min_seconds`.
  double gflops(int threads, double min_seconds = 0.5) {
    return timed(threads, [&] {
      double spent = 0.0;
      int computed = 0;
      while (spent < min_seconds) {
        const auto start = std::chrono::steady_clock::now();
        ggml_backend_graph_compute(cpu_, graph_);
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++computed;
      }
      return flops_ * computed / spent / 1e9;
    });
  }

 protected:
  // A context for `tensors` tensors and one graph.
  explicit TimedProducts(size_t tensors) {
    ggml_init_params ip{ggml_tensor_overhead() * tensors + ggml_graph_overhead(), nullptr, true};
    ctx_ = ggml_init(ip);
    graph_ = ggml_new_graph(ctx_);
  }
  void allocate() {
    cpu_ = transcribe::init_cpu_backend();
    buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, cpu_);
  }
  ggml_backend_t backend() const { return cpu_; }

  ggml_context* ctx_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  double flops_ = 0.0;

 private:
  template <class Time>
  double timed(int threads, Time&& time) {
    const transcribe::ThreadPoolScope pools;
    transcribe::set_n_threads(cpu_, threads);
    ggml_backend_graph_compute(cpu_, graph_);
    return time();
  }

  ggml_backend_t cpu_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
};

// Normal values (sd 0.05, seed 5) in each weight, rounded to its type, and in each F32 input.
inline void fill_products(const std::vector<ggml_tensor*>& weights, const std::vector<ggml_tensor*>& inputs) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  for (size_t i = 0; i < weights.size(); ++i) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(weights[i])));
    for (float& x : v) x = normal(rng);
    std::vector<uint8_t> packed(ggml_nbytes(weights[i]));
    ggml_quantize_chunk(weights[i]->type, v.data(), packed.data(), 0, weights[i]->ne[1], weights[i]->ne[0], nullptr);
    ggml_backend_tensor_set(weights[i], packed.data(), 0, packed.size());
    std::vector<float> x(static_cast<size_t>(ggml_nelements(inputs[i])));
    for (float& e : x) e = normal(rng);
    ggml_backend_tensor_set(inputs[i], x.data(), 0, x.size() * sizeof(float));
  }
}

// ggml's own products on a stage's weight shapes, the yardstick its GFLOP/s is set against: each
// [k x n] weight of `type` in `shapes` times a [k x t] activation of random values, all in one
// graph on the CPU backend.
class ProductsReference : public TimedProducts {
 public:
  ProductsReference(ggml_type type, const std::vector<std::pair<int64_t, int64_t>>& shapes, int64_t t)
      : TimedProducts(2 * shapes.size() + 8) {
    std::vector<ggml_tensor*> weights, inputs;
    for (const auto& [k, n] : shapes) {
      weights.push_back(ggml_new_tensor_2d(ctx_, type, k, n));
      inputs.push_back(ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, k, t));
      ggml_build_forward_expand(graph_, ggml_mul_mat(ctx_, weights.back(), inputs.back()));
      flops_ += 2.0 * static_cast<double>(k) * static_cast<double>(n) * static_cast<double>(t);
    }
    allocate();
    fill_products(weights, inputs);
  }
};

// The reference of these shapes, made the first time it is asked for and kept for the process, so
// that its weights are written once.
inline ProductsReference& kept_reference(ggml_type type, const std::vector<std::pair<int64_t, int64_t>>& shapes,
                                         int64_t t) {
  using Key = std::tuple<int, std::vector<std::pair<int64_t, int64_t>>, int64_t>;
  static std::map<Key, std::unique_ptr<ProductsReference>> kept;
  auto& r = kept[{static_cast<int>(type), shapes, t}];
  if (!r) r = std::make_unique<ProductsReference>(type, shapes, t);
  return *r;
}

// The GFLOP/s of ggml's products on `shapes` (as ProductsReference) over the iterations of `state`.
inline double weight_products_gflops(benchmark::State& state, ggml_type type,
                                     const std::vector<std::pair<int64_t, int64_t>>& shapes, int64_t t, int threads) {
  ProductsReference reference(type, shapes, t);
  return reference.gflops(state, threads);
}

// The GFLOP/s of each reference on `threads` threads measured right before and right after `run`
// (which answers whether it succeeded), the two averaged; nothing when the run fails. The memory
// bandwidth a process gets here changes by a third within minutes, so a stage is set against
// products measured around it rather than minutes before.
template <size_t N, class Run>
std::optional<std::array<double, N>> around(const std::array<TimedProducts*, N>& references, int threads, Run&& run) {
  std::array<double, N> gflops{};
  for (size_t i = 0; i < N; ++i) gflops[i] = references[i]->gflops(threads);
  if (!run()) return std::nullopt;
  for (size_t i = 0; i < N; ++i) gflops[i] = (gflops[i] + references[i]->gflops(threads)) / 2.0;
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
  const std::vector<float>& audio() const { return audio_; }
  // The whole noise, or its first `seconds` (a warm-up that need not take as long as the run).
  bool run(const transcribe_run_params* params = nullptr, int seconds = -1) {
    const size_t n = seconds < 0 ? audio_.size() : std::min(audio_.size(), static_cast<size_t>(seconds) * 16000);
    return transcribe_run(session_, audio_.data(), static_cast<int>(n), params) == TRANSCRIBE_STATUS_OK;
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
  if (mulmat_gflops) {
    state.counters["encoder_mulmat_gflops"] = *mulmat_gflops;
    state.counters["encoder_of_mulmat"] = encoder_gflops / *mulmat_gflops;
  }
}

// Calls `run` (which answers whether the run succeeded) for every iteration of `state`, adding up
// the stage times of `session`; a failed run ends the benchmark with an error.
template <class Run>
bool run_iterations(benchmark::State& state, const transcribe_session* session, StageTimes& times, Run&& run) {
  for (auto _ : state) {
    if (!run()) {
      state.SkipWithError("run failed");
      return false;
    }
    times.add(session);
  }
  return true;
}

// Runs `loaded` for every iteration of `state`, then sets the run counters; a failed run ends the
// benchmark with an error and no counters.
inline void count_runs(benchmark::State& state, NoiseRun& loaded, int seconds, double encoder_flops,
                       std::optional<double> mulmat_gflops, const transcribe_run_params* params = nullptr) {
  StageTimes times;
  if (run_iterations(state, loaded.session(), times, [&] { return loaded.run(params); })) {
    set_run_counters(state, seconds, times, encoder_flops, mulmat_gflops);
  }
}

// The same between measurements of `reference` on `threads` threads (around), the encoder set
// against those.
inline void count_runs(benchmark::State& state, NoiseRun& loaded, int seconds, double encoder_flops,
                       ProductsReference& reference, int threads, const transcribe_run_params* params = nullptr) {
  StageTimes times;
  const auto gflops =
      around<1>({&reference}, threads,
                [&] { return run_iterations(state, loaded.session(), times, [&] { return loaded.run(params); }); });
  if (gflops) set_run_counters(state, seconds, times, encoder_flops, (*gflops)[0]);
}

}  // namespace engine_bench
