// Granite Speech runs on forced chains, whose generated pieces are known: word times and speaker
// turns end to end, an end token first, the generation budget, the context limit, the run
// parameters the family refuses, the plain prompt, and batches against single runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "granite/model.h"
#include "granite/run.h"
#include "tests/engine/granite/granite_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_granite_run_test {
namespace {

namespace gr = transcribe::granite;
using granite_test::chain;

// Runs generated models whose decoder is forced to map each piece to one chosen next piece, so the
// transcript is known whatever the audio holds. The link tables below become model files once for
// the suite; the tests open the ones they need, run a synthetic signal and check the status, text,
// times and log. A chain starts from the last piece of the prompt and goes on to the end token or
// until the generation budget stops it. The first link of a chain must therefore match the way its
// model's prompt ends.
const std::string kBlank = "\xC4\xA0";
const std::string kAnswer = "<|end_of_role|>";  // the chat prompt's last piece

// kBlank is U+0120, which byte-level BPE vocabularies write for a space, so these links decode to
// "hello [T:45] world [T:82]". A time tag follows the word it closes. A piece can have only one
// successor, so none appears twice on the left.
const std::vector<std::pair<std::string, std::string>> kWords = {{kAnswer, "hello"},
                                                                  {"hello", kBlank + "[T:45]"},
                                                                  {kBlank + "[T:45]", kBlank + "world"},
                                                                  {kBlank + "world", kBlank + "[T:82]"},
                                                                  {kBlank + "[T:82]", "<|end_of_text|>"}};
// A speaker tag is one piece with the space inside it, and it comes before the words it labels.
const std::vector<std::pair<std::string, std::string>> kSpeakers = {
    {kAnswer, "[Speaker" + kBlank + "1]:"},
    {"[Speaker" + kBlank + "1]:", kBlank + "Hi."},
    {kBlank + "Hi.", kBlank + "[Speaker" + kBlank + "2]:"},
    {kBlank + "[Speaker" + kBlank + "2]:", kBlank + "Hello."},
    {kBlank + "Hello.", "<|end_of_text|>"}};

constexpr int32_t kWord = TRANSCRIBE_TIMESTAMPS_WORD, kOn = TRANSCRIBE_CONTROL_ON;

transcribe_status run(const granite_test::Loaded& l, const std::vector<float>& audio,
                      const transcribe_run_params& p = granite_test::params()) {
  return transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), &p);
}

