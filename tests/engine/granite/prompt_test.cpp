// What a Granite run asks the model: the run-parameter check, the instruction rows, the
// translation targets and the two prompt layouts with their ids.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model.h"
#include "core/session.h"
#include "granite/prompt.h"
#include "tests/engine/support/log_capture.h"
#include "text/tokenizer.h"

namespace engine_granite_prompt_test {
namespace {

namespace gr = transcribe::granite;

// The init call fills in the struct's defaults before the four fields under test are set. The
// target is held as a pointer, so callers pass string literals.
transcribe_run_params params(int32_t task, int32_t timestamps, int32_t diarize, const char* target = nullptr) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.task = task;
  p.timestamps = timestamps;
  p.diarize = diarize;
  p.target_language = target;
  return p;
}

constexpr int32_t kWord = TRANSCRIBE_TIMESTAMPS_WORD, kOn = TRANSCRIBE_CONTROL_ON;

// On a model that can tell speakers apart, asking for speakers excludes explicit word or segment
// times and also translation, each with its own status. The model's default timestamps are no
// explicit request and pass.
TEST(GranitePrompt, RunParameterCheck) {
  transcribe_model diarizing, plain;
  diarizing.features = transcribe::kFamilyFeatureBit | (uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION);
  plain.features = transcribe::kFamilyFeatureBit;
  const struct {
    transcribe_model* model;
    transcribe_run_params p;
    transcribe_status want;
  } cases[] = {
      {&diarizing, params(0, kWord, kOn), TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS},
      {&diarizing, params(0, TRANSCRIBE_TIMESTAMPS_SEGMENT, kOn), TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS},
      {&diarizing, params(1, 0, kOn, "de"), TRANSCRIBE_STATUS_INVALID_ARGUMENT},
      {&diarizing, params(0, TRANSCRIBE_TIMESTAMPS_MODEL_DEFAULT, kOn), TRANSCRIBE_STATUS_OK},
      {&diarizing, params(1, kWord, TRANSCRIBE_CONTROL_OFF, "de"), TRANSCRIBE_STATUS_OK},
      // Without the model's diarization nothing is asked of it.
      {&plain, params(1, kWord, kOn, "de"), TRANSCRIBE_STATUS_OK},
      {nullptr, params(1, kWord, kOn, "de"), TRANSCRIBE_STATUS_OK},
  };
  for (const auto& c : cases) {
    // The session carries nothing but the model pointer. With a null model, or with no session at
    // all as in the last check, there is no feature to conflict with and the answer is OK.
    transcribe_session s;
    s.model = c.model;
    EXPECT_EQ(gr::validate_run_params(&s, c.p), c.want) << c.p.task << " " << c.p.timestamps;
  }
  EXPECT_EQ(gr::validate_run_params(nullptr, params(1, kWord, kOn)), TRANSCRIBE_STATUS_OK);
}

// The rows fix the order of precedence: translation comes before word times, and both come before
// the default text of the variant. Asking for word times and speakers together is an error and not
// a matter of precedence. A language code has to be one of the accepted forms, so "de-AT" fails
// where "DE" works.
TEST(GranitePrompt, InstructionRows) {
  // These texts are compared exactly. The leading space in the word and speaker rows, and in the
  // 2b plus row, is part of what the model is given, so trimming it would change the prompt.
  const std::string kDefault = "can you transcribe the speech into a written format?";
  const std::string kWords =
      " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
      "e.g. hello [T:45] world [T:82]";
  const std::string kSpeakers =
      " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags before "
      "speaker turns.";
  const transcribe_run_params none = params(0, 0, 0);
  // diarize states what the model can do, apart from what the parameters request: with the request
  // on and this flag off, the row gets the default text. use_params false passes a null pointer,
  // which gives the default as well.
  const struct {
    const char* name;
    const char* variant;
    transcribe_run_params p;
    bool use_params, diarize;
    int status;
    std::string want;
  } cases[] = {
      {"no parameters", "", none, false, false, 0, kDefault},
      {"2b", "granite-speech-4.1-2b", none, true, false, 0,
       "transcribe the speech with proper punctuation and capitalization."},
      {"2b plus", "granite-speech-4.1-2b-plus", none, true, false, 0, " " + kDefault},
      {"other variant", "granite-speech-3.3-8b", none, true, false, 0, kDefault},
      {"translate DE", "", params(1, 0, 0, "DE"), true, false, 0, "can you translate the speech into German?"},
      {"translate over word times", "granite-speech-4.1-2b", params(1, kWord, 0, "cmn"), true, false, 0,
       "can you translate the speech into Mandarin?"},
      {"word times", "granite-speech-4.1-2b", params(0, kWord, 0), true, false, 0, kWords},
      {"speakers", "granite-speech-4.1-2b", params(0, 0, kOn), true, true, 0, kSpeakers},
      {"diarize off the model", "", params(0, 0, kOn), true, false, 0, kDefault},
      {"word times and speakers", "", params(0, kWord, kOn), true, true, 1, ""},
      {"translate without target", "", params(1, 0, 0), true, false, 1, ""},
      {"translate to an empty target", "", params(1, 0, 0, ""), true, false, 1, ""},
      {"translate to de-AT", "", params(1, 0, 0, "de-AT"), true, false, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(gr::instruction_text(c.variant, c.use_params ? &c.p : nullptr, c.diarize, out), c.status);
    // On failure the output text is left out of the check, so the empty strings in those rows are
    // mere fillers.
    if (c.status == 0) {
      EXPECT_EQ(out, c.want);
    }
  }
  // Created after the table has run, so the capture holds messages from the three calls below
  // alone.
  engine_test::LogCapture log;
  std::string out;
  // The function takes a pointer, so each parameter set needs a name. The message repeats the
  // target as the caller wrote it, capitals included.
  const transcribe_run_params austrian = params(1, 0, 0, "de-AT");
  gr::instruction_text("", &austrian, false, out);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "granite: target_language 'de-AT' is not advertised"));
  const transcribe_run_params untargeted = params(1, 0, 0);
  gr::instruction_text("", &untargeted, false, out);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "granite: translate task requires --target-language"));
  const transcribe_run_params both = params(0, kWord, kOn);
  gr::instruction_text("", &both, true, out);
  EXPECT_TRUE(log.has_exact(
      TRANSCRIBE_LOG_ERROR,
      "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other"));
}

