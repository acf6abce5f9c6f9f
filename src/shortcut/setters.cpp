/*
 * Turns requests from the settings window into commands that check an argument, write it to the
 * settings store and then carry out whatever has to follow the change. register_setting_commands
 * builds the whole list once and hands it to the dispatcher, which later runs the bodies. Simple
 * settings come from a table of switches and a few factories that take a pointer to the settings
 * field; those with their own checks or side effects are written out as lambdas. The bodies share
 * one constant set of services, whose optional hooks are tested before use. A refused argument
 * returns an error before the store is touched, while a failed write is logged and the command
 * still succeeds.
 */
#include "src/shortcut/setters.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/audio_toolkit/text/unicode_text.h"
#include "src/autostart.h"
#include "src/base/logging.h"
#include "src/command_mode.h"
#include "src/base/record_codec.h"
#include "src/base/text.h"
#include "src/engine_switch.h"
#include "src/ipc/command_table.h"
#include "src/settings/choices.h"
#include "src/settings/records.h"
#include "src/shortcut/bindings.h"
#include "src/spoken_commands.h"

namespace vorsaline::shortcut {
namespace {

using ipc::CommandContext;
using settings::AppSettings;
using Services = std::shared_ptr<const SetterServices>;

// Both ends are allowed, in milliseconds. Zero lies outside this range and is accepted separately
// as "off".
constexpr std::uint32_t kSilenceStopMin = 500;
constexpr std::uint32_t kSilenceStopMax = 30000;
// This limit and the next count code points, not bytes, because first_characters does the cutting.
constexpr std::size_t kWakePhraseCharacters = 100;
constexpr std::size_t kCommandTargetCharacters = 1000;

// One command on its way to the dispatcher. The name, parameter types and result type are views,
// so they must point at text that outlives the registration; here they are string literals.
// Commands that answer with data set `result`, the rest keep "null".
struct Setter {
  std::string_view command;
  std::vector<std::string_view> parameters;
  ipc::CommandBody body;
  std::string_view result = "null";
};

// The dispatcher has checked the argument against the command's declared type; the settings' own
// codec reads it into the field's type, and a value it still refuses is the argument's error.
template <typename T>
Result<T> read_argument(const CommandContext& c, std::string_view name) {
  auto value = codec::Codec<T>::read(c.arg(name));
  if (!value)
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", ipc::camel_case(name), c.command().name,
                            value.error()));
  return std::move(*value);
}

// An unknown name is no error: the fallback is stored and the name goes to the log.
template <codec::Choice E>
E lenient_choice(const std::string& text, std::string_view what, E fallback) {
  if (auto value = codec::table_of<E>().find(text)) return *value;
  log::warn(kShortcutTarget, "Invalid {} '{}', defaulting to {}", what, text, settings::choice_name(fallback));
  return fallback;
}

// The first `count` characters; a character outside ASCII counts as one.
std::string first_characters(const std::string& text, std::size_t count) {
  // `end` is a byte offset that moves one whole code point per step, so the cut never splits a
  // UTF-8 sequence. For "éab" and a count of 2 it goes 0, 2, 3 and the result is "éa". Text
  // shorter than the limit comes back whole.
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) text::next_code_point(text, end);
  return text.substr(0, end);
}

// "#" and six hexadecimal digits once white space is off both ends, lower-cased; none otherwise.
std::optional<std::string> rrggbb(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  // The size is in bytes, so the short form "#abc" is refused here. A character outside ASCII that
  // happens to make up seven bytes passes this test and is refused in the loop.
  if (t.size() != 7 || t[0] != '#') return std::nullopt;
  std::string out = "#";
  for (char c : t.substr(1)) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) out.push_back(c);
    else if (c >= 'A' && c <= 'F') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else return std::nullopt;
  }
  // For example " #FF8800 " gives "#ff8800", so equal colours are stored with equal text whatever
  // case was typed.
  return out;
}

// Callers store the value first, so a listener that reads the settings on this event finds the new
// state.
void emit_settings_changed(ShortcutApp& app, std::string_view setting, Json value) {
  app.events().emit("settings-changed", Json{{"setting", setting}, {"value", std::move(value)}});
}

// The payload is null: listeners learn that the look changed, but not which setting or value, and
// have to read the settings for that.
void emit_hud_look_changed(ShortcutApp& app) { app.events().emit("hud-look-changed", Json(nullptr)); }

