// The Granite conformer's block attention against the numpy model of tools/granite/reference.py:
// padding, the index table and the block mask, and that no frame sees past its block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blocks/granite_conformer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/backends.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/reference_models.h"
#include "tests/support/temp_dir.h"

namespace engine_blocks_granite_conformer_test {
namespace {

namespace gc = transcribe::granite_conformer;

// Sizes of one case: frames of D values, T of them, cut into n_blocks blocks of `block` frames,
// with R rows of relative embeddings. block * n_blocks must reach T, and the last block must hold
// at least one real frame.
struct Shape {
  int D, T, heads, dh, block, n_blocks, R;
};

// The inputs on the CPU backend: random weights and frames, an index table and a block mask.
struct Attention {
  Shape s;
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  gc::ShawAttnWeights w;
  ggml_tensor *x = nullptr, *zero_pad = nullptr, *index = nullptr, *mask = nullptr;
  // Host copies of what the tensors hold, so that a test can alter the frames and reference() can
  // write the same values to disk.
  std::vector<float> frames, mask_values;
  std::vector<int32_t> index_values;

  // The table needs block * block entries, since set() reads as many bytes as the index tensor
  // holds.
  Attention(const Shape& shape, const std::vector<int32_t>& table, unsigned seed) : s(shape), index_values(table) {
    // The context holds tensor headers only (no_alloc); eleven at most are made, within the
    // sixteen it has room for.
    ggml_init_params ip{ggml_tensor_overhead() * 16, nullptr, true};
    ctx = ggml_init(ip);
    // For 100 frames in three blocks of 40 with two heads of 4: h = 8 and pad = 120 - 100 = 20.
    const int h = s.heads * s.dh, pad = s.block * s.n_blocks - s.T;
    w.norm_w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s.D);
    w.norm_b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s.D);
    w.wq = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.D, h);
    w.wkv = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.D, 2 * h);
    w.rel_pos_emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.dh, s.R);
    w.wo = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, s.D);
    w.bo = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s.D);
    x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, s.D, s.T, 1);
    // Frames that fill their blocks exactly leave zero_pad null, and run() then passes null on.
    if (pad > 0) zero_pad = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, s.D, pad, 1);
    index = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(s.block) * s.block);
    mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s.block, s.block, 1, s.n_blocks);
    // Gives memory to the tensors made so far in ctx, so it has to follow the last of them and
    // precede the first set().
    buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // One generator fills them in turn, so the order of this list, like the seed, decides the
    // values each tensor gets.
    for (ggml_tensor* t : {w.norm_w, w.norm_b, w.wq, w.wkv, w.rel_pos_emb, w.wo, w.bo, x}) {
      std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
      for (float& e : v) e = normal(rng);
      set(t, v.data());
      if (t == x) frames = v;
    }
    if (zero_pad != nullptr) {
      const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(zero_pad)), 0.0f);
      set(zero_pad, zeros.data());
    }
    set(index, index_values.data());
    // The padded keys of the last block are closed to every query.
    const int valid = s.T - s.block * (s.n_blocks - 1);
    // Zero leaves a key open. With 100 frames valid is 20, so columns 20 to 39 of the third block
    // become -inf in each of its rows; with 120 frames valid is 40 and nothing is closed.
    mask_values.assign(static_cast<size_t>(ggml_nelements(mask)), 0.0f);
    for (int i = 0; i < s.block; ++i) {
      for (int j = valid; j < s.block; ++j) {
        mask_values[(static_cast<size_t>(s.n_blocks - 1) * s.block + i) * s.block + j] = -INFINITY;
      }
    }
    set(mask, mask_values.data());
  }
  // The buffer goes before the backend it was allocated from.
  ~Attention() {
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(cpu);
  }
  // The destructor frees raw handles, so a copy would free them twice.
  Attention(const Attention&) = delete;
  Attention& operator=(const Attention&) = delete;

  static void set(ggml_tensor* t, const void* data) { ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t)); }

  void set_frames(const std::vector<float>& v) {
    frames = v;
    set(x, v.data());
  }

  // The block's output [D, T], or empty when it refused.
  std::vector<float> run(bool with_pad = true, int n_blocks = -1) {
    // A new context for each call holds just the graph; the inputs stay in their own buffer, so
    // run() can be repeated after set_frames().
    ggml_init_params ip{ggml_tensor_overhead() * 256 + ggml_graph_overhead(), nullptr, true};
    ggml_context* g = ggml_init(ip);
    // A negative n_blocks means the shape's own count; another count, or no padding, lets a test
    // provoke a refusal.
    ggml_tensor* out = gc::shaw_block_attn(g, x, with_pad ? zero_pad : nullptr, index, mask, w, s.heads, s.dh, 1e-5f,
                                           s.block, n_blocks < 0 ? s.n_blocks : n_blocks, s.T);
    std::vector<float> result;
    if (out != nullptr) {
      ggml_cgraph* graph = ggml_new_graph(g);
      ggml_build_forward_expand(graph, out);
      // This allocator places the graph's intermediate tensors and output; the inputs already have
      // memory.
      ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
      if (ggml_gallocr_alloc_graph(alloc, graph) && ggml_backend_graph_compute(cpu, graph) == GGML_STATUS_SUCCESS) {
        result.resize(static_cast<size_t>(ggml_nelements(out)));
        // The output lives in the allocator's memory, so it is copied out before the allocator is
        // freed.
        ggml_backend_tensor_get(out, result.data(), 0, ggml_nbytes(out));
      }
      ggml_gallocr_free(alloc);
    }
    ggml_free(g);
    return result;
  }

  // The numpy model's output on the same inputs.
  std::vector<float> reference(const std::filesystem::path& dir) const {
    // The weights have no host copy, so they are read back from the backend.
    auto put = [&](const char* name, ggml_tensor* t) {
      std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
      ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
      engine_test::write_f32(dir / name, v.data(), v.size());
    };
    put("norm_w.f32", w.norm_w), put("norm_b.f32", w.norm_b), put("wq.f32", w.wq), put("wkv.f32", w.wkv);
    put("rel.f32", w.rel_pos_emb), put("wo.f32", w.wo), put("bo.f32", w.bo);
    engine_test::write_f32(dir / "x.f32", frames.data(), frames.size());
    engine_test::write_f32(dir / "mask.f32", mask_values.data(), mask_values.size());
    // Passing the int32 table through a float pointer relies on both types being four bytes wide.
    engine_test::write_f32(dir / "index.i32", reinterpret_cast<const float*>(index_values.data()), index_values.size());
    std::string cmd = "/usr/bin/python3 " + engine_test::reference_tool("granite") + " shaw " + dir.string();
    for (int v : {s.D, s.T, s.heads, s.dh, s.block, s.n_blocks, s.R}) cmd += " " + std::to_string(v);
    // An empty result makes the caller's size check fail when the script does.
    if (std::system(cmd.c_str()) != 0) return {};
    return engine_test::read_f32(dir / "out.f32");
  }
};

