// The Conformer's self-attention on inputs long enough that its queries go in blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "blocks/conformer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/backends.h"

namespace engine_blocks_conformer_test {
namespace {

constexpr int64_t kD = 8;

struct Attention {
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  ggml_context* weights_ctx = nullptr;
  ggml_backend_buffer_t weights = nullptr;
  transcribe::ConformerLayerWeights w;
  ggml_tensor *x = nullptr, *pos = nullptr;

  Attention(int64_t t) {
    ggml_init_params ip{ggml_tensor_overhead() * 16, nullptr, true};
    weights_ctx = ggml_init(ip);
    auto matrix = [&] { return ggml_new_tensor_2d(weights_ctx, GGML_TYPE_F32, kD, kD); };
    auto vector = [&] { return ggml_new_tensor_1d(weights_ctx, GGML_TYPE_F32, kD); };
    w.attn_q_w = matrix(), w.attn_k_w = matrix(), w.attn_v_w = matrix(), w.attn_out_w = matrix(), w.attn_pos_w = matrix();
    w.attn_q_b = vector(), w.attn_k_b = vector(), w.attn_v_b = vector(), w.attn_out_b = vector();
    w.pos_bias_u = ggml_new_tensor_2d(weights_ctx, GGML_TYPE_F32, kD, 1);
    w.pos_bias_v = ggml_new_tensor_2d(weights_ctx, GGML_TYPE_F32, kD, 1);
    x = ggml_new_tensor_3d(weights_ctx, GGML_TYPE_F32, kD, t, 1);
    pos = ggml_new_tensor_2d(weights_ctx, GGML_TYPE_F32, kD, 2 * t - 1);
    weights = ggml_backend_alloc_ctx_tensors(weights_ctx, cpu);
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (ggml_tensor* t = ggml_get_first_tensor(weights_ctx); t != nullptr; t = ggml_get_next_tensor(weights_ctx, t)) {
      std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
      for (float& e : v) e = normal(rng);
      ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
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
    const int64_t t = x->ne[1];
    ggml_init_params ip{ggml_tensor_overhead() * 1024 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    transcribe::ConformerOptions o;
    o.d_model = kD;
    o.n_heads = 1;
    ggml_tensor* mask = nullptr;
    if (whole_matrix) {
      mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, t, t);
      ggml_set_input(mask);
      o.attn_mask = mask;
    }
    const auto window = static_cast<int32_t>(whole_matrix ? t - 1 : -1);
    ggml_tensor* out = transcribe::rel_pos_mhsa(ctx, x, pos, w, o, window, window);
    std::vector<float> result;
    if (out != nullptr) {
      ggml_cgraph* graph = ggml_new_graph(ctx);
      ggml_build_forward_expand(graph, out);
      ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
      if (ggml_gallocr_alloc_graph(alloc, graph)) {
        if (mask != nullptr) {
          const std::vector<float> open(static_cast<size_t>(t * t), 0.0f);
          ggml_backend_tensor_set(mask, open.data(), 0, ggml_nbytes(mask));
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

}  // namespace
}  // namespace engine_blocks_conformer_test
