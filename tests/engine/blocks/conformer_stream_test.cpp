// A conformer layer fed chunk by chunk through its caches gives the frames it gives the whole
// sequence under the same chunked attention and causal convolution.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "blocks/conformer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/backends.h"

namespace engine_blocks_conformer_stream_test {
namespace {

// One layer with seeded random weights runs over twelve frames at once under a chunk mask, then
// over the same frames as three graphs of four, with the history carried in tensors that outlive
// each graph. Both routes pass through the same build-and-compute helper; the streamed one copies
// its new caches out before the graph's memory is released, so chunks must run in order. Both take
// relative positions from one table, so a given distance has the same vector in either run. A last
// test checks that a position table too short for the cached keys is refused.
constexpr int64_t kD = 8, kHeads = 2, kFf = 16, kKernel = 3;
// The attention cache spans exactly one chunk. whole() turns it into a number of chunks by integer
// division, so kCache has to stay a multiple of kChunk for both runs to see the same history.
constexpr int kChunk = 4, kCache = 4, kChunks = 3, kFrames = kChunk * kChunks;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

struct Layer {
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  transcribe::ConformerLayerWeights w;
  std::vector<float> input;      // kFrames x kD
  std::vector<float> positions;  // one kD row per relative position, from -(kFrames-1) on

