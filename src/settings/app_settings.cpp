/*
 * Ties the settings record to its JSON form and supplies the values a new installation starts
 * from. One table gives each stored member its name, its description and, in one case, its own
 * codec; the reading, writing and describing functions at the end are thin calls that work through
 * it. get_default_settings builds a complete record, while the table falls back to a variant of it
 * without bindings or a selected prompt. The table is constant once built, so nothing here keeps
 * changing state between calls.
 */
#include "src/settings/app_settings.h"

#include "src/app_info.h"
#include "src/settings/app_language.h"
#include "src/settings/defaults.h"

namespace vorsaline::settings {
namespace {

using codec::field;
using codec::TypeCollection;
using codec::TypeExpr;

// The native engine's device selector: older versions stored a number, which now means "not set".
struct GpuDeviceCodec {
  // Tells "no device chosen" apart from "not readable": null and a number succeed with an empty
  // optional, a string succeeds with its exact text, and a boolean, array or object fails.
  static Result<std::optional<std::string>> read(const Json& v) {
    // A stored 1 is dropped and not turned into the text "1", because the selector must name a
    // device and a position in a list can mean another device once the list changes.
    if (v.is_null() || v.is_number()) return std::optional<std::string>{};
    if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
    return fail("transcribe GPU device must be a string, integer, or null");
  }
  // Writing is that of a plain optional string, so the number form is accepted but never produced:
  // settings read from a file that holds 1 are written back without the number.
  static OrderedJson write(const std::optional<std::string>& v) { return codec::Codec<std::optional<std::string>>::write(v); }
  static TypeExpr describe(TypeCollection& c) { return codec::Codec<std::optional<std::string>>::describe(c); }
};

// What a stored object lacks reads as the default, except that bindings start empty (the store
// adds the default bindings) and the selected prompt reads as not set.
AppSettings missing_member_defaults() {
  // Starts from the complete defaults and takes two of them back, so a stored object that lacks
  // another member gets what a new installation would get. That includes values worked out at run
  // time: without app_language it gets the language of the current locale, and without
  // whats_new_last_seen_version it gets the running version.
  AppSettings s = get_default_settings();
  // get_default_settings has just filled in all the default bindings. If they stayed, an object
  // without bindings would look as if it had held them.
  s.bindings.clear();
  // Clears whatever the defaults may hold, so that a missing id is not mistaken for a prompt the
  // person picked.
  s.post_process_selected_prompt_id.reset();
  return s;
}

}  // namespace

using A = AppSettings;

// The parameter carries no data: its type alone selects the table for AppSettings, so other
// records can have a record_table of their own. The table is a function-local static, built on the
// first call; C++ runs that initialisation once even when several threads arrive together, and the
// returned reference stays good afterwards.
const codec::RecordTable<AppSettings>& record_table(std::type_identity<AppSettings>) {
  // Each row binds a member to its name in the JSON and to a description. The string, not the C++
  // name, is what stored settings are matched by: renaming the member is harmless, but with a
  // changed string the old entry no longer reaches the member, which then reads as its default. A
  // new preference needs a row here as well as the member itself. Rows without a second template
  // argument use the codec of the member's type; transcribe_gpu_device names GpuDeviceCodec
  // because it must still accept a number.
  static const codec::RecordTable<AppSettings> t{
      "AppSettings",
      "Every preference the person can change, every list they keep, and a few markers the program keeps for itself.",
      &missing_member_defaults,
      {
          field<&A::settings_schema_version>("settings_schema_version",
                                             "Schema marker for one-time migrations; the current schema is 5."),
          field<&A::bindings>("bindings", "The key chords of the actions, by binding id."),
          field<&A::shortcut_activation>("shortcut_activation",
                                         "How the transcribe shortcut's key events drive a recording."),
          field<&A::hold_threshold_ms>("hold_threshold_ms",
                                       "With hold_or_toggle: a press held at least this many milliseconds is "
                                       "push-to-talk; a shorter one is a tap that locks recording on."),
          field<&A::audio_feedback>("audio_feedback", "Play a sound when recording starts and stops."),
          field<&A::audio_feedback_volume>("audio_feedback_volume", "Volume factor of the feedback sounds."),
          field<&A::sound_theme>("sound_theme", "Which start and stop sounds are played."),
          field<&A::start_hidden>("start_hidden", "Start without showing the main window when a tray icon is shown."),
          field<&A::autostart_enabled>("autostart_enabled", "Launch at login."),
          field<&A::update_checks_enabled>("update_checks_enabled",
                                           "Ask for a newer version each time the program opens; when off, updates "
                                           "are looked for only on request."),
          field<&A::show_whats_new_on_update>("show_whats_new_on_update",
                                              "Show the release notes after the program has been updated."),
          field<&A::whats_new_last_seen_version>("whats_new_last_seen_version",
                                                 "The version whose release notes the person has already seen."),
          field<&A::selected_model>("selected_model",
                                    "The local speech model used for transcription; empty means none chosen yet."),
          field<&A::onboarding_completed>("onboarding_completed",
                                          "Whether the first-run onboarding has been finished."),
          field<&A::always_on_microphone>("always_on_microphone",
                                          "Keep the microphone open between takes for a faster start."),
          field<&A::selected_microphone>("selected_microphone",
                                         "The chosen input device; not set means the system default."),
          field<&A::selected_channel>("selected_channel",
                                      "Which input channel of the selected device is recorded; not set means all "
                                      "channels are averaged."),
          field<&A::clamshell_microphone>("clamshell_microphone", "Input device used while the laptop lid is closed."),
          field<&A::selected_output_device>("selected_output_device",
                                            "Output device of the feedback sounds; not set means the system default."),
          field<&A::translate_to_english>("translate_to_english",
                                          "Translate speech in other languages into English while transcribing."),
          field<&A::selected_language>("selected_language",
                                       "Language of recognition; \"auto\" lets the model determine it."),
          field<&A::language_follows_keyboard>("language_follows_keyboard",
                                               "With the language on \"auto\", a dictation uses the language of the "
                                               "keyboard input source selected when it starts, if the model knows it."),
          field<&A::overlay_position>("overlay_position", "Where the recording overlay is placed on the screen."),
          field<&A::debug_mode>("debug_mode", "Offers the settings window's debugging choices."),
          field<&A::log_level>("log_level", "Least severe level that is logged."),
          field<&A::custom_words>("custom_words",
                                  "Names and special terms the recognised text is nudged toward by fuzzy correction."),
          field<&A::word_replacements>("word_replacements",
                                       "The person's own find-and-replace list, applied to every finished transcript."),
          field<&A::technical_words_enabled>("technical_words_enabled",
                                             "Built-in technical terms written their proper way; ambiguous ones apply "
                                             "only in code applications."),
          field<&A::voice_snippets>("voice_snippets",
                                    "Spoken triggers that stand for stored text; a snippet fires only when the whole "
                                    "take is its trigger."),
          field<&A::dictation_wraps>("dictation_wraps",
                                     "Text put before and after each dictation; the first switched-on entry whose "
                                     "conditions hold is used."),
          field<&A::dictation_wraps_enabled>("dictation_wraps_enabled",
                                             "The one switch for all of dictation_wraps: off keeps the entries and adds "
                                             "nothing."),
          field<&A::learn_words_from_corrections>("learn_words_from_corrections",
                                                  "Add a word to custom_words when the person fixes it in the text a "
                                                  "dictation has just pasted. Off means no text field is read for this."),
          field<&A::spoken_commands>("spoken_commands",
                                     "\"New line\", \"new paragraph\" and \"scratch that\", said on their own in a "
                                     "dictation, do what they say instead of being typed."),
          field<&A::command_mode>("command_mode",
                                  "A take that opens with the wake phrase goes to the command-mode target instead of "
                                  "being pasted."),
          field<&A::command_mode_wake_phrase>("command_mode_wake_phrase",
                                              "The words that open a take meant for the target."),
          field<&A::command_mode_target>("command_mode_target",
                                         "Where such a take goes: a command line run without a shell, or a web "
                                         "address that receives it by POST."),
          field<&A::learned_words>("learned_words", "The words in custom_words that were learned from corrections."),
          field<&A::learned_words_declined>("learned_words_declined",
                                            "Learned words the person removed, as lower-case heard->word keys, so "
                                            "the same correction is not learned again."),
          field<&A::watched_folders>("watched_folders", "Folders whose new files are transcribed."),
          field<&A::app_rules>("app_rules",
                               "What a dictation should look like in the application it lands in; empty means every "
                               "application is treated alike."),
          field<&A::model_unload_timeout>("model_unload_timeout",
                                          "How long the loaded model may go without use before it is unloaded."),
          field<&A::word_correction_threshold>("word_correction_threshold",
                                               "Sensitivity of the custom-word correction, 0 to 1."),
          field<&A::history_limit>("history_limit", "Number of history entries kept."),
          field<&A::recording_retention_period>("recording_retention_period",
                                                "Which recordings the history deletes by itself."),
          field<&A::paste_method>("paste_method", "How the text reaches the focused application."),
          field<&A::clipboard_handling>("clipboard_handling",
                                        "Whether the clipboard gets its earlier content back after pasting."),
          field<&A::auto_submit>("auto_submit", "Send auto_submit_key after the text is inserted."),
          field<&A::auto_submit_key>("auto_submit_key", "The chord that auto_submit sends."),
          field<&A::post_process_enabled>("post_process_enabled", "The language-model rewrite of a transcript."),
          field<&A::post_process_provider_id>("post_process_provider_id",
                                              "The provider used for the rewrite, an id of post_process_providers."),
          field<&A::post_process_providers>("post_process_providers", "The language-model services on offer."),
          field<&A::post_process_api_keys>("post_process_api_keys", "API key per post-processing provider."),
          field<&A::post_process_models>("post_process_models", "Model per post-processing provider."),
          field<&A::post_process_prompts>("post_process_prompts", "The rewrite prompts."),
          field<&A::transcription_mode>("transcription_mode",
                                        "Where takes are turned into text: a local model or a cloud transcription "
                                        "service."),
          field<&A::transcription_provider_id>("transcription_provider_id",
                                               "The cloud transcription provider used in api mode, an id of "
                                               "transcription_providers."),
          field<&A::transcription_providers>("transcription_providers", "The cloud transcription services on offer."),
          field<&A::transcription_api_keys>("transcription_api_keys", "API key per transcription provider."),
          field<&A::transcription_models>("transcription_models", "Model per transcription provider."),
          field<&A::switch_model_target>("switch_model_target",
                                         "The engine that the switch-model shortcut trades the default for "
                                         "(local:<model id> or api:<provider id>:<model>); not set: the first engine "
                                         "offered that is not the default."),
          field<&A::post_process_selected_prompt_id>("post_process_selected_prompt_id",
                                                     "The prompt used for the rewrite, an id of post_process_prompts."),
          field<&A::post_process_field_context>("post_process_field_context",
                                                "The rewrite also gets the text just before the caret of the field the "
                                                "words land in."),
          field<&A::mute_while_recording>("mute_while_recording", "Mute the system's sound output while recording."),
          field<&A::append_trailing_space>("append_trailing_space", "Add a space after the inserted text."),
          field<&A::app_language>("app_language", "Language of the settings window and of the tray menu."),
          field<&A::theme>("theme", "Appearance of the settings window."),
          field<&A::experimental_enabled>("experimental_enabled", "Offers features that are still being developed."),
          field<&A::lazy_stream_close>("lazy_stream_close",
                                       "Keep the microphone stream open after a recording stops, so that "
                                       "back-to-back takes start faster; it closes after a quiet interval."),
          field<&A::keyboard_implementation>("keyboard_implementation", "Which key listener carries the shortcuts."),
          field<&A::show_tray_icon>("show_tray_icon", "Show the tray icon."),
          field<&A::paste_delay_ms>("paste_delay_ms",
                                    "Milliseconds to wait after writing the clipboard, before the paste chord."),
          field<&A::paste_delay_after_ms>("paste_delay_after_ms",
                                          "Milliseconds to wait after the paste chord, before the clipboard is "
                                          "restored."),
          field<&A::reliable_paste>("reliable_paste",
                                    "Restore the clipboard only after the target application has read the "
                                    "transcript, instead of after a fixed delay."),
          field<&A::typing_tool>("typing_tool", "The typing program used for direct typing on Linux desktops."),
          field<&A::external_script_path>("external_script_path",
                                          "The script that the external_script paste method runs."),
          field<&A::filler_word_removal_enabled>("filler_word_removal_enabled", "Remove filler words from transcripts."),
          field<&A::custom_filler_words>("custom_filler_words",
                                         "The person's own filler words; not set means the built-in list is used."),
          field<&A::transcribe_accelerator>("transcribe_accelerator",
                                            "Compute-device preference of the native speech engine."),
          field<&A::ort_accelerator>("ort_accelerator", "Execution-provider preference of the ONNX engines."),
          field<&A::transcribe_gpu_device, GpuDeviceCodec>(
              "transcribe_gpu_device",
              "The native engine's stable device selector: the backend's device id where it has one (or its name), "
              "never a position in the device list."),
          field<&A::extra_recording_buffer_ms>("extra_recording_buffer_ms",
                                               "Milliseconds the recording goes on after the key is released, to "
                                               "catch the trailing audio; 0 is none."),
          field<&A::silence_stop_ms>("silence_stop_ms",
                                     "Hands-free takes only: a take ends by itself after this many milliseconds "
                                     "without voice once speech has begun; 0 is off."),
          field<&A::vad_enabled>("vad_enabled",
                                 "Filter silence out of recordings with voice activity detection; off records the raw "
                                 "audio."),
          field<&A::vad_backend>("vad_backend", "Which voice activity detector is used; the second one is experimental."),
          field<&A::overlay_style>("overlay_style", "Which recording overlay is shown."),
          field<&A::overlay_show_timer>("overlay_show_timer", "The recording overlay shows the running recording time."),
          field<&A::overlay_recording_color>("overlay_recording_color",
                                             "The overlay's colour while the microphone is live."),
          field<&A::overlay_recording_custom_color>("overlay_recording_custom_color",
                                                    "The colour that custom draws with, as #rrggbb."),
          field<&A::overlay_show_microphone>("overlay_show_microphone",
                                             "The recording overlay names the microphone the take records with."),
          field<&A::overlay_show_model>("overlay_show_model", "The recording overlay names the model the take runs on."),
          field<&A::transcribe_cancelled_takes>("transcribe_cancelled_takes",
                                                "A cancelled take is still transcribed into the history; off keeps "
                                                "the recording alone."),
      }};
  return t;
}

// The ids are the keys under which get_default_settings files the bindings and under which they
// are stored, so they must be unique, and a changed id no longer matches the entry in settings
// already saved.
std::vector<ShortcutBinding> default_bindings() {
  // The one chord fills both chord members of the binding, so a new binding starts with its
  // default and its current chord alike.
  auto b = [](const char* id, const char* name, const char* description, const char* chord) {
    return ShortcutBinding{id, name, description, chord, chord};
  };
  // An empty chord means the action is on offer but has no key until the person gives it one;
  // undo, switch_model, transcribe_command and flip_stamp start that way. transcribe starts on
  // option_right, a single modifier key without a second key.
  return {
      b("transcribe", "Transcribe", "Converts your speech into text.", "option_right"),
      b("transcribe_with_post_process", "Transcribe with Post-Processing",
        "Converts your speech into text and applies AI post-processing.", "option+shift+space"),
      b("cancel", "Cancel", "Cancels the current recording.", "escape"),
      b("undo", "Undo Last Dictation", "Replays Ctrl+Z to remove the last inserted dictation.", ""),
      b("switch_model", "Switch Model", "Switches to another model and back without changing the default.", ""),
      b("transcribe_command", "Command Key", "Sends what you say to your command mode target instead of typing it.", ""),
      b("flip_stamp", "Flip Stamp", "Adds or leaves out the text around this one dictation.", ""),
  };
}

// The record begins with AppSettings's own member initialisers, and the function adds what comes
// from elsewhere: the lists and maps, the program version and the locale. The default of a plain
// switch or delay is therefore found at the member's declaration, not here. The result is not a
// constant, since it depends on the running version and on environment variables.
AppSettings get_default_settings() {
  AppSettings s;
  for (auto& binding : default_bindings()) {
    // The id is copied out first because binding is moved from in the call below, and C++ does not
    // fix the order in which the arguments of a call are evaluated.
    std::string id = binding.id;
    bindings_insert(s.bindings, id, std::move(binding));
  }
  // A new record counts the running version's release notes as seen, so a first installation has
  // nothing to catch up on. After an update the saved, older version differs from app_version().
  s.whats_new_last_seen_version = std::string(app_version());
  // The provider list, the key map and the model map come from separate functions and are joined
  // only by provider id. An id changed in one of them has to be changed in the others, or the
  // provider loses its key or model entry. The same holds for the transcription trio below.
  s.post_process_providers = default_post_process_providers();
  s.post_process_api_keys = default_post_process_api_keys();
  s.post_process_models = default_post_process_models();
  s.post_process_prompts = default_post_process_prompts();
  s.transcription_providers = default_transcription_providers();
  s.transcription_api_keys = default_transcription_api_keys();
  s.transcription_models = default_transcription_models();
  // The tag is taken from the environment as it is and not compared with a list of languages: with
  // only LANG set, to sv_SE.UTF-8, it is "sv-SE", and with no locale variable set it is "en".
  s.app_language = default_app_language();
  return s;
}

// Two things are left to the caller. bindings holds just what the value had, without the default
// bindings, and the API keys are as the value held them, so those kept in the credential store are
// still empty until KeyVault::fill has run.
Result<AppSettings> app_settings_from_value(const Json& value) { return codec::read_record<AppSettings>(value); }

// Takes the stored name from the table and goes through the same codecs as a full read, so a
// number given for transcribe_gpu_device means "not set" here too. It works on an existing record,
// where the defaults for missing members play no part.
Status read_app_settings_field(AppSettings& settings, std::string_view name, const Json& value) {
  return codec::read_field(settings, name, value);
}

// Gives the members sorted by name instead of in the order the record was written. The two API key
// maps come out with the values they have in settings; the form meant for the settings file, with
// the values emptied, is made by KeyVault::store_form.
Json app_settings_to_value(const AppSettings& settings) { return codec::to_sorted(codec::write_record(settings)); }

// Keeps the written order, without sorting, and gives compact text on a single line. Nothing is
// masked, so any API key in settings is in the text; debug_text is the variant for logs.
std::string serialize_app_settings(const AppSettings& settings) { return codec::write_record(settings).dump(); }

TypeExpr describe_app_settings(TypeCollection& types) { return codec::describe_record<AppSettings>(types); }

// Masks a JSON copy, so settings itself keeps its keys. Apart from the two key maps every value
// appears as it is.
std::string debug_text(const AppSettings& settings) {
  OrderedJson doc = codec::write_record(settings);
  // These names must match the table's strings exactly: doc[name] with an unknown name would add a
  // null member and mask nothing. A new member that holds secrets has to be listed here too. Empty
  // keys stay empty, which shows which providers have a key: {"a": "k1", "b": ""} becomes {"a":
  // "[REDACTED]", "b": ""}. Each value must be a string, as get_ref throws on another type.
  for (const char* name : {"post_process_api_keys", "transcription_api_keys"})
    for (auto& [id, key] : doc[name].items())
      if (!key.get_ref<const std::string&>().empty()) key = "[REDACTED]";
  return doc.dump();
}

}  // namespace vorsaline::settings
