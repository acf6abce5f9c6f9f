// Qwen3-ASR runs on forced chains, whose generated pieces are known: the prompt layout and the
// language hint, the marker and language parsing, an end token first, the generation budget, the
// context limit, the cache-size rule, aborts, and batches against single runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qwen3_asr/decoder.h"
#include "qwen3_asr/encoder.h"
#include "qwen3_asr/model.h"
#include "tests/engine/qwen3_asr/qwen3_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_qwen3_asr_run_test {
namespace {

namespace q3 = transcribe::qwen3_asr;
using qwen3_test::chain;
using qwen3_test::kBlank;
using qwen3_test::kNewline;

// Checks the prompt, parsing and chunking helpers by value, then whole runs on small models whose
// next piece is fixed by the last one, so the transcript is known beforehand. The Chains fixture
// writes those models once for its suite; its tests open sessions on them, run a test signal and
// read back the status, the text and the session's own state. In the table below each pair is a
// piece and its successor. An unhinted prompt ends in a newline, so decoding enters at the first
// pair, while a hint ends in the marker and enters at "hello".
const std::vector<std::pair<std::string, std::string>> kSaysEnglish = {
    {kNewline, "language"},     {"language", kBlank + "English"}, {kBlank + "English", "<asr_text>"},
    {"<asr_text>", "hello"},    {"hello", kBlank + "world"},      {kBlank + "world", "<|im_end|>"}};

// A null language means no hint, so the model's own "language ..." prefix is generated and parsed.
// The parameters live on this stack frame and are lent to the call only.
transcribe_status run(const qwen3_test::Loaded& l, const std::vector<float>& audio, const char* language = nullptr) {
  const transcribe_run_params p = qwen3_test::params(language);
  return transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), &p);
}

// The expected vectors pin the order of the tokens, since the audio rows are placed by index and
// one token more or less before them would shift each of them.
TEST(Qwen3AsrPrompt, LayoutAroundTheAudioRowsAndTheHint) {
  q3::HParams hp;
  hp.audio_token_id = 100;
  hp.audio_start_token_id = 101;
  hp.audio_end_token_id = 102;
  // Distinct small values, so that each number in the expected prompt can come from one field
  // only.
  const q3::ChatTokens c{1, 2, 3, 4, 5, 6};
  std::vector<int32_t> tokens;
  std::vector<int64_t> audio;
  q3::build_prompt(hp, c, 3, nullptr, tokens, audio);
  // Eight tokens and the start token 101 precede the audio, so the three placeholders sit at
  // indices 9 to 11. Without them 15 fixed tokens remain, the 15 used in the sums further down.
  EXPECT_EQ(tokens, (std::vector<int32_t>{1, 4, 3, 2, 3, 1, 5, 3, 101, 100, 100, 100, 102, 2, 3, 1, 6, 3}));
  EXPECT_EQ(audio, (std::vector<int64_t>{9, 10, 11}));
  const std::vector<int32_t> hint = {40, 41};
  // The same vectors are passed again and must be replaced, not appended to: 15 fixed tokens, 1
  // audio row and 2 hint tokens make 18. The hint goes after the last newline, where generation
  // starts.
  q3::build_prompt(hp, c, 1, &hint, tokens, audio);
  EXPECT_EQ(tokens.size(), 15u + 1u + 2u);
  EXPECT_EQ(std::vector<int32_t>(tokens.end() - 3, tokens.end()), (std::vector<int32_t>{3, 40, 41}));

  // The step window and the cache-size rule: powers of two from 1024 up, capped.
  const struct {
    int T, cap, want;
  } windows[] = {{700, 65536, 1024}, {768, 65536, 1024}, {769, 65536, 2048}, {1000, 65536, 2048},
                 {1000, 1300, 1300}, {4000, 65536, 8192}, {9000, 65536, 16384}};
  // The rows fit 256 positions being added to T before rounding up: 768 + 256 = 1024 stays in the
  // first size, 769 + 256 = 1025 needs 2048. With the cap at 1300, 1256 positions would round to
  // 2048 and are cut to 1300.
  for (const auto& w : windows) EXPECT_EQ(q3::step_window(w.T, w.cap), w.want) << w.T << " " << w.cap;
}