// The post-processing binding is registered only while post-processing is on, in the keyboard
// implementation the settings name; the secret-focus fallback then follows the changed set of
// active bindings. What the implementation answers does not change the setter's answer.
void follow_post_process_switch(ShortcutApp& app, bool enabled) {
  // `auto` makes a copy of the map, which keeps the iterator valid even if registering or
  // unregistering changes the stored bindings.
  const auto bindings = app.settings().get().bindings;
  if (const auto it = bindings.find("transcribe_with_post_process"); it != bindings.end()) {
    if (enabled) (void)register_binding(app, it->second);
    else (void)unregister_binding(app, it->second);
  }
  // Runs also when the binding is missing from the map or when the call above failed.
  app.after_binding_change();
}

// What a switch does once its value is stored. Autostart and page_logging call their hook and then
// emit settings-changed; tray_visibility calls its hook and emits nothing.
enum class After { nothing, settings_changed, autostart, hud_look_changed, post_process_binding, page_logging, tray_visibility };

// One row describes one on/off command. The member pointer selects the field to write, so a single
// body serves every row. `setting` is read just for the `after` values that emit settings-changed,
// but is filled in for the others too.
struct FlagSetter {
  std::string_view command;
  bool AppSettings::*field;
  std::string_view setting;  // the stored name, which settings-changed carries
  After after = After::nothing;
  bool needs_updater = false;  // refused while the updater is switched off
};

// A new row here is enough to add a switch command, since setters_of_the_window walks the whole
// table. Rows without an After value store the flag silently. The update-checks row is the one
// that sets needs_updater.
const FlagSetter kFlagSetters[] = {
    {"change_translate_to_english_setting", &AppSettings::translate_to_english, "translate_to_english"},
    {"change_auto_submit_setting", &AppSettings::auto_submit, "auto_submit"},
    {"change_experimental_enabled_setting", &AppSettings::experimental_enabled, "experimental_enabled"},
    {"change_learn_words_from_corrections_setting", &AppSettings::learn_words_from_corrections,
     "learn_words_from_corrections"},
    {"change_command_mode_setting", &AppSettings::command_mode, "command_mode"},
    {"change_spoken_commands_setting", &AppSettings::spoken_commands, "spoken_commands"},
    {"change_mute_while_recording_setting", &AppSettings::mute_while_recording, "mute_while_recording"},
    {"change_language_follows_keyboard_setting", &AppSettings::language_follows_keyboard, "language_follows_keyboard"},
    {"change_post_process_field_context_setting", &AppSettings::post_process_field_context,
     "post_process_field_context"},
    {"change_overlay_show_timer_setting", &AppSettings::overlay_show_timer, "overlay_show_timer"},
    {"change_transcribe_cancelled_takes_setting", &AppSettings::transcribe_cancelled_takes, "transcribe_cancelled_takes"},
    {"change_overlay_show_microphone_setting", &AppSettings::overlay_show_microphone, "overlay_show_microphone"},
    {"change_overlay_show_model_setting", &AppSettings::overlay_show_model, "overlay_show_model"},
    {"change_append_trailing_space_setting", &AppSettings::append_trailing_space, "append_trailing_space"},
    {"change_lazy_stream_close_setting", &AppSettings::lazy_stream_close, "lazy_stream_close"},
    {"change_vad_enabled_setting", &AppSettings::vad_enabled, "vad_enabled"},
    {"change_filler_word_removal_enabled_setting", &AppSettings::filler_word_removal_enabled,
     "filler_word_removal_enabled"},
    {"change_start_hidden_setting", &AppSettings::start_hidden, "start_hidden", After::settings_changed},
    {"change_autostart_setting", &AppSettings::autostart_enabled, "autostart_enabled", After::autostart},
    {"change_show_whats_new_on_update_setting", &AppSettings::show_whats_new_on_update, "show_whats_new_on_update",
     After::settings_changed},
    {"change_update_checks_setting", &AppSettings::update_checks_enabled, "update_checks_enabled",
     After::settings_changed, true},
    {"change_dictation_wraps_enabled_setting", &AppSettings::dictation_wraps_enabled, "dictation_wraps_enabled",
     After::hud_look_changed},
    {"change_show_tray_icon_setting", &AppSettings::show_tray_icon, "show_tray_icon", After::tray_visibility},
    {"change_post_process_enabled_setting", &AppSettings::post_process_enabled, "post_process_enabled",
     After::post_process_binding},
    {"change_audio_feedback_setting", &AppSettings::audio_feedback, "audio_feedback"},
    {"change_reliable_paste_setting", &AppSettings::reliable_paste, "reliable_paste"},
    {"change_debug_mode_setting", &AppSettings::debug_mode, "debug_mode", After::page_logging},
};

