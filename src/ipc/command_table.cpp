/*
 * Keeps a fixed table of commands with their parameters, result types and failure flag, and
 * derives lookups and descriptions from it. find_command goes through an index built on first use;
 * describe_commands parses the type notations, and metadata_json turns those descriptions, the
 * typed events and the type registry into one JSON document. The managed states of a command sit
 * in a second table, joined to the first by command name alone. No table changes once built, so
 * the spans and pointers handed out stay valid while the program runs. A notation that does not
 * parse is noticed only when descriptions are built, not on lookup.
 */
#include "src/ipc/command_table.h"

#include "src/ipc/type_registry.h"

#include <array>
#include <cctype>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace vorsaline::ipc {
namespace {

// The table is a local static, so it is built on the first call, once even when several threads
// arrive together, and cannot be read before it exists. It is returned by reference because
// find_command keeps pointers to its rows; a copy would leave those dangling.
const std::vector<CommandRow>& rows() {
  // Each row gives the name, how it runs, the parameters, the result notation, whether it can
  // fail, and a doc text. "none" and "null" are different results: "none" is a marker that is
  // never parsed, while "null" goes through the type parser like "bool" does. Rows with "none" are
  // all marked as unable to fail, and a new one should keep to that, because describe_commands
  // tests the failure flag first. Row order is the order of the commands in the metadata. Some doc
  // texts also cover a neighbouring command, as the one of export_replacements does for
  // import_replacements, so such rows belong together.
  static const std::vector<CommandRow> table = {
    // Settings and shared state
    {"open_settings_from_hud", Runs::sync, {}, "none", false, ""},
    // Audio capture and voice activity
    {"update_microphone_mode", Runs::async, {{"always_on", "bool"}}, "null", true, ""},
    {"get_microphone_mode", Runs::sync, {}, "bool", true, ""},
    {"get_windows_microphone_permission_status", Runs::sync, {}, "WindowsMicrophonePermissionStatus", false, ""},
    {"open_microphone_privacy_settings", Runs::sync, {}, "null", true, ""},
    {"get_available_microphones", Runs::async, {}, "AudioDevice[]", true, ""},
    {"set_selected_microphone", Runs::async, {{"device_name", "string"}}, "null", true, ""},
    {"get_selected_microphone", Runs::sync, {}, "string", true, ""},
    {"get_recording_microphone", Runs::sync, {}, "string | null", true, "the device the open stream records from (which may differ from the setting), null while no stream is open."},
    {"get_available_output_devices", Runs::async, {}, "AudioDevice[]", true, ""},
    {"set_selected_output_device", Runs::sync, {{"device_name", "string"}}, "null", true, ""},
    {"get_selected_output_device", Runs::sync, {}, "string", true, ""},
    {"play_test_sound", Runs::async, {{"sound_type", "string"}}, "none", false, ""},
    {"check_custom_sounds", Runs::sync, {}, "CustomSounds", false, ""},
    {"set_clamshell_microphone", Runs::sync, {{"device_name", "string"}}, "null", true, ""},
    {"get_clamshell_microphone", Runs::sync, {}, "string", true, ""},
    {"is_recording", Runs::sync, {}, "bool", false, ""},
    {"get_microphone_channels", Runs::async, {{"device_name", "string"}}, "u16", true, ""},
    {"set_selected_channel", Runs::async, {{"channel", "u16 | null"}}, "null", true, ""},
    // Transcription service
    {"get_available_accelerators", Runs::async, {}, "AvailableAccelerators", false, "runs on the blocking pool, because the first call enumerates the GPU devices of the native engine."},
    {"get_engine_state", Runs::sync, {}, "EngineState", false, ""},
    {"switch_engine", Runs::sync, {{"key", "string"}}, "EngineState", true, "the key is `local:<id>` or `api:<provider>:<model>`; the default engine's own key ends a switch."},
    {"open_engine_menu", Runs::async, {{"label", "string"}, {"x", "f64"}, {"y", "f64"}}, "null", true, "the model menu opens under the chip at `x`, `y` in the window's logical points."},
    {"open_microphone_menu", Runs::async, {{"label", "string"}, {"x", "f64"}, {"y", "f64"}}, "null", true, ""},
    // Dictation flow
    {"list_interrupted_dictations", Runs::sync, {}, "RecoveredDictation[]", false, ""},
    {"recover_dictation", Runs::async, {{"id", "string"}}, "HistoryEntry", true, "finishes an interrupted dictation and stores it in history like a finished one."},
    {"discard_interrupted_dictation", Runs::sync, {{"id", "string"}}, "null", true, ""},
    // Shortcuts and key listening
    {"change_audio_feedback_volume_setting", Runs::sync, {{"volume", "f32"}}, "null", true, ""},
    {"change_sound_theme_setting", Runs::sync, {{"theme", "string"}}, "null", true, ""},
    {"change_theme_setting", Runs::sync, {{"theme", "string"}}, "null", true, ""},
    {"change_start_hidden_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_autostart_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_translate_to_english_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_silence_stop_setting", Runs::sync, {{"ms", "u32"}}, "null", true, "milliseconds, zero turns the silence stop off; a value the settings row cannot offer is refused, not clamped."},
    {"change_typing_tool_setting", Runs::sync, {{"tool", "string"}}, "null", true, ""},
    {"change_clipboard_handling_setting", Runs::sync, {{"handling", "string"}}, "null", true, ""},
    {"change_auto_submit_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_auto_submit_key_setting", Runs::sync, {{"key", "string"}}, "null", true, ""},
    {"change_post_process_enabled_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_experimental_enabled_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_post_process_base_url_setting", Runs::sync, {{"provider_id", "string"}, {"base_url", "string"}}, "null", true, ""},
    {"change_post_process_api_key_setting", Runs::sync, {{"provider_id", "string"}, {"api_key", "string"}}, "null", true, ""},
    {"change_transcription_mode_setting", Runs::sync, {{"mode", "TranscriptionMode"}}, "null", true, ""},
    {"set_transcription_provider", Runs::sync, {{"provider_id", "string"}}, "null", true, ""},
    {"change_transcription_api_key_setting", Runs::sync, {{"provider_id", "string"}, {"api_key", "string"}}, "null", true, ""},
    {"change_transcription_model_setting", Runs::sync, {{"provider_id", "string"}, {"model", "string"}}, "null", true, ""},
    {"change_transcription_base_url_setting", Runs::sync, {{"provider_id", "string"}, {"base_url", "string"}}, "null", true, ""},
    {"change_post_process_model_setting", Runs::sync, {{"provider_id", "string"}, {"model", "string"}}, "null", true, ""},
    {"set_post_process_provider", Runs::sync, {{"provider_id", "string"}}, "null", true, ""},
    {"add_post_process_prompt", Runs::sync, {{"name", "string"}, {"prompt", "string"}}, "LLMPrompt", true, ""},
    {"update_post_process_prompt", Runs::sync, {{"id", "string"}, {"name", "string"}, {"prompt", "string"}}, "null", true, ""},
    {"delete_post_process_prompt", Runs::sync, {{"id", "string"}}, "null", true, ""},
    {"set_post_process_selected_prompt", Runs::sync, {{"id", "string"}}, "null", true, ""},
    {"update_custom_words", Runs::sync, {{"words", "string[]"}}, "null", true, ""},
    {"update_word_replacements", Runs::sync, {{"replacements", "WordReplacement[]"}}, "null", true, "each replaces the whole list with what the page hands over; the watched-folder poller picks the change up on its next pass."},
    {"update_voice_snippets", Runs::sync, {{"snippets", "VoiceSnippet[]"}}, "null", true, "each replaces the whole list with what the page hands over; the watched-folder poller picks the change up on its next pass."},
    {"update_dictation_wraps", Runs::sync, {{"wraps", "DictationWrap[]"}}, "null", true, "each replaces the whole list with what the page hands over; the watched-folder poller picks the change up on its next pass."},
    {"preview_dictation_wrap", Runs::sync, {{"wrap", "DictationWrap"}, {"sample", "string"}, {"seconds", "u32"}}, "WrapPreview", false, "the entry as it would come out for a sample take that started `seconds` ago and stopped now, in the local time zone, through the same code a dictation uses."},
    {"flip_stamp_for_this_take", Runs::sync, {}, "Override", false, "the current take, or the next one when nothing is recording, gets the opposite of what the settings would do in the frontmost application; returns the override now in force. `stamp_override` returns the override in force; `stamp_would_apply` says whether an entry would go around a take in the frontmost application."},
    {"stamp_override", Runs::sync, {}, "Override", false, ""},
    {"stamp_would_apply", Runs::sync, {}, "bool", false, ""},
    {"change_learn_words_from_corrections_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_command_mode_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_command_mode_wake_phrase_setting", Runs::sync, {{"phrase", "string"}}, "null", true, "the phrase is stored as typed (spaces kept); it is trimmed only where it is used."},
    {"change_command_mode_target_setting", Runs::sync, {{"target", "string"}}, "null", true, ""},
    {"command_mode_target_kind", Runs::sync, {{"target", "string"}}, "string | null", false, "\"command\", \"address\", or null when the target is neither or empty."},
    {"change_spoken_commands_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"spoken_command_words", Runs::sync, {{"locale", "string"}}, "CommandWords", false, ""},
    {"suspend_all_bindings", Runs::sync, {}, "null", true, "all key bindings are unregistered while the page records a shortcut, and registered again afterwards."},
    {"resume_all_bindings", Runs::sync, {}, "null", true, "all key bindings are unregistered while the page records a shortcut, and registered again afterwards."},
    {"change_mute_while_recording_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_language_follows_keyboard_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_post_process_field_context_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_overlay_recording_color_setting", Runs::sync, {{"color", "string"}}, "null", true, ""},
    {"change_overlay_recording_custom_color_setting", Runs::sync, {{"color", "string"}}, "null", true, ""},
    {"change_dictation_wraps_enabled_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_overlay_show_timer_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_transcribe_cancelled_takes_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_overlay_show_microphone_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_overlay_show_model_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_append_trailing_space_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_lazy_stream_close_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_vad_enabled_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_vad_backend_setting", Runs::async, {{"backend", "VadBackend"}}, "null", true, ""},
    {"change_filler_word_removal_enabled_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_app_language_setting", Runs::sync, {{"language", "string"}}, "null", true, ""},
    {"change_update_checks_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_show_whats_new_on_update_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_whats_new_last_seen_version_setting", Runs::sync, {{"version", "string"}}, "null", true, ""},
    {"change_keyboard_implementation_setting", Runs::sync, {{"implementation", "string"}}, "ImplementationChangeResult", true, "unregisters every binding from the old implementation, resets the bindings the new one cannot express to their defaults, registers them with the new one, and reports the reset binding ids."},
    {"get_keyboard_implementation", Runs::sync, {}, "string", false, ""},
    {"change_show_tray_icon_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_transcribe_accelerator_setting", Runs::sync, {{"accelerator", "TranscribeAcceleratorSetting"}}, "null", true, ""},
    {"change_ort_accelerator_setting", Runs::sync, {{"accelerator", "OrtAcceleratorSetting"}}, "null", true, ""},
    {"change_transcribe_gpu_device", Runs::sync, {{"device", "string | null"}}, "null", true, ""},
    {"start_keffa_keys_recording", Runs::sync, {{"binding_id", "string"}}, "null", true, ""},
    {"stop_keffa_keys_recording", Runs::sync, {}, "null", true, ""},
    // Text delivery
    {"get_secure_input_status", Runs::sync, {}, "SecureInputStatus", false, ""},
    {"run_keyboard_diagnostic", Runs::async, {{"duration_secs", "u32 | null"}}, "KeyboardDiagnosticReport", true, ""},
    // Text post-processing
    {"fetch_post_process_models", Runs::async, {{"provider_id", "string"}}, "string[]", true, ""},
    {"forget_learned_word", Runs::sync, {{"word", "string"}}, "null", true, ""},
    {"change_technical_words_enabled_setting", Runs::sync, {{"enabled", "bool"}}, "none", false, "stores only this switch and leaves the replacement list unchanged."},
    {"export_replacements", Runs::sync, {{"path", "string"}}, "u32", true, "returns the number of rules written; `import_replacements`: rules already present win, and importing the same file twice adds nothing."},
    {"import_replacements", Runs::sync, {{"path", "string"}}, "ReplacementsImport", true, ""},
    // Application shell
    {"overlay_card_rect", Runs::sync, {{"label", "string"}, {"x", "f64"}, {"y", "f64"}, {"width", "f64"}, {"height", "f64"}}, "none", false, "the overlay page reports where it drew its card inside its window, so that the rest of the window lets clicks through; `overlay_drag_begin`: the card follows the pointer while the button stays down."},
    {"overlay_drag_begin", Runs::sync, {{"label", "string"}}, "none", false, ""},
    {"is_portable", Runs::sync, {}, "bool", false, ""},
    {"is_update_checks_locked", Runs::sync, {}, "bool", false, ""},
    // Command layer and type bindings
    {"change_binding", Runs::sync, {{"id", "string"}, {"binding", "string"}}, "BindingResponse", true, ""},
    {"reset_binding", Runs::sync, {{"id", "string"}}, "BindingResponse", true, ""},
    {"change_shortcut_activation_setting", Runs::sync, {{"activation", "ShortcutActivation"}}, "null", true, ""},
    {"change_hold_threshold_ms_setting", Runs::sync, {{"ms", "u64"}}, "null", true, ""},
    {"change_audio_feedback_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_switch_model_target_setting", Runs::sync, {{"key", "string"}}, "null", true, "an empty key means the first other engine the switcher offers."},
    {"change_selected_language_setting", Runs::sync, {{"language", "string"}}, "null", true, ""},
    {"change_overlay_position_setting", Runs::sync, {{"position", "string"}}, "null", true, ""},
    {"change_overlay_style_setting", Runs::sync, {{"style", "string"}}, "null", true, ""},
    {"change_debug_mode_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_word_correction_threshold_setting", Runs::sync, {{"threshold", "f64"}}, "null", true, ""},
    {"change_extra_recording_buffer_setting", Runs::sync, {{"ms", "u64"}}, "null", true, ""},
    {"change_paste_delay_ms_setting", Runs::sync, {{"ms", "u64"}}, "null", true, ""},
    {"change_paste_delay_after_ms_setting", Runs::sync, {{"ms", "u64"}}, "null", true, ""},
    {"change_reliable_paste_setting", Runs::sync, {{"enabled", "bool"}}, "null", true, ""},
    {"change_paste_method_setting", Runs::sync, {{"method", "string"}}, "null", true, ""},
    {"get_available_typing_tools", Runs::sync, {}, "string[]", false, ""},
    {"change_external_script_path_setting", Runs::sync, {{"path", "string | null"}}, "null", true, ""},
    {"get_dictation_key_conflicts", Runs::sync, {}, "DictationKeyClaim[]", false, "keys that other applications or macOS use alone, and whether each also starts the current dictation key."},
    {"trigger_update_check", Runs::sync, {}, "null", true, ""},
    {"show_main_window_command", Runs::sync, {}, "null", true, ""},
    {"cancel_operation", Runs::sync, {}, "none", false, ""},
    {"get_app_dir_path", Runs::sync, {}, "string", true, ""},
    {"get_cli_command_path", Runs::sync, {}, "string", true, "the path of the shell command `resources/bin/vorsaline` inside the bundle; an error when the bundle does not carry it."},
    {"get_app_settings", Runs::sync, {}, "AppSettings", true, ""},
    {"get_privacy_posture", Runs::sync, {}, "PrivacyPosture", false, "read from the settings on every call."},
    {"get_default_settings", Runs::sync, {}, "AppSettings", true, ""},
    {"get_log_dir_path", Runs::sync, {}, "string", true, ""},
    {"set_log_level", Runs::sync, {{"level", "LogLevel"}}, "null", true, ""},
    {"open_recordings_folder", Runs::sync, {}, "null", true, ""},
    {"open_log_dir", Runs::sync, {}, "null", true, ""},
    {"open_app_data_dir", Runs::sync, {}, "null", true, ""},
    {"open_third_party_notices", Runs::sync, {}, "null", true, ""},
    {"check_apple_intelligence_available", Runs::sync, {}, "bool", false, ""},
    {"initialize_key_injector", Runs::sync, {}, "null", true, "fails while the accessibility permission is not granted. `initialize_shortcuts`: called after the permission is granted; calling it again is harmless."},
    {"initialize_shortcuts", Runs::sync, {}, "null", true, ""},
    {"list_running_apps", Runs::sync, {}, "FrontApp[]", false, "every application with a Dock icon; `get_frontmost_app`: the application in front; `get_app_icon`: the icon as a `data:` URL, or null when the application is no longer installed."},
    {"get_frontmost_app", Runs::sync, {}, "FrontApp | null", false, ""},
    {"get_app_icon", Runs::sync, {{"bundle_id", "string"}}, "string | null", false, ""},
    {"update_app_rules", Runs::sync, {{"rules", "AppRule[]"}}, "null", true, "each replaces the whole list with what the page hands over; the watched-folder poller picks the change up on its next pass."},
    {"is_laptop", Runs::sync, {}, "bool", true, "true when a battery is present."},
    // Model catalog and downloads
    {"get_available_models", Runs::async, {}, "ModelInfo[]", true, ""},
    {"get_model_info", Runs::async, {{"model_id", "string"}}, "ModelInfo | null", true, ""},
    {"download_model", Runs::async, {{"model_id", "string"}}, "null", true, ""},
    {"delete_model", Runs::async, {{"model_id", "string"}}, "null", true, ""},
    {"cancel_download", Runs::async, {{"model_id", "string"}}, "null", true, ""},
    {"set_active_model", Runs::async, {{"model_id", "string"}}, "null", true, ""},
    {"get_current_model", Runs::async, {}, "string", true, ""},
    {"get_transcription_model_status", Runs::async, {}, "string | null", true, ""},
    {"is_model_loading", Runs::async, {}, "bool", true, ""},
    {"rescan_local_models", Runs::async, {}, "null", true, "scans the custom models folder and the shared model-hub cache again for models added since launch."},
    {"set_model_unload_timeout", Runs::sync, {{"timeout", "ModelUnloadTimeout"}}, "none", false, ""},
    {"get_model_load_status", Runs::sync, {}, "ModelLoadStatus", true, ""},
    {"unload_model_manually", Runs::sync, {}, "null", true, ""},
    // History and media transcription
    {"get_media_queue", Runs::sync, {}, "QueueState", false, ""},
    {"enqueue_media", Runs::sync, {{"sources", "string[]"}, {"format", "string"}}, "null", true, "`format` is a transcript extension, txt, md, srt or vtt; each transcript is written next to its source file."},
    {"stop_media_queue", Runs::sync, {}, "none", false, ""},
    {"clear_media_queue", Runs::sync, {}, "none", false, ""},
    {"update_watched_folders", Runs::sync, {{"folders", "WatchedFolder[]"}}, "null", true, "each replaces the whole list with what the page hands over; the watched-folder poller picks the change up on its next pass."},
    {"get_history_entries", Runs::async, {{"cursor", "i64 | null"}, {"limit", "usize | null"}}, "PaginatedHistory", true, ""},
    {"toggle_history_entry_saved", Runs::async, {{"id", "i64"}}, "null", true, ""},
    {"get_audio_file_path", Runs::async, {{"file_name", "string"}}, "string", true, ""},
    {"delete_history_entry", Runs::async, {{"id", "i64"}}, "null", true, ""},
    {"retry_history_entry_transcription", Runs::async, {{"id", "i64"}}, "null", true, ""},
    {"transcribe_cancelled_take", Runs::async, {}, "null", true, "transcribes the take that was just cancelled and kept, and puts the words on the clipboard instead of pasting them."},
    {"update_history_limit", Runs::async, {{"limit", "usize"}}, "null", true, ""},
    {"update_recording_retention_period", Runs::async, {{"period", "string"}}, "null", true, ""},
    {"get_media_tools", Runs::sync, {}, "MediaTools", false, ""},
    {"transcribe_media", Runs::async, {{"source", "string"}}, "MediaTranscript", true, ""},
    {"cancel_media_transcription", Runs::sync, {}, "none", false, ""},
    {"save_transcript", Runs::sync, {{"path", "string"}, {"title", "string"}, {"text", "string"}, {"segments", "TimedSegment[]"}}, "null", true, "writes where the save panel pointed and nowhere else, in the format that the chosen file name's extension asks for."},
    // Settings import from other dictation apps
    {"preview_macwhisper_import", Runs::sync, {}, "ImportSummary", true, "what an import would add right now; `found` is false when MacWhisper was never set up here, and the page then shows nothing."},
    {"apply_macwhisper_import", Runs::sync, {}, "ImportSummary", true, "merges MacWhisper's setup into the settings; nothing already there changes, and running it twice adds nothing the second time."},
    {"import_superwhisper", Runs::sync, {{"path", "string | null"}}, "DictionaryImportSummary", true, ""},
    {"import_voiceink", Runs::sync, {{"path", "string"}}, "DictionaryImportSummary", true, ""},
  };
  return table;
}

// Links a command to the names of the managed states it works with. Both fields are views of
// string literals, so a row owns nothing and the whole table can be a compile-time constant.
struct StateRow {
  std::string_view command;
  // One or two names, filled from the front; an unused second slot is an empty view, which is how
  // managed_states_of counts. Making the array longer for a third state means changing that count
  // as well, or the third name would be cut off.
  std::array<std::string_view, 2> states;
};

// Named constants make a misspelled state in the rows below a compile error. The command names
// there have no such protection, being plain literals.
constexpr std::string_view kModels = "modelManager", kTranscription = "transcriptionManager",
                           kHistory = "historyManager", kJournal = "journal";

// Only commands with at least one state are listed; for others, such as is_recording,
// managed_states_of returns an empty span. The names must match those in rows() exactly, since
// nothing here compares the two tables: after a rename in only one of them, the command would
// silently appear to have no states. A command should have a single row, because the search stops
// at the first match.
constexpr StateRow kStateRows[] = {
    {"get_available_models", {kModels}},
    {"get_model_info", {kModels}},
    {"download_model", {kModels}},
    {"cancel_download", {kModels}},
    {"rescan_local_models", {kModels}},
    {"delete_model", {kModels, kTranscription}},
    {"set_active_model", {kModels, kTranscription}},
    {"get_transcription_model_status", {kTranscription}},
    {"is_model_loading", {kTranscription}},
    {"get_model_load_status", {kTranscription}},
    {"unload_model_manually", {kTranscription}},
    {"get_history_entries", {kHistory}},
    {"toggle_history_entry_saved", {kHistory}},
    {"get_audio_file_path", {kHistory}},
    {"delete_history_entry", {kHistory}},
    {"update_history_limit", {kHistory}},
    {"update_recording_retention_period", {kHistory}},
    {"retry_history_entry_transcription", {kHistory, kTranscription}},
    {"transcribe_cancelled_take", {kHistory, kTranscription}},
    {"list_interrupted_dictations", {kJournal}},
    {"discard_interrupted_dictation", {kJournal}},
};

// Pairs the name of an event with the name of its payload type. The payload type must not be
// empty, as metadata_json reads its first character to form the event's key. The two names are
// written out separately and neither is derived from the other, so a rename has to touch both.
constexpr TypedEvent kTypedEvents[] = {
    {"history-update-payload", "HistoryUpdatePayload"},
    {"stream-text-event", "StreamTextEvent"},
    {"stream-phase-event", "StreamPhaseEvent"},
    {"media-transcription-progress", "MediaTranscriptionProgress"},
    {"media-queue-changed", "MediaQueueChanged"},
};

// Unwraps a parsed type notation. The notations passed here are literals from this source, never
// outside input, so a parse error is a programming mistake and becomes a logic_error carrying the
// parser's message. It passes through describe_commands and metadata_json uncaught: one bad
// notation means no description at all, not a list with a gap.
TypeDescription parse_or_throw(std::string_view notation) {
  auto t = parse_type_notation(notation);
  if (!t) throw std::logic_error(t.error());
  return std::move(*t);
}

}  // namespace

// The span looks straight into the static table, in table order, and copies nothing.
std::span<const CommandRow> command_rows() { return rows(); }

// Finds a row by its exact, case-sensitive snake_case name; the camelCase form from the metadata
// does not match. Returns null for an unknown name, so the caller has to check before using the
// row. The pointer refers to the table itself and must not be deleted.
const CommandRow* find_command(std::string_view name) {
  // Built on the first lookup and only read afterwards, so concurrent lookups need no lock.
  // Building it calls rows(), which completes the table first; the table is therefore also
  // destroyed after the index that points into it.
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandRow*> m;
    // emplace keeps the entry already there, so with a duplicate name the earlier row would be
    // found, while command_rows and describe_commands would still show both. Taking r by reference
    // matters: the address of a loop copy would be useless after the pass.
    for (const auto& r : rows()) m.emplace(r.name, &r);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Returns the state names of a command, for example modelManager and transcriptionManager for
// delete_model. An empty span means that the command has no row in kStateRows, which is also the
// answer for a name that is no command at all; find_command tells the two apart.
std::span<const std::string_view> managed_states_of(std::string_view command) {
  // A linear scan is enough for so short a table. r has to stay a reference, since the returned
  // span points into its array and a copy would be gone on return.
  for (const auto& r : kStateRows) {
    if (r.command != command) continue;
    // The first slot is taken as filled without a check. For download_model the second is empty,
    // so n is 1; for delete_model it holds a name, so n is 2.
    std::size_t n = r.states[1].empty() ? 1 : 2;
    return std::span<const std::string_view>(r.states.data(), n);
  }
  return {};
}

std::span<const TypedEvent> typed_events() { return kTypedEvents; }

// Turns a snake_case name into camelCase by dropping the underscores and raising the character
// after each: "get_app_dir_path" gives "getAppDirPath". Characters that follow no underscore are
// copied unchanged, capitals included, so a name already in camelCase comes out as it went in.
// Empty input gives an empty string.
std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      // While nothing has been written yet, an underscore does not raise the next character, so
      // "_foo" gives "foo" and not "Foo". Repeated underscores act as one, "a__b" giving "aB", and
      // a trailing one just disappears.
      upper = !out.empty();
      continue;
    }
    // toupper is undefined for negative values other than EOF, and char may be signed, hence the
    // cast to unsigned char first. A digit after an underscore is kept as it is.
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    // Cleared after every written character, so that only the first one after an underscore is
    // raised.
    upper = false;
  }
  return out;
}

