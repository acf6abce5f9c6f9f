/*
 * Runs the Moonshine encoder-decoder engine on tiny fixture models and checks text, token caps,
 * audio bounds and errors. Most tests load a fixture directory, or a temporary copy with files
 * swapped, then transcribe audio whose first sample picks a token program. The tokenizer tests
 * work without inference: they parse JSON text, or overwrite the vocabulary of a loaded model and
 * decode ids directly.
 */
#include "onnx/moonshine/model.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/onnx/log_capture.h"
#include "tests/onnx/moonshine/moonshine_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace onnx_moonshine_model_test {

namespace ms = olvane::onnx::moonshine::model;
using olvane::EngineError;
using vorsaline::log::Level;
using vorsaline::testing::LogCapture;
using moonshine_test::program;
using vorsaline::testing::TempDir;

namespace {

namespace fs = std::filesystem;

// The toy encoder-decoder of tools/onnx/make_fixtures.py: the first sample selects a program of
// tokens (1 "hello, world", 2 nothing, 3 "x" eight times, 4 "x" for ever, 5 byte tokens, 0 "a b"
// until the cap); the decoder answers "broken" when the cache protocol is not kept.
fs::path fixture_dir(std::string_view name = "moonshine") { return vorsaline::testing::fixture_path("onnx") / name; }
fs::path part(std::string_view name) { return fixture_dir("moonshine_parts") / name; }


// The defaults belong together: the moonshine fixture has the cache geometry of variant 7, while
// moonshine_v0 serves variants 0 to 6. Loading moonshine_v0 as variant 7 still succeeds and fails
// later, in transcribe.
ms::MoonshineModel load_fixture(std::string_view name = "moonshine", ms::MoonshineVariant variant = 7) {
  auto model = ms::load(fixture_dir(name), variant);
  EXPECT_TRUE(model) << model.error().message();
  return std::move(*model);
}

std::string transcribe(ms::MoonshineModel& model, const std::vector<float>& audio) {
  return moonshine_test::text_of(ms::transcribe(model, audio));
}

fs::path variant_dir(const TempDir& dir, std::initializer_list<std::pair<const char*, fs::path>> changes) {
  return moonshine_test::copy_with(dir, fixture_dir(), changes);
}

// Counts by spaces: n grows for each space passed, and the last word is added when no further
// space is found. "a b" passes one space and returns 1 + 1 = 2; empty text gives 0.
std::size_t words(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) {
    at = text.find(' ', at);
    if (at == std::string::npos) return n + 1;
    ++at;
  }
  return n;
}

}  // namespace

TEST(MoonshineTest, ProgramsDecodeThroughTheCacheProtocol) {
  LogCapture logs;
  auto model = load_fixture();
  EXPECT_EQ(model.encoder_input_names, (std::vector<std::string>{"input_values", "attention_mask"}));
  bool logged = false;
  for (const auto& l : logs.lines(Level::info))
    logged |= l.target == "olvane::onnx::moonshine::model" &&
              l.message == "Loading Moonshine decoder from " + (fixture_dir() / "decoder_model_merged.onnx").string() + "...";
  EXPECT_TRUE(logged);

  const struct {
    int program;
    const char* text;
  } cases[] = {
      {1, "hello, world"},                             // NaN and a tie in the first row; an id without entry dropped
      {2, ""},                                         // the end token first: only the special start token
      {3, "x x x x x x x x"},                          // eight in a row all stand
      {4, "x x x x x x x x"},                          // the ninth stops decoding
      {5, "\xE2\x96\x81\xEF\xBF\xBD<0xZZ>"},           // bytes E2 96 81 stay U+2581; FF alone is U+FFFD
      {0, "a b a b a b a b a b a b"},                  // 2 s at 6 tokens per second
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // 32000 samples are 2 s at 16 kHz, which caps variant 7 at 12 tokens. Program 4 ends at eight
    // words, below that cap, so the repetition guard must have stopped it.
    EXPECT_EQ(transcribe(model, program(c.program, 32000)), c.text);
  }
  EXPECT_EQ(moonshine_test::guard_stops(logs, 7), 1);
}

