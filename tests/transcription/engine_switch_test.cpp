// Engine keys, the default engine, the switch that holds while the default stays, and the
// settings of the next take; the switcher's rows over settings and a model list, the state and its
// JSON, a switch with its load and announcement, the switch-model key, and the load after a switch
// on a real transcription manager.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/commands/engine.h"
#include "src/engine_switch.h"
#include "src/ipc/type_registry.h"
#include "src/managers/transcription/loaded_engine.h"
#include "tests/transcription/log_capture.h"
#include "tests/transcription/manager_support.h"
#include "tests/transcription/switch_world.h"

namespace transcription_engine_switch_test {
namespace {

using namespace vorsaline::engine_switch;
using vorsaline::Json;
using vorsaline::models::ModelInfo;
using vorsaline::settings::AppSettings;
using vorsaline::settings::TranscriptionMode;
using vorsaline::settings::TranscriptionProvider;
using namespace transcription_test;


// Every key is parsed, and wherever an engine is expected engine_key must build the very same text
// back, so parsing and printing stay inverse to each other.
TEST(EngineSwitch, ParsesKeysExactly) {
  struct Case {
    std::string key;
    std::optional<Engine> engine;
  };
  // Only the first colon after the provider id separates: "api:groq:org:model:v2" gives provider
  // "groq" and model "org:model:v2", so a model name may hold colons and a provider id may not. An
  // empty part refuses the key, as in "api::model" or "local:". The prefix is matched with its
  // case and nothing is trimmed, so "LOCAL:base" and " local:base" fail too.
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

// The dumped text is compared, not the parsed value, so the order of the members is fixed as well:
// "kind" comes first, then the fields of that kind.
TEST(EngineSwitch, JsonFormIsTaggedByKind) {
  EXPECT_EQ(to_json(Engine{LocalEngine{"m"}}).dump(), R"({"kind":"local","model_id":"m"})");
  EXPECT_EQ(to_json(Engine{ApiEngine{"p", "x"}}).dump(), R"({"kind":"api","provider_id":"p","model":"x"})");
}

// In API mode the model comes from the user's choice for the provider, trimmed, then from the
// provider's own default model. In local mode it is the selected model as it stands, even when
// that is empty.
TEST(EngineSwitch, DefaultEngineOfApiMode) {
  AppSettings s = vorsaline::settings::get_default_settings();
  s.transcription_mode = TranscriptionMode::api;
  s.transcription_providers = {{"p", "P", "https://p.example/v1", false, true, "default-model", {}}};
  s.transcription_provider_id = "p";
  s.transcription_models["p"] = "  chosen  ";
  EXPECT_EQ(default_engine(s), (Engine{ApiEngine{"p", "chosen"}}));
  // A choice made only of spaces counts as no choice, so the provider's "default-model" takes
  // over.
  s.transcription_models["p"] = "   ";
  EXPECT_EQ(default_engine(s), (Engine{ApiEngine{"p", "default-model"}}));
  // No provider has this id and no model was chosen for it, so the model is empty. The result is
  // still an engine that names the id, not a missing value.
  s.transcription_provider_id = "unknown";
  EXPECT_EQ(default_engine(s), (Engine{ApiEngine{"unknown", ""}}));
  EXPECT_EQ(default_engine(local_settings("")), (Engine{LocalEngine{""}}));
}

// A switch is stored together with the default it was made against, and it applies only while the
// settings still give that same default.
TEST(EngineSwitch, SwitchLapsesWithTheDefault) {
  EngineSwitch engine_switch;
  const auto a = local_settings("model-a");
  engine_switch.set_switch(LocalEngine{"model-b"}, default_engine(a));
  EXPECT_EQ(engine_switch.current_override(a), (std::optional<Engine>{LocalEngine{"model-b"}}));
  EXPECT_EQ(engine_switch.effective_settings(a).selected_model, "model-b");

  // The settings now give model-c, while the switch was made against model-a. The comparison
  // happens on each query and erases nothing, which is why asking with the first settings again
  // brings model-b back.
  const auto c = local_settings("model-c");
  EXPECT_EQ(engine_switch.current_override(c), std::nullopt) << "the default changed: the switch lapses";
  EXPECT_EQ(engine_switch.effective_settings(c).selected_model, "model-c");
  EXPECT_EQ(engine_switch.current_override(a), (std::optional<Engine>{LocalEngine{"model-b"}})) << "and holds again";

  // The target equals the default here, so this call must also clear the model-b switch that was
  // in force a moment ago.
  engine_switch.set_switch(LocalEngine{"model-a"}, default_engine(a));
  EXPECT_EQ(engine_switch.current_override(a), std::nullopt) << "switching to the default ends the switch";
  EXPECT_EQ(EngineSwitch{}.effective_settings(a).selected_model, "model-a") << "another run has no switch";
}

// Unlike a switch, a pin is not tied to a default, so it replaces mode, provider and model for any
// settings. The key it brings is only a fallback for a provider whose own key is blank.
TEST(EngineSwitch, PinHoldsWhateverTheDefaultAndLendsItsKey) {
  EngineSwitch engine_switch;
  AppSettings s = local_settings("model-a");
  s.transcription_api_keys.keys["groq"] = "   ";
  engine_switch.pin_engine(ApiEngine{"groq", "whisper-large-v3"}, "key-from-cli");
  // The two settings differ in their default, model-a and other, which would end a switch. The
  // first also holds a key of three spaces for groq, which must count as none for the lent key to
  // be used.
  for (const auto& settings : {s, local_settings("other")}) {
    const auto e = engine_switch.effective_settings(settings);
    EXPECT_EQ(e.transcription_mode, TranscriptionMode::api);
    EXPECT_EQ(e.transcription_provider_id, "groq");
    EXPECT_EQ(e.transcription_models.at("groq"), "whisper-large-v3");
    EXPECT_EQ(e.transcription_api_keys.key("groq"), "key-from-cli");
  }
  // A real key in the settings wins over the one lent by the pin.
  s.transcription_api_keys.keys["groq"] = "own-key";
  EXPECT_EQ(engine_switch.effective_settings(s).transcription_api_keys.key("groq"), "own-key");
  // Pinning again without a key must also drop the key lent before. If it stayed, the blank key
  // set on the next line would come back as "key-from-cli".
  engine_switch.pin_engine(ApiEngine{"groq", "whisper-large-v3"}, std::nullopt);
  s.transcription_api_keys.keys["groq"] = " ";
  EXPECT_EQ(engine_switch.effective_settings(s).transcription_api_keys.key("groq"), " ") << "no fallback: the blank key stays";
}

// One line per row: key, label, group, mark, and D / A for the default and the active row.
std::vector<std::string> outline(const std::vector<EngineOption>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    // Each row carries both an engine and its key, and this keeps the two in step for every row
    // that passes through here.
    EXPECT_EQ(r.key, engine_key(r.engine));
    // A row that is both default and active reads "local:parakeet-v3 'Parakeet TDT 0.6B v3' local
    // parakeet-v3 D A". A row that is neither ends after its mark.
    out.push_back(fmt::format("{} '{}' {} {}{}{}", r.key, r.label, r.group, r.mark_id, r.is_default ? " D" : "",
                              r.is_active ? " A" : ""));
  }
  return out;
}

// The two models named Alpha keep alpha-b ahead of alpha-a, although their ids would sort the
// other way. The sort must therefore be stable and look at the name alone.
TEST(EngineRows, LocalModelsAreSortedByNameKeepingCatalogOrderForEqualNames) {
  const auto local = local_models(catalog());
  EXPECT_EQ(local, (std::vector<LocalModel>{{"alp", "Alp"}, {"alpha-b", "Alpha"}, {"alpha-a", "Alpha"},
                                            {"parakeet-v3", "Parakeet TDT 0.6B v3"}}));
}

TEST(EngineRows, RowsForTheSettings) {
  // These three open every expected list, since no case makes them default or active. The fourth
  // local model, parakeet-v3, is written out in each case because its D and A marks change.
  const std::vector<std::string> locals = {"local:alp 'Alp' local alp", "local:alpha-b 'Alpha' local alpha-b",
                                           "local:alpha-a 'Alpha' local alpha-a"};
  // One case changes the settings, may then put a switch in force, and lists the rows expected
  // after the shared ones.
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> settings;
    std::optional<Engine> switched_to;
    std::vector<std::string> rows;  // after the three locals
  };
  const Case cases[] = {
      {"keyless providers: a key of spaces counts as none, a provider that needs none lists its models",
       [](AppSettings& s) {
         // OpenAI needs a key and has only blanks, so none of its models is listed. The second
         // provider needs no key, yet its "x-DiArIzE" is left out, which shows that the diarizing
         // filter ignores case.
         s.transcription_providers = {provider("openai", "OpenAI", true, {"whisper-1"}),
                                      provider("local-server", "My Server", false, {"whisper-large-v3", "x-DiArIzE"})};
         s.transcription_api_keys.keys["openai"] = " \t ";
       },
       std::nullopt,
       {"local:parakeet-v3 'Parakeet TDT 0.6B v3' local parakeet-v3 D A",
        "api:local-server:whisper-large-v3 'Whisper Large v3' My Server local-server"}},
      {"a chosen diarizing model is offered first, trimmed; other diarizing models are not",
       [](AppSettings& s) {
         // The provider's own diarizing entry is filtered out, while the user's choice of such a
         // model is kept. It is placed ahead of gpt-4o-transcribe because it is not among the
         // models left after the filter.
         s.transcription_providers = {provider("openai", "OpenAI", true, {"gpt-4o-transcribe", "GPT-4o-Transcribe-Diarize"})};
         s.transcription_api_keys.keys["openai"] = "sk-test";
         s.transcription_models["openai"] = " gpt-4o-transcribe-diarize ";
       },
       std::nullopt,
       {"local:parakeet-v3 'Parakeet TDT 0.6B v3' local parakeet-v3 D A",
        "api:openai:gpt-4o-transcribe-diarize 'GPT-4o Transcribe Diarize' OpenAI openai",
        "api:openai:gpt-4o-transcribe 'GPT-4o Transcribe' OpenAI openai"}},
      {"a chosen model among the offered ones is listed once, in its place",
       [](AppSettings& s) {
         // The chosen model is second in the provider's list and must stay second. Putting every
         // chosen model first would reorder the menu, and adding it without a check would show it
         // twice.
         s.transcription_providers = {provider("groq", "Groq", true, {"whisper-large-v3", "whisper-large-v3-turbo"})};
         s.transcription_api_keys.keys["groq"] = "gsk";
         s.transcription_models["groq"] = "whisper-large-v3-turbo";
       },
       std::nullopt,
       {"local:parakeet-v3 'Parakeet TDT 0.6B v3' local parakeet-v3 D A",
        "api:groq:whisper-large-v3 'Whisper Large v3' Groq groq",
        "api:groq:whisper-large-v3-turbo 'Whisper Large v3 Turbo' Groq groq"}},
      {"a default that is not downloaded gets a row named after its last path part",
       [](AppSettings& s) { s.selected_model = "org/whisper-small"; }, std::nullopt,
       {"local:parakeet-v3 'Parakeet TDT 0.6B v3' local parakeet-v3",
        "local:org/whisper-small 'whisper-small' local org/whisper-small D A"}},
      {"an empty selected model has no row", [](AppSettings& s) { s.selected_model = ""; }, std::nullopt,
       {"local:parakeet-v3 'Parakeet TDT 0.6B v3' local parakeet-v3"}},
      {"an API default whose provider has no key still has its row",
       [](AppSettings& s) {
         // The provider lacks a key, so whisper-1 gets no row. The default still gets one, since
         // the list has to contain the engine that is the default, and its model comes from the
         // provider's last argument because none was chosen.
         s.transcription_mode = TranscriptionMode::api;
         s.transcription_provider_id = "openai";
         s.transcription_providers = {provider("openai", "OpenAI", true, {"whisper-1"}, "gpt-4o-mini-transcribe")};
       },
       std::nullopt,
       {"local:parakeet-v3 'Parakeet TDT 0.6B v3' local parakeet-v3",
        "api:openai:gpt-4o-mini-transcribe 'GPT-4o Mini Transcribe' OpenAI openai D A"}},
      {"a switch to an engine no row offers adds it, grouped under its provider id",
       [](AppSettings&) {}, ApiEngine{"nowhere", "org:model"},
       {"local:parakeet-v3 'Parakeet TDT 0.6B v3' local parakeet-v3 D",
        "api:nowhere:org:model 'org:model' nowhere nowhere A"}},
  };
  for (const auto& c : cases) {
    // Each case starts from parakeet-v3 as the local default with no providers, so the API rows
    // come only from what the case itself adds.
    AppSettings s = local_settings("parakeet-v3");
    s.transcription_providers.clear();
    c.settings(s);
    EngineSwitch engine_switch;
    // The default is read after the case has changed the settings. Read earlier, it could differ
    // from the one engine_options computes, and the switch would lapse before the rows are built.
    if (c.switched_to) engine_switch.set_switch(*c.switched_to, default_engine(s));
    auto expected = locals;
    expected.insert(expected.end(), c.rows.begin(), c.rows.end());
    // The vectors are compared whole, so a missing row, an extra one or a different order fails
    // the case.
    EXPECT_EQ(outline(engine_options(s, local_models(catalog()), engine_switch)), expected) << c.name;
  }
}

// Known models get a written label, and the lookup respects case: "whisper-1" becomes "Whisper",
// while "Whisper-1" is unknown and comes back unchanged, as does the empty name.
TEST(EngineRows, ApiModelLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"whisper-1", "Whisper"},
      {"gpt-transcribe", "GPT Transcribe"},
      {"whisper-large-v3", "Whisper Large v3"},
      {"gpt-4o-transcribe", "GPT-4o Transcribe"},
      {"gpt-4o-mini-transcribe", "GPT-4o Mini Transcribe"},
      {"whisper-large-v3-turbo", "Whisper Large v3 Turbo"},
      {"gpt-4o-transcribe-diarize", "GPT-4o Transcribe Diarize"},
      {"Whisper-1", "Whisper-1"},
      {"", ""},
  };
  for (const auto& [model, label] : cases) EXPECT_EQ(api_model_label(model), label) << model;
}