// Matching ignores case and takes two-letter codes, three-letter codes and English names. Where a
// language has two three-letter codes, as with "ger" and "deu", both work. "zh-cn" is the one
// regional form in the table; "zh-tw" and "de-at" are unknown, and so is a shortened name such as
// "germa".
TEST(GranitePrompt, TranslationTargets) {
  const struct {
    const char* name;
    std::vector<const char*> targets;
  } rows[] = {
      {"German", {"de", "ger", "deu", "german", "GERMAN"}}, {"French", {"fr", "fra", "fre", "French"}},
      {"Spanish", {"es", "spa", "spanish"}},                {"Portuguese", {"pt", "por", "portuguese"}},
      {"Japanese", {"ja", "jpn", "japanese"}},              {"Italian", {"it", "ita", "italian"}},
      {"Mandarin", {"zh", "ZH-CN", "cmn", "mandarin", "chinese"}}, {"English", {"en", "eng", "english"}},
  };
  for (const auto& r : rows) {
    for (const char* t : r.targets) EXPECT_STREQ(gr::translation_target_name(t), r.name) << t;
  }
  for (const char* t : {"de-at", "zh-tw", "nl", "", "germa"}) EXPECT_EQ(gr::translation_target_name(t), nullptr) << t;
  // A null target is a plain miss and not a crash, so callers can pass the run parameter on as it
  // is.
  EXPECT_EQ(gr::translation_target_name(nullptr), nullptr);
}

// Writes a layout as one readable string: a piece with an id becomes "<id>", and a piece with a
// negative id contributes its text. Markers and text stay distinguishable, as in "<4>system<5>".
std::string render(const std::vector<gr::PromptPiece>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += p.id >= 0 ? "<" + std::to_string(p.id) + ">" : p.text;
  return s;
}