// Builds the structured form of the whole table, one description per row in the same order. Names
// and docs are copied into strings and the notations parsed anew on every call, so a caller that
// needs the result repeatedly does better to keep it. Throws std::logic_error when a notation does
// not parse.
std::vector<CommandDescription> describe_commands() {
  std::vector<CommandDescription> out;
  out.reserve(rows().size());
  for (const auto& r : rows()) {
    CommandDescription d;
    d.name = std::string(r.name);
    d.asynchronous = r.runs == Runs::async;
    // Parameters keep their snake_case names and their order here; the camelCase key is added only
    // in metadata_json.
    for (const auto& p : r.parameters) d.parameters.push_back({std::string(p.name), parse_or_throw(p.type)});
    // The "none" marker must not reach the parser, so for those rows d.result keeps its default
    // value and only result_kind says that there is no result.
    if (r.result != "none") d.result = parse_or_throw(r.result);
    // The failure flag is tested first and wins over the result text. is_recording ("bool", cannot
    // fail) becomes value, stop_media_queue ("none", cannot fail) becomes none, and download_model
    // ("null", can fail) becomes value_or_error with null as its value type. A row with "none"
    // that can fail would also become value_or_error, but with a type that was never parsed.
    d.result_kind = r.fails ? CommandDescription::ResultKind::value_or_error
                    : r.result == "none" ? CommandDescription::ResultKind::none
                                         : CommandDescription::ResultKind::value;
    d.doc = std::string(r.doc);
    out.push_back(std::move(d));
  }
  return out;
}

