#include "onnx/cohere/cohere.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/onnx/log_capture.h"
#include "tests/onnx/model_dir.h"

namespace onnx_cohere_test {

namespace cohere = olvane::onnx::cohere;
using olvane::EngineError;
using vorsaline::log::Level;
using vorsaline::testing::LogCapture;
using vorsaline::testing::model_variant;
using vorsaline::testing::onnx_fixture;
using vorsaline::testing::TempDir;

namespace {

// The decoder of tools/onnx/make_fixtures.py raises, after each fed token, the one that follows
// it: the prompt's last token is followed by hello, hello (or Hallo, 你好) by world, world by the
// end token, "there" by the byte pieces of "€" and those by the end token. "<|de|>" and "<|zh|>"
// in the prompt raise Hallo and 你好 above all, and the offset 10 raises "there", so the text
// shows that the offset counts the tokens fed so far. The caches pass through.
std::filesystem::path fixture_dir() { return onnx_fixture("cohere"); }
std::filesystem::path part(std::string_view name) { return onnx_fixture("cohere_parts") / name; }
constexpr const char* kDecoder = "cohere-decoder.int8.onnx";

const std::vector<float> kSamples(800, 0.1f);

cohere::CohereModel load_dir(const std::filesystem::path& dir) { return vorsaline::testing::expect_loaded(cohere::load(dir)); }

}  // namespace

TEST(CohereTest, BothLayoutsDecodeTheFixtureText) {
  LogCapture logs;
  auto model = load_dir(fixture_dir());
  EXPECT_EQ(model.encoder_input_name, "waveform");
  EXPECT_EQ(model.eos_id, 3);
  auto merged = load_dir(onnx_fixture("cohere_merged"));  // onnx/ graphs, vocabulary.txt, the other names
  TempDir dir;
  auto past = load_dir(model_variant(dir, fixture_dir(), kDecoder, part("decoder_past_key_values.onnx")));
  struct Case {
    const char* name;
    cohere::CohereModel* model;
    std::optional<std::string> language;
    const char* text;
  };
  const Case cases[] = {
      {"no language is en", &model, std::nullopt, "hello world there\xE2\x82\xAC"},
      {"auto is en", &model, "auto", "hello world there\xE2\x82\xAC"},
      {"de", &model, "de", "Hallo world there\xE2\x82\xAC"},
      {"zh-Hant is zh", &model, "zh-Hant", "\xE4\xBD\xA0\xE5\xA5\xBD world there\xE2\x82\xAC"},
      {"a language without a token is en", &model, "fr", "hello world there\xE2\x82\xAC"},
      {"input_ids, past_key_values.*, encoder_kv_cache.*, cache_position", &merged, "de", "Hallo world there\xE2\x82\xAC"},
      {"self keys as past_key_values", &past, "en", "hello world there\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = cohere::transcribe(*c.model, kSamples, c.language);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->text, c.text);
    EXPECT_FALSE(result->segments);
  }
  EXPECT_TRUE(logs.lines(Level::warn).empty());
}

TEST(CohereTest, PromptAndStopRules) {
  LogCapture logs;
  // Without "<|emo:undefined|>" the prompt has eight tokens: offset 10 falls on the end token's
  // step, and "there" is not reached.
  TempDir d1, d2, d3, d4;
  auto short_dir = model_variant(d1, fixture_dir(), "tokens.txt");
  {
    std::ifstream in(fixture_dir() / "tokens.txt");
    std::ofstream out(short_dir / "tokens.txt");
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("<|emo:undefined|>")) out << line << '\n';
  }
  auto shortened = load_dir(short_dir);
  auto result = cohere::transcribe(shortened, kSamples, "en");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text, "hello world");
  int warnings = 0;
  for (const auto& l : logs.lines(Level::warn)) warnings += l.message == "Prompt token not found in vocab: <|emo:undefined|>";
  EXPECT_EQ(warnings, 1);

  auto loop = load_dir(model_variant(d2, fixture_dir(), kDecoder, part("decoder_loop.onnx")));
  result = cohere::transcribe(loop, kSamples, "en");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text, "x x x x x x x x");

  // No samples: nothing runs (this encoder would fail).
  auto broken = load_dir(model_variant(d3, fixture_dir(), "cohere-encoder.int8.onnx", part("encoder_no_cross_v.onnx")));
  result = cohere::transcribe(broken, {}, "en");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text, "");

  auto no_eos_dir = model_variant(d4, fixture_dir(), "tokens.txt");
  std::ofstream(no_eos_dir / "tokens.txt") << "<unk> 0\n";
  EXPECT_EQ(load_dir(no_eos_dir).eos_id, 3);
}