// Builds the command for one table row. The body copies the row and shares the services, so it
// depends on nothing from the loop that created it. The page must send its argument under the name
// "enabled".
Setter flag_setter(Services s, const FlagSetter& row) {
  return {row.command, {"bool"}, [s, row](const CommandContext& c) -> Result<Json> {
            // This comes before the argument is read, so both switching on and switching off are
            // refused. A missing updater_disabled hook counts as an available updater.
            if (row.needs_updater && s->updater_disabled && s->updater_disabled())
              return fail("Update checks are not available in this build yet.");
            const bool enabled = c.get<bool>("enabled");
            ShortcutApp& app = *s->app;
            // The store comes before the follow-up so that hooks and listeners find the new value
            // in the settings. If the write fails, store_setting logs it and the follow-up still
            // runs.
            store_setting(app.settings(), [&](AppSettings& a) { a.*(row.field) = enabled; });
            switch (row.after) {
              case After::nothing: break;
              case After::autostart:
                if (s->apply_autostart) s->apply_autostart(enabled);
                emit_settings_changed(app, row.setting, Json(enabled));
                break;
              case After::settings_changed: emit_settings_changed(app, row.setting, Json(enabled)); break;
              case After::hud_look_changed: emit_hud_look_changed(app); break;
              case After::post_process_binding: follow_post_process_switch(app, enabled); break;
              case After::page_logging:
                if (s->set_page_logging) s->set_page_logging(enabled);
                emit_settings_changed(app, row.setting, Json(enabled));
                break;
              case After::tray_visibility:
                if (s->set_tray_visibility) s->set_tray_visibility(enabled);
                break;
            }
            return Json(nullptr);
          }};
}

// Stores the argument as the field's type reads it: no range, no trimming, no other check.
template <typename T>
Setter as_received(Services s, std::string_view command, std::string_view parameter_type, std::string_view argument,
                   T AppSettings::*field) {
  // The declared parameter type is what the dispatcher checks, and T decides how the codec reads
  // the value, so the two must agree: "u64" goes with a field that can hold such a number, "string
  // | null" with an optional text.
  return {command, {parameter_type}, [s, argument, field](const CommandContext& c) -> Result<Json> {
            auto value = read_argument<T>(c, argument);
            // A value the codec refuses leaves the stored setting as it was.
            if (!value) return fail(value.error());
            store_setting(s->app->settings(), [&](AppSettings& a) { a.*field = std::move(*value); });
            return Json(nullptr);
          }};
}

// Stores the argument, then marks the loaded engine stale: a loaded model keeps running as it is
// until the next load request builds it again.
template <typename T>
Setter for_next_load(Services s, std::string_view command, std::string_view parameter_type, std::string_view argument,
                     T AppSettings::*field) {
  // Reuses the command built by as_received and wraps its body: the old body is moved into the new
  // lambda before the new one takes its place. Name and parameter type stay the same.
  Setter stored = as_received(s, command, parameter_type, argument, field);
  stored.body = [s, store = std::move(stored.body)](const CommandContext& c) -> Result<Json> {
    auto answer = store(c);
    // The mark is set after the store and only on success, so a refused argument does not cause
    // the model to be built again.
    if (answer && s->set_reload_pending) s->set_reload_pending();
    return answer;
  };
  return stored;
}

// For choices that fall back instead of failing. The parameter is declared as "string" rather than
// as the choice's own type, so that an unknown name gets past the dispatcher and reaches
// lenient_choice. An unknown typing tool, for instance, is stored as auto_ and the command still
// succeeds. Choices registered through as_received refuse such a name instead.
template <codec::Choice E>
Setter lenient(Services s, std::string_view command, std::string_view argument, std::string_view what,
               E AppSettings::*field, E fallback) {
  return {command, {"string"}, [s, argument, what, field, fallback](const CommandContext& c) -> Result<Json> {
            const E value = lenient_choice(c.get<std::string>(argument), what, fallback);
            store_setting(s->app->settings(), [&](AppSettings& a) { a.*field = value; });
            return Json(nullptr);
          }};
}

