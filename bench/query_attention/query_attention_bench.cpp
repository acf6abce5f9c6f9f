// A decoder step's attention over a long F16 cache, 28 layers of it as one graph (16 query heads and
// 8 key/value heads of 128, as the Qwen3-class decoders): ggml's flash attention reading the cache
// through the identity row list, as the step graph did, against the step kernel. The time is that
// of one step's 28 layers; GFLOP/s counts four operations per position, query head and width.
//
//   query_attention_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "blocks/query_attention.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/backends.h"
#include "runtime/threads.h"

namespace {

// One cache row holds a position's values for all key/value heads: 128 * 8 = 1024.
constexpr int64_t kHd = 128, kHeads = 16, kHeadsKv = 8, kLayers = 28, kRow = kHd * kHeadsKv;

// Both benchmarks share this setup, and kernel picks only which attention op goes into the graph.
void run(benchmark::State& state, bool kernel) {
  const int64_t n_kv = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  transcribe::ThreadPoolScope pools;
  transcribe::set_n_threads(cpu, threads);
  // The last field is no_alloc: the context holds tensor descriptors only, and the data live in
  // buffers allocated below.
  ggml_init_params ip{ggml_tensor_overhead() * 1024 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* k_cache = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, kRow, n_kv * kLayers);
  ggml_tensor* v_cache = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, kRow, n_kv * kLayers);
  ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kHd, 1, kHeads, 1);
  ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1);
  // This places the tensors that exist so far: both caches, the query and the mask. Tensors
  // created after it are left to the graph allocator, so inputs filled by hand must be declared
  // above this line.
  ggml_backend_buffer_t inputs = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  // The identity list 0 to n_kv - 1. With the step kernel nothing in the graph refers to it, so it
  // is not computed there.
  ggml_tensor* columns = ggml_cast(ctx, ggml_arange(ctx, 0.0f, static_cast<float>(n_kv), 1.0f), GGML_TYPE_I32);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  const float scale = 0.088f;
  for (int64_t l = 0; l < kLayers; ++l) {
    // Layers lie one after another in the cache: with n_kv = 512, layer 1 starts at 512 * 1024 * 2
    // = 1,048,576 bytes.
    const size_t offset = static_cast<size_t>(l * n_kv * kRow) * sizeof(ggml_fp16_t);
    // The strides present the interleaved rows as (width, position, head) without a copy: the next
    // position is 2048 bytes on, the next head 256. The factor 2 is the size of an F16 value.
    ggml_tensor* k = ggml_view_3d(ctx, k_cache, kHd, n_kv, kHeadsKv, kRow * 2, kHd * 2, offset);
    ggml_tensor* v = ggml_view_3d(ctx, v_cache, kHd, n_kv, kHeadsKv, kRow * 2, kHd * 2, offset);
    ggml_tensor* out = nullptr;
    if (kernel) {
      out = transcribe::attend_one_query(ctx, q, k, v, mask, scale);
    } else {
      out = ggml_flash_attn_ext_rows(ctx, q, k, v, mask, columns, scale, 0.0f, 0.0f);
      ggml_prec_set_acc(out, GGML_PREC_F32);
    }
    // Each layer's output is a root of its own, since no layer reads another's result; without
    // this call its attention would not run.
    ggml_build_forward_expand(graph, out);
  }
  ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
  if (!ggml_gallocr_alloc_graph(alloc, graph)) {
    state.SkipWithError("graph allocation failed");
  } else {
    // The fixed seed and draw order give both benchmarks the same data for a given n_kv.
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> values(static_cast<size_t>(ggml_nelements(k_cache)));
    std::vector<ggml_fp16_t> half(values.size());
    for (ggml_tensor* t : {k_cache, v_cache}) {
      for (float& x : values) x = normal(rng);
      ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(half.size()));
      ggml_backend_tensor_set(t, half.data(), 0, ggml_nbytes(t));
    }
    std::vector<float> query(static_cast<size_t>(ggml_nelements(q)));
    for (float& x : query) x = normal(rng);
    ggml_backend_tensor_set(q, query.data(), 0, ggml_nbytes(q));
    // The mask is added to the scores, so zeros leave every position visible.
    std::vector<ggml_fp16_t> open(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(0.0f));
    ggml_backend_tensor_set(mask, open.data(), 0, ggml_nbytes(mask));
    for (auto _ : state) {
      if (ggml_backend_graph_compute(cpu, graph) != GGML_STATUS_SUCCESS) {
        state.SkipWithError("compute failed");
        break;
      }
    }
    const double steps = static_cast<double>(state.iterations());
    // For n_kv = 512 a step counts 4 * 512 * 16 * 128 * 28, about 0.117 GFLOP.
    state.counters["gflops"] = benchmark::Counter(steps * 4.0 * n_kv * kHeads * kHd * kLayers / 1e9,
                                                  benchmark::Counter::kIsRate);
  }
  // A failed allocation or compute also arrives here, so the cleanup is shared.
  ggml_gallocr_free(alloc);
  ggml_backend_buffer_free(inputs);
  ggml_free(ctx);
  transcribe::safe_backend_free(cpu);  // its pool too, before the scope ends
}

void BM_FlashRows(benchmark::State& state) { run(state, false); }
void BM_StepKernel(benchmark::State& state) { run(state, true); }

// Wall time is used because the work is spread over pool threads, which the main thread's CPU time
// would miss.
BENCHMARK(BM_FlashRows)
    ->ArgNames({"n_kv", "threads"})
    ->ArgsProduct({{512, 4600}, {1, 2, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Keep this grid equal to the one above, so that each cell has its counterpart.
BENCHMARK(BM_StepKernel)
    ->ArgNames({"n_kv", "threads"})
    ->ArgsProduct({{512, 4600}, {1, 2, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
