// MOSS runs on forced chains, whose generated pieces are known (one piece may hold a whole tagged
// transcript): the audio span with its time markers, segments and speaker segments under the output
// controls, the single-segment fallback, an end token first, the generation cap, the context limit,
// the cache reuse, and batches against single runs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "moss/decoder.h"
#include "moss/model.h"
#include "tests/engine/moss/moss_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_moss_run_test {
namespace {

namespace ms = transcribe::moss;
using moss_test::chain;
using moss_test::kBlank;
using moss_test::kNewline;

// The first worked example as the model writes it, in one vocabulary piece.
const std::string kTagged = "[0.00][S1]" + kBlank + "Hello" + kBlank + "there.[2.5][S2]Hi![4.2]";

// By default segment times are requested and diarize is left to the model, which keeps times but
// drops speakers.
transcribe_status run(const moss_test::Loaded& l, const std::vector<float>& audio,
                      const transcribe_run_params& p = moss_test::params()) {
  return transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), &p);
}

// The spacing is cut to whole tokens once and then repeated: 12.5 a second gives markers after 12
// and 24 audio tokens, not after 12 and 25. A marker is written as its decimal digits, so 10
// seconds becomes {11, 10}. One also follows a span that ends exactly on the spacing, as 375
// tokens at 125 each show. At 0.5 tokens a second the spacing comes to 0, and no marker is
// written.
TEST(MossPrompt, AudioSpanWithTimeMarkers) {
  ms::HParams hp;
  hp.audio_token_id = 99;
  hp.audio_tokens_per_second = 12.5f;
  hp.time_marker_every_seconds = 1;
  // Digit d has the id 10 + d, apart from the ids of the prefix, the suffix and the audio
  // placeholder, so each element of an expected span is unambiguous.
  hp.digit_tokens = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  hp.prompt_prefix_tokens = {1, 2};
  hp.prompt_suffix_tokens = {3};
  // A(n) is n audio placeholders; cat joins the parts of a span in order.
  const auto A = [](int n) { return std::vector<int32_t>(static_cast<size_t>(n), 99); };
  const auto cat = [](std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  const struct {
    int T_enc, every;
    bool markers;
    float tps;
    std::vector<int32_t> span;
  } cases[] = {
      {30, 1, true, 12.5f, cat({A(12), {11}, A(12), {12}, A(6)})},
      {13, 1, true, 12.5f, cat({A(12), {11}, A(1)})},
      {11, 1, true, 12.5f, A(11)},
      {30, 1, false, 12.5f, A(30)},
      {30, 0, true, 12.5f, A(30)},
      {5, 1, true, 0.5f, A(5)},
      {375, 10, true, 12.5f, cat({A(125), {11, 10}, A(125), {12, 10}, A(125), {13, 10}})},
      {0, 1, true, 12.5f, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.T_enc);
    // `hp` is shared by the rows, so each row sets all three values again.
    hp.time_marker_every_seconds = c.every;
    hp.enable_time_marker = c.markers;
    hp.audio_tokens_per_second = c.tps;
    std::vector<int32_t> span, positions;
    ms::build_audio_span(hp, c.T_enc, span, positions);
    EXPECT_EQ(span, c.span);
    // The wanted positions are the indices of the placeholders in the span. For 30 tokens these
    // are 0 to 11, 13 to 24 and 26 to 31, with markers at 12 and 25.
    std::vector<int32_t> want;
    for (size_t i = 0; i < c.span.size(); ++i) {
      if (c.span[i] == 99) want.push_back(static_cast<int32_t>(i));
    }
    EXPECT_EQ(positions, want);
    std::vector<int32_t> prompt, audio;
    ms::build_prompt(hp, c.T_enc, prompt, audio);
    EXPECT_EQ(prompt, cat({{1, 2}, c.span, {3}}));
    ASSERT_EQ(audio.size(), want.size());
    // In the full prompt the positions are shifted by the two prefix tokens.
    for (size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i], want[i] + 2);
  }

  // The audio rows take the placeholders' places; the other rows keep their token embeddings.
  std::vector<float> dense, keep;
  // Two rows of width 2, {1, 2} and {3, 4}, go to positions 1 and 3 of five. `keep` is 0 exactly
  // there, so multiplying the token embeddings by it and adding `dense` swaps in the audio.
  ms::scatter_audio(2, 5, {1, 2, 3, 4}, {1, 3}, dense, keep);
  EXPECT_EQ(dense, (std::vector<float>{0, 0, 1, 2, 0, 0, 3, 4, 0, 0}));
  EXPECT_EQ(keep, (std::vector<float>{1, 0, 1, 0, 1}));
}

