// Engine keys, the default engine, the switch that holds while the default stays, and the
// settings of the next take.
#include <gtest/gtest.h>

#include "src/engine_switch.h"

namespace {

using namespace vorsaline::engine_switch;
using vorsaline::settings::AppSettings;
using vorsaline::settings::TranscriptionMode;

AppSettings local_settings(std::string model) {
  AppSettings s = vorsaline::settings::get_default_settings();
  s.transcription_mode = TranscriptionMode::local;
  s.selected_model = std::move(model);
  return s;
}

TEST(EngineSwitch, ParsesKeysExactly) {
  struct Case {
    std::string key;
    std::optional<Engine> engine;
  };
  const Case cases[] = {
      {"local:base", LocalEngine{"base"}},
      {"local:", std::nullopt},
      {"api:openai:whisper-1", ApiEngine{"openai", "whisper-1"}},
      {"api:groq:org:model:v2", ApiEngine{"groq", "org:model:v2"}},
      {"api::", std::nullopt},
      {"api::model", std::nullopt},
      {"api:openai:", std::nullopt},
      {"api:openai", std::nullopt},
      {"LOCAL:base", std::nullopt},
      {" local:base", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_engine_key(c.key), c.engine) << c.key;
    if (c.engine) {
      EXPECT_EQ(engine_key(*c.engine), c.key);
    }
  }
}

TEST(EngineSwitch, JsonFormIsTaggedByKind) {
  EXPECT_EQ(to_json(Engine{LocalEngine{"m"}}).dump(), R"({"kind":"local","model_id":"m"})");
  EXPECT_EQ(to_json(Engine{ApiEngine{"p", "x"}}).dump(), R"({"kind":"api","provider_id":"p","model":"x"})");
}

TEST(EngineSwitch, DefaultEngineOfApiMode) {
  AppSettings s = vorsaline::settings::get_default_settings();
  s.transcription_mode = TranscriptionMode::api;
  s.transcription_providers = {{"p", "P", "https://p.example/v1", false, true, "default-model", {}}};
  s.transcription_provider_id = "p";
  s.transcription_models["p"] = "  chosen  ";
  EXPECT_EQ(default_engine(s), (Engine{ApiEngine{"p", "chosen"}}));
  s.transcription_models["p"] = "   ";
  EXPECT_EQ(default_engine(s), (Engine{ApiEngine{"p", "default-model"}}));
  s.transcription_provider_id = "unknown";
  EXPECT_EQ(default_engine(s), (Engine{ApiEngine{"unknown", ""}}));
  EXPECT_EQ(default_engine(local_settings("")), (Engine{LocalEngine{""}}));
}

TEST(EngineSwitch, SwitchLapsesWithTheDefault) {
  EngineSwitch engine_switch;
  const auto a = local_settings("model-a");
  engine_switch.set_switch(LocalEngine{"model-b"}, default_engine(a));
  EXPECT_EQ(engine_switch.current_override(a), (std::optional<Engine>{LocalEngine{"model-b"}}));
  EXPECT_EQ(engine_switch.effective_settings(a).selected_model, "model-b");

  const auto c = local_settings("model-c");
  EXPECT_EQ(engine_switch.current_override(c), std::nullopt) << "the default changed: the switch lapses";
  EXPECT_EQ(engine_switch.effective_settings(c).selected_model, "model-c");
  EXPECT_EQ(engine_switch.current_override(a), (std::optional<Engine>{LocalEngine{"model-b"}})) << "and holds again";

  engine_switch.set_switch(LocalEngine{"model-a"}, default_engine(a));
  EXPECT_EQ(engine_switch.current_override(a), std::nullopt) << "switching to the default ends the switch";
  EXPECT_EQ(EngineSwitch{}.effective_settings(a).selected_model, "model-a") << "another run has no switch";
}

TEST(EngineSwitch, PinHoldsWhateverTheDefaultAndLendsItsKey) {
  EngineSwitch engine_switch;
  AppSettings s = local_settings("model-a");
  s.transcription_api_keys.keys["groq"] = "   ";
  engine_switch.pin_engine(ApiEngine{"groq", "whisper-large-v3"}, "key-from-cli");
  for (const auto& settings : {s, local_settings("other")}) {
    const auto e = engine_switch.effective_settings(settings);
    EXPECT_EQ(e.transcription_mode, TranscriptionMode::api);
    EXPECT_EQ(e.transcription_provider_id, "groq");
    EXPECT_EQ(e.transcription_models.at("groq"), "whisper-large-v3");
    EXPECT_EQ(e.transcription_api_keys.key("groq"), "key-from-cli");
  }
  s.transcription_api_keys.keys["groq"] = "own-key";
  EXPECT_EQ(engine_switch.effective_settings(s).transcription_api_keys.key("groq"), "own-key");
  engine_switch.pin_engine(ApiEngine{"groq", "whisper-large-v3"}, std::nullopt);
  s.transcription_api_keys.keys["groq"] = " ";
  EXPECT_EQ(engine_switch.effective_settings(s).transcription_api_keys.key("groq"), " ") << "no fallback: the blank key stays";
}

}  // namespace
