// The Conformer's self-attention on inputs long enough that its queries go in blocks, and the
// one-dimensional convolutions, those of one input channel, the stems' strided and pointwise ones and
// the convolution module's depthwise one against direct sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "blocks/conformer.h"
#include "blocks/conv_kernel.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/backends.h"
#include "runtime/threads.h"
#include "tests/engine/support/cpu_op.h"

namespace engine_blocks_conformer_test {
namespace {

using engine_test::OpRun;

// A head width the CPU attention kernel does not take (not whole 8-float loads), so that the
// graph's blocks of queries run; kKernelD one it takes.
constexpr int64_t kD = 6, kKernelD = 16;

struct Attention {
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  ggml_context* weights_ctx = nullptr;
  ggml_backend_buffer_t weights = nullptr;
  transcribe::ConformerLayerWeights w;
  ggml_tensor *x = nullptr, *pos = nullptr, *window_pos = nullptr;

  // With a window (left, right), also its positions window_pos: the rows of pos for the
  // distances within the frames, random ones beyond.
  explicit Attention(int64_t t, int64_t d = kD, int32_t left = -1, int32_t right = -1) {
    ggml_init_params ip{ggml_tensor_overhead() * 16, nullptr, true};
    weights_ctx = ggml_init(ip);
    auto matrix = [&] { return ggml_new_tensor_2d(weights_ctx, GGML_TYPE_F32, d, d); };
    auto vector = [&] { return ggml_new_tensor_1d(weights_ctx, GGML_TYPE_F32, d); };
    w.attn_q_w = matrix(), w.attn_k_w = matrix(), w.attn_v_w = matrix(), w.attn_out_w = matrix(), w.attn_pos_w = matrix();
    w.attn_q_b = vector(), w.attn_k_b = vector(), w.attn_v_b = vector(), w.attn_out_b = vector();
    w.pos_bias_u = ggml_new_tensor_2d(weights_ctx, GGML_TYPE_F32, d, 1);
    w.pos_bias_v = ggml_new_tensor_2d(weights_ctx, GGML_TYPE_F32, d, 1);
    x = ggml_new_tensor_3d(weights_ctx, GGML_TYPE_F32, d, t, 1);
    pos = ggml_new_tensor_2d(weights_ctx, GGML_TYPE_F32, d, 2 * t - 1);
    if (left >= 0) window_pos = ggml_new_tensor_2d(weights_ctx, GGML_TYPE_F32, d, int64_t{left} + right + 1);
    weights = ggml_backend_alloc_ctx_tensors(weights_ctx, cpu);
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (ggml_tensor* t = ggml_get_first_tensor(weights_ctx); t != nullptr; t = ggml_get_next_tensor(weights_ctx, t)) {
      std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
      for (float& e : v) e = normal(rng);
      ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
    for (int64_t r = 0; window_pos != nullptr && r < window_pos->ne[1]; ++r) {
      const int64_t distance = r - left;  // key minus query
      if (distance < 1 - t || distance > t - 1) continue;
      std::vector<float> v(static_cast<size_t>(d));
      ggml_backend_tensor_get(pos, v.data(), static_cast<size_t>(t - 1 + distance) * pos->nb[1], v.size() * sizeof(float));
      ggml_backend_tensor_set(window_pos, v.data(), static_cast<size_t>(r) * window_pos->nb[1], v.size() * sizeof(float));
    }
  }
  ~Attention() {
    ggml_backend_buffer_free(weights);
    ggml_free(weights_ctx);
    ggml_backend_free(cpu);
  }
  Attention(const Attention&) = delete;
  Attention& operator=(const Attention&) = delete;

  // The attention's output; a window of every frame with an open mask takes the whole score matrix.
  std::vector<float> run(bool whole_matrix) {
    const auto window = static_cast<int32_t>(whole_matrix ? x->ne[1] - 1 : -1);
    return run(window, window, pos, whole_matrix);
  }

  // The attention's output with the window (left, right) (-1: none) over `positions`, and with a
  // mask when asked: the window's keys open (every key without a window), the others hidden.
  std::vector<float> run(int32_t left, int32_t right, ggml_tensor* positions, bool masked, int32_t mask_left = -1,
                         int32_t mask_right = -1) {
    const int64_t t = x->ne[1];
    ggml_init_params ip{ggml_tensor_overhead() * 1024 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    transcribe::ConformerOptions o;
    o.d_model = static_cast<int32_t>(x->ne[0]);
    o.n_heads = 1;
    ggml_tensor* mask = nullptr;
    if (masked) {
      mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, t, t);
      ggml_set_input(mask);
      o.attn_mask = mask;
    }
    if (mask_left < 0) mask_left = left, mask_right = right;
    ggml_tensor* out = transcribe::rel_pos_mhsa(ctx, x, positions, w, o, left, right);
    std::vector<float> result;
    if (out != nullptr) {
      ggml_cgraph* graph = ggml_new_graph(ctx);
      ggml_build_forward_expand(graph, out);
      ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
      if (ggml_gallocr_alloc_graph(alloc, graph)) {
        if (mask != nullptr) {
          std::vector<float> values(static_cast<size_t>(t * t), 0.0f);
          for (int64_t i = 0; i < t && mask_left >= 0; ++i) {
            for (int64_t j = 0; j < t; ++j) {
              if (j < i - mask_left || j > i + mask_right) values[static_cast<size_t>(i * t + j)] = -INFINITY;
            }
          }
          ggml_backend_tensor_set(mask, values.data(), 0, ggml_nbytes(mask));
        }
        if (ggml_backend_graph_compute(cpu, graph) == GGML_STATUS_SUCCESS) {
          result.resize(static_cast<size_t>(ggml_nelements(out)));
          ggml_backend_tensor_get(out, result.data(), 0, ggml_nbytes(out));
        }
      }
      ggml_gallocr_free(alloc);
    }
    ggml_free(ctx);
    return result;
  }
};

// 3000 frames of one head take five blocks of queries, the last a short one; 100 take one.
TEST(ConformerAttention, BlocksOfQueriesGiveTheWholeMatrixResult) {
  for (const int64_t t : {100, 3000}) {
    Attention a(t);
    const auto blocks = a.run(false), whole = a.run(true);
    ASSERT_EQ(blocks.size(), static_cast<size_t>(kD * t)) << t;
    ASSERT_EQ(whole.size(), blocks.size()) << t;
    size_t differing = 0;
    for (size_t i = 0; i < whole.size(); ++i) differing += std::memcmp(&whole[i], &blocks[i], sizeof(float)) != 0;
    EXPECT_EQ(differing, 0u) << t << " frames";
  }
}

// A window given as its own positions (left + right + 1 of them, widened to every distance, or cut
// where the window passes the frames) gives what every position with the window as a mask gives: so
// the widening lines them up as the full table does, in the CPU kernel (kKernelD) and in the graph
// form, which widens the scores instead (kD).
TEST(ConformerAttention, AWindowsPositionsAreWidenedToEveryDistance) {
  const struct {
    int64_t t;
    int32_t left, right;
  } cases[] = {{40, 3, 2}, {17, 0, 5}, {12, 14, 1}, {9, 2, 11}};
  for (const int64_t d : {kKernelD, kD}) {
    for (const auto& c : cases) {
      Attention a(c.t, d, c.left, c.right);
      const auto window = a.run(c.left, c.right, a.window_pos, true);
      const auto masked = a.run(-1, -1, a.pos, true, c.left, c.right);
      ASSERT_EQ(window.size(), static_cast<size_t>(d * c.t));
      ASSERT_EQ(masked.size(), window.size());
      double worst = 0.0;
      for (size_t i = 0; i < window.size(); ++i) {
        worst = std::max(worst, std::abs(double{window[i]} - masked[i]) / (1.0 + std::abs(masked[i])));
      }
      EXPECT_LT(worst, 1e-5) << "width " << d << ", " << c.t << " frames, window " << c.left << ", " << c.right;
    }
  }
}

// Where the CPU kernel takes the attention over every frame, its result is the whole matrix's up
// to rounding (it sums in another order): so it lines the positions up with the keys as the shift
// does.
TEST(ConformerAttention, TheCpuKernelGivesTheWholeMatrixResult) {
  for (const int64_t t : {1, 37, 300}) {
    Attention a(t, kKernelD);
    const auto kernel = a.run(false), whole = a.run(true);
    ASSERT_EQ(kernel.size(), static_cast<size_t>(kKernelD * t)) << t;
    ASSERT_EQ(whole.size(), kernel.size()) << t;
    double worst = 0.0;
    for (size_t i = 0; i < whole.size(); ++i) {
      worst = std::max(worst, std::abs(double{kernel[i]} - whole[i]) / (1.0 + std::abs(whole[i])));
    }
    EXPECT_LT(worst, 1e-4) << t << " frames";
  }
}

// Largest difference from the direct sums, relative to the largest of them.
double worst(const std::vector<float>& got, const std::vector<double>& want) {
  double diff = 0.0, ref = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    diff = std::max(diff, std::fabs(got[i] - want[i]));
    ref = std::max(ref, std::fabs(want[i]));
  }
  return diff / ref;
}

// Kernel [K, C_in, C_out] over [T, C_in, B] by conv1d (one input channel: the patches are
// overlapping, strided reads of the signal), over frames [C_in, T, B] by conv1d_channels_first
// (each patch read in place from the frames), with the kernel transposed in the graph or packed
// beforehand, and over raw samples by the CPU kernel with its tanh.
TEST(OneDimensionalConvolution, MatchesTheDirectSum) {
  enum Form { time_first, channels_first, packed, samples };
  const struct {
    Form form;
    int64_t k, c_in, c_out, t, b;
    int stride, padding, threads;
    ggml_type type;
  } cases[] = {
      {time_first, 127, 1, 40, 1000, 1, 64, 0, 4, GGML_TYPE_F16},  // the audio stem's: a patch overlaps the next
      {time_first, 5, 1, 7, 33, 2, 2, 2, 3, GGML_TYPE_F32},        // padded, two sequences, a last patch cut short
      {time_first, 3, 1, 1, 4, 1, 1, 0, 1, GGML_TYPE_F32},
      {channels_first, 3, 16, 12, 40, 1, 1, 1, 4, GGML_TYPE_F16},  // the Whisper stem's first convolution
      {channels_first, 3, 6, 5, 21, 2, 2, 1, 3, GGML_TYPE_F32},    // strided, padded, two sequences
      {channels_first, 7, 4, 3, 30, 1, 3, 0, 1, GGML_TYPE_F32},    // patches that overlap by four frames
      {channels_first, 3, 4, 64, 3, 2, 1, 0, 2, GGML_TYPE_F32},    // a chunk of three frames: the im2col form
      {packed, 7, 4, 3, 30, 1, 3, 0, 1, GGML_TYPE_F16},
      {packed, 3, 4, 64, 3, 2, 1, 0, 2, GGML_TYPE_F32},  // the same chunk: with a packed kernel no im2col
      // Frames in sixes and a part group, channels past the last 16, more threads than frames.
      {samples, 127, 1, 40, 1000, 1, 64, 0, 4, GGML_TYPE_F16},
      {samples, 5, 1, 32, 33, 1, 2, 0, 3, GGML_TYPE_F32},
      {samples, 3, 1, 8, 4, 1, 1, 0, 3, GGML_TYPE_F32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "form " << c.form << ", K " << c.k << " stride " << c.stride << " padding "
                                    << c.padding);
    const bool frames = c.form == channels_first || c.form == packed;
    const std::vector<int64_t> x_ne = frames ? std::vector<int64_t>{c.c_in, c.t, c.b}
                                             : std::vector<int64_t>{c.t, c.c_in, c.b};
    const OpRun r =
        engine_test::run_op({c.k, c.c_in, c.c_out}, x_ne, c.type, c.threads, [&](ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x) {
          switch (c.form) {
            case time_first: return transcribe::conv1d(ctx, kernel, x, c.stride, c.padding);
            case channels_first: return transcribe::conv1d_channels_first(ctx, kernel, x, c.stride, c.padding);
            case packed: {
              ggml_tensor* laid_out = ggml_cont(ctx, ggml_transpose(ctx, kernel));
              return transcribe::conv1d_channels_first(ctx, kernel, x, c.stride, c.padding, laid_out);
            }
            case samples: break;
          }
          return transcribe::sample_conv_tanh(ctx, x, kernel, c.stride);
        });
    const int64_t t_out = (c.t + 2 * c.padding - c.k) / c.stride + 1;
    ASSERT_EQ(r.ne[0], c.c_out);
    ASSERT_EQ(r.ne[1], t_out);
    ASSERT_EQ(r.ne[2], c.b);
    auto x_at = [&](int64_t b, int64_t i, int64_t at) {
      const int64_t index = frames ? (b * c.t + at) * c.c_in + i : (b * c.c_in + i) * c.t + at;
      return double{r.x[static_cast<size_t>(index)]};
    };
    std::vector<double> want(static_cast<size_t>(c.c_out * t_out * c.b), 0.0);
    for (int64_t b = 0; b < c.b; ++b) {
      for (int64_t t = 0; t < t_out; ++t) {
        for (int64_t o = 0; o < c.c_out; ++o) {
          double sum = 0.0;
          for (int64_t j = 0; j < c.k; ++j) {
            const int64_t at = t * c.stride + j - c.padding;
            if (at < 0 || at >= c.t) continue;
            for (int64_t i = 0; i < c.c_in; ++i) {
              sum += double{r.kernel[static_cast<size_t>((o * c.c_in + i) * c.k + j)]} * x_at(b, i, at);
            }
          }
          want[static_cast<size_t>((b * t_out + t) * c.c_out + o)] = c.form == samples ? std::tanh(sum) : sum;
        }
      }
    }
    // Frames met by an F16 kernel go through F16 first, as in every product with one; a single input
    // channel is summed in F32.
    EXPECT_LT(worst(r.out, want), c.type == GGML_TYPE_F16 && frames ? 1e-3 : 1e-5);
  }
}

// Kernel [KW, KH, 1, OC] over [W, H, 1, N], as the stems' first convolution: the graph form and the
// CPU kernel (over ggml's patches).
TEST(SingleInputConvolution, TwoDimensionalMatchesTheDirectSum) {
  const struct {
    int64_t w, h, n, oc;
    int stride, padding, threads;
    ggml_type type;
    bool kernel;
  } cases[] = {
      {128, 50, 1, 24, 2, 1, 4, GGML_TYPE_F16, false},
      {9, 14, 3, 5, 2, 1, 2, GGML_TYPE_F32, false},  // several inputs: the kernel is repeated for each
      {7, 6, 2, 3, 1, 0, 1, GGML_TYPE_F32, false},
      {128, 50, 1, 24, 2, 1, 4, GGML_TYPE_F16, true},  // 1,600 patches: whole blocks and a part
      {9, 14, 3, 5, 2, 1, 3, GGML_TYPE_F32, true},
      {7, 6, 2, 3, 1, 0, 1, GGML_TYPE_F32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " x" << c.n << " stride " << c.stride
                                    << (c.kernel ? " CPU kernel" : " graph form"));
    if (c.kernel && !transcribe::single_channel_conv2d_fits(9)) GTEST_SKIP() << "no AVX2 and FMA";
    const OpRun r = engine_test::run_op({3, 3, 1, c.oc}, {c.w, c.h, 1, c.n}, c.type, c.threads,
                               [&](ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x) {
                                 if (!c.kernel) return transcribe::conv2d_single_input(ctx, kernel, x, c.stride, c.padding);
                                 ggml_tensor* cols = ggml_im2col(ctx, kernel, x, c.stride, c.stride, c.padding, c.padding,
                                                                 1, 1, true, GGML_TYPE_F32);
                                 ggml_tensor* taps = ggml_reshape_2d(ctx, ggml_cast(ctx, kernel, GGML_TYPE_F32), 9, c.oc);
                                 return transcribe::single_channel_conv2d(ctx, cols, taps, nullptr);
                               });
    const int64_t ow = (c.w + 2 * c.padding - 3) / c.stride + 1, oh = (c.h + 2 * c.padding - 3) / c.stride + 1;
    ASSERT_EQ(r.ne[0], ow);
    ASSERT_EQ(r.ne[1], oh);
    ASSERT_EQ(r.ne[2], c.oc);
    ASSERT_EQ(r.ne[3], c.n);
    std::vector<double> want(static_cast<size_t>(ow * oh * c.oc * c.n), 0.0);
    for (int64_t n = 0; n < c.n; ++n) {
      for (int64_t o = 0; o < c.oc; ++o) {
        for (int64_t y = 0; y < oh; ++y) {
          for (int64_t x = 0; x < ow; ++x) {
            double sum = 0.0;
            for (int64_t ky = 0; ky < 3; ++ky) {
              for (int64_t kx = 0; kx < 3; ++kx) {
                const int64_t iy = y * c.stride + ky - c.padding, ix = x * c.stride + kx - c.padding;
                if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
                sum += double{r.kernel[static_cast<size_t>((o * 3 + ky) * 3 + kx)]} *
                       r.x[static_cast<size_t>((n * c.h + iy) * c.w + ix)];
              }
            }
            want[static_cast<size_t>(((n * c.oc + o) * oh + y) * ow + x)] = sum;
          }
        }
      }
    }
    EXPECT_LT(worst(r.out, want), 1e-5);
  }
}


// Fills t (on the CPU) with normal values, rounded through F16 when t is F16, and answers them.
std::vector<float> fill_normal(ggml_tensor* t, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  for (float& x : v) x = normal(rng);
  if (t->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> half(v.size());
    ggml_fp32_to_fp16_row(v.data(), half.data(), static_cast<int64_t>(v.size()));
    ggml_fp16_to_fp32_row(half.data(), v.data(), static_cast<int64_t>(v.size()));
    ggml_backend_tensor_set(t, half.data(), 0, ggml_nbytes(t));
  } else {
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
  }
  return v;
}

// The stems' 3 x 3, stride-2 convolution of one plane, by direct sum: y = bias + sum of taps times
// the zero-padded input at (2 oy + ky - before, 2 ox + kx - before).
std::vector<double> strided_sum(const std::vector<double>& in, int64_t w, int64_t h, const float* taps, float bias,
                                int64_t before, int64_t after, int64_t& ow, int64_t& oh) {
  ow = (w + before + after - 3) / 2 + 1;
  oh = (h + before + after - 3) / 2 + 1;
  std::vector<double> out(static_cast<size_t>(ow * oh), bias);
  for (int64_t y = 0; y < oh; ++y) {
    for (int64_t x = 0; x < ow; ++x) {
      for (int64_t ky = 0; ky < 3; ++ky) {
        for (int64_t kx = 0; kx < 3; ++kx) {
          const int64_t iy = 2 * y + ky - before, ix = 2 * x + kx - before;
          if (iy >= 0 && iy < h && ix >= 0 && ix < w) {
            out[static_cast<size_t>(y * ow + x)] += double{taps[ky * 3 + kx]} * in[static_cast<size_t>(iy * w + ix)];
          }
        }
      }
    }
  }
  return out;
}

// The fused first two stages (one-channel convolution, ReLU, depthwise) and the depthwise stage
// alone against direct sums, with both paddings, both kernel types, widths that leave columns past
// the last 8, heights of several bands and of less than one, channels past a whole group, and the
// stem's input as a transposed view.
TEST(StridedConvolution, StemStagesMatchTheDirectSums) {
  const struct {
    int64_t w, h, c;
    bool causal;
    ggml_type type;
    int threads;
  } cases[] = {
      {128, 70, 24, false, GGML_TYPE_F16, 4},  // 70 -> 35 -> 18 rows: three bands
      {100, 41, 17, true, GGML_TYPE_F32, 3},   // 100 -> 51 -> 26 columns: tails at both stages
      {9, 3, 5, false, GGML_TYPE_F32, 1},      // one output row
      {33, 14, 16, true, GGML_TYPE_F16, 8},    // more threads than work
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << ", " << c.c << " channels" << (c.causal ? ", causal" : ""));
    const int64_t before = c.causal ? 2 : 1, after = 1;
    ggml_backend_t cpu = transcribe::init_cpu_backend();
    transcribe::set_n_threads(cpu, c.threads);
    ggml_init_params ip{ggml_tensor_overhead() * 32 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    // The input as the stem gets it: [T, F] transposed to a [F, T] view.
    ggml_tensor* mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.h, c.w);
    ggml_tensor* planes = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.w, c.h, c.c);
    ggml_tensor* w0 = ggml_new_tensor_4d(ctx, c.type, 3, 3, 1, c.c);
    ggml_tensor* w2 = ggml_new_tensor_4d(ctx, c.type, 3, 3, 1, c.c);
    ggml_tensor* b0 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.c);
    ggml_tensor* b2 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.c);
    ggml_tensor* all[] = {mel, planes, w0, w2, b0, b2};
    for (ggml_tensor* t : all) ggml_set_input(t);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ASSERT_NE(buffer, nullptr);
    ASSERT_TRUE(transcribe::strided_conv_fits(w0, b0)) << "no AVX2 and FMA";
    ggml_tensor* stem =
        transcribe::relu_depthwise_stem(ctx, ggml_transpose(ctx, mel), w0, b0, w2, b2, c.causal);
    ggml_tensor* depthwise = transcribe::strided_depthwise_conv2d(ctx, planes, w2, b2, c.causal);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, stem);
    ggml_build_forward_expand(graph, depthwise);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, graph));

    std::mt19937 rng(9);
    auto fill = [&](ggml_tensor* t) { return fill_normal(t, rng); };
    const auto mel_v = fill(mel), planes_v = fill(planes), w0_v = fill(w0), w2_v = fill(w2), b0_v = fill(b0),
               b2_v = fill(b2);
    ASSERT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);

    // The input plane [h][w] from the [T = h][F = w] mel, time-major.
    std::vector<double> plane(static_cast<size_t>(c.w * c.h));
    for (int64_t y = 0; y < c.h; ++y) {
      for (int64_t x = 0; x < c.w; ++x) plane[static_cast<size_t>(y * c.w + x)] = mel_v[static_cast<size_t>(x * c.h + y)];
    }
    std::vector<double> want_stem, want_depthwise;
    int64_t w1 = 0, h1 = 0, w2n = 0, h2 = 0;
    for (int64_t ch = 0; ch < c.c; ++ch) {
      auto first = strided_sum(plane, c.w, c.h, w0_v.data() + ch * 9, b0_v[static_cast<size_t>(ch)], before, after, w1, h1);
      for (double& v : first) v = std::max(v, 0.0);
      const auto second = strided_sum(first, w1, h1, w2_v.data() + ch * 9, b2_v[static_cast<size_t>(ch)], before, after, w2n, h2);
      want_stem.insert(want_stem.end(), second.begin(), second.end());
      const std::vector<double> own(planes_v.begin() + ch * c.w * c.h, planes_v.begin() + (ch + 1) * c.w * c.h);
      int64_t dw = 0, dh = 0;
      const auto alone = strided_sum(own, c.w, c.h, w2_v.data() + ch * 9, b2_v[static_cast<size_t>(ch)], before, after, dw, dh);
      want_depthwise.insert(want_depthwise.end(), alone.begin(), alone.end());
      ASSERT_EQ(depthwise->ne[0], dw);
      ASSERT_EQ(depthwise->ne[1], dh);
    }
    ASSERT_EQ(stem->ne[0], w2n);
    ASSERT_EQ(stem->ne[1], h2);
    ASSERT_EQ(stem->ne[2], c.c);
    std::vector<float> got_stem(static_cast<size_t>(ggml_nelements(stem))), got_depthwise(static_cast<size_t>(ggml_nelements(depthwise)));
    ggml_backend_tensor_get(stem, got_stem.data(), 0, ggml_nbytes(stem));
    ggml_backend_tensor_get(depthwise, got_depthwise.data(), 0, ggml_nbytes(depthwise));
    EXPECT_LT(worst(got_stem, want_stem), 1e-5);
    EXPECT_LT(worst(got_depthwise, want_depthwise), 1e-5);
    ggml_gallocr_free(alloc);
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(cpu);
  }
}


