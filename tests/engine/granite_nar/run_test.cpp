// Granite Speech NAR runs on forced models, whose first token and decoder mapping are known: the
// transcript and its one segment, the empty text of a blank BPE CTC, of a one-block encoder and of
// a model without a BPE head, the context limit, and the core's refusals of the requests this
// family cannot serve.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "granite_nar/model.h"
#include "tests/engine/granite_nar/nar_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_granite_nar_run_test {
namespace {

using granite_nar_test::forced;

const std::string kBlank = "\xC4\xA0";

transcribe_run_params params(int32_t task = 0, int32_t timestamps = 0) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.task = task;
  p.timestamps = timestamps;
  return p;
}

transcribe_status run(const granite_nar_test::Loaded& l, const std::vector<float>& audio,
                      const transcribe_run_params& p = params()) {
  return transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), &p);
}

class GraniteNarForced : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vorsaline::testing::TempDir();
    ASSERT_TRUE(granite_nar_test::make_models(
        dir_->path(), {{"world", forced(granite_nar_test::kHello, {{"hello", kBlank + "world"}})},
                       {"blank", forced(-1, {{"hello", kBlank + "world"}})},
                       {"one_block", forced(granite_nar_test::kHello, {}, R"("layers":1,"indices":[1])")},
                       {"no_bpe", granite_nar_test::config(R"("bpe":false)")}}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path path(const char* name) { return *dir_ / (std::string(name) + ".gguf"); }
  static vorsaline::testing::TempDir* dir_;
};

vorsaline::testing::TempDir* GraniteNarForced::dir_ = nullptr;

void expect_one_segment(const granite_nar_test::Loaded& l, const std::string& text, int64_t t1_ms) {
  EXPECT_STREQ(transcribe_full_text(l.session.get()), text.c_str());
  EXPECT_EQ(l.s().raw_text, text);
  EXPECT_EQ(l.s().timestamp_kind, 0);
  EXPECT_TRUE(l.s().result_valid);
  ASSERT_EQ(l.s().segments.size(), 1u);
  EXPECT_EQ(l.s().segments[0].text, text);
  EXPECT_EQ(l.s().segments[0].t0_ms, 0);
  EXPECT_EQ(l.s().segments[0].t1_ms, t1_ms);
  EXPECT_TRUE(l.s().words.empty());
}

TEST_F(GraniteNarForced, TheDecoderRewritesTheFirstTokensInOnePass) {
  granite_nar_test::Loaded l = granite_nar_test::open(path("world"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(run(l, engine_test::test_signal(24000)), TRANSCRIBE_STATUS_OK);
  // The BPE CTC says "hello" in every window (one token after the merge); the decoder turns the
  // slot holding it into " world" and leaves the end-of-text slots alone.
  expect_one_segment(l, " world", 1500);
  const int T = l.s().T;
  EXPECT_EQ(l.s().n_audio, std::min((T + 5) / 6 * 2, T / 3));
  // A second run replaces the first's result.
  ASSERT_EQ(run(l, engine_test::test_signal(8000)), TRANSCRIBE_STATUS_OK);
  expect_one_segment(l, " world", 500);
}

TEST_F(GraniteNarForced, NoBpeEvidenceGivesEmptyText) {
  for (const char* name : {"blank", "one_block", "no_bpe"}) {
    SCOPED_TRACE(name);
    granite_nar_test::Loaded l = granite_nar_test::open(path(name));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(run(l, engine_test::test_signal(16000)), TRANSCRIBE_STATUS_OK);
    expect_one_segment(l, "", 1000);
  }
  // One block never computes the character CTC; without a head there are no BPE logits.
  granite_nar_test::Loaded one = granite_nar_test::open(path("one_block"));
  ASSERT_EQ(run(one, engine_test::test_signal(16000)), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(one.s().ctc_logits.empty());
  granite_nar_test::Loaded no_bpe = granite_nar_test::open(path("no_bpe"));
  ASSERT_EQ(run(no_bpe, engine_test::test_signal(16000)), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(no_bpe.s().bpe_logits.empty());
}

TEST_F(GraniteNarForced, TheSessionContextBoundsAudioAndText) {
  const auto audio = engine_test::test_signal(16000);
  granite_nar_test::Loaded probe = granite_nar_test::open(path("world"));
  ASSERT_EQ(run(probe, audio), TRANSCRIBE_STATUS_OK);
  const int A = probe.s().n_audio, need = A + 8;
  granite_nar_test::Loaded fits = granite_nar_test::open(path("world"), need);
  EXPECT_EQ(run(fits, audio), TRANSCRIBE_STATUS_OK);
  granite_nar_test::Loaded tight = granite_nar_test::open(path("world"), need - 1);
  engine_test::LogCapture log;
  EXPECT_EQ(run(tight, audio), TRANSCRIBE_STATUS_INPUT_TOO_LONG);
  const std::string message = "granite_nar run: input too long \xE2\x80\x94 " + std::to_string(A) + " audio + 8 text tokens exceed the " +
                              std::to_string(need - 1) +
                              "-token context. Shorten audio or see transcribe_capabilities.max_audio_ms.";
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, message.c_str()));
}

TEST_F(GraniteNarForced, TheCoreRefusesWhatTheFamilyCannotServe) {
  granite_nar_test::Loaded l = granite_nar_test::open(path("world"));
  const auto audio = engine_test::test_signal(8000);
  EXPECT_EQ(run(l, audio, params(0, TRANSCRIBE_TIMESTAMPS_WORD)), TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS);
  EXPECT_EQ(run(l, audio, params(1)), TRANSCRIBE_STATUS_UNSUPPORTED_TASK);
  EXPECT_EQ(transcribe_run(l.session.get(), nullptr, 10, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_OK);
}

}  // namespace
}  // namespace engine_granite_nar_run_test
