/*
 * Runs one ggml operation on the CPU and returns its result with the exact inputs, so a test can
 * compare it with its own calculation. Tensors are first only described, then the graph is built
 * and allocated, and only after that are inputs filled, computed and read back. When allocation or
 * compute fails, `out` stays empty and `ne` all zeros.
 */
#pragma once
// One op built by `make` over a CPU-computed graph of two inputs filled with normal values (seed 5;
// an F16 kernel's values rounded through F16, as the op sees them): the output, the inputs' values
// and the output's shape.
#include <functional>
#include <random>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/backends.h"
#include "runtime/threads.h"

namespace engine_test {

struct OpRun {
  std::vector<float> out, kernel, x;
  int64_t ne[4] = {0, 0, 0, 0};
};

// `make` is called once, before the inputs hold data, so it can only add nodes to the context. Its
// result must be F32, since it is read back into floats.
inline OpRun run_op(const std::vector<int64_t>& kernel_ne, const std::vector<int64_t>& x_ne, ggml_type kernel_type,
                 int threads, const std::function<ggml_tensor*(ggml_context*, ggml_tensor*, ggml_tensor*)>& make) {
  OpRun r;
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  transcribe::set_n_threads(cpu, threads);
  // With no_alloc true the context holds only tensor and graph records; the data memory comes from
  // the graph allocator below.
  ggml_init_params ip{ggml_tensor_overhead() * 256 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* kernel = ggml_new_tensor(ctx, kernel_type, static_cast<int>(kernel_ne.size()), kernel_ne.data());
  ggml_tensor* x = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(x_ne.size()), x_ne.data());
  ggml_set_input(kernel);
  ggml_set_input(x);
  ggml_tensor* out = make(ctx, kernel, x);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, out);
  ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
  if (ggml_gallocr_alloc_graph(alloc, graph)) {
    // The kernel is drawn before `x` from one fixed seed, so equal shapes get equal draws whatever
    // the thread count.
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    r.kernel.resize(static_cast<size_t>(ggml_nelements(kernel)));
    r.x.resize(static_cast<size_t>(ggml_nelements(x)));
    for (float& v : r.kernel) v = normal(rng);
    for (float& v : r.x) v = normal(rng);
    if (kernel_type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> half(r.kernel.size());
      ggml_fp32_to_fp16_row(r.kernel.data(), half.data(), static_cast<int64_t>(half.size()));
      // Converting back leaves in `r.kernel` the rounded values the op reads, so F16 rounding does
      // not show up as a difference.
      ggml_fp16_to_fp32_row(half.data(), r.kernel.data(), static_cast<int64_t>(half.size()));
      ggml_backend_tensor_set(kernel, half.data(), 0, ggml_nbytes(kernel));
    } else {
      ggml_backend_tensor_set(kernel, r.kernel.data(), 0, ggml_nbytes(kernel));
    }
    ggml_backend_tensor_set(x, r.x.data(), 0, ggml_nbytes(x));
    if (ggml_backend_graph_compute(cpu, graph) == GGML_STATUS_SUCCESS) {
      r.out.resize(static_cast<size_t>(ggml_nelements(out)));
      ggml_backend_tensor_get(out, r.out.data(), 0, ggml_nbytes(out));
      for (int i = 0; i < 4; ++i) r.ne[i] = out->ne[i];
    }
  }
  ggml_gallocr_free(alloc);
  ggml_free(ctx);
  ggml_backend_free(cpu);
  return r;
}

}  // namespace engine_test