// The stems' pointwise kernel against direct sums: channel counts past whole groups of 4 and of
// 64, position counts past whole 24s, 8s and blocks, with and without the ReLU.
TEST(PointwiseConvolution, MatchesTheDirectSum) {
  const struct {
    int64_t w, h, c, oc;
    ggml_type type;
    bool relu;
    int threads;
  } cases[] = {
      {33, 7, 256, 256, GGML_TYPE_F16, true, 8},  // a streaming window: 231 positions
      {7, 3, 5, 6, GGML_TYPE_F32, false, 3},
      {100, 1, 17, 67, GGML_TYPE_F16, true, 2},  // 64 + 3 channels, 96 + 4 positions
      {48, 40, 32, 9, GGML_TYPE_F32, true, 4},
      {17, 3, 256, 256, GGML_TYPE_F16, true, 8},  // 51 positions, as a 1-frame chunk's last stage: narrower blocks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << ", " << c.c << " -> " << c.oc << (c.relu ? ", ReLU" : ""));
    ggml_backend_t cpu = transcribe::init_cpu_backend();
    transcribe::set_n_threads(cpu, c.threads);
    ggml_init_params ip{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.w, c.h, c.c, 1);
    ggml_tensor* kernel = ggml_new_tensor_4d(ctx, c.type, 1, 1, c.c, c.oc);
    ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.oc);
    for (ggml_tensor* t : {x, kernel, bias}) ggml_set_input(t);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ASSERT_NE(buffer, nullptr);
    ASSERT_TRUE(transcribe::pointwise_conv_fits(kernel, bias)) << "no AVX2 and FMA";
    ggml_tensor* out = transcribe::pointwise_conv2d(ctx, x, kernel, bias, c.relu);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, graph));
    std::mt19937 rng(11);
    auto fill = [&](ggml_tensor* t) { return fill_normal(t, rng); };
    const auto xv = fill(x), wv = fill(kernel), bv = fill(bias);
    ASSERT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);
    const int64_t positions = c.w * c.h;
    std::vector<double> want(static_cast<size_t>(positions * c.oc));
    for (int64_t o = 0; o < c.oc; ++o) {
      for (int64_t p = 0; p < positions; ++p) {
        double sum = bv[static_cast<size_t>(o)];
        for (int64_t i = 0; i < c.c; ++i) {
          sum += double{wv[static_cast<size_t>(o * c.c + i)]} * xv[static_cast<size_t>(i * positions + p)];
        }
        want[static_cast<size_t>(o * positions + p)] = c.relu ? std::max(sum, 0.0) : sum;
      }
    }
    ASSERT_EQ(out->ne[0], c.w);
    ASSERT_EQ(out->ne[1], c.h);
    ASSERT_EQ(out->ne[2], c.oc);
    std::vector<float> got(want.size());
    ggml_backend_tensor_get(out, got.data(), 0, ggml_nbytes(out));
    EXPECT_LT(worst(got, want), 1e-5);
    ggml_gallocr_free(alloc);
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(cpu);
  }
}