  Layer() {
    ggml_init_params ip{ggml_tensor_overhead() * 64, nullptr, true};
    ctx = ggml_init(ip);
    auto t2 = [&](int64_t a, int64_t b) { return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b); };
    auto t1 = [&](int64_t a) { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a); };
    w.ff1_norm_w = t1(kD), w.ff1_norm_b = t1(kD), w.ff1_w1 = t2(kD, kFf), w.ff1_b1 = t1(kFf);
    w.ff1_w2 = t2(kFf, kD), w.ff1_b2 = t1(kD);
    w.attn_norm_w = t1(kD), w.attn_norm_b = t1(kD);
    w.attn_q_w = t2(kD, kD), w.attn_q_b = t1(kD), w.attn_k_w = t2(kD, kD), w.attn_k_b = t1(kD);
    w.attn_v_w = t2(kD, kD), w.attn_v_b = t1(kD), w.attn_out_w = t2(kD, kD), w.attn_out_b = t1(kD);
    w.attn_pos_w = t2(kD, kD), w.pos_bias_u = t2(kD / kHeads, kHeads), w.pos_bias_v = t2(kD / kHeads, kHeads);
    w.conv_norm_w = t1(kD), w.conv_norm_b = t1(kD);
    // The first pointwise convolution yields 16 channels, which the gate halves to the 8 that the
    // depthwise kernel expects.
    w.conv_pw1_w = t2(kD, 2 * kD), w.conv_pw1_b = t1(2 * kD), w.conv_dw_w = t2(kKernel, kD), w.conv_dw_b = t1(kD);
    w.conv_pw2_w = t2(kD, kD), w.conv_pw2_b = t1(kD);
    w.conv_ln_w = t1(kD), w.conv_ln_b = t1(kD);
    w.ff2_norm_w = t1(kD), w.ff2_norm_b = t1(kD), w.ff2_w1 = t2(kD, kFf), w.ff2_b1 = t1(kFf);
    w.ff2_w2 = t2(kFf, kD), w.ff2_b2 = t1(kD);
    w.out_norm_w = t1(kD), w.out_norm_b = t1(kD);
    buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 0.5f);
    // Values are drawn in the order the tensors were created, and the input and positions follow
    // from the same generator, so adding or moving a tensor above changes the numbers after it.
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
      std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
      for (float& e : v) e = normal(rng);
      ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
    input.resize(static_cast<size_t>(kFrames * kD));
    for (float& e : input) e = normal(rng);
    positions.resize(static_cast<size_t>((2 * kFrames - 1) * kD));
    for (float& e : positions) e = normal(rng);
  }
  ~Layer() {
    // The buffer and context go before the backend. Copying is deleted below because a second
    // owner would free the same handles.
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(cpu);
  }
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // A table of n rows, row i for the query-minus-key position top - i.
  std::vector<float> table(int n, int top) const {
    std::vector<float> out;
    for (int i = 0; i < n; ++i) {
      // Row 0 of the stored positions stands for -11 and row 11 for 0. A streamed chunk asks for
      // 11 rows from the top distance 7, so it reads rows 18 down to 8, that is distances 7 to -3.
      const float* row = positions.data() + static_cast<size_t>(top - i + kFrames - 1) * kD;
      out.insert(out.end(), row, row + kD);
    }
    return out;
  }

  transcribe::ConformerOptions options() const {
    transcribe::ConformerOptions o;
    o.d_model = kD;
    o.n_heads = kHeads;
    o.conv_kernel = kKernel;
    // All of the kernel's context lies to the left, so no frame depends on a later one through the
    // convolution. The two frames of context are also the width of the convolution cache.
    o.conv_context_left = kKernel - 1;
    o.conv_context_right = 0;
    o.conv_layer_norm = true;
    return o;
  }

  // Builds with `o` on x [D, T] and the given inputs, computes, and answers the output.
  std::vector<float> compute(ggml_context* g, ggml_tensor* x, const std::vector<float>& xs, ggml_tensor* pos,
                             const std::vector<float>& ps, ggml_tensor* mask, const std::vector<float>& ms,
                             transcribe::ConformerOptions& o, ggml_cgraph* graph,
                             const std::function<void()>& read_caches = {}) {
    o.attn_mask = mask;
    ggml_tensor* out = transcribe::conformer_block(g, x, pos, w, o, -1, -1, nullptr);
    // A refused build, a failed allocation and a failed compute alike end in an empty vector,
    // which callers detect by its size.
    if (out == nullptr) return {};
    // This adds what the output depends on. Cache outputs are not reached from it, so the streamed
    // run also hands the graph to the block through its options.
    ggml_build_forward_expand(graph, out);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    std::vector<float> result;
    if (ggml_gallocr_alloc_graph(alloc, graph)) {
      ggml_backend_tensor_set(x, xs.data(), 0, ggml_nbytes(x));
      ggml_backend_tensor_set(pos, ps.data(), 0, ggml_nbytes(pos));
      ggml_backend_tensor_set(mask, ms.data(), 0, ggml_nbytes(mask));
      if (ggml_backend_graph_compute(cpu, graph) == GGML_STATUS_SUCCESS) {
        result.resize(static_cast<size_t>(ggml_nelements(out)));
        ggml_backend_tensor_get(out, result.data(), 0, ggml_nbytes(out));
        // The cache outputs live in the graph's buffer, which goes with the allocator.
        if (read_caches) read_caches();
      }
    }
    ggml_gallocr_free(alloc);
    return result;
  }

  static ggml_context* graph_context() {
    ggml_init_params ip{ggml_tensor_overhead() * 2048 + ggml_graph_overhead(), nullptr, true};
    return ggml_init(ip);
  }

  static ggml_tensor* input_2d(ggml_context* g, int64_t a, int64_t b) {
    ggml_tensor* t = ggml_new_tensor_2d(g, GGML_TYPE_F32, a, b);
    // The flag keeps the allocator from giving this memory to another tensor before the values
    // uploaded after allocation have been used.
    ggml_set_input(t);
    return t;
  }

  // The whole sequence: each frame sees its own chunk and the one before.
  std::vector<float> whole() {
    ggml_context* g = graph_context();
    std::vector<float> mask(static_cast<size_t>(kFrames * kFrames), kNegInf);
    for (int i = 0; i < kFrames; ++i) {
      const int m = i / kChunk;
      // Frame 5 is in chunk 1 and sees frames 0 to 7; frame 9 is in chunk 2 and sees 4 to 11.
      // Frames thus look ahead to the end of their own chunk, and chunk 0 has no earlier one to
      // see.
      for (int j = std::max(m - kCache / kChunk, 0) * kChunk; j < (m + 1) * kChunk; ++j) {
        mask[static_cast<size_t>(i * kFrames + j)] = 0.0f;
      }
    }
    auto o = options();
    std::vector<float> out = compute(g, input_2d(g, kD, kFrames), input, input_2d(g, kD, 2 * kFrames - 1),
                                     table(2 * kFrames - 1, kFrames - 1), input_2d(g, kFrames, kFrames), mask, o,
                                     ggml_new_graph(g));
    ggml_free(g);
    return out;
  }

  // Chunk by chunk through the caches: key/value caches, or the normalised-input cache.
  std::vector<float> streamed(bool key_value) {
    ggml_init_params ip{ggml_tensor_overhead() * 16, nullptr, true};
    ggml_context* cc = ggml_init(ip);
    ggml_tensor* attn = ggml_new_tensor_2d(cc, GGML_TYPE_F32, kD, kCache);
    ggml_tensor* k = ggml_new_tensor_2d(cc, GGML_TYPE_F32, kD, kCache);
    ggml_tensor* v = ggml_new_tensor_2d(cc, GGML_TYPE_F32, kD, kCache);
    ggml_tensor* conv = ggml_new_tensor_2d(cc, GGML_TYPE_F32, kKernel - 1, kD);
    ggml_backend_buffer_t cb = ggml_backend_alloc_ctx_tensors(cc, cpu);
    // Zeros stand for the two missing frames before the start in the convolution cache. In the
    // attention caches their value does not matter, as the mask hides unfilled slots.
    ggml_backend_buffer_clear(cb, 0);
    std::vector<float> out;
    const int keys = kCache + kChunk;
    for (int c = 0; c < kChunks; ++c) {
      ggml_context* g = graph_context();
      ggml_cgraph* graph = ggml_new_graph(g);
      auto o = options();
      o.graph = graph;
      // The input cache is passed in both modes, but in key/value mode nothing is copied into it
      // and it stays zero.
      o.attn_cache = attn;
      o.conv_cache = conv;
      // New cache contents go to separate tensors of this graph, so the old contents remain
      // readable while the chunk is computed.
      o.conv_cache_out = ggml_new_tensor_2d(g, GGML_TYPE_F32, kKernel - 1, kD);
      if (key_value) {
        o.k_cache = k, o.v_cache = v;
        o.k_cache_out = ggml_new_tensor_2d(g, GGML_TYPE_F32, kD, kCache);
        o.v_cache_out = ggml_new_tensor_2d(g, GGML_TYPE_F32, kD, kCache);
      } else {
        o.attn_cache_out = ggml_new_tensor_2d(g, GGML_TYPE_F32, kD, kCache);
      }
      for (ggml_tensor* t : {o.conv_cache_out, o.k_cache_out, o.v_cache_out, o.attn_cache_out}) {
        // Only the outputs of the current mode exist, hence the null check. The flag keeps their
        // memory intact until the callback has copied them.
        if (t != nullptr) ggml_set_output(t);
      }
      // The cache slots not filled yet (all of them in the first chunk) are hidden.
      const int filled = std::min(c * kChunk, kCache);
      std::vector<float> mask(static_cast<size_t>(keys * kChunk), kNegInf);
      for (int r = 0; r < kChunk; ++r) {
        for (int j = kCache - filled; j < keys; ++j) mask[static_cast<size_t>(r * keys + j)] = 0.0f;
      }
      const std::vector<float> xs(input.begin() + c * kChunk * kD, input.begin() + (c + 1) * kChunk * kD);
      // Four queries against eight keys span 4 + 8 - 1 = 11 distances. The largest, 7, is from the
      // last new frame to the oldest cached one.
      const int n_pos = kChunk + keys - 1;
      const std::vector<float> part = compute(g, input_2d(g, kD, kChunk), xs, input_2d(g, kD, n_pos),
                                              table(n_pos, keys - 1), input_2d(g, keys, kChunk), mask, o, graph,
                                              [&] {
                                                // Runs inside compute(), while the graph's buffer
                                                // still exists, and prepares the caches for the next
                                                // chunk.
                                                ggml_backend_tensor_copy(o.conv_cache_out, conv);
                                                if (key_value) {
                                                  ggml_backend_tensor_copy(o.k_cache_out, k);
                                                  ggml_backend_tensor_copy(o.v_cache_out, v);
                                                } else {
                                                  ggml_backend_tensor_copy(o.attn_cache_out, attn);
                                                }
                                              });
      // Later chunks would lack their history after a failure, so the run stops and returns
      // nothing, which fails the caller's size check.
      if (part.empty()) {
        out.clear();
        ggml_free(g);
        break;
      }
      out.insert(out.end(), part.begin(), part.end());
      ggml_free(g);
    }
    ggml_backend_buffer_free(cb);
    ggml_free(cc);
    return out;
  }
};

