// Token selection, output checks and segments on hand-made logits and token lists.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "text/tokenizer.h"
#include "whisper/checks.h"
#include "whisper/decode.h"
#include "whisper/sampling.h"
#include "whisper/segments.h"

namespace engine_whisper_token_selection_test {
namespace {

using namespace transcribe::whisper;
constexpr float kInf = std::numeric_limits<float>::infinity();

// A small vocabulary: 0..7 text, 8 end of text, 9 no-timestamps, 10..19 timestamps.
constexpr int kV = 20;
constexpr int32_t kEot = 8, kNoTs = 9, kTs = 10;

std::vector<float> flat(float v = 0.0f) { return std::vector<float>(kV, v); }

std::vector<int> allowed(const std::vector<float>& l) {
  std::vector<int> out;
  for (int i = 0; i < kV; ++i)
    if (l[static_cast<size_t>(i)] != -kInf) out.push_back(i);
  return out;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(WhisperTokenSelection, TimestampRulesTable) {
  // Text logits well above the timestamps, so the log-mass rule stays out of the way unless a row
  // asks for it.
  auto text_heavy = [] {
    auto l = flat(-5.0f);
    for (int i = 0; i <= kEot; ++i) l[static_cast<size_t>(i)] = 3.0f;
    return l;
  };
  struct Case {
    const char* name;
    std::vector<int32_t> sampled;
    int32_t max_initial;
    std::vector<float> logits;
    std::vector<int> expect;
  } cases[] = {
      // First token: only timestamps, and none after the initial limit.
      {"first token, limit 3", {}, 3, text_heavy(), range(kTs, kTs + 4)},
      {"first token, no limit", {}, -1, text_heavy(), range(kTs, kV)},
      {"first token, limit 0", {}, 0, text_heavy(), {kTs}},
      // After <t> text <u>: a closing timestamp of at least u, or the end.
      {"after t text u", {kTs + 1, 3, kTs + 4}, -1, text_heavy(), join({kEot}, range(kTs + 4, kV))},
      // After <u><u>: no timestamp may follow; text (and the end) can.
      {"after a closed pair", {kTs, 3, kTs + 2, kTs + 2}, -1, text_heavy(), range(0, 9)},
      // After text: timestamps from the last one on, text, the end.
      {"after text", {kTs + 2, 5}, -1, text_heavy(), join(range(0, 9), range(kTs + 3, kV))},
  };
  for (const Case& c : cases) {
    auto l = c.logits;
    apply_timestamp_rules(l.data(), c.sampled, true, kNoTs, kTs, kV, kEot, c.max_initial);
    std::vector<int> want = c.expect;
    std::erase(want, kNoTs);
    EXPECT_EQ(allowed(l), want) << c.name;
  }
}

TEST(WhisperTokenSelection, TimestampsOffChangeNothing) {
  auto l = flat(1.0f);
  apply_timestamp_rules(l.data(), {}, false, kNoTs, kTs, kV, kEot, 0);
  EXPECT_EQ(l, flat(1.0f));
}

TEST(WhisperTokenSelection, TimestampMassOutweighsBestText) {
  // One text token has the largest logit, but the ten timestamps together weigh more.
  auto l = flat(0.0f);
  l[4] = 1.5f;
  for (int i = kTs; i < kV; ++i) l[static_cast<size_t>(i)] = 1.0f;
  apply_timestamp_rules(l.data(), {kTs, 2}, true, kNoTs, kTs, kV, kEot, -1);
  EXPECT_EQ(allowed(l), range(kTs + 1, kV));
  float lp = 0;
  EXPECT_EQ(sample_greedy(l.data(), kV, lp), kTs + 1);
  // With a single timestamp left the text token stays possible.
  auto m = flat(-kInf);
  m[4] = 1.5f;
  m[kTs + 5] = 1.0f;
  apply_timestamp_rules(m.data(), {kTs, 2}, true, kNoTs, kTs, kV, kEot, -1);
  EXPECT_EQ(sample_greedy(m.data(), kV, lp), 4);
}

TEST(WhisperTokenSelection, SuppressionIgnoresIdsOutsideTheVocabulary) {
  auto l = flat(1.0f);
  suppress_tokens(l.data(), kV, {-1, 3, kV, 1000, 5});
  EXPECT_EQ(allowed(l), (std::vector<int>{0, 1, 2, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
}

TEST(WhisperTokenSelection, GreedyTiesNanAndAllMinusInfinity) {
  float lp = 0;
  auto l = flat(-1.0f);
  l[6] = 2.0f;
  l[3] = 2.0f;
  EXPECT_EQ(sample_greedy(l.data(), kV, lp), 3);  // the first of equal maxima
  l[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(sample_greedy(l.data(), kV, lp), 3);  // NaN never wins
  auto dead = flat(-kInf);
  EXPECT_EQ(sample_greedy(dead.data(), kV, lp), 0);
  EXPECT_EQ(lp, -kInf);
  std::mt19937 gen(1);
  std::vector<double> scratch;
  EXPECT_EQ(sample_temperature(dead.data(), kV, gen, scratch, 1.0f), 0);
  EXPECT_EQ(token_logprob(dead.data(), kV, 0, 1.0f), -kInf);
}

TEST(WhisperTokenSelection, GreedyLogProbabilityIsLogSoftmax) {
  auto l = flat(-kInf);
  l[2] = 0.0f;
  l[5] = std::log(3.0f);
  float lp = 0;
  EXPECT_EQ(sample_greedy(l.data(), kV, lp), 5);
  EXPECT_NEAR(lp, std::log(0.75), 1e-6);
  EXPECT_NEAR(token_logprob(l.data(), kV, 2, 1.0f), std::log(0.25), 1e-6);
  EXPECT_EQ(token_logprob(l.data(), kV, -1, 1.0f), -kInf);
  EXPECT_EQ(token_logprob(l.data(), kV, kV, 1.0f), -kInf);
}

TEST(WhisperTokenSelection, SamplingIsRepeatableWithASeed) {
  auto l = flat(0.0f);
  for (int i = 0; i < kV; ++i) l[static_cast<size_t>(i)] = 0.1f * static_cast<float>(i % 7);
  auto draw = [&](uint32_t seed) {
    std::mt19937 gen = make_generator(seed);
    std::vector<double> scratch;
    std::vector<int32_t> ids;
    for (int i = 0; i < 50; ++i) ids.push_back(sample_temperature(l.data(), kV, gen, scratch, 1.0f));
    return ids;
  };
  const auto a = draw(42);
  EXPECT_EQ(a, draw(42));
  EXPECT_NE(a, draw(43));
  // Every id of a flat row turns up: the draw covers the whole range.
  auto wide = draw(7);
  std::sort(wide.begin(), wide.end());
  EXPECT_GT(std::unique(wide.begin(), wide.end()) - wide.begin(), 10);
  // Only the finite logits can be drawn.
  auto two = flat(-kInf);
  two[4] = 0.0f;
  two[11] = 0.0f;
  std::mt19937 gen(5);
  std::vector<double> scratch;
  for (int i = 0; i < 20; ++i) {
    const int32_t id = sample_temperature(two.data(), kV, gen, scratch, 0.7f);
    EXPECT_TRUE(id == 4 || id == 11) << id;
  }
}

// A whole vocabulary of wide-ranging logits, some of them hidden or NaN, against long-double sums:
// the exponentials run four at a time where they can and one at a time where they cannot (a low
// temperature puts many exponents below what the lanes take).
TEST(WhisperTokenSelection, AWholeVocabularyMatchesLongDoubleSums) {
  constexpr int V = 51865;
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 8.0f);
  std::vector<float> l(V);
  for (float& x : l) x = normal(rng);
  for (int i = 0; i < V; i += 97) l[static_cast<size_t>(i)] = -kInf;
  l[5] = std::numeric_limits<float>::quiet_NaN();
  l[40000] = kInf;  // not finite: weighs nothing, as a hidden id
  auto reference_weights = [&](float T) {
    long double top = -INFINITY;
    for (float x : l) if (std::isfinite(x)) top = std::max<long double>(top, x);
    std::vector<long double> w(V, 0.0L);
    for (int i = 0; i < V; ++i) {
      if (std::isfinite(l[static_cast<size_t>(i)])) w[static_cast<size_t>(i)] = std::exp((l[static_cast<size_t>(i)] - top) / T);
    }
    return std::make_pair(w, top);
  };
  for (float T : {1.0f, 0.4f, 0.01f}) {
    SCOPED_TRACE(T);
    const auto [w, top] = reference_weights(1.0f / T);  // token_logprob scales by T
    long double sum = 0.0L;
    for (long double x : w) sum += x;
    for (int id : {1, 777, 31000, 51864}) {
      const long double want = l[static_cast<size_t>(id)] * static_cast<long double>(T) -
                               (top * static_cast<long double>(T) + std::log(sum));
      EXPECT_NEAR(token_logprob(l.data(), V, id, T), static_cast<double>(want), 1e-4 * std::max(1.0L, std::fabs(want)));
    }
    EXPECT_EQ(token_logprob(l.data(), V, 97, T), -kInf);
    // The draws: the same two generator outputs walked over long-double weights.
    const auto [p, unused] = reference_weights(T);
    long double S = 0.0L;
    for (long double x : p) S += x;
    std::mt19937 gen(11);
    std::vector<double> scratch;
    for (int k = 0; k < 200; ++k) {
      std::mt19937 copy = gen;
      const uint32_t a = copy(), b = copy();
      const long double r = S * ((static_cast<long double>(a) + static_cast<long double>(b) * 4294967296.0L) * 0x1p-64L);
      int want = V - 1;
      long double acc = 0.0L;
      for (int i = 0; i < V; ++i) {
        acc += p[static_cast<size_t>(i)];
        if (acc > r) {
          want = i;
          break;
        }
      }
      ASSERT_EQ(sample_temperature(l.data(), V, gen, scratch, T), want) << "draw " << k;
    }
  }
}

TEST(WhisperTokenSelection, AppendKeepsTextTokensApart) {
  std::vector<int32_t> all, text;
  const int V = 51865, ts_begin = 50364;
  for (int32_t id : {5, 50256, 50257, 50363, 50364, 51864, 42}) append_token(all, text, ts_begin, V, id);
  EXPECT_EQ(all.size(), 7u);
  EXPECT_EQ(text, (std::vector<int32_t>{5, 50256, 42}));
}

TEST(WhisperOutputChecks, CompressionRatio) {
  std::vector<int32_t> same(100, 1234), distinct;
  for (int i = 0; i < 100; ++i) distinct.push_back(i * 487 % 51865);
  EXPECT_GT(compression_ratio(same, 51865), 2.4f);
  EXPECT_LT(compression_ratio(distinct, 51865), 2.0f);
  EXPECT_EQ(compression_ratio({}, 51865), 0.0f);
  // One byte per token for a vocabulary of one: one byte becomes a zlib stream of several.
  EXPECT_GT(compression_ratio({0}, 1), 0.0f);
  EXPECT_LT(compression_ratio({0}, 1), 1.0f);
}

TEST(WhisperOutputChecks, NoSpeechProbability) {
  auto l = flat(-kInf);
  l[kNoTs - 1] = std::log(1.0f);
  l[3] = std::log(3.0f);
  EXPECT_NEAR(no_speech_probability(l.data(), kV, kNoTs), 0.25, 1e-6);
  auto dead = flat(-kInf);
  EXPECT_EQ(no_speech_probability(dead.data(), kV, kNoTs), 0.0f);
  EXPECT_EQ(no_speech_probability(l.data(), kV, 0), 0.0f);
  EXPECT_EQ(no_speech_probability(l.data(), kV, kV + 1), 0.0f);
  EXPECT_EQ(average_logprob(-3.0, 0), -kInf);
  EXPECT_FLOAT_EQ(average_logprob(-3.0, 2), -1.5f);
}

TEST(WhisperOutputChecks, TemperaturesAndInitialLimit) {
  const std::vector<float> defaults = temperature_list(0.0f, 0.2f);
  ASSERT_EQ(defaults.size(), 6u);
  EXPECT_NEAR(defaults.back(), 1.0f, 1e-5);
  EXPECT_EQ(temperature_list(0.0f, 0.0f), std::vector<float>{0.0f});
  const std::vector<float> two = temperature_list(0.3f, 0.4f);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NEAR(two[1], 0.7f, 1e-6);
  EXPECT_EQ(max_initial_index(1.0f), 50);
  EXPECT_EQ(max_initial_index(0.0f), 0);
  EXPECT_EQ(max_initial_index(-1.0f), -1);
  EXPECT_EQ(max_initial_index(std::numeric_limits<float>::quiet_NaN()), -1);
  EXPECT_EQ(max_initial_index(kInf), -1);
  EXPECT_EQ(max_initial_index(1e30f), 1500);  // clamped to the timestamp range
}

// Segments over the real timestamp layout: ts_begin 50364, one unit 20 ms.
class WhisperSegments : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> vocab(kVocab);
    for (int i = 0; i < kVocab; ++i) vocab[static_cast<size_t>(i)] = "w" + std::to_string(i);
    vocab[1] = " one";
    vocab[2] = " two";
    ASSERT_EQ(tok.load_from_vocab(vocab, -1, -1, -1, -1), 0);
  }
  static int32_t ts(double seconds) { return kTsBegin + static_cast<int32_t>(std::lround(seconds / 0.02)); }
  static constexpr int kVocab = 51865;
  static constexpr int32_t kTsBegin = 50364;
  transcribe::Tokenizer tok;
};

TEST_F(WhisperSegments, SplitTable) {
  struct Case {
    const char* name;
    std::vector<int32_t> tokens;
    bool want_ts;
    std::vector<std::tuple<int64_t, int64_t, std::string>> segments;
    size_t history;
    int32_t advance;
  } cases[] = {
      {"two closed segments", {ts(0), 1, ts(1), ts(1), 2, ts(2)}, true, {{5000, 6000, "one"}, {6000, 7000, "two"}}, 2, 3000},
      {"unfinished tail", {ts(0), 1, ts(1), ts(1), 2}, true, {{5000, 6000, "one"}}, 1, 100},
      {"no timestamps at all", {1, 2}, true, {{5000, 5000 + 3000 * 10, "one two"}}, 1, 3000},
      {"last timestamp ends it", {ts(0), 1, 2, ts(1.5)}, true, {{5000, 6500, "one two"}}, 1, 3000},
      {"ends on a pair", {ts(0), 1, ts(2), ts(2)}, true, {{5000, 7000, "one"}}, 1, 200},
      {"end before start", {ts(2), 1, ts(1), ts(1), 2, ts(3)}, true, {{7000, 7000, "one"}, {6000, 8000, "two"}}, 2, 3000},
      {"empty text dropped", {ts(0), ts(1), ts(1), 2, ts(2)}, true, {{6000, 7000, "two"}}, 3, 3000},
      {"without timestamps", {ts(0), 1, ts(1), ts(1), 2, ts(2)}, false, {}, 2, 3000},
      {"empty window", {}, true, {}, 0, 3000},
      {"one token", {1}, true, {{5000, 5000 + 3000 * 10, "one"}}, 1, 3000},
      {"only a timestamp", {ts(0)}, true, {}, 1, 3000},
      {"only timestamps", {ts(0), ts(1), ts(1), ts(2)}, true, {}, 3, 100},
  };
  for (const Case& c : cases) {
    const SegmentSplit got = split_segments(c.tokens, tok, 5000, 3000, c.want_ts, kTsBegin, kVocab);
    ASSERT_EQ(got.segments.size(), c.segments.size()) << c.name;
    for (size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_EQ(got.segments[i].t0_ms, std::get<0>(c.segments[i])) << c.name;
      EXPECT_EQ(got.segments[i].t1_ms, std::get<1>(c.segments[i])) << c.name;
      EXPECT_EQ(got.segments[i].text, std::get<2>(c.segments[i])) << c.name;
    }
    EXPECT_EQ(got.history.size(), c.history) << c.name;
    EXPECT_EQ(got.advance, c.advance) << c.name;
  }
}

TEST_F(WhisperSegments, ResultTexts) {
  transcribe_session s;
  const std::vector<int32_t> all{ts(0), 1, ts(1), ts(1), 2, ts(2.5)};
  assemble_result(s, tok, true, kTsBegin, kVocab, all, {1, 2});
  EXPECT_EQ(s.text, "one two");
  EXPECT_EQ(s.raw_text, "<|0.00|> one<|1.00|><|1.00|> two<|2.50|>");
  EXPECT_EQ(s.timestamp_kind, 2);
  EXPECT_TRUE(s.segments.empty());  // segments come from the windows
  EXPECT_TRUE(s.result_valid);

  transcribe_session plain;
  assemble_result(plain, tok, false, kTsBegin, kVocab, {1, 2}, {1, 2});
  EXPECT_EQ(plain.raw_text, " one two");  // not trimmed
  EXPECT_EQ(plain.text, "one two");
  ASSERT_EQ(plain.segments.size(), 1u);
  EXPECT_EQ(plain.segments[0].text, "one two");
  EXPECT_EQ(plain.segments[0].t0_ms, 0);
  EXPECT_EQ(plain.segments[0].t1_ms, 0);
  EXPECT_EQ(plain.timestamp_kind, 0);

  transcribe_session empty;
  assemble_result(empty, tok, false, kTsBegin, kVocab, {}, {});
  ASSERT_EQ(empty.segments.size(), 1u);
  EXPECT_EQ(empty.segments[0].text, "");
}

}  // namespace
}  // namespace engine_whisper_token_selection_test