// The text's first characters, untrimmed: the wake phrase and the command target are checked
// where they are used.
Setter cut_text(Services s, std::string_view command, std::string_view argument, std::string AppSettings::*field,
                std::size_t characters) {
  // Text over the limit is shortened without an error or a log entry, so the stored value can
  // differ from what the page sent.
  return {command, {"string"}, [s, argument, field, characters](const CommandContext& c) -> Result<Json> {
            std::string value = first_characters(c.get<std::string>(argument), characters);
            store_setting(s->app->settings(), [&](AppSettings& a) { a.*field = std::move(value); });
            return Json(nullptr);
          }};
}

// Maps the stored choice to the platform's own type. The switch has no default, so compilers that
// check enum switches can point out a newly added theme; until it gets a case, it behaves as
// system.
platform::Theme window_theme(settings::Theme theme) {
  switch (theme) {
    case settings::Theme::light: return platform::Theme::light;
    case settings::Theme::dark: return platform::Theme::dark;
    case settings::Theme::system: break;
  }
  return platform::Theme::system;
}

// The window changes on the main thread; the setter does not wait for it.
void post_window_theme(platform::Shell* shell, settings::Theme theme) {
  // Without a shell there is no window to change; the theme has still been stored by then, and the
  // caller still emits its event.
  if (!shell) return;
  // The lambda captures by value because this function returns before it runs. The shell is
  // captured as a bare pointer and must therefore outlive the posted task. Only a failure to post
  // is logged here; apply_window_theme logs its own.
  if (auto posted = shell->post([shell, theme] { apply_window_theme(*shell, theme); }); !posted)
    log::warn(kShortcutTarget, "Failed to apply window theme: {}", posted.error());
}

