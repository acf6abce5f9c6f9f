// Sessions and runs on the toy family: parameter checks, the common run checks and warnings, the
// result getters, the compute state released after every run, and contained exceptions.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/toy_family.h"
#include "tests/support/fixtures.h"

namespace engine_core_session_test {
namespace {

using engine_test::frames_for;
using engine_test::LogCapture;

// Loads a fresh toy model and opens a session on it for each test, so a test may edit the model's
// capabilities, features or variant without affecting the next one. The log capture is a member,
// so it is in place before SetUp runs and still there during TearDown.
class SessionTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body but still call TearDown, which then passes
  // on whatever the two pointers hold; they start as null for that case.
  void SetUp() override {
    ASSERT_EQ(engine_test::load_toy(vorsaline::testing::fixture_path("engine/toy.gguf").string(), &model_), 0);
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    p.n_threads = 1;  // the toy graphs are tiny
    ASSERT_EQ(transcribe_session_init(model_, &p, &session_), 0);
  }
  // The session goes first because it refers to the model.
  void TearDown() override {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  // Passes the samples with their count. An empty vector becomes a count of 0, which
  // transcribe_run refuses with 1, and a null p asks for the default parameters.
  transcribe_status run(const std::vector<float>& samples, const transcribe_run_params* p = nullptr) {
    return transcribe_run(session_, samples.data(), static_cast<int>(samples.size()), p);
  }
  static transcribe_run_params defaults() {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    return p;
  }
  LogCapture capture_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

TEST_F(SessionTest, SessionParamsAreChecked) {
  // A size of 15 is too short and gives 14, while 16 is accepted. kv_type is accepted at 0 and 2
  // and refused at -1 and 3; negative thread and context counts are refused with 1.
  const struct {
    uint64_t size;
    int n_threads, kv_type, n_ctx;
    int want;
  } cases[] = {
      {24, 0, 0, 0, 0},  {24, 4, 2, 512, 0}, {15, 0, 0, 0, 14}, {24, -1, 0, 0, 1},
      {24, 0, 3, 0, 1},  {24, 0, -1, 0, 1},  {24, 0, 0, -5, 1}, {16, 0, 0, -5, 0},  // n_ctx lies beyond 16 bytes
  };
  for (const auto& c : cases) {
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    p.struct_size = c.size;
    p.n_threads = c.n_threads;
    p.kv_type = c.kv_type;
    p.n_ctx = c.n_ctx;
    // A non-null marker that is not dereferenced. It shows that a refused init overwrites the
    // caller's pointer with null, so a caller cannot go on to free a stale handle.
    transcribe_session* s = reinterpret_cast<transcribe_session*>(0x1);
    EXPECT_EQ(transcribe_session_init(model_, &p, &s), c.want) << c.size << " " << c.n_threads << " " << c.kv_type;
    if (c.want == 0) {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->n_threads, c.n_threads);
      // n_ctx takes bytes 16 to 19, so a record must be at least 20 bytes long for it to be read.
      // The 16-byte row holds -5 there and still ends with 0.
      EXPECT_EQ(s->n_ctx, c.size >= 20 ? c.n_ctx : 0);
      transcribe_session_free(s);
    } else {
      EXPECT_EQ(s, nullptr);
    }
  }
  transcribe_session* none = reinterpret_cast<transcribe_session*>(0x1);
  EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &none), 1);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(transcribe_session_init(model_, nullptr, nullptr), 1);
}

