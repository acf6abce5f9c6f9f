// Decoding a window on a scripted logits source: the step loop, its bounds, the output checks and
// the temperature fallback, with the real Whisper token layout.
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "whisper/decode.h"
#include "whisper/sampling.h"

namespace engine_whisper_decode_test {
namespace {

using namespace transcribe::whisper;

constexpr int kV = 51865;
constexpr int32_t kEot = 50257, kNoTs = 50363, kTsBegin = 50364;

// Rows come from `row(attempt, step)`: step 0 is the prompt's last row, step k the k-th step.
class ScriptedSource : public LogitsSource {
 public:
  std::function<std::vector<float>(int attempt, int step)> row;
  std::vector<float> start_row = std::vector<float>(kV, 0.0f);
  int prompts = 0, steps = 0;
  std::vector<int> positions;
  std::vector<int32_t> fed;
  int seen_start_row = -1;

  int prompt(const std::vector<int32_t>&, int start, std::vector<float>& last, std::vector<float>* start_logits) override {
    ++prompts;
    step_ = 0;
    seen_start_row = start;
    last = row(prompts - 1, 0);
    if (start_logits != nullptr) *start_logits = start_row;
    return 0;
  }
  int step(int32_t token, int n_past, std::vector<float>& logits) override {
    ++steps;
    positions.push_back(n_past);
    fed.push_back(token);
    logits = row(prompts - 1, ++step_);
    return 0;
  }

