// GigaAM runs on forced heads (zero weights, one class biased), whose output is known whatever the
// encoder computes: the CTC collapse, the RNN-T blank search and its 10-symbol cap, token texts and
// times, the leading-space rule, the long-audio warning, abort and bad input; and the host front end.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gigaam/frontend.h"
#include "gigaam/model.h"
#include "tests/engine/gigaam/gigaam_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_gigaam_run_test {
namespace {

using engine_test::test_signal;
using gigaam_test::config;

// Token 4 opens with two spaces, token 5 with one.
const char* kPieces = R"("pieces":["a","b","c","d","\u2581\u2581x","\u2581hi","e","f","g","h","i","j","k","l","m","n","o","p","q","r"])";

// Owns one model and the session made from it. The destructor also runs when a fatal assertion
// leaves the test early, and it frees the session before the model it was created on. The pointers
// have a single owner, so pass a Loaded by reference, as open does.
struct Loaded {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
};

// Fills the caller's Loaded instead of returning one, since gtest's fatal assertions need a
// function that returns void. A model that loaded before the session failed is then still freed by
// the caller.
void open(const std::filesystem::path& path, Loaded& l) {
  ASSERT_EQ(gigaam_test::load(path, &l.model), TRANSCRIBE_STATUS_OK);
  l.session = gigaam_test::session_of(l.model);
  ASSERT_NE(l.session, nullptr);
}

std::vector<transcribe_token> tokens_of(transcribe_session* s) {
  std::vector<transcribe_token> out;
  for (int i = 0; i < transcribe_n_tokens(s); ++i) {
    transcribe_token t{};
    // The size is set before the call, so that the library can tell which layout of the struct the
    // caller has.
    t.struct_size = sizeof t;
    transcribe_get_token(s, i, &t);
    out.push_back(t);
  }
  return out;
}

// With the head's weights at zero and one class biased, the expected tokens follow from the frame
// count alone, so every count and time in the table can be worked out by hand.
TEST(GigaamForced, HeadsDecodeTheBiasedClass) {
  const struct {
    const char* name;
    std::string config;
    // Each of the two subsampling stages turns n frames into (n - 1) / 2 + 1, so 99 become 50 and
    // then 25, and 10 symbols a frame make 250 tokens. With a hop of 320 there are (16000 - 320) /
    // 320 + 1 = 50 mel frames, then 25, then 13, which gives 130.
    size_t tokens;       // 1 s of audio: 99 mel frames, 25 encoder frames
    // The blank cases hold -1, which is never compared because they have no tokens.
    int id;              // every token's id
    // Null skips the text checks, for the cases that repeat one token many times.
    const char* text;    // the full text
    // Keeps every leading space; the full text drops one.
    const char* raw;     // the raw text
    int64_t frame_ms;    // hop x 4 at 16 kHz
  } cases[] = {
      {"ctc_blank", config("ctc", R"("forced":"blank")"), 0, -1, "", "", 40},
      // One class everywhere collapses to one token at frame 0; one leading space goes.
      {"ctc_token", config("ctc", std::string(R"("forced":5,)") + kPieces), 1, 5, "hi", " hi", 40},
      // Of two leading spaces, one stays.
      {"ctc_two_spaces", config("ctc", std::string(R"("forced":4,)") + kPieces), 1, 4, " x", "  x", 40},
      {"rnnt_blank", config("rnnt", R"("forced":"blank")"), 0, -1, "", "", 40},
      // A joint that never answers blank: 10 symbols at every frame.
      {"rnnt_token", config("rnnt", std::string(R"("forced":5,)") + kPieces), 250, 5, nullptr, nullptr, 40},
      // Token times follow the hop: 320 samples a mel frame make 80 ms encoder frames.
      {"rnnt_hop_320", config("rnnt", R"("forced":7,"hop":320)"), 130, 7, nullptr, nullptr, 80},
  };
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> specs;
  for (const auto& c : cases) specs.emplace_back(c.name, c.config);
  ASSERT_TRUE(gigaam_test::make_models(dir.path(), specs));
  const std::vector<float> audio = test_signal(16000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    open(dir / (std::string(c.name) + ".gguf"), l);
    ASSERT_EQ(transcribe_run(l.session, audio.data(), static_cast<int>(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(l.session->result_valid);
    const auto tokens = tokens_of(l.session);
    ASSERT_EQ(tokens.size(), c.tokens);
    for (size_t i = 0; i < tokens.size(); ++i) {
      // The RNN-T cases emit 10 tokens a frame, so token 249 belongs to frame 24 and, at 40 ms a
      // frame, runs from 960 to 1000 ms. The single CTC token covers frame 0 alone, although its
      // class wins at every frame.
      const int64_t frame = c.tokens > 1 ? static_cast<int64_t>(i / 10) : 0;
      EXPECT_EQ(tokens[i].id, c.id);
      EXPECT_EQ(tokens[i].t0_ms, frame * c.frame_ms) << i;
      EXPECT_EQ(tokens[i].t1_ms, (frame + 1) * c.frame_ms) << i;
      EXPECT_EQ(tokens[i].word, -1);
      EXPECT_FLOAT_EQ(tokens[i].confidence, 0.0f);
    }
    if (c.text != nullptr) {
      EXPECT_STREQ(transcribe_full_text(l.session), c.text);
      EXPECT_STREQ(transcribe_raw_text(l.session), c.raw);
      if (!tokens.empty()) {
        // A token's own text keeps the U+2581 marks of its piece, where the raw text has spaces.
        EXPECT_STREQ(tokens[0].text, c.id == 5 ? "\xE2\x96\x81hi" : "\xE2\x96\x81\xE2\x96\x81x");
      }
    }
  }
}

TEST(GigaamForced, LongAudioIsWarnedAboutAndStillTranscribed) {
  vorsaline::testing::TempDir dir;
  Loaded l;
  open(gigaam_test::make_model(dir.path(), "long", config("ctc", std::string(R"("forced":5,)") + kPieces)), l);
  // Exactly 25 s and one second more: the limit itself must not warn.
  const std::vector<float> at_limit(25 * 16000, 0.01f), over(26 * 16000, 0.01f);
  engine_test::LogCapture log;
  // This run has to come before the longer one, whose warning would otherwise already be in the
  // log.
  ASSERT_EQ(transcribe_run(l.session, at_limit.data(), static_cast<int>(at_limit.size()), nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_FALSE(log.has(TRANSCRIBE_LOG_WARN, "gigaam run: audio is"));
  ASSERT_EQ(transcribe_run(l.session, over.data(), static_cast<int>(over.size()), nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_WARN,
                            "gigaam run: audio is 26.0 s, beyond the ~25 s window this model was trained on; "
                            "transcription may be degraded. Split long audio into <=25 s segments. See "
                            "transcribe_capabilities.max_audio_ms."));
  EXPECT_STREQ(transcribe_full_text(l.session), "hi");
}

// The order of the runs matters: the last good run leaves a known feature buffer, which the
// aborted run must not touch.
TEST(GigaamRun, BadInputAndAbortGetAStatus) {
  vorsaline::testing::TempDir dir;
  Loaded l;
  open(gigaam_test::make_model(dir.path(), "input", config("ctc")), l);
  const std::vector<float> audio = test_signal(16000);
  EXPECT_EQ(transcribe_run(l.session, audio.data(), 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(l.session, nullptr, 100, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  // One sample short of the 320-sample window, so not even one frame fits.
  EXPECT_EQ(transcribe_run(l.session, audio.data(), 319, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(l.session, audio.data(), 320, nullptr), TRANSCRIBE_STATUS_OK);  // one frame
  // Asks for an abort at every call and stays installed on the session, so no normal run can
  // follow it.
  l.session->abort_callback = [](void*) { return 1; };
  EXPECT_EQ(transcribe_run(l.session, audio.data(), static_cast<int>(audio.size()), nullptr), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(l.session->aborted);
  // Still the 16 mels by 1 frame of the 320-sample run. Computing features for the full second
  // would have left 16 x 99 = 1584 values.
  EXPECT_EQ(static_cast<const transcribe::gigaam::GigaamSession*>(l.session)->features.size(), 16u * 1u)
      << "the front end must not have run";
}

// Calls the host front end directly, without a session. It returns 0 on success and 1 for input it
// refuses.
TEST(GigaamFrontend, FramesSilenceAndThreads) {
  vorsaline::testing::TempDir dir;
  Loaded l;
  open(gigaam_test::make_model(dir.path(), "frontend", config("ctc")), l);
  const auto& fe = static_cast<const transcribe::gigaam::GigaamModel*>(l.model)->host_frontend;
  std::vector<float> out;
  int frames = 0;
  const std::vector<float> silence(16000, 0.0f), speech = test_signal(16000 * 3);
  ASSERT_EQ(transcribe::gigaam::compute_log_mel(fe, silence.data(), 16000, out, frames, 1), 0);
  EXPECT_EQ(frames, 99);  // (16000 - 320) / 160 + 1
  // Silence has no power in any mel band, so every value is the logarithm of the 1e-9 floor, about
  // -20.72.
  for (float v : out) ASSERT_FLOAT_EQ(v, static_cast<float>(std::log(1e-9)));
  EXPECT_EQ(transcribe::gigaam::compute_log_mel(fe, silence.data(), 319, out, frames, 1), 1);
  EXPECT_EQ(transcribe::gigaam::compute_log_mel(fe, nullptr, 16000, out, frames, 1), 1);
  std::vector<float> one, many;
  ASSERT_EQ(transcribe::gigaam::compute_log_mel(fe, speech.data(), static_cast<int64_t>(speech.size()), one, frames, 1), 0);
  // Three seconds give (48000 - 320) / 160 + 1 = 299 frames, which four threads cannot share
  // equally. The comparison below is exact, so a frame's values must not depend on how the work is
  // divided.
  ASSERT_EQ(transcribe::gigaam::compute_log_mel(fe, speech.data(), static_cast<int64_t>(speech.size()), many, frames, 4), 0);
  EXPECT_EQ(one, many);
}

}  // namespace
}  // namespace engine_gigaam_run_test
