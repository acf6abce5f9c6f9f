// The CPU passes over activations against their definitions in double precision: GELU with the
// exact erf and SiLU after a bias, a residual connection after a product, a layer norm of each row,
// a group norm of one group, and the two turns of a convolution module (its gated unit into time
// rows, its batch norm and SiLU back into channel rows).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "blocks/elementwise.h"
#include "ggml.h"
#include "tests/engine/support/cpu_op.h"

namespace engine_blocks_elementwise_test {
namespace {

// x times `scale` plus `shift` (so that the values reach the function's tails), then GELU after the
// bias, with rows past the threads' even shares, fewer rows than threads, and one row.
TEST(Elementwise, GeluAfterTheBiasIsTheExactGelu) {
  const struct {
    int64_t c, t;
    int threads;
    float scale, shift;
  } cases[] = {
      {1152, 13, 4, 1.0f, 0.0f},
      {16, 3, 8, 8.0f, 0.0f},   // values to about +-30: erf at +-1, e^-z^2 at its clamp
      {8, 1, 1, 0.01f, 0.0f},   // near zero, where GELU is about x / 2
      {24, 5, 3, 3.0f, -9.0f},  // mostly far below zero, where GELU is a tiny negative
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.c << " x " << c.t << ", scale " << c.scale << " shift " << c.shift);
    const engine_test::OpRun r = engine_test::run_op(
        {c.c}, {c.c, c.t}, GGML_TYPE_F32, c.threads, [&](ggml_context* ctx, ggml_tensor* bias, ggml_tensor* x) {
          ggml_tensor* spread = ggml_scale_bias(ctx, x, c.scale, c.shift);
          return transcribe::bias_gelu_erf(ctx, spread, bias);
        });
    ASSERT_EQ(r.out.size(), static_cast<size_t>(c.c * c.t));
    for (int64_t t = 0; t < c.t; ++t) {
      for (int64_t i = 0; i < c.c; ++i) {
        const size_t at = static_cast<size_t>(t * c.c + i);
        const double v = double{c.scale} * r.x[at] + c.shift + r.kernel[static_cast<size_t>(i)];
        const double want = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
        ASSERT_NEAR(r.out[at], want, 1e-6 * std::max(1.0, std::fabs(v))) << "value " << v;
      }
    }
  }
}

// SiLU after the bias over values out to +-40 (where e^-x alone would overflow), and the residual
// x + scale (y + bias), y and the bias the rows of the second input (the bias its first).
TEST(Elementwise, SiluAfterTheBiasAndTheScaledResidual) {
  const struct {
    int64_t c, t;
    int threads;
    float spread;
  } cases[] = {{1024, 2, 8, 1.0f}, {16, 9, 3, 12.0f}, {8, 1, 1, 40.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.c << " x " << c.t << ", spread " << c.spread);
    const engine_test::OpRun silu = engine_test::run_op(
        {c.c}, {c.c, c.t}, GGML_TYPE_F32, c.threads, [&](ggml_context* ctx, ggml_tensor* bias, ggml_tensor* x) {
          return transcribe::bias_silu(ctx, ggml_scale(ctx, x, c.spread), bias);
        });
    ASSERT_EQ(silu.out.size(), static_cast<size_t>(c.c * c.t));
    for (size_t at = 0; at < silu.out.size(); ++at) {
      const double v = double{c.spread} * silu.x[at] + silu.kernel[at % static_cast<size_t>(c.c)];
      ASSERT_NEAR(silu.out[at], v / (1.0 + std::exp(-v)), 1e-6 * std::max(1.0, std::fabs(v))) << "value " << v;
    }
    for (const auto& [scale, biased] : {std::pair{0.5f, true}, std::pair{1.0f, true}, std::pair{0.5f, false}}) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << (biased ? ", biased" : ", no bias"));
      const engine_test::OpRun r = engine_test::run_op(
          {c.c, c.t + 1}, {c.c, c.t}, GGML_TYPE_F32, c.threads, [&](ggml_context* ctx, ggml_tensor* rows, ggml_tensor* x) {
            ggml_tensor* bias = biased ? ggml_view_1d(ctx, rows, c.c, 0) : nullptr;
            ggml_tensor* y = ggml_view_2d(ctx, rows, c.c, c.t, rows->nb[1], rows->nb[1]);
            return transcribe::scaled_residual(ctx, x, y, bias, scale);
          });
      ASSERT_EQ(r.out.size(), static_cast<size_t>(c.c * c.t));
      for (size_t at = 0; at < r.out.size(); ++at) {
        const size_t i = at % static_cast<size_t>(c.c);
        const double bias = biased ? double{r.kernel[i]} : 0.0;
        const double want = double{r.x[at]} + scale * (double{r.kernel[static_cast<size_t>(c.c) + at]} + bias);
        ASSERT_NEAR(r.out[at], want, 1e-6 * std::max(1.0, std::fabs(want)));
      }
    }
  }
}