// Assembles the commands, events and types into one document. Arrays are filled in table order and
// the object keys are written in a fixed order, so unchanged tables give the commands and events
// in the same sequence each time. Everything is built anew on each call, and a std::logic_error
// from a bad notation passes through.
OrderedJson metadata_json() {
  OrderedJson commands = OrderedJson::array();
  // The temporary vector lives until the loop ends, so the references to d and its parameters hold
  // throughout the body.
  for (const auto& d : describe_commands()) {
    // Starts as an explicit array so that a command without parameters, such as is_recording,
    // still carries a parameter list, an empty one.
    OrderedJson params = OrderedJson::array();
    // Both spellings are written: for set_selected_microphone the name is "device_name" and the
    // key "deviceName".
    for (const auto& p : d.parameters)
      params.push_back(OrderedJson{{"name", p.name}, {"key", camel_case(p.name)}, {"type", to_json(p.type)}});
    OrderedJson result;
    // The shape of the result depends on its kind: none carries no type, value adds one, and
    // value_or_error adds an error type as well. There is no default branch, so a new kind needs
    // its own case here, or result would stay as it was constructed.
    switch (d.result_kind) {
      case CommandDescription::ResultKind::none: result = OrderedJson{{"kind", "none"}}; break;
      case CommandDescription::ResultKind::value: result = OrderedJson{{"kind", "value"}, {"type", to_json(d.result)}}; break;
      case CommandDescription::ResultKind::value_or_error:
        // The table has no column for an error type: every command that can fail reports its error
        // as a string, and the notation is parsed here so that it has the same JSON form as the
        // other types.
        result = OrderedJson{{"kind", "value_or_error"}, {"type", to_json(d.result)}, {"error", to_json(parse_or_throw("string"))}};
        break;
    }
    // name is the table's snake_case name, the one find_command accepts, and method its camelCase
    // form, as with "is_laptop" and "isLaptop". params and result are made afresh in each pass, so
    // they can be moved from here.
    commands.push_back(OrderedJson{{"name", d.name},
                                   {"method", camel_case(d.name)},
                                   {"asynchronous", d.asynchronous},
                                   {"parameters", std::move(params)},
                                   {"result", std::move(result)},
                                   {"doc", d.doc}});
  }
  OrderedJson events = OrderedJson::array();
  for (const auto& e : typed_events()) {
    // The key is the payload type with its first letter lowered: "MediaQueueChanged" gives
    // "mediaQueueChanged". camel_case alone would not do this, since it leaves a leading capital
    // alone; with type names free of underscores, as all the present ones are, it then changes
    // nothing further. An empty type name is not allowed, because the first character is read
    // without a check.
    std::string key = camel_case(std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(e.payload_type[0])))) +
                                 std::string(e.payload_type.substr(1)));
    events.push_back(OrderedJson{{"name", e.name}, {"payload", e.payload_type}, {"key", key}});
  }
  // The types come from the registry in its own JSON form and are added unchanged, next to the two
  // arrays built above.
  return OrderedJson{{"commands", std::move(commands)}, {"events", std::move(events)}, {"types", ipc_types().to_json()}};
}

}  // namespace vorsaline::ipc