 private:
  int step_ = 0;
};

// A row where `id` stands out by `margin` over a flat rest.
std::vector<float> favour(int32_t id, float margin = 10.0f) {
  std::vector<float> r(kV, 0.0f);
  r[static_cast<size_t>(id)] = margin;
  return r;
}

DecodeConfig config(bool want_ts = false) {
  DecodeConfig c;
  c.vocab = kV;
  c.eot = kEot;
  c.no_timestamps_token_id = kNoTs;
  c.ts_begin = kTsBegin;
  c.n_text_ctx = 448;
  c.want_ts = want_ts;
  c.max_initial = 50;
  return c;
}

const std::vector<int32_t> kPrompt{50258, 50259, 50359, kNoTs};

TEST(WhisperDecode, EndOfTextAtTheFirstStep) {
  ScriptedSource src;
  src.row = [](int, int) { return favour(kEot); };
  std::mt19937 gen(1);
  Attempt a;
  ASSERT_EQ(decode_attempt(src, config(), kPrompt, 0, 0.0f, gen, {}, nullptr, a), 0);
  EXPECT_TRUE(a.tokens.empty());
  EXPECT_TRUE(a.ended_with_eot);
  EXPECT_EQ(a.logprob_count, 1);
  EXPECT_EQ(src.steps, 0);
  EXPECT_GT(a.compression_ratio, 0.0f);  // measured over the end of text alone

  // Suppressed at the start of an attempt, the end of text gives way to the next best token.
  DecodeConfig c = config();
  c.begin_suppress = {220, kEot};
  src.row = [](int, int step) {
    auto r = favour(kEot);
    r[step == 0 ? 33 : 0] = 5.0f;
    return r;
  };
  ASSERT_EQ(decode_attempt(src, c, kPrompt, 0, 0.0f, gen, {}, nullptr, a), 0);
  EXPECT_EQ(a.tokens, (std::vector<int32_t>{33}));
  EXPECT_TRUE(a.ended_with_eot);
}

TEST(WhisperDecode, SuppressionEveryStepAndAtTheStartOnly) {
  ScriptedSource src;
  src.row = [](int, int step) {
    if (step >= 4) return favour(kEot);
    auto r = favour(220);
    r[7] = 20.0f;     // always suppressed
    r[100] = 5.0f;    // the fallback while 220 is suppressed
    return r;
  };
  DecodeConfig c = config();
  c.suppress = {7};
  c.begin_suppress = {220};
  std::mt19937 gen(1);
  Attempt a;
  ASSERT_EQ(decode_attempt(src, c, kPrompt, 0, 0.0f, gen, {}, nullptr, a), 0);
  EXPECT_EQ(a.tokens, (std::vector<int32_t>{100, 220, 220, 220}));
  EXPECT_EQ(src.fed, a.tokens);
  EXPECT_EQ(src.positions, (std::vector<int>{4, 5, 6, 7}));
}

TEST(WhisperDecode, StepBudgetAndDecoderContextBoundTheTokens) {
  ScriptedSource src;
  src.row = [](int, int step) { return favour(static_cast<int32_t>(1000 + step % 500)); };
  std::mt19937 gen(1);
  Attempt a;
  DecodeConfig c = config();
  c.n_text_ctx = 100000;
  ASSERT_EQ(decode_attempt(src, c, kPrompt, 0, 0.0f, gen, {}, nullptr, a), 0);
  EXPECT_EQ(a.tokens.size(), 256u);
  EXPECT_EQ(src.steps, 256);
  EXPECT_FALSE(a.ended_with_eot);
  EXPECT_EQ(a.logprob_count, 257);

  ScriptedSource short_ctx;
  short_ctx.row = src.row;
  c.n_text_ctx = static_cast<int>(kPrompt.size()) + 10;
  ASSERT_EQ(decode_attempt(short_ctx, c, kPrompt, 0, 0.0f, gen, {}, nullptr, a), 0);
  EXPECT_EQ(a.tokens.size(), 11u);
  EXPECT_EQ(short_ctx.positions.back(), c.n_text_ctx - 1);  // never past the position table
}

TEST(WhisperDecode, WindowOfOnlyATimestamp) {
  // Timestamps on: the first token must be a timestamp, then text or the end; the end wins.
  ScriptedSource src;
  src.row = [](int, int step) {
    auto r = favour(kEot, 3.0f);
    if (step == 0) r[kTsBegin + 10] = 8.0f;
    return r;
  };
  std::mt19937 gen(1);
  WindowResult w;
  ASSERT_EQ(decode_window(src, config(true), kPrompt, 0, {0.0f}, gen, {}, w), 0);
  EXPECT_EQ(w.attempt.tokens, (std::vector<int32_t>{kTsBegin + 10}));
  EXPECT_TRUE(w.attempt.text_tokens.empty());
  EXPECT_TRUE(w.attempt.ended_with_eot);
}

TEST(WhisperDecode, ATimestampAtTheEndOfTheAudioEndsTheAttempt) {
  // A timestamp, text, then the timestamp of the audio's end, and more text the model would go on
  // with: the attempt stops at the end's timestamp rather than running to the step budget.
  ScriptedSource src;
  src.row = [](int, int step) { return favour(step == 0 ? kTsBegin : step == 4 ? kTsBegin + 6 : 300); };
  std::mt19937 gen(1);
  Attempt a;
  DecodeConfig c = config(true);
  c.ts_end = kTsBegin + 6;
  ASSERT_EQ(decode_attempt(src, c, kPrompt, 0, 0.0f, gen, {}, nullptr, a), 0);
  EXPECT_EQ(a.tokens, (std::vector<int32_t>{kTsBegin, 300, 300, 300, kTsBegin + 6}));
  EXPECT_FALSE(a.ended_with_eot);

  // A first timestamp already past the end leaves nothing to decode.
  c.ts_end = kTsBegin;
  ASSERT_EQ(decode_attempt(src, c, kPrompt, 0, 0.0f, gen, {}, nullptr, a), 0);
  EXPECT_EQ(a.tokens, (std::vector<int32_t>{kTsBegin}));

  // Without timestamps the limit means nothing.
  c.want_ts = false;
  src.row = [](int, int step) { return favour(step < 3 ? 300 : kEot); };
  ASSERT_EQ(decode_attempt(src, c, kPrompt, 0, 0.0f, gen, {}, nullptr, a), 0);
  EXPECT_EQ(a.tokens.size(), 3u);
  EXPECT_TRUE(a.ended_with_eot);
}

TEST(WhisperDecode, RepetitionFallsBackThroughEveryTemperature) {
  ScriptedSource src;
  src.row = [](int, int step) { return step < 100 ? favour(5, 30.0f) : favour(kEot, 30.0f); };
  std::mt19937 gen(9);
  WindowResult w;
  const std::vector<float> temps = temperature_list(0.0f, 0.2f);
  ASSERT_EQ(decode_window(src, config(), kPrompt, 0, temps, gen, {}, w), 0);
  EXPECT_EQ(src.prompts, 6);  // every attempt compresses too well
  EXPECT_EQ(w.temperature_index, 5);
  EXPECT_NEAR(w.temperature, 1.0f, 1e-5);
  EXPECT_GT(w.attempt.compression_ratio, 2.4f);
  EXPECT_FALSE(w.skipped);

  ScriptedSource once;
  once.row = src.row;
  ASSERT_EQ(decode_window(once, config(), kPrompt, 0, temperature_list(0.0f, 0.0f), gen, {}, w), 0);
  EXPECT_EQ(once.prompts, 1);
  EXPECT_EQ(w.temperature_index, 0);
}

TEST(WhisperDecode, AcceptedAttemptStopsTheFallback) {
  ScriptedSource src;
  src.row = [](int, int step) { return step < 20 ? favour(static_cast<int32_t>(300 + 37 * step), 30.0f) : favour(kEot, 30.0f); };
  std::mt19937 gen(9);
  WindowResult w;
  ASSERT_EQ(decode_window(src, config(), kPrompt, 0, temperature_list(0.0f, 0.2f), gen, {}, w), 0);
  EXPECT_EQ(src.prompts, 1);
  EXPECT_EQ(w.attempt.tokens.size(), 20u);
  EXPECT_GT(w.attempt.avg_logprob, -0.01f);
  EXPECT_LE(w.attempt.compression_ratio, 2.4f);
}

TEST(WhisperDecode, SilentWindowIsSkippedAtTheFirstAttempt) {
  ScriptedSource src;
  src.row = [](int, int step) { return step < 3 ? favour(static_cast<int32_t>(400 + step), 1.0f) : favour(kEot, 1.0f); };
  src.start_row = favour(kNoTs - 1, 20.0f);  // the no-speech token dominates the start row
  std::mt19937 gen(1);
  WindowResult w;
  ASSERT_EQ(decode_window(src, config(), {50361, 77, 50258, 50259, 50359, kNoTs}, 2, temperature_list(0.0f, 0.2f),
                          gen, {}, w),
            0);
  EXPECT_EQ(src.seen_start_row, 2);
  EXPECT_GT(w.no_speech_prob, 0.99f);
  EXPECT_LT(w.attempt.avg_logprob, -1.0f);
  EXPECT_TRUE(w.skipped);
  EXPECT_EQ(src.prompts, 1);

  // Without a finite start row the no-speech probability is 0 and the window is never silent.
  ScriptedSource dead;
  dead.row = src.row;
  dead.start_row.assign(kV, -std::numeric_limits<float>::infinity());
  ASSERT_EQ(decode_window(dead, config(), kPrompt, 0, temperature_list(0.0f, 0.2f), gen, {}, w), 0);
  EXPECT_EQ(w.no_speech_prob, 0.0f);
  EXPECT_FALSE(w.skipped);
  EXPECT_EQ(dead.prompts, 6);
}

TEST(WhisperDecode, TiesAndRowsWithNothingFinite) {
  // Equal maxima: the lower id, at every step.
  ScriptedSource ties;
  ties.row = [](int, int step) {
    if (step >= 3) return favour(kEot);
    auto r = favour(900);
    r[700] = 10.0f;
    return r;
  };
  std::mt19937 gen(1);
  Attempt a;
  ASSERT_EQ(decode_attempt(ties, config(), kPrompt, 0, 0.0f, gen, {}, nullptr, a), 0);
  EXPECT_EQ(a.tokens, (std::vector<int32_t>{700, 700, 700}));

  // Every logit -inf: id 0 each time, the attempt still ends at its budget and judges as rejected.
  ScriptedSource dead;
  dead.row = [](int, int) { return std::vector<float>(kV, -std::numeric_limits<float>::infinity()); };
  WindowResult w;
  ASSERT_EQ(decode_window(dead, config(true), kPrompt, 0, {0.0f, 0.5f}, gen, {}, w), 0);
  EXPECT_EQ(dead.prompts, 2);
  EXPECT_EQ(w.attempt.tokens.size(), 256u);
  EXPECT_EQ(w.attempt.tokens.front(), 0);
  EXPECT_EQ(w.attempt.avg_logprob, -std::numeric_limits<float>::infinity());
  EXPECT_FALSE(w.skipped);
}

TEST(WhisperDecode, AbortBetweenSteps) {
  ScriptedSource src;
  src.row = [](int, int step) { return favour(static_cast<int32_t>(500 + step)); };
  int asked = 0;
  DecodeHooks hooks;
  hooks.abort = [&asked] { return ++asked > 3; };
  std::mt19937 gen(1);
  Attempt a;
  EXPECT_EQ(decode_attempt(src, config(), kPrompt, 0, 0.0f, gen, hooks, nullptr, a), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_EQ(src.steps, 3);
}

TEST(WhisperDecode, SeededSamplingRepeats) {
  ScriptedSource src;
  src.row = [](int, int step) {
    if (step >= 30) return favour(kEot, 50.0f);
    std::vector<float> r(kV, 0.0f);
    for (int i = 0; i < 50; ++i) r[static_cast<size_t>(600 + i)] = 8.0f;
    return r;
  };
  auto sample = [&](uint32_t seed) {
    std::mt19937 gen = make_generator(seed);
    std::vector<double> scratch;
    DecodeHooks hooks;
    hooks.scratch = &scratch;
    Attempt a;
    EXPECT_EQ(decode_attempt(src, config(), kPrompt, 0, 1.0f, gen, hooks, nullptr, a), 0);
    return a.tokens;
  };
  const auto first = sample(42);
  EXPECT_EQ(first, sample(42));
  EXPECT_NE(first, sample(7));
}

}  // namespace
}  // namespace engine_whisper_decode_test
