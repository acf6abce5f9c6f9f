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
  const auto a = local_settings("model-a");
  set_switch(LocalEngine{"model-b"}, default_engine(a));
  EXPECT_EQ(current_override(a), (std::optional<Engine>{LocalEngine{"model-b"}}));
  EXPECT_EQ(effective_settings(a).selected_model, "model-b");

  const auto c = local_settings("model-c");
  EXPECT_EQ(current_override(c), std::nullopt) << "the default changed: the switch lapses";
  EXPECT_EQ(effective_settings(c).selected_model, "model-c");
  EXPECT_EQ(current_override(a), (std::optional<Engine>{LocalEngine{"model-b"}})) << "and holds again";

  set_switch(LocalEngine{"model-a"}, default_engine(a));
  EXPECT_EQ(current_override(a), std::nullopt) << "switching to the default ends the switch";

}

// The pin lasts for the rest of the process, so it runs in a child of its own.
bool pin_holds() {
  AppSettings s = local_settings("model-a");
  s.transcription_api_keys.keys["groq"] = "   ";
  pin_engine(ApiEngine{"groq", "whisper-large-v3"}, "key-from-cli");
  for (const auto& settings : {s, local_settings("other")}) {
    const auto e = effective_settings(settings);
    if (e.transcription_mode != TranscriptionMode::api || e.transcription_provider_id != "groq" ||
        e.transcription_models.at("groq") != "whisper-large-v3" || e.transcription_api_keys.key("groq") != "key-from-cli")
      return false;
  }
  s.transcription_api_keys.keys["groq"] = "own-key";
  if (effective_settings(s).transcription_api_keys.key("groq") != "own-key") return false;
  pin_engine(ApiEngine{"groq", "whisper-large-v3"}, std::nullopt);
  s.transcription_api_keys.keys["groq"] = " ";
  return effective_settings(s).transcription_api_keys.key("groq") == " ";  // no fallback: the blank key stays
}

TEST(EngineSwitchDeathTest, PinHoldsWhateverTheDefaultAndLendsItsKey) {
  EXPECT_EXIT(std::exit(pin_holds() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