// The serialized state is compared as text, which fixes the order of the members, and then checked
// against the registered type, so the JSON and its declaration cannot drift apart.
TEST(EngineState, JsonInDeclaredOrderAndOfTheDeclaredType) {
  AppSettings s = local_settings("parakeet-v3");
  // The provider needs no key, so its model is offered as a row of its own and the switch below
  // adds no further one.
  s.transcription_providers = {provider("groq", "Groq", false, {"whisper-large-v3"})};
  EngineSwitch engine_switch;
  engine_switch.set_switch(ApiEngine{"groq", "whisper-large-v3"}, default_engine(s));
  const auto state = engine_state(s, {{"parakeet-v3", "Parakeet"}}, engine_switch);
  EXPECT_EQ(serialize_engine_state(state).dump(),
            R"({"active":{"key":"api:groq:whisper-large-v3","engine":{"kind":"api","provider_id":"groq","model":)"
            R"("whisper-large-v3"},"label":"Whisper Large v3","group":"Groq","mark_id":"groq","is_default":false,)"
            R"("is_active":true},"default":{"key":"local:parakeet-v3","engine":{"kind":"local","model_id":"parakeet-v3"},)"
            R"("label":"Parakeet","group":"local","mark_id":"parakeet-v3","is_default":true,"is_active":false},)"
            R"("switched":true,"options":[{"key":"local:parakeet-v3","engine":{"kind":"local","model_id":"parakeet-v3"},)"
            R"("label":"Parakeet","group":"local","mark_id":"parakeet-v3","is_default":true,"is_active":false},)"
            R"({"key":"api:groq:whisper-large-v3","engine":{"kind":"api","provider_id":"groq","model":"whisper-large-v3"},)"
            R"("label":"Whisper Large v3","group":"Groq","mark_id":"groq","is_default":false,"is_active":true}]})");

  const auto* type = vorsaline::ipc::ipc_types().find("EngineState");
  // The pointer is dereferenced right after this, so the test has to stop here if the type is not
  // registered.
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->doc, "What the HUD and Settings need to say which engine a take runs on.");
  // Fields are addressed by position: index 2 is "switched", after "active" and "default". Putting
  // a field in front of it breaks this line.
  EXPECT_EQ(type->fields.at(2).doc, "True while a switch holds, i.e. the take will not run on the default.");
  EXPECT_EQ(vorsaline::ipc::ipc_types().find("Engine")->doc, "Where a take is turned into text.");
  // Both extremes go through the type check: a state with every part filled, and one where
  // "active" and "default" are null, so the type must allow null for both.
  for (const auto& st : {state, engine_state(local_settings(""), {}, EngineSwitch{})}) {
    auto checked = vorsaline::ipc::convert_named(Json::parse(serialize_engine_state(st).dump()), *type);
    EXPECT_TRUE(checked.has_value()) << checked.error();
  }
  // An empty selected model gives a default engine but no row for it, and with no rows there is
  // nothing to point at, so both entries are null and the list is empty.
  const auto empty = engine_state(local_settings(""), {}, EngineSwitch{});
  EXPECT_EQ(serialize_engine_state(empty).dump(), R"({"active":null,"default":null,"switched":false,"options":[]})");
}

