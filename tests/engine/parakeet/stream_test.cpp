// Cache-aware streaming of a chunked RNN-T Parakeet through the engine's stream calls: which
// models say they stream, contexts refused before any chunk, the same tokens however the audio is
// cut into pieces, and what each feed commits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/threads.h"
#include "tests/engine/parakeet/parakeet_support.h"
#include "tests/engine/parakeet/stream_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/process_threads.h"
#include "tests/support/temp_dir.h"
#include "transcribe.h"

namespace engine_parakeet_stream_test {
namespace {

std::string chunked(const std::string& extra, const char* head = "rnnt") {
  return R"({"head":")" + std::string(head) + R"(","norm":"layer_norm","type":"F32","d_model":64,"n_heads":4,"d_ff":128,"n_layers":2,
      "kernel":9,"channels":16,"mels":80,"vocab":24,"pred":32,"joint":48,"style":"chunked_limited",
      "conv_context":[8,0],"blank_bias":-0.5,"seed":8)" +
         extra + "}";
}
const char* kNoNormalize = R"("kv_override":{"stt.frontend.normalize":["string","none"]})";

using parakeet_test::Loaded;
using vorsaline::testing::process_threads;

TEST(ParakeetStream, OnlyModelsThatCanStreamSayThatTheyDo) {
  vorsaline::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string config;
    int streaming;
  };
  const Case cases[] = {
      {"streams", chunked(std::string(R"(,"context":[4,1],)") + kNoNormalize), 1},
      // Features normalised over whatever audio is buffered would depend on the feed sizes.
      {"per_feature", chunked(R"(,"context":[4,1])"), 0},
      {"tdt", chunked(std::string(R"(,"context":[4,1],)") + kNoNormalize, "tdt"), 0},
      // No right context: no chunk would ever have new frames.
      {"no_right", chunked(std::string(R"(,"context":[4,-1],)") + kNoNormalize), 0},
  };
  std::vector<std::pair<std::string, std::string>> models;
  for (const Case& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(parakeet_test::make_models(dir.path(), models));
  for (const Case& c : cases) {
    Loaded l(dir.path() / (std::string(c.name) + ".gguf"));
    ASSERT_NE(l.session, nullptr) << c.name;
    EXPECT_EQ(l.streaming(), c.streaming) << c.name;
    if (c.streaming == 0) {
      EXPECT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_STATUS_NOT_IMPLEMENTED) << c.name;
    }
  }
}

// The training menu is (4, 1), then (0, 3) and (4, 0).
TEST(ParakeetStream, ContextsFromTheMenuAndTheOnesRefused) {
  vorsaline::testing::TempDir dir;
  const auto path = parakeet_test::make_model(
      dir.path(), "menu",
      chunked(R"(,"context":[4,1],"kv_override":{"stt.frontend.normalize":["string","none"],
              "stt.parakeet.encoder.att_context_size_choices":["int32_array",[4,1,0,3,4,0]]})"));
  Loaded l(path);
  ASSERT_NE(l.session, nullptr);
  struct Case {
    int32_t right;
    transcribe_status expected;
    const char* message;
  };
  const Case cases[] = {
      {-1, TRANSCRIBE_STATUS_OK, nullptr},
      {0, TRANSCRIBE_STATUS_OK, nullptr},
      // No left context: the caches would hold nothing and the stream would never see its past.
      {3, TRANSCRIBE_STATUS_NOT_IMPLEMENTED, nullptr},
      {2, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
       "parakeet: requested att_context_right=2 not in model's training menu; available: 1 3 0 "},
      {-2, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
       "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
       "model's training menu"},
  };
  for (const Case& c : cases) {
    engine_test::LogCapture log;
    parakeet_test::CacheAwareExt ext;
    ext.att_context_right = c.right;
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = &ext;
    EXPECT_EQ(transcribe_stream_begin(l.session, nullptr, &sp), c.expected) << c.right;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.right;
    }
    if (c.expected == TRANSCRIBE_STATUS_OK) {
      // Less than a first chunk and its look-ahead: nothing is encoded yet.
      const std::vector<float> audio = parakeet_test::test_signal(800);
      transcribe_stream_update u;
      transcribe_stream_update_init(&u);
      EXPECT_EQ(transcribe_stream_feed(l.session, audio.data(), 800, &u), TRANSCRIBE_STATUS_OK);
      EXPECT_EQ(u.text_changed, 0);
      EXPECT_EQ(u.audio_ms, 50);
      EXPECT_EQ(u.lag_ms, u.audio_ms);
      transcribe_stream_update_init(&u);
      EXPECT_EQ(transcribe_stream_finalize(l.session, &u), TRANSCRIBE_STATUS_OK);
      EXPECT_EQ(u.is_final, 1);
      EXPECT_EQ(u.lag_ms, 0);
    }
  }
}

TEST(ParakeetStream, TheSameTokensWhateverThePieces) {
  vorsaline::testing::TempDir dir;
  const std::string streams = chunked(std::string(R"(,"context":[4,1],)") + kNoNormalize);
  parakeet_test::for_each_weight_type(streams, [&](const std::string& type, const std::string& config) {
    Loaded l(parakeet_test::make_model(dir.path(), "stream_" + type, config));
    ASSERT_NE(l.session, nullptr);
    ASSERT_EQ(l.streaming(), 1);
    const std::vector<float> audio = parakeet_test::test_signal(56000);
    const parakeet_test::Streamed whole = parakeet_test::stream(l.session, audio, audio.size());
    ASSERT_GE(whole.tokens.size(), 3u);
    EXPECT_EQ(whole.last.is_final, 1);
    EXPECT_EQ(whole.last.lag_ms, 0);
    EXPECT_EQ(whole.last.audio_ms, 3500);
    parakeet_test::expect_pieces_match(l.session, audio, whole);
  });
}

