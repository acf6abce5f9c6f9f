// The settings window opened on General against the mock core, with the settings, models and
// devices of the test's choosing, and a few ways to reach its rows.
import { sample } from "./mock-core.mjs";
import { state } from "./harness.mjs";
import { defaults, settingsWindow } from "./settings-window.mjs";

const binding = (id, chord) => ({ id, name: id, description: id, default_binding: chord, current_binding: chord });
export const generalSettings = (fields = {}) => ({
  ...defaults(), keyboard_implementation: "global_shortcuts", overlay_style: "live", overlay_position: "bottom",
  overlay_recording_color: "blue", overlay_recording_custom_color: null, silence_stop_ms: 0, switch_model_target: null,
  shortcut_activation: "hold_or_toggle", selected_language: "auto", dictation_wraps: [], dictation_wraps_enabled: true,
  selected_microphone: "Default", selected_channel: null, selected_output_device: "Default", audio_feedback: true,
  audio_feedback_volume: 0.5, sound_theme: "marimba", transcribe_cancelled_takes: true, mute_while_recording: false,
  bindings: Object.fromEntries(["transcribe", "undo", "switch_model", "flip_stamp"].map((id) => [id, binding(id, id === "transcribe" ? "ctrl+space" : "")])),
  ...fields,
});
export const model = (id, fields = {}) => ({
  ...sample({ reference: "ModelInfo" }), id, name: `${id} model`, description: "", is_downloaded: true, is_custom: false,
  supported_languages: ["en"], supports_language_selection: true, supports_language_detection: false, supports_translation: false, ...fields,
});

/** The settings window on General, with the core answering as given. */
export async function generalWindow({ settings = generalSettings(), models = [], current = "", channels = 1, microphones = [], answers = {}, prepare } = {}) {
  const ok = (value = null) => () => ({ ok: true, value });
  state.mock.answer("get_default_settings", ok(generalSettings()));
  state.mock.answer("get_available_models", ok(models));
  state.mock.answer("get_current_model", ok(current));
  state.mock.answer("get_microphone_channels", ok(channels));
  state.mock.answer("get_available_microphones", ok(microphones));
  for (const [command, answer] of Object.entries(answers)) state.mock.answer(command, answer);
  const page = await settingsWindow({ settings, prepare });
  await page.setViewportSize({ width: 1100, height: 720 });
  await page.locator('.sidebar-item[data-section="general"]').click();
  await page.locator(".general-section").waitFor();
  return page;
}

// The row whose title is exactly the text.
const exactly = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`);
export const row = (page, title) => page.locator(".setting-row").filter({ has: page.locator(".setting-title", { hasText: exactly(title) }) }).first();
export const options = (page) => page.locator(".popup-option-label").allTextContents();
export async function choose(page, title, label) {
  await row(page, title).locator(".dropdown-button, .select-button").first().click();
  await page.locator(".popup-option", { hasText: label }).first().click();
}
export const shownIn = (page, title) => row(page, title).locator(".dropdown-value, .select-value").first().textContent();

