// Buffered streaming of a chunked_limited_with_rc RNN-T Parakeet through the engine's stream calls:
// the window menus and their refusals, when windows run and what they commit, each window against
// the numpy reference, and the same tokens however the audio is cut into pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/engine/parakeet/parakeet_support.h"
#include "tests/engine/parakeet/stream_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "transcribe.h"

namespace engine_parakeet_buffered_test {
namespace {

using parakeet_test::BufferedExt;
using parakeet_test::Loaded;

// Menus in 80 ms encoder frames: left 0, 2, 4; chunk 0, 1, 2; right 0, 1. The default window is
// (4, 2, 1): 2560 samples a chunk, 1280 of look-ahead.
std::string buffered(const std::string& extra, const char* head = "rnnt") {
  return R"({"head":")" + std::string(head) + R"(","norm":"layer_norm","type":"F32","d_model":64,"n_heads":4,
      "d_ff":128,"n_layers":2,"kernel":9,"channels":16,"mels":80,"vocab":24,"pred":32,"joint":48,
      "style":"chunked_limited_with_rc","context":[4,1],"chunk_menus":[[0,2,4],[0,1,2],[0,1]],"blank_bias":-0.3,
      "seed":12)" + extra + "}";
}

constexpr int64_t kChunk = 2560, kRight = 1280, kLeft = 5120;

TEST(ParakeetBuffered, WhichModelsStreamAndWhichWindows) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(parakeet_test::make_models(
      dir.path(), {{"rnnt", buffered("")},
                   {"tdt", buffered("", "tdt")},
                   {"no_chunk", buffered(R"(,"kv_override":{"stt.parakeet.encoder.att_chunk_chunk_choices":
                                            ["int32_array",[0]]})")}}));
  for (const auto& [name, streams] : {std::pair{"tdt", 0}, std::pair{"no_chunk", 0}, std::pair{"rnnt", 1}}) {
    Loaded l(dir.path() / (std::string(name) + ".gguf"));
    ASSERT_NE(l.session, nullptr) << name;
    EXPECT_EQ(l.streaming(), streams) << name;
    if (streams == 0) {
      EXPECT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_STATUS_NOT_IMPLEMENTED) << name;
    }
  }

  Loaded l(dir.path() / "rnnt.gguf");
  ASSERT_NE(l.session, nullptr);
  const char* invalid =
      " is invalid. Use -1 on any field to select the model default; otherwise the value must be 0 or a positive "
      "exact multiple of the 80 ms encoder frame.";
  struct Case {
    int32_t left_ms, chunk_ms, right_ms;
    transcribe_status expected;
    int32_t left, chunk, right;  // the window chosen
    std::string message;
  };
  const Case cases[] = {
      {-1, -1, -1, TRANSCRIBE_STATUS_OK, 4, 2, 1, ""},
      {0, 80, 0, TRANSCRIBE_STATUS_OK, 0, 1, 0, ""},
      {160, 160, -1, TRANSCRIBE_STATUS_OK, 2, 2, 1, ""},
      {-1, 500, -1, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0, 0, 0,
       std::string("parakeet buffered: requested (L, C, R)_ms = (-1, 500, -1)") + invalid},
      {-2, -1, -1, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0, 0, 0,
       std::string("parakeet buffered: requested (L, C, R)_ms = (-2, -1, -1)") + invalid},
      {-1, 240, -1, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0, 0, 0,
       "parakeet buffered: requested (L, C, R) = (4, 3, 1) encoder frames not in model menu. Allowed L=0,2,4, "
       "C=0,1,2, R=0,1,"},
      // On the menu, but a chunk of nothing would never advance.
      {-1, 0, -1, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.left_ms) + "/" + std::to_string(c.chunk_ms) + "/" + std::to_string(c.right_ms);
    engine_test::LogCapture log;
    BufferedExt ext;
    ext.left_ms = c.left_ms, ext.chunk_ms = c.chunk_ms, ext.right_ms = c.right_ms;
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = &ext;
    EXPECT_EQ(transcribe_stream_begin(l.session, nullptr, &sp), c.expected) << label;
    if (c.expected == TRANSCRIBE_STATUS_OK) {
      const auto& b = l.state().buffered;
      EXPECT_EQ(b.left, c.left) << label;
      EXPECT_EQ(b.chunk, c.chunk) << label;
      EXPECT_EQ(b.right, c.right) << label;
      EXPECT_EQ(b.chunk_samples, c.chunk * 1280) << label;
    } else if (c.message.empty()) {
      EXPECT_FALSE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet buffered")) << label;
    } else {
      EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, c.message)) << label;
    }
    transcribe_stream_reset(l.session);
  }

  // The other style's record, and one too short for its tag.
  parakeet_test::CacheAwareExt pkst;
  BufferedExt short_ext;
  short_ext.struct_size = 24;
  for (const auto& [ext, status] : {std::pair<void*, transcribe_status>{&pkst, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
                                    {&short_ext, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE}}) {
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = ext;
    EXPECT_EQ(transcribe_stream_begin(l.session, nullptr, &sp), status);
  }

  // Without look-ahead, a stream too short for one frame finishes with nothing to say.
  BufferedExt no_right;
  no_right.right_ms = 0;
  const std::vector<float> audio = parakeet_test::test_signal(100);
  const parakeet_test::Streamed s = parakeet_test::stream(l.session, audio, audio.size(), &no_right);
  EXPECT_TRUE(s.tokens.empty());
  EXPECT_EQ(s.last.is_final, 1);
  EXPECT_EQ(s.last.audio_ms, 6);
}

