// The attention scores of an encoder's self-attention, 8 heads over T positions, as the conformer
// lays them out (queries and keys are head-split views of [hd, H, T] rows), 16 layers of them as one
// graph: ggml's product (one dot product of the head's width per key and query) against the outer
// product along the keys. Where the second is faster decides attention_scores' form.
//
//   attention_scores_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/engine_run_counters.h"
#include "blocks/attention.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/backends.h"
#include "runtime/threads.h"

namespace {

constexpr int64_t kHeads = 8, kLayers = 16;

void run(benchmark::State& state, bool along_keys) {
  const int64_t hd = state.range(0), t = state.range(1);
  const int threads = static_cast<int>(state.range(2));
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  transcribe::ThreadPoolScope pools;
  transcribe::set_n_threads(cpu, threads);
  ggml_init_params ip{ggml_tensor_overhead() * 16 * kLayers + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* rows = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hd, kHeads, t, 2 * kLayers);
  ggml_backend_buffer_t inputs = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  for (int64_t l = 0; l < kLayers; ++l) {
    auto heads = [&](int64_t i) {
      return ggml_permute(ctx, ggml_view_3d(ctx, rows, hd, kHeads, t, rows->nb[1], rows->nb[2], i * rows->nb[3]), 0, 2,
                          1, 3);  // [hd, T, H, 1]
    };
    ggml_tensor* k = heads(2 * l);
    ggml_tensor* q = heads(2 * l + 1);
    ggml_tensor* scores = along_keys ? transcribe::attention_scores_along_keys(ctx, k, q) : ggml_mul_mat(ctx, k, q);
    ggml_build_forward_expand(graph, ggml_cont(ctx, scores));
  }
  ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
  if (!ggml_gallocr_alloc_graph(alloc, graph)) {
    state.SkipWithError("graph allocation failed");
  } else {
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> values(static_cast<size_t>(ggml_nelements(rows)));
    for (float& x : values) x = normal(rng);
    ggml_backend_tensor_set(rows, values.data(), 0, ggml_nbytes(rows));
    engine_bench::graph_gflops(state, cpu, graph, 2.0 * t * t * kHeads * hd * kLayers);
  }
  ggml_gallocr_free(alloc);
  ggml_backend_buffer_free(inputs);
  ggml_free(ctx);
  transcribe::safe_backend_free(cpu);  // its pool too, before the scope ends
}

void BM_DotPerKey(benchmark::State& state) { run(state, false); }
void BM_AlongKeys(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_DotPerKey)
    ->ArgNames({"hd", "t", "threads"})
    ->ArgsProduct({{64, 128}, {63, 125, 250, 378, 750, 1500}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlongKeys)
    ->ArgNames({"hd", "t", "threads"})
    ->ArgsProduct({{64, 128}, {63, 125, 250, 378, 750, 1500}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