TEST(CohereTest, EachStepIsFedTheCachesOfTheLastOne) {
  // The counting decoders pick hello, world, there and the end token by the count their caches
  // carry; with fixed cache outputs the runs write them into the engine's second pair, with a
  // dynamic axis they are taken from each run. A second call starts again from zeros.
  for (const char* decoder : {"decoder_counting.onnx", "decoder_counting_dynamic.onnx"}) {
    SCOPED_TRACE(decoder);
    TempDir dir;
    auto model = load_dir(model_variant(dir, fixture_dir(), kDecoder, part(decoder)));
    for (int call = 0; call < 2; ++call) {
      auto result = cohere::transcribe(model, kSamples, "en");
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->text, "hello world there");
    }
  }
}

TEST(CohereTest, InputNamesOfEitherLayout) {
  const std::vector<std::string> neither{"x"};
  const std::vector<std::string> past{"past_key_values", "past_key_values.key"};
  const std::vector<std::string> dotted{"past_key_values.key"};
  static constexpr std::string_view alts[] = {"past_key_values", "past_key_values.key"};
  EXPECT_EQ(cohere::resolve_input_name(neither, "in_n_layer_self_k_cache", alts), "in_n_layer_self_k_cache");
  EXPECT_EQ(cohere::resolve_input_name(past, "in_n_layer_self_k_cache", alts), "past_key_values");
  EXPECT_EQ(cohere::resolve_input_name(dotted, "in_n_layer_self_k_cache", alts), "past_key_values.key");
  const auto names = cohere::decoder_input_names(neither);
  EXPECT_EQ(names.tokens, "tokens");
  EXPECT_EQ(names.offset, "offset");
}

TEST(CohereTest, BrokenFilesFailWithTheirErrors) {
  struct Case {
    const char* name;
    const char* target;
    std::filesystem::path replacement;
    EngineError::Kind kind;
    std::string detail;  // "{}": the model directory; empty: the runtime's text
  };
  const Case cases[] = {
      {"no encoder", "cohere-encoder.int8.onnx", {}, EngineError::Kind::ModelNotFound, "{}/cohere-encoder.int4.onnx"},
      {"no decoder", kDecoder, {}, EngineError::Kind::ModelNotFound, "{}/cohere-decoder.int4.onnx"},
      {"no vocabulary", "tokens.txt", {}, EngineError::Kind::ModelNotFound, "{}/tokens.txt"},
      {"no cross values", "cohere-encoder.int8.onnx", part("encoder_no_cross_v.onnx"), EngineError::Kind::Inference,
       "Missing expected output: n_layer_cross_v"},
      {"no logits", kDecoder, part("decoder_no_logits.onnx"), EngineError::Kind::Inference, "Missing logits output"},
      {"no value cache", kDecoder, part("decoder_no_v_cache.onnx"), EngineError::Kind::Inference,
       "Missing expected output: out_n_layer_self_v_cache"},
      {"a cache of another shape", kDecoder, part("decoder_short_cache.onnx"), EngineError::Kind::Inference,
       "out_n_layer_self_k_cache has shape [8, 1, 8, 512, 128], expected [8, 1, 8, 1024, 128]"},
      {"an offset under another name", kDecoder, part("decoder_pos.onnx"), EngineError::Kind::Inference, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto model_dir = model_variant(dir, fixture_dir(), c.target, c.replacement);
    bool at_load = false;
    const auto error = vorsaline::testing::load_or_run_error(
        cohere::load, [](auto& m) { return cohere::transcribe(m, kSamples, "en"); }, model_dir, at_load);
    EXPECT_EQ(at_load, c.kind == EngineError::Kind::ModelNotFound) << error.message();
    EXPECT_EQ(error.kind(), c.kind) << error.message();
    std::string expected = c.detail;
    if (expected.starts_with("{}")) expected = model_dir.string() + expected.substr(2);
    if (!expected.empty()) {
      EXPECT_EQ(error.detail(), expected);
    } else {
      EXPECT_FALSE(error.detail().empty());
    }
  }
}

}  // namespace onnx_cohere_test