TEST(MoonshineTest, LengthCapFollowsTheVariant) {
  // The cap is the duration times a rate of the variant, rounded up. Variant 7 at 6 tokens per
  // second gets 60 for 10 s. Variant 1 at 13 gets 130 for 10 s, and 160160 samples, 10.01 s, give
  // 130.13 and so 131.
  const struct {
    std::size_t samples;
    ms::MoonshineVariant variant;
    std::size_t cap;
  } caps[] = {{160000, 7, 60}, {1024000, 7, 384}, {160000, 1, 130}, {160160, 1, 131}, {16000, 5, 8}, {1600, 0, 1}};
  for (const auto& c : caps) EXPECT_EQ(ms::max_length(c.samples, c.variant), c.cap) << c.samples << " " << int(c.variant);

  // The six-layer geometry of variants 0..6: each decodes up to its own cap.
  for (ms::MoonshineVariant v : {0, 1, 5, 6}) {
    SCOPED_TRACE(int(v));
    auto model = load_fixture("moonshine_v0", v);
    // Program 0 runs until it is stopped and its tokens come out as one word each, so the word
    // count is the cap in effect.
    EXPECT_EQ(words(transcribe(model, program(0, 16000))), ms::max_length(16000, v));
  }
  auto model = load_fixture();
  EXPECT_EQ(words(transcribe(model, program(0, 160000))), 60u);

  // Empty caches of the wrong geometry do not fit the model's own.
  auto mismatched = load_fixture("moonshine_v0", 7);
  // The mismatch passes loading and surfaces here, when caches shaped for variant 7 reach the
  // six-layer decoder.
  auto result = ms::transcribe(mismatched, program(1, 16000));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Inference);
}

// Both limits are inclusive: 1600 samples are 0.1 s and 1024000 are 64 s. The shorter one is worth
// 0.6 tokens, which rounds up to 1 and cuts the text after "hello".
TEST(MoonshineTest, DurationBounds) {
  auto model = load_fixture();
  EXPECT_EQ(transcribe(model, program(1, 1600)), "hello");  // a cap of one token
  EXPECT_EQ(transcribe(model, program(1, 1024000)), "hello, world");
  // The message rounds to two decimals, so a length one sample outside shows the limit itself:
  // 1599 / 16000 = 0.0999 prints as 0.10. The check must therefore use the unrounded length.
  const std::pair<std::size_t, const char*> refused[] = {{1599, "0.10"}, {1024001, "64.00"}, {0, "0.00"}};
  for (const auto& [n, shown] : refused) {
    std::vector<float> audio(n, 1.f);
    auto result = ms::transcribe(model, audio);
    ASSERT_FALSE(result) << n;
    EXPECT_EQ(result.error().kind(), EngineError::Kind::Inference);
    EXPECT_EQ(result.error().detail(), std::string("Audio duration must be between 0.1s and 64s, got ") + shown + "s");
  }
}

TEST(MoonshineTest, MasksGoOnlyToModelsThatDeclareThem) {
  TempDir dir, dir2;
  auto neither = variant_dir(dir, {{"encoder_model.onnx", part("encoder_no_mask.onnx")},
                                   {"decoder_model_merged.onnx", part("decoder_no_mask.onnx")}});
  auto encoder_only = variant_dir(dir2, {{"decoder_model_merged.onnx", part("decoder_no_mask.onnx")}});
  for (const auto& d : {neither, encoder_only}) {
    auto model = ms::load(d, 7);
    ASSERT_TRUE(model) << model.error().message();
    // ONNX Runtime rejects an input name that the graph does not declare, so getting the text
    // shows that the mask was left out.
    EXPECT_EQ(transcribe(*model, program(1, 16000)), "hello, world");
  }
}

