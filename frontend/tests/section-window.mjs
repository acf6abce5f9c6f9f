// The settings window opened on one section against the mock core, with the page's clipboard
// and the shell's dialogs recorded, and the entries and files the History and Files tests share.
import { state } from "./harness.mjs";
import { defaults, settingsWindow } from "./settings-window.mjs";

const ok = (value = null) => () => ({ ok: true, value });

/** The settings window on a section; `answers` set commands (and "shell:..." facilities). */
export async function sectionWindow(id, { settings = {}, answers = {}, size = { width: 1100, height: 720 }, prepare } = {}) {
  state.mock.answer("get_default_settings", ok(defaults()));
  state.mock.answer("get_available_models", ok([]));
  state.mock.answer("get_current_model", ok(""));
  for (const [command, answer] of Object.entries(answers)) state.mock.answer(command, answer);
  const page = await settingsWindow({
    settings: { ...defaults(), ...settings },
    prepare: async (p) => {
      await p.addInitScript(() => {
        window.__copied = [];
        Object.defineProperty(navigator, "clipboard", { value: { writeText: async (text) => void window.__copied.push(text) } });
      });
      if (prepare) await prepare(p);
    },
  });
  await page.setViewportSize(size);
  await page.locator(`.sidebar-item[data-section="${id}"]`).click();
  await page.locator(`[data-section-view="${id}"]`).waitFor();
  return page;
}

export const copied = (page) => page.evaluate(() => window.__copied);

/** A take as the core hands it over. */
export const take = (id, fields = {}) => ({
  id, file_name: `vorsaline-${id}.wav`, timestamp: 1760000000 + id * 60, saved: false, title: "", transcription_text: `Take number ${id}`,
  post_processed_text: null, post_process_prompt: null, post_process_requested: false, cancelled: false, target_app_name: null, duration_ms: null, ...fields,
});

/** The core's history: pages of `limit` below the cursor, newest first. */
export function historyOf(entries) {
  const newestFirst = [...entries].sort((a, b) => b.id - a.id);
  return ({ cursor, limit }) => {
    const below = newestFirst.filter((e) => cursor === null || cursor === undefined || e.id < cursor);
    return { ok: true, value: { entries: below.slice(0, limit ?? 30), has_more: below.length > (limit ?? 30) } };
  };
}

/** A mono 16-bit WAV of a tone, as bytes for a page to play. */
export function wavBytes(seconds = 1, rate = 8000) {
  const samples = Math.round(seconds * rate);
  const data = Buffer.alloc(44 + samples * 2);
  data.write("RIFF", 0);
  data.writeUInt32LE(36 + samples * 2, 4);
  data.write("WAVEfmt ", 8);
  data.writeUInt32LE(16, 16);
  data.writeUInt16LE(1, 20);
  data.writeUInt16LE(1, 22);
  data.writeUInt32LE(rate, 24);
  data.writeUInt32LE(rate * 2, 28);
  data.writeUInt16LE(2, 32);
  data.writeUInt16LE(16, 34);
  data.write("data", 36);
  data.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(8000 * Math.sin(i / 4)), 44 + i * 2);
  return [...data];
}

/** Presses Tab from the section's sidebar entry until every enabled control inside `scope` was
 *  reached or the presses run out; answers the controls never reached and those reached without a
 *  focus ring, by a short description. A switch draws its ring on the track beside its checkbox. */
export async function tabWalk(page, id, scope) {
  const count = await page.evaluate((scope) => {
    const all = [...document.querySelector(scope).querySelectorAll(
      "button:not([disabled]), input:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1'])")]
      .filter((el) => el.getClientRects().length > 0);
    all.forEach((el, i) => (el.dataset.tabMark = String(i)));
    return all.length;
  }, scope);
  await page.locator(`.sidebar-item[data-section="${id}"]`).focus();
  const reached = new Set();
  const unringed = [];
  for (let i = 0; i < count * 3 + 20 && reached.size < count; i++) {
    await page.keyboard.press("Tab");
    const at = await page.evaluate(() => {
      const el = document.activeElement;
      const drawn = el.type === "checkbox" && el.closest(".switch") ? el.nextElementSibling : el;
      return { mark: el.dataset.tabMark ?? null, ring: getComputedStyle(drawn).outlineStyle,
        what: `${el.tagName.toLowerCase()} ${el.getAttribute("aria-label") ?? el.textContent.trim().slice(0, 30)}` };
    });
    if (at.mark === null) continue;
    reached.add(at.mark);
    if (at.ring === "none") unringed.push(at.what);
  }
  const missed = await page.evaluate((marks) => [...document.querySelectorAll("[data-tab-mark]")]
    .filter((el) => !marks.includes(el.dataset.tabMark))
    .map((el) => `${el.tagName.toLowerCase()} ${el.getAttribute("aria-label") ?? el.textContent.trim().slice(0, 30)}`), [...reached]);
  return { count, missed, unringed };
}
