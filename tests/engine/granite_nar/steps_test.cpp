// The Granite Speech NAR host steps from tables: the pooled BPE CTC (windows, importance weights,
// blanks and merges), the slot-expanded text, the collapse of the decoder's argmax, the encoder
// layer an index names, and the longest audio the decoder's positions hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "granite_nar/graphs.h"
#include "granite_nar/hparams.h"
#include "tests/engine/support/log_capture.h"

namespace engine_granite_nar_steps_test {
namespace {

namespace nar = transcribe::granite_nar;

// T frames of B logits, frame t peaking (value 1) at classes[t].
std::vector<float> one_hot_frames(const std::vector<int>& classes, int B) {
  std::vector<float> v(classes.size() * static_cast<size_t>(B), 0.0f);
  for (size_t t = 0; t < classes.size(); ++t) v[t * static_cast<size_t>(B) + static_cast<size_t>(classes[t])] = 1.0f;
  return v;
}

TEST(GraniteNarSteps, PoolBpeCtcFromTable) {
  const struct {
    const char* name;
    std::vector<int> frame_class;
    std::vector<float> importance;
    int window, blank;
    std::vector<int32_t> want;
  } cases[] = {
      // Repeats merge only when adjacent; a blank window separates them; blank 0 shifts ids down.
      {"merge_and_shift", {0, 5, 5, 0, 5, 7}, {1, 1, 1, 1, 1, 1}, 1, 0, {4, 4, 6}},
      // A window of certain blanks (importance all zero) counts as blank whatever its logits say.
      {"silent_window_is_blank", {5, 5, 5, 5}, {1, 1, 0, 0}, 2, 0, {4}},
      {"silent_window_separates", {5, 5, 5, 5, 5, 5}, {1, 1, 0, 0, 1, 1}, 2, 0, {4, 4}},
      // The weights decide within a window: frame 1 (class 6) outweighs frame 0 (class 3).
      {"importance_weighs", {3, 6}, {0.2f, 0.8f}, 2, 0, {5}},
      {"importance_weighs_other_way", {3, 6}, {0.9f, 0.1f}, 2, 0, {2}},
      // A short last window; a nonzero blank id keeps the classes as they are.
      {"short_last_window", {2, 2, 2, 7, 7}, {1, 1, 1, 1, 1}, 3, 3, {2, 7}},
      {"blank_not_zero", {3, 1, 3, 0}, {1, 1, 1, 1}, 1, 3, {1, 0}},
      // Ties go to the lowest class.
      {"tie_lowest", {2, 4}, {0.5f, 0.5f}, 2, 0, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int B = 8, T = static_cast<int>(c.frame_class.size());
    const auto logits = one_hot_frames(c.frame_class, B);
    std::vector<int32_t> ids{99};
    nar::pool_bpe_ctc(c.importance, logits.data(), B, T, c.window, c.blank, ids);
    EXPECT_EQ(ids, c.want);
  }
}

TEST(GraniteNarSteps, PoolBpeCtcEmitsNothingWithoutClassesFramesOrImportance) {
  const auto logits = one_hot_frames({1, 1, 1}, 2);
  const std::vector<float> importance{1, 1, 1};
  std::vector<int32_t> ids{7};
  for (auto [B, T, window] : {std::tuple{1, 3, 1}, {2, 0, 1}, {2, 3, 0}, {0, 3, 1}}) {
    ids = {7};
    nar::pool_bpe_ctc(importance, logits.data(), B, T, window, 0, ids);
    EXPECT_TRUE(ids.empty()) << B << " " << T << " " << window;
  }
  engine_test::LogCapture log;
  ids = {7};
  nar::pool_bpe_ctc({1, 1}, logits.data(), 2, 3, 1, 0, ids);
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "granite_nar BPE CTC: importance has 2 entries, need >= 3"));
}

TEST(GraniteNarSteps, SlotsAroundEveryTokenAndAtLeastEight) {
  const struct {
    std::vector<int32_t> ids;
    std::vector<int32_t> want;
  } cases[] = {
      {{}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{11, 12, 13}, {0, 11, 0, 12, 0, 13, 0, 0}},
      {{11, 12, 13, 14}, {0, 11, 0, 12, 0, 13, 0, 14, 0}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0, 10, 0}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> out{5};
    nar::expand_with_slots(c.ids, 0, out);
    EXPECT_EQ(out, c.want);
  }
  std::vector<int32_t> out;
  nar::expand_with_slots({4}, 9, out);
  EXPECT_EQ(out, (std::vector<int32_t>{9, 4, 9, 9, 9, 9, 9, 9}));
}

TEST(GraniteNarSteps, CollapseArgmaxFromTable) {
  constexpr int32_t kEot = 1;
  const struct {
    const char* name;
    std::vector<int> argmax;
    std::vector<int32_t> want;
  } cases[] = {
      {"merge_and_drop_end", {kEot, 12, 12, 40, kEot, kEot, 7, kEot}, {12, 40, 7}},
      // An end-of-text position between two equal tokens keeps both.
      {"end_separates", {12, kEot, 12}, {12, 12}},
      {"all_end", {kEot, kEot}, {}},
  };
  const int Vs = 48;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logits = one_hot_frames(c.argmax, Vs);
    std::vector<int32_t> ids{3};
    nar::collapse_argmax(logits.data(), Vs, static_cast<int>(c.argmax.size()), kEot, ids);
    EXPECT_EQ(ids, c.want);
  }
  // Ties go to the lowest class; one class is always class 0.
  const std::vector<float> tied{0.5f, 2.0f, 2.0f, 2.0f, 0.5f, 0.5f};
  std::vector<int32_t> ids;
  nar::collapse_argmax(tied.data(), 3, 2, kEot, ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{0}));
  const std::vector<float> single{3.0f, 4.0f};
  nar::collapse_argmax(single.data(), 1, 2, 5, ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{0}));
}

TEST(GraniteNarSteps, LayerIndicesNameBlocksAndPositionsBoundTheAudio) {
  for (auto [index, block] : {std::pair{1, 0}, {4, 3}, {0, 0}, {-1, 3}, {-4, 0}, {-5, -1}, {5, 4}}) {
    EXPECT_EQ(nar::capture_block(index, 4), block) << index;
  }
  nar::HParams hp;
  hp.prj_block_size = 15;
  hp.prj_downsample_rate = 5;
  hp.hop_length = 160;
  hp.sample_rate = 16000;
  hp.max_position_embeddings = 4096;
  // 3 rows a block of 15 stacked frames (20 ms each): (4096 − 256) / 3 = 1280 blocks of 300 ms.
  EXPECT_EQ(nar::max_audio_ms(hp), 384000);
  hp.max_position_embeddings = 256;
  EXPECT_EQ(nar::max_audio_ms(hp), 0);
  hp.max_position_embeddings = 4096;
  hp.prj_downsample_rate = 0;
  EXPECT_EQ(nar::max_audio_ms(hp), 0);
}

}  // namespace
}  // namespace engine_granite_nar_steps_test