// Each row by its own mean and variance, times the weight (the first row of the second input) plus
// the bias (its second row, or none): a streaming chunk's two rows on more threads than rows, rows
// of a large mean over a small spread, and rows of one value.
TEST(Elementwise, LayerNormIsTheDefinitionForEachRow) {
  const struct {
    int64_t c, t;
    int threads;
    float scale, shift;
    bool bias;
  } cases[] = {
      {1024, 2, 8, 1.0f, 0.0f, true},
      {288, 37, 3, 1.0f, 100.0f, false},
      {16, 3, 1, 0.0f, -2.0f, true},
  };
  constexpr float kEps = 1e-5f;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.c << " x " << c.t << ", scale " << c.scale << " shift " << c.shift);
    const engine_test::OpRun r = engine_test::run_op(
        {c.c, 2}, {c.c, c.t}, GGML_TYPE_F32, c.threads, [&](ggml_context* ctx, ggml_tensor* vectors, ggml_tensor* x) {
          ggml_tensor* weight = ggml_view_1d(ctx, vectors, c.c, 0);
          ggml_tensor* bias = c.bias ? ggml_view_1d(ctx, vectors, c.c, vectors->nb[1]) : nullptr;
          return transcribe::layer_norm_affine(ctx, ggml_scale_bias(ctx, x, c.scale, c.shift), weight, bias, kEps);
        });
    ASSERT_EQ(r.out.size(), static_cast<size_t>(c.c * c.t));
    for (int64_t t = 0; t < c.t; ++t) {
      std::vector<double> v(static_cast<size_t>(c.c));
      double mean = 0.0, var = 0.0;
      for (int64_t i = 0; i < c.c; ++i) mean += v[static_cast<size_t>(i)] = double{c.scale} * r.x[static_cast<size_t>(t * c.c + i)] + c.shift;
      mean /= static_cast<double>(c.c);
      for (double x : v) var += (x - mean) * (x - mean);
      var /= static_cast<double>(c.c);
      for (int64_t i = 0; i < c.c; ++i) {
        const double want = (v[static_cast<size_t>(i)] - mean) / std::sqrt(var + kEps) * r.kernel[static_cast<size_t>(i)] +
                            (c.bias ? r.kernel[static_cast<size_t>(c.c + i)] : 0.0);
        ASSERT_NEAR(r.out[static_cast<size_t>(t * c.c + i)], want, 1e-4 * std::max(1.0, std::fabs(want)));
      }
    }
  }
}

