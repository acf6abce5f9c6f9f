// Attention scores and weighted values against direct sums, for head widths and key counts that
// take ggml's dot products as they are and for those laid out or summed another way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "blocks/attention.h"
#include "blocks/rel_pos_attention.h"
#include "blocks/transpose.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/backends.h"
#include "runtime/threads.h"

namespace engine_blocks_attention_test {
namespace {

// A CPU backend with a context for one graph: inputs of normal values, the output read back.
struct Graph {
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  ggml_context* ctx = nullptr;
  ggml_gallocr_t alloc = nullptr;
  std::vector<std::pair<ggml_tensor*, std::vector<float>>> inputs;
  // Called with each input's index and its drawn values before they are set, to shape them.
  std::function<void(size_t, std::vector<float>&)> shape;

  explicit Graph(int threads) {
    transcribe::set_n_threads(cpu, threads);
    ggml_init_params ip{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
    ctx = ggml_init(ip);
  }
  ~Graph() {
    if (alloc != nullptr) ggml_gallocr_free(alloc);
    ggml_free(ctx);
    ggml_backend_free(cpu);
  }
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  ggml_tensor* input(int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3 = 1) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    ggml_set_input(t);
    inputs.emplace_back(t, std::vector<float>());
    return t;
  }
  const std::vector<float>& values(size_t i) const { return inputs[i].second; }

  // The output of `out`, contiguous; empty when the graph could not run.
  std::vector<float> compute(ggml_tensor* out) {
    out = ggml_cont(ctx, out);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    if (!ggml_gallocr_alloc_graph(alloc, graph)) return {};
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (size_t i = 0; i < inputs.size(); ++i) {
      auto& [t, v] = inputs[i];
      v.resize(static_cast<size_t>(ggml_nelements(t)));
      for (float& x : v) x = normal(rng);
      if (shape) shape(i, v);
      if (t->buffer != nullptr) ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));  // the graph may not read it
    }
    if (ggml_backend_graph_compute(cpu, graph) != GGML_STATUS_SUCCESS) return {};
    std::vector<float> got(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, got.data(), 0, ggml_nbytes(out));
    return got;
  }
};

TEST(AttentionScores, MatchTheDirectSum) {
  const struct {
    int64_t hd, t_k, t_q, h, h_k, b;
    int threads;
  } cases[] = {
      {24, 250, 250, 8, 8, 1, 2},  // narrow heads, keys not a whole number of steps
      {36, 64, 17, 3, 3, 2, 3},    // keys a whole step, two sequences
      {32, 100, 1, 4, 2, 1, 1},    // one query over grouped key heads, as a decoder step
      {8, 1, 5, 1, 1, 1, 1},       // a single key
      {64, 70, 9, 2, 2, 1, 4},     // a whole step of head width: ggml's own product
      {64, 300, 7, 4, 2, 2, 3},    // the same head over many keys, summed along them, grouped heads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "hd " << c.hd << " keys " << c.t_k << " queries " << c.t_q << " heads " << c.h
                                    << "/" << c.h_k << " x" << c.b);
    Graph g(c.threads);
    // As the projections leave them, [hd, H, T, B], read through the views the callers pass.
    ggml_tensor* q = g.input(c.hd, c.h, c.t_q, c.b);
    ggml_tensor* k = g.input(c.hd, c.h_k, c.t_k, c.b);
    ggml_tensor* scores =
        transcribe::attention_scores(g.ctx, ggml_permute(g.ctx, k, 0, 2, 1, 3), ggml_permute(g.ctx, q, 0, 2, 1, 3));
    ASSERT_EQ(scores->ne[0], c.t_k);
    ASSERT_EQ(scores->ne[1], c.t_q);
    ASSERT_EQ(scores->ne[2], c.h);
    ASSERT_EQ(scores->ne[3], c.b);
    const std::vector<float> got = g.compute(scores);
    ASSERT_EQ(got.size(), static_cast<size_t>(c.t_k * c.t_q * c.h * c.b));
    const std::vector<float>&qv = g.values(0), &kv = g.values(1);
    double worst = 0.0;
    for (int64_t b = 0; b < c.b; ++b) {
      for (int64_t h = 0; h < c.h; ++h) {
        const int64_t hk = h / (c.h / c.h_k);
        for (int64_t i = 0; i < c.t_q; ++i) {
          for (int64_t j = 0; j < c.t_k; ++j) {
            double sum = 0.0;
            for (int64_t e = 0; e < c.hd; ++e) {
              sum += double{qv[static_cast<size_t>(((b * c.t_q + i) * c.h + h) * c.hd + e)]} *
                     kv[static_cast<size_t>(((b * c.t_k + j) * c.h_k + hk) * c.hd + e)];
            }
            const double d = got[static_cast<size_t>(((b * c.h + h) * c.t_q + i) * c.t_k + j)];
            worst = std::max(worst, std::abs(d - sum) / (1.0 + std::abs(sum)));
          }
        }
      }
    }
    EXPECT_LT(worst, 1e-5);
  }
}

