/*
 * Checks how the settings record is built, read and written. Defaults come from
 * get_default_settings; serialize_app_settings writes the window form in declared order and
 * app_settings_to_value the store form sorted by name, and app_settings_from_value reads both
 * back. The tests lean on a second record that differs from the defaults in all fields, so that a
 * field lost on the way shows up. Others cover the error texts, the redacted debug text, and the
 * description of the types, compared with golden files.
 */
#include "src/settings/app_settings.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "src/app_info.h"
#include "tests/support/golden.h"

namespace vorsaline::settings {
namespace src_settings_app_settings_test {
namespace {

// Text that does not parse is recorded as a failure, and the test goes on with a null value.
Json j(std::string_view text) {
  auto doc = parse_json(text);
  EXPECT_TRUE(doc) << text;
  return doc ? *doc : Json();
}

// The interface language comes from the locale; fix it so that expectations do not depend on the
// machine.
class AppSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept apart from an empty one, so that TearDown can remove it again
      // instead of setting it to an empty string.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // LC_ALL outranks LC_MESSAGES and LANG; the default app_language becomes en-GB, which
    // DefaultRecord expects.
    setenv("LC_ALL", "en_GB.UTF-8", 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A record in which every field differs from its default.
AppSettings every_field_changed() {
  // A new settings field needs a line here. TheChangedRecordReallyChangesEveryField names a field
  // that still has its default, because a round trip cannot tell such a field from one that was
  // dropped.
  AppSettings s = get_default_settings();
  s.settings_schema_version = 6;
  s.bindings.erase("undo");
  // at() throws if the default binding is missing, where [] would quietly add an empty one.
  s.bindings.at("transcribe").current_binding = "ctrl+alt+space";
  s.shortcut_activation = ShortcutActivation::push_to_talk;
  // The largest 64-bit value, 2^64 - 1. A double holds whole numbers exactly only up to 2^53, so a
  // detour through one would change it.
  s.hold_threshold_ms = 18446744073709551615u;
  s.audio_feedback = true;
  // 0.3 has no exact binary form, so the written number must read back to the very same float.
  s.audio_feedback_volume = 0.3f;
  s.sound_theme = SoundTheme::kalimba;
  s.start_hidden = true;
  s.autostart_enabled = true;
  s.update_checks_enabled = true;
  s.show_whats_new_on_update = false;
  s.whats_new_last_seen_version = "0.9.0";
  s.selected_model = "parakeet-tdt-0.6b-v3";
  s.onboarding_completed = true;
  s.always_on_microphone = true;
  // The quotes and the é make the round trip cover JSON escaping and text beyond ASCII.
  s.selected_microphone = "USB Mic \"Pro\" \u00e9";
  // The largest value the field takes; MemberReading shows 65536 refused.
  s.selected_channel = 65535;
  // An empty string is a value of its own and must not come back as unset.
  s.clamshell_microphone = "";
  s.selected_output_device = "Speakers";
  s.translate_to_english = true;
  s.selected_language = "de";
  s.language_follows_keyboard = true;
  s.overlay_position = OverlayPosition::top;
  s.debug_mode = true;
  s.log_level = LogLevel::trace;
  s.custom_words = {"Vorsaline", "ggml"};
  s.word_replacements = {{"kefa", "Keffa"}};
  s.technical_words_enabled = false;
  s.voice_snippets = {{"my address", "1 Main St\nTown"}};
  s.dictation_wraps = {{false, "<", ">", 1, 2, 3, WrapApps::only, {"Terminal"}}};
  s.dictation_wraps_enabled = false;
  s.learn_words_from_corrections = false;
  s.spoken_commands = false;
  s.command_mode = true;
  s.command_mode_wake_phrase = "computer";
  s.command_mode_target = "http://127.0.0.1:9/hook";
  s.learned_words = {{"Keffa", "kefa", 1700000000}};
  s.learned_words_declined = {"teh->the"};
  s.watched_folders = {{"/home/me/in", "srt", false}};
  s.app_rules = {{"org.gnome.Terminal", "Terminal", AppStyle::as_spoken, "p1"}};
  s.model_unload_timeout = ModelUnloadTimeout::hour1;
  // This sum is 0.30000000000000004, not 0.3, so the text must carry enough digits to give back
  // the same double.
  s.word_correction_threshold = 0.1 + 0.2;
  s.history_limit = 0;
  s.recording_retention_period = RecordingRetentionPeriod::weeks2;
  s.paste_method = PasteMethod::external_script;
  s.clipboard_handling = ClipboardHandling::copy_to_clipboard;
  s.auto_submit = true;
  s.auto_submit_key = AutoSubmitKey::cmd_enter;
  s.post_process_enabled = false;
  s.post_process_provider_id = "custom";
  s.post_process_providers.push_back({"mine", "Mine", "http://127.0.0.1:1/v1", true, std::nullopt, false, false});
  s.post_process_api_keys.keys["openai"] = "sk-post";
  s.post_process_models["custom"] = "llama";
  s.post_process_prompts.push_back({"p1", "Mine", "Fix: ${output}"});
  s.transcription_mode = TranscriptionMode::api;
  s.transcription_provider_id = "groq";
  // The list gets shorter here, which shows that reading does not fill a missing default provider
  // in again.
  s.transcription_providers.pop_back();
  s.transcription_api_keys.keys["groq"] = "gsk-stt";
  s.transcription_models["groq"] = "whisper-large-v3";
  s.switch_model_target = "api:groq:whisper-large-v3";
  // The default names a built-in prompt, so for this field having none is the change. It must be
  // written in a way that does not read back as the default.
  s.post_process_selected_prompt_id.reset();
  s.post_process_field_context = true;
  s.mute_while_recording = true;
  s.append_trailing_space = true;
  s.app_language = "pt-BR";
  s.theme = Theme::dark;
  s.experimental_enabled = true;
  s.lazy_stream_close = true;
  s.keyboard_implementation = KeyboardImplementation::global_shortcuts;
  s.show_tray_icon = false;
  s.paste_delay_ms = 0;
  s.paste_delay_after_ms = 250;
  s.reliable_paste = false;
  s.typing_tool = TypingTool::xdotool;
  s.external_script_path = "/usr/local/bin/paste-it";
  s.filler_word_removal_enabled = false;
  // A list with nothing in it, as opposed to no list at all.
  s.custom_filler_words = std::vector<std::string>{};
  s.transcribe_accelerator = TranscribeAcceleratorSetting::gpu;
  s.ort_accelerator = OrtAcceleratorSetting::rocm;
  s.transcribe_gpu_device = "";
  s.extra_recording_buffer_ms = 150;
  // The largest 32-bit value, 2^32 - 1; one more is refused in MemberReading.
  s.silence_stop_ms = 4294967295u;
  s.vad_enabled = false;
  s.vad_backend = VadBackend::compact;
  s.overlay_style = OverlayStyle::minimal;
  s.overlay_show_timer = false;
  s.overlay_recording_color = OverlayRecordingColor::custom;
  s.overlay_recording_custom_color = "#aa00ff";
  s.overlay_show_microphone = false;
  s.overlay_show_model = false;
  s.transcribe_cancelled_takes = false;
  return s;
}

TEST_F(AppSettingsTest, DefaultRecord) {
  auto d = get_default_settings();
  std::vector<std::string> ids;
  // The bindings are walked in the order of their ids, which is why the expected list is
  // alphabetical.
  for (const auto& [id, b] : d.bindings) {
    EXPECT_EQ(b.id, id);
    EXPECT_EQ(b.current_binding, b.default_binding) << id;
    ids.push_back(id);
  }
  std::vector<std::string> expected_ids = {"cancel", "flip_stamp", "switch_model", "transcribe",
                                           "transcribe_command", "transcribe_with_post_process", "undo"};
  EXPECT_EQ(ids, expected_ids);
  EXPECT_EQ(d.bindings.at("transcribe").default_binding, "option_right");
  EXPECT_EQ(d.bindings.at("transcribe_with_post_process").default_binding, "option+shift+space");
  EXPECT_EQ(d.bindings.at("cancel").default_binding, "escape");
  // These actions exist from the start but have no key until one is assigned.
  for (const char* empty : {"undo", "switch_model", "transcribe_command", "flip_stamp"})
    EXPECT_EQ(d.bindings.at(empty).default_binding, "") << empty;
  EXPECT_EQ(d.bindings.at("transcribe_command").name, "Command Key");
  EXPECT_EQ(d.whats_new_last_seen_version, app_version());
  EXPECT_EQ(d.app_language, "en-GB");
  EXPECT_EQ(d.post_process_selected_prompt_id, "builtin_smart_dictation");
  EXPECT_EQ(d.post_process_providers.size(), 10u);
  EXPECT_EQ(d.transcription_api_keys.keys.size(), 3u);

  // Two calls share nothing.
  auto other = get_default_settings();
  EXPECT_EQ(d, other);
  // Changed in three nested containers, the bindings, the prompts and the keys, so that storage
  // shared between two records would show in d or in a fresh record.
  other.bindings.at("cancel").current_binding = "f1";
  other.post_process_prompts[0].prompt.clear();
  other.transcription_api_keys.keys["openai"] = "k";
  EXPECT_EQ(d, get_default_settings());
  EXPECT_NE(d, other);
}

TEST_F(AppSettingsTest, EmptyObjectReadsAsDefaultsWithoutBindingsOrPrompt) {
  auto r = app_settings_from_value(j("{}"));
  ASSERT_TRUE(r) << r.error();
  auto expected = get_default_settings();
  // Missing fields take their defaults, but bindings and the selected prompt read as empty, so
  // code that loads a file cannot count on the default shortcuts being there.
  expected.bindings.clear();
  expected.post_process_selected_prompt_id.reset();
  EXPECT_EQ(*r, expected);
}

TEST_F(AppSettingsTest, MemberReading) {
  // Names match exactly and unknown ones are ignored: "Audio_Feedback" and "push_to_talk" leave
  // the record as it was. Integer fields refuse 300.0 although it is whole, while the volume, a
  // float, accepts the integer 1. Null is accepted only where a field may be unset.
  struct Case {
    // Some values are read leniently: a number for transcribe_gpu_device becomes unset, "WARN" is
    // taken as warn, and overlay position "none" becomes bottom. Others of the wrong kind fail the
    // whole record, such as false for the device or "loud" for the log level.
    const char* json;
    // For a string of the wrong type the expected text gives its length, not its content: a key
    // put where a map belongs shows up as "string of 9 bytes", so it does not end up in a log by
    // way of the error.
    std::string error;  // empty: reads, and check() holds
    // A plain function pointer is enough, as the lambdas capture nothing. It is null in the cases
    // that expect an error, where it is not called.
    bool (*check)(const AppSettings&);
  } cases[] = {
      {R"({"selected_microphone":null})", "", [](const AppSettings& s) { return !s.selected_microphone; }},
      {R"({"audio_feedback":null})", "invalid type: null, expected a boolean", nullptr},
      {R"({"Audio_Feedback":true})", "", [](const AppSettings& s) { return !s.audio_feedback; }},
      {R"({"push_to_talk":true})", "",
       [](const AppSettings& s) { return s.shortcut_activation == ShortcutActivation::hold_or_toggle; }},
      {R"({"hold_threshold_ms":-1})", "invalid value: integer `-1`, expected u64", nullptr},
      {R"({"hold_threshold_ms":300.5})", "invalid type: floating point `300.5`, expected u64", nullptr},
      {R"({"hold_threshold_ms":300.0})", "invalid type: floating point `300.0`, expected u64", nullptr},
      {R"({"audio_feedback_volume":1})", "", [](const AppSettings& s) { return s.audio_feedback_volume == 1.0f; }},
      {R"({"silence_stop_ms":4294967296})", "invalid value: integer `4294967296`, expected u32", nullptr},
      {R"({"silence_stop_ms":4294967295})", "",
       [](const AppSettings& s) { return s.silence_stop_ms == 4294967295u; }},
      {R"({"selected_channel":65535})", "", [](const AppSettings& s) { return s.selected_channel == 65535; }},
      {R"({"selected_channel":65536})", "invalid value: integer `65536`, expected u16", nullptr},
      {R"({"selected_channel":-1})", "invalid value: integer `-1`, expected u16", nullptr},
      {R"({"selected_channel":"2"})", "invalid type: string of 1 byte, expected u16", nullptr},
      {R"({"post_process_selected_prompt_id":"nobody_has_this"})", "",
       [](const AppSettings& s) { return s.post_process_selected_prompt_id == "nobody_has_this"; }},
      {R"({"transcribe_gpu_device":2})", "", [](const AppSettings& s) { return !s.transcribe_gpu_device; }},
      {R"({"transcribe_gpu_device":1.5})", "", [](const AppSettings& s) { return !s.transcribe_gpu_device; }},
      {R"({"transcribe_gpu_device":"2"})", "", [](const AppSettings& s) { return s.transcribe_gpu_device == "2"; }},
      {R"({"transcribe_gpu_device":""})", "", [](const AppSettings& s) { return s.transcribe_gpu_device == ""; }},
      {R"({"transcribe_gpu_device":false})", "transcribe GPU device must be a string, integer, or null", nullptr},
      {R"({"transcribe_gpu_device":[]})", "transcribe GPU device must be a string, integer, or null", nullptr},
      {R"({"custom_filler_words":null})", "", [](const AppSettings& s) { return !s.custom_filler_words; }},
      {R"({"custom_filler_words":["um"]})", "",
       [](const AppSettings& s) { return s.custom_filler_words == std::vector<std::string>{"um"}; }},
      {R"({"custom_filler_words":[null]})", "invalid type: null, expected a string", nullptr},
      {R"({"overlay_position":"none"})", "",
       [](const AppSettings& s) { return s.overlay_position == OverlayPosition::bottom; }},
      {R"({"log_level":"WARN"})", "", [](const AppSettings& s) { return s.log_level == LogLevel::warn; }},
      {R"({"log_level":"loud"})", "unknown variant `loud`, expected one of `trace`, `debug`, `info`, `warn`, `error`",
       nullptr},
      {R"({"overlay_recording_custom_color":"not a colour"})", "",
       [](const AppSettings& s) { return s.overlay_recording_custom_color == "not a colour"; }},
      {R"({"model_unload_timeout":{"sec15":null}})", "",
       [](const AppSettings& s) { return s.model_unload_timeout == ModelUnloadTimeout::sec15; }},
      {R"({"bindings":{"transcribe":{"id":"transcribe"}}})", "missing field `name`", nullptr},
      {R"({"transcription_api_keys":"sk-SECRET"})", "invalid type: string of 9 bytes, expected a map", nullptr},
      {R"({"post_process_api_keys":{"openai":"sk-SECRET","zai":7}})", "invalid type: integer `7`, expected a string",
       nullptr},
      {R"({"word_correction_threshold":"0.5"})", "invalid type: string of 3 bytes, expected f64", nullptr},
      {R"("settings")", "invalid type: string of 8 bytes, expected struct AppSettings", nullptr},
      {"null", "invalid type: null, expected struct AppSettings", nullptr},
  };
  for (const auto& c : cases) {
    auto r = app_settings_from_value(j(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_TRUE(c.check(*r)) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

TEST_F(AppSettingsTest, ArrayFormTakesFieldsInDeclaredOrder) {
  // Elements are matched by position: 4 is the schema version, {} the bindings, "toggle" the
  // activation and 120 the threshold. Fields past the end take their defaults, as sound_theme
  // shows.
  auto r = app_settings_from_value(j(R"([4, {}, "toggle", 120])"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->settings_schema_version, 4u);
  EXPECT_TRUE(r->bindings.empty());
  EXPECT_EQ(r->shortcut_activation, ShortcutActivation::toggle);
  EXPECT_EQ(r->hold_threshold_ms, 120u);
  EXPECT_EQ(r->sound_theme, SoundTheme::marimba);

  // Holds exactly one element per field at first, which must still be accepted; the extra one is
  // added further down.
  Json too_long = Json::array();
  const OrderedJson declared = codec::write_record(get_default_settings());
  // write_record gives the values in declared order, the order in which the array form reads them.
  for (const auto& value : declared) too_long.push_back(codec::to_sorted(value));
  auto all_fields = app_settings_from_value(too_long);
  ASSERT_TRUE(all_fields) << all_fields.error();
  EXPECT_EQ(*all_fields, get_default_settings());
  // The number of settings fields. A new setting changes it here and in the window form, store
  // form and type description tests, and moves the 92 below.
  ASSERT_EQ(too_long.size(), 91u);
  too_long.push_back(true);
  // One element too many is an error, unlike an unknown name in an object, which is ignored.
  EXPECT_EQ(app_settings_from_value(too_long).error(), "invalid length 92, expected fewer elements in array");
}

TEST_F(AppSettingsTest, WindowFormHasEveryFieldInDeclaredOrder) {
  auto text = serialize_app_settings(get_default_settings());
  // A parser that keeps the order is needed: one that sorts the names would hide a wrong order in
  // the text.
  auto doc = parse_ordered_json(text);
  ASSERT_TRUE(doc);
  std::vector<std::string> names;
  for (const auto& [name, value] : doc->items()) names.push_back(name);
  ASSERT_EQ(names.size(), 91u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"settings_schema_version", "bindings", "shortcut_activation"}));
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"overlay_show_microphone", "overlay_show_model", "transcribe_cancelled_takes"}));
  const auto& table = codec::table_of<AppSettings>();
  // The table that drives reading and writing also sets the order in the text, so moving a field
  // there changes this form and the meaning of the array form.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], table.fields()[i].name);
  // A whole number in a float field keeps its decimal point.
  EXPECT_EQ((*doc)["audio_feedback_volume"].dump(), "1.0");
  EXPECT_EQ((*doc)["word_correction_threshold"].dump(), "0.18");
  // An unset value is written as null rather than left out, so that the names above add up to the
  // full count.
  EXPECT_TRUE((*doc)["selected_microphone"].is_null());
}

TEST_F(AppSettingsTest, StoreFormIsSortedByName) {
  auto value = app_settings_to_value(get_default_settings());
  std::string previous;
  std::size_t count = 0;
  for (const auto& [name, member] : value.items()) {
    (void)member;
    // Strictly less, so a repeated name would fail too. The empty start value sorts before the
    // first name.
    EXPECT_LT(previous, name);
    previous = name;
    ++count;
  }
  EXPECT_EQ(count, 91u);
  // Sorted at every depth, so that the file is stable.
  EXPECT_EQ(value["post_process_providers"][0].begin().key(), "allow_base_url_edit");
}

TEST_F(AppSettingsTest, RoundTrips) {
  const AppSettings records[] = {get_default_settings(), every_field_changed()};
  for (const auto& record : records) {
    // Both forms go through text and not just through JSON values, so number formatting and
    // escaping are part of the test.
    auto through_window = app_settings_from_value(j(serialize_app_settings(record)));
    ASSERT_TRUE(through_window) << through_window.error();
    EXPECT_EQ(*through_window, record);
    auto through_store = app_settings_from_value(j(app_settings_to_value(record).dump()));
    ASSERT_TRUE(through_store) << through_store.error();
    EXPECT_EQ(*through_store, record);
  }
}

TEST_F(AppSettingsTest, TheChangedRecordReallyChangesEveryField) {
  auto defaults = codec::write_record(get_default_settings());
  auto changed = codec::write_record(every_field_changed());
  // Compared in written form, field by field, so a failure names the field that
  // every_field_changed left at its default.
  for (const auto& f : codec::table_of<AppSettings>().fields())
    EXPECT_NE(defaults[std::string(f.name)], changed[std::string(f.name)]) << f.name;
}

TEST_F(AppSettingsTest, FieldByFieldReading) {
  auto s = get_default_settings();
  EXPECT_TRUE(read_app_settings_field(s, "theme", j(R"("dark")")));
  EXPECT_EQ(s.theme, Theme::dark);
  // A value that cannot be read gives an error and leaves the field alone: theme is still dark
  // below, from the read before.
  EXPECT_EQ(read_app_settings_field(s, "theme", j(R"("blue")")).error(),
            "unknown variant `blue`, expected one of `system`, `light`, `dark`");
  EXPECT_EQ(s.theme, Theme::dark);
  // An unknown name counts as success and changes nothing, as it does when a whole record is read.
  EXPECT_TRUE(read_app_settings_field(s, "push_to_talk", j("true")));
}

TEST_F(AppSettingsTest, DebugTextRedactsKeys) {
  auto s = get_default_settings();
  // Both key maps get a value with the same marker inside, so one search of the text covers the
  // two.
  s.transcription_api_keys.keys["openai"] = "sk-SECRET-stt";
  s.post_process_api_keys.keys["groq"] = "gsk_SECRET_post";
  auto text = debug_text(s);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  auto doc = parse_ordered_json(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["transcription_api_keys"]["openai"], "[REDACTED]");
  // An empty key stays empty, so the text still shows which providers have one.
  EXPECT_EQ((*doc)["transcription_api_keys"]["groq"], "");
  EXPECT_EQ((*doc)["post_process_api_keys"]["groq"], "[REDACTED]");
  EXPECT_EQ((*doc)["selected_language"], "auto");
}

TEST_F(AppSettingsTest, GoldenDefaults) {
  auto d = get_default_settings();
  // The default is the running program's version, which would make the golden file go stale with
  // each new one. The language is held still by SetUp.
  d.whats_new_last_seen_version = "<version>";
  auto doc = parse_ordered_json(serialize_app_settings(d));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(testing::matches_golden(doc->dump(2) + "\n", "settings/default_settings.json"));
}

// The description as a JSON document, to compare with its golden file.
OrderedJson render(const codec::TypeExpr& t) {
  using K = codec::TypeExpr::Kind;
  // Nullable, list and map hold one inner type and recurse into it. A named type gives only its
  // name, so the recursion ends there even if types refer to one another; their contents are
  // written separately, one entry per type.
  switch (t.kind) {
    case K::boolean: return "bool";
    case K::u16: return "u16";
    case K::u32: return "u32";
    case K::u64: return "u64";
    case K::i64: return "i64";
    case K::f32: return "f32";
    case K::f64: return "f64";
    case K::text: return "string";
    case K::nullable: return OrderedJson{{"nullable", render(t.inner.at(0))}};
    case K::list: return OrderedJson{{"list", render(t.inner.at(0))}};
    case K::map: return OrderedJson{{"map", render(t.inner.at(0))}};
    case K::named: return OrderedJson{{"ref", t.name}};
  }
  // Reached only by a kind without a case. With no default label, the compiler can warn when a
  // kind is added.
  return nullptr;
}

TEST_F(AppSettingsTest, TypeDescription) {
  codec::TypeCollection types;
  EXPECT_EQ(describe_app_settings(types), codec::TypeExpr::named_ref("AppSettings"));
  auto registered = types.types().size();
  // Describing the same record again must add nothing, so several callers can share one
  // collection.
  describe_app_settings(types);
  EXPECT_EQ(types.types().size(), registered);
  const auto* d = types.find("AppSettings");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->fields.size(), 91u);
  // A field declared without a description fails here by name, before the golden file is compared.
  for (const auto& f : d->fields) EXPECT_FALSE(f.doc.empty()) << f.name;

  OrderedJson all = OrderedJson::array();
  for (const auto& t : types.types()) {
    // The lists below are created by their first push_back, so a type without fields or variants
    // has no such member in the golden file.
    OrderedJson entry{{"name", t.name}, {"doc", t.doc}};
    for (const auto& f : t.fields)
      entry["fields"].push_back({{"name", f.name}, {"type", render(f.type)}, {"required", f.required}, {"doc", f.doc}});
    for (const auto& v : t.variants) entry["variants"].push_back({{"name", v.name}, {"doc", v.doc}});
    // An alias has one target type, kept as the first element; the list is empty for the other
    // types.
    if (!t.aliased.empty()) entry["alias"] = render(t.aliased[0]);
    all.push_back(entry);
  }
  // The entries follow the order in which the types were registered, so a change in that order
  // alters the golden file too.
  EXPECT_TRUE(testing::matches_golden(all.dump(2) + "\n", "settings/type_description.json"));
}

}  // namespace
}  // namespace src_settings_app_settings_test
}  // namespace vorsaline::settings
