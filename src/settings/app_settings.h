#pragma once
// The settings record: every preference, every list the person keeps, and the few markers the
// program keeps for itself. A plain value; every reader holds its own copy. Its one field table
// (declared order, stored names, doc comments) drives reading, writing and its type description.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/base/record_codec.h"
#include "src/settings/choices.h"
#include "src/settings/records.h"

namespace vorsaline::settings {

inline constexpr std::uint32_t current_settings_schema_version = 5;

// Members in declared order; initialisers are the constant defaults. The tables (bindings,
// providers, prompts, key and model maps), the language and the seen version are filled by
// get_default_settings().
struct AppSettings {
  std::uint32_t settings_schema_version = current_settings_schema_version;
  BindingMap bindings;
  ShortcutActivation shortcut_activation = ShortcutActivation::hold_or_toggle;
  std::uint64_t hold_threshold_ms = 300;
  bool audio_feedback = false;
  float audio_feedback_volume = 1.0f;
  SoundTheme sound_theme = SoundTheme::marimba;
  bool start_hidden = false;
  bool autostart_enabled = false;
  bool update_checks_enabled = false;
  bool show_whats_new_on_update = true;
  std::string whats_new_last_seen_version;
  std::string selected_model;
  bool onboarding_completed = false;
  bool always_on_microphone = false;
  std::optional<std::string> selected_microphone;
  std::optional<std::uint16_t> selected_channel;
  std::optional<std::string> clamshell_microphone;
  std::optional<std::string> selected_output_device;
  bool translate_to_english = false;
  std::string selected_language = "auto";
  bool language_follows_keyboard = false;
  OverlayPosition overlay_position = OverlayPosition::near_text;
  bool debug_mode = false;
  LogLevel log_level = LogLevel::debug;
  std::vector<std::string> custom_words;
  std::vector<WordReplacement> word_replacements;
  bool technical_words_enabled = true;
  std::vector<VoiceSnippet> voice_snippets;
  std::vector<DictationWrap> dictation_wraps;
  bool dictation_wraps_enabled = true;
  bool learn_words_from_corrections = true;
  bool spoken_commands = true;
  bool command_mode = false;
  std::string command_mode_wake_phrase;
  std::string command_mode_target;
  std::vector<LearnedWord> learned_words;
  std::vector<std::string> learned_words_declined;
  std::vector<WatchedFolder> watched_folders;
  std::vector<AppRule> app_rules;
  ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::min5;
  double word_correction_threshold = 0.18;
  std::uint64_t history_limit = 5;
  RecordingRetentionPeriod recording_retention_period = RecordingRetentionPeriod::months3;
  PasteMethod paste_method = PasteMethod::ctrl_v;
  ClipboardHandling clipboard_handling = ClipboardHandling::dont_modify;
  bool auto_submit = false;
  AutoSubmitKey auto_submit_key = AutoSubmitKey::enter;
  bool post_process_enabled = true;
  std::string post_process_provider_id = "apple_intelligence";
  std::vector<PostProcessProvider> post_process_providers;
  SecretMap post_process_api_keys;
  ModelMap post_process_models;
  std::vector<LLMPrompt> post_process_prompts;
  TranscriptionMode transcription_mode = TranscriptionMode::local;
  std::string transcription_provider_id = "openai";
  std::vector<TranscriptionProvider> transcription_providers;
  SecretMap transcription_api_keys;
  ModelMap transcription_models;
  std::optional<std::string> switch_model_target;
  std::optional<std::string> post_process_selected_prompt_id = std::string("builtin_smart_dictation");
  bool post_process_field_context = false;
  bool mute_while_recording = false;
  bool append_trailing_space = false;
  std::string app_language;
  Theme theme = Theme::system;
  bool experimental_enabled = false;
  bool lazy_stream_close = false;
  KeyboardImplementation keyboard_implementation = KeyboardImplementation::keffa_keys;
  bool show_tray_icon = true;
  std::uint64_t paste_delay_ms = 60;
  std::uint64_t paste_delay_after_ms = 60;
  bool reliable_paste = true;
  TypingTool typing_tool = TypingTool::auto_;
  std::optional<std::string> external_script_path;
  bool filler_word_removal_enabled = true;
  std::optional<std::vector<std::string>> custom_filler_words;
  TranscribeAcceleratorSetting transcribe_accelerator = TranscribeAcceleratorSetting::auto_;
  OrtAcceleratorSetting ort_accelerator = OrtAcceleratorSetting::auto_;
  std::optional<std::string> transcribe_gpu_device;
  std::uint64_t extra_recording_buffer_ms = 0;
  std::uint32_t silence_stop_ms = 0;
  bool vad_enabled = true;
  VadBackend vad_backend = VadBackend::silero;
  OverlayStyle overlay_style = OverlayStyle::live;
  bool overlay_show_timer = true;
  OverlayRecordingColor overlay_recording_color = OverlayRecordingColor::blue;
  std::string overlay_recording_custom_color = "#1253b5";
  bool overlay_show_microphone = true;
  bool overlay_show_model = true;
  bool transcribe_cancelled_takes = true;

  bool operator==(const AppSettings&) const = default;
};

const codec::RecordTable<AppSettings>& record_table(std::type_identity<AppSettings>);

// The record of a first run: every default, with fresh tables and the locale's language.
AppSettings get_default_settings();

// The seven default bindings, in the order of the bindings table.
std::vector<ShortcutBinding> default_bindings();

// Reads the record from a JSON object (by member name; unknown members are ignored, missing ones
// take their defaults, except that bindings become empty and the selected prompt not set) or from
// a JSON array of the fields in declared order.
Result<AppSettings> app_settings_from_value(const Json& value);

// Reads one stored member into the record; a name that no field has changes nothing.
Status read_app_settings_field(AppSettings& settings, std::string_view name, const Json& value);

// The record as a JSON object with its members in ascending name order, for the settings store.
// The key maps are written as they are; blanking them for the file is the store's step.
Json app_settings_to_value(const AppSettings& settings);

// The record as JSON text for the settings window: every field, in declared order.
std::string serialize_app_settings(const AppSettings& settings);

// Registers the record (and every type it refers to) under AppSettings, once per collection.
codec::TypeExpr describe_app_settings(codec::TypeCollection& types);

// The record for a debug dump or a log: declared order, every non-empty API key shown as
// "[REDACTED]".
std::string debug_text(const AppSettings& settings);

}  // namespace vorsaline::settings