// Probabilities [T_k, T_q, H] applied to values [hd, T_k, H]: keys that fill whole dot-product
// steps, and those left with a remainder that the values' layout pads.
TEST(AttentionValues, MatchTheDirectSum) {
  const struct {
    int64_t hd, t_k, t_q, h;
  } cases[] = {{128, 63, 63, 2}, {24, 250, 7, 3}, {16, 64, 5, 1}, {8, 1, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "hd " << c.hd << " keys " << c.t_k << " queries " << c.t_q);
    Graph g(2);
    ggml_tensor* v = g.input(c.hd, c.h, c.t_k);  // [hd, H, T_k] as projected
    ggml_tensor* probs = g.input(c.t_k, c.t_q, c.h);
    ggml_tensor* out =
        transcribe::weight_values(g.ctx, transcribe::transpose_values(g.ctx, ggml_permute(g.ctx, v, 0, 2, 1, 3)), probs);
    ASSERT_EQ(out->ne[0], c.hd);
    ASSERT_EQ(out->ne[1], c.t_q);
    ASSERT_EQ(out->ne[2], c.h);
    const std::vector<float> got = g.compute(out);
    ASSERT_EQ(got.size(), static_cast<size_t>(c.hd * c.t_q * c.h));
    const std::vector<float>&vv = g.values(0), &pv = g.values(1);
    double worst = 0.0;
    for (int64_t h = 0; h < c.h; ++h) {
      for (int64_t i = 0; i < c.t_q; ++i) {
        for (int64_t e = 0; e < c.hd; ++e) {
          double sum = 0.0;
          for (int64_t j = 0; j < c.t_k; ++j) {
            sum += double{pv[static_cast<size_t>((h * c.t_q + i) * c.t_k + j)]} *
                   vv[static_cast<size_t>((j * c.h + h) * c.hd + e)];
          }
          const double d = got[static_cast<size_t>((h * c.t_q + i) * c.hd + e)];
          worst = std::max(worst, std::abs(d - sum) / (1.0 + std::abs(sum)));
        }
      }
    }
    EXPECT_LT(worst, 1e-5);
  }
}

// The kernels' transposition against ggml's copy of the permuted view, bit for bit: whole 8 x 8
// blocks, a last block of fewer rows, columns past the last whole block, and a view of interleaved
// heads (rows contiguous, planes strided).
TEST(Transposed, IsGgmlsCopyOfThePermutedView) {
  const struct {
    int64_t a, b, c, d;
    bool heads;
  } cases[] = {{8, 8, 1, 1, false}, {13, 21, 3, 2, false}, {7, 3, 1, 1, false}, {64, 755, 8, 1, true}, {24, 17, 5, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << "x" << c.b << "x" << c.c << "x" << c.d << (c.heads ? " heads" : ""));
    Graph g(3);
    ggml_tensor* x = c.heads ? ggml_permute(g.ctx, g.input(c.a, c.c, c.b, c.d), 0, 2, 1, 3) : g.input(c.a, c.b, c.c, c.d);
    const std::vector<float> want = g.compute(ggml_permute(g.ctx, x, 1, 0, 2, 3));
    Graph h(3);
    ggml_tensor* y = c.heads ? ggml_permute(h.ctx, h.input(c.a, c.c, c.b, c.d), 0, 2, 1, 3) : h.input(c.a, c.b, c.c, c.d);
    if (!transcribe::transposed_fits(y)) GTEST_SKIP() << "no AVX2";
    ggml_tensor* t = transcribe::transposed(h.ctx, y);
    ASSERT_EQ(t->ne[0], c.b);
    ASSERT_EQ(t->ne[1], c.a);
    EXPECT_EQ(h.compute(t), want);
  }
}