class GraniteChains : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vorsaline::testing::TempDir();
    // "loop" links hello to itself and so never reaches an end token. "plain" turns the chat
    // template off, so its chain starts at ":" instead of kAnswer. "no_words" keeps the chain of
    // "words" but switches both abilities off, so tags still come out of a model that does not
    // advertise them.
    ASSERT_TRUE(granite_test::make_models(
        dir_->path(), {{"words", chain(kWords)},
                       {"speakers", chain(kSpeakers)},
                       {"silent", chain({{kAnswer, "<|end_of_text|>"}})},
                       {"loop", chain({{kAnswer, "hello"}, {"hello", "hello"}})},
                       {"plain", chain({{":", "hello"}, {"hello", "<|end_of_text|>"}}, R"("chat":false)")},
                       {"no_words", chain(kWords, R"("words":false,"speakers":false)")}}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path path(const char* name) { return *dir_ / (std::string(name) + ".gguf"); }
  static vorsaline::testing::TempDir* dir_;
};

vorsaline::testing::TempDir* GraniteChains::dir_ = nullptr;

TEST_F(GraniteChains, WordTimesAndSpeakerTurnsEndToEnd) {
  const auto audio = engine_test::test_signal(16000);
  granite_test::Loaded w = granite_test::open(path("words"));
  ASSERT_EQ(w.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(w.m().caps.timestamps, TRANSCRIBE_TIMESTAMPS_WORD);
  EXPECT_EQ(w.m().variant, "granite-speech");
  ASSERT_EQ(run(w, audio, granite_test::params(0, kWord)), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(w.session.get()), "hello world");
  EXPECT_EQ(w.s().raw_text, "hello [T:45] world [T:82]");
  EXPECT_EQ(w.s().timestamp_kind, TRANSCRIBE_TIMESTAMPS_WORD);
  ASSERT_EQ(w.s().words.size(), 2u);
  EXPECT_EQ(w.s().words[1].text, "world");
  // Tags count hundredths of a second: [T:45] ends "hello" at 450 ms, which is also where "world"
  // starts, and [T:82] ends it at 820 ms.
  EXPECT_EQ(w.s().words[1].t0_ms, 450);
  EXPECT_EQ(w.s().words[1].t1_ms, 820);
  ASSERT_EQ(w.s().segments.size(), 1u);
  EXPECT_EQ(w.s().segments[0].t1_ms, 820);
  // 50 stacked frames make 9 windows of 3 audio rows.
  EXPECT_EQ(w.s().n_audio, 27);
  // Without word times asked for, the tags stay in one plain segment over the audio.
  ASSERT_EQ(run(w, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(w.session.get()), "hello [T:45] world [T:82]");
  ASSERT_EQ(w.s().segments.size(), 1u);
  EXPECT_EQ(w.s().segments[0].t1_ms, 1000);

  granite_test::Loaded s = granite_test::open(path("speakers"));
  ASSERT_EQ(run(s, audio, granite_test::params(0, 0, kOn)), TRANSCRIBE_STATUS_OK);
  // Each speaker tag starts a segment, gives it its number and disappears from the text.
  EXPECT_STREQ(transcribe_full_text(s.session.get()), "Hi. Hello.");
  ASSERT_EQ(s.s().segments.size(), 2u);
  EXPECT_EQ(s.s().segments[0].speaker, 1);
  EXPECT_EQ(s.s().segments[1].text, "Hello.");
  EXPECT_EQ(s.s().segments[1].speaker, 2);
  EXPECT_EQ(s.s().speaker_segments.size(), 2u);
}

TEST_F(GraniteChains, EndFirstBudgetAndContextLimit) {
  const auto audio = engine_test::test_signal(16000);
  granite_test::Loaded silent = granite_test::open(path("silent"));
  // An end token as the first output is a normal, empty transcript, not an error. This run also
  // sets the n_audio that the prompt length below is computed from.
  ASSERT_EQ(run(silent, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(silent.session.get()), "");
  EXPECT_FALSE(silent.s().truncated);

  granite_test::Loaded loop = granite_test::open(path("loop"));
  engine_test::LogCapture log;
  // Only the budget stops this chain, after 256 tokens. The text decoded so far is still delivered
  // with the truncated status.
  ASSERT_EQ(run(loop, audio), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  std::string hellos;
  for (int i = 0; i < 256; ++i) hellos += "hello";
  EXPECT_EQ(transcribe_full_text(loop.session.get()), hellos);
  EXPECT_TRUE(loop.s().truncated);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_WARN,
                            "granite run: output truncated at 256 tokens \xE2\x80\x94 decode reached the generation "
                            "budget before end-of-stream; the transcript may be incomplete."));

  // The prompt and 256 tokens must fit the session's context.
  std::vector<int32_t> prefix, suffix;
  const transcribe_run_params p = granite_test::params();
  ASSERT_EQ(gr::build_prompt_tokens(silent.m(), &p, prefix, suffix), TRANSCRIBE_STATUS_OK);
  // T is the whole prompt, text pieces plus 27 audio rows, which is why the message below counts T
  // - 27 prompt tokens.
  const int T = static_cast<int>(prefix.size() + suffix.size()) + silent.s().n_audio;
  // One token short of the prompt plus the budget. Room for all 256 tokens is demanded up front,
  // so the run is refused although this chain would end at its first token.
  granite_test::Loaded tight = granite_test::open(path("silent"), T + 255);
  log.clear();
  EXPECT_EQ(run(tight, audio), TRANSCRIBE_STATUS_INPUT_TOO_LONG);
  const std::string message = "granite run: input too long \xE2\x80\x94 27 audio + " + std::to_string(T - 27) +
                              " prompt tokens leave no room for output within the " + std::to_string(T + 255) +
                              "-token context (need " + std::to_string(T + 256) +
                              "). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
                              "segments.";
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, message));
  granite_test::Loaded fits = granite_test::open(path("silent"), T + 256);
  EXPECT_EQ(run(fits, audio), TRANSCRIBE_STATUS_OK);
  // The cache holds T + 256 rounded up to a multiple of 256. For T = 40 the need is 296, and 551 /
  // 256 * 256 gives 512, so the cache can be larger than the context the session was opened with.
  EXPECT_EQ(fits.s().kv.n_ctx, (T + 511) / 256 * 256);
}

TEST_F(GraniteChains, RefusedRunParameters) {
  const auto audio = engine_test::test_signal(8000);
  granite_test::Loaded l = granite_test::open(path("words"));
  engine_test::LogCapture log;
  // The arguments of params are the task (1 translates), the timestamps, the speaker control and
  // the target language. Word times and speaker turns each work alone, as the first test shows;
  // only their combination is refused.
  const struct {
    const char* name;
    transcribe_run_params p;
    transcribe_status want;
  } cases[] = {
      {"speakers with word times", granite_test::params(0, kWord, kOn), TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS},
      {"speakers with a translation", granite_test::params(1, 0, kOn, "de"), TRANSCRIBE_STATUS_INVALID_ARGUMENT},
      {"translation without a target", granite_test::params(1), TRANSCRIBE_STATUS_INVALID_ARGUMENT},
      {"translation to de-AT", granite_test::params(1, 0, 0, "de-AT"), TRANSCRIBE_STATUS_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(l, audio, c.p), c.want);
  }
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "granite: target_language 'de-AT' is not advertised"));
  // Matching the language ignores case but does not reduce a regional tag to its language: "DE"
  // passes where "de-AT" fails.
  EXPECT_EQ(run(l, audio, granite_test::params(1, 0, 0, "DE")), TRANSCRIBE_STATUS_OK);

  // A model without word times advertises none, and the core refuses a run that asks for them.
  granite_test::Loaded n = granite_test::open(path("no_words"));
  EXPECT_EQ(n.m().caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(run(n, audio, granite_test::params(0, kWord)), TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS);
  // Unlike word times, asking this model for speakers is not an error; the output simply stays as
  // generated.
  EXPECT_EQ(run(n, audio, granite_test::params(0, 0, kOn)), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(n.s().raw_text, "hello [T:45] world [T:82]");
}

TEST_F(GraniteChains, PlainPromptWithoutRoleTemplate) {
  granite_test::Loaded l = granite_test::open(path("plain"));
  ASSERT_EQ(run(l, engine_test::test_signal(8000)), TRANSCRIBE_STATUS_OK);
  // The chain can only start from ":", so this text also shows that the plain prompt ends in that
  // piece.
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "hello");
  std::vector<int32_t> prefix, suffix, user;
  const transcribe_run_params p = granite_test::params();
  ASSERT_EQ(gr::build_prompt_tokens(l.m(), &p, prefix, suffix), TRANSCRIBE_STATUS_OK);
  l.m().vocab.encode("USER: ", user);
  EXPECT_EQ(prefix, user);
}