// The flag and the active row must follow the same rule as the switch itself. The same objects are
// queried throughout and only the selected model changes.
TEST(EngineState, SwitchedLapsesWithTheDefaultAndHoldsAgainWhenItReturns) {
  EngineSwitch engine_switch;
  const auto local = local_models(catalog());
  AppSettings s = local_settings("parakeet-v3");
  engine_switch.set_switch(LocalEngine{"alp"}, default_engine(s));
  EXPECT_TRUE(engine_state(s, local, engine_switch).switched);
  EXPECT_EQ(engine_state(s, local, engine_switch).active->key, "local:alp");
  // The switch to alp was made against parakeet-v3, so with alpha-a as the default it no longer
  // applies, and the active and the default row become the same one.
  s.selected_model = "alpha-a";
  const auto lapsed = engine_state(s, local, engine_switch);
  EXPECT_FALSE(lapsed.switched);
  EXPECT_EQ(lapsed.active->key, "local:alpha-a");
  EXPECT_EQ(lapsed.default_option->key, "local:alpha-a");
  s.selected_model = "parakeet-v3";
  EXPECT_TRUE(engine_state(s, local, engine_switch).switched);
}

// Each case begins without a switch, on the default parakeet-v3, and applies one. The load depends
// on the target, on what is in memory and on the unload setting; the event, the tray refresh and
// the log line come every time.
TEST(ApplySwitch, LoadsWhatIsNotInMemoryAnnouncesAndRefreshesTheTray) {
  struct Case {
    const char* name;
    Engine target;
    // The model the world reports as being in memory, or nothing.
    std::optional<std::string> current;
    bool immediately;
    std::vector<std::string> loads;
    bool switched;
  };
  // A load is asked for only when the target is local, is not in memory and models are not
  // unloaded immediately. The ghost model is still passed on to the loader, and returning to the
  // default loads parakeet-v3 although the event then says switched is false.
  const Case cases[] = {
      {"another local model", LocalEngine{"alp"}, "parakeet-v3", false, {"alp"}, true},
      {"the model in memory", LocalEngine{"alp"}, "alp", false, {}, true},
      {"with unload immediately", LocalEngine{"alp"}, std::nullopt, true, {}, true},
      {"a cloud model", ApiEngine{"groq", "whisper-large-v3"}, "parakeet-v3", false, {}, true},
      {"back to the default", LocalEngine{"parakeet-v3"}, std::nullopt, false, {"parakeet-v3"}, false},
      {"a model no row offers", LocalEngine{"ghost"}, "parakeet-v3", false, {"ghost"}, true},
  };
  for (const auto& c : cases) {
    transcription_test::LogCapture logs;
    World w;
    w.current = c.current;
    if (c.immediately) w.settings.model_unload_timeout = vorsaline::settings::ModelUnloadTimeout::immediately;
    apply_switch(w.env(), c.target);
    EXPECT_EQ(w.loads, c.loads) << c.name;
    const auto events = w.events.take();
    // The lines below index the first event, so the test must stop if there is none.
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].name, "engine-changed");
    EXPECT_FALSE(events[0].window_label.has_value()) << "to every window";
    EXPECT_EQ(events[0].payload.at("switched"), c.switched) << c.name;
    // The active row names the target even for the ghost model, because an engine in force gets a
    // row when none offers it.
    EXPECT_EQ(events[0].payload.at("active").at("key"), engine_key(c.target)) << c.name;
    EXPECT_EQ(w.tray_refreshes, 1);
    EXPECT_TRUE(w.notices.empty()) << "a switch by itself shows nothing";
    // The left side is the engine active before the switch. No case starts with a switch, so it is
    // the default each time, even when the target is the default as well.
    EXPECT_TRUE(logs.contains("keffa_app_lib::engine_switch info [engine-switch] local:parakeet-v3 -> " + engine_key(c.target) +
                              " (default local:parakeet-v3)"))
        << c.name;
  }
}

