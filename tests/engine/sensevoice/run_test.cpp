// SenseVoice runs: log-probabilities and collapsed ids against the numpy reference, batches against
// single runs, forced heads that pin the text, raw text and detected language, the prompt rows the
// run parameters select (seen through tensor dumps), and the input-length edges.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/model.h"
#include "runtime/dump.h"
#include "sensevoice/model.h"
#include "tests/engine/sensevoice/sensevoice_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_sensevoice_run_test {
namespace {

using sensevoice_test::config;
using sensevoice_test::Loaded;
using sensevoice_test::test_signal;
using transcribe::sensevoice::SenseVoiceSession;

// Ids of the test vocabulary (tools/sensevoice/reference.py).
constexpr int kKo = 7, kNospeech = 8, kHappy = 9, kFirstPiece = 15;  // "<|ko|>", ..., "\u2581a"
// These are rows of the prompt table, not token ids: Korean is row 12 here but token 7 above. The
// table has 16 rows, so 15 is the last valid one.
constexpr int kLangAuto = 0, kLangKo = 12, kWithItn = 14, kWoItn = 15;

// The cast is unchecked, so the session must come from a loaded SenseVoice model; the reference is
// good only while that session exists.
SenseVoiceSession& session_of(const Loaded& l) { return *static_cast<SenseVoiceSession*>(l.session); }

// Starts from the library's defaults and changes three fields. The language is passed on as a bare
// pointer, so the string must stay alive until the run is over. For itn, 2 selects the row with
// normalisation, while 0 and 1 both select the one without.
transcribe_run_params params(const char* language = nullptr, int itn = 0, bool keep_special = false) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.language = language;
  p.itn = itn;
  p.keep_special_tokens = keep_special ? 1 : 0;
  return p;
}

// The default argument is a temporary that lives until the call's full expression ends, so its
// address stays valid throughout the run.
transcribe_status run(const Loaded& l, const std::vector<float>& audio, const transcribe_run_params& p = params()) {
  return transcribe_run(l.session, audio.data(), static_cast<int>(audio.size()), &p);
}

// Reduces tokens to their ids, the form the reference returns, so runs, batches and reference can
// be compared directly.
std::vector<int> ids_of(const std::vector<transcribe::TokenEntry>& tokens) {
  std::vector<int> ids;
  for (const auto& t : tokens) ids.push_back(t.id);
  return ids;
}

// The parameter is the weight type's name, which goes into the model description as its "type".
class SenseVoiceReference : public ::testing::TestWithParam<const char*> {};