// The CPU kernel of a conformer's attention against the direct sum: queries and keys as views of
// projected rows, the queries' two positional biases added by the kernel, positions from T_q - 1 down to 1 - T_kv. Frames that leave tails of the
// four-query tiles and the 8-key loads, a head wider than one pass over the values and one with a
// remainder of a pass, two sequences, one frame; a chunk over its cache and a masked window, the
// mask with biases, hidden keys, and a query it hides whole (zeros); chunks of at most four queries,
// whose keys the kernel reads as they lie rather than turned.
TEST(RelPosAttention, MatchesTheDirectSum) {
  if (!transcribe::rel_pos_attention_fits(8)) GTEST_SKIP() << "no AVX2 and FMA";
  // Without positions the same kernel is plain dot-product attention.
  const struct {
    int64_t hd, t_q, t_kv, h, b;
    int threads;
    bool masked, positions;
  } cases[] = {
      {64, 378, 378, 2, 1, 4, false, true}, {128, 67, 67, 2, 1, 2, false, true}, {72, 20, 20, 1, 1, 1, false, true},
      {16, 9, 9, 3, 2, 3, false, true},     {8, 1, 1, 1, 1, 1, false, true},     {64, 14, 84, 2, 1, 3, true, true},
      {32, 30, 30, 1, 1, 2, true, true},    {24, 378, 378, 8, 1, 4, false, false}, {24, 13, 13, 2, 1, 3, false, false},
      {16, 14, 84, 2, 2, 2, true, false},   {32, 6, 48, 2, 1, 2, true, true},      {16, 3, 24, 3, 1, 3, false, true},
      {16, 2, 41, 2, 2, 3, true, false},    {128, 1, 71, 8, 1, 8, true, true},
  };
  constexpr float kHidden = -std::numeric_limits<float>::infinity();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "hd " << c.hd << " queries " << c.t_q << " keys " << c.t_kv << " heads " << c.h
                                    << " x" << c.b << (c.masked ? " masked" : "") << (c.positions ? "" : " no positions"));
    Graph g(c.threads);
    auto heads = [&](ggml_tensor* rows) { return ggml_permute(g.ctx, rows, 0, 2, 1, 3); };  // [hd, T, H, B]
    const int64_t l = c.t_q + c.t_kv - 1;
    ggml_tensor* q = g.input(c.hd, c.h, c.t_q, c.b);
    ggml_tensor* bias_u = g.input(c.hd, c.h, 1);
    ggml_tensor* bias_v = g.input(c.hd, c.h, 1);
    ggml_tensor* k = g.input(c.hd, c.h, c.t_kv, c.b);
    ggml_tensor* v = g.input(c.hd, c.h, c.t_kv, c.b);
    ggml_tensor* p = g.input(c.hd, l, c.h);
    ggml_tensor* mask = c.masked ? g.input(c.t_kv, c.t_q, 1) : nullptr;
    ASSERT_TRUE(transcribe::rel_pos_biases_fit(bias_u, c.hd, c.h));
    g.shape = [&](size_t input, std::vector<float>& values) {
      if (input != 6) return;
      for (int64_t i = 0; i < c.t_q; ++i) {
        for (int64_t j = 0; j < c.t_kv; ++j) {
          float& m = values[static_cast<size_t>(i * c.t_kv + j)];
          m = i == 0 || (i * 3 + j * 7) % 5 == 0 ? kHidden : 0.5f * m;
        }
      }
    };
    const float scale = 0.3f;
    ggml_tensor* out =
        c.positions ? transcribe::rel_pos_attention(g.ctx, heads(q), bias_u, bias_v, heads(k), p, heads(v), mask, scale)
                    : transcribe::dot_product_attention(g.ctx, heads(q), heads(k), heads(v), mask, scale);
    ASSERT_EQ(out->ne[0], c.hd);
    ASSERT_EQ(out->ne[1], c.h);
    ASSERT_EQ(out->ne[2], c.t_q);
    ASSERT_EQ(out->ne[3], c.b);
    const std::vector<float> got = g.compute(out);
    ASSERT_EQ(got.size(), static_cast<size_t>(c.hd * c.h * c.t_q * c.b));
    auto at = [&](size_t input, int64_t t, int64_t e, int64_t h, int64_t i, int64_t b) {
      return double{g.values(input)[static_cast<size_t>(((b * t + i) * c.h + h) * c.hd + e)]};
    };
    double worst = 0.0;
    std::vector<double> a(static_cast<size_t>(c.t_kv));
    for (int64_t b = 0; b < c.b; ++b) {
      for (int64_t h = 0; h < c.h; ++h) {
        for (int64_t i = 0; i < c.t_q; ++i) {
          double top = -std::numeric_limits<double>::infinity(), sum = 0.0;
          for (int64_t j = 0; j < c.t_kv; ++j) {
            double s = c.masked ? g.values(6)[static_cast<size_t>(i * c.t_kv + j)] : 0.0;
            for (int64_t e = 0; e < c.hd; ++e) {
              const double query = at(0, c.t_q, e, h, i, b);
              const auto bias = [&](size_t input) { return c.positions ? g.values(input)[static_cast<size_t>(h * c.hd + e)] : 0.0; };
              s += (query + bias(1)) * at(3, c.t_kv, e, h, j, b);
              if (c.positions) {
                s += (query + bias(2)) * g.values(5)[static_cast<size_t>((h * l + c.t_q - 1 - i + j) * c.hd + e)];
              }
            }
            a[static_cast<size_t>(j)] = s * scale;
            top = std::max(top, s * scale);
          }
          for (double& x : a) sum += (x = x == -std::numeric_limits<double>::infinity() ? 0.0 : std::exp(x - top));
          for (int64_t e = 0; e < c.hd; ++e) {
            double o = 0.0;
            for (int64_t j = 0; j < c.t_kv; ++j) o += sum > 0.0 ? a[static_cast<size_t>(j)] / sum * at(4, c.t_kv, e, h, j, b) : 0.0;
            const double d = got[static_cast<size_t>(((b * c.t_q + i) * c.h + h) * c.hd + e)];
            worst = std::max(worst, std::abs(d - o) / (1.0 + std::abs(o)));
          }
        }
      }
    }
    EXPECT_LT(worst, 1e-5);
  }
}

}  // namespace
}  // namespace engine_blocks_attention_test
