// Voxtral runs on forced chains, whose generated pieces are known: the prompt forms and the
// language names, the windows and their audio tokens, trimming, an end token first, the generation
// budget, the context limit, chunked prefill, aborts, and batches against single runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/engine/voxtral/voxtral_support.h"
#include "tests/support/temp_dir.h"
#include "voxtral/decoder.h"
#include "voxtral/encoder.h"
#include "voxtral/run.h"
#include "voxtral/model.h"

namespace engine_voxtral_run_test {
namespace {

namespace vx = transcribe::voxtral;
using voxtral_test::chain;
using voxtral_test::kBlank;
using voxtral_test::kNewline;
using voxtral_test::kTokensPerWindow;
using voxtral_test::kWindowSamples;

// Transcription says " hi" and a line feed, translation "ok".
const std::vector<std::pair<std::string, std::string>> kSaysHi = {
    {"[TRANSCRIBE]", kBlank}, {kBlank, "h"}, {"h", "i"},  {"i", kNewline},
    {kNewline, "</s>"},       {"[/INST]", "o"}, {"o", "k"}, {"k", "</s>"}};

// Runs one clip through the public entry point on the session that the Loaded object owns. The
// session keeps its state between calls, so a test reads text, cache and segments right after a
// call and before the next one. The default parameters ask for plain transcription with no
// language.
transcribe_status run(const voxtral_test::Loaded& l, const std::vector<float>& audio,
                      const transcribe_run_params& p = voxtral_test::params()) {
  return transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), &p);
}

// Writes the chain models once for the whole suite and shares the folder through a static pointer.
// Each test opens its own model and session from those files, so session state does not pass from
// one test to another.
class VoxtralChains : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vorsaline::testing::TempDir();
    // The chains cover three ways a decode can go: "hi" reaches an end token by itself, "silent"
    // yields the end token as its very first token, and "loop" reaches "a", which has no link of
    // its own and so never ends.
    ASSERT_TRUE(voxtral_test::make_models(dir_->path(), {{"hi", chain(kSaysHi)},
                                                         {"silent", chain({{"[TRANSCRIBE]", "</s>"}})},
                                                         {"loop", chain({{"[TRANSCRIBE]", "a"}})}}));
  }
  // The null pointer matters because VoxtralDump inherits this set-up and tear-down together with
  // the same static member: each suite starts with a fresh folder and leaves no stale pointer
  // behind.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Takes the bare model name and dereferences dir_, so it works only between suite set-up and
  // tear-down.
  static std::filesystem::path path(const char* name) { return *dir_ / (std::string(name) + ".gguf"); }
  static vorsaline::testing::TempDir* dir_;
};

vorsaline::testing::TempDir* VoxtralChains::dir_ = nullptr;