// Values a file may set that no run can use: a status each, and nothing allocated for them.
TEST(MossRun, CraftedWindowsSpacingsAndContexts) {
  // Each file loads without error; the status belongs to the run, even where it is a load error.
  // The windows fail because their encoder length exceeds the 100 source positions. The largest
  // marker spacing must simply work: 2147483647 seconds at 12.5 tokens is about 2.7e10, past the
  // 32-bit range, and 1.25 s of audio never reaches it. A single decoder position cannot hold even
  // the prompt.
  const struct {
    const char* name;
    std::string config;
    transcribe_status status;
    // Null where no error is expected, which skips the log check.
    const char* message;
  } cases[] = {
      {"window_huge", moss_test::override("stt.frontend.n_samples", "uint32", "2147483647"),
       TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "moss encoder: T_enc=6710886 exceeds max_source_positions=100"},
      {"window_thirty_seconds", moss_test::override("stt.frontend.n_samples", "uint32", "4294967295"),
       TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "moss encoder: T_enc=1500 exceeds max_source_positions=100"},
      {"spacing_max", moss_test::override("stt.moss.time_marker_every_seconds", "uint32", "2147483647"),
       TRANSCRIBE_STATUS_OK, nullptr},
      {"positions_tiny", moss_test::override("stt.moss.decoder.max_position_embeddings", "uint32", "1"),
       TRANSCRIBE_STATUS_INPUT_TOO_LONG, "moss run: input too long"},
  };
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(moss_test::make_models(dir.path(), models));
  const auto audio = engine_test::test_signal(20000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    moss_test::Loaded l = moss_test::open(dir / (std::string(c.name) + ".gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    // Created after the load, so it captures the messages of the run alone.
    engine_test::LogCapture log;
    transcribe_status st = run(l, audio);
    if (st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) st = TRANSCRIBE_STATUS_OK;  // random weights may never end
    EXPECT_EQ(st, c.status);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
    }
  }
}

// The model files are written once and shared by the tests, which only read them. Each test opens
// its own sessions, so caches and results do not carry over from one test to the next.
class MossChains : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A pointer ties the directory's life to the suite instead of to static construction and
    // destruction.
    dir_ = new vorsaline::testing::TempDir();
    // The newline ends the prompt, so its link picks the first generated piece. "tagged" emits the
    // whole transcript as one piece and ends, "untagged" spells " hello world" in three pieces,
    // "silent" ends at once, and "loop" alternates a and b without ever reaching an end token.
    ASSERT_TRUE(moss_test::make_models(
        dir_->path(),
        {{"tagged", chain({{kNewline, kTagged}, {kTagged, "<|im_end|>"}}, {kTagged})},
         {"untagged", chain({{kNewline, kBlank}, {kBlank, "hello"}, {"hello", kBlank + "world"},
                             {kBlank + "world", "<|im_end|>"}})},
         {"silent", chain({{kNewline, "<|im_end|>"}})},
         {"loop", chain({{kNewline, "a"}, {"a", "b"}, {"b", "a"}})}}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path path(const char* name) { return *dir_ / (std::string(name) + ".gguf"); }
  static vorsaline::testing::TempDir* dir_;
};

vorsaline::testing::TempDir* MossChains::dir_ = nullptr;

// The rows reuse one session, so a run must also clear what the previous one left: the second row
// drops the times that the first had set, and the third drops the speakers.
TEST_F(MossChains, SpeakerTurnsUnderTheOutputControls) {
  moss_test::Loaded l = moss_test::open(path("tagged"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  // Five seconds over three windows of 2, 2 and 1 s: 25 + 25 + 13 audio rows.
  const auto audio = engine_test::test_signal(80000);
  // The last turn ends at its closing marker, 4200, and not at the end of the audio, 5000.
  const int64_t t0[] = {0, 2500}, t1[] = {2500, 4200};
  const struct {
    int diarize, timestamps;
    bool speakers, times;
  } cases[] = {
      {TRANSCRIBE_CONTROL_ON, 1, true, true},
      {TRANSCRIBE_CONTROL_ON, 0, true, false},
      {TRANSCRIBE_CONTROL_MODEL_DEFAULT, 1, false, true},
      {TRANSCRIBE_CONTROL_OFF, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.diarize) + " " + std::to_string(c.timestamps));
    ASSERT_EQ(run(l, audio, moss_test::params(c.diarize, c.timestamps)), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(l.s().audio_emb.size(), 63u * 128u);
    // The raw text keeps tags and markers whatever the controls say. The blank after [S1] is still
    // there, while the segment and the full text have it trimmed.
    EXPECT_EQ(l.s().raw_text, "[0.00][S1] Hello there.[2.5][S2]Hi![4.2]");
    EXPECT_STREQ(transcribe_full_text(l.session.get()), "Hello there. Hi!");
    EXPECT_EQ(l.s().timestamp_kind, c.times ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE);
    ASSERT_EQ(l.s().segments.size(), 2u);
    EXPECT_EQ(l.s().segments[0].text, "Hello there.");
    EXPECT_EQ(l.s().segments[1].text, "Hi!");
    ASSERT_EQ(l.s().speaker_segments.size(), c.speakers ? 2u : 0u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(l.s().segments[i].speaker, c.speakers ? static_cast<int32_t>(i + 1) : 0);
      EXPECT_EQ(l.s().segments[i].t0_ms, c.times ? t0[i] : 0);
      EXPECT_EQ(l.s().segments[i].t1_ms, c.times ? t1[i] : 0);
      // With speakers off the list is empty and must not be indexed.
      if (!c.speakers) continue;
      EXPECT_EQ(l.s().speaker_segments[i].speaker, static_cast<int32_t>(i + 1));
      EXPECT_EQ(l.s().speaker_segments[i].t1_ms, c.times ? t1[i] : 0);
      EXPECT_TRUE(std::isnan(l.s().speaker_segments[i].confidence));
    }
  }
}

// Without a speaker tag the parse yields nothing, and the run falls back to one segment holding
// the text as generated.
TEST_F(MossChains, UntaggedTextIsOneSegmentAndEndFirstIsEmpty) {
  const auto audio = engine_test::test_signal(24000);
  // Asking for speakers makes no difference when the text has no tags.
  for (int diarize : {TRANSCRIBE_CONTROL_ON, TRANSCRIBE_CONTROL_MODEL_DEFAULT}) {
    moss_test::Loaded l = moss_test::open(path("untagged"));
    ASSERT_EQ(run(l, audio, moss_test::params(diarize, 1)), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(l.session.get()), " hello world");  // not trimmed
    // Timestamps were requested, but none were generated, so the kind is NONE although the segment
    // spans the audio.
    EXPECT_EQ(l.s().timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].text, " hello world");
    EXPECT_EQ(l.s().segments[0].t0_ms, 0);
    // 24000 samples at 16 kHz last 1500 ms.
    EXPECT_EQ(l.s().segments[0].t1_ms, 1500);
    EXPECT_EQ(l.s().segments[0].speaker, 0);
    EXPECT_TRUE(l.s().speaker_segments.empty());
  }

  moss_test::Loaded silent = moss_test::open(path("silent"));
  ASSERT_EQ(run(silent, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(silent.session.get()), "");
  // Empty output that ended on the end token is a complete result, not a truncated one, and it
  // still gets its one segment over the audio.
  EXPECT_FALSE(silent.s().truncated);
  ASSERT_EQ(silent.s().segments.size(), 1u);
  EXPECT_EQ(silent.s().segments[0].t1_ms, 1500);
}

// The cap is the larger of 256 and twice the audio rows plus 128. For 13 rows the second term is
// only 154, so 256 applies; for 75 rows it is 278. The loop chain never ends by itself, so the
// length of its text shows the cap.
TEST_F(MossChains, GenerationCapAndContextLimit) {
  moss_test::Loaded loop = moss_test::open(path("loop"));
  const struct {
    int samples, tokens;
  } caps[] = {
      {16000, 256},       // 13 audio rows: 256 tokens
      {96000, 2 * 75 + 128},  // 75 rows: twice as many and 128
  };
  engine_test::LogCapture log;
  for (const auto& c : caps) {
    SCOPED_TRACE(c.samples);
    // Drops the previous row's warning, so that it cannot satisfy this row's check.
    log.clear();
    ASSERT_EQ(run(loop, engine_test::test_signal(c.samples)), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    std::string ab;
    // Each generated piece is one letter, so characters count tokens.
    for (int i = 0; i < c.tokens; ++i) ab += i % 2 == 0 ? "a" : "b";
    EXPECT_EQ(loop.s().raw_text, ab);
    EXPECT_STREQ(transcribe_full_text(loop.session.get()), ab.c_str());
    EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_WARN, "moss run: output truncated at " + std::to_string(c.tokens) +
                                                       " tokens"));
  }
  // One second is 13 audio rows and one marker: a prompt of 4 + 14 + 6 tokens, with 256 reserved.
  const auto second = engine_test::test_signal(16000);
  // 24 + 256 = 280 is one more than this context. The run is refused although this chain would
  // need just two tokens, because the full cap is reserved up front.
  moss_test::Loaded tight = moss_test::open(path("tagged"), 279);
  log.clear();
  EXPECT_EQ(run(tight, second), TRANSCRIBE_STATUS_INPUT_TOO_LONG);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR,
                            "moss run: input too long \xE2\x80\x94 24 prompt + 256 generation exceed the 279-token "
                            "context."));
  // The same sum fits exactly into 280, and generation can use the whole reserve.
  moss_test::Loaded fits = moss_test::open(path("loop"), 280);
  EXPECT_EQ(run(fits, second), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  EXPECT_EQ(fits.s().raw_text.size(), 256u);
}

TEST_F(MossChains, CacheGrowsOnlyWhenTooSmall) {
  moss_test::Loaded l = moss_test::open(path("tagged"));
  // A new session already has a cache of the default size, before any run.
  EXPECT_EQ(l.s().kv.n_ctx, ms::kSessionCachePositions);
  // 150 s: 1875 audio rows and 150 markers (390 digit tokens) need more than 2048 positions.
  ASSERT_EQ(run(l, engine_test::test_signal(16000 * 150)), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "Hello there. Hi!");
  EXPECT_GT(l.s().kv.n_ctx, ms::kSessionCachePositions);
  const int grown = l.s().kv.n_ctx;
  // A short run after a long one keeps the larger cache. Its text must be right as well, so
  // entries left over from the long run may not show through.
  ASSERT_EQ(run(l, engine_test::test_signal(16000)), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(l.s().kv.n_ctx, grown);
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "Hello there. Hi!");
}

// Results of a batch must equal those of single runs on the same session, for a chain that ends
// and for one that hits the cap. A bad entry gets its own status without failing the call or
// disturbing its neighbours.
TEST_F(MossChains, BatchMatchesSingleRunsAndKeepsEachStatus) {
  // Different lengths give prompts of different lengths within one batch.
  const std::vector<float> a = engine_test::test_signal(16000, 3), b = engine_test::test_signal(40000, 4),
                           c = engine_test::test_signal(9000, 5);
  const transcribe_run_params rp = moss_test::params(TRANSCRIBE_CONTROL_ON, 1);
  for (const char* model : {"tagged", "loop"}) {
    for (bool flash : {true, false}) {
      SCOPED_TRACE(std::string(model) + (flash ? " batched" : " one by one"));
      moss_test::Loaded l = moss_test::open(path(model));
      // This flag also decides whether run_batch decodes the entries together. It is set before
      // the single runs so that both sides use the same attention path.
      l.s().decoder_use_flash = flash;
      std::vector<transcribe::RunResult> singles;
      std::vector<transcribe_status> statuses;
      for (const auto* x : {&a, &b, &c}) {
        statuses.push_back(run(l, *x, rp));
        // Copied out because the next run on this session overwrites its results.
        transcribe::RunResult r;
        r.text = l.s().text;
        r.raw_text = l.s().raw_text;
        r.segments = l.s().segments;
        r.speaker_segments = l.s().speaker_segments;
        singles.push_back(r);
      }
      // The null entry sits in the middle, so the entries after it would reveal results stored
      // under a shifted index.
      const float* samples[] = {a.data(), nullptr, b.data(), c.data()};
      const int counts[] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size()), static_cast<int>(c.size())};
      transcribe_session* s = l.session.get();
      // run_batch is called directly through the model's ops, so the test empties the results
      // itself.
      s->batch_results.clear();
      ASSERT_EQ(l.m().ops->run_batch(s, samples, counts, 4, rp), TRANSCRIBE_STATUS_OK);
      ASSERT_EQ(s->batch_results.size(), 4u);
      EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
      for (size_t i = 0; i < 3; ++i) {
        // Skips the refused entry: single runs 0, 1 and 2 correspond to batch entries 0, 2 and 3.
        const auto& r = s->batch_results[i < 1 ? 0 : i + 1];
        EXPECT_EQ(r.status, statuses[i]) << i;
        EXPECT_EQ(r.raw_text, singles[i].raw_text) << i;
        EXPECT_EQ(r.text, singles[i].text) << i;
        ASSERT_EQ(r.segments.size(), singles[i].segments.size()) << i;
        for (size_t k = 0; k < r.segments.size(); ++k) {
          EXPECT_EQ(r.segments[k].t1_ms, singles[i].segments[k].t1_ms) << i;
          EXPECT_EQ(r.segments[k].speaker, singles[i].segments[k].speaker) << i;
        }
        EXPECT_EQ(r.speaker_segments.size(), singles[i].speaker_segments.size()) << i;
      }
      // Confirms which path ran: the batched cache is sized for four sequences with flash
      // attention and stays at one without it. Otherwise a silent fall back to decoding one by one
      // would pass the comparisons above.
      EXPECT_EQ(l.s().kv_batched.n_batch, flash ? 4 : 1);
    }
  }
}

}  // namespace
}  // namespace engine_moss_run_test