// The mean and variance of every value (the first row of the second input the weight, the second
// the bias): the stem's size across threads, a large mean over a small spread (a variance taken as
// the mean square less the squared mean loses it in single precision), and a constant input, whose
// variance is zero so that only epsilon divides.
TEST(Elementwise, SingleGroupNormIsTheDefinition) {
  const struct {
    int64_t c, t;
    int threads;
    float scale, shift, eps;
  } cases[] = {
      {288, 1249, 8, 1.0f, 0.0f, 1e-5f},
      {8, 3, 4, 0.5f, 1000.0f, 1e-5f},
      {16, 2, 1, 0.0f, 3.0f, 1e-3f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.c << " x " << c.t << ", scale " << c.scale << " shift " << c.shift);
    const engine_test::OpRun r = engine_test::run_op(
        {c.c, 2}, {c.c, c.t}, GGML_TYPE_F32, c.threads, [&](ggml_context* ctx, ggml_tensor* vectors, ggml_tensor* x) {
          ggml_tensor* weight = ggml_view_1d(ctx, vectors, c.c, 0);
          ggml_tensor* bias = ggml_view_1d(ctx, vectors, c.c, vectors->nb[1]);
          ggml_tensor* spread = ggml_scale_bias(ctx, x, c.scale, c.shift);
          return transcribe::single_group_norm(ctx, spread, weight, bias, c.eps);
        });
    ASSERT_EQ(r.out.size(), static_cast<size_t>(c.c * c.t));
    std::vector<double> v(r.out.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = double{c.scale} * r.x[i] + c.shift;
    double mean = 0.0, var = 0.0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    for (double x : v) var += (x - mean) * (x - mean);
    var /= static_cast<double>(v.size());
    for (int64_t t = 0; t < c.t; ++t) {
      for (int64_t i = 0; i < c.c; ++i) {
        const size_t at = static_cast<size_t>(t * c.c + i);
        const double want = (v[at] - mean) / std::sqrt(var + c.eps) * r.kernel[static_cast<size_t>(i)] +
                            r.kernel[static_cast<size_t>(c.c + i)];
        ASSERT_NEAR(r.out[at], want, 1e-4 * std::max(1.0, std::fabs(want)));
      }
    }
  }
}

// The gated unit of each time step of r [2C, T, B] written as time rows [T, C, B], and SiLU of a
// time-major plane's batch norm written back as channel rows [C, T, B]: a streaming chunk's one
// step on more threads than channel blocks need, a batch of two whose planes must not mix, and
// values out to +-40, where the sigmoid's e^-x alone would overflow; with and without biases. The
// vectors are the rows of the second input (the GLU's bias its first; the norm's scale, shift and
// bias its first three).
TEST(Elementwise, TheConvolutionModulesTurnsAreTheirDefinitions) {
  const struct {
    int64_t c, t, batches;
    int threads;
    float spread;
    bool glu_bias, norm_bias;
  } cases[] = {{1024, 1, 1, 8, 1.0f, true, false}, {16, 37, 2, 3, 4.0f, false, true}, {8, 5, 1, 1, 40.0f, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.c << " x " << c.t << " x " << c.batches << ", spread " << c.spread);
    const engine_test::OpRun glu = engine_test::run_op(
        {2 * c.c, 1}, {2 * c.c, c.t, c.batches}, GGML_TYPE_F32, c.threads,
        [&](ggml_context* ctx, ggml_tensor* bias, ggml_tensor* r) {
          ggml_tensor* b = c.glu_bias ? ggml_view_1d(ctx, bias, 2 * c.c, 0) : nullptr;
          ggml_tensor* u = transcribe::glu_time_major(ctx, ggml_scale(ctx, r, c.spread), b);
          // Without a bias the second input still has to be in the graph to be filled: it adds 0.
          return c.glu_bias ? u : ggml_add(ctx, u, ggml_scale(ctx, ggml_sum(ctx, bias), 0.0f));
        });
    ASSERT_EQ(glu.out.size(), static_cast<size_t>(c.c * c.t * c.batches));
    EXPECT_EQ(glu.ne[0], c.t);
    EXPECT_EQ(glu.ne[1], c.c);
    for (int64_t b = 0; b < c.batches; ++b) {
      for (int64_t t = 0; t < c.t; ++t) {
        for (int64_t i = 0; i < c.c; ++i) {
          const size_t row = static_cast<size_t>((b * c.t + t) * 2 * c.c);
          const auto bias = [&](int64_t j) { return c.glu_bias ? double{glu.kernel[static_cast<size_t>(j)]} : 0.0; };
          const double a = double{c.spread} * glu.x[row + static_cast<size_t>(i)] + bias(i);
          const double g = double{c.spread} * glu.x[row + static_cast<size_t>(c.c + i)] + bias(c.c + i);
          const double want = a / (1.0 + std::exp(-g));
          ASSERT_NEAR(glu.out[static_cast<size_t>((b * c.c + i) * c.t + t)], want, 1e-6 * std::max(1.0, std::fabs(a)))
              << "batch " << b << " step " << t << " channel " << i;
        }
      }
    }
    const engine_test::OpRun norm = engine_test::run_op(
        {c.c, 3}, {c.t, c.c, c.batches}, GGML_TYPE_F32, c.threads,
        [&](ggml_context* ctx, ggml_tensor* vectors, ggml_tensor* y) {
          ggml_tensor* scale = ggml_view_1d(ctx, vectors, c.c, 0);
          ggml_tensor* shift = ggml_view_1d(ctx, vectors, c.c, vectors->nb[1]);
          ggml_tensor* bias = c.norm_bias ? ggml_view_1d(ctx, vectors, c.c, 2 * vectors->nb[1]) : nullptr;
          ggml_tensor* spread = ggml_scale(ctx, y, c.spread);
          return transcribe::affine_silu_channel_major(ctx, spread, bias, scale, shift);
        });
    ASSERT_EQ(norm.out.size(), static_cast<size_t>(c.c * c.t * c.batches));
    EXPECT_EQ(norm.ne[0], c.c);
    EXPECT_EQ(norm.ne[1], c.t);
    for (int64_t b = 0; b < c.batches; ++b) {
      for (int64_t t = 0; t < c.t; ++t) {
        for (int64_t i = 0; i < c.c; ++i) {
          const auto vec = [&](int64_t row) { return double{norm.kernel[static_cast<size_t>(row * c.c + i)]}; };
          const double y = double{c.spread} * norm.x[static_cast<size_t>((b * c.c + i) * c.t + t)];
          const double v = (y + (c.norm_bias ? vec(2) : 0.0)) * vec(0) + vec(1);
          ASSERT_NEAR(norm.out[static_cast<size_t>((b * c.t + t) * c.c + i)], v / (1.0 + std::exp(-v)),
                      1e-5 * std::max(1.0, std::fabs(v)))
              << "batch " << b << " step " << t << " channel " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace engine_blocks_elementwise_test