// Builds a fresh list of commands. Bodies that need the services hold their own shared pointer,
// which keeps the services alive after the list is gone. `app` is used without a null test, so it
// must be set, whereas the hooks may be empty.
std::vector<Setter> setters_of_the_window(const Services& s) {
  std::vector<Setter> out;
  for (const auto& row : kFlagSetters) out.push_back(flag_setter(s, row));

  // The volume is bounded where it is played, so it is stored as given.
  out.push_back(as_received(s, "change_audio_feedback_volume_setting", "f32", "volume", &AppSettings::audio_feedback_volume));
  out.push_back({"change_silence_stop_setting", {"u32"}, [s](const CommandContext& c) -> Result<Json> {
                   const auto ms = c.get<std::uint32_t>("ms");
                   // Zero is let through first as "off". Otherwise 500 and 30000 are accepted, and
                   // 499 and 30001 are refused with the stored value left alone.
                   if (ms != 0 && (ms < kSilenceStopMin || ms > kSilenceStopMax))
                     return fail(fmt::format("The silence stop is off (0) or between {} and {} ms, not {}",
                                             kSilenceStopMin, kSilenceStopMax, ms));
                   store_setting(s->app->settings(), [&](AppSettings& a) { a.silence_stop_ms = ms; });
                   return Json(nullptr);
                 }});
  out.push_back(lenient(s, "change_sound_theme_setting", "theme", "sound theme", &AppSettings::sound_theme,
                        settings::SoundTheme::marimba));
  out.push_back(lenient(s, "change_typing_tool_setting", "tool", "typing tool", &AppSettings::typing_tool,
                        settings::TypingTool::auto_));
  out.push_back(lenient(s, "change_clipboard_handling_setting", "handling", "clipboard handling",
                        &AppSettings::clipboard_handling, settings::ClipboardHandling::dont_modify));
  out.push_back(lenient(s, "change_auto_submit_key_setting", "key", "auto submit key", &AppSettings::auto_submit_key,
                        settings::AutoSubmitKey::enter));
  out.push_back(as_received(s, "change_transcription_mode_setting", "TranscriptionMode", "mode",
                            &AppSettings::transcription_mode));
  out.push_back({"change_overlay_recording_color_setting", {"string"}, [s](const CommandContext& c) -> Result<Json> {
                   const auto text = c.get<std::string>("color");
                   const auto colour = codec::table_of<settings::OverlayRecordingColor>().find(text);
                   // Unlike the lenient choices, an unknown name is an error here: nothing is
                   // stored and no event goes out.
                   if (!colour) return fail(fmt::format("unknown recording colour '{}'", text));
                   store_setting(s->app->settings(), [&](AppSettings& a) { a.overlay_recording_color = *colour; });
                   emit_hud_look_changed(*s->app);
                   return Json(nullptr);
                 }});
  out.push_back({"change_overlay_recording_custom_color_setting", {"string"},
                 [s](const CommandContext& c) -> Result<Json> {
                   const auto text = c.get<std::string>("color");
                   auto colour = rrggbb(text);
                   // The error quotes the text as it was received, before trimming and
                   // lower-casing; what gets stored is the normalised form from rrggbb.
                   if (!colour) return fail(fmt::format("'{}' is not a #rrggbb colour", text));
                   store_setting(s->app->settings(),
                                 [&](AppSettings& a) { a.overlay_recording_custom_color = std::move(*colour); });
                   emit_hud_look_changed(*s->app);
                   return Json(nullptr);
                 }});
  out.push_back(cut_text(s, "change_command_mode_wake_phrase_setting", "phrase", &AppSettings::command_mode_wake_phrase,
                         kWakePhraseCharacters));
  out.push_back(cut_text(s, "change_command_mode_target_setting", "target", &AppSettings::command_mode_target,
                         kCommandTargetCharacters));
  // The language is stored exactly as received, with no check against a list. The store has to
  // come before the tray refresh, which would otherwise still find the old language in the
  // settings.
  out.push_back({"change_app_language_setting", {"string"}, [s](const CommandContext& c) -> Result<Json> {
                   const std::string language = c.get<std::string>("language");
                   store_setting(s->app->settings(), [&](AppSettings& a) { a.app_language = language; });
                   // The tray menu speaks the new language.
                   if (s->refresh_tray) s->refresh_tray();
                   return Json(nullptr);
                 }});
  out.push_back({"change_whats_new_last_seen_version_setting", {"string"}, [s](const CommandContext& c) -> Result<Json> {
                   // The text is copied into a string of its own because trimming yields a view.
                   // The store and the event both use this trimmed copy, so they agree; text of
                   // nothing but white space becomes empty.
                   const std::string version(trim_unicode_space(c.get<std::string>("version")));
                   store_setting(s->app->settings(), [&](AppSettings& a) { a.whats_new_last_seen_version = version; });
                   emit_settings_changed(*s->app, "whats_new_last_seen_version", Json(version));
                   return Json(nullptr);
                 }});
  out.push_back(as_received(s, "update_custom_words", "string[]", "words", &AppSettings::custom_words));
  out.push_back(as_received(s, "update_word_replacements", "WordReplacement[]", "replacements",
                            &AppSettings::word_replacements));
  out.push_back(as_received(s, "update_voice_snippets", "VoiceSnippet[]", "snippets", &AppSettings::voice_snippets));

  out.push_back({"change_theme_setting", {"string"}, [s](const CommandContext& c) -> Result<Json> {
                   const auto theme = lenient_choice(c.get<std::string>("theme"), "theme", settings::Theme::system);
                   store_setting(s->app->settings(), [&](AppSettings& a) { a.theme = theme; });
                   post_window_theme(s->shell, theme);
                   // The event carries the name of the theme that was stored, which is the system
                   // theme's name when the received one was unknown. The window is changed by a
                   // posted task, so the event does not mean that the change has happened yet.
                   s->app->events().emit("theme-changed", Json(std::string(settings::choice_name(theme))));
                   return Json(nullptr);
                 }});

  // Keys, output, overlay and advanced rows.
  out.push_back(as_received(s, "change_shortcut_activation_setting", "ShortcutActivation", "activation",
                            &AppSettings::shortcut_activation));
  out.push_back(as_received(s, "change_hold_threshold_ms_setting", "u64", "ms", &AppSettings::hold_threshold_ms));
  out.push_back({"change_switch_model_target_setting", {"string"}, [s](const CommandContext& c) -> Result<Json> {
                   const std::string key(trim_unicode_space(c.get<std::string>("key")));
                   // An empty key is valid and clears the target; a key of nothing but white space
                   // counts as empty after the trim. Any other key must parse as an engine key, or
                   // the stored target stays as it was.
                   if (!key.empty() && !engine_switch::parse_engine_key(key))
                     return fail(fmt::format("No engine is called {}", key));
                   store_setting(s->app->settings(), [&](AppSettings& a) {
                     a.switch_model_target = key.empty() ? std::nullopt : std::optional<std::string>(key);
                   });
                   return Json(nullptr);
                 }});
  out.push_back(as_received(s, "change_selected_language_setting", "string", "language", &AppSettings::selected_language));
  out.push_back({"change_overlay_position_setting", {"string"}, [s](const CommandContext& c) -> Result<Json> {
                   const auto position = lenient_choice(c.get<std::string>("position"), "overlay position",
                                                        settings::OverlayPosition::bottom);
                   store_setting(s->app->settings(), [&](AppSettings& a) { a.overlay_position = position; });
                   // Runs after the store, so that the hook can read the new position from the
                   // settings.
                   if (s->reposition_overlay) s->reposition_overlay();
                   return Json(nullptr);
                 }});
  out.push_back({"change_overlay_style_setting", {"string"}, [s](const CommandContext& c) -> Result<Json> {
                   const auto style =
                       lenient_choice(c.get<std::string>("style"), "overlay style", settings::OverlayStyle::minimal);
                   store_setting(s->app->settings(), [&](AppSettings& a) { a.overlay_style = style; });
                   // The style none switches the overlay off and every other style switches it on.
                   // This comes before the repositioning, which is requested for none as well.
                   if (s->set_overlay_enabled) s->set_overlay_enabled(style != settings::OverlayStyle::none);
                   if (s->reposition_overlay) s->reposition_overlay();
                   return Json(nullptr);
                 }});
  out.push_back(as_received(s, "change_word_correction_threshold_setting", "f64", "threshold",
                            &AppSettings::word_correction_threshold));
  out.push_back(as_received(s, "change_extra_recording_buffer_setting", "u64", "ms", &AppSettings::extra_recording_buffer_ms));
  out.push_back(as_received(s, "change_paste_delay_ms_setting", "u64", "ms", &AppSettings::paste_delay_ms));
  out.push_back(as_received(s, "change_paste_delay_after_ms_setting", "u64", "ms", &AppSettings::paste_delay_after_ms));
  out.push_back(lenient(s, "change_paste_method_setting", "method", "paste method", &AppSettings::paste_method,
                        settings::PasteMethod::ctrl_v));
  // The script is checked where it runs.
  out.push_back(as_received(s, "change_external_script_path_setting", "string | null", "path",
                            &AppSettings::external_script_path));
  // Where speech is computed: stored now, in effect from the next model load.
  out.push_back(for_next_load(s, "change_transcribe_accelerator_setting", "TranscribeAcceleratorSetting", "accelerator",
                              &AppSettings::transcribe_accelerator));
  out.push_back(for_next_load(s, "change_ort_accelerator_setting", "OrtAcceleratorSetting", "accelerator",
                              &AppSettings::ort_accelerator));
  out.push_back(for_next_load(s, "change_transcribe_gpu_device", "string | null", "device",
                              &AppSettings::transcribe_gpu_device));
  out.push_back({"change_vad_backend_setting", {"VadBackend"}, [s](const CommandContext& c) -> Result<Json> {
                   auto backend = read_argument<settings::VadBackend>(c, "backend");
                   if (!backend) return fail(backend.error());
                   // Choosing the detector already in use succeeds at once, without disturbing the
                   // recorder or writing the settings.
                   if (s->app->settings().get().vad_backend == *backend) return Json(nullptr);
                   // The recorder takes the detector first, so that the stored value never names one it refused.
                   Status changed;
                   // A missing hook is a failure here, not a step to skip as with the other hooks,
                   // because storing a detector that no recorder accepted would break the rule
                   // above. Standard exceptions thrown by the hook are turned into an error
                   // answer, and on either failure the setting keeps its old value.
                   try {
                     changed = s->update_vad_backend ? s->update_vad_backend(*backend)
                                                     : fail("there is no recording manager");
                   } catch (const std::exception& e) {
                     return fail(fmt::format("audio task join failed: {}", e.what()));
                   }
                   if (!changed) return fail(fmt::format("Failed to update VAD backend: {}", changed.error()));
                   store_setting(s->app->settings(), [&](AppSettings& a) { a.vad_backend = *backend; });
                   return Json(nullptr);
                 }});
  out.push_back({"get_available_typing_tools", {}, [](const CommandContext&) -> Result<Json> {
                   return Json::array({"auto"});
                 }, "string[]"});
  out.push_back({"spoken_command_words", {"string"}, [](const CommandContext& c) -> Result<Json> {
                   const auto words = spoken_command_words(c.get<std::string>("locale"));
                   return Json{{"new_line", words.new_line},
                               {"new_paragraph", words.new_paragraph},
                               {"scratch_that", words.scratch_that}};
                 }, "CommandWords"});
  // A target that cannot be parsed is answered with null, not with an error, so a caller can ask
  // about text that is still being typed.
  out.push_back({"command_mode_target_kind", {"string"}, [](const CommandContext& c) -> Result<Json> {
                   const auto kind = command_mode_target_kind(c.get<std::string>("target"));
                   return kind ? Json(std::string(*kind)) : Json(nullptr);
                 }, "string | null"});
  out.push_back({"reset_binding", {"string"}, [s](const CommandContext& c) -> Result<Json> {
                   const auto id = c.get<std::string>("id");
                   // A copy, so that `it` and the default it points to stay valid while
                   // change_binding works on the settings. The reset is an ordinary binding change
                   // to the stored default; change_binding's answer, error or not, is passed on
                   // unchanged.
                   const auto bindings = s->app->settings().get().bindings;
                   const auto it = bindings.find(id);
                   if (it == bindings.end()) return fail(fmt::format("No binding with id '{}'", id));
                   return change_binding(*s->app, id, it->second.default_binding);
                 }, "BindingResponse"});
  return out;
}

}  // namespace