// The key decides in a fixed order: a switch in force goes back to the default, then the
// configured target is taken if it is an offered row other than the default, then the first row
// that is not the default.
TEST(SwitchModelKey, ChoosesItsTargetAndSaysWhatHappened) {
  struct Case {
    const char* name;
    std::optional<Engine> held;      // a switch already in force
    std::optional<std::string> target_setting;
    bool only_the_default;
    bool recording;
    std::string active;  // afterwards
    // Each notice is written as its code and its duration.
    std::vector<std::string> notices;
  };
  // In the first case the configured target is the very engine already switched to, so the key
  // must look at the switch before the target. The first other row is alp because the local rows
  // come first, sorted by name.
  const Case cases[] = {
      {"a switch holds: back to the default", LocalEngine{"alp"}, "local:alp", false, false, "local:parakeet-v3",
       {"back_to_default 5000ms"}},
      {"the chosen target", std::nullopt, "api:groq:whisper-large-v3", false, false, "api:groq:whisper-large-v3",
       {"switched_to 5000ms"}},
      {"a target naming the default: the first other row", std::nullopt, "local:parakeet-v3", false, false, "local:alp",
       {"switched_to 5000ms"}},
      {"a target no row offers: the first other row", std::nullopt, "local:ghost", false, false, "local:alp",
       {"switched_to 5000ms"}},
      {"an unreadable target: the first other row", std::nullopt, "bogus", false, false, "local:alp", {"switched_to 5000ms"}},
      {"no target: the first other row", std::nullopt, std::nullopt, false, false, "local:alp", {"switched_to 5000ms"}},
      {"only the default: nothing switches", std::nullopt, "api:groq:whisper-large-v3", true, false, "local:parakeet-v3",
       {"no_other_model 5000ms"}},
      {"during a take: switched, no notice", std::nullopt, std::nullopt, false, true, "local:alp", {}},
  };
  for (const auto& c : cases) {
    World w;
    w.settings.switch_model_target = c.target_setting;
    if (c.only_the_default) {
      // With one model and no providers the list holds a single row. The model kept has to be the
      // default itself, or the key would find another row to switch to.
      w.models = {w.models.front()};
      w.settings.transcription_providers.clear();
    }
    // The earlier switch is set directly and not through apply_switch, so it sends no event and
    // the count below covers the key press alone.
    if (c.held) w.engine_switch.set_switch(*c.held, default_engine(w.settings));
    w.recording = c.recording;
    switch_model(w.env());
    EXPECT_EQ(w.active_key(), c.active) << c.name;
    EXPECT_EQ(w.notices, c.notices) << c.name;
    // When there is nothing to switch to, the key shows its notice but announces no engine change.
    EXPECT_EQ(w.events.take().size(), c.only_the_default ? 0u : 1u) << c.name;
  }
}