// The text is what follows the first marker, so a second marker stays in it, and without a marker
// the whole output is text. Trailing space, tab and newline are dropped from the language name, a
// carriage return is not, and the name must match by case. A forced language leaves the detected
// one empty even when the model names one.
TEST(Qwen3AsrPrompt, MarkerAndLanguageParsing) {
  const struct {
    const char* raw;
    bool forced;
    const char* text;
    const char* language;
  } cases[] = {
      {"language English<asr_text>hello world", false, "hello world", "en"},
      {"language German \t\n<asr_text>hallo", false, "hallo", "de"},
      {"language German\r<asr_text>hallo", false, "hallo", ""},
      {"language Klingon<asr_text>qapla", false, "qapla", ""},
      {"language english<asr_text>x", false, "x", ""},
      {"language English<asr_text>hello", true, "hello", ""},
      {"<asr_text>language English then", false, "language English then", ""},
      {"no marker at all", false, "no marker at all", ""},
      {"language Cantonese<asr_text>", false, "", "yue"},
      {"<asr_text>a<asr_text>b", false, "a<asr_text>b", ""},
  };
  for (const auto& c : cases) {
    // The stale value shows that the language is overwritten in each case, also where nothing was
    // recognised.
    std::string text, language = "stale";
    q3::parse_output(c.raw, c.forced, text, language);
    EXPECT_EQ(text, c.text) << c.raw;
    EXPECT_EQ(language, c.language) << c.raw;
  }
  EXPECT_STREQ(q3::language_name("fil"), "Filipino");
  // Codes are matched by case, and an unknown one gives null rather than a default name.
  EXPECT_EQ(q3::language_name("EN"), nullptr);
  EXPECT_STREQ(q3::language_code("Macedonian"), "mk");
}

// A chunk is two windows long, here 100 frames, and the last chunk holds the remainder. The
// encoder's rows per chunk come from halving three times, rounding up.
TEST(Qwen3AsrEncoder, ChunkPlanAndPositions) {
  q3::HParams hp;
  hp.n_window = 50;
  const struct {
    int frames, chunks, last_len, last_tokens, padded, valid;
  } plans[] = {{100, 1, 100, 13, 13, 13}, {101, 2, 1, 1, 26, 14}, {250, 3, 50, 7, 39, 33}, {1, 1, 1, 1, 13, 1}};
  // For 250 frames: two full chunks and one of 50, which halves to 25, 13 and 7. That gives 3 * 13
  // = 39 padded rows, of which 13 + 13 + 7 = 33 are valid.
  for (const auto& p : plans) {
    const q3::ChunkPlan c = q3::plan_chunks(p.frames, hp);
    EXPECT_EQ(c.chunk_len, 100);
    EXPECT_EQ(c.n_chunks, p.chunks) << p.frames;
    EXPECT_EQ(c.last_len, p.last_len) << p.frames;
    EXPECT_EQ(c.tokens_per_chunk, 13);
    EXPECT_EQ(c.last_tokens, p.last_tokens) << p.frames;
    EXPECT_EQ(c.padded_tokens, p.padded) << p.frames;
    EXPECT_EQ(c.valid_tokens, p.valid) << p.frames;
  }
  // No frames give no chunks, though the chunk length is still filled in.
  EXPECT_EQ(q3::plan_chunks(0, hp).n_chunks, 0);
  EXPECT_EQ(q3::plan_chunks(0, hp).chunk_len, 100);
  // A zero window would make the chunk length zero, which cannot divide the frames; the plan then
  // has no chunks.
  hp.n_window = 0;
  EXPECT_EQ(q3::plan_chunks(100, hp).n_chunks, 0);
  EXPECT_EQ(q3::conv3(128), 16);
  EXPECT_EQ(q3::conv3(80), 10);

  std::vector<float> pos;
  // Three positions of width 8, each with four sines followed by four cosines. The exponent is
  // divided by 3, one less than half the width, so the frequencies run from 1 down to exactly
  // 1/10000.
  q3::chunk_positions(8, 3, pos);
  ASSERT_EQ(pos.size(), 24u);
  EXPECT_EQ(pos[0], 0.0f);  // sin 0
  EXPECT_EQ(pos[4], 1.0f);  // cos 0
  EXPECT_NEAR(pos[8 + 1], std::sin(std::exp(-std::log(10000.0) / 3)), 1e-7);
  EXPECT_NEAR(pos[8 + 4 + 3], std::cos(1e-4), 1e-7);
  // An odd width cannot be split into equal halves of sines and cosines, and the table is then all
  // zeros.
  q3::chunk_positions(7, 3, pos);
  for (float v : pos) EXPECT_EQ(v, 0.0f);

  // The last chunk is zero-padded; each chunk holds its own frames of every row.
  q3::HParams h2;
  h2.n_window = 2;
  const q3::ChunkPlan c = q3::plan_chunks(6, h2);
  const std::vector<float> mel = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};
  // Filled with -1 so that a padding cell the packer failed to write would show up in the
  // comparison.
  std::vector<float> packed(static_cast<size_t>(c.n_chunks) * 2 * c.chunk_len, -1.0f);
  // Two rows of six frames with a chunk length of 4: the first chunk takes frames 0 to 3 of both
  // rows, the second takes frames 4 and 5 of both, each row followed by two zeros.
  q3::pack_mel_chunks(mel.data(), 2, c, packed.data());
  EXPECT_EQ(packed, (std::vector<float>{1, 2, 3, 4, 11, 12, 13, 14, 5, 6, 0, 0, 15, 16, 0, 0}));
}

