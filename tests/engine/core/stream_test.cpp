// Streams on the toy family: begin's checks, the state table, the stable/tail split by agreement
// and by commit counters, revisions and updates of every record size, and contained exceptions.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model.h"
#include "core/session.h"
#include "core/stream.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/toy_family.h"
#include "tests/support/fixtures.h"

namespace engine_core_stream_test {
namespace {

using engine_test::frames_for;
using engine_test::LogCapture;
using engine_test::ToySession;

// Holds the texts as owned strings, so a view taken before a finalize can still be compared
// afterwards.
struct View {
  std::string text, stable, tail;
  uint64_t prefix = 0;
};

// Builds the strings from pointer and length and does not look for a terminator. The status is
// checked with EXPECT because gtest's ASSERT macros need a function returning void. A null session
// is accepted and gives empty texts.
View view_of(const transcribe_session* s) {
  transcribe_stream_text t;
  transcribe_stream_text_init(&t);
  EXPECT_EQ(transcribe_stream_get_text(s, &t), 0);
  return {std::string(t.text, t.text_len), std::string(t.stable, t.stable_len), std::string(t.tail, t.tail_len),
          t.stable_prefix_len};
}

// Opens the streaming toy model for each test and lets a test swap it through open(). The tests
// steer the family through the hooks on the toy session: scripted hypotheses, forced statuses and
// exceptions.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { open("engine/toy_stream.gguf"); }
  void TearDown() override { close(); }
  void open(const char* fixture) {
    // Frees what is open first, so calling open() in the middle of a test does not leak the
    // previous model and session.
    close();
    ASSERT_EQ(engine_test::load_toy(vorsaline::testing::fixture_path(fixture).string(), &model_), 0);
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    p.n_threads = 1;
    ASSERT_EQ(transcribe_session_init(model_, &p, &session_), 0);
  }
  // Frees the session before the model it refers to, then nulls both, because TearDown calls this
  // again after a test or open() may already have done so.
  void close() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
    session_ = nullptr;
    model_ = nullptr;
  }
  // The cast is unchecked; it holds because the loaded model belongs to the toy family, which
  // creates its sessions as ToySession.
  ToySession& toy() { return *static_cast<ToySession*>(session_); }
  // Zero for both arguments means the defaults, which for the window is three hypotheses. The run
  // parameters are left null.
  transcribe_status begin(int agree_window = 0, int stable_mode = 0) {
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.agree_window = agree_window;
    sp.stable_mode = stable_mode;
    return transcribe_stream_begin(session_, nullptr, &sp);
  }
  transcribe_status feed(const std::vector<float>& samples, transcribe_stream_update* u = nullptr) {
    return transcribe_stream_feed(session_, samples.data(), static_cast<int>(samples.size()), u);
  }
  // Feeds once per scripted hypothesis and gives the stable text after each.
  std::vector<std::string> stable_after_each_feed() {
    // The audio is a blank frame each time, since with a script set the text comes from the script
    // and not from the samples. One feed consumes one entry.
    std::vector<std::string> out;
    for (size_t i = 0; i < toy().hooks.script.size(); ++i) {
      EXPECT_EQ(feed(frames_for({0})), 0);
      out.push_back(view_of(session_).stable);
    }
    return out;
  }
  LogCapture capture_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

TEST_F(StreamTest, BeginChecksInOrder) {
  const uint32_t good_tag = engine_test::toy_tag('T', 'O', 'Y', 'S');
  // stable_mode takes bytes 16 to 19 of the stream record and agree_window bytes 20 to 23. The
  // same bad value is therefore refused when the size covers it and ignored when it does not: mode
  // 3 gives 1 at 20 bytes and 0 at 16. The window may be at most 32.
  const struct {
    const char* name;
    uint64_t run_size, stream_size;
    int task, stable_mode, agree_window;
    const char* language;
    uint64_t ext_size;
    uint32_t ext_tag;
    int prepare;
    int want;
  } cases[] = {
      {"defaults", 72, 24, 0, 0, 0, nullptr, 0, 0, 0, 0},
      {"short run params", 67, 24, 0, 0, 0, nullptr, 0, 0, 0, 14},
      {"short stream params", 72, 15, 0, 0, 0, nullptr, 0, 0, 0, 14},
      {"stable mode 3", 72, 20, 0, 3, 0, nullptr, 0, 0, 0, 1},
      {"stable mode beyond the record", 72, 16, 0, 3, 0, nullptr, 0, 0, 0, 0},
      {"agree window 33", 72, 24, 0, 0, 33, nullptr, 0, 0, 0, 1},
      {"agree window 32", 72, 24, 0, 0, 32, nullptr, 0, 0, 0, 0},
      {"agree window beyond the record", 72, 20, 0, 0, 33, nullptr, 0, 0, 0, 0},
      {"language not listed", 72, 24, 0, 0, 0, "fr", 0, 0, 0, 10},
      {"translation", 72, 24, 1, 0, 0, "en", 0, 0, 0, 11},
      {"short extension", 72, 24, 0, 0, 0, nullptr, 15, good_tag, 0, 14},
      {"foreign extension", 72, 24, 0, 0, 0, nullptr, 16, engine_test::toy_tag('T', 'O', 'Y', 'R'), 0, 1},
      {"own extension", 72, 24, 0, 0, 0, nullptr, 16, good_tag, 0, 0},
      {"prepare refuses", 72, 24, 0, 0, 0, nullptr, 0, 0, 9, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that succeeds leaves the session streaming, and begin refuses a session in that state,
    // so each row starts from a reset.
    transcribe_stream_reset(session_);
    toy().hooks.prepare = c.prepare;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.struct_size = c.run_size;
    rp.task = c.task;
    rp.language = c.language;
    transcribe_ext_header ext{c.ext_size, c.ext_tag};
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.struct_size = c.stream_size;
    sp.stable_mode = c.stable_mode;
    sp.agree_window = c.agree_window;
    // An ext_size of 0 in the table stands for no extension at all, not for an empty one.
    sp.ext = c.ext_size != 0 ? &ext : nullptr;
    EXPECT_EQ(transcribe_stream_begin(session_, &rp, &sp), c.want);
    // A begin that is refused, even by the family's prepare step with 9, leaves the session idle.
    // Failing in the later begin hook is different and is tested in FailuresAndResets.
    EXPECT_EQ(session_->stream_state, c.want == 0 ? transcribe::kStreamStreaming : transcribe::kStreamIdle);
  }
  toy().hooks.prepare = 0;
  ASSERT_EQ(transcribe_stream_begin(session_, nullptr, nullptr), 0);
  EXPECT_EQ(transcribe_stream_begin(session_, nullptr, nullptr), 1) << "already streaming";
  EXPECT_EQ(session_->stream_state, transcribe::kStreamStreaming);
  EXPECT_EQ(transcribe_stream_begin(nullptr, nullptr, nullptr), 1);

  // Whether a model streams is read from its file; without that, begin answers 2 before a stream
  // exists.
  open("engine/toy.gguf");  // its file does not say it streams
  EXPECT_EQ(transcribe_stream_begin(session_, nullptr, nullptr), 2);
}

TEST_F(StreamTest, BeginKeepsItsOwnCopyOfTheLanguage) {
  std::string language = "de";
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = language.c_str();
  ASSERT_EQ(transcribe_stream_begin(session_, &rp, nullptr), 0);
  // Changes the text under the caller's pointer after begin returned. A session that had kept the
  // pointer could no longer read "de", neither here nor in the feed below.
  language = "xx";
  EXPECT_STREQ(toy().stream_run.language, "de");
  // A language that was not given stays null and does not turn into an empty string.
  EXPECT_EQ(toy().stream_run.target_language, nullptr);
  ASSERT_EQ(feed(frames_for({1})), 0);
  EXPECT_EQ(session_->detected_language, "de");
}

// Walks one session through its states: idle, streaming, finalized, then back to idle through a
// run. At each stop the calls that do not belong there must give 1 and change nothing.
TEST_F(StreamTest, StateTable) {
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  EXPECT_EQ(feed(frames_for({1}), &u), 1) << "before begin";
  EXPECT_EQ(transcribe_stream_finalize(session_, &u), 1);
  EXPECT_EQ(u.is_final, 0) << "a refused finalize never reached the family";

  // A window of one makes the newest hypothesis count as agreed at once.
  ASSERT_EQ(begin(1), 0);
  ASSERT_EQ(feed(frames_for({1}), &u), 0);
  const float one = 0.0f;
  EXPECT_EQ(transcribe_stream_feed(session_, &one, 0, &u), 1);
  EXPECT_EQ(transcribe_stream_feed(session_, nullptr, 4, &u), 1);
  EXPECT_EQ(transcribe_stream_feed(nullptr, &one, 1, &u), 1);
  EXPECT_EQ(session_->stream_state, transcribe::kStreamStreaming) << "refused feeds leave the stream alone";
  EXPECT_EQ(view_of(session_).text, "hello");
  // The temporary vector lives until the call has returned, and 4 is its length, as one id makes
  // four samples.
  EXPECT_EQ(transcribe_run(session_, frames_for({2}).data(), 4, nullptr), 1) << "no run while streaming";

  // One byte below the smallest update record, 40. The record is checked before the audio is used:
  // the text after finalize is still "hello", and the stream stays open so that finalize succeeds.
  u.struct_size = 39;
  EXPECT_EQ(feed(frames_for({2}), &u), 14);
  transcribe_stream_update_init(&u);
  ASSERT_EQ(transcribe_stream_finalize(session_, &u), 0);
  EXPECT_EQ(u.is_final, 1);
  EXPECT_EQ(session_->stream_state, transcribe::kStreamFinalized);
  EXPECT_EQ(feed(frames_for({2})), 1) << "after finalize";
  EXPECT_EQ(transcribe_full_text(session_), std::string("hello")) << "the result stays readable";

  // A finalized stream does not block a run, and the run itself takes the session back to idle
  // without a reset.
  ASSERT_EQ(transcribe_run(session_, frames_for({2}).data(), 4, nullptr), 0);
  EXPECT_EQ(session_->stream_state, transcribe::kStreamIdle);
  ASSERT_EQ(begin(), 0) << "a new stream after a run";
}

// The stable text is the common beginning of the last hypotheses in the window. With three, "he",
// "hello" and "hello wo" share "he", so that is committed after the third feed; before that there
// are too few to compare. With one, the newest hypothesis is committed whole.
TEST_F(StreamTest, AgreementRuleCommitsWhatTheLastHypothesesShare) {
  const struct {
    const char* name;
    int window;
    std::vector<std::string> script;
    std::vector<std::string> stable;
  } cases[] = {
      {"default window of three",
       0,
       {"he", "hello", "hello wo", "hello world", "hello world again"},
       {"", "", "he", "hello", "hello wo"}},
      {"window of two", 2, {"a", "ab", "abc"}, {"", "a", "ab"}},
      {"window of one", 1, {"a", "ab", "abc"}, {"a", "ab", "abc"}},
      // The three share "caf" and the first byte of "é": only whole characters are committed.
      {"character split at the boundary", 0, {"caf\xc3\xa9", "caf\xc3\xa8", "caf\xc3\xa9s", "caf\xc3\xa9s"},
       {"", "", "caf", "caf"}},
      // A rewrite of committed text stops the growth until the text begins with it again.
      {"rewrite stops growth", 1, {"the cat", "a cat sat", "the cat sat"}, {"the cat", "the cat", "the cat sat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe_stream_reset(session_);
    toy().hooks.script = c.script;
    ASSERT_EQ(begin(c.window), 0);
    EXPECT_EQ(stable_after_each_feed(), c.stable);
  }
}

// When a later hypothesis contradicts committed text, the stable text is kept but no longer fits
// the new one. stable_prefix_len then tells how many bytes of the current text agree with it, and
// the tail starts from there, so a display can rebuild the text from prefix and tail.
TEST_F(StreamTest, AfterARewriteStablePrefixAndTailSpellTheText) {
  toy().hooks.script = {"hello world", "hello there", "hello there"};
  ASSERT_EQ(begin(1), 0);
  ASSERT_EQ(feed(frames_for({0})), 0);
  ASSERT_EQ(feed(frames_for({0})), 0);
  const View v = view_of(session_);
  EXPECT_EQ(v.stable, "hello world") << "the promise is kept";
  // "hello world" and "hello there" share "hello " with its space, which is 6 bytes.
  EXPECT_EQ(v.prefix, 6u);
  EXPECT_EQ(v.tail, "there");
  EXPECT_EQ(v.text.substr(0, v.prefix) + v.tail, v.text);

  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(transcribe_stream_finalize(session_, &u), 0);
  const View f = view_of(session_);
  // Finalize is the one step that may replace committed text: the stable text becomes the final
  // result even where that contradicts what was promised.
  EXPECT_EQ(f.stable, "hello there") << "the final view is the result";
  EXPECT_EQ(f.prefix, f.text.size());
  EXPECT_EQ(f.tail, "");
  EXPECT_EQ(u.stable_changed, 1);
}

TEST_F(StreamTest, StableModeOneCommitsOnlyAtFinalize) {
  // Three entries go to the feeds and finalize takes the fourth, which is why the final text is
  // "abcd".
  toy().hooks.script = {"a", "ab", "abc", "abcd"};
  // The window of one would commit at each feed in mode 0, so an empty stable text here can be put
  // down to the mode.
  ASSERT_EQ(begin(1, 1), 0);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  for (int i = 0; i < 3; ++i) {
    // Pretends the family has committed tokens. The feed must set the counter back to 0, otherwise
    // the counters would report progress this mode withholds.
    session_->committed_tokens = 5;
    ASSERT_EQ(feed(frames_for({0}), &u), 0);
    EXPECT_EQ(view_of(session_).stable, "");
    EXPECT_EQ(u.committed_ms, 0);
    EXPECT_EQ(session_->committed_tokens, 0);
  }
  ASSERT_EQ(transcribe_stream_finalize(session_, &u), 0);
  EXPECT_EQ(view_of(session_).stable, "abcd");
  EXPECT_EQ(u.stable_changed, 1);
}

TEST_F(StreamTest, RevisionsAndUpdatesBySize) {
  toy().hooks.script = {"a", "a", "ab"};
  ASSERT_EQ(begin(1), 0);
  // stable_changed is the byte at offset 40 and tail_changed the one at 41, so the sizes 40, 41
  // and 48 include neither, the first, and both. In the last row "a" becomes "ab": the window of
  // one commits it whole, the tail is empty before and after, and tail_changed is 0.
  const struct {
    uint64_t size;
    uint8_t text_changed;
    int32_t revision;
    uint8_t stable_changed, tail_changed;
  } cases[] = {
      {40, 1, 1, 0xEE, 0xEE},  // the first text: a 40-byte record never gets the change flags
      {41, 0, 1, 0, 0xEE},     // the same text: no revision; 41 bytes get stable_changed only
      {48, 1, 2, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    transcribe_stream_update u;
    // 0xEE marks bytes the library did not write. The size has to be set after the fill.
    std::memset(&u, 0xEE, sizeof u);
    u.struct_size = c.size;
    ASSERT_EQ(feed(frames_for({0}), &u), 0);
    EXPECT_EQ(u.text_changed, c.text_changed);
    EXPECT_EQ(u.is_final, 0) << "the record is cleared first";
    EXPECT_EQ(u.revision, c.revision);
    // Microseconds are cut to whole milliseconds, not rounded.
    EXPECT_EQ(u.audio_ms, static_cast<int64_t>(session_->audio_us / 1000));
    EXPECT_EQ(u.stable_changed, c.stable_changed);
    EXPECT_EQ(u.tail_changed, c.tail_changed);
  }
}

TEST_F(StreamTest, FailuresAndResets) {
  ASSERT_EQ(begin(1), 0);
  ASSERT_EQ(feed(frames_for({1})), 0);
  // Makes the family's next feed answer 8. That status is returned to the caller and also kept on
  // the session, next to the failed state.
  toy().hooks.feed = 8;
  EXPECT_EQ(feed(frames_for({2})), 8);
  EXPECT_EQ(session_->stream_state, transcribe::kStreamFailed);
  EXPECT_EQ(session_->stream_status, 8);
  EXPECT_EQ(view_of(session_).stable, "hello") << "a failed stream keeps its text";
  toy().hooks.feed = 0;
  EXPECT_EQ(feed(frames_for({2})), 1) << "a failed stream accepts only reset, begin and run";

  // Reset is what clears the text; failing does not.
  transcribe_stream_reset(session_);
  EXPECT_EQ(session_->stream_state, transcribe::kStreamIdle);
  const View v = view_of(session_);
  EXPECT_EQ(v.text + v.stable + v.tail, "");
  EXPECT_EQ(v.prefix, 0u);

  ASSERT_EQ(begin(), 0);
  toy().hooks.finalize = 7;
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  EXPECT_EQ(transcribe_stream_finalize(session_, &u), 7);
  EXPECT_EQ(u.is_final, 1) << "set whatever the family answered";
  EXPECT_EQ(session_->stream_state, transcribe::kStreamFailed);

  transcribe_stream_reset(session_);
  // The family refuses inside its begin hook, after the checks and the prepare step have passed.
  // The session has then already left idle and ends as failed, with 12 kept as its status.
  toy().hooks.begin = 12;
  EXPECT_EQ(begin(), 12);
  EXPECT_EQ(session_->stream_state, transcribe::kStreamFailed);
  EXPECT_EQ(session_->stream_status, 12);
  // A null session must be tolerated; returning at all is the test.
  transcribe_stream_reset(nullptr);
}

TEST_F(StreamTest, ExceptionsFailTheStream) {
  ASSERT_EQ(begin(), 0);
  capture_.clear();
  // Four samples make one whole frame, so the value reaches the toy family's code, which throws on
  // it.
  const std::vector<float> nan(4, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(feed(nan), 8);
  EXPECT_TRUE(capture_.has_exact(TRANSCRIBE_LOG_ERROR, "transcribe_stream_feed: caught backend exception: toy stream exploded"));
  EXPECT_EQ(session_->stream_state, transcribe::kStreamFailed) << "never fed again on a half-updated state";
  EXPECT_EQ(session_->stream_status, 8);
  EXPECT_EQ(feed(frames_for({1})), 1);

  // Reset returns no status, so a log line at warning level is the sole trace of the exception.
  // The session stays failed, and a second reset is needed once the hook is off.
  toy().hooks.throw_in_reset = true;
  transcribe_stream_reset(session_);
  EXPECT_TRUE(capture_.has_exact(TRANSCRIBE_LOG_WARN, "transcribe_stream_reset: caught backend exception: toy stream reset blew up"));
  EXPECT_EQ(session_->stream_state, transcribe::kStreamFailed) << "a reset that threw leaves the session as it was";
  toy().hooks.throw_in_reset = false;
  transcribe_stream_reset(session_);

  // An exception from begin is turned into 8 and fails the stream, just as an ordinary error
  // status from that hook does.
  toy().hooks.throw_in_begin = true;
  EXPECT_EQ(begin(), 8);
  EXPECT_EQ(session_->stream_state, transcribe::kStreamFailed);
  EXPECT_EQ(session_->stream_status, 8);
}

TEST_F(StreamTest, GetTextChecksItsRecord) {
  EXPECT_EQ(transcribe_stream_get_text(session_, nullptr), 1);
  transcribe_stream_text t;
  transcribe_stream_text_init(&t);
  // The text record has no shorter accepted form here: 63 is one byte under its full size of 64
  // and gives 14.
  t.struct_size = 63;
  EXPECT_EQ(transcribe_stream_get_text(session_, &t), 14);
  const View none = view_of(nullptr);
  EXPECT_EQ(none.text + none.stable + none.tail, "");
  EXPECT_EQ(none.prefix, 0u);
}

// The graph's own text: the same audio fed in pieces of any size gives the same result, and each
// stable text is a prefix of every later one.
TEST_F(StreamTest, PieceSizesDoNotChangeTheResult) {
  // Eleven ids at four samples each make 44 samples. Dropping the zeros and merging repeats leaves
  // 1, 2, 1, 2, 1, hence the five words expected at the end.
  const std::vector<float> audio = frames_for({0, 1, 1, 0, 2, 0, 1, 2, 2, 0, 1});
  std::string reference;
  // 1, 3 and 7 split frames across feeds, 4 matches the frame length and 44 sends everything at
  // once. The family must hold back an unfinished frame until its remaining samples arrive.
  for (const size_t piece : {1u, 3u, 4u, 7u, 44u}) {
    SCOPED_TRACE(piece);
    transcribe_stream_reset(session_);
    ASSERT_EQ(begin(), 0);
    std::string previous_stable;
    for (size_t at = 0; at < audio.size(); at += piece) {
      // The last piece may be shorter: with 7, six full pieces cover 42 samples and 2 remain.
      const size_t n = std::min(piece, audio.size() - at);
      ASSERT_EQ(transcribe_stream_feed(session_, audio.data() + at, static_cast<int>(n), nullptr), 0);
      const std::string stable = view_of(session_).stable;
      // Searching backwards from position 0 can match only at the start, so this asks whether the
      // new stable text begins with the previous one.
      EXPECT_EQ(stable.rfind(previous_stable, 0), 0u) << stable << " after " << previous_stable;
      previous_stable = stable;
    }
    ASSERT_EQ(transcribe_stream_finalize(session_, nullptr), 0);
    const View v = view_of(session_);
    EXPECT_EQ(v.stable.rfind(previous_stable, 0), 0u);
    // The first piece size sets the reference and the later ones are compared with it. The fixed
    // text at the end guards against all of them agreeing on a wrong result.
    if (reference.empty()) reference = v.text;
    EXPECT_EQ(v.text, reference);
    EXPECT_EQ(v.stable, v.text);
  }
  EXPECT_EQ(reference, "hello world hello world hello");
}

// The commit-counter rule of the natively streaming architectures, on the split alone.
TEST(StreamCommitCounters, StableLengthFollowsTheFamilysCounters) {
  // Setting the architecture's name is enough to select the counter rule, so the split is tested
  // without loading a file or running a graph.
  const transcribe_arch_ops parakeet{.name = "parakeet"};
  transcribe_model model;
  model.ops = &parakeet;
  // Committed tokens are joined and matched against the text: "hel" and "lo" give "hello". A count
  // of 9 is capped at the three there are, and a space the text dropped at the front is skipped.
  // The pieces ending in "ö" and "ä" share a first byte, so the cut falls back to "hell". Words
  // and segments count only once the whole list is committed: 2 of 2 words commit the text, 1 of 2
  // nothing.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
    int tokens_committed, words_committed, segments_committed;
    size_t n_words;
    std::string stable;
  } cases[] = {
      {"tokens committed", "hello world", {"hel", "lo", " world"}, 2, 0, 0, 2, "hello"},
      {"more committed than decoded", "hello world", {"hel", "lo", " world"}, 9, 0, 0, 2, "hello world"},
      {"first piece's space dropped by the text", "hello world", {" hello", " world"}, 1, 0, 0, 2, "hello"},
      {"pieces that differ from the text", "hell\xc3\xb6 world", {"hell\xc3\xa4"}, 1, 0, 0, 2, "hell"},
      {"no tokens", "hello", {}, 1, 0, 0, 1, ""},
      {"all words", "hello world", {}, 0, 2, 0, 2, "hello world"},
      {"some words", "hello world", {}, 0, 1, 0, 2, ""},
      {"all segments", "hello world", {}, 0, 0, 1, 2, "hello world"},
      {"nothing committed", "hello world", {"hello"}, 0, 0, 0, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe_session s;
    s.model = &model;
    s.result_valid = true;
    s.text = c.text;
    for (const auto& t : c.tokens) s.tokens.push_back({1, t});
    // The rule needs just the number of words and segments, so empty entries will do.
    s.words.resize(c.n_words);
    s.segments.resize(1);
    s.committed_tokens = c.tokens_committed;
    s.committed_words = c.words_committed;
    s.committed_segments = c.segments_committed;
    const transcribe::StreamTextFlags flags = transcribe::stream_assemble_text(s, false);
    EXPECT_EQ(s.stable_text, c.stable);
    EXPECT_EQ(s.tail_text, c.text.substr(c.stable.size()));
    // The session is new and its stable text was empty, so the flag must be set exactly when
    // something was committed.
    EXPECT_EQ(flags.stable_changed, !c.stable.empty());
  }
  EXPECT_EQ(transcribe::native_stream_kind("moonshine_streaming"), 1);
  EXPECT_EQ(transcribe::native_stream_kind("whisper"), 0);
}

}  // namespace
}  // namespace engine_core_stream_test
