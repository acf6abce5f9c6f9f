// The settings window's setters through the dispatcher, over a settings file of their own: what
// the file holds afterwards, the warnings, the events, and refusals that leave the file as it was.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "platform/fake/fake_shell.h"
#include "src/base/file_util.h"
#include "src/ipc/dispatcher.h"
#include "src/shortcut/bindings.h"
#include "src/shortcut/keffa_keys.h"
#include "src/shortcut/setters.h"
#include "src/shortcut/shell_impl.h"
#include "tests/src/shortcut/shortcut_fixture.h"
#include "tests/support/command_reply.h"

namespace vorsaline::shortcut::testing {
namespace src_shortcut_setters_test {
namespace {

using settings::KeyboardImplementation;

// Registers the setter commands on a dispatcher that runs its tasks inline, with services that do
// no real work but record how they were called, several of them with what the settings held at
// that moment. A test sends a command through call(), then reads the result from the file with
// stored() or file_text(), from the events with sent(), and from the warnings. The recorded
// moments are what let a test prove order: written first, applied second.
class Setters : public ShortcutFixture {
 protected:
  // A null shell means there are no windows to theme, so the theme setter has just storing and
  // announcing left to do. The window fixtures below override this and hand start() a fake desktop
  // instead. They must not call this version as well, as that would run the registration twice.
  void SetUp() override { start(nullptr); }
  void start(platform::Shell* shell) {
    SetterServices services;
    // The deleter does nothing because the fixture keeps ownership of the app, and a normal
    // shared_ptr would delete it a second time. It also means this pointer does not keep the app
    // alive. The app belongs to the base fixture, so it is destroyed after the dispatcher declared
    // here.
    services.app = std::shared_ptr<ShortcutApp>(app.get(), [](ShortcutApp*) {});
    services.apply_autostart = [this](bool enabled) {
      // What the file holds when autostart is applied: the new flag was written first.
      autostart_calls.push_back({enabled, store.get().autostart_enabled});
    };
    // Reads the member when it is called, not when it is registered, so a test can flip
    // updater_off after SetUp and still be heard.
    services.updater_disabled = [this] { return updater_off; };
    services.set_page_logging = [this](bool enabled) { page_logging.push_back({enabled, store.get().debug_mode}); };
    services.shell = shell;
    // stored() flushes and reads the file from inside the hook, so the name in brackets is what
    // had been written when the overlay was told. A setter that called the overlay first would
    // show the old style there.
    services.set_overlay_enabled = [this](bool enabled) {
      overlay_steps.push_back(fmt::format("enabled {} ({})", enabled, stored("overlay_style").get<std::string>()));
    };
    services.reposition_overlay = [this] {
      overlay_steps.push_back(fmt::format("reposition ({})", stored("overlay_position").get<std::string>()));
    };
    // Keeps the whole file text rather than one field, since several setters raise this flag and
    // the test looks up a different field for each of them.
    services.set_reload_pending = [this] { reloads.push_back(file_text()); };
    // The change is noted before the answer is given, so attempts that the recorder refuses or
    // that throw are counted too. The detector test relies on that for its total.
    services.update_vad_backend = [this](settings::VadBackend backend) -> Status {
      vad_changes.push_back(std::string(settings::choice_name(backend)));
      return recorder_answer(backend);
    };
    // A fatal failure here returns from start() alone, but as it happens during SetUp, gtest then
    // skips the test body instead of running it without commands.
    ASSERT_TRUE(register_setting_commands(dispatcher, std::move(services)));
    // Counts the runs of the hook that follows a binding change. Tests compare exact totals, so a
    // setter that runs it twice, or leaves it out on a failure path, is noticed.
    app->set_after_binding_change([this] { ++reconciles; });
    (void)store.get();
  }

  // The answer, or the error text.
  std::pair<Json, std::string> call(const std::string& command, Json args) {
    // Dispatching returns true for a known command even when its arguments are refused. The
    // refusal arrives through the reply, as the second half of the pair, and an empty second half
    // means success.
    auto reply = std::make_shared<vorsaline::testing::CommandReply>();
    EXPECT_TRUE(dispatcher.dispatch_command({command, std::move(args), {"main"}, reply}));
    return reply->wait();
  }
  std::string file_text() {
    // The flush comes before the read so that a change still held in memory reaches the file
    // first. Without it a before/after comparison could pass merely because the write was late. A
    // missing file reads as empty text, which serves for comparisons but not for stored(), which
    // needs JSON.
    EXPECT_TRUE(store.store().flush());
    return read_file(dir / "settings_store.json").value_or("");
  }
  // Goes through the file and not through store.get(), so a value that was changed in memory but
  // never persisted does not pass.
  Json stored(const std::string& field) { return parse_json(file_text()).value()["settings"][field]; }
  // Taking the events empties the capture, so the result covers what was emitted since the
  // previous call. A test that skips this after one step finds that step's events mixed into the
  // next comparison. The shape matches settings_changed() and hud_look_changed.
  std::vector<Json> sent() {
    std::vector<Json> out;
    for (auto& e : events.take()) out.push_back(Json{{"event", e.name}, {"payload", e.payload}});
    return out;
  }

