// The grouped Q8_0 product against ggml's own product of the same weight: over one group and one
// column, columns past the tiles of four, activations of three dimensions and with strided
// columns, a zero column, rows long enough for two passes over the blocks, and products of enough
// columns that the threads claim their groups (an odd group among them); the same bits at every
// thread count and on a second run of the graph; which weights it takes, and the check that
// nothing else reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "blocks/q8_product.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/backends.h"
#include "runtime/threads.h"
#include "tests/engine/support/log_capture.h"

namespace engine_blocks_q8_product_test {
namespace {

struct Shape {
  int64_t k, n, t, b;
  bool strided;  // the activations every other column of a wider tensor
};

// Both products of one Q8_0 weight (one copy regrouped) over the same activations.
struct Products {
  std::vector<float> grouped, plain;
  bool ran = false;
  bool same_again = false;  // a second run of the graph gave the same grouped product
};

Products run(const Shape& s, int threads, bool zero_column) {
  Products r;
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  transcribe::set_n_threads(cpu, threads);
  ggml_init_params wp{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* weights = ggml_init(wp);
  ggml_tensor* w = ggml_new_tensor_2d(weights, GGML_TYPE_Q8_0, s.k, s.n);
  ggml_tensor* regrouped = ggml_new_tensor_2d(weights, GGML_TYPE_Q8_0, s.k, s.n);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(weights, cpu);

  std::mt19937 rng(9);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> wf(static_cast<size_t>(s.k * s.n));
  for (float& v : wf) v = 0.05f * normal(rng);
  std::vector<uint8_t> q(ggml_nbytes(w));
  ggml_quantize_chunk(GGML_TYPE_Q8_0, wf.data(), q.data(), 0, s.n, s.k, nullptr);
  ggml_backend_tensor_set(w, q.data(), 0, q.size());
  ggml_backend_tensor_set(regrouped, q.data(), 0, q.size());
  if (!transcribe::q8_regroup_fits(regrouped)) {
    ADD_FAILURE() << "the weight does not fit";
  } else {
    transcribe::regroup_q8_rows(regrouped);
    ggml_init_params ip{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    const int64_t width = s.strided ? 2 * s.t : s.t;
    ggml_tensor* input = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, s.k, width, s.b);
    ggml_set_input(input);
    ggml_tensor* x = s.strided ? ggml_view_3d(ctx, input, s.k, s.t, s.b, 2 * input->nb[1], input->nb[2], 0) : input;
    ggml_tensor* grouped = transcribe::product(ctx, regrouped, x);
    ggml_tensor* plain = ggml_mul_mat(ctx, w, x);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, grouped);
    ggml_build_forward_expand(graph, plain);
    EXPECT_TRUE(transcribe::regrouped_weights_fit(graph, "test"));
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    if (ggml_gallocr_alloc_graph(alloc, graph)) {
      std::vector<float> xf(static_cast<size_t>(ggml_nelements(input)));
      for (float& v : xf) v = normal(rng);
      if (zero_column) std::fill_n(xf.begin(), s.k, 0.0f);
      ggml_backend_tensor_set(input, xf.data(), 0, ggml_nbytes(input));
      if (ggml_backend_graph_compute(cpu, graph) == GGML_STATUS_SUCCESS) {
        r.grouped.resize(static_cast<size_t>(ggml_nelements(grouped)));
        r.plain.resize(r.grouped.size());
        ggml_backend_tensor_get(grouped, r.grouped.data(), 0, ggml_nbytes(grouped));
        ggml_backend_tensor_get(plain, r.plain.data(), 0, ggml_nbytes(plain));
        r.ran = true;
        // The output spoilt first, so that a second run which computes nothing shows.
        std::vector<float> again(r.grouped.size(), std::nanf(""));
        ggml_backend_tensor_set(grouped, again.data(), 0, ggml_nbytes(grouped));
        if (ggml_backend_graph_compute(cpu, graph) == GGML_STATUS_SUCCESS) {
          ggml_backend_tensor_get(grouped, again.data(), 0, ggml_nbytes(grouped));
          r.same_again = again == r.grouped;
        }
      }
    }
    ggml_gallocr_free(alloc);
    ggml_free(ctx);
  }
  ggml_backend_buffer_free(buffer);
  ggml_free(weights);
  ggml_backend_free(cpu);
  return r;
}

TEST(Q8Product, MatchesGgmlsProductOfTheSameWeight) {
  const Shape shapes[] = {
      {32, 8, 1, 1, false},      // one block, one group, one column
      {1024, 64, 63, 1, false},  // a 5 s take's frames: 15 tiles of four and three columns
      {96, 24, 5, 2, false},     // three dimensions: ten columns, two left after the tiles
      {2048, 16, 6, 1, false},   // 64 blocks: two passes over the blocks
      {256, 8, 7, 1, true},      // strided columns
      {2048, 40, 33, 1, false},  // claimed groups over two passes, the fifth group alone
      {96, 24, 20, 2, false},    // claimed groups of three-dimensional activations
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.k << " x " << s.n << " by " << s.t << " x " << s.b
                                    << (s.strided ? ", strided" : ""));
    const Products r = run(s, 4, true);
    ASSERT_TRUE(r.ran);
    EXPECT_TRUE(r.same_again);
    ASSERT_EQ(r.grouped.size(), static_cast<size_t>(s.n * s.t * s.b));
    // The same quantised terms summed in another order: the weights' values are about 0.05 and the
    // activations' 1, so a row's sum is about 0.05 sqrt(K).
    const double tolerance = 2e-6 * std::sqrt(static_cast<double>(s.k));
    for (size_t i = 0; i < r.grouped.size(); ++i) {
      ASSERT_NEAR(r.grouped[i], r.plain[i], tolerance) << "at " << i;
    }
    for (int64_t i = 0; i < s.n; ++i) EXPECT_EQ(r.grouped[static_cast<size_t>(i)], 0.0f) << "zero column, row " << i;
  }
}

TEST(Q8Product, EveryThreadCountGivesTheSameBits) {
  // Runs of groups per thread, then groups claimed one pair at a time; five groups each.
  for (const Shape& s : {Shape{512, 40, 9, 1, false}, Shape{512, 40, 40, 1, false}}) {
    SCOPED_TRACE(testing::Message() << s.t << " columns");
    const Products one = run(s, 1, false);
    ASSERT_TRUE(one.ran);
    for (int threads : {2, 3, 8}) {
      const Products r = run(s, threads, false);
      ASSERT_TRUE(r.ran);
      EXPECT_EQ(r.grouped, one.grouped) << threads << " threads";
      EXPECT_TRUE(r.same_again) << threads << " threads";
    }
  }
}

TEST(Q8Product, TakesWholeGroupsOfQ8RowsAndNothingElseReadsThem) {
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  ggml_init_params wp{ggml_tensor_overhead() * 8, nullptr, true};
  ggml_context* weights = ggml_init(wp);
  ggml_tensor* fits = ggml_new_tensor_2d(weights, GGML_TYPE_Q8_0, 64, 16);
  ggml_tensor* odd_rows = ggml_new_tensor_2d(weights, GGML_TYPE_Q8_0, 64, 12);
  ggml_tensor* half = ggml_new_tensor_2d(weights, GGML_TYPE_F16, 64, 16);
  ggml_tensor* planes = ggml_new_tensor_3d(weights, GGML_TYPE_Q8_0, 64, 8, 2);
  ggml_tensor* unplaced = ggml_new_tensor_2d(weights, GGML_TYPE_Q8_0, 64, 16);
  ggml_set_name(fits, "w");
  ggml_tensor* placed[] = {fits, odd_rows, half, planes};
  size_t bytes = 0;
  for (ggml_tensor* t : placed) bytes += GGML_PAD(ggml_nbytes(t), 64) + 64;
  ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(cpu, bytes);
  ggml_tallocr place = ggml_tallocr_new(buffer);
  for (ggml_tensor* t : placed) ASSERT_EQ(ggml_tallocr_alloc(&place, t), GGML_STATUS_SUCCESS);

  EXPECT_TRUE(transcribe::q8_regroup_fits(fits));
  EXPECT_FALSE(transcribe::q8_regroup_fits(odd_rows));
  EXPECT_FALSE(transcribe::q8_regroup_fits(half));
  EXPECT_FALSE(transcribe::q8_regroup_fits(planes));
  EXPECT_FALSE(transcribe::q8_regroup_fits(unplaced));
  EXPECT_FALSE(transcribe::q8_regrouped(fits));
  transcribe::regroup_q8_rows(fits);
  EXPECT_TRUE(transcribe::q8_regrouped(fits));
  EXPECT_FALSE(transcribe::q8_regroup_fits(fits)) << "regrouped twice";

  ggml_init_params ip{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 3);
  ggml_cgraph* plain = ggml_new_graph(ctx);
  ggml_tensor* y = ggml_mul_mat(ctx, fits, x);
  ggml_set_name(y, "plain");
  ggml_build_forward_expand(plain, y);
  engine_test::LogCapture logs;
  EXPECT_FALSE(transcribe::regrouped_weights_fit(plain, "test"));
  EXPECT_TRUE(logs.has(TRANSCRIBE_LOG_ERROR, "test: MUL_MAT \"plain\" reads the regrouped weight \"w\""));
  ggml_free(ctx);
  ggml_backend_buffer_free(buffer);
  ggml_free(weights);
  ggml_backend_free(cpu);
}

}  // namespace
}  // namespace engine_blocks_q8_product_test
