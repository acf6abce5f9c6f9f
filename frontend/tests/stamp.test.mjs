// The dictation stamp editor and the custom recording colour in the settings window against the
// mock core: what each field stores, the limits, token insertion, adding and removing entries, a
// build without the preview, and the colour written after the last pick.
import { test } from "node:test";
import assert from "node:assert/strict";
import { state, until } from "./harness.mjs";
import { generalSettings, generalWindow, row } from "./general-window.mjs";

const wrap = (fields = {}) => ({ enabled: true, before: "", after: "", min_words: 5, min_characters: 0, min_seconds: 0, apps_mode: "any", apps: [], ...fields });
const saves = () => state.mock.callsOf("update_dictation_wraps").map((a) => a.wraps);
const entry = (page, n = 1) => page.locator(`.wrap-entry[data-entry="${n}"]`);

test("numbers, apps and the check box store what the editor holds them to, the whole list at a time", async () => {
  const page = await generalWindow({ settings: generalSettings({ dictation_wraps: [wrap(), { before: "kept" }] }) });
  const minWords = entry(page).locator(".wrap-count", { hasText: "Minimum words" }).locator("input");
  for (const [typed, want] of [["abc", 0], ["250000", 100000], ["2.7", 2], [" 42 ", 42], ["-3", 0]]) {
    await minWords.fill(typed);
    await minWords.press("Tab");
    await until(() => saves().at(-1)?.[0].min_words === want, `${typed} stored as ${want}`);
    assert.equal(await minWords.inputValue(), String(want));
    // Tab went on to the next field, which keeps the focus through the save.
    await until(() => entry(page).locator(".wrap-count", { hasText: "Minimum characters" }).locator("input")
      .evaluate((field) => document.activeElement === field), `${typed}: the focus on the next field`);
  }
  // The second entry was read without most fields: it is saved completed with the defaults.
  assert.deepEqual(saves().at(-1)[1], wrap({ before: "kept", min_words: 0 }));
  const count = saves().length;

  await entry(page).locator(".dropdown-button").click();
  await page.locator(".popup-option", { hasText: "Only these apps" }).click();
  await until(() => saves().length === count + 1, "the mode saved at once");
  assert.equal(saves().at(-1)[0].apps_mode, "only");
  const apps = Array.from({ length: 51 }, (_, i) => ` app${i} `).join(",") + ", ,";
  const field = entry(page).locator(".wrap-apps input");
  await field.fill(apps);
  assert.equal(await field.inputValue(), apps);
  await field.press("Tab");
  await until(() => saves().length === count + 2, "the apps saved on leaving");
  assert.deepEqual(saves().at(-1)[0].apps, Array.from({ length: 50 }, (_, i) => `app${i}`));

  // Leaving a field that did not change saves nothing.
  await field.focus();
  await field.press("Tab");
  await entry(page).locator("input[type=checkbox]").uncheck();
  await until(() => saves().length === count + 3, "the check box saved at once");
  assert.equal(saves().at(-1)[0].enabled, false);
  assert.equal(await entry(page).locator("input[type=checkbox]").getAttribute("aria-label"), "Use entry 1");
});

test("a token goes where the caret was, within 2000 characters, and the focus stays in the text", async () => {
  const long = "a".repeat(1999);
  const page = await generalWindow({ settings: generalSettings({ dictation_wraps: [wrap({ before: long })] }) });
  const before = entry(page).locator("textarea").first();
  const after = entry(page).locator("textarea").nth(1);
  await before.focus();
  await before.evaluate((area) => area.setSelectionRange(5, 5));
  assert.equal(await entry(page).locator(".wrap-tokens button").first().getAttribute("title"), "{start}");
  await entry(page).locator(".wrap-tokens button", { hasText: "Start Time" }).click();
  await until(() => saves().length === 1, "the insertion saved");
  const saved = saves()[0][0].before;
  assert.equal(saved.length, 2000);
  assert.equal(saved.slice(0, 12), "aaaaa{start}");
  await until(() => before.evaluate((area) => document.activeElement === area && area.selectionStart === 12), "the caret after the token");

  // The After text had the focus last: the next token goes there, replacing its selection.
  await after.fill("from here to there");
  await after.evaluate((area) => area.setSelectionRange(5, 12));
  await entry(page).locator(".wrap-tokens button", { hasText: "Word Count" }).click();
  await until(() => saves().at(-1)?.[0].after === "from {words} there", "the selection replaced");
  await until(() => after.evaluate((area) => document.activeElement === area), "the focus back in After");
});

test("entries: add, the suggested one, at most twenty, remove; every control waits while the list is saved", async () => {
  let release;
  const page = await generalWindow({
    settings: generalSettings({ dictation_wraps: Array.from({ length: 19 }, (_, i) => wrap({ before: `e${i}` })) }),
    answers: { update_dictation_wraps: () => new Promise((r) => (release = () => r({ ok: true, value: null }))) },
  });
  const add = row(page, "Text before and after").locator("button", { hasText: "Add Suggested" });
  await add.click();
  await until(() => saves().length === 1, "the suggested entry saved");
  const suggested = saves()[0][19];
  assert.deepEqual(suggested, wrap({ before: "==== Dictated by voice: started {start} ====\n", after: "\n==== Dictated by voice: stopped {end} ====",
    min_words: 0, min_seconds: 15 }));
  // While the save runs, nothing can be changed.
  assert.equal(await add.isDisabled(), true);
  assert.equal(await entry(page, 1).locator("textarea").first().isDisabled(), true);
  release();
  await until(() => entry(page, 20).count().then((n) => n === 1), "the twentieth entry");
  assert.equal(await add.isDisabled(), true);
  assert.equal(await row(page, "Text before and after").locator("button", { hasText: /^Add$/ }).isDisabled(), true);

  await entry(page, 2).locator("button[aria-label='Remove entry 2']").click();
  await until(() => saves().length === 2, "the removal saved");
  release();
  assert.equal(saves()[1].length, 19);
  assert.equal(saves()[1][1].before, "e2");
});

test("without a preview in this build the entry says so", async () => {
  state.mock.available.delete("preview_dictation_wrap");
  const page = await generalWindow({ settings: generalSettings({ dictation_wraps: [wrap()] }) });
  assert.match(await entry(page).locator(".wrap-block").last().textContent(), /PreviewNot available in this build yet/);
});

test("a custom colour is written 250 ms after the last pick, and at once when the section goes away first", async () => {
  const page = await generalWindow({ settings: generalSettings({ overlay_recording_color: "custom", overlay_recording_custom_color: null }) });
  const swatch = row(page, "Recording color").locator("input[type=color]");
  assert.equal(await swatch.inputValue(), "#1253b5");
  assert.equal(await swatch.getAttribute("aria-label"), "Custom color");
  for (const colour of ["#111111", "#222222", "#333333"]) await swatch.fill(colour);
  assert.equal(await swatch.inputValue(), "#333333");
  assert.deepEqual(state.mock.callsOf("change_overlay_recording_custom_color_setting"), []);
  await until(() => state.mock.callsOf("change_overlay_recording_custom_color_setting").length === 1, "the write after the picks");
  assert.deepEqual(state.mock.callsOf("change_overlay_recording_custom_color_setting"), [{ color: "#333333" }]);

  await swatch.fill("#abcdef");
  await page.locator('.sidebar-item[data-section="about"]').click();
  await until(() => state.mock.callsOf("change_overlay_recording_custom_color_setting").length === 2, "the pick written on leaving");
  assert.deepEqual(state.mock.callsOf("change_overlay_recording_custom_color_setting")[1], { color: "#abcdef" });
});