TEST_F(GraniteChains, BatchMatchesSingleRunsAndKeepsEachStatus) {
  granite_test::Loaded l = granite_test::open(path("words"));
  const auto a = engine_test::test_signal(16000), b = engine_test::test_signal(24000, 3);
  // The empty item sits between two good ones of different lengths, so its failure must neither
  // stop the batch nor shift the results of its neighbours.
  const float* samples[] = {a.data(), nullptr, b.data()};
  const int counts[] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size())};
  const transcribe_run_params p = granite_test::params(0, kWord);
  for (bool flash : {true, false}) {  // batched, then one by one
    SCOPED_TRACE(flash);
    l.s().flash_decoder = flash;
    // Emptied by hand so that the second pass cannot be checked against results of the first.
    l.s().batch_results.clear();
    ASSERT_EQ(l.m().ops->run_batch(l.session.get(), samples, counts, 3, p), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 3u);
    for (size_t i : {size_t{0}, size_t{2}}) {
      const transcribe::RunResult& r = l.s().batch_results[i];
      EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OK) << i;
      EXPECT_EQ(r.text, "hello world") << i;
      EXPECT_EQ(r.timestamp_kind, TRANSCRIBE_TIMESTAMPS_WORD) << i;
      ASSERT_EQ(r.words.size(), 2u) << i;
      EXPECT_EQ(r.words[1].t1_ms, 820) << i;
    }
    EXPECT_EQ(l.s().batch_results[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  }
  granite_test::Loaded loop = granite_test::open(path("loop"));
  const float* two[] = {a.data(), b.data()};
  const int two_counts[] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  // The call's status covers the batch as a whole: it is OK although both items end truncated, so
  // a caller has to read the status of each item. A count of zero, below, fails the call itself.
  ASSERT_EQ(loop.m().ops->run_batch(loop.session.get(), two, two_counts, 2, granite_test::params()),
            TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(loop.s().batch_results.size(), 2u);
  for (const auto& r : loop.s().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  EXPECT_EQ(loop.m().ops->run_batch(loop.session.get(), two, two_counts, 0, granite_test::params()),
            TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace engine_granite_run_test