TEST_F(VoxtralChains, PromptFormsAndLanguageNames) {
  voxtral_test::Loaded l = voxtral_test::open(path("hi"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const transcribe::Tokenizer& t = l.m().vocab;
  const vx::ControlTokens& c = l.m().control;
  // Looks pieces up one at a time. A piece that is not in the vocabulary gives a negative id,
  // which is reported by name without stopping the test, so one run shows every wrong piece.
  auto ids = [&](const std::vector<std::string>& pieces) {
    std::vector<int32_t> out;
    for (const auto& p : pieces) {
      out.push_back(t.find_token(p));
      EXPECT_GE(out.back(), 0) << p;
    }
    return out;
  };
  const int32_t audio = l.m().hparams.audio_token_id;
  // The prompt is built for two audio tokens, hence the audio id twice. This start is common to
  // all five cases, and only what follows the audio differs.
  const std::vector<int32_t> head = {c.bos, c.inst, c.begin_audio, audio, audio};
  const struct {
    const char* name;
    transcribe_run_params params;
    std::vector<int32_t> tail;
  } cases[] = {
      {"plain", voxtral_test::params(), {c.inst_end, c.transcribe}},
      {"empty_language", voxtral_test::params(""), {c.inst_end, c.transcribe}},
      {"german", voxtral_test::params("de"), {}},
      {"translate_ja", voxtral_test::params("de", 1, "ja"), {}},
      {"translate_default", voxtral_test::params(nullptr, 1), {}},
  };
  // The language hint sits between [/INST] and [TRANSCRIBE]. "lang:de" becomes six tokens, not
  // seven, because "la" is a single piece in this vocabulary.
  std::vector<int32_t> german = {c.inst_end};
  for (int32_t id : ids({"la", "n", "g", ":", "d", "e"})) german.push_back(id);
  german.push_back(c.transcribe);
  // A translation instruction stands before [/INST], the opposite side from the language hint, and
  // no [TRANSCRIBE] follows. "Translate this to ja." is 20 tokens here. The source language "de"
  // leaves no trace in the prompt.
  std::vector<int32_t> ja = ids({"T", "r", "a", "n", "s", "la", "t", "e", kBlank, "t", "h", "i", "s", kBlank, "t", "o",
                                 kBlank, "j", "a", "."});
  ja.push_back(c.inst_end);
  // Without a target language the instruction names English, written as a word and not as the code
  // "en".
  std::vector<int32_t> english = ids({"T", "r", "a", "n", "s", "la", "t", "e", kBlank, "t", "h", "i", "s", kBlank, "t",
                                      "o", kBlank, "E", "n", "g", "l", "i", "s", "h", "."});
  english.push_back(c.inst_end);
  // Runs parallel to cases by index, so a new or moved case needs the same change here. The tail
  // fields of the last three cases stay empty because their ids need the lookup above.
  const std::vector<int32_t>* tails[] = {&cases[0].tail, &cases[1].tail, &german, &ja, &english};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::vector<int32_t> prompt;
    ASSERT_EQ(vx::build_prompt(t, l.m().hparams, c, 2, cases[i].params, prompt), 0);
    std::vector<int32_t> want = head;
    want.insert(want.end(), tails[i]->begin(), tails[i]->end());
    EXPECT_EQ(prompt, want);
  }

  // A null or empty code falls back to English. A code without a known name comes back unchanged,
  // as "ja" does, and the match is case-sensitive, so "EN" is not taken for "en".
  const struct {
    const char* code;
    const char* name;
  } names[] = {{nullptr, "English"}, {"", "English"}, {"en", "English"}, {"fr", "French"},
               {"pt", "Portuguese"}, {"hi", "Hindi"},   {"ja", "ja"},      {"EN", "EN"}};
  for (const auto& n : names) EXPECT_EQ(vx::language_name(n.code), n.name) << (n.code ? n.code : "null");
}

TEST_F(VoxtralChains, TranscribesTranslatesAndTrims) {
  voxtral_test::Loaded l = voxtral_test::open(path("hi"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  // One sample is one whole window of four audio tokens; the prompt is nine tokens and the four
  // steps after the first token go into the cache.
  const std::vector<float> one(1, 0.25f);
  ASSERT_EQ(run(l, one), TRANSCRIBE_STATUS_OK);
  // The session keeps the text as decoded, with the leading blank and the line feed, while the
  // public text is trimmed at both ends.
  EXPECT_EQ(l.s().raw_text, " hi\n");
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "hi");
  EXPECT_FALSE(l.s().truncated);
  // The projected audio has 128 values per token, so one window gives 4 * 128 = 512 values however
  // short the clip is.
  EXPECT_EQ(l.s().audio.size(), size_t{kTokensPerWindow} * 128);
  EXPECT_EQ(l.s().mel.size(), size_t{16} * 32);
  EXPECT_EQ(l.s().kv.n_past, 9 + 4);
  ASSERT_EQ(l.s().segments.size(), 1u);
  EXPECT_EQ(l.s().segments[0].t0_ms, 0);
  // The segment ends where the given samples end, not where the padded window does: a single
  // sample lasts less than a millisecond and rounds to 0.
  EXPECT_EQ(l.s().segments[0].t1_ms, 0);

  // One sample past a window makes two.
  const auto two = engine_test::test_signal(kWindowSamples + 1);
  ASSERT_EQ(run(l, two), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "hi");
  EXPECT_EQ(l.s().audio.size(), size_t{2 * kTokensPerWindow} * 128);
  // Three opening tokens, eight audio tokens, [/INST] and [TRANSCRIBE], then the four generated
  // tokens that were fed back. The end token is never fed back, so it takes no cache position.
  EXPECT_EQ(l.s().kv.n_past, 3 + 8 + 2 + 4);
  EXPECT_EQ(l.s().segments[0].t1_ms, 320);

  // The language reaches the prompt: "lang:de" is six more tokens.
  ASSERT_EQ(run(l, two, voxtral_test::params("de")), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "hi");
  EXPECT_EQ(l.s().kv.n_past, 3 + 8 + 2 + 6 + 4);

  // Translation ends its prompt with [/INST], from which the chain says "ok".
  ASSERT_EQ(run(l, two, voxtral_test::params(nullptr, 1, "ja")), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "ok");
  // The instruction takes 20 positions and [/INST] one. Of the three generated tokens "o", "k" and
  // the end token, only the first two are fed back, which gives 34 in all.
  EXPECT_EQ(l.s().kv.n_past, 3 + 8 + 20 + 1 + 2);

  // A prompt longer than the prefill chunk goes through in chunks, to the same text.
  setenv("TRANSCRIBE_PREFILL_CHUNK", "4", 1);
  // This prompt has 3 + 8 + 20 + 1 = 32 tokens, so chunks of four divide it evenly into eight.
  ASSERT_EQ(run(l, two, voxtral_test::params(nullptr, 1, "ja")), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "ok");
  // The cache must hold the same 34 positions as after the unchunked run: chunking changes how the
  // prompt is fed, not what is stored.
  EXPECT_EQ(l.s().kv.n_past, 3 + 8 + 20 + 1 + 2);
  // Nine prompt tokens split into 4, 4 and 1. The short last chunk is the one whose logits choose
  // the first generated token.
  ASSERT_EQ(run(l, one), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "hi");
  // The environment belongs to the whole process, so a variable left set would chunk the prompts
  // of later tests too.
  unsetenv("TRANSCRIBE_PREFILL_CHUNK");
}

TEST_F(VoxtralChains, EndFirstBudgetAndContextLimit) {
  const auto audio = engine_test::test_signal(kWindowSamples);
  voxtral_test::Loaded silent = voxtral_test::open(path("silent"));
  // An end token straight after the prompt is a success with empty text, not an error, and the
  // session still reports one segment.
  ASSERT_EQ(run(silent, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(silent.session.get()), "");
  EXPECT_EQ(silent.s().raw_text, "");
  EXPECT_FALSE(silent.s().truncated);
  EXPECT_EQ(silent.s().segments.size(), 1u);

  // A piece the chain does not continue repeats itself up to the 448-token budget.
  voxtral_test::Loaded loop = voxtral_test::open(path("loop"));
  engine_test::LogCapture log;
  // Truncation has a status of its own, yet the text decoded so far stays readable, as the next
  // check shows.
  ASSERT_EQ(run(loop, audio), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  EXPECT_EQ(transcribe_full_text(loop.session.get()), std::string(448, 'a'));
  EXPECT_TRUE(loop.s().truncated);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_WARN,
                            "voxtral run: output truncated at 448 tokens \xE2\x80\x94 decode reached the generation "
                            "budget before end-of-stream; the transcript may be incomplete."));

  // Four audio tokens and five prompt tokens need 457 positions with the reserve.
  voxtral_test::Loaded tight = voxtral_test::open(path("hi"), 456);
  log.clear();
  // The check adds the full generation reserve to the prompt before any decoding: 4 + 5 + 448 =
  // 457, one more than the 456 positions available. The short answer of this chain would have
  // fitted, but its length cannot be known beforehand.
  EXPECT_EQ(run(tight, audio), TRANSCRIBE_STATUS_INPUT_TOO_LONG);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR,
                            "voxtral run: input too long \xE2\x80\x94 4 audio tokens + 5 prompt exceed the 456-token "
                            "context (need 457 incl. generation reserve). Shorten the audio (see "
                            "transcribe_capabilities.max_audio_ms) or split it into segments."));
  // A refused run leaves an empty text, not a null pointer or an older result.
  EXPECT_EQ(transcribe_full_text(tight.session.get()), std::string());
  // One more position makes the same prompt fit exactly, so the limit itself is allowed.
  voxtral_test::Loaded fits = voxtral_test::open(path("hi"), 457);
  EXPECT_EQ(run(fits, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(fits.session.get()), "hi");
  // At the edge of the context the budget is what is left: 448 tokens.
  voxtral_test::Loaded edge = voxtral_test::open(path("loop"), 457);
  // Nine prompt tokens leave 457 - 9 = 448 positions, so the context and the budget run out
  // together and the result is a truncation, not a context error.
  EXPECT_EQ(run(edge, audio), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  EXPECT_EQ(transcribe_full_text(edge.session.get()), std::string(448, 'a'));
}

TEST_F(VoxtralChains, ArgumentsAndAborts) {
  voxtral_test::Loaded l = voxtral_test::open(path("loop"));
  const auto audio = engine_test::test_signal(kWindowSamples);
  const transcribe_run_params p = voxtral_test::params();
  // These calls go to the family's own run function and not through transcribe_run, so the
  // refusals seen here are its own. Each call has exactly one bad argument: null samples, a zero
  // count, then a null session.
  EXPECT_EQ(vx::run(l.session.get(), nullptr, 10, p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vx::run(l.session.get(), audio.data(), 0, p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vx::run(nullptr, audio.data(), 10, p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);

  // Static storage lets the lambdas count without capturing anything. It also outlives the test
  // body, so the count is set back to zero before each use.
  static int polls = 0;
  polls = 0;
  // Asks to stop at the very first poll. The empty mel checked below shows that this poll comes
  // before the features are stored.
  l.session->abort_callback = [](void*) { return ++polls >= 1 ? 1 : 0; };
  EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(l.s().aborted);
  EXPECT_TRUE(l.s().mel.empty());
  polls = 0;
  // The tenth poll is the first to ask for a stop. The "loop" chain does not end by itself, so
  // decoding is still going on when a late poll arrives.
  l.session->abort_callback = [](void*) { return ++polls >= 10 ? 1 : 0; };
  EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_ABORTED);
  // Exactly ten means the run stops at the first nonzero answer and does not ask again.
  EXPECT_EQ(polls, 10);
}

TEST_F(VoxtralChains, BatchMatchesSingleRunsAndKeepsEachStatus) {
  // The clips differ in length so that a batch has to mix audio token counts: b is seven samples
  // past two windows and so takes three, while c fills exactly one.
  const std::vector<float> a = engine_test::test_signal(3000, 3), b = engine_test::test_signal(2 * kWindowSamples + 7, 4),
                           c = engine_test::test_signal(kWindowSamples, 5);
  // "hi" ends by itself and "loop" runs into the budget, so the comparison covers both complete
  // and truncated results.
  for (const char* model : {"hi", "loop"}) {
    for (bool flash : {true, false}) {
      SCOPED_TRACE(std::string(model) + (flash ? " batched" : " one by one"));
      voxtral_test::Loaded l = voxtral_test::open(path(model));
      l.s().flash_decoder = flash;
      // A fatal failure inside the helper only returns from the helper. This wrapper carries it
      // on, so the cache check below does not run after a failed comparison.
      ASSERT_NO_FATAL_FAILURE(
          engine_test::expect_batch_matches_single_runs(l.session.get(), voxtral_test::params(), a, b, c));
      // Tells which path was really taken, since both give the same texts: the batched path leaves
      // a cache with four rows, the other one a cache with a single row.
      EXPECT_EQ(l.s().kv_batched.n_batch, flash ? 4 : 1);
    }
  }

  // In a batch an utterance past the context fails alone.
  const std::vector<float> long_one = engine_test::test_signal(3 * kWindowSamples, 6);
  // A context of 460 separates the two clips: one window needs 4 + 5 + 448 = 457 positions and
  // fits, three windows need 12 + 5 + 448 = 465 and do not.
  voxtral_test::Loaded l = voxtral_test::open(path("hi"), 460);
  const float* samples[] = {c.data(), long_one.data()};
  const int counts[] = {static_cast<int>(c.size()), static_cast<int>(long_one.size())};
  engine_test::LogCapture log;
  // The call as a whole returns OK even though one utterance fails. Callers have to read the
  // status of each result, which stands at the index of its input.
  ASSERT_EQ(l.m().ops->run_batch(l.session.get(), samples, counts, 2, voxtral_test::params()), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(l.session->batch_results.size(), 2u);
  EXPECT_EQ(l.session->batch_results[0].status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(l.session->batch_results[0].text, "hi");
  EXPECT_EQ(l.session->batch_results[1].status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "voxtral run_batch: utterance 1 input too long \xE2\x80\x94 12 audio tokens + 5 prompt exceed the "
                      "460-token context (need 465 incl. generation reserve)."));
}

// The dump folder is read once per process, at the first dump: this suite runs in a process of its
// own, where nothing has dumped before it.
class VoxtralDump : public VoxtralChains {};

TEST_F(VoxtralDump, DumpingRunsEveryRowAndKeepsTheText) {
  vorsaline::testing::TempDir dumps;
  // Has to come before the first run, because a folder set after the first dump would not be seen.
  setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
  voxtral_test::Loaded l = voxtral_test::open(path("hi"));
  const auto audio = engine_test::test_signal(kWindowSamples + 1);
  ASSERT_EQ(run(l, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "hi");
  for (const char* name : {"enc.mel.in", "enc.block.0.out", "enc.block.1.out", "enc.out", "dec.token_emb",
                           "dec.audio_injected", "dec.block.0.out", "dec.block.1.out", "dec.out_before_head"}) {
    EXPECT_TRUE(std::filesystem::exists(dumps / (std::string(name) + ".f32"))) << name;
  }
  // The first window's audio tokens, and the last prompt row's logits.
  EXPECT_EQ(engine_test::read_f32(dumps / "proj.out.f32").size(), size_t{kTokensPerWindow} * 128);
  EXPECT_EQ(engine_test::read_f32(dumps / "dec.logits_raw.f32").size(), 106u);

  // A batch runs one utterance at a time while dumping.
  const float* samples[] = {audio.data(), audio.data()};
  // Both utterances are the same clip, so the second one must give the text already seen in the
  // single run.
  const int counts[] = {static_cast<int>(audio.size()), static_cast<int>(audio.size())};
  ASSERT_EQ(l.m().ops->run_batch(l.session.get(), samples, counts, 2, voxtral_test::params()), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(l.session->batch_results.size(), 2u);
  EXPECT_EQ(l.session->batch_results[1].text, "hi");
  // The batched cache was never allocated, which proves that the one-at-a-time path was taken.
  EXPECT_EQ(l.s().kv_batched.buffer, nullptr);

  // The eighth generated step's logits.
  voxtral_test::Loaded loop = voxtral_test::open(path("loop"));
  // The "hi" chain ends with its fifth token and would never reach an eighth step, so the endless
  // chain is needed here.
  EXPECT_EQ(run(loop, audio), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  EXPECT_EQ(engine_test::read_f32(dumps / "dec.logits_raw.gen8.f32").size(), 106u);

  // A chunked prefill says what it cannot dump.
  setenv("TRANSCRIBE_PREFILL_CHUNK", "4", 1);
  engine_test::LogCapture log;
  ASSERT_EQ(run(l, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "hi");
  // The prompt has 3 + 8 + 2 = 13 tokens, more than a chunk of four, so no single pass sees all
  // rows at once.
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_WARN,
                            "voxtral run: T_prompt=13 exceeds the 4-token prefill chunk \xE2\x80\x94 only "
                            "dec.logits_raw is dumped (per-chunk hidden states have no single-shot counterpart)"));
  unsetenv("TRANSCRIBE_PREFILL_CHUNK");
  unsetenv("TRANSCRIBE_DUMP_DIR");
}

TEST(VoxtralGraphs, EncoderRefusesOtherFrameCounts) {
  vorsaline::testing::TempDir dir;
  const auto path = voxtral_test::make_model(dir.path(), "m", voxtral_test::config());
  ASSERT_FALSE(path.empty());
  voxtral_test::Loaded l = voxtral_test::open(path);
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  // Room of 16 MiB for tensor and graph descriptions only: the last field turns data allocation
  // off, which is enough because the graphs are built and not computed.
  ggml_init_params ip{size_t{16} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  const struct {
    int frames;
    const char* message;
  } cases[] = {{33, "voxtral encoder: invalid n_mel_frames=33 (must be positive even)"},
               {0, "voxtral encoder: invalid n_mel_frames=0 (must be positive even)"},
               {34, "voxtral encoder: T_enc=17 != max_source_positions=16 (mel must be padded to 32 frames)"}};
  // Each case gets its own log capture, so a message from an earlier case cannot satisfy a later
  // one. A refusal comes back as a graph structure with null pointers.
  for (const auto& c : cases) {
    engine_test::LogCapture log;
    const vx::EncoderGraph g = vx::build_encoder_graph(ctx, l.m().tensors, l.m().hparams, c.frames, true);
    EXPECT_EQ(g.graph, nullptr) << c.frames;
    EXPECT_EQ(g.mel_in, nullptr) << c.frames;
    EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, c.message)) << c.frames;
  }
  engine_test::LogCapture log;
  // The batched builder also refuses to work without flash attention: 31 frames fail for the odd
  // count, while 32 frames are fine and fail only for the flag.
  EXPECT_EQ(vx::build_encoder_graph_batched(ctx, l.m().tensors, l.m().hparams, 31, 2, true).graph, nullptr);
  EXPECT_EQ(vx::build_encoder_graph_batched(ctx, l.m().tensors, l.m().hparams, 32, 2, false).graph, nullptr);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR,
                            "voxtral encoder(batched): invalid arg (n_mel_frames=32, n_chunks=2, use_flash=0)"));
  // The single-window builder accepts the same 32 frames without flash attention, so that refusal
  // belongs to the batched builder alone.
  EXPECT_NE(vx::build_encoder_graph(ctx, l.m().tensors, l.m().hparams, 32, false).graph, nullptr);
  ggml_free(ctx);
}

}  // namespace
}  // namespace engine_voxtral_run_test