// The model files are shared by the tests of the suite and only read by them; whatever a test
// changes lives in the session it opened itself.
class Chains : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vorsaline::testing::TempDir();
    // A cycle without an end token, so only the budget, the context or an abort can stop it.
    std::vector<std::pair<std::string, std::string>> loop = {{kNewline, "a"}, {"a", "b"}, {"b", "a"}};
    // The names here are the file names that path() builds, so both must change together. The last
    // two models keep the English chain but lose what a language hint needs: the merges, or the
    // marker under its expected name.
    ASSERT_TRUE(qwen3_test::make_models(
        dir_->path(),
        {{"english", chain(kSaysEnglish)},
         {"klingon", chain({{kNewline, "language"}, {"language", kBlank + "Klingon"}, {kBlank + "Klingon", "<asr_text>"},
                            {"<asr_text>", "hello"}, {"hello", "<|im_end|>"}})},
         {"silent", chain({{kNewline, "<|im_end|>"}})},
         {"loop", chain(loop)},
         {"no_merges", chain(kSaysEnglish, R"("drop_kv":["tokenizer.ggml.merges"])")},
         {"no_marker", chain(kSaysEnglish, R"("rename":{"<asr_text>":"<asr-text>"})")}}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path path(const char* name) { return *dir_ / (std::string(name) + ".gguf"); }
  static vorsaline::testing::TempDir* dir_;
};

vorsaline::testing::TempDir* Chains::dir_ = nullptr;

// One second of audio is 100 mel frames and so 13 encoder rows, which with the 15 fixed prompt
// tokens gives the 28 positions that the sums below start from.
TEST_F(Chains, DetectedLanguageForcedHintAndUnknownNames) {
  qwen3_test::Loaded l = qwen3_test::open(path("english"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const auto audio = engine_test::test_signal(16000);
  ASSERT_EQ(run(l, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "hello world");
  // The raw text keeps the language prefix and the marker that the full text has lost.
  EXPECT_EQ(l.s().raw_text, "language English<asr_text>hello world");
  EXPECT_EQ(l.s().detected_language, "en");
  ASSERT_EQ(l.s().segments.size(), 1u);
  EXPECT_EQ(l.s().segments[0].t0_ms, 0);
  EXPECT_EQ(l.s().segments[0].t1_ms, 1000);
  EXPECT_EQ(l.s().encoder_out.size(), 13u * 128u);
  EXPECT_EQ(l.s().kv.n_past, 15 + 13 + 5);  // the prompt and the five steps after the first token
  EXPECT_EQ(l.s().kv.n_ctx, 2048);

  // A forced language ends the prompt with "language English" and the marker, from which the chain
  // goes straight to the words; the forced code is not reported as detected.
  for (const char* forced : {"de", "en"}) {  // English last: its prompt is checked below
    SCOPED_TRACE(forced);
    ASSERT_EQ(run(l, audio, forced), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(l.s().raw_text, "hello world");
    EXPECT_STREQ(transcribe_full_text(l.session.get()), "hello world");
    EXPECT_EQ(l.s().detected_language, "");
  }
  std::vector<int32_t> hint;
  // Zero is success. The hint must equal the encoded words followed by the marker as a single
  // token, so it is rebuilt here from the vocabulary.
  ASSERT_EQ(q3::language_hint_tokens(l.m().vocab, "en", hint), 0);
  std::vector<int32_t> words;
  l.m().vocab.encode("language English", words);
  words.push_back(l.m().vocab.find_token("<asr_text>"));
  EXPECT_EQ(hint, words);
  // With the marker already in the prompt, "hello" comes from the prompt itself and only "hello"
  // and "world" are fed back, hence two steps instead of five.
  EXPECT_EQ(l.s().kv.n_past, 15 + 13 + static_cast<int>(words.size()) + 2);

  engine_test::LogCapture log;
  EXPECT_EQ(run(l, audio, "xx"), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"xx\""));
  // The refused run also drops the transcript that the runs before it had left in the session.
  EXPECT_EQ(transcribe_full_text(l.session.get()), std::string());

  qwen3_test::Loaded k = qwen3_test::open(path("klingon"));
  ASSERT_EQ(run(k, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(k.session.get()), "hello");
  // A language name outside the table loses only the detected code; the words are still returned.
  EXPECT_EQ(k.s().detected_language, "");
}

// Both models load, and they transcribe without a hint: what is missing matters only when a hint
// has to be rendered, so the failure belongs to the run and not to the loading.
TEST_F(Chains, HintNeedsMergesAndTheMarker) {
  const auto audio = engine_test::test_signal(8000);
  for (const char* name : {"no_merges", "no_marker"}) {
    SCOPED_TRACE(name);
    qwen3_test::Loaded l = qwen3_test::open(path(name));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    engine_test::LogCapture log;
    EXPECT_EQ(run(l, audio, "en"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR,
                              std::string(name) == "no_merges"
                                  ? "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint"
                                  : "qwen3_asr: tokenizer vocab missing <asr_text> special token"));
    EXPECT_TRUE(l.s().mel.empty());  // refused before any audio work
    EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_OK);
  }
}

TEST_F(Chains, EndFirstBudgetAndContextLimit) {
  const auto audio = engine_test::test_signal(16000);
  qwen3_test::Loaded silent = qwen3_test::open(path("silent"));
  ASSERT_EQ(run(silent, audio), TRANSCRIBE_STATUS_OK);
  // An end token straight away is a valid empty transcript, not an error or a truncation, and the
  // single segment is still there.
  EXPECT_STREQ(transcribe_full_text(silent.session.get()), "");
  EXPECT_FALSE(silent.s().truncated);
  EXPECT_EQ(silent.s().segments.size(), 1u);

  qwen3_test::Loaded loop = qwen3_test::open(path("loop"));
  engine_test::LogCapture log;
  // Truncation has its own status, yet the text produced so far is kept: 128 times "ab" is the
  // full budget of 256 tokens.
  ASSERT_EQ(run(loop, audio), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  std::string ab;
  for (int i = 0; i < 128; ++i) ab += "ab";
  EXPECT_EQ(transcribe_full_text(loop.session.get()), ab);
  EXPECT_TRUE(loop.s().truncated);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_WARN,
                            "qwen3_asr run: output truncated at 256 tokens \xE2\x80\x94 decode reached the generation "
                            "budget before end-of-stream; the transcript may be incomplete."));

  // 13 audio rows and 15 prompt tokens leave no room for 256 tokens in 200 positions.
  qwen3_test::Loaded tight = qwen3_test::open(path("english"), 200);
  log.clear();
  EXPECT_EQ(run(tight, audio), TRANSCRIBE_STATUS_INPUT_TOO_LONG);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR,
                            "qwen3_asr run: input too long \xE2\x80\x94 13 audio + 15 prompt tokens leave no room for "
                            "output within the 200-token context (need 284). Shorten the audio (see "
                            "transcribe_capabilities.max_audio_ms) or split it into segments."));
  // Exactly the required number, 13 + 15 + 256 = 284, is accepted, so the limit is inclusive.
  qwen3_test::Loaded fits = qwen3_test::open(path("english"), 284);
  EXPECT_EQ(run(fits, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(fits.s().kv.n_ctx, 2048);  // min(1024, 284) fits the session's cache
}

// The session starts with a cache of 2048 positions. The 2065 needed here are just over it, which
// moves the cache to the next power of two.
TEST_F(Chains, CacheGrowsOnlyPastTheSessionsCache) {
  qwen3_test::Loaded l = qwen3_test::open(path("english"), 0, 2);
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(l.s().kv.k->type, GGML_TYPE_F16);
  // 138 s: 1794 audio rows, a prompt of 1809 and 2065 positions needed.
  const auto audio = engine_test::test_signal(16000 * 138);
  ASSERT_EQ(run(l, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "hello world");
  EXPECT_EQ(l.s().encoder_out.size(), 1794u * 128u);
  EXPECT_EQ(l.s().kv.n_ctx, 4096);
  const auto one = engine_test::test_signal(16000);
  ASSERT_EQ(run(l, one), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(l.s().kv.n_ctx, 4096);  // never shrunk
}

// The two thresholds place the abort before any audio work and in the middle of decoding.
TEST_F(Chains, AbortBeforeTheFrontEndAndDuringDecoding) {
  qwen3_test::Loaded l = qwen3_test::open(path("loop"));
  // The callback is a lambda without captures, so its counter must be static. It is reset by hand
  // because a static is initialised only once, also when the test is repeated in one process.
  static int polls = 0;
  polls = 0;
  l.session->abort_callback = [](void*) { return ++polls >= 1 ? 1 : 0; };
  const auto audio = engine_test::test_signal(16000);
  EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(l.s().aborted);
  EXPECT_TRUE(l.s().mel.empty());
  polls = 0;
  l.session->abort_callback = [](void*) { return ++polls >= 10 ? 1 : 0; };
  EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_EQ(polls, 10);  // once at the start, then before each step
  // Of the ten polls one is at the start and nine come before steps. The ninth step is refused, so
  // eight have advanced the cache.
  EXPECT_EQ(l.s().kv.n_past, 15 + 13 + 8);
}

// Clips of different lengths share a batch, once on a chain that ends and once on one that is cut
// off by the budget, so both outcomes are compared with single runs.
TEST_F(Chains, BatchMatchesSingleRunsAndKeepsEachStatus) {
  const std::vector<float> a = engine_test::test_signal(16000, 3), b = engine_test::test_signal(26000, 4),
                           c = engine_test::test_signal(9000, 5);
  for (const char* model : {"english", "loop"}) {
    for (bool flash : {true, false}) {
      SCOPED_TRACE(std::string(model) + (flash ? " batched" : " one by one"));
      qwen3_test::Loaded l = qwen3_test::open(path(model));
      l.s().flash_decoder = flash;
      ASSERT_NO_FATAL_FAILURE(
          engine_test::expect_batch_matches_single_runs(l.session.get(), qwen3_test::params(), a, b, c));
      // Equal results alone would not tell which path ran; the batch size of the cache does.
      EXPECT_EQ(l.s().kv_batched.n_batch, flash ? 4 : 1);
    }
  }
}

// Calls the family's batch entry directly. An utterance that is too long fails alone, while a hint
// that cannot be rendered fails the whole call.
TEST_F(Chains, BatchHintLimitsAndAbort) {
  const std::vector<float> a = engine_test::test_signal(16000, 3), b = engine_test::test_signal(16000 * 30, 4);
  const float* samples[] = {a.data(), b.data()};
  const int counts[] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  // 30 s is 390 rows: past a 500-token context with the 256 reserved, while 1 s fits.
  qwen3_test::Loaded l = qwen3_test::open(path("english"), 500);
  transcribe_session* s = l.session.get();
  engine_test::LogCapture log;
  // The first clip needs 13 + 31 + 256 = 300 positions and fits in 500, the second needs 390 + 31
  // + 256 = 677. The call still returns OK, and each outcome stands in its own result.
  ASSERT_EQ(l.m().ops->run_batch(s, samples, counts, 2, qwen3_test::params("en")), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(s->batch_results.size(), 2u);
  EXPECT_EQ(s->batch_results[0].status, 0);
  EXPECT_EQ(s->batch_results[0].raw_text, "hello world");
  EXPECT_EQ(s->batch_results[0].detected_language, "");
  EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "qwen3_asr run_batch: utterance 1 input too long \xE2\x80\x94 390 audio + 31 prompt "
                      "tokens exceed the 500-token context."));

  // A failing hint is the whole call's failure, with the hint's own status.
  s->batch_results.clear();
  EXPECT_EQ(l.m().ops->run_batch(s, samples, counts, 2, qwen3_test::params("xx")),
            TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
  qwen3_test::Loaded nm = qwen3_test::open(path("no_merges"));
  EXPECT_EQ(nm.m().ops->run_batch(nm.session.get(), samples, counts, 2, qwen3_test::params("en")),
            TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(nm.session->batch_results.empty());

  // The abort callback is asked before every batched step.
  qwen3_test::Loaded loop = qwen3_test::open(path("loop"));
  static int polls = 0;
  polls = 0;
  loop.session->abort_callback = [](void*) { return ++polls >= 5 ? 1 : 0; };
  const float* two[] = {a.data(), a.data()};
  const int two_counts[] = {counts[0], counts[0]};
  EXPECT_EQ(loop.m().ops->run_batch(loop.session.get(), two, two_counts, 2, qwen3_test::params()),
            TRANSCRIBE_STATUS_ABORTED);
  // The fifth poll is the first to answer 1, and no further one follows it.
  EXPECT_EQ(polls, 5);
  EXPECT_TRUE(loop.s().aborted);
}

}  // namespace
}  // namespace engine_qwen3_asr_run_test
