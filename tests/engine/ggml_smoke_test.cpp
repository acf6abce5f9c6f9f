// Proves the ggml build: a small graph through the CPU backend and the multi-backend scheduler,
// checked against the same arithmetic done by hand.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "runtime/backends.h"
#include "runtime/threads.h"
#include "ggml.h"

namespace engine_ggml_smoke_test {
namespace {

// Builds softmax(a * b + bias) as a ggml graph, runs it through a scheduler with a single CPU
// backend and compares the 12 results with a plain loop in double precision. The order of the
// steps matters: the context first describes tensors without data, the scheduler then gives the
// graph its memory, and the inputs can be written after that.
TEST(GgmlSmoke, SchedulerComputesMatMulAddSoftmaxOnCpu) {
  constexpr int K = 5, M = 3, N = 4;  // a: K x M (ggml: ne0 = K), b: K x N
  std::vector<float> a(K * M), b(K * N), bias(M);
  for (int i = 0; i < K * M; ++i) a[i] = 0.1f * static_cast<float>(i) - 0.7f;
  for (int i = 0; i < K * N; ++i) b[i] = 0.05f * static_cast<float>(i * i % 7) - 0.2f;
  for (int i = 0; i < M; ++i) bias[i] = 0.3f * static_cast<float>(i);

  ggml_backend_t cpu = transcribe::init_cpu_backend();
  ASSERT_NE(cpu, nullptr);
  transcribe::set_n_threads(cpu, 2);

  // The last field is no_alloc: the context holds just tensor headers and the graph, so its size
  // does not depend on K, M or N. Six of the 16 headers are used.
  ggml_init_params params{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* ta = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
  ggml_tensor* tb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
  ggml_tensor* tbias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, M);
  ggml_set_input(ta);
  ggml_set_input(tb);
  ggml_set_input(tbias);
  ggml_tensor* prod = ggml_mul_mat(ctx, ta, tb);  // M x N: prod[n][m] = sum_k a[m][k] * b[n][k]
  // The bias of M values is broadcast over the N rows, and softmax normalises along ne0, so each
  // group of M values sums to 1.
  ggml_tensor* out = ggml_soft_max(ctx, ggml_add(ctx, prod, tbias));
  ggml_set_output(out);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, out);

  ggml_backend_t backends[] = {cpu};
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, GGML_DEFAULT_GRAPH_SIZE, false, false);
  ASSERT_NE(sched, nullptr);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
  ggml_backend_tensor_set(ta, a.data(), 0, ggml_nbytes(ta));
  ggml_backend_tensor_set(tb, b.data(), 0, ggml_nbytes(tb));
  ggml_backend_tensor_set(tbias, bias.data(), 0, ggml_nbytes(tbias));
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);

  std::vector<float> got(M * N);
  ggml_backend_tensor_get(out, got.data(), 0, ggml_nbytes(out));

  for (int n = 0; n < N; ++n) {
    double row[M], mx = -1e30, sum = 0;
    for (int m = 0; m < M; ++m) {
      double acc = bias[m];
      for (int k = 0; k < K; ++k) acc += static_cast<double>(a[m * K + k]) * b[n * K + k];
      row[m] = acc;
      mx = std::max(mx, acc);
    }
    // Subtracting the row's maximum leaves the softmax unchanged and keeps every exponent at or
    // below zero.
    for (int m = 0; m < M; ++m) sum += std::exp(row[m] - mx);
    for (int m = 0; m < M; ++m) EXPECT_NEAR(got[n * M + m], std::exp(row[m] - mx) / sum, 1e-5) << n << "," << m;
  }

  // The scheduler refers to the backend, so it goes first.
  ggml_backend_sched_free(sched);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}

}  // namespace
}  // namespace engine_ggml_smoke_test