  // Tasks run at once on the calling thread. In the two-thread test this means the setters
  // themselves run concurrently and are not lined up behind a queue.
  ipc::Dispatcher dispatcher{[](std::function<void()> task) { task(); }};
  // Entries come back as the level followed by the text, as in "warn Invalid theme 'Dark',
  // defaulting to system", which is the form the expectations use.
  LogCapture warnings{std::string(kShortcutTarget)};
  std::vector<std::pair<bool, bool>> autostart_calls;  // (applied, stored at that moment)
  std::vector<std::pair<bool, bool>> page_logging;     // (set, stored at that moment)
  bool updater_off = false;
  int reconciles = 0;
  std::vector<std::string> overlay_steps;  // with what the file held at that moment
  std::vector<std::string> reloads;        // what the file held when the reload flag was set
  std::vector<std::string> vad_changes;
  // Accepts by default. The detector test swaps in a refusal and then an exception, and because
  // the service looks this member up at call time, the swap needs no new registration.
  std::function<Status(settings::VadBackend)> recorder_answer = [](settings::VadBackend) -> Status { return {}; };
};

// Builds the expected event in the same shape as sent(), so the two can be compared directly, the
// setting's name and its new value both inside the payload.
Json settings_changed(const std::string& setting, Json value) {
  return Json{{"event", "settings-changed"}, {"payload", {{"setting", setting}, {"value", std::move(value)}}}};
}
// The payload is null: the event says that the look changed, not which part of it or to what.
const Json hud_look_changed = Json{{"event", "hud-look-changed"}, {"payload", nullptr}};

// One command and everything it may leave behind. When error is set, stored is not looked at and
// nullptr merely fills the place; when error is empty, a nullptr there is a real expectation that
// the file holds null. Warning and events are checked either way, so leaving them out claims that
// there were none.
struct Case {
  std::string command;
  Json args;
  std::string field;
  Json stored;               // what the file's field holds afterwards
  std::string error = {};    // a refusal's text (or its beginning, for the argument decoder's); the file stays as it was
  std::string warning = {};  // the one warning logged, if any
  std::vector<Json> events = {};
};

// All rows run in order against one store, so a row starts from what the rows above it left in the
// file. Warnings and events are drained after each row and cannot leak into the next.
TEST_F(Setters, EachStoresItsFieldOrRefusesAndLeavesTheFileAsItWas) {
  // 98 letters plus two accented ones make 100 characters but 102 bytes in UTF-8. The row expects
  // both accented letters to survive and the tail to go, so a cut at 100 bytes would fail: it
  // would lose the last letter.
  const std::string long_phrase = std::string(98, 'a') + "éü" + "tail beyond the cut";
  // 200 characters over the limit; the row expects exactly the first 1000 back.
  const std::string long_target = std::string(1200, 't');
  // Blanks at both ends, to show that the wake phrase is stored untrimmed, unlike the version and
  // the engine key further down, which lose theirs.
  const std::string padded = std::string("  hey computer ");
  // Row order matters where a setter falls back or clears. The lenient names first store something
  // other than the default, then send a bad name: "kalimba" goes in before "Chime", so finding
  // "marimba" afterwards proves that the default was written and not just left over. The same
  // holds for the blank engine key and the missing or null script path, which follow a real value
  // and must turn it into null. Moving such a row up makes it prove less.
  const Case cases[] = {
      // Flags without a step of their own: the mapping of command to field.
      {"change_translate_to_english_setting", {{"enabled", true}}, "translate_to_english", true},
      {"change_auto_submit_setting", {{"enabled", true}}, "auto_submit", true},
      {"change_experimental_enabled_setting", {{"enabled", true}}, "experimental_enabled", true},
      {"change_learn_words_from_corrections_setting", {{"enabled", false}}, "learn_words_from_corrections", false},
      {"change_command_mode_setting", {{"enabled", true}}, "command_mode", true},
      {"change_spoken_commands_setting", {{"enabled", false}}, "spoken_commands", false},
      {"change_mute_while_recording_setting", {{"enabled", true}}, "mute_while_recording", true},
      {"change_language_follows_keyboard_setting", {{"enabled", true}}, "language_follows_keyboard", true},
      {"change_post_process_field_context_setting", {{"enabled", true}}, "post_process_field_context", true},
      {"change_overlay_show_timer_setting", {{"enabled", false}}, "overlay_show_timer", false},
      {"change_transcribe_cancelled_takes_setting", {{"enabled", false}}, "transcribe_cancelled_takes", false},
      {"change_overlay_show_microphone_setting", {{"enabled", false}}, "overlay_show_microphone", false},
      {"change_overlay_show_model_setting", {{"enabled", false}}, "overlay_show_model", false},
      {"change_append_trailing_space_setting", {{"enabled", true}}, "append_trailing_space", true},
      {"change_lazy_stream_close_setting", {{"enabled", true}}, "lazy_stream_close", true},
      {"change_vad_enabled_setting", {{"enabled", false}}, "vad_enabled", false},
      {"change_filler_word_removal_enabled_setting", {{"enabled", false}}, "filler_word_removal_enabled", false},
      {"change_show_tray_icon_setting", {{"enabled", false}}, "show_tray_icon", false},
      {"change_translate_to_english_setting", {{"enabled", "yes"}}, "translate_to_english", nullptr,
       "invalid args `enabled` for command `change_translate_to_english_setting`: invalid type: a string, expected bool"},
      {"change_auto_submit_setting", Json::object(), "auto_submit", nullptr,
       "invalid args `enabled` for command `change_auto_submit_setting`: command change_auto_submit_setting missing "
       "required key enabled"},
      // Flags that announce themselves.
      {"change_start_hidden_setting", {{"enabled", true}}, "start_hidden", true, "", "",
       {settings_changed("start_hidden", true)}},
      {"change_autostart_setting", {{"enabled", true}}, "autostart_enabled", true, "", "",
       {settings_changed("autostart_enabled", true)}},
      {"change_show_whats_new_on_update_setting", {{"enabled", false}}, "show_whats_new_on_update", false, "", "",
       {settings_changed("show_whats_new_on_update", false)}},
      {"change_update_checks_setting", {{"enabled", true}}, "update_checks_enabled", true, "", "",
       {settings_changed("update_checks_enabled", true)}},
      {"change_dictation_wraps_enabled_setting", {{"enabled", false}}, "dictation_wraps_enabled", false, "", "",
       {hud_look_changed}},
      // Numbers.
      {"change_audio_feedback_volume_setting", {{"volume", 2.5}}, "audio_feedback_volume", 2.5},
      {"change_audio_feedback_volume_setting", {{"volume", -1}}, "audio_feedback_volume", -1.0},
      {"change_audio_feedback_volume_setting", {{"volume", 1}}, "audio_feedback_volume", 1.0},
      {"change_silence_stop_setting", {{"ms", 500}}, "silence_stop_ms", 500},
      {"change_silence_stop_setting", {{"ms", 30000}}, "silence_stop_ms", 30000},
      {"change_silence_stop_setting", {{"ms", 0}}, "silence_stop_ms", 0},
      {"change_silence_stop_setting", {{"ms", 1}}, "silence_stop_ms", nullptr,
       "The silence stop is off (0) or between 500 and 30000 ms, not 1"},
      {"change_silence_stop_setting", {{"ms", 499}}, "silence_stop_ms", nullptr,
       "The silence stop is off (0) or between 500 and 30000 ms, not 499"},
      {"change_silence_stop_setting", {{"ms", 30001}}, "silence_stop_ms", nullptr,
       "The silence stop is off (0) or between 500 and 30000 ms, not 30001"},
      {"change_silence_stop_setting", {{"ms", -1}}, "silence_stop_ms", nullptr,
       "invalid args `ms` for command `change_silence_stop_setting`: invalid type: a negative integer, expected u32"},
      {"change_silence_stop_setting", {{"ms", 1500.5}}, "silence_stop_ms", nullptr,
       "invalid args `ms` for command `change_silence_stop_setting`: invalid type: a floating-point number"},
      // Lenient names: exact, case-sensitive, untrimmed; anything else stores the default.
      {"change_sound_theme_setting", {{"theme", "kalimba"}}, "sound_theme", "kalimba"},
      {"change_sound_theme_setting", {{"theme", "Chime"}}, "sound_theme", "marimba", "",
       "warn Invalid sound theme 'Chime', defaulting to marimba"},
      {"change_typing_tool_setting", {{"tool", "xdotool"}}, "typing_tool", "xdotool"},
      {"change_typing_tool_setting", {{"tool", "auto_"}}, "typing_tool", "auto", "",
       "warn Invalid typing tool 'auto_', defaulting to auto"},
      {"change_clipboard_handling_setting", {{"handling", "copy_to_clipboard"}}, "clipboard_handling", "copy_to_clipboard"},
      {"change_clipboard_handling_setting", {{"handling", ""}}, "clipboard_handling", "dont_modify", "",
       "warn Invalid clipboard handling '', defaulting to dont_modify"},
      {"change_auto_submit_key_setting", {{"key", "cmd_enter"}}, "auto_submit_key", "cmd_enter"},
      {"change_auto_submit_key_setting", {{"key", " ctrl_enter"}}, "auto_submit_key", "enter", "",
       "warn Invalid auto submit key ' ctrl_enter', defaulting to enter"},
      // A strict name: the argument decoder refuses what the enumeration lacks.
      {"change_transcription_mode_setting", {{"mode", "api"}}, "transcription_mode", "api"},
      {"change_transcription_mode_setting", {{"mode", {{"local", nullptr}}}}, "transcription_mode", "local"},
      {"change_transcription_mode_setting", {{"mode", "cloud"}}, "transcription_mode", nullptr,
       "invalid args `mode` for command `change_transcription_mode_setting`: unknown variant of TranscriptionMode"},
      // Colours.
      {"change_overlay_recording_color_setting", {{"color", "dark"}}, "overlay_recording_color", "dark", "", "",
       {hud_look_changed}},
      {"change_overlay_recording_color_setting", {{"color", "purple"}}, "overlay_recording_color", nullptr,
       "unknown recording colour 'purple'"},
      {"change_overlay_recording_color_setting", {{"color", "Red"}}, "overlay_recording_color", nullptr,
       "unknown recording colour 'Red'"},
      {"change_overlay_recording_custom_color_setting", {{"color", "  #A1B2C3 "}}, "overlay_recording_custom_color",
       "#a1b2c3", "", "", {hud_look_changed}},
      {"change_overlay_recording_custom_color_setting", {{"color", "#12345"}}, "overlay_recording_custom_color", nullptr,
       "'#12345' is not a #rrggbb colour"},
      {"change_overlay_recording_custom_color_setting", {{"color", "#12345G"}}, "overlay_recording_custom_color",
       nullptr, "'#12345G' is not a #rrggbb colour"},
      {"change_overlay_recording_custom_color_setting", {{"color", " a1b2c3"}}, "overlay_recording_custom_color", nullptr,
       "' a1b2c3' is not a #rrggbb colour"},
      {"change_overlay_recording_custom_color_setting", {{"color", "#a1b2c3d"}}, "overlay_recording_custom_color",
       nullptr, "'#a1b2c3d' is not a #rrggbb colour"},
      // Texts: cut by characters, kept as typed.
      {"change_command_mode_wake_phrase_setting", {{"phrase", long_phrase}}, "command_mode_wake_phrase",
       std::string(98, 'a') + "éü"},
      {"change_command_mode_wake_phrase_setting", {{"phrase", padded}}, "command_mode_wake_phrase", padded},
      {"change_command_mode_target_setting", {{"target", long_target}}, "command_mode_target", std::string(1000, 't')},
      {"change_command_mode_target_setting", {{"target", " https://x.test/y "}}, "command_mode_target",
       " https://x.test/y "},
      {"change_app_language_setting", {{"language", "pt-BR"}}, "app_language", "pt-BR"},
      {"change_whats_new_last_seen_version_setting", {{"version", " 1.1.0\n"}}, "whats_new_last_seen_version", "1.1.0",
       "", "", {settings_changed("whats_new_last_seen_version", "1.1.0")}},
      // Lists replace what was stored, exactly as handed over.
      {"update_custom_words", {{"words", {"", "Vorsaline", "Vorsaline"}}}, "custom_words", {"", "Vorsaline", "Vorsaline"}},
      {"update_custom_words", {{"words", "Vorsaline"}}, "custom_words", nullptr,
       "invalid args `words` for command `update_custom_words`: invalid type: a string"},
      {"update_word_replacements", {{"replacements", {{{"from", "git hub"}, {"to", "GitHub"}}, {{"from", ""}, {"to", ""}}}}},
       "word_replacements", {{{"from", "git hub"}, {"to", "GitHub"}}, {{"from", ""}, {"to", ""}}}},
      {"update_word_replacements", {{"replacements", {{{"from", "git hub"}}}}}, "word_replacements", nullptr,
       "invalid args `replacements` for command `update_word_replacements`: missing field `to`"},
      {"update_voice_snippets", {{"snippets", {{{"trigger", "sig"}, {"text", "Best,\nA"}}}}}, "voice_snippets",
       {{{"trigger", "sig"}, {"text", "Best,\nA"}}}},
      // The theme, without windows: stored and announced.
      {"change_theme_setting", {{"theme", "dark"}}, "theme", "dark", "", "",
       {Json{{"event", "theme-changed"}, {"payload", "dark"}}}},
      {"change_theme_setting", {{"theme", "Dark"}}, "theme", "system", "", "warn Invalid theme 'Dark', defaulting to system",
       {Json{{"event", "theme-changed"}, {"payload", "system"}}}},
      // Keys.
      {"change_shortcut_activation_setting", {{"activation", "push_to_talk"}}, "shortcut_activation", "push_to_talk"},
      {"change_shortcut_activation_setting", {{"activation", "hold"}}, "shortcut_activation", nullptr,
       "invalid args `activation` for command `change_shortcut_activation_setting`: unknown variant of ShortcutActivation"},
      {"change_hold_threshold_ms_setting", {{"ms", 0}}, "hold_threshold_ms", 0},
      {"change_hold_threshold_ms_setting", {{"ms", UINT64_MAX}}, "hold_threshold_ms", UINT64_MAX},
      {"change_hold_threshold_ms_setting", {{"ms", -1}}, "hold_threshold_ms", nullptr,
       "invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid type: a negative integer, expected u64"},
      {"change_hold_threshold_ms_setting", {{"ms", 1.5}}, "hold_threshold_ms", nullptr,
       "invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid type: a floating-point number"},
      {"change_audio_feedback_setting", {{"enabled", true}}, "audio_feedback", true},
      {"change_switch_model_target_setting", {{"key", " local:whisper-base\t"}}, "switch_model_target", "local:whisper-base"},
      {"change_switch_model_target_setting", {{"key", "api:openai:whisper-1"}}, "switch_model_target", "api:openai:whisper-1"},
      {"change_switch_model_target_setting", {{"key", "local:"}}, "switch_model_target", nullptr,
       "No engine is called local:"},
      {"change_switch_model_target_setting", {{"key", " whisper-base "}}, "switch_model_target", nullptr,
       "No engine is called whisper-base"},
      {"change_switch_model_target_setting", {{"key", "api:openai:"}}, "switch_model_target", nullptr,
       "No engine is called api:openai:"},
      {"change_switch_model_target_setting", {{"key", "  "}}, "switch_model_target", nullptr},
      {"change_selected_language_setting", {{"language", " de "}}, "selected_language", " de "},
      // Overlay: lenient names, and the legacy "none" for the bottom edge.
      {"change_overlay_position_setting", {{"position", "top"}}, "overlay_position", "top"},
      {"change_overlay_position_setting", {{"position", "none"}}, "overlay_position", "bottom"},
      {"change_overlay_position_setting", {{"position", "near_text"}}, "overlay_position", "near_text"},
      {"change_overlay_position_setting", {{"position", "Top"}}, "overlay_position", "bottom", "",
       "warn Invalid overlay position 'Top', defaulting to bottom"},
      {"change_overlay_style_setting", {{"style", "none"}}, "overlay_style", "none"},
      {"change_overlay_style_setting", {{"style", "Live"}}, "overlay_style", "minimal", "",
       "warn Invalid overlay style 'Live', defaulting to minimal"},
      {"change_overlay_style_setting", {{"style", "live"}}, "overlay_style", "live"},
      // Output.
      {"change_word_correction_threshold_setting", {{"threshold", 0.25}}, "word_correction_threshold", 0.25},
      {"change_word_correction_threshold_setting", {{"threshold", 1}}, "word_correction_threshold", 1.0},
      {"change_extra_recording_buffer_setting", {{"ms", 250}}, "extra_recording_buffer_ms", 250},
      {"change_paste_delay_ms_setting", {{"ms", 0}}, "paste_delay_ms", 0},
      {"change_paste_delay_after_ms_setting", {{"ms", 1000}}, "paste_delay_after_ms", 1000},
      {"change_reliable_paste_setting", {{"enabled", false}}, "reliable_paste", false},
      {"change_paste_method_setting", {{"method", "external_script"}}, "paste_method", "external_script"},
      {"change_paste_method_setting", {{"method", ""}}, "paste_method", "ctrl_v", "",
       "warn Invalid paste method '', defaulting to ctrl_v"},
      {"change_external_script_path_setting", {{"path", "relative/paste script"}}, "external_script_path",
       "relative/paste script"},
      {"change_external_script_path_setting", Json::object(), "external_script_path", nullptr},
      {"change_external_script_path_setting", {{"path", "/usr/local/bin/paste"}}, "external_script_path",
       "/usr/local/bin/paste"},
      {"change_external_script_path_setting", {{"path", nullptr}}, "external_script_path", nullptr},
      // Advanced.
      {"change_debug_mode_setting", {{"enabled", true}}, "debug_mode", true, "", "", {settings_changed("debug_mode", true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // Taken anew for each row, since the rows above have already changed the file.
    const std::string before = file_text();
    const auto [answer, error] = call(c.command, c.args);
    if (!c.error.empty()) {
      // Compares the beginning alone, because some rows give just the start of a decoder message,
      // such as "invalid type: a string" for the word list. substr also copes with a shorter
      // answer: if the command wrongly succeeds, the empty text differs from the expected one and
      // the row fails.
      EXPECT_EQ(error.substr(0, c.error.size()), c.error);
      // The whole text is compared, not just the named field, so a refusal that touches some other
      // setting is caught as well.
      EXPECT_EQ(file_text(), before);
    } else {
      EXPECT_EQ(error, "");
      // A setter has nothing to return, so its success is a null answer together with an empty
      // error.
      EXPECT_TRUE(answer.is_null());
      EXPECT_EQ(stored(c.field), c.stored);
    }
    const auto logged = warnings.take();
    // The full list is compared, so a second warning fails the row just as a missing one does.
    EXPECT_EQ(logged, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    // Runs for refused rows too: a value that was turned down must not be announced to the
    // windows.
    EXPECT_EQ(sent(), c.events);
  }
  // One row switches autostart on and one switches debug mode on, hence a single pair in each
  // list. The second true is the stored flag as the hook saw it, which shows that the write came
  // before the effect.
  EXPECT_EQ(autostart_calls, (std::vector<std::pair<bool, bool>>{{true, true}}));
  EXPECT_EQ(page_logging, (std::vector<std::pair<bool, bool>>{{true, true}}));
}

// The overlay follows its style and position only after they were written; a fallback style
// (shown, "minimal") switches it on, and the position leaves the on/off state alone.
TEST_F(Setters, OverlayStyleAndPositionReachTheOverlayAfterTheWrite) {
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"change_overlay_style_setting", {{"style", "none"}}},
           {"change_overlay_style_setting", {{"style", "Live"}}},
           {"change_overlay_position_setting", {{"position", "top"}}}})
    EXPECT_EQ(call(command, args).second, "") << command;
  // The two style commands each give an on/off step and then a reposition, still with the position
  // the file started with, "near_text". The position command adds a single reposition, now with
  // "top", and no on/off step. "Live" counts as shown because the fallback had already been
  // written when the overlay was asked.
  EXPECT_EQ(overlay_steps, (std::vector<std::string>{"enabled false (none)", "reposition (near_text)",
                                                     "enabled true (minimal)", "reposition (near_text)",
                                                     "reposition (top)"}));
}

// The accelerator and device setters store first, then mark the engine stale; a value the
// enumeration lacks is refused before either.
TEST_F(Setters, AcceleratorsAndTheGpuDeviceTakeEffectAtTheNextLoad) {
  // Hides the Case above inside this test. There is no warning or event column here, as what
  // matters is the reload flag and its order.
  struct Case {
    std::string command;
    Json args;
    std::string field;
    Json stored;
    std::string error = {};
  };
  // An enumeration value may come as a plain name or as an object with that name as its key and
  // null inside, so {"cuda": null} is stored as "cuda". The device is different: its text is kept
  // as it came, even when it looks like JSON, and an empty text and null stay two distinct stored
  // values.
  const Case cases[] = {
      {"change_transcribe_accelerator_setting", {{"accelerator", "gpu"}}, "transcribe_accelerator", "gpu"},
      {"change_transcribe_accelerator_setting", {{"accelerator", "metal"}}, "transcribe_accelerator", nullptr,
       "invalid args `accelerator` for command `change_transcribe_accelerator_setting`: unknown variant of "
       "TranscribeAcceleratorSetting"},
      {"change_ort_accelerator_setting", {{"accelerator", {{"cuda", nullptr}}}}, "ort_accelerator", "cuda"},
      {"change_ort_accelerator_setting", {{"accelerator", "coreml"}}, "ort_accelerator", nullptr,
       "invalid args `accelerator` for command `change_ort_accelerator_setting`: unknown variant of OrtAcceleratorSetting"},
      {"change_transcribe_gpu_device", {{"device", R"(["Vulkan","id","0"])"}}, "transcribe_gpu_device",
       R"(["Vulkan","id","0"])"},
      {"change_transcribe_gpu_device", {{"device", ""}}, "transcribe_gpu_device", ""},
      {"change_transcribe_gpu_device", {{"device", nullptr}}, "transcribe_gpu_device", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // Emptied per row, so the count below belongs to this command and not to an earlier one.
    reloads.clear();
    const std::string before = file_text();
    const auto [answer, error] = call(c.command, c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(file_text(), before);
      EXPECT_TRUE(reloads.empty()) << "a refused value leaves the loaded engine as it is";
      continue;
    }
    EXPECT_EQ(error, "");
    EXPECT_TRUE(answer.is_null());
    EXPECT_EQ(stored(c.field), c.stored);
    // Exactly one reload request per change. This has to be an assertion that stops the test,
    // because the next line reads the first entry and must not run on an empty list.
    ASSERT_EQ(reloads.size(), 1u);
    EXPECT_EQ(parse_json(reloads[0]).value()["settings"][c.field], c.stored) << "stored before the flag";
  }
}

// Walks the setter through its outcomes in turn: same value, refusal, exception, unknown name,
// acceptance. After the refusal and after the exception the file must still name the old detector,
// so that it never claims one the recorder did not take.
TEST_F(Setters, TheVoiceDetectorIsStoredOnlyOnceTheRecorderTookIt) {
  // Read from the file instead of written out here, so the test holds whichever detector is the
  // default.
  const std::string stored_backend = stored("vad_backend").get<std::string>();
  EXPECT_EQ(call("change_vad_backend_setting", {{"backend", stored_backend}}).second, "");
  EXPECT_TRUE(vad_changes.empty()) << "the value already stored: the recorder is not touched";

  // Picks a valid name that differs from the stored one. An equal name would take the shortcut
  // above and never reach the recorder.
  const std::string other = stored_backend == "silero" ? "compact" : "silero";
  // The recorder's own text must come through behind the setter's prefix, so the user learns the
  // reason and not just that it failed.
  recorder_answer = [](settings::VadBackend) -> Status { return fail("Cannot change the VAD backend while recording"); };
  EXPECT_EQ(call("change_vad_backend_setting", {{"backend", other}}).second,
            "Failed to update VAD backend: Cannot change the VAD backend while recording");
  EXPECT_EQ(stored("vad_backend"), stored_backend);
  // An exception must end as an error reply with a different prefix from an ordinary refusal, and
  // must not escape through the dispatcher.
  recorder_answer = [](settings::VadBackend) -> Status { throw std::runtime_error("the stream thread is gone"); };
  EXPECT_EQ(call("change_vad_backend_setting", {{"backend", other}}).second,
            "audio task join failed: the stream thread is gone");
  EXPECT_EQ(stored("vad_backend"), stored_backend);
  // Refused while the arguments are decoded, before the recorder is asked, which is why this name
  // is missing from the list at the end.
  EXPECT_EQ(call("change_vad_backend_setting", {{"backend", "webrtc"}}).second,
            "invalid args `backend` for command `change_vad_backend_setting`: unknown variant of VadBackend");

  recorder_answer = [](settings::VadBackend) -> Status { return {}; };
  EXPECT_EQ(call("change_vad_backend_setting", {{"backend", other}}).second, "");
  EXPECT_EQ(stored("vad_backend"), other);
  // Three entries for five commands: the refused, the thrown and the accepted attempt. The
  // unchanged value and the unknown name did not get as far as the recorder.
  EXPECT_EQ(vad_changes, (std::vector<std::string>{other, other, other}));
}

TEST_F(Setters, UpdateChecksCannotChangeWhileTheUpdaterIsSwitchedOff) {
  // Set after the commands were registered, so the setter has to ask at the time of the call. The
  // same command with the same value succeeds in the table above, where the updater is on.
  updater_off = true;
  const std::string before = file_text();
  EXPECT_EQ(call("change_update_checks_setting", {{"enabled", true}}).second,
            "Update checks are not available in this build yet.");
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Setters, PostProcessingSwitchMovesItsBindingInTheOwnBackend) {
  // A chord of its own marks how far the key events have been matched.
  set_chord("transcribe_command", "ctrl+k");
  // Comes after set_chord, so that the key backend starts with the marker chord already in the
  // settings.
  ASSERT_TRUE(initialize_keffa_keys(*app));
  // Presses the keys in the order given and releases them in reverse, as a hand would: for Alt,
  // Shift, Space the space bar goes up first and the modifiers last.
  const auto press = [&](std::vector<std::string> keys) {
    for (const auto& k : keys) keyboard.press(k);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) keyboard.release(*k);
  };
  EXPECT_EQ(call("change_post_process_enabled_setting", {{"enabled", false}}).second, "");
  EXPECT_EQ(stored("post_process_enabled"), false);
  // The switched-off chord is typed before the marker. Once the marker shows up in the log, the
  // chord ahead of it has been dealt with too, so its absence is a real result and not a matter of
  // timing.
  press({"Alt_L", "Shift_L", "space"});
  press({"Control_L", "k"});
  // Waits for the marker's press and release before the binding is switched on again. Without this
  // the first option+shift+space could still be unmatched when the binding returns, and would then
  // be logged.
  host.coord.wait_log(2);
  EXPECT_EQ(call("change_post_process_enabled_setting", {{"enabled", true}}).second, "");
  press({"Alt_L", "Shift_L", "space"});
  press({"Control_L", "k"});
  // Six entries in all: two from the first round, where just the marker counted, and four from the
  // second, where the post-processing chord is back and comes before the marker.
  EXPECT_EQ(host.coord.wait_log(6),
            (std::vector<std::string>{"press transcribe_command ctrl+k", "release transcribe_command ctrl+k",
                                      "press transcribe_with_post_process option+shift+space",
                                      "release transcribe_with_post_process option+shift+space",
                                      "press transcribe_command ctrl+k", "release transcribe_command ctrl+k"}));
  EXPECT_EQ(reconciles, 2);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Setters, PostProcessingSwitchMovesItsBindingInTheGlobalShortcuts) {
  set_implementation(KeyboardImplementation::global_shortcuts);
  initialize_shell_shortcuts(*app);
  // The post-processing chord is the sole registration at the start, so an empty list later on can
  // mean nothing but that the switch removed it.
  ASSERT_EQ(facility.registered(), (std::vector<std::string>{"option+shift+space"}));
  EXPECT_EQ(call("change_post_process_enabled_setting", {{"enabled", false}}).second, "");
  EXPECT_TRUE(facility.registered().empty());
  // A second switch-off finds nothing to unregister: still success, still a reconcile.
  EXPECT_EQ(call("change_post_process_enabled_setting", {{"enabled", false}}).second, "");
  EXPECT_EQ(call("change_post_process_enabled_setting", {{"enabled", true}}).second, "");
  EXPECT_EQ(facility.registered(), (std::vector<std::string>{"option+shift+space"}));
  // Taken by another client: the registration fails, the switch is stored all the same.
  EXPECT_EQ(call("change_post_process_enabled_setting", {{"enabled", false}}).second, "");
  // Claims the chord while our own registration is gone. Claimed earlier, it would collide with
  // that registration instead of blocking the next one.
  facility.take_by_other_client(*keffa_keys::parse_hotkey("option+shift+space"));
  EXPECT_EQ(call("change_post_process_enabled_setting", {{"enabled", true}}).second, "");
  EXPECT_EQ(stored("post_process_enabled"), true);
  EXPECT_TRUE(facility.registered().empty());
  // Five switches, five reconciles: off, off, on, off, on. The repeated switch-off and the failed
  // registration both count, so the hook does not depend on whether a registration really changed.
  EXPECT_EQ(reconciles, 5);
}

// Guards against a setter that copies the settings, changes its own field and writes the copy back
// over a change made meanwhile by the other thread. Each thread is the sole writer of its field,
// so whatever it stored last must still be there when it looks again.
TEST_F(Setters, TwoThreadsOfSettersLoseNoChange) {
  constexpr int kRounds = 1000;
  // Shared by both threads, hence atomic. It counts values that went missing and also commands
  // that were refused.
  std::atomic<int> lost{0};
  std::thread silence([&] {
    // Must equal the value a fresh store starts with, since the first round compares before it has
    // written anything. The empty phrase in the other thread has the same role.
    std::uint32_t last = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Checked at the start of the next round and not right after the write, which gives the
      // other thread time to overwrite it. The final write has no next round and is checked after
      // the joins.
      if (store.get().silence_stop_ms != last) ++lost;
      // Runs from 500 to 1499, inside the range the setter accepts. With more than 29501 rounds it
      // would pass 30000, and the refusals would be counted as lost changes.
      last = 500 + static_cast<std::uint32_t>(i);
      if (!call("change_silence_stop_setting", {{"ms", last}}).second.empty()) ++lost;
    }
  });
  std::thread phrase([&] {
    std::string last;
    for (int i = 0; i < kRounds; ++i) {
      if (store.get().command_mode_wake_phrase != last) ++lost;
      last = "phrase " + std::to_string(i);
      if (!call("change_command_mode_wake_phrase_setting", {{"phrase", last}}).second.empty()) ++lost;
    }
  });
  silence.join();
  phrase.join();
  EXPECT_EQ(lost.load(), 0);
  // 500 + 1000 - 1 = 1499, the value of the last round, read from the file and not from memory.
  EXPECT_EQ(stored("silence_stop_ms"), 500 + kRounds - 1);
  EXPECT_EQ(stored("command_mode_wake_phrase"), "phrase " + std::to_string(kRounds - 1));
}

// Fills in the label alone and leaves the other options at their defaults. The label is how the
// tests address a window afterwards, in fail_requests() and is_dark().
platform::WindowOptions window(std::string label) {
  platform::WindowOptions options;
  options.label = std::move(label);
  return options;
}

// Replaces the plain SetUp, so the commands are registered once, with a desktop that already has
// its main window.
class WindowTheme : public Setters {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.create_window(window("main")));
    start(&desktop);
  }
  platform::FakeShell desktop;
};

TEST_F(WindowTheme, TheMainWindowTakesTheThemeOnTheMainThread) {
  EXPECT_EQ(call("change_theme_setting", {{"theme", "dark"}}).second, "");
  EXPECT_EQ(stored("theme"), "dark");
  // The command has answered and the file is written, yet no window has been touched: the change
  // is posted for the main thread and waits there until run_posted().
  EXPECT_TRUE(desktop.requests().empty());
  desktop.run_posted();
  EXPECT_EQ(desktop.requests(), (std::vector<std::string>{"theme dark main"}));
  EXPECT_TRUE(*desktop.is_dark("main"));

  // A wrong name has to reach the window as well. The fallback "system" is what gets applied, so
  // file, window and event all agree on it.
  EXPECT_EQ(call("change_theme_setting", {{"theme", "Dark"}}).second, "");
  desktop.run_posted();
  // Looks at the last request because the list keeps growing; "theme dark main" from the first
  // command is still in front of it.
  EXPECT_EQ(desktop.requests().back(), "theme system main");
  // The window was dark a moment ago, so a false here shows that the fallback really took effect:
  // the fake desktop's system theme is a light one.
  EXPECT_FALSE(*desktop.is_dark("main"));
  EXPECT_EQ(warnings.take(), (std::vector<std::string>{"warn Invalid theme 'Dark', defaulting to system"}));
  EXPECT_EQ(sent(), (std::vector<Json>{{{"event", "theme-changed"}, {"payload", "dark"}},
                                       {{"event", "theme-changed"}, {"payload", "system"}}}));
}

TEST_F(WindowTheme, AWindowThatRefusesTheThemeOnlyWarns) {
  // Set up before the command, so that the posted request is the one that fails.
  desktop.fail_requests("main");
  EXPECT_EQ(call("change_theme_setting", {{"theme", "light"}}).second, "");
  // The refusal happens in here, long after the command has reported success. That is why it can
  // end as a warning but not as an error reply, and why the warning has to be read after this
  // line.
  desktop.run_posted();
  EXPECT_EQ(stored("theme"), "light");
  EXPECT_EQ(warnings.take(), (std::vector<std::string>{"warn Failed to apply window theme: theme light refused"}));
  EXPECT_EQ(sent(), (std::vector<Json>{{{"event", "theme-changed"}, {"payload", "light"}}}));
}

// Has a window, but not the main one, which separates "no shell at all" from "a shell without a
// main window".
class WindowThemeWithoutMain : public Setters {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.create_window(window("recording_overlay")));
    start(&desktop);
  }
  platform::FakeShell desktop;
};