// Row i, column j: i − j + offset, the table of the Granite encoder.
std::vector<int32_t> distances(int block, int offset) {
  // For block 40 and offset 40, i - j runs from -39 to 39, giving rows 1 to 79 of the 81.
  std::vector<int32_t> t;
  for (int i = 0; i < block; ++i) {
    for (int j = 0; j < block; ++j) t.push_back(i - j + offset);
  }
  return t;
}

std::vector<int32_t> random_table(int block, int rows, unsigned seed) {
  std::mt19937 rng(seed);
  // Both ends are inclusive, so rows - 1 is the last valid row.
  std::uniform_int_distribution<int32_t> pick(0, rows - 1);
  std::vector<int32_t> t(static_cast<size_t>(block) * block);
  for (int32_t& e : t) e = pick(rng);
  return t;
}

TEST(GraniteShawAttention, MatchesNumpy) {
  const struct {
    const char* name;
    Shape shape;
    std::vector<int32_t> table;
  } cases[] = {
      // 100 frames in blocks of 40: 20 zero frames appended, closed to every query, dropped again.
      {"padded", {8, 100, 2, 4, 40, 3, 81}, distances(40, 40)},
      {"exact_blocks", {8, 120, 2, 4, 40, 3, 81}, distances(40, 40)},
      // A table of any rows, in no order: the query's row of it picks the embeddings.
      {"scattered_table", {12, 17, 3, 4, 6, 3, 9}, random_table(6, 9, 3)},
      {"one_row_table", {8, 9, 1, 8, 9, 1, 5}, std::vector<int32_t>(81, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorsaline::testing::TempDir dir;
    Attention a(c.shape, c.table, 7);
    const auto got = a.run();
    // The padding must be gone from the output: 8 * 100 values in the padded case, not 8 * 120.
    ASSERT_EQ(got.size(), static_cast<size_t>(c.shape.D) * c.shape.T);
    const auto want = a.reference(dir.path());
    ASSERT_EQ(want.size(), got.size());
    EXPECT_LT(engine_test::relative_difference(got.data(), want.data(), got.size()), 1e-4);
  }
}

// Frames of the second block change; the first block's outputs keep every bit, the second's move.
TEST(GraniteShawAttention, NoFrameSeesAnotherBlock) {
  const Shape shape{8, 100, 2, 4, 40, 3, 81};
  Attention a(shape, distances(40, 40), 5);
  const auto before = a.run();
  std::vector<float> changed = a.frames;
  // Frames lie one after another, eight values each, so this range is frames 40 to 79.
  for (size_t i = 40 * 8; i < 80 * 8; ++i) changed[i] += 1.0f;
  a.set_frames(changed);
  const auto after = a.run();
  ASSERT_EQ(before.size(), after.size());
  EXPECT_EQ(std::memcmp(before.data(), after.data(), 40 * 8 * sizeof(float)), 0);
  EXPECT_NE(std::memcmp(before.data() + 40 * 8, after.data() + 40 * 8, 40 * 8 * sizeof(float)), 0);
  // The third block has only 20 real frames, 80 to 99, and they too must stay identical.
  EXPECT_EQ(std::memcmp(before.data() + 80 * 8, after.data() + 80 * 8, 20 * 8 * sizeof(float)), 0);
}

TEST(GraniteShawAttention, RefusesMissingPaddingAndTooFewBlocks) {
  Attention a({8, 100, 2, 4, 40, 3, 81}, distances(40, 40), 1);
  engine_test::LogCapture log;
  // The three blocks hold 120 frames for 100 real ones, so padding is required here.
  EXPECT_TRUE(a.run(false).empty());
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR,
                            "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc"));
  // Two blocks of 40 cannot hold 100 frames.
  EXPECT_TRUE(a.run(true, 2).empty());
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "T_enc (100) does not fit 2 blocks of 40"));
}

}  // namespace
}  // namespace engine_blocks_granite_conformer_test
