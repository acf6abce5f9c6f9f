// The decoder step's attention kernel against a double-precision direct sum, over cache views laid
// out as the step graph reads them (heads interleaved in rows of the cache, a window longer than the
// positions written), and the same bits on every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "blocks/query_attention.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/backends.h"
#include "runtime/threads.h"

namespace engine_blocks_query_attention_test {
namespace {

struct Case {
  int64_t hd, n_kv, heads, heads_kv;
  int64_t hidden;  // the window's last positions, masked with -inf
  ggml_type type;
  bool biased;  // finite mask values other than zero on the open positions
  bool masked = true;  // false: no mask at all, every position open
};

struct Inputs {
  std::vector<float> q, k, v, mask;  // k and v as the cache holds them (rounded to F16 where F16)
};

float round_to(ggml_type type, float x) {
  return type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(x)) : x;
}

Inputs make_inputs(const Case& c, int64_t rows) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Inputs in;
  in.q.resize(static_cast<size_t>(c.hd * c.heads));
  for (float& x : in.q) x = normal(rng);
  in.k.resize(static_cast<size_t>(c.hd * c.heads_kv * rows));
  in.v.resize(in.k.size());
  for (float& x : in.k) x = round_to(c.type, normal(rng));
  for (float& x : in.v) x = round_to(c.type, normal(rng));
  in.mask.assign(static_cast<size_t>(c.n_kv), 0.0f);
  for (int64_t j = 0; j < c.n_kv; ++j) {
    if (j >= c.n_kv - c.hidden) {
      in.mask[static_cast<size_t>(j)] = -std::numeric_limits<float>::infinity();
    } else if (c.biased) {
      in.mask[static_cast<size_t>(j)] = round_to(GGML_TYPE_F16, -2.0f * std::abs(normal(rng)));
    }
  }
  return in;
}

// [hd, H] in doubles: each query head h over key head h / (H / H_k).
std::vector<double> direct(const Case& c, const Inputs& in, float scale) {
  const int64_t group = c.heads / c.heads_kv, G = c.hd * c.heads_kv;
  std::vector<double> out(static_cast<size_t>(c.hd * c.heads), 0.0);
  for (int64_t h = 0; h < c.heads; ++h) {
    const int64_t kh = h / group;
    std::vector<double> s(static_cast<size_t>(c.n_kv), -INFINITY);
    double top = -INFINITY;
    for (int64_t j = 0; j < c.n_kv; ++j) {
      if (std::isinf(in.mask[static_cast<size_t>(j)])) continue;
      double dot = 0;
      for (int64_t d = 0; d < c.hd; ++d) {
        dot += double{in.q[static_cast<size_t>(h * c.hd + d)]} * in.k[static_cast<size_t>(j * G + kh * c.hd + d)];
      }
      s[static_cast<size_t>(j)] = dot * scale + in.mask[static_cast<size_t>(j)];
      top = std::max(top, s[static_cast<size_t>(j)]);
    }
    if (std::isinf(top)) continue;
    double sum = 0;
    for (int64_t j = 0; j < c.n_kv; ++j) {
      if (std::isinf(s[static_cast<size_t>(j)])) continue;
      const double p = std::exp(s[static_cast<size_t>(j)] - top);
      sum += p;
      for (int64_t d = 0; d < c.hd; ++d) {
        out[static_cast<size_t>(h * c.hd + d)] += p * in.v[static_cast<size_t>(j * G + kh * c.hd + d)];
      }
    }
    for (int64_t d = 0; d < c.hd; ++d) out[static_cast<size_t>(h * c.hd + d)] /= sum;
  }
  return out;
}