TEST(MoonshineTest, BrokenDirectoriesFailWithTheirErrors) {
  const struct {
    const char* name;
    const char* target;
    fs::path replacement;  // empty: removed
    std::string text;      // written instead, when not empty
    EngineError::Kind kind;
    std::string detail;  // "{}" is the target's path; empty: any message
    // True when load must report the error; otherwise the graph loads and its bad output is
    // noticed in transcribe.
    bool at_load;
  } cases[] = {
      {"no encoder", "encoder_model.onnx", {}, "", EngineError::Kind::ModelNotFound, "{}", true},
      {"no decoder", "decoder_model_merged.onnx", {}, "", EngineError::Kind::ModelNotFound, "{}", true},
      {"no tokenizer", "tokenizer.json", {}, "", EngineError::Kind::ModelNotFound, "{}", true},
      {"tokenizer is a folder", "tokenizer.json", {}, "dir", EngineError::Kind::Io, "", true},
      {"encoder is not ONNX", "encoder_model.onnx", {}, "not a model", EngineError::Kind::Inference, "", true},
      {"tokenizer not JSON", "tokenizer.json", {}, "{\n  \"model\": nope\n}", EngineError::Kind::Config,
       "syntax error while parsing value - invalid literal; last read: '\"model\": no' at line 2 column 13", true},
      {"vocabulary of strings", "tokenizer.json", {}, R"({"model":{"vocab":{"a":"1","b":"2"}}})", EngineError::Kind::Config,
       "No vocabulary found in tokenizer.json", true},
      {"no vocab member", "tokenizer.json", {}, R"({"model":{}})", EngineError::Kind::Config,
       "No vocabulary found in tokenizer.json", true},
      {"no last_hidden_state", "encoder_model.onnx", part("encoder_no_hidden.onnx"), "", EngineError::Kind::Inference,
       "Missing output: last_hidden_state", false},
      {"no logits", "decoder_model_merged.onnx", part("decoder_no_logits.onnx"), "", EngineError::Kind::Inference,
       "Missing output: logits", false},
      {"flat logits", "decoder_model_merged.onnx", part("decoder_flat_logits.onnx"), "", EngineError::Kind::Inference,
       "logits have shape [48], expected [batch, positions, vocabulary]", false},
  };
  // In the "tokenizer not JSON" case the parser reads n, expects null and stops at the o. Two
  // spaces, the quoted name, the colon, a space and the n fill 12 columns, hence column 13.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The target is removed first, which frees its name for the folder or text written next.
    auto model_dir = variant_dir(dir, {{c.target, c.replacement}});
    if (c.text == "dir") fs::create_directory(model_dir / c.target);
    else if (!c.text.empty()) std::ofstream(model_dir / c.target, std::ios::binary) << c.text;
    auto model = ms::load(model_dir, 7);
    std::optional<EngineError> error;
    if (!model) {
      EXPECT_TRUE(c.at_load) << model.error().message();
      error = model.error();
    } else {
      EXPECT_FALSE(c.at_load);
      auto result = ms::transcribe(*model, program(1, 16000));
      ASSERT_FALSE(result);
      error = result.error();
      // A failed call leaves the model usable once the cause is gone.
    }
    EXPECT_EQ(error->kind(), c.kind) << error->message();
    std::string expected = c.detail;
    if (expected == "{}") expected = (model_dir / c.target).string();
    if (!expected.empty()) EXPECT_EQ(error->detail(), expected);
    else EXPECT_FALSE(error->message().empty());
  }

  // The directory is intact, so the variant number alone causes the refusal; 9 is the first one
  // past the range.
  for (int variant : {9, 255}) {
    auto model = ms::load(fixture_dir(), static_cast<ms::MoonshineVariant>(variant));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().kind(), EngineError::Kind::Config);
    EXPECT_EQ(model.error().detail(), fmt::format("Unknown Moonshine variant {}: expected 0 to 8", variant));
  }
}