// With the joint's output weights zero, its bias alone picks the class: a forced token comes ten
// times a frame (the symbol cap), a forced blank never lets one through.
TEST(ParakeetStream, ForcedTokensPinTheCountersAndTimes) {
  vorsaline::testing::TempDir dir;
  const std::string extra = std::string(R"(,"context":[4,1],)") + kNoNormalize;
  ASSERT_TRUE(parakeet_test::make_models(
      dir.path(), {{"token", chunked(extra + R"(,"forced":1)")}, {"blank", chunked(extra + R"(,"forced":"blank")")}}));
  const std::vector<float> audio = parakeet_test::test_signal(16000);
  {
    Loaded l(dir.path() / "token.gguf");
    ASSERT_NE(l.session, nullptr);
    const auto& s = l.state();
    ASSERT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    int64_t last_committed = 0;
    for (size_t i = 0; i < audio.size(); i += 1000) {
      transcribe_stream_update u;
      transcribe_stream_update_init(&u);
      ASSERT_EQ(transcribe_stream_feed(l.session, audio.data() + i, 1000, &u), TRANSCRIBE_STATUS_OK);
      EXPECT_EQ(s.committed_tokens, 10 * s.frame_offset) << i;
      EXPECT_EQ(transcribe_n_tokens(l.session), s.committed_tokens) << i;
      EXPECT_EQ(u.committed_ms, 10 * s.consumed_mel_frames) << i;
      EXPECT_EQ(u.lag_ms, u.audio_ms - u.committed_ms) << i;
      EXPECT_GE(u.committed_ms, last_committed) << i;
      last_committed = u.committed_ms;
    }
    ASSERT_GT(s.frame_offset, 0);
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    ASSERT_EQ(transcribe_stream_finalize(l.session, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.committed_ms, 1000);
    const auto tokens = parakeet_test::result_tokens(l.session);
    ASSERT_EQ(static_cast<int>(tokens.size()), 10 * s.frame_offset);
    EXPECT_EQ(s.committed_tokens, static_cast<int32_t>(tokens.size()));
    for (size_t i = 0; i < tokens.size(); ++i) {
      const int64_t frame = static_cast<int64_t>(i / 10);
      EXPECT_EQ(tokens[i], (parakeet_test::TokenTimes{1, 80 * frame, 80 * (frame + 1)})) << i;
    }
    // The last chunk's frames reach past the audio, and their times stay as the frames say.
    EXPECT_GT(tokens.back().t1, 1000);
  }
  {
    Loaded l(dir.path() / "blank.gguf");
    ASSERT_NE(l.session, nullptr);
    const parakeet_test::Streamed s = parakeet_test::stream(l.session, audio, 1600);
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_EQ(s.text, "");
    EXPECT_EQ(s.last.stable_changed, 0);
    EXPECT_EQ(l.state().committed_tokens, 0);
    EXPECT_GT(l.state().frame_offset, 0);
  }
}

// A session's streams compute on one pool of workers, kept past a stream's end and a reset, which
// ends when the session is freed (here mid-stream).
TEST(ParakeetStream, OnePoolOfWorkersForTheSessionsStreams) {
  vorsaline::testing::TempDir dir;
  const auto path =
      parakeet_test::make_model(dir.path(), "stream", chunked(std::string(R"(,"context":[4,1],)") + kNoNormalize));
  const std::vector<float> audio = parakeet_test::test_signal(32000);
  const int workers = std::min(8, transcribe::hardware_threads()) - 1;
  const int before = process_threads();
  // Begins a stream and feeds the audio in 20 ms packets; the pool's workers after the first chunk
  // and after the last packet.
  auto feed = [&](transcribe_session* s) {
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    EXPECT_EQ(transcribe_stream_begin(s, nullptr, &sp), TRANSCRIBE_STATUS_OK);
    int after_first = -1;
    for (size_t i = 0; i + 320 <= audio.size(); i += 320) {
      EXPECT_EQ(transcribe_stream_feed(s, audio.data() + i, 320, nullptr), TRANSCRIBE_STATUS_OK);
      const auto& state = *static_cast<const transcribe::parakeet::ParakeetSession*>(s);
      if (after_first < 0 && state.chunk_counter > 0) after_first = process_threads(before + workers) - before;
    }
    EXPECT_GT(static_cast<const transcribe::parakeet::ParakeetSession*>(s)->chunk_counter, 3);
    return std::pair{after_first, process_threads(before + workers) - before};
  };
  {
    Loaded l(path);
    ASSERT_NE(l.session, nullptr);
    EXPECT_EQ(feed(l.session), std::pair(workers, workers));
    EXPECT_EQ(transcribe_stream_finalize(l.session, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(process_threads(before + workers), before + workers);
    EXPECT_EQ(feed(l.session), std::pair(workers, workers));
    transcribe_stream_reset(l.session);
    EXPECT_EQ(process_threads(before + workers), before + workers);
    EXPECT_EQ(feed(l.session), std::pair(workers, workers));
  }
  EXPECT_EQ(process_threads(before), before);
}

}  // namespace
}  // namespace engine_parakeet_stream_test
