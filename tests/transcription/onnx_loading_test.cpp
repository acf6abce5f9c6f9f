// The ONNX families through the transcription manager: each fixture directory in the models folder
// loads and transcribes. Apart from loading_test.cpp because ONNX Runtime is not instrumented, so
// the ThreadSanitizer pass, which cannot see its locking, leaves these out.
#include <gtest/gtest.h>

#include "tests/transcription/manager_support.h"

namespace transcription_onnx_loading_test {
namespace {

namespace fs = std::filesystem;
using transcription_test::Harness;

TEST(ModelLoading, OnnxParakeetLoadsAndTranscribes) {
  Harness h({}, [](const fs::path& models) { fs::copy(vorsaline::testing::fixture_path("onnx/parakeet"), models / "pk-onnx"); });
  h.settings->change([](auto& s) { s.selected_model = "pk-onnx"; });
  auto st = h.load("pk-onnx");
  ASSERT_TRUE(st.has_value()) << st.error();
  auto take = h.manager->transcribe(transcription_test::test_signal(1.0));
  ASSERT_TRUE(take.has_value()) << take.error();
  EXPECT_TRUE(h.manager->is_model_loaded());
}

// The toy Moonshine directories of tools/onnx/make_fixtures.py: a full-scale first sample selects
// the program that says "hello, world"; each engine takes the whole take and refuses one past 64 s.
TEST(ModelLoading, OnnxMoonshineFamiliesLoadAndTranscribeTheWholeTake) {
  using vorsaline::models::EngineType;
  const struct {
    const char* fixture;
    EngineType type;
    const char* refusal;  // for 200 s of audio
  } cases[] = {
      {"onnx/moonshine", EngineType::Moonshine,
       "Moonshine transcription failed: inference error: Audio duration must be between 0.1s and 64s, got 200.00s"},
      {"onnx/moonshine_streaming", EngineType::MoonshineStreaming, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    Harness h({}, [&](const fs::path& models) { fs::copy(vorsaline::testing::fixture_path(c.fixture), models / "toy"); });
    h.settings->change([](auto& s) { s.selected_model = "toy"; });
    auto st = h.load("toy");
    ASSERT_TRUE(st.has_value()) << st.error();
    {
      auto out = h.manager->take_engine();
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->engine.type(), c.type);
      h.manager->return_engine(std::move(*out));
    }
    std::vector<float> take(2 * 16000, 0.f);
    take[0] = 1.f;
    auto said = h.manager->transcribe(take);
    ASSERT_TRUE(said.has_value()) << said.error();
    EXPECT_EQ(said->text, "hello, world");
    EXPECT_TRUE(said->segments.empty());
    if (c.refusal) {
      take.resize(200 * 16000);  // past the 180 s that other families cut at
      auto refused = h.manager->transcribe(take);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), c.refusal);
    }
  }
}

// Each ONNX family's fixture directory in the models folder is found under its engine type, loads
// and gives the fixture's text for the language the settings ask for.
TEST(ModelLoading, OnnxFamiliesTranscribeTheirFixtureText) {
  struct Case {
    const char* fixture;
    vorsaline::models::EngineType type;
    const char* language;
    const char* text;
  };
  using E = vorsaline::models::EngineType;
  const Case cases[] = {
      {"sense_voice", E::SenseVoice, "auto", "ITN hello world"},
      {"sense_voice", E::SenseVoice, "en", "ITN hello world, it's good hello"},
      {"sense_voice", E::SenseVoice, "zh-Hant", "ITN \xE4\xBD\xA0\xE5\xA5\xBD"},
      {"sense_voice", E::SenseVoice, "de", "ITN hello world"},
      {"gigaam", E::GigaAM, "auto", "hello hello it's good world day"},
      {"canary", E::Canary, "auto", "hello world"},
      {"cohere", E::Cohere, "auto", "hello world there\xE2\x82\xAC"},
      {"cohere", E::Cohere, "de", "Hallo world there\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.language);
    Harness h({}, [&](const fs::path& models) { fs::copy(vorsaline::testing::fixture_path("onnx") / c.fixture, models / "onnx-model"); });
    const auto info = h.models->get_model_info("onnx-model");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->engine_type, c.type);
    h.settings->change([&](auto& s) {
      s.selected_model = "onnx-model";
      s.selected_language = c.language;
    });
    auto st = h.load("onnx-model");
    ASSERT_TRUE(st.has_value()) << st.error();
    auto take = h.manager->transcribe(transcription_test::test_signal(1.0));
    ASSERT_TRUE(take.has_value()) << take.error();
    EXPECT_EQ(take->text, c.text);
  }
}

}  // namespace
}  // namespace transcription_onnx_loading_test