// Finds the phrase for each of three commands by trying the full locale, then the part before the
// first hyphen, then English. For "pt-BR" the tags are "pt-BR", "pt" and "en". Each phrase falls
// back on its own, so a locale that lacks one row gets that one in English and keeps the others.
CommandWords spoken_command_words(std::string_view locale) {
  // Without a hyphen, find returns npos and substr keeps the whole text, so the same tag is merely
  // tried twice.
  const std::string_view language = locale.substr(0, locale.find('-'));
  const auto words = spoken_commands::built_in_command_words();
  const auto phrase = [&](spoken_commands::CommandKind kind) {
    // The tags form the outer loop, so a more exact tag wins wherever its row stands in the table.
    // If not even English has a row, the phrase is empty.
    for (std::string_view tag : {locale, language, std::string_view("en")}) {
      for (const auto& row : words)
        if (row.kind == kind && row.locale == tag) return row.phrase;
    }
    return std::string();
  };
  return {phrase(spoken_commands::CommandKind::NewLine), phrase(spoken_commands::CommandKind::NewParagraph),
          phrase(spoken_commands::CommandKind::ScratchThat)};
}

// Answers "command" when the target parses as a program, "address" when it parses as anything
// else, and nothing when it does not parse. The views refer to string literals, so they stay valid
// for the caller.
std::optional<std::string_view> command_mode_target_kind(std::string_view target) {
  auto parsed = command_mode::parse_target(target);
  if (!parsed) return std::nullopt;
  return std::holds_alternative<command_mode::Program>(*parsed) ? "command" : "address";
}