// With the joint's output weights zero a forced token comes ten times a frame (the symbol cap), so
// the tokens count the frames each window decoded.
TEST(ParakeetBuffered, ForcedTokensPinTheWindowsCountersAndTimes) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(parakeet_test::make_models(
      dir.path(), {{"token", buffered(R"(,"forced":1)")}, {"blank", buffered(R"(,"forced":"blank")")}}));
  const std::vector<float> audio = parakeet_test::test_signal(25900);
  constexpr size_t kPiece = 640;
  {
    Loaded l(dir.path() / "token.gguf");
    ASSERT_NE(l.session, nullptr);
    const auto& s = l.state();
    const auto& b = s.buffered;
    ASSERT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    int64_t fed = 0;
    for (size_t i = 0; i < audio.size(); i += kPiece) {
      const int n = static_cast<int>(std::min(kPiece, audio.size() - i));
      transcribe_stream_update u;
      transcribe_stream_update_init(&u);
      ASSERT_EQ(transcribe_stream_feed(l.session, audio.data() + i, n, &u), TRANSCRIBE_STATUS_OK);
      fed += n;
      // The first window waits for a chunk and its look-ahead, each later one for a chunk more.
      const int64_t windows = fed < kChunk + kRight ? 0 : 1 + (fed - kChunk - kRight) / kChunk;
      ASSERT_EQ(b.windows, windows) << fed;
      EXPECT_EQ(s.frame_offset, 2 * windows) << fed;
      EXPECT_EQ(s.committed_tokens, 10 * s.frame_offset) << fed;
      EXPECT_EQ(transcribe_n_tokens(l.session), s.committed_tokens) << fed;
      EXPECT_EQ(u.committed_ms, 80 * s.frame_offset) << fed;
      EXPECT_EQ(u.audio_ms, fed / 16) << fed;
      EXPECT_EQ(u.lag_ms, u.audio_ms - u.committed_ms) << fed;
      // Only what a later window can still reach is kept.
      EXPECT_LE(static_cast<int64_t>(s.audio.size()), kLeft + 2 * kChunk + 2 * kRight + static_cast<int64_t>(kPiece))
          << fed;
    }
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    ASSERT_EQ(transcribe_stream_finalize(l.session, &u), TRANSCRIBE_STATUS_OK);
    const int64_t audio_ms = 25900 / 16;
    EXPECT_EQ(u.committed_ms, audio_ms);
    EXPECT_EQ(u.lag_ms, 0);
    const auto tokens = parakeet_test::result_tokens(l.session);
    ASSERT_EQ(static_cast<int>(tokens.size()), 10 * s.frame_offset);
    EXPECT_EQ(s.committed_tokens, static_cast<int32_t>(tokens.size()));
    // The last window decodes its look-ahead padding too; times past the audio are cut to it.
    ASSERT_GT(80 * s.frame_offset, audio_ms);
    for (size_t i = 0; i < tokens.size(); ++i) {
      const int64_t frame = static_cast<int64_t>(i / 10);
      const int64_t end = std::min(80 * (frame + 1), audio_ms);
      EXPECT_EQ(tokens[i], (parakeet_test::TokenTimes{1, std::min(80 * frame, end), end})) << i;
    }

    // Shorter than a first window: finalize encodes it with a look-ahead of zeros and decodes every
    // frame that holds audio (2000 + 1280 samples make two).
    const std::vector<float> brief(audio.begin(), audio.begin() + 2000);
    const parakeet_test::Streamed short_stream = parakeet_test::stream(l.session, brief, brief.size());
    EXPECT_EQ(b.windows, 1);
    ASSERT_EQ(short_stream.tokens.size(), 20u);
    EXPECT_EQ(short_stream.tokens.back(), (parakeet_test::TokenTimes{1, 80, 125}));
  }
  {
    Loaded l(dir.path() / "blank.gguf");
    ASSERT_NE(l.session, nullptr);
    const parakeet_test::Streamed s = parakeet_test::stream(l.session, audio, kPiece);
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_EQ(s.text, "");
    EXPECT_EQ(l.state().committed_tokens, 0);
    EXPECT_GT(l.state().buffered.windows, 0);
  }
}

