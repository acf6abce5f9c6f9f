#include "onnx/gigaam/gigaam.h"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/onnx/log_capture.h"
#include "tests/onnx/model_dir.h"

namespace onnx_gigaam_test {

namespace giga = olvane::onnx::gigaam;
using olvane::EngineError;
using vorsaline::log::Level;
using vorsaline::testing::LogCapture;
using vorsaline::testing::model_variant;
using vorsaline::testing::onnx_fixture;
using vorsaline::testing::TempDir;

namespace {

// The graph of tools/onnx/make_fixtures.py returns a class table cut to feature_lengths frames:
// hello on frames 0, 1 and 3, <unk> 5, it 6, 's 7, good 10, world 40, day 98, else class 10 (one
// past the ten vocabulary entries 0 hello, 1 world, 2 <unk>, 3 it, 4 's, 5 good, 6 a, 7 b, 8 new,
// 9 day).
std::filesystem::path fixture_dir() { return onnx_fixture("gigaam"); }

std::vector<float> audio(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.3f * std::sin(0.02f * static_cast<float>(i));
  return out;
}

giga::GigaAmModel load_dir(const std::filesystem::path& dir) { return vorsaline::testing::expect_loaded(giga::load(dir)); }

}  // namespace

TEST(GigaAmTest, TranscribesOverTheFeatureFrames) {
  LogCapture logs;
  auto model = load_dir(fixture_dir());
  EXPECT_EQ(model.blank_idx, 10);
  bool logged = false;
  for (const auto& l : logs.lines(Level::info))
    logged |= l.target == "olvane::onnx::gigaam" && l.message == "Loaded vocabulary with 10 tokens, blank_idx=10";
  EXPECT_TRUE(logged);

  TempDir dir;
  // A model that would fail if it ran: input shorter than one window must not reach it.
  auto broken = load_dir(model_variant(dir, fixture_dir(), "model.onnx", onnx_fixture("gigaam_parts/two_dimensional.onnx")));
  struct Case {
    std::size_t samples;
    giga::GigaAmModel* model;
    const char* text;
  };
  const Case cases[] = {
      {0, &broken, ""},
      {319, &broken, ""},
      {320, &model, "hello"},  // one feature frame
      {8000, &model, "hello hello it's good world"},  // 49 frames: day at 98 is past them
      {16000, &model, "hello hello it's good world day"},  // 99 frames
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    auto result = giga::transcribe(*c.model, audio(c.samples));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->text, c.text);
    EXPECT_FALSE(result->segments);
  }
}

TEST(GigaAmTest, BlankFromTheVocabulary) {
  // "<blk>" at id 3 makes "it" the blank; the table's own class 10 is then emitted but lies past
  // the vocabulary and is dropped.
  TempDir dir;
  auto model_dir = model_variant(dir, fixture_dir(), "vocab.txt");
  std::ofstream(model_dir / "vocab.txt") << "\xE2\x96\x81hello 0\n\xE2\x96\x81world 1\n<unk> 2\n<blk> 3\n\xE2\x96\x81's 4\n"
                                            "\xE2\x96\x81good 5\na 6\nb 7\n\xE2\x96\x81new 8\n\xE2\x96\x81" "day 9\n";
  auto model = load_dir(model_dir);
  EXPECT_EQ(model.blank_idx, 3);
  auto result = giga::transcribe(model, audio(16000));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text, "hello hello's good world day");
}

TEST(GigaAmTest, Errors) {
  struct Case {
    const char* name;
    const char* target;
    std::filesystem::path replacement;
    const char* vocab;  // written over vocab.txt when given
    EngineError::Kind kind;
    std::string detail;  // "{}": the target's path
    bool at_load;
  };
  const Case cases[] = {
      {"no model file", "model.onnx", {}, nullptr, EngineError::Kind::ModelNotFound, "{}", true},
      // The vocabulary is looked for before the (here unreadable) model is opened.
      {"no vocabulary", "vocab.txt", {}, nullptr, EngineError::Kind::ModelNotFound, "{}", true},
      {"id past the bound", "model.onnx", fixture_dir() / "model.onnx", "a 99999999999\n", EngineError::Kind::Io,
       "", true},
      {"two-dimensional output", "model.onnx", onnx_fixture("gigaam_parts/two_dimensional.onnx"), nullptr,
       EngineError::Kind::Inference,
       "log_probs has shape [99, 11] with 1089 values, incompatible with [batch, frames, classes]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto model_dir = model_variant(dir, fixture_dir(), c.target, c.replacement);
    if (std::string(c.target) == "vocab.txt") std::ofstream(model_dir / "model.onnx") << "not a model";
    if (c.vocab) std::ofstream(model_dir / "vocab.txt") << c.vocab;
    bool at_load = false;
    const auto error = vorsaline::testing::load_or_run_error(
        giga::load, [](auto& m) { return giga::transcribe(m, audio(16000)); }, model_dir, at_load);
    EXPECT_EQ(at_load, c.at_load) << error.message();
    EXPECT_EQ(error.kind(), c.kind) << error.message();
    std::string expected = c.detail == "{}" ? (model_dir / c.target).string() : c.detail;
    if (!expected.empty()) {
      EXPECT_EQ(error.detail(), expected);
    } else {
      EXPECT_NE(error.message().find("line 1"), std::string::npos) << error.message();
    }
  }
}

}  // namespace onnx_gigaam_test