// The frames collapse the way CTC output does: the repeated 1 counts once and 0 yields nothing, so
// 0, 1, 1, 0, 2 leaves tokens 1 and 2. The getters are then read against that one result.
TEST_F(SessionTest, RunFillsTheResultThroughTheGraph) {
  // blank, hello, hello (repeat), blank, world
  ASSERT_EQ(run(frames_for({0, 1, 1, 0, 2})), 0);
  EXPECT_STREQ(transcribe_full_text(session_), "hello world");
  // The raw text joins the token pieces as they are; the space appears in the full text alone.
  EXPECT_STREQ(transcribe_raw_text(session_), "helloworld");
  EXPECT_STREQ(transcribe_detected_language(session_), "en");
  // The request was the default, 1, yet the result reports 3, the word kind. Callers should read
  // the kind from the result and not from what they asked for.
  EXPECT_EQ(transcribe_returned_timestamp_kind(session_), 3);
  ASSERT_EQ(transcribe_n_tokens(session_), 2);
  ASSERT_EQ(transcribe_n_words(session_), 2);
  ASSERT_EQ(transcribe_n_segments(session_), 1);
  EXPECT_EQ(transcribe_n_speaker_segments(session_), 0);

  transcribe_token token;
  transcribe_token_init(&token);
  ASSERT_EQ(transcribe_get_token(session_, 1, &token), 0);
  EXPECT_EQ(token.id, 2);
  EXPECT_STREQ(token.text, "world");
  EXPECT_FLOAT_EQ(token.confidence, 0.9f);
  // Tokens point to their word by index from 0, so the second token belongs to word 1.
  EXPECT_EQ(token.word, 1);

  // Past the end: status 0 and a cleared record with NULL text.
  transcribe_word word;
  transcribe_word_init(&word);
  // A stale value, so that the 0 read back below proves the record was cleared and not merely left
  // alone.
  word.t0_ms = 99;
  ASSERT_EQ(transcribe_get_word(session_, 2, &word), 0);
  EXPECT_EQ(word.struct_size, 48u);
  EXPECT_EQ(word.t0_ms, 0);
  EXPECT_EQ(word.text, nullptr);
  // One byte less than the full 48 gives 14, whereas a null record gives 1: a bad size and a
  // missing argument are told apart.
  word.struct_size = 47;
  EXPECT_EQ(transcribe_get_word(session_, 0, &word), 14);
  EXPECT_EQ(transcribe_get_word(session_, 0, nullptr), 1);

  // A 48-byte segment record: everything up to the text, the speaker beyond is untouched.
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  seg.struct_size = 48;
  seg.speaker = 7;
  ASSERT_EQ(transcribe_get_segment(session_, 0, &seg), 0);
  EXPECT_STREQ(seg.text, "hello world");
  EXPECT_EQ(seg.n_words, 2);
  EXPECT_EQ(seg.speaker, 7);

  transcribe_timings timings;
  transcribe_timings_init(&timings);
  ASSERT_EQ(transcribe_get_timings(session_, &timings), 0);
  EXPECT_FLOAT_EQ(timings.encode_ms, 1.5f);
  EXPECT_FLOAT_EQ(timings.decode_ms, 0.25f);
  // The model keeps its load time in microseconds and the record reports milliseconds as a float,
  // so 2500 would read as 2.5.
  EXPECT_FLOAT_EQ(timings.load_ms, static_cast<float>(model_->load_us) / 1000.0f);
  timings.struct_size = 23;
  EXPECT_EQ(transcribe_get_timings(session_, &timings), 14);
}

TEST_F(SessionTest, EveryRunReleasesItsComputeState) {
  // The counter is global and outlives a test, so it has to be zeroed before the runs being
  // counted.
  engine_test::g_toy_run_ends = 0;
  ASSERT_EQ(run(frames_for({1})), 0);
  // The scheduler and the compute context must be gone once the run returns; the session keeps the
  // result but not the working memory.
  EXPECT_EQ(session_->sched, nullptr);
  EXPECT_EQ(session_->compute_ctx, nullptr);
  EXPECT_EQ(engine_test::g_toy_run_ends, 1);
  // A run refused before the family is reached does not count.
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(engine_test::g_toy_run_ends, 1);
}

