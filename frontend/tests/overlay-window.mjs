// Opens the overlay page as one of its two windows against the mock core, with the settings, the
// engine and the microphones of the test's choosing, and drives it with the core's events.
import { sample } from "./mock-core.mjs";
import { open, state, until } from "./harness.mjs";

export const binding = (id, current) => ({ id, name: id, description: "", default_binding: current, current_binding: current });

export const overlaySettings = (change = {}) => ({
  ...sample({ reference: "AppSettings" }),
  app_language: "en", theme: "system",
  bindings: { transcribe: binding("transcribe", "alt") },
  overlay_position: "near_text", overlay_recording_color: "blue", overlay_recording_custom_color: null,
  overlay_show_timer: true, overlay_show_microphone: true, overlay_show_model: true,
  selected_microphone: "Studio Mic", dictation_wraps: [{ enabled: true, before: "— ", after: "" }],
  learned_words: [],
  ...change,
});

export const engineState = (label = "Parakeet V3", markId = "parakeet") => {
  const active = { key: `local:${markId}`, engine: "Parakeet", label, group: "local", mark_id: markId, is_default: true, is_active: true };
  return { active, default: active, switched: false, options: [active] };
};

// Every command of the overlay answers as a core with a body would, unless the test says otherwise.
export function answerOverlayCommands({ settings = overlaySettings(), engine = engineState(), recording = null,
  microphones = [{ index: "0", name: "Studio Mic", is_default: true }], override = "auto", wouldApply = true } = {}) {
  const ok = (value) => () => ({ ok: true, value });
  state.mock.answer("get_app_settings", () => ({ ok: true, value: typeof settings === "function" ? settings() : settings }));
  state.mock.answer("get_engine_state", ok(engine));
  state.mock.answer("get_recording_microphone", ok(recording));
  state.mock.answer("get_available_microphones", ok(microphones));
  state.mock.answer("stamp_override", ok(override));
  state.mock.answer("stamp_would_apply", ok(wouldApply));
  for (const command of ["overlay_card_rect", "overlay_drag_begin", "open_microphone_menu", "open_engine_menu",
    "open_settings_from_hud", "cancel_operation", "transcribe_cancelled_take"])
    state.mock.answer(command, ok(null));
  state.mock.answer("flip_stamp_for_this_take", ok("skip"));
}

/** Opens the window `label` (answers set beforehand); reduced motion unless asked otherwise. */
export async function overlayWindow(label = "recording_overlay", { prepare, motion = false } = {}) {
  const page = await open(label, "/src/overlay/index.html", async (p) => {
    if (!motion) await p.emulateMedia({ reducedMotion: "reduce" });
    // Counts the page's calls and the answers it got, so a test knows when a sequence has ended.
    await p.addInitScript(() => {
      const channel = window.webkit.messageHandlers.vorsaline;
      const post = channel.postMessage;
      const calls = (window.__calls = { posted: 0, answered: 0 });
      channel.postMessage = (text) => {
        calls.posted++;
        post(text);
      };
      let reply;
      Object.defineProperty(window, "__vorsalineReply", {
        get: () => (message) => {
          calls.answered++;
          reply(message);
        },
        set: (handler) => (reply = handler),
      });
    });
    if (prepare) await prepare(p);
  });
  await page.locator(".card").waitFor({ state: "attached" });
  return page;
}

/** Waits until every call the page made has its answer. */
export async function settled(page) {
  await until(() => page.evaluate(() => window.__calls.posted === window.__calls.answered), "the page's calls answered");
}

/** Sends show-overlay to every open window and waits until each has ended its show sequence. */
export async function show(overlayState, labels = [...state.mock.pages.keys()]) {
  await state.mock.send("show-overlay", overlayState, labels);
  for (const label of labels) {
    const page = state.mock.pages.get(label);
    await settled(page);
    await page.locator(`.card[data-state="${overlayState}"][data-visible="true"]`).waitFor({ state: "attached" });
  }
}