TEST(ConformerStream, ChunksThroughTheCachesGiveTheWholeSequence) {
  Layer layer;
  const std::vector<float> whole = layer.whole();
  ASSERT_EQ(whole.size(), static_cast<size_t>(kFrames * kD));
  for (const bool key_value : {true, false}) {
    const std::vector<float> streamed = layer.streamed(key_value);
    ASSERT_EQ(streamed.size(), whole.size()) << key_value;
    for (size_t i = 0; i < whole.size(); ++i) {
      // The tolerance is absolute for values up to 1 in size and relative above that. Dividing the
      // index by kD names the frame that differs.
      EXPECT_NEAR(streamed[i], whole[i], 1e-4f * std::max(1.0f, std::fabs(whole[i])))
          << (key_value ? "key/value caches" : "input cache") << ", frame " << i / kD;
    }
  }
}

TEST(ConformerStream, RectangularPositionsMustCoverEveryQueryKeyPair) {
  Layer layer;
  ggml_context* g = Layer::graph_context();
  auto o = layer.options();
  ggml_tensor* cache = Layer::input_2d(g, kD, kCache);
  o.attn_cache = cache;
  testing::internal::CaptureStderr();
  // Seven rows are enough for four queries on four keys, but the cache raises the keys to eight,
  // so eleven are needed. The refusal happens while the graph is being built, so no tensor here
  // needs data.
  EXPECT_EQ(transcribe::conformer_block(g, Layer::input_2d(g, kD, kChunk), Layer::input_2d(g, kD, 2 * kChunk - 1),
                                        layer.w, o, -1, -1, nullptr),
            nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "conformer rel_pos_mhsa: rectangular pos_emb length 7 != T_q + T_kv - 1 = 11"),
            std::string::npos);
  ggml_free(g);
}

}  // namespace
}  // namespace engine_blocks_conformer_stream_test