// A run refused by the checks must not touch the result of the one before it. "hello" is produced
// first, several refusals follow, and the text is read again before a valid run replaces it.
TEST_F(SessionTest, RefusedRunsKeepThePreviousResult) {
  ASSERT_EQ(run(frames_for({1})), 0);
  transcribe_run_params short_params = defaults();
  // 64 bytes end just before spec_tokens. read_record copes with such a record, but a run demands
  // 68 and answers 14.
  short_params.struct_size = 64;
  const float one = 1.0f;
  EXPECT_EQ(transcribe_run(session_, &one, 0, nullptr), 1);
  EXPECT_EQ(transcribe_run(session_, nullptr, 4, nullptr), 1);
  EXPECT_EQ(transcribe_run(nullptr, &one, 1, nullptr), 1);
  EXPECT_EQ(run(frames_for({2}), &short_params), 14);
  transcribe_run_params p68 = defaults();
  p68.struct_size = 68;
  // The state is set by hand because this fixture's model does not stream, so
  // transcribe_stream_begin could not bring the session there.
  session_->stream_state = transcribe::kStreamStreaming;
  EXPECT_EQ(run(frames_for({2}), &p68), 1);
  EXPECT_EQ(session_->stream_state, transcribe::kStreamStreaming);
  // Put back before the last run, which would otherwise be refused with 1 as well.
  session_->stream_state = transcribe::kStreamIdle;
  EXPECT_STREQ(transcribe_full_text(session_), "hello");
  EXPECT_EQ(run(frames_for({2}), &p68), 0);
  EXPECT_STREQ(transcribe_full_text(session_), "world");
}

TEST_F(SessionTest, CommonChecksInOrder) {
  const char* xx = "xx";
  const char* de = "de";
  const char* en = "en";
  const char* fr = "fr";
  // Status 1 is for values outside a parameter's range and 12 for a valid kind the model cannot
  // deliver: timestamps 5 gives 1, while 4 gives 12 because the toy model stops at words. The
  // edits are lambdas without captures, so they convert to plain function pointers.
  const struct {
    const char* what;
    void (*edit)(transcribe_run_params&);
    int want;
  } cases[] = {
      {"task 2", [](transcribe_run_params& p) { p.task = 2; }, 1},
      {"timestamps 5", [](transcribe_run_params& p) { p.timestamps = 5; }, 1},
      {"timestamps -1", [](transcribe_run_params& p) { p.timestamps = -1; }, 1},
      {"pnc 3", [](transcribe_run_params& p) { p.pnc = 3; }, 1},
      {"diarize -1", [](transcribe_run_params& p) { p.diarize = -1; }, 1},
      {"token timestamps on a word model", [](transcribe_run_params& p) { p.timestamps = 4; }, 12},
      {"word timestamps", [](transcribe_run_params& p) { p.timestamps = 3; }, 0},
      {"no timestamps", [](transcribe_run_params& p) { p.timestamps = 0; }, 0},
  };
  for (const auto& c : cases) {
    transcribe_run_params p = defaults();
    c.edit(p);
    EXPECT_EQ(run(frames_for({1}), &p), c.want) << c.what;
  }
  // Task 1 is translation. It may leave the source language out, but it refuses a target the model
  // does not list, such as fr, and a target equal to the source, such as de to de.
  const struct {
    int task;
    const char* language;
    const char* target;
    int want;
  } languages[] = {
      {0, xx, nullptr, 10}, {0, de, nullptr, 0}, {1, en, de, 0},  {1, en, fr, 10},
      {1, de, de, 10},      {1, nullptr, de, 0}, {1, "", de, 0},  // "" is not listed: refused by the language list
  };
  for (const auto& c : languages) {
    transcribe_run_params p = defaults();
    p.task = c.task;
    p.language = c.language;
    p.target_language = c.target;
    const int want = c.language != nullptr && std::string(c.language).empty() ? 10 : c.want;
    EXPECT_EQ(run(frames_for({1}), &p), want) << c.task << " " << (c.language ? c.language : "-") << ">" << (c.target ? c.target : "-");
  }
  // A model that lists no languages accepts any code; one that cannot translate refuses task 1 after the warnings.
  model_->set_languages({});
  transcribe_run_params p = defaults();
  p.language = xx;
  EXPECT_EQ(run(frames_for({1}), &p), 0);
  // With translation off, task 1 ends with 11. pnc is set to ON in the same call so that its
  // warning shows how far the checks got before the refusal.
  model_->caps.translate = 0;
  p.task = 1;
  p.pnc = 2;
  // Cleared so that the warning found below can come from this run and no earlier one.
  capture_.clear();
  EXPECT_EQ(run(frames_for({1}), &p), 11);
  EXPECT_TRUE(capture_.has(TRANSCRIBE_LOG_WARN, "caller requested pnc=ON but model 'toy' (variant 'tiny')"));
  // A capability kind of 1 refuses everything but kind 1.
  model_->caps.timestamps = 1;
  // Starting from defaults again matters: p still holds task 1, which this model now refuses.
  p = defaults();
  p.timestamps = 0;
  EXPECT_EQ(run(frames_for({1}), &p), 12);
  p.timestamps = 1;
  EXPECT_EQ(run(frames_for({1}), &p), 0);
}