// Each window as the engine encoded it (its own features, the chunk mask, the padding frames kept
// out of the convolutions) against the numpy encoder, and the tokens of the frames decoded.
TEST(ParakeetBuffered, WindowsMatchTheReference) {
  vorsaline::testing::TempDir dir;
  const auto path = parakeet_test::make_model(dir.path(), "buffered", buffered(""));
  Loaded l(path);
  ASSERT_NE(l.session, nullptr);
  const auto& s = l.state();
  const auto& b = s.buffered;
  const std::vector<float> audio = parakeet_test::test_signal(24500);
  ASSERT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
  std::vector<float> features, frames;
  std::string plan;
  size_t at = 0;
  auto record = [&](bool final) {
    const int64_t n = b.carry + b.take + b.context;
    const auto q = static_cast<int>(s.features.size() / 80);
    const int valid = static_cast<int>(n / 1280);
    const int usable = std::min(s.encoder_frames, valid);
    const int skip = static_cast<int>(b.context / 1280);
    const int count = final ? usable - skip : std::min(usable - skip, static_cast<int>(b.take / 1280));
    plan += std::to_string(q) + "," + std::to_string(b.left) + "," + std::to_string(b.chunk) + "," +
            std::to_string(b.right) + "," + std::to_string(valid) + "," + std::to_string(skip) + "," +
            std::to_string(count) + " ";
    features.insert(features.end(), s.features.begin(), s.features.end());
    frames.insert(frames.end(), s.encoder_out.begin(), s.encoder_out.end());
    // The window holds the stream's samples (zeros past its end), however little is kept.
    const int64_t first = b.consumed + (final ? kRight : 0) - n;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t k = first + i;
      const float want = k >= 0 && k < static_cast<int64_t>(audio.size()) ? audio[static_cast<size_t>(k)] : 0.0f;
      ASSERT_EQ(s.window_audio[static_cast<size_t>(i)], want) << "window " << b.windows << ", sample " << i;
    }
  };
  for (size_t piece = kChunk + kRight; at + piece <= audio.size(); at += piece, piece = kChunk) {
    ASSERT_EQ(transcribe_stream_feed(l.session, audio.data() + at, static_cast<int>(piece), nullptr),
              TRANSCRIBE_STATUS_OK);
    record(false);
  }
  ASSERT_EQ(b.windows, 9);
  ASSERT_EQ(transcribe_stream_feed(l.session, audio.data() + at, static_cast<int>(audio.size() - at), nullptr),
            TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_stream_finalize(l.session, nullptr), TRANSCRIBE_STATUS_OK);
  record(true);
  // The last window reaches back past the left context into the chunk decoded before it.
  EXPECT_GT(b.context, kLeft);

  parakeet_test::Reference ref;
  ASSERT_TRUE(parakeet_test::run_buffered_reference(path, features, plan, ref));
  ASSERT_EQ(ref.frames * ref.d_model, static_cast<int>(frames.size()));
  EXPECT_LE(parakeet_test::relative_difference(frames, ref.encoder), 1e-3);
  std::vector<int> tokens;
  for (const auto& d : s.decoded) tokens.insert(tokens.end(), {d.token, d.frame, d.duration});
  ASSERT_GE(tokens.size(), 9u);
  EXPECT_EQ(tokens, ref.tokens);
}

TEST(ParakeetBuffered, TheSameTokensWhateverThePieces) {
  vorsaline::testing::TempDir dir;
  parakeet_test::for_each_weight_type(buffered(""), [&](const std::string& type, const std::string& config) {
    Loaded l(parakeet_test::make_model(dir.path(), "buffered_" + type, config));
    ASSERT_NE(l.session, nullptr);
    const std::vector<float> audio = parakeet_test::test_signal(56000);
    const parakeet_test::Streamed whole = parakeet_test::stream(l.session, audio, audio.size());
    ASSERT_GE(whole.tokens.size(), 3u);
    EXPECT_EQ(whole.last.audio_ms, 3500);
    parakeet_test::expect_pieces_match(l.session, audio, whole);
  });
}

}  // namespace
}  // namespace engine_parakeet_buffered_test