TEST_F(WindowThemeWithoutMain, TheThemeIsStoredAndAnnouncedSilently) {
  EXPECT_EQ(call("change_theme_setting", {{"theme", "dark"}}).second, "");
  desktop.run_posted();
  EXPECT_EQ(stored("theme"), "dark");
  // The overlay window must not get the theme in place of the missing main window, and the missing
  // window is no reason for a warning either.
  EXPECT_TRUE(desktop.requests().empty());
  EXPECT_FALSE(*desktop.is_dark("recording_overlay"));
  EXPECT_TRUE(warnings.take().empty());
  EXPECT_EQ(sent(), (std::vector<Json>{{{"event", "theme-changed"}, {"payload", "dark"}}}));
}

TEST_F(Setters, ResetBindingPutsTheDefaultChordBackThroughTheBindingChange) {
  set_implementation(KeyboardImplementation::global_shortcuts);
  // Stored before the shortcuts are initialized, so the custom chord is the one registered and the
  // reset has something to replace.
  set_chord("transcribe_with_post_process", "ctrl+option+p");
  initialize_shell_shortcuts(*app);
  ASSERT_EQ(facility.registered(), (std::vector<std::string>{"ctrl+option+p"}));

  const auto [answer, error] = call("reset_binding", {{"id", "transcribe_with_post_process"}});
  EXPECT_EQ(error, "");
  // Unlike the plain setters, this command answers with an object: a success flag and the binding
  // as it is after the reset.
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["binding"]["current_binding"], "option+shift+space");
  EXPECT_EQ(stored("bindings")["transcribe_with_post_process"]["current_binding"], "option+shift+space");
  // Shows both halves of the swap: the custom chord is no longer registered and the default one
  // is. An old chord left behind would appear as a second entry.
  EXPECT_EQ(facility.registered(), (std::vector<std::string>{"option+shift+space"}));
  EXPECT_EQ(sent(), (std::vector<Json>{{{"event", "bindings-changed"},
                                        {"payload", {{"id", "transcribe_with_post_process"}, {"binding", "option+shift+space"}}}}}));
  // One for the whole reset, although it both removes a chord and adds one.
  EXPECT_EQ(reconciles, 1);

  const std::string before = file_text();
  // An unknown id must stop before anything is undone, so the file, the events and the
  // registration from the successful reset are all checked again.
  EXPECT_EQ(call("reset_binding", {{"id", "no_such_binding"}}).second, "No binding with id 'no_such_binding'");
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(facility.registered(), (std::vector<std::string>{"option+shift+space"}));
}

TEST_F(Setters, TheTypingToolsOnOfferAreAutoAlone) {
  // Compares answer and error in one go: a list with the single name "auto", and no error text.
  EXPECT_EQ(call("get_available_typing_tools", Json::object()), (std::pair<Json, std::string>{Json::array({"auto"}), ""}));
}

}  // namespace
}  // namespace src_shortcut_setters_test
}  // namespace vorsaline::shortcut::testing