TEST_F(SessionTest, UnsupportedControlsWarnAndTheRunGoesOn) {
  transcribe_run_params p = defaults();
  // For these controls 1 means OFF and 2 means ON, as the warnings show. Asking for OFF also
  // warns, because a model without the control cannot promise that either.
  p.pnc = 2;
  p.itn = 1;
  p.diarize = 2;
  capture_.clear();
  ASSERT_EQ(run(frames_for({1}), &p), 0);
  EXPECT_TRUE(capture_.has_exact(
      TRANSCRIBE_LOG_WARN,
      "transcribe_run: caller requested pnc=ON but model 'toy' (variant 'tiny') does not support pnc control; output "
      "will use the model's default behavior. Use transcribe_model_supports(model, TRANSCRIBE_FEATURE_PNC) to "
      "pre-check."));
  EXPECT_TRUE(capture_.has(TRANSCRIBE_LOG_WARN, "caller requested itn=OFF"));
  EXPECT_TRUE(capture_.has(TRANSCRIBE_LOG_WARN, "caller requested diarize=ON"));
  // Features are a bit mask indexed by the feature's number. Setting the PNC bit silences that
  // warning alone; itn and diarize still warn and so carry the variant text checked below.
  model_->features |= 1u << TRANSCRIBE_FEATURE_PNC;
  // An empty variant is printed as (unknown) in the message.
  model_->variant.clear();
  capture_.clear();
  ASSERT_EQ(run(frames_for({1}), &p), 0);
  EXPECT_FALSE(capture_.has(TRANSCRIBE_LOG_WARN, "pnc="));
  EXPECT_TRUE(capture_.has(TRANSCRIBE_LOG_WARN, "(variant '(unknown)')"));
}

TEST_F(SessionTest, RunExtensionIsCheckedByTheFamily) {
  // 8 + 4 + 4 = 16 bytes, matching the size in the accepted row. The tag is a char array here, so
  // the bytes are compared as written.
  struct Ext {
    uint64_t struct_size;
    char tag[4];
    uint32_t value;
  };
  // The record of 8 bytes has the right tag and still gives 14, as it ends before the tag. The
  // full-sized record with another tag gives 1.
  const struct {
    uint64_t size;
    const char* tag;
    int want;
  } cases[] = {{16, "TOYR", 0}, {8, "TOYR", 14}, {16, "WHRN", 1}};
  for (const auto& c : cases) {
    Ext e{c.size, {}, 0};
    std::memcpy(e.tag, c.tag, 4);
    transcribe_run_params p = defaults();
    p.ext = &e;
    EXPECT_EQ(run(frames_for({1}), &p), c.want) << c.tag << " " << c.size;
  }
}