TEST(MoonshineTokenizerTest, VocabularyAndSpecialIds) {
  // The ids of c, e and f are negative, fractional and null; such entries drop out without failing
  // the parse.
  auto tok = ms::parse_tokenizer(R"({
    "model": {"vocab": {"b": 5, "a": 5, "c": -1, "d": 4294967297, "e": 1.5, "f": null, "g": 7}},
    "added_tokens": [{"id": 7, "special": true}, {"id": 5, "special": "yes"}, {"id": -3, "special": true},
                     {"id": 4294967298, "special": true}, {"special": true}, 3, {"id": 1, "special": true}]
  })");
  ASSERT_TRUE(tok) << tok.error().message();
  // "b" comes after "a" in byte order and wins id 5; the low 32 bits of 2^32 + 1 are 1.
  EXPECT_EQ(tok->vocab, (std::unordered_map<std::uint32_t, std::string>{{5, "b"}, {1, "d"}, {7, "g"}}));
  // Special ids keep the file's order and are cut to 32 bits as well: 4294967298 is 2^32 + 2 and
  // leaves 2. An entry needs a boolean true and a non-negative id, so "yes", -3, the entry without
  // an id and the bare 3 are skipped.
  EXPECT_EQ(tok->special_ids, (std::vector<std::uint32_t>{7, 2, 1}));

  auto no_added = ms::parse_tokenizer(R"({"model": {"vocab": {"a": 0}}, "added_tokens": {"id": 0}})");
  ASSERT_TRUE(no_added);
  EXPECT_TRUE(no_added->special_ids.empty());

  // A root, model or vocab of the wrong type ends in the same message as an empty vocabulary, so
  // types must be checked before descending.
  for (const char* empty : {R"([])", R"({"model": {"vocab": {}}})", R"({"model": {"vocab": [1, 2]}})", R"({"model": 3})"}) {
    auto none = ms::parse_tokenizer(empty);
    ASSERT_FALSE(none) << empty;
    EXPECT_EQ(none.error().detail(), "No vocabulary found in tokenizer.json");
  }
  auto cut = ms::parse_tokenizer("{\"model\":");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), EngineError::Kind::Config);
  // The input ends after its ninth character, hence column 9. The text before the position is the
  // JSON parser's own wording and is not compared.
  EXPECT_TRUE(cut.error().detail().ends_with(" at line 1 column 9")) << cut.error().detail();
}

TEST(MoonshineTokenizerTest, TokenText) {
  auto model = load_fixture();
  // Ids 5, 6 and 7 spell the bytes of U+2581, and their case expects that character back. So the
  // marker must become a space in token text before byte tokens are joined; the other order would
  // leave a space, which is then trimmed to nothing.
  model.vocab = {{3, "\xE2\x96\x81hello"}, {4, "\xE2\x96\x81world"}, {5, "<0xe2>"}, {6, "<0x96>"}, {7, "<0x81>"},
                 {8, "<0xG1>"}, {9, "\xE2\x96\x81\xE2\x96\x81two"}, {10, "<0x20>"}, {11, "\xC3"}, {1, "<s>"}};
  model.special_ids = {1};
  const struct {
    std::vector<std::int64_t> ids;
    const char* text;
  } cases[] = {
      {{1, 3, 4}, "hello world"},                        // one leading space removed
      {{5, 6, 7}, "\xE2\x96\x81"},                       // lower-case hex digits
      {{8}, "<0xG1>"},                                   // not hex: the token text itself
      {{9}, " two"},                                     // only one leading space goes
      {{10, 10, 3}, "  hello"},                          // a byte token space counts as the leading one
      {{11, 3}, "\xEF\xBF\xBD hello"},                   // a lone lead byte
      {{4294967297LL, 99}, ""},                          // compared as 32 bits: 1 is special; 99 has no entry
  };
  for (const auto& c : cases) EXPECT_EQ(ms::decode_tokens(model, c.ids), c.text);
}

}  // namespace onnx_moonshine_model_test