// The convolution module's depthwise stage on the CPU: x [T, C, B] with each channel's K taps.
TEST(DepthwiseConvolution, MatchesTheDirectSum) {
  const struct {
    int64_t t, c, b, k;
    int padding, threads;
    ggml_type type;
  } cases[] = {
      {22, 1024, 1, 9, 0, 8, GGML_TYPE_F16},  // a 14-frame chunk after its 8 cached frames
      {9, 64, 1, 9, 0, 3, GGML_TYPE_F16},     // a 1-frame chunk: one output, more threads than it needs
      {63, 48, 2, 9, 4, 4, GGML_TYPE_F32},    // a whole take's symmetric padding, two sequences
      {20, 5, 1, 31, 15, 2, GGML_TYPE_F32},   // a kernel longer than the frames
      {3, 7, 1, 3, 1, 1, GGML_TYPE_F16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t << " frames of " << c.c << " x" << c.b << ", K " << c.k << " padding "
                                    << c.padding);
    const OpRun r = engine_test::run_op({c.k, 1, c.c}, {c.t, c.c, c.b}, c.type, c.threads,
                                        [&](ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x) {
                                          return transcribe::depthwise_conv1d(ctx, x, kernel, c.padding);
                                        });
    const int64_t t_out = c.t + 2 * c.padding - c.k + 1;
    ASSERT_EQ(r.ne[0], t_out);
    ASSERT_EQ(r.ne[1], c.c);
    ASSERT_EQ(r.ne[2], c.b);
    std::vector<double> want(static_cast<size_t>(t_out * c.c * c.b), 0.0);
    for (int64_t b = 0; b < c.b; ++b) {
      for (int64_t ch = 0; ch < c.c; ++ch) {
        for (int64_t t = 0; t < t_out; ++t) {
          double sum = 0.0;
          for (int64_t j = 0; j < c.k; ++j) {
            const int64_t at = t + j - c.padding;
            if (at < 0 || at >= c.t) continue;
            sum += double{r.kernel[static_cast<size_t>(ch * c.k + j)]} * r.x[static_cast<size_t>((b * c.c + ch) * c.t + at)];
          }
          want[static_cast<size_t>((b * c.c + ch) * t_out + t)] = sum;
        }
      }
    }
    EXPECT_LT(worst(r.out, want), 1e-5);
  }
}

}  // namespace
}  // namespace engine_blocks_conformer_test