// Three utterances of different lengths, each against the reference, then as one padded batch, one
// batch of equal lengths and a batch with unusable items that falls back to one run at a time.
TEST_P(SenseVoiceReference, RunsMatchTheReferenceAndBatchesGiveEachUtterancesSingleResult) {
  vorsaline::testing::TempDir dir;
  const std::string type = GetParam();
  ASSERT_TRUE(sensevoice_test::make_models(dir.path(), {{"model", config(R"("type":")" + type + "\"")}}));
  const auto path = dir.path() / "model.gguf";
  Loaded l(path);
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const int vocab = 35;
  const double tolerance = 1e-3;
  // F16 weights round each product's input to half precision, and a batch of rows sums them in
  // other tiles than one row alone: the batch agrees with single runs to the reference's tolerance.
  const double batch_tolerance = type == "F16" ? tolerance : 1e-4;

  // The longest utterance sits in the middle, so in the batch of three both the first and the last
  // item need padding.
  const std::vector<std::vector<float>> audio = {test_signal(16000, 1), test_signal(37000, 2), test_signal(8000, 3)};
  std::vector<transcribe::RunResult> singles;
  std::vector<std::vector<float>> single_log_probs;
  std::vector<int> frames;
  bool varied = false;
  for (const auto& a : audio) {
    ASSERT_EQ(run(l, a), TRANSCRIBE_STATUS_OK);
    SenseVoiceSession& s = session_of(l);
    // Features are stored flat, 56 values to a frame.
    const int t = static_cast<int>(s.features.size() / 56);
    frames.push_back(t);
    // Four prompt rows precede the frames and get outputs too: 10 frames would give 14 rows × 35
    // classes = 490 values.
    ASSERT_EQ(s.log_probs.size(), static_cast<size_t>(t + 4) * vocab);
    sensevoice_test::Reference ref;
    // The reference starts from the engine's own features, so this compares the encoder and the
    // head but not the feature extraction. The two rows are those the default parameters select:
    // no language and itn 0.
    ASSERT_TRUE(sensevoice_test::run_reference(path, s.features, t, kLangAuto, kWoItn, ref));
    // Must hold before the comparison below, which reads as many values from the session as the
    // reference has.
    ASSERT_EQ(ref.rows, t + 4);
    EXPECT_LT(sensevoice_test::relative_difference(s.log_probs.data(), ref.log_probs.data(), ref.log_probs.size()),
              tolerance);
    EXPECT_EQ(ids_of(s.tokens), ref.ids);
    // Guards against a weak test: if the utterances decoded to almost nothing, equal ids would say
    // little. One with more than two ids is enough.
    varied = varied || ref.ids.size() > 2;
    // The next run on this session replaces its results, so both the result and the
    // log-probabilities are copied out now.
    singles.push_back(s.snapshot_result(0));
    single_log_probs.push_back(s.log_probs);
  }
  EXPECT_TRUE(varied) << "the random head should decode more than a class or two";

  const transcribe_arch_ops* ops = l.model->ops;
  // The batch entry is called through the table directly, so a null pointer has to stop the test
  // here.
  ASSERT_NE(ops->run_batch, nullptr);
  const transcribe_run_params p = params();
  // An ASSERT in here leaves only the lambda; the test itself carries on with the next batch.
  auto check_batch = [&](const std::vector<int>& items) {
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    for (int i : items) {
      ptrs.push_back(audio[static_cast<size_t>(i)].data());
      counts.push_back(static_cast<int>(audio[static_cast<size_t>(i)].size()));
    }
    SenseVoiceSession& s = session_of(l);
    // Emptied so that the size check below counts this batch's entries alone.
    s.batch_results.clear();
    ASSERT_EQ(ops->run_batch(l.session, ptrs.data(), counts.data(), static_cast<int>(items.size()), p), 0);
    ASSERT_EQ(s.batch_results.size(), items.size());
    int t_max = 0;
    for (int i : items) t_max = std::max(t_max, frames[static_cast<size_t>(i)]);
    for (size_t k = 0; k < items.size(); ++k) {
      const auto i = static_cast<size_t>(items[k]);
      const transcribe::RunResult& r = s.batch_results[k];
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(r.result_valid);
      EXPECT_EQ(ids_of(r.tokens), ids_of(singles[i].tokens)) << "item " << k;
      EXPECT_EQ(r.text, singles[i].text);
      EXPECT_EQ(r.raw_text, singles[i].raw_text);
      ASSERT_EQ(r.segments.size(), 1u);
      EXPECT_EQ(r.segments[0].t1_ms, singles[i].segments[0].t1_ms);
      // Items lie at equal strides sized for the longest one, with an item's own rows first and
      // its padding after them. With t_max 40, item 2 starts at 2 × 44 × 35 = 3080. Only as many
      // values as the single run produced are compared, so the padding rows are left out.
      const float* rows = s.log_probs.data() + k * static_cast<size_t>(t_max + 4) * vocab;
      EXPECT_LT(sensevoice_test::relative_difference(rows, single_log_probs[i].data(), single_log_probs[i].size()),
                batch_tolerance)
          << "item " << k;
    }
  };
  check_batch({0, 1, 2});  // padded
  check_batch({2, 2});     // equal lengths: no masks

  // A null utterance and one shorter than a frame send the batch through single runs.
  SenseVoiceSession& s = session_of(l);
  s.batch_results.clear();
  const std::vector<float> tiny(200, 0.1f);
  // The null item has a positive count, so it is the pointer that makes it unusable.
  const float* ptrs[] = {audio[0].data(), nullptr, tiny.data(), audio[2].data()};
  const int counts[] = {static_cast<int>(audio[0].size()), 100, 200, static_cast<int>(audio[2].size())};
  // The call succeeds although two items fail: failures are reported in each item's status, and
  // results keep the order of the inputs, so the good item after them still lands at index 3.
  ASSERT_EQ(ops->run_batch(l.session, ptrs, counts, 4, p), 0);
  ASSERT_EQ(s.batch_results.size(), 4u);
  EXPECT_EQ(ids_of(s.batch_results[0].tokens), ids_of(singles[0].tokens));
  EXPECT_EQ(s.batch_results[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_FALSE(s.batch_results[1].result_valid);
  EXPECT_EQ(s.batch_results[2].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_FALSE(s.batch_results[2].result_valid);
  EXPECT_EQ(ids_of(s.batch_results[3].tokens), ids_of(singles[2].tokens));
  // The arrays are valid here; a count of zero alone is refused.
  EXPECT_EQ(ops->run_batch(l.session, ptrs, counts, 0, p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// A type added here gets the tighter batch tolerance of 1e-4, since only F16 is given the wider
// one above.
INSTANTIATE_TEST_SUITE_P(Types, SenseVoiceReference, ::testing::Values("F32", "F16"));

// One expectation for a model that can decode only a single class. The raw text keeps markers and
// the leading space; the plain text drops the space, and the markers too unless they are asked
// for.
struct Forced {
  const char* name;
  int token;
  // Null, "" and "auto" all leave the language open.
  const char* language;
  bool keep_special;
  const char* text;
  const char* raw;
  // Filled only when the language was left open and the token is a language marker; asking for
  // "ko" leaves it empty although the marker is decoded.
  const char* detected;
};

// A zero head whose bias picks one class: every row decodes to it, so one token remains.
TEST(SenseVoiceRun, AForcedClassGivesItsTextRawTextAndDetectedLanguage) {
  const Forced cases[] = {
      {"piece", kFirstPiece, nullptr, false, "a", " a", ""},
      {"language marker, auto", kKo, "auto", false, "", "<|ko|>", "ko"},
      {"language marker, no language", kKo, nullptr, false, "", "<|ko|>", "ko"},
      {"language marker, empty language", kKo, "", false, "", "<|ko|>", "ko"},
      {"language marker, kept", kKo, nullptr, true, "<|ko|>", "<|ko|>", "ko"},
      {"language marker, language asked", kKo, "ko", false, "", "<|ko|>", ""},
      {"no-speech marker", kNospeech, nullptr, false, "", "<|nospeech|>", ""},
      {"event marker", kHappy, nullptr, false, "", "<|HAPPY|>", ""},
  };
  vorsaline::testing::TempDir dir;
  // The forced numbers are the token ids defined above (15, 7, 8, 9) and must change together with
  // them.
  ASSERT_TRUE(sensevoice_test::make_models(dir.path(), {{"piece", config(R"("forced":15)")},
                                                        {"ko", config(R"("forced":7)")},
                                                        {"nospeech", config(R"("forced":8)")},
                                                        {"happy", config(R"("forced":9)")}}));
  const std::vector<float> audio = test_signal(24000);
  for (const Forced& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids other than the first three fall through to "happy", so a new forced class needs both a
    // model and a branch here.
    const char* file = c.token == kFirstPiece ? "piece" : c.token == kKo ? "ko" : c.token == kNospeech ? "nospeech" : "happy";
    Loaded l(dir.path() / (std::string(file) + ".gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(run(l, audio, params(c.language, 0, c.keep_special)), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(l.session), c.text);
    EXPECT_STREQ(transcribe_raw_text(l.session), c.raw);
    EXPECT_STREQ(transcribe_detected_language(l.session), c.detected);
    EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), 0);
    // Repeats of a class collapse into one token. An ASSERT, because token 0 is fetched next.
    ASSERT_EQ(transcribe_n_tokens(l.session), 1);
    transcribe_token token;
    transcribe_token_init(&token);
    transcribe_get_token(l.session, 0, &token);
    EXPECT_EQ(token.id, c.token);
    ASSERT_EQ(transcribe_n_segments(l.session), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    transcribe_get_segment(l.session, 0, &seg);
    EXPECT_EQ(seg.t0_ms, 0);
    // 24000 samples at 16 kHz last 1500 ms; the one segment spans the whole input.
    EXPECT_EQ(seg.t1_ms, 1500);
    EXPECT_EQ(seg.n_tokens, 1);
    EXPECT_STREQ(seg.text, c.text);
  }
}

TEST(SenseVoiceRun, InputLengthEdges) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(sensevoice_test::make_models(dir.path(), {{"model", config()}}));
  Loaded l(dir.path() / "model.gguf");
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  // Created after the load, so it holds only what the runs log.
  engine_test::LogCapture capture;
  // Shorter than one 400-sample window: no LFR frame.
  EXPECT_EQ(run(l, std::vector<float>(399, 0.1f)), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR,
                                "sensevoice run: input too short for kaldi fbank (n_samples=399 → T_lfr=0)"));
  // A refused run leaves the getters usable, with empty text and no segments.
  EXPECT_STREQ(transcribe_full_text(l.session), "");
  EXPECT_EQ(transcribe_n_segments(l.session), 0);
  // One full window is enough for one stacked row of 7 × 8 = 56 values, even though there are not
  // seven frames to stack.
  ASSERT_EQ(run(l, std::vector<float>(400, 0.1f)), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(session_of(l).features.size(), 56u);

  // Past the trained-on window: a warning, and the run goes on.
  capture.clear();
  ASSERT_EQ(run(l, test_signal(31 * 16000)), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(capture.has_exact(
      TRANSCRIBE_LOG_WARN,
      "sensevoice run: audio is 31.0 s, beyond the ~30 s window this model was trained on; accuracy may degrade and "
      "memory use grows quadratically. Split long audio into <=30 s segments (e.g. with VAD). See "
      "transcribe_capabilities.max_audio_ms."));
  EXPECT_EQ(transcribe_n_segments(l.session), 1);
  capture.clear();
  // Exactly 30 s, or 480000 samples, is still within the limit. The capture was cleared just
  // before, or the warning from the 31 s run would be found again.
  ASSERT_EQ(run(l, test_signal(30 * 16000)), TRANSCRIBE_STATUS_OK);
  EXPECT_FALSE(capture.has(TRANSCRIBE_LOG_WARN, "beyond the ~30 s window"));

  // An abort before the run starts.
  session_of(l).abort_callback = [](void*) { return 1; };
  // The callback asks to stop at its first poll. It stays set on the session, so a run added after
  // this one would be aborted as well.
  EXPECT_EQ(run(l, test_signal(16000)), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(session_of(l).aborted);
}

// The prompt rows, seen in the dumps of the rows the graph looked up: the model's prompt table holds
// the value r in every place of row r. The dump folder is read once per process, so the runs go in
// a child process of this test program.
const char* kDumpModel = "VORSALINE_TEST_SENSEVOICE_DUMP_MODEL";

// A set of run parameters with the two prompt rows they must select.
struct PromptCase {
  // Put in front of each dump's name, with its own closing dot: "itn_on." and "enc.prefix.lid_emb"
  // make itn_on.enc.prefix.lid_emb.f32.
  const char* scope;
  const char* language;
  int itn;
  int lid_row, textnorm_row;
};

// German has no row of its own here and falls back to the automatic one, while English has row 4.
// Parent and child both walk this table, so they agree on the scopes.
const PromptCase kPromptCases[] = {
    {"itn_on.", nullptr, 2, kLangAuto, kWithItn},   {"itn_off.", nullptr, 1, kLangAuto, kWoItn},
    {"itn_default.", nullptr, 0, kLangAuto, kWoItn}, {"korean.", "ko", 0, kLangKo, kWoItn},
    {"german.", "de", 2, kLangAuto, kWithItn},       {"english.", "en", 0, 4, kWoItn},
};

TEST(SenseVoiceDumps, ChildRunsWithDumps) {
  const char* model = std::getenv(kDumpModel);
  // In an ordinary run the variable is unset and the test skips itself, so nothing is dumped.
  if (model == nullptr) GTEST_SKIP() << "runs as the child of PromptRowsFollowLanguageAndItn";
  Loaded l(model);
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const std::vector<float> audio = test_signal(9000);
  for (const PromptCase& c : kPromptCases) {
    ASSERT_TRUE(transcribe::dump_init());
    // Without a scope of its own each run would write the same names as the one before it.
    transcribe::dump_scope_push(c.scope);
    ASSERT_EQ(run(l, audio, params(c.language, c.itn)), TRANSCRIBE_STATUS_OK);
    transcribe::dump_scope_pop();
  }
}

TEST(SenseVoiceDumps, PromptRowsFollowLanguageAndItn) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(sensevoice_test::make_models(dir.path(), {{"marked", config(R"("marked_prompts":true)")}}));
  const auto dumps = dir.path() / "dumps";
  std::filesystem::create_directory(dumps);
  const auto log = dir.path() / "child.log";
  // The two assignments before the program apply to the child alone, so this process stays without
  // dumps. /proc/self/exe leads to this very binary, and the filter limits the child to the one
  // test that writes the dumps.
  const std::string command = "TRANSCRIBE_DUMP_DIR=" + dumps.string() + " " + kDumpModel + "=" +
                              (dir.path() / "marked.gguf").string() + " " +
                              std::filesystem::read_symlink("/proc/self/exe").string() +
                              " --gtest_filter=SenseVoiceDumps.ChildRunsWithDumps > " + log.string() + " 2>&1";
  // A child that skipped its test would also exit with 0; the values read below are what show that
  // it ran. On failure the child's log becomes the message.
  ASSERT_EQ(std::system(command.c_str()), 0) << std::ifstream(log).rdbuf();
  auto values = [&](const std::string& name) { return sensevoice_test::read_f32(dumps / (name + ".f32")); };
  for (const PromptCase& c : kPromptCases) {
    SCOPED_TRACE(c.scope);
    const std::string s = c.scope;
    // Row r holds r throughout, so the Korean case must give 56 times 12.0.
    EXPECT_EQ(values(s + "enc.prefix.lid_emb"), std::vector<float>(56, static_cast<float>(c.lid_row)));
    EXPECT_EQ(values(s + "enc.prefix.textnorm_emb"), std::vector<float>(56, static_cast<float>(c.textnorm_row)));
    std::vector<float> event_emotion(56, 1.0f);
    // resize fills only the places it adds: 56 ones followed by 56 twos, which are rows 1 and 2 of
    // the table whatever the parameters.
    event_emotion.resize(112, 2.0f);
    EXPECT_EQ(values(s + "enc.prefix.event_emo_emb"), event_emotion);
    // The frames follow the four prompt columns.
    const std::vector<float> input = values(s + "enc.input.with_prefix");
    const std::vector<float> feats = values(s + "frontend.in");
    // The prompts take 56 for the language, 112 for event and emotion and 56 for text
    // normalisation, 224 in all. An ASSERT, since the next check starts reading at that offset.
    ASSERT_EQ(input.size(), feats.size() + 4 * 56);
    EXPECT_TRUE(std::equal(feats.begin(), feats.end(), input.begin() + 4 * 56));
    EXPECT_EQ(values(s + "ctc.log_probs").size(), (feats.size() / 56 + 4) * 35);
  }
  // Three encoder blocks (encoders0.0, encoders.0 and encoders.1) and two further ones, as the
  // model is configured. One scope is enough, because the stages do not depend on the prompt rows.
  for (const char* stage : {"enc.encoders0.0.out", "enc.encoders.0.out", "enc.encoders.1.out", "enc.after_norm.out",
                            "enc.tp_encoders.0.out", "enc.tp_encoders.1.out", "enc.tp_norm.out", "ctc.logits.raw"}) {
    EXPECT_TRUE(std::filesystem::exists(dumps / (std::string("itn_on.") + stage + ".json"))) << stage;
  }
}

}  // namespace
}  // namespace engine_sensevoice_run_test
