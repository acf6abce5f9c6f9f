// The General section in the settings window against the mock core: the shortcut card's rows,
// the model's language card, the recording bar, the sound card, a refused write put back, and the
// keyboard path through every row.
import { test } from "node:test";
import assert from "node:assert/strict";
import { state, until } from "./harness.mjs";
import { choose, generalSettings, generalWindow, model, options, row, shownIn } from "./general-window.mjs";

test("the shortcut card: behaviour, cancelled takes, silence stop with a stored odd value, and the rows' order", async () => {
  const page = await generalWindow({ settings: generalSettings({ silence_stop_ms: 2500 }) });
  const titles = await page.locator(".general-section .settings-group").first().locator(".setting-title").allTextContents();
  assert.deepEqual(titles, ["Dictation shortcut", "Shortcut behavior", "Keep the words of a cancelled take", "Stop after silence",
    "Undo shortcut", "Switch model shortcut", "Switch to"]);

  await row(page, "Shortcut behavior").locator(".dropdown-button").click();
  assert.deepEqual(await page.locator(".popup-option").allTextContents(), ["AutoHold to record or tap to toggle",
    "HoldRecords while you hold the shortcut", "ToggleTap the shortcut to start recording, tap again to stop"]);
  await page.locator(".popup-option", { hasText: "Records while" }).click();
  await until(() => state.mock.callsOf("change_shortcut_activation_setting").length === 1, "the activation write");
  assert.deepEqual(state.mock.callsOf("change_shortcut_activation_setting"), [{ activation: "push_to_talk" }]);

  await row(page, "Stop after silence").locator(".dropdown-button").click();
  assert.deepEqual(await options(page), ["Off", "1 second", "1.5 seconds", "2 seconds", "2.5 seconds", "3 seconds"]);
  await page.locator(".popup-option", { hasText: "1.5 seconds" }).click();
  await until(() => state.mock.callsOf("change_silence_stop_setting").length === 1, "the silence write");
  assert.deepEqual(state.mock.callsOf("change_silence_stop_setting"), [{ ms: 1500 }]);
  // With 1.5 s stored the odd value is no longer offered; reset writes the default.
  assert.equal(await shownIn(page, "Stop after silence"), "1.5 seconds");
  await row(page, "Stop after silence").locator(".reset-button").click();
  await until(() => state.mock.callsOf("change_silence_stop_setting").length === 2, "the reset");
  assert.deepEqual(state.mock.callsOf("change_silence_stop_setting")[1], { ms: 0 });
  assert.equal(await shownIn(page, "Stop after silence"), "Off");

  await row(page, "Keep the words of a cancelled take").locator("input").uncheck({ force: true });
  await until(() => state.mock.callsOf("change_transcribe_cancelled_takes_setting").length === 1, "the flag write");
  assert.deepEqual(state.mock.callsOf("change_transcribe_cancelled_takes_setting"), [{ enabled: false }]);
});

test("switch targets come from the engine state; a stored target no longer offered shows the first choice and is kept", async () => {
  const option = (key, label, is_default) => ({ key, label, engine: { kind: "local", model_id: key }, group: "", mark_id: key, is_default, is_active: is_default });
  let engines = [option("local:a", "Model A", true), option("local:b", "Model B", false)];
  const page = await generalWindow({
    settings: generalSettings({ switch_model_target: "local:gone" }),
    answers: { get_engine_state: () => ({ ok: true, value: { active: engines[0], default: engines[0], switched: false, options: engines } }) },
  });
  await until(async () => (await shownIn(page, "Switch to")) === "First other model", "the first choice shown");
  assert.deepEqual(state.mock.callsOf("change_switch_model_target_setting"), []);
  await row(page, "Switch to").locator(".dropdown-button").click();
  assert.deepEqual(await options(page), ["First other model", "Model B"]);
  await page.locator(".popup-option", { hasText: "Model B" }).click();
  await until(() => state.mock.callsOf("change_switch_model_target_setting").length === 1, "the target write");
  assert.deepEqual(state.mock.callsOf("change_switch_model_target_setting"), [{ key: "local:b" }]);
  engines = [...engines, option("local:c", "Model C", false)];
  await state.mock.send("engine-changed", null);
  await row(page, "Switch to").locator(".dropdown-button").click();
  await until(async () => (await options(page)).length === 3, "the list read again");
  await page.locator(".popup-option", { hasText: "First other model" }).click();
  await until(() => state.mock.callsOf("change_switch_model_target_setting").length === 2, "the second write");
  assert.deepEqual(state.mock.callsOf("change_switch_model_target_setting")[1], { key: "" });
});

