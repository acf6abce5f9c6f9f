#pragma once
// ggml's own matrix products on an encoder's weight shapes, the yardstick the encoder benchmarks
// measure their GFLOP/s against in the same run: each [k x n] weight of `type` times a [k x t]
// activation, all in one graph on the CPU backend with `threads` threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/backends.h"
#include "runtime/threads.h"

namespace bench_mulmat {

// Computes `graph` on `cpu` once untimed (first touch of the results and the work buffer), then for
// every iteration of `state`; answers its GFLOP/s for `flops` a computation and sets the "gflops"
// counter.
inline double time_graph(benchmark::State& state, ggml_backend_t cpu, ggml_cgraph* graph, double flops) {
  ggml_backend_graph_compute(cpu, graph);
  double spent = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(cpu, graph);
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double gflops = flops * static_cast<double>(state.iterations()) / spent / 1e9;
  state.counters["gflops"] = gflops;
  return gflops;
}

// Runs the products for every iteration of `state`; answers their GFLOP/s and sets the "gflops"
// counter.
inline double measure(benchmark::State& state, ggml_type type, const std::vector<std::pair<int64_t, int64_t>>& shapes,
                      int64_t t, int threads) {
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
  const double gflops = time_graph(state, cpu, graph, flops);
  ggml_backend_buffer_free(buffer);
  ggml_backend_free(cpu);
  ggml_free(ctx);
  return gflops;
}

}  // namespace bench_mulmat
