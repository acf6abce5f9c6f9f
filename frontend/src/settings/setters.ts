// Which core command writes each settings field, and how the page's value is sent. Fields not
// listed here are written by their own operations (bindings, the selected model, providers).
import type { AppSettings } from "../generated/bindings.ts";

export type SettingField = keyof AppSettings & string;
export type Setter = { command: string; send?: (value: unknown) => unknown };

// Fields whose command is change_<field>_setting and which send the value as it is.
const byRule: SettingField[] = [
  "audio_feedback", "audio_feedback_volume", "sound_theme", "start_hidden", "show_whats_new_on_update",
  "whats_new_last_seen_version", "shortcut_activation", "transcription_mode", "hold_threshold_ms",
  "translate_to_english", "selected_language", "overlay_position", "debug_mode", "learn_words_from_corrections",
  "spoken_commands", "command_mode", "command_mode_wake_phrase", "command_mode_target", "dictation_wraps_enabled",
  "word_correction_threshold", "paste_delay_ms", "paste_delay_after_ms", "reliable_paste", "paste_method",
  "typing_tool", "external_script_path", "clipboard_handling", "auto_submit", "auto_submit_key",
  "post_process_enabled", "language_follows_keyboard", "post_process_field_context", "mute_while_recording",
  "overlay_show_timer", "transcribe_cancelled_takes", "overlay_recording_color", "overlay_recording_custom_color",
  "overlay_show_microphone", "overlay_show_model", "append_trailing_space", "app_language", "theme",
  "experimental_enabled", "lazy_stream_close", "overlay_style", "vad_enabled", "filler_word_removal_enabled",
  "show_tray_icon", "transcribe_accelerator", "ort_accelerator",
];

const emptyForNull = (value: unknown) => value ?? "";
const deviceName = (value: unknown) => (value === "Default" || value === null || value === undefined ? "default" : value);

const ownCommands: Partial<Record<SettingField, Setter>> = {
  switch_model_target: { command: "change_switch_model_target_setting", send: emptyForNull },
  always_on_microphone: { command: "update_microphone_mode" },
  autostart_enabled: { command: "change_autostart_setting" },
  update_checks_enabled: { command: "change_update_checks_setting" },
  selected_microphone: { command: "set_selected_microphone", send: deviceName },
  selected_channel: { command: "set_selected_channel" },
  clamshell_microphone: { command: "set_clamshell_microphone", send: deviceName },
  selected_output_device: { command: "set_selected_output_device", send: deviceName },
  recording_retention_period: { command: "update_recording_retention_period" },
  custom_words: { command: "update_custom_words" },
  word_replacements: { command: "update_word_replacements" },
  voice_snippets: { command: "update_voice_snippets" },
  dictation_wraps: { command: "update_dictation_wraps" },
  app_rules: { command: "update_app_rules" },
  watched_folders: { command: "update_watched_folders" },
  history_limit: { command: "update_history_limit" },
  post_process_selected_prompt_id: { command: "set_post_process_selected_prompt" },
  log_level: { command: "set_log_level" },
  transcribe_gpu_device: { command: "change_transcribe_gpu_device" },
  extra_recording_buffer_ms: { command: "change_extra_recording_buffer_setting" },
  silence_stop_ms: { command: "change_silence_stop_setting" },
  vad_backend: { command: "change_vad_backend_setting" },
};

export const SETTER_COMMANDS: Partial<Record<SettingField, Setter>> = {
  ...Object.fromEntries(byRule.map((field) => [field, { command: `change_${field}_setting` }])),
  ...ownCommands,
};

/** The command that writes a field, or undefined when none does. */
export function setterOf(field: SettingField): string | undefined {
  return SETTER_COMMANDS[field]?.command;
}
