// The SANM layer against the numpy reference on a small model's random weights: the first layer,
// a later one in its single and batched memory forms (padding frames masked), the fused attention;
// and the sinusoidal position table.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "blocks/sanm.h"
#include "ggml-backend.h"
#include "sensevoice/model.h"
#include "tests/engine/sensevoice/sensevoice_support.h"
#include "tests/support/temp_dir.h"

namespace engine_blocks_sanm_test {
namespace {

using transcribe::SanmLayerWeights;
using transcribe::SanmOptions;
using transcribe::sensevoice::SenseVoiceModel;

// The table has half of its columns as sines and half as cosines. At width 512 the half is 256, so
// column 0 of the first row is sin(1), column 256 is cos(1), and column 255 carries the slowest
// sine. The same vector is reused for the later calls, so they also check that an old size and old
// values do not survive.
TEST(SinusoidalPositions, RowsStartAtPositionOneWithTheirSinesThenCosines) {
  std::vector<float> pe;
  transcribe::sinusoidal_positions(pe, 512, 2);
  ASSERT_EQ(pe.size(), 1024u);
  EXPECT_FLOAT_EQ(pe[0], std::sin(1.0f));
  EXPECT_FLOAT_EQ(pe[256], std::cos(1.0f));
  EXPECT_FLOAT_EQ(pe[255], static_cast<float>(std::sin(1e-4)));  // the last frequency is 1/10000
  // Row 1 holds position 2, and index 513 is its column 1: the second frequency, one step of
  // log(10000)/255 below the first.
  EXPECT_FLOAT_EQ(pe[512 + 1], static_cast<float>(std::sin(2.0 * std::exp(-std::log(10000.0) / 255))));

  // Half of width 3 is 1, which leaves no span between a first and a last frequency; the expected
  // table is 4 rows of 3 zeros.
  transcribe::sinusoidal_positions(pe, 3, 4);
  EXPECT_EQ(pe, std::vector<float>(12, 0.0f));
  // Width 5 has a half of 2: columns 0 and 1 are sines, 2 and 3 cosines, and the odd column 4
  // stays zero.
  transcribe::sinusoidal_positions(pe, 5, 3);
  ASSERT_EQ(pe.size(), 15u);
  for (int j = 0; j < 3; ++j) {
    EXPECT_FLOAT_EQ(pe[static_cast<size_t>(j) * 5], std::sin(static_cast<float>(j + 1)));
    EXPECT_FLOAT_EQ(pe[static_cast<size_t>(j) * 5 + 2], std::cos(static_cast<float>(j + 1)));
    EXPECT_EQ(pe[static_cast<size_t>(j) * 5 + 4], 0.0f);
  }
  // Zero rows must empty the vector, which still holds 15 values here.
  transcribe::sinusoidal_positions(pe, 8, 0);
  EXPECT_TRUE(pe.empty());
}

// The tests share one model file and one loaded model, built once for the suite and treated as
// read-only. Each test runs a layer of it through compute() and hands the same input to
// reference().
class SanmLayer : public ::testing::Test {
 protected:
  // The directory has to exist before the model is written, and the file before it is loaded. An
  // ASSERT leaves this function early, so loaded_ stays null if the tool fails.
  static void SetUpTestSuite() {
    dir_ = new vorsaline::testing::TempDir();
    ASSERT_TRUE(sensevoice_test::make_models(dir_->path(), {{"layers", sensevoice_test::config()}}));
    loaded_ = new sensevoice_test::Loaded(dir_->path() / "layers.gguf");
    ASSERT_EQ(loaded_->status, TRANSCRIBE_STATUS_OK);
  }
  static void TearDownTestSuite() {
    delete loaded_;
    delete dir_;
  }

  // The cast is unchecked and relies on SetUpTestSuite having loaded a SenseVoice file.
  static const SenseVoiceModel& model() { return *static_cast<const SenseVoiceModel*>(loaded_->model); }
  static std::filesystem::path path() { return dir_->path() / "layers.gguf"; }