test("the model's card: language choices by what the model knows, the effective choice, search, keyboard language and translation", async () => {
  const cases = [
    { what: "an English-only model without detection and a stored fr", model: model("en-only"), stored: "fr",
      shown: "English", choices: ["English"], keyboard: false },
    { what: "a model of Chinese in two tags", model: model("zh", { supported_languages: ["zh", "zh-TW"], supports_language_selection: false }),
      stored: "zh-Hant", shown: "Chinese (Traditional)", choices: ["Chinese (Simplified)", "Chinese (Traditional)"], keyboard: false },
    { what: "a detecting model on auto", model: model("multi", { supported_languages: ["en", "de", "fr"], supports_language_detection: true }),
      stored: "auto", shown: "Auto Detect", choices: ["Auto Detect", "English", "German", "French"], keyboard: true },
  ];
  for (const c of cases) {
    const page = await generalWindow({ settings: generalSettings({ selected_language: c.stored }), models: [c.model], current: c.model.id });
    const card = page.locator(".settings-group", { hasText: `${c.model.name} settings` });
    await card.waitFor();
    assert.equal(await shownIn(page, "Language"), c.shown, c.what);
    assert.equal(await row(page, "Match keyboard language").count(), c.keyboard ? 1 : 0, c.what);
    await row(page, "Language").locator(".select-button").click();
    assert.deepEqual(await options(page), c.choices, c.what);
    assert.equal(await page.locator(".popup-option[aria-selected='true']").textContent(), c.shown, c.what);
    await page.keyboard.press("Escape");
    await page.close();
    state.mock.pages.clear();
  }

  const multi = model("multi", { supported_languages: ["en", "de", "fr"], supports_language_detection: true, supports_translation: true });
  const page = await generalWindow({ models: [multi], current: "multi" });
  await row(page, "Language").locator(".select-button").click();
  await page.keyboard.type("GER");
  assert.deepEqual(await options(page), ["German"]);
  await page.keyboard.press("Enter");
  await until(() => state.mock.callsOf("change_selected_language_setting").length === 1, "the language write");
  assert.deepEqual(state.mock.callsOf("change_selected_language_setting"), [{ language: "de" }]);
  // Away from Auto the keyboard's language has no say.
  assert.equal(await row(page, "Match keyboard language").count(), 0);
  await row(page, "Language").locator(".select-button").click();
  await page.keyboard.type("xyz");
  assert.equal(await page.locator(".popup-empty").textContent(), "No languages found");
  await page.keyboard.press("Escape");
  await row(page, "Language").locator(".reset-button").click();
  await until(() => state.mock.callsOf("change_selected_language_setting").length === 2, "the reset");
  assert.deepEqual(state.mock.callsOf("change_selected_language_setting")[1], { language: "auto" });
  assert.equal(await row(page, "Translate to English").count(), 1);
});

test("no model card for a model that neither chooses a language nor translates", async () => {
  const page = await generalWindow({ models: [model("plain", { supports_language_selection: false })], current: "plain" });
  await page.waitForTimeout(100);
  assert.equal(await page.locator(".settings-group", { hasText: "plain model settings" }).count(), 0);
});

test("the recording bar: only the overlay row with None; near the text field offered; a refused write is put back", async () => {
  const page = await generalWindow({
    answers: { change_overlay_position_setting: () => ({ ok: false, error: "The overlay cannot move now" }) },
  });
  const card = page.locator(".settings-group", { hasText: "Recording bar" });
  assert.deepEqual(await card.locator(".setting-title").allTextContents(),
    ["Overlay", "Overlay position", "Recording color", "Recording timer", "Microphone name", "Model name"]);
  await row(page, "Overlay position").locator(".dropdown-button").click();
  assert.deepEqual(await options(page), ["Near Text Field", "Bottom", "Top"]);
  await page.locator(".popup-option", { hasText: "Top" }).click();
  await until(() => page.locator(".notice-title").allTextContents().then((n) => n.includes("The overlay cannot move now")), "the refusal");
  assert.equal(await shownIn(page, "Overlay position"), "Bottom");

  await choose(page, "Overlay", "None");
  await until(() => card.locator(".setting-title").count().then((n) => n === 1), "the other rows hidden");
  assert.deepEqual(state.mock.callsOf("change_overlay_style_setting"), [{ style: "none" }]);
});

test("Tab crosses every row of the section with a focus ring, and a chord being recorded is not a window shortcut", async () => {
  state.mock.answer("change_binding", ({ id, binding }) => ({ ok: true, value: { success: true, binding: { id, name: id, description: id, default_binding: binding, current_binding: binding }, error: null } }));
  for (const command of ["suspend_all_bindings", "resume_all_bindings"]) state.mock.answer(command, () => ({ ok: true, value: null }));
  const page = await generalWindow({ settings: generalSettings({ dictation_wraps: [{ before: "x" }] }) });
  const rows = await page.locator(".general-section .setting-row").count();
  await page.locator('.sidebar-item[data-section="about"]').focus();
  const reached = new Set();
  for (let i = 0; i < rows * 4 + 40 && reached.size < rows; i++) {
    await page.keyboard.press("Tab");
    const at = await page.evaluate(() => {
      const el = document.activeElement;
      const all = [...document.querySelectorAll(".general-section .setting-row")];
      return { row: all.indexOf(el.closest(".setting-row")), ring: getComputedStyle(el).outlineStyle, inside: !!el.closest(".general-section") };
    });
    if (at.row >= 0) reached.add(at.row);
    if (at.inside && !(await page.evaluate(() => document.activeElement.type === "checkbox" && document.activeElement.closest(".switch"))))
      assert.notEqual(at.ring, "none", `a focus ring in row ${at.row}`);
  }
  assert.equal(reached.size, rows);

  // Recording the dictation key: Ctrl+3 is the chord, not the move to the third section.
  await page.locator(".shortcut-pill").first().click();
  await page.keyboard.press("Control+3");
  await until(() => state.mock.callsOf("change_binding").length === 1, "the chord");
  assert.deepEqual(state.mock.callsOf("change_binding"), [{ id: "transcribe", binding: "ctrl+3" }]);
  assert.equal(await page.locator(".layout").getAttribute("data-section"), "general");
});