// Records how many engines were alive at every model state change.
class CountingSink final : public vorsaline::ipc::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    // The number of live engines is read at the moment of the event, so each entry shows what was
    // in memory at that step, not at the end. Other events are ignored.
    if (event == "model-state-changed")
      seen_.push_back(fmt::format("{} {} alive={}", payload.at("event_type").get<std::string>(),
                                  payload.value("model_id", Json("")).get<std::string>(),
                                  vorsaline::managers::LoadedEngine::alive()));
  }
  // This must not take the lock itself: emit does so, and the mutex cannot be locked twice by one
  // thread.
  void emit_to(std::string_view, std::string_view event, const Json& payload) override { emit(event, payload); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// A manager of its own on the harness's models, wired to the counting sink and to the engine
// switch that the tests change. Both are declared before the manager because it is given plain
// pointers to them.
struct SwitchRig {
  transcription_test::Harness h{{"parakeet-a", "parakeet-b"}};
  EngineSwitch engine_switch;
  CountingSink sink;
  std::shared_ptr<vorsaline::managers::TranscriptionManager> manager;
  SwitchEnv env;
  SwitchRig() {
    auto e = h.transcription_env();
    e.events = &sink;
    e.engine_switch = &engine_switch;
    manager = vorsaline::managers::TranscriptionManager::create(std::move(e), h.models);
    // The switch reads the settings anew through this function and queues its loads on the
    // harness's scheduler, which is why the tests drain that scheduler before they look at the
    // result.
    env = vorsaline::commands::switch_env(manager, [s = h.settings] { return s->get(); }, engine_switch, h.events,
                                          h.scheduler);
    env.is_recording = [] { return false; };
  }
  ~SwitchRig() {
    // Queued loads have to finish before the rig lets go of the manager, as they still report to
    // the sink.
    h.scheduler.drain();
    manager.reset();
  }
};

TEST(SwitchLoad, ASwitchDuringATakesLoadWaitsForItAndNeverHoldsTwoModels) {
  SwitchRig rig;
  {
    // A take's load of the default is under way when the switch comes.
    auto take_load = rig.manager->begin_loading();
    ASSERT_TRUE(take_load.has_value());
    // This has to return although the load is still claimed on this same thread, so the wait for
    // parakeet-b must happen on the scheduler and not in the call.
    apply_switch(rig.env, LocalEngine{"parakeet-b"});
    ASSERT_TRUE(rig.manager->load_model(*take_load, "parakeet-a"));
  }
  rig.h.scheduler.drain();
  EXPECT_EQ(rig.manager->get_current_model(), std::optional<std::string>("parakeet-b"));
  // At the start of the second load the one engine alive is still parakeet-a. At its end the count
  // is 1 again and not 2, so the old engine was gone by the time the new one was reported.
  EXPECT_EQ(rig.sink.seen(), (std::vector<std::string>{"loading_started parakeet-a alive=0",
                                                       "loading_completed parakeet-a alive=1",
                                                       "loading_started parakeet-b alive=1",
                                                       "loading_completed parakeet-b alive=1"}));
  EXPECT_EQ(vorsaline::managers::LoadedEngine::alive(), 1);
}

TEST(SwitchLoad, ATakeStartingDuringTheSwitchsLoadWaitsForItInsteadOfLoadingAgain) {
  SwitchRig rig;
  apply_switch(rig.env, LocalEngine{"parakeet-b"});
  // The take asks for the effective model, which is parakeet-b through the shared switch, and so
  // meets the load already queued for it. Exactly one started and completed pair may appear below.
  rig.manager->initiate_model_load();
  auto take = rig.manager->transcribe(transcription_test::test_signal(1.0));
  ASSERT_TRUE(take.has_value()) << take.error();
  rig.h.scheduler.drain();
  EXPECT_EQ(rig.sink.seen(), (std::vector<std::string>{"loading_started parakeet-b alive=0",
                                                       "loading_completed parakeet-b alive=1"}));
}

TEST(SwitchLoad, AWaitingLoadIsDroppedWhenALaterSwitchChoseAnotherEngine) {
  transcription_test::LogCapture logs;
  SwitchRig rig;
  {
    // Holding the claim keeps the parakeet-b load waiting while the second switch moves on to a
    // cloud engine. Once the claim ends, the waiting load must see that its model is no longer
    // wanted.
    auto busy = rig.manager->begin_loading();
    apply_switch(rig.env, LocalEngine{"parakeet-b"});
    apply_switch(rig.env, ApiEngine{"groq", "whisper-large-v3"});
  }
  rig.h.scheduler.drain();
  // Not even a started event is allowed: the choice has to be checked again before the load
  // begins, not after it.
  EXPECT_TRUE(rig.sink.seen().empty());
  // The harness has no such model. The failure happens in the queued load, after apply_switch has
  // returned, so it shows up in the log.
  apply_switch(rig.env, LocalEngine{"missing"});
  rig.h.scheduler.drain();
  EXPECT_TRUE(logs.contains("[engine-switch] could not load missing: Model not found: missing"));
}

}  // namespace
}  // namespace transcription_engine_switch_test