  // The layer's output on x ([width, t, b] values, item after item), with the items' valid lengths
  // masked when `masked`.
  static std::vector<float> compute(const SanmLayerWeights& w, bool first, const std::vector<float>& x, int width, int t,
                                    int b, const std::vector<int>& lengths, bool masked, bool flash,
                                    bool* used_flash = nullptr) {
    // With no_alloc set, the 4 MiB hold just tensor headers and the graph. Tensor data has no
    // memory until the scheduler allocates it, so no input can be written before that.
    ggml_init_params ip{size_t{4} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, width, t, b);
    ggml_set_input(in);
    SanmOptions o;
    o.n_heads = model().hparams.n_heads;
    o.d_model = model().hparams.d_model;
    o.fsmn_kernel = model().hparams.kernel_size;
    o.flash_attn = flash;
    if (masked) {
      // The attention mask has one value per key frame and item and broadcasts over heads and
      // query frames. The memory mask has one value per frame and broadcasts over the layer's
      // width.
      o.attn_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t, 1, 1, b);
      o.fsmn_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, t, b);
      ggml_set_input(o.attn_mask);
      ggml_set_input(o.fsmn_mask);
    }
    ggml_tensor* out = first ? transcribe::sanm_layer_first(ctx, in, w, o) : transcribe::sanm_layer(ctx, in, w, o);
    // Marking the result as an output keeps the allocator from reusing its memory for another node
    // before it is read back.
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    // The op list shows which attention was built, whatever o.flash_attn asked for.
    if (used_flash != nullptr) {
      *used_flash = false;
      for (int i = 0; i < ggml_graph_n_nodes(graph); ++i)
        *used_flash = *used_flash || ggml_graph_node(graph, i)->op == GGML_OP_FLASH_ATTN_EXT;
    }
    auto& backends = const_cast<std::vector<ggml_backend_t>&>(model().backends.backends);
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 2048, false, true);
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
    ggml_backend_tensor_set(in, x.data(), 0, x.size() * sizeof(float));
    if (masked) {
      // bias is additive, 0 for a valid frame and -1e30 for padding; valid is a factor, 1 or 0.
      // With t = 12 and a length of 7, an item gets seven zeros and then five times -1e30.
      std::vector<float> bias, valid;
      for (int i = 0; i < b; ++i)
        for (int j = 0; j < t; ++j) {
          bias.push_back(j < lengths[static_cast<size_t>(i)] ? 0.0f : -1e30f);
          valid.push_back(j < lengths[static_cast<size_t>(i)] ? 1.0f : 0.0f);
        }
      ggml_backend_tensor_set(o.attn_mask, bias.data(), 0, bias.size() * sizeof(float));
      ggml_backend_tensor_set(o.fsmn_mask, valid.data(), 0, valid.size() * sizeof(float));
    }
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
    std::vector<float> y(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, y.data(), 0, y.size() * sizeof(float));
    // The result has already been copied to y, so the scheduler and the tensor headers can go.
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    return y;
  }

  // The reference layer on n rows of width values.
  static std::vector<float> reference(const char* prefix, const float* x, int width, int n) {
    // The file names are fixed, so each call overwrites the files of the call before. The tool
    // takes one unpadded sequence, and a padded item is therefore compared by passing its valid
    // frames alone.
    const auto in = dir_->path() / "layer_in.f32";
    const auto out = dir_->path() / "layer_out.f32";
    sensevoice_test::write_f32(in, x, static_cast<size_t>(width) * static_cast<size_t>(n));
    const std::string cmd = "/usr/bin/python3 " + sensevoice_test::tool() + " layer " + path().string() + " " + prefix +
                            " " + in.string() + " " + std::to_string(n) + " " + out.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return sensevoice_test::read_f32(out);
  }

  // A fixed seed gives the same values on each run; the tests use different seeds.
  static std::vector<float> random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = normal(rng);
    return v;
  }

  static inline vorsaline::testing::TempDir* dir_ = nullptr;
  static inline sensevoice_test::Loaded* loaded_ = nullptr;
};

TEST_F(SanmLayer, FirstLayerMatchesTheReferenceWithoutAnAttentionResidual) {
  const int width = model().hparams.d_input, d = model().hparams.d_model, t = 11;
  const std::vector<float> x = random(static_cast<size_t>(width) * t, 1);
  const std::vector<float> got = compute(model().tensors.first_layer, true, x, width, t, 1, {}, false, false);
  const std::vector<float> want = reference("enc.encoders0.0", x.data(), width, t);
  // The first layer takes d_input values per frame and returns d_model, so the output is sized by
  // d.
  ASSERT_EQ(got.size(), static_cast<size_t>(d) * t);
  ASSERT_EQ(want.size(), got.size());
  EXPECT_LT(sensevoice_test::relative_difference(got.data(), want.data(), got.size()), 1e-4);
}

// Item 1 of the batch has 7 valid frames of 12: its padding must reach none of them, and item 0
// must come out as it does alone (the single and the batched memory forms agree).
TEST_F(SanmLayer, BatchedMemoryFormMatchesTheSingleFormAndMasksPadding) {
  const int d = model().hparams.d_model, t = 12, short_len = 7;
  const SanmLayerWeights& w = model().tensors.layers[0];
  std::vector<float> batch = random(static_cast<size_t>(d) * t * 2, 2);
  // Item 0 is the first d * 12 values of the batch, copied so that it can run alone.
  const std::vector<float> first(batch.begin(), batch.begin() + d * t);
  const std::vector<float> alone = compute(w, false, first, d, t, 1, {}, false, false);
  const std::vector<float> together = compute(w, false, batch, d, t, 2, {t, short_len}, true, false);
  ASSERT_EQ(together.size(), static_cast<size_t>(d) * t * 2);
  EXPECT_LT(sensevoice_test::relative_difference(together.data(), alone.data(), alone.size()), 1e-5);

  const std::vector<float> want0 = reference("enc.encoders.0", first.data(), d, t);
  EXPECT_LT(sensevoice_test::relative_difference(alone.data(), want0.data(), want0.size()), 1e-4);
  const float* second = batch.data() + d * t;
  // The reference sees just the 7 valid frames. If padding leaked through attention or memory, the
  // batched frames would differ from it; the 5 padded output frames are not compared.
  const std::vector<float> want1 = reference("enc.encoders.0", second, d, short_len);
  EXPECT_LT(sensevoice_test::relative_difference(together.data() + d * t, want1.data(), want1.size()), 1e-4);
}

TEST_F(SanmLayer, FusedAttentionMatchesAndIsNotTakenUnderAMask) {
  const int d = model().hparams.d_model, t = 10;
  const SanmLayerWeights& w = model().tensors.layers[1];
  const std::vector<float> x = random(static_cast<size_t>(d) * t, 3);
  bool flash = false;
  const std::vector<float> fused = compute(w, false, x, d, t, 1, {}, false, true, &flash);
  EXPECT_TRUE(flash);
  const std::vector<float> want = reference("enc.encoders.1", x.data(), d, t);
  EXPECT_LT(sensevoice_test::relative_difference(fused.data(), want.data(), want.size()), 1e-3);

  // All 10 frames are valid here, so it is the presence of a mask, not its values, that must turn
  // the fused form off.
  compute(w, false, x, d, t, 1, {t}, true, true, &flash);
  EXPECT_FALSE(flash);
}

}  // namespace
}  // namespace engine_blocks_sanm_test