// Applies the change through the store and logs an error instead of returning it. Setters
// therefore cannot tell that a write failed: they carry on with their follow-up and answer
// success.
void store_setting(settings::SettingsStore& store, const std::function<void(settings::AppSettings&)>& change) {
  if (auto stored = store.update(change); !stored) log::warn(kShortcutTarget, "settings written with an error: {}", stored.error());
}

// Has to run on the main thread, which is why the theme setter posts it rather than calling it.
// When the main window does not exist, it returns without logging, since there is nothing to
// colour.
void apply_window_theme(platform::Shell& shell, settings::Theme theme) {
  constexpr std::string_view main_window = "main";
  if (!shell.has_window(main_window)) return;
  if (auto applied = shell.set_window_theme(main_window, window_theme(theme)); !applied)
    log::warn(kShortcutTarget, "Failed to apply window theme: {}", applied.error());
}

Status register_setting_commands(ipc::Dispatcher& dispatcher, SetterServices services) {
  // The default has to be filled in before the services become constant on the next line. A caller
  // that supplies its own hook keeps it.
  if (!services.apply_autostart) services.apply_autostart = autostart::apply_autostart;
  const auto s = std::make_shared<const SetterServices>(std::move(services));
  for (auto& setter : setters_of_the_window(s)) {
    // Stops at the first command the dispatcher refuses and returns that error; commands
    // registered before it are not taken back. The body can be moved out because the list is
    // temporary.
    if (auto st = dispatcher.register_body(setter.command, setter.parameters, setter.result, std::move(setter.body)); !st)
      return st;
  }
  return {};
}

}  // namespace vorsaline::shortcut