// A special first sample makes the toy family throw: NaN leads to a backend exception and status
// 8, infinity to an allocation failure and status 7. Neither may leave transcribe_run, and the
// same session must then complete a normal run.
TEST_F(SessionTest, ExceptionsAreContainedAndTheSessionStaysUsable) {
  engine_test::g_toy_run_ends = 0;
  capture_.clear();
  std::vector<float> samples = frames_for({1});
  samples[0] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(run(samples), 8);
  EXPECT_TRUE(capture_.has_exact(TRANSCRIBE_LOG_ERROR, "transcribe_run: caught backend exception: toy exploded"));
  samples[0] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(run(samples), 7);
  EXPECT_TRUE(capture_.has_exact(TRANSCRIBE_LOG_ERROR, "transcribe_run: out of memory"));
  // Both throwing runs reached the family, and the end-of-run hook ran for each, so the release
  // does not depend on a normal return.
  EXPECT_EQ(engine_test::g_toy_run_ends, 2);
  EXPECT_EQ(session_->sched, nullptr);
  // Unlike a refused run, one that failed inside the family has already dropped the earlier
  // result.
  EXPECT_STREQ(transcribe_full_text(session_), "");
  EXPECT_EQ(run(frames_for({2})), 0);
  EXPECT_STREQ(transcribe_full_text(session_), "world");
}

TEST_F(SessionTest, TruncatedRunKeepsItsPartialResult) {
  transcribe_run_params p = defaults();
  // Here the toy family takes spec_tokens as its cap. The frames 1, 0, 2 would give "hello world";
  // with 1 the run stops after "hello" and returns 18.
  p.spec_tokens = 1;
  EXPECT_EQ(run(frames_for({1, 0, 2}), &p), 18);
  EXPECT_STREQ(transcribe_full_text(session_), "hello");
  // The flag stays on the session, so the cut can still be recognised after the status is gone.
  EXPECT_TRUE(session_->truncated);
}

// A bare session has no model to dispatch to, so the run ends with 2 and the getters must cope.
// load_ms is 0 because that time is kept on the model. A null session reads as an empty result:
// counts of 0, an empty text and a cleared token with status 0.
TEST(SessionBase, SessionWithoutModelEndsWithNotImplemented) {
  engine_test::ToySession s;
  const float one = 1.0f;
  EXPECT_EQ(transcribe_run(&s, &one, 1, nullptr), 2);
  EXPECT_STREQ(transcribe_full_text(&s), "");
  transcribe_timings t;
  transcribe_timings_init(&t);
  ASSERT_EQ(transcribe_get_timings(&s, &t), 0);
  EXPECT_EQ(t.load_ms, 0.0f);
  EXPECT_EQ(transcribe_n_words(nullptr), 0);
  EXPECT_STREQ(transcribe_full_text(nullptr), "");
  transcribe_token token;
  transcribe_token_init(&token);
  EXPECT_EQ(transcribe_get_token(nullptr, 0, &token), 0);
  EXPECT_EQ(token.text, nullptr);
}

TEST(SessionBase, SnapshotCopiesTheResult) {
  engine_test::ToySession s;
  s.text = "a b";
  s.words.push_back({"a", 0, 10, 0, 0, 1});
  s.result_valid = true;
  s.encode_us = 7;
  // The status is passed in by the caller, since the session does not supply it here; 18 must come
  // back unchanged in the copy.
  const transcribe::RunResult r = s.snapshot_result(18);
  EXPECT_EQ(r.text, "a b");
  EXPECT_EQ(r.words.size(), 1u);
  EXPECT_EQ(r.status, 18);
  EXPECT_EQ(r.encode_us, 7);
  s.stable_text = "a";
  s.history.push_back("a");
  // Clearing also wipes the streaming side, the stable text and the history of hypotheses, so a
  // later stream cannot agree with leftovers from an earlier one.
  s.clear_result();
  EXPECT_TRUE(s.text.empty());
  EXPECT_TRUE(s.words.empty());
  EXPECT_FALSE(s.result_valid);
  EXPECT_TRUE(s.stable_text.empty());
  EXPECT_TRUE(s.history.empty());
}

}  // namespace
}  // namespace engine_core_session_test