// The kernel on `threads` threads over caches of `rows` rows, read through views of the first n_kv.
std::vector<float> kernel(const Case& c, const Inputs& in, int64_t rows, float scale, int threads) {
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  transcribe::set_n_threads(cpu, threads);
  ggml_init_params ip{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  const int64_t G = c.hd * c.heads_kv;
  ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.hd, 1, c.heads, 1);
  ggml_tensor* k_cache = ggml_new_tensor_2d(ctx, c.type, G, rows);
  ggml_tensor* v_cache = ggml_new_tensor_2d(ctx, c.type, G, rows);
  ggml_tensor* mask = c.masked ? ggml_new_tensor_2d(ctx, GGML_TYPE_F16, c.n_kv, 1) : nullptr;
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  const size_t es = ggml_type_size(c.type);
  ggml_tensor* k = ggml_view_3d(ctx, k_cache, c.hd, c.n_kv, c.heads_kv, G * es, c.hd * es, 0);
  ggml_tensor* v = ggml_view_3d(ctx, v_cache, c.hd, c.n_kv, c.heads_kv, G * es, c.hd * es, 0);
  ggml_tensor* out = transcribe::attend_one_query(ctx, q, k, v, mask, scale);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, out);
  ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
  std::vector<float> got;
  if (ggml_gallocr_alloc_graph(alloc, graph)) {
    auto set = [](ggml_tensor* t, const std::vector<float>& values) {
      if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
        return;
      }
      std::vector<ggml_fp16_t> half(values.size());
      ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
      ggml_backend_tensor_set(t, half.data(), 0, ggml_nbytes(t));
    };
    set(q, in.q);
    set(k_cache, in.k);
    set(v_cache, in.v);
    if (mask != nullptr) set(mask, in.mask);
    if (ggml_backend_graph_compute(cpu, graph) == GGML_STATUS_SUCCESS) {
      got.resize(static_cast<size_t>(ggml_nelements(out)));
      ggml_backend_tensor_get(out, got.data(), 0, ggml_nbytes(out));
    }
  }
  ggml_gallocr_free(alloc);
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
  ggml_backend_free(cpu);
  return got;
}

TEST(OneQueryAttention, MatchesTheDirectSumOnEveryThreadCount) {
  const Case cases[] = {
      {128, 4600, 16, 8, 900, GGML_TYPE_F16, false},  // a long cache, a window past what is written
      {64, 5, 4, 4, 0, GGML_TYPE_F32, false},         // fewer positions than a block, one query per head
      {8, 257, 8, 1, 0, GGML_TYPE_F16, true},         // a group of eight, one position past whole chunks
      {24, 300, 6, 2, 299, GGML_TYPE_F32, true},      // a width of three loads, one open position
      {32, 600, 4, 2, 600, GGML_TYPE_F16, false},     // every position hidden
      {64, 1500, 8, 8, 0, GGML_TYPE_F16, false, false},  // no mask: a whole cross-attention window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "hd " << c.hd << ", " << c.n_kv << " positions, " << c.heads << "/"
                                      << c.heads_kv << " heads, " << c.hidden << " hidden"
                                      << (c.masked ? "" : ", no mask"));
    ASSERT_TRUE(transcribe::one_query_attention_fits(c.hd, c.heads, c.heads_kv, c.type));
    const int64_t rows = c.n_kv + 3;  // the cache is longer than the view
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.hd));
    const Inputs in = make_inputs(c, rows);
    const std::vector<double> want = direct(c, in, scale);
    const std::vector<float> one = kernel(c, in, rows, scale, 1);
    ASSERT_EQ(one.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(one[i], want[i], 2e-5) << "at " << i;
    for (int threads : {2, 3, 7}) {
      EXPECT_EQ(kernel(c, in, rows, scale, threads), one) << threads << " threads";
    }
  }
}

TEST(OneQueryAttention, FitsOnlyTheShapesItTakes) {
  EXPECT_TRUE(transcribe::one_query_attention_fits(128, 16, 8, GGML_TYPE_F16));
  EXPECT_TRUE(transcribe::one_query_attention_fits(256, 32, 2, GGML_TYPE_F32));
  EXPECT_FALSE(transcribe::one_query_attention_fits(128, 16, 8, GGML_TYPE_Q8_0));
  EXPECT_FALSE(transcribe::one_query_attention_fits(100, 4, 4, GGML_TYPE_F16));  // not whole loads
  EXPECT_FALSE(transcribe::one_query_attention_fits(64, 6, 4, GGML_TYPE_F16));   // heads not in groups
}

}  // namespace
}  // namespace engine_blocks_query_attention_test