// The chat form needs two things at once: a template that contains the role marker and a
// vocabulary that has the role pieces. If either is missing, the plain "USER: " form is used.
TEST(GranitePrompt, ChatAndPlainLayouts) {
  // 4 and 5 are the ids that open and close a role, and 2 ends a turn, as the expected strings
  // show. -1 stands for a piece the vocabulary doesn't have.
  const gr::SpecialTokens roles{1, 2, 3, 4, 5}, no_roles{1, 2, 3, -1, -1};
  const std::string kTemplate = "{% for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>{% endfor %}";
  const std::string kSystem = "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
  const struct {
    const char* name;
    const char* variant;
    std::string chat_template;
    gr::SpecialTokens special;
    bool chat;
    std::string prefix, suffix;
  } cases[] = {
      {"chat", "", kTemplate, roles, true, "<4>system<5>" + kSystem + "<2>\n<4>user<5>", "ask<2>\n<4>assistant<5>"},
      {"chat 2b plus", "granite-speech-4.1-2b-plus", kTemplate, roles, true,
       "<4>system<5>Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by "
       "IBM. You are a helpful AI assistant<2>\n<4>user<5>",
       "ask<2>\n<4>assistant<5>"},
      {"template without roles", "", "{{ messages }}", roles, false, "USER: ", "ask\n ASSISTANT:"},
      {"vocabulary without roles", "", kTemplate, no_roles, false, "USER: ", "ask\n ASSISTANT:"},
      {"no template", "", "", roles, false, "USER: ", "ask\n ASSISTANT:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The audio goes between prefix and suffix, so the instruction "ask" opens the suffix. The
    // suffix ends right after the assistant marker, where the model's answer begins.
    const gr::PromptLayout l = gr::prompt_layout(c.variant, c.chat_template, c.special, "ask");
    EXPECT_EQ(l.chat, c.chat);
    EXPECT_EQ(render(l.prefix), c.prefix);
    EXPECT_EQ(render(l.suffix), c.suffix);
  }
}

// A byte vocabulary with the role markers after it.
transcribe::Tokenizer bytes_vocab(bool with_pad) {
  std::vector<std::string> vocab;
  // Id b is the one-byte string of value b, so ordinary characters encode to their own codes and
  // the expected lists below can be written as character literals.
  for (int b = 0; b < 256; ++b) vocab.emplace_back(1, static_cast<char>(b));
  // These take the ids 256 to 259 in this order, which the test below checks by number.
  for (const char* s : {"<|audio|>", "<|end_of_text|>", "<|start_of_role|>", "<|end_of_role|>"}) vocab.emplace_back(s);
  // The pad piece goes last, as id 260, so leaving it out shifts no other id.
  if (with_pad) vocab.emplace_back("<|pad|>");
  transcribe::Tokenizer t;
  // 257 is the position of <|end_of_text|> in the list built above. EXPECT is used because ASSERT
  // can't appear in a function that returns a value.
  EXPECT_EQ(t.load_from_vocab(vocab, -1, -1, 257, -1), 0);
  return t;
}

TEST(GranitePrompt, SpecialTokensAndIds) {
  const transcribe::Tokenizer t = bytes_vocab(true);
  gr::SpecialTokens special;
  ASSERT_EQ(gr::lookup_special_tokens(t, special), 0);
  EXPECT_EQ(special.audio, 256);
  EXPECT_EQ(special.end_of_text, 257);
  EXPECT_EQ(special.start_of_role, 258);
  EXPECT_EQ(special.end_of_role, 259);
  EXPECT_EQ(special.pad, 260);
  // The marker alone is enough of a template to choose the chat form; the layout takes its wording
  // from elsewhere.
  const gr::PromptLayout l = gr::prompt_layout("", "<|start_of_role|>", special, "hi");
  std::vector<int32_t> prefix, suffix;
  ASSERT_EQ(gr::encode_layout(t, l, prefix, suffix), 0);
  // Markers become single ids while the text between them is encoded byte by byte: "hi" gives two
  // ids, then 257 ends the turn.
  const std::vector<int32_t> want_suffix = {'h', 'i', 257, '\n', 258, 'a', 's', 's', 'i', 's', 't', 'a', 'n', 't', 259};
  EXPECT_EQ(suffix, want_suffix);
  // Guards the iterator arithmetic below, which needs at least 8 ids from either end.
  ASSERT_GE(prefix.size(), 9u);
  // Only the two ends of the prefix are compared, the system role at the start and the user role
  // at the end. The system text between them is covered by the layout test.
  EXPECT_EQ(std::vector<int32_t>(prefix.begin(), prefix.begin() + 8),
            (std::vector<int32_t>{258, 's', 'y', 's', 't', 'e', 'm', 259}));
  EXPECT_EQ(std::vector<int32_t>(prefix.end() - 8, prefix.end()),
            (std::vector<int32_t>{257, '\n', 258, 'u', 's', 'e', 'r', 259}));

  engine_test::LogCapture log;
  gr::SpecialTokens missing;
  // Without the pad piece the lookup fails with status 4, the same value the key reader gives for
  // a bad file.
  EXPECT_EQ(gr::lookup_special_tokens(bytes_vocab(false), missing), 4);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "granite: tokenizer missing required piece \"<|pad|>\""));
  // Roles are optional: a vocabulary without them loads with -1 and the plain form.
  std::vector<std::string> vocab = {"a", "<|audio|>", "<|end_of_text|>", "<|pad|>"};
  transcribe::Tokenizer small;
  // The 2 is again the position of <|end_of_text|>, this time in the four-piece list.
  ASSERT_EQ(small.load_from_vocab(vocab, -1, -1, 2, -1), 0);
  gr::SpecialTokens plain;
  ASSERT_EQ(gr::lookup_special_tokens(small, plain), 0);
  EXPECT_EQ(plain.start_of_role, -1);
  EXPECT_EQ(plain.end_of_role, -1);
}

}  // namespace
}  // namespace engine_granite_prompt_test
