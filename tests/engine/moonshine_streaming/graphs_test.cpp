// Streaming Moonshine graph pieces: the sliding-window masks, the dumped blocks, the encoder's
// slice lengths and refusals, and a slice encoded with its warm-up and left context giving the
// frames the whole-utterance encoding gives.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "moonshine_streaming/graphs.h"
#include "moonshine_streaming/run.h"
#include "tests/engine/moonshine_streaming/moonshine_streaming_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_moonshine_streaming_graphs_test {
namespace {

using moonshine_streaming_test::config;
namespace ms = transcribe::moonshine_streaming;

// Both sides of a window count the query's own frame: key k is open to query q when q - left < k <
// q + right. With left 3 and right 2, query 2 sees keys 0 to 3, while query 3 sees 1 to 3 because
// key 0 is three frames back. A window that passes either end of the sequence is cut there, not
// shifted.
TEST(MoonshineStreamingGraphs, SlidingWindowMasks) {
  const struct {
    int left, right;
    std::vector<std::string> rows;  // '.' open, 'x' masked; row = query
  } cases[] = {
      {1, 1, {".xxx", "x.xx", "xx.x", "xxx."}},  // each frame alone
      {2, 1, {".xxx", "..xx", "x..x", "xx.."}},  // one past frame
      {1, 2, {"..xx", "x..x", "xx..", "xxx."}},  // one future frame
      {3, 2, {"..xx", "...x", "....", "x..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left * 10 + c.right);
    // The buffer starts at 1, which is neither 0 nor -inf, so a cell the function leaves unwritten
    // fails whichever check it meets.
    std::vector<float> m(16, 1.0f);
    ms::fill_sliding_window_mask(4, c.left, c.right, m.data());
    for (int q = 0; q < 4; ++q) {
      for (int k = 0; k < 4; ++k) {
        const float v = m[static_cast<size_t>(q * 4 + k)];
        if (c.rows[static_cast<size_t>(q)][static_cast<size_t>(k)] == '.') {
          EXPECT_EQ(v, 0.0f) << q << "," << k;
        } else {
          // Masks of 0 and -inf are meant to be added to the scores before the softmax, so the
          // sign matters: only -inf brings a key's weight to zero.
          EXPECT_TRUE(std::isinf(v) && v < 0) << q << "," << k;
        }
      }
    }
  }
}

// With 12 blocks, five are picked at the quarter points of the last index, i * 11 / 4, so the
// first and last are in and 5.5 goes up to 6. With 8 blocks each one is picked.
TEST(MoonshineStreamingGraphs, DumpedBlocks) {
  std::vector<size_t> picked;
  for (size_t i = 0; i < 12; ++i) {
    if (ms::dump_block_selected(i, 12)) picked.push_back(i);
  }
  EXPECT_EQ(picked, (std::vector<size_t>{0, 3, 6, 8, 11}));  // 2.75, 5.5 and 8.25 rounded
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(ms::dump_block_selected(i, 8));
}

class MoonshineStreamingEncoder : public ::testing::Test {
 protected:
  // Runs once for the suite, so the model files are written a single time and each test opens the
  // one it needs. The total left context is 3 frames for "plain" (2 + 1) and 15 for "wide" (15 +
  // 0); both look 3 frames ahead.
  static void SetUpTestSuite() {
    dir_ = new vorsaline::testing::TempDir();
    ASSERT_TRUE(moonshine_streaming_test::make_models(
        dir_->path(), {{"plain", config()},
                       {"wide", config(R"("windows":[[16,4],[1,1]],"n_layers":2)")},
                       {"widths_differ", config(R"("dec_d_model":32,"dec_heads":4)")}}));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path path(const char* name) { return *dir_ / (std::string(name) + ".gguf"); }
  // Static because the suite hooks are static and gtest builds a new fixture object for each test.
  static vorsaline::testing::TempDir* dir_;
};

vorsaline::testing::TempDir* MoonshineStreamingEncoder::dir_ = nullptr;

TEST_F(MoonshineStreamingEncoder, SliceLengthsAndRefusals) {
  moonshine_streaming_test::Loaded l = moonshine_streaming_test::open(path("plain"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  auto& s = l.s();
  // One sample more than the longest valid call, so the refused length of 1281 still lies inside
  // the buffer.
  const auto audio = engine_test::test_signal(1281);
  std::vector<float> frames;
  int t_enc = 0;
  // 1280 samples are 16 input frames, 8 after the first convolution, 4 encoder frames.
  ASSERT_EQ(ms::encode_window(s, l.m(), audio.data(), 1280, false, frames, t_enc), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(t_enc, 4);
  EXPECT_EQ(frames.size(), 4u * 16u);
  // 2 input frames still make one encoder frame (the convolutions round up).
  ASSERT_EQ(ms::encode_window(s, l.m(), audio.data(), 160, false, frames, t_enc), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(t_enc, 1);
  engine_test::LogCapture log;
  EXPECT_EQ(ms::encode_window(s, l.m(), audio.data(), 1281, false, frames, t_enc), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR,
                            "moonshine_streaming encode_window: invalid n_samples=1281 (frame_len=80)"));
  // The last field, no_alloc, is true: the context holds tensor descriptions without data, which
  // is enough for graphs that are never computed.
  ggml_init_params p{size_t{16} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  EXPECT_EQ(ms::build_encoder_graph(ctx, l.m().tensors, l.m().hparams, 1281, true).graph, nullptr);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR,
                            "moonshine_streaming encoder: n_samples=1281 not a multiple of frame_len=80 (caller must "
                            "right-pad before calling)"));
  // 40 is not a multiple of 80 either, yet the message is about length: 40 / 80 gives 0 input
  // frames, hence T_enc=0, and that check comes first.
  EXPECT_EQ(ms::build_encoder_graph(ctx, l.m().tensors, l.m().hparams, 40, true).graph, nullptr);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR,
                            "moonshine_streaming encoder: input too short (n_samples=40 \xE2\x86\x92 T_enc=0)"));
  EXPECT_EQ(ms::build_adapter_graph(ctx, l.m().tensors, l.m().hparams, 0).graph, nullptr);
  EXPECT_EQ(ms::build_cross_kv_proj_graph(ctx, l.m().tensors, l.m().hparams, 0).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg"));
  EXPECT_EQ(ms::build_cross_kv_commit_graph(ctx, l.m().hparams, s.cache, 0, 4).graph, nullptr);
  // The context's address stands between the two matched pieces and changes from run to run, so
  // the message cannot be compared as a whole.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx="));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "T_enc=4, cache=null)"));
  ggml_free(ctx);
}

TEST_F(MoonshineStreamingEncoder, WidthsDifferWithoutProjectionFailAtTheAdapter) {
  moonshine_streaming_test::Loaded l = moonshine_streaming_test::open(path("widths_differ"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);  // not at load
  engine_test::LogCapture log;
  // The encoder works at its own width of 16, so the mismatch surfaces when the adapter is
  // reached, and the run returns a load error although opening the file succeeded.
  EXPECT_EQ(l.run(engine_test::test_signal(3200)), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR,
                            "moonshine_streaming adapter: enc_h (16) != dec_h (32) but adapter_has_proj=false"));
}

// The stream's slice: from `start` - warm-up (4 frames, fewer at the beginning) to `end`; its frames
// from `committed` on equal the whole encoding's once the slice carries the windows' left context.
TEST_F(MoonshineStreamingEncoder, WarmedSliceMatchesTheWholeEncoding) {
  for (const char* name : {"plain", "wide"}) {
    SCOPED_TRACE(name);
    moonshine_streaming_test::Loaded l = moonshine_streaming_test::open(path(name));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    auto& s = l.s();
    // Slices are cut in whole encoder frames of 4 x 80 samples, so that their frames line up with
    // those of the whole encoding.
    const int spf = 320, D = 16;
    const int left = ms::total_left(l.m().hparams), ahead = ms::total_lookahead(l.m().hparams);
    const auto audio = engine_test::test_signal(100 * spf);
    std::vector<float> whole, slice;
    int t_whole = 0, t_slice = 0;
    ASSERT_EQ(ms::encode_window(s, l.m(), audio.data(), 100 * spf, false, whole, t_whole), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(t_whole, 100);
    // The first two cases start at frame 0 with no warm-up, {40, 60} lies in the middle, and left
    // + 4 is the earliest position with full left context and a full warm-up, its slice beginning
    // at frame 0.
    const struct {
      int committed, target;
    } cases[] = {{0, 10}, {2, 12}, {40, 60}, {left + 4, left + 30}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.committed);
      // For "plain" and {40, 60}: start = 37, warm = 4, first = 33 and end = 63, a slice of 30
      // frames. The end must stay within the 100 frames of audio.
      const int start = std::max(c.committed - left, 0), warm = std::min(start, 4), end = c.target + ahead;
      const int first = start - warm;
      ASSERT_EQ(ms::encode_window(s, l.m(), audio.data() + first * spf, (end - first) * spf, false, slice, t_slice),
                TRANSCRIBE_STATUS_OK);
      ASSERT_EQ(t_slice, end - first);
      const size_t n = static_cast<size_t>(c.target - c.committed) * D;
      const float* got = slice.data() + static_cast<size_t>(c.committed - first) * D;
      // Only frames from committed to target are compared. Those before them serve as warm-up and
      // left context, and the last `ahead` frames lack part of their own lookahead.
      EXPECT_LT(engine_test::relative_difference(got, whole.data() + static_cast<size_t>(c.committed) * D, n), 1e-5);
    }
  }
}

}  // namespace
}  // namespace engine_moonshine_streaming_graphs_test
