// The Replace section against the mock core: rules added, edited, removed, imported (too large,
// not text, counts) and exported; the technical-words switch's one call and its failure line; the
// voice snippets; and the keyboard path.
import { test } from "node:test";
import assert from "node:assert/strict";
import { state, until } from "./harness.mjs";
import { sectionWindow, tabWalk } from "./section-window.mjs";
import { defaults } from "./settings-window.mjs";

const rule = (from, to) => ({ from, to });
const okWrite = () => ({ ok: true, value: null });
const writes = () => state.mock.callsOf("update_word_replacements").map((c) => c.replacements);
const group = (page) => page.locator('[data-group="replacements"]');
const messages = (page) => group(page).locator(".replacements-messages p").allTextContents();

test("a pending rule: blanks only are not added, Escape drops it, a trailing blank is kept; edits and removals write the list", async () => {
  const page = await sectionWindow("replacements", {
    settings: { word_replacements: [rule("get hub", "GitHub"), rule("pie torch", "PyTorch")] },
    answers: { update_word_replacements: okWrite },
  });
  const add = group(page).getByRole("button", { name: "+ Add" });
  await add.click();
  assert.equal(await page.evaluate(() => document.activeElement.placeholder), "Heard");
  assert.equal(await add.isDisabled(), true);
  await page.keyboard.type("   ");
  await page.keyboard.press("Enter");
  await add.click();
  await page.keyboard.type("nothing");
  await page.keyboard.press("Escape");
  assert.equal(await group(page).locator(".replacement-row[data-pending]").count(), 0);
  await add.click();
  await page.keyboard.type("kuber netties ");
  await page.keyboard.press("Tab");
  await page.keyboard.type("Kubernetes");
  await page.keyboard.press("Enter");
  await until(() => writes().length === 1, "the added rule");
  assert.deepEqual(writes()[0], [rule("get hub", "GitHub"), rule("pie torch", "PyTorch"), rule("kuber netties ", "Kubernetes")]);

  const stored = group(page).locator(".replacement-row:not([data-pending])");
  await stored.first().locator("input").first().focus();
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.waitForTimeout(50);
  assert.equal(writes().length, 1, "leaving an unchanged rule writes nothing");
  await stored.nth(1).locator("input").nth(1).fill("PyTorch 2");
  await stored.nth(1).locator("input").nth(1).blur();
  await until(() => writes().length === 2, "the edit");
  assert.deepEqual(writes()[1][1], rule("pie torch", "PyTorch 2"));
  await group(page).getByRole("button", { name: "Remove get hub" }).click();
  await until(() => writes().length === 3, "the removal");
  assert.deepEqual(writes()[2].map((r) => r.from), ["pie torch", "kuber netties "]);
});

test("import and export: each answer's lines, the refresh only when something was added, Export off for an empty list", async () => {
  const imports = [
    { answer: { ok: false, error: "too_large" }, lines: ["This file is too big to be a list of replacements."] },
    { answer: { ok: false, error: "not_text" }, lines: ["This file isn't text. Choose a CSV file, one rule per row."] },
    { answer: { ok: false, error: "Permission denied" }, lines: ["Couldn't read that file."] },
    { answer: { ok: true, value: { added: 0, already_here: 4, skipped: 0 } }, lines: ["Added 0 rules from the file.", "4 were already in the list and kept as they are."], refresh: false },
    { answer: { ok: true, value: { added: 1, already_here: 1, skipped: 0 } }, lines: ["Added 1 rule from the file.", "1 was already in the list and kept as it is."], refresh: true },
    { answer: { ok: true, value: { added: 3, already_here: 0, skipped: 2 } }, lines: ["Added 3 rules from the file."], refresh: true },
  ];
  let next = 0;
  let list = [];
  const page = await sectionWindow("replacements", {
    settings: { word_replacements: [] },
    answers: {
      "shell:dialog_open": () => ({ ok: true, value: "/home/ann/rules.csv" }),
      "shell:dialog_save": () => ({ ok: true, value: "/home/ann/out.csv" }),
      import_replacements: () => imports[next].answer,
      export_replacements: () => ({ ok: true, value: list.length }),
    },
  });
  state.mock.answer("get_app_settings", () => ({ ok: true, value: { ...defaults(), word_replacements: list } }));
  const exportButton = group(page).getByRole("button", { name: "Export…" });
  assert.equal(await exportButton.isDisabled(), true);
  for (; next < imports.length; next++) {
    const c = imports[next];
    const reads = state.mock.callsOf("get_app_settings").length;
    if (c.refresh) list = [...list, rule(`r${next}`, "x")];
    await group(page).getByRole("button", { name: "Import…" }).click();
    await until(async () => JSON.stringify(await messages(page)) === JSON.stringify(c.lines), `the lines of case ${next}`);
    assert.equal(state.mock.callsOf("get_app_settings").length > reads, Boolean(c.refresh), `the refresh of case ${next}`);
  }
  assert.deepEqual(state.mock.callsOf("shell:dialog_open")[0].filters, [{ name: "CSV", extensions: ["csv", "txt"] }]);
  list = [rule("a", "b"), rule("c", "d"), rule("e", "f")];
  await state.mock.send("settings-changed", { setting: "word_replacements" });
  await until(async () => !(await exportButton.isDisabled()), "Export on");
  await exportButton.click();
  await until(async () => JSON.stringify(await messages(page)) === JSON.stringify(["Saved 3 rules to the file."]), "the export line");
  assert.equal(state.mock.callsOf("shell:dialog_save")[0].defaultPath, "Vorsaline replacements.csv");
  assert.deepEqual(state.mock.callsOf("export_replacements"), [{ path: "/home/ann/out.csv" }]);
  state.mock.answer("export_replacements", () => ({ ok: false, error: "EACCES" }));
  await exportButton.click();
  await until(async () => JSON.stringify(await messages(page)) === JSON.stringify(["Couldn't save the file in that folder."]), "the failed export");
  state.mock.answer("shell:dialog_save", () => ({ ok: true, value: null }));
  await exportButton.click();
  await until(async () => (await messages(page)).length === 0, "a cancel clears the lines");
  assert.equal(state.mock.callsOf("export_replacements").length, 2);
});

test("technical words: two quick clicks make one call; a refusal leaves the switch and shows the line", async () => {
  let release;
  const page = await sectionWindow("replacements", {
    settings: { technical_words_enabled: false },
    answers: { change_technical_words_enabled_setting: () => new Promise((r) => (release = r)) },
  });
  const toggle = page.locator('.replacements-section input[role="switch"]');
  await toggle.click({ force: true });
  await page.evaluate(() => document.querySelector('.replacements-section input[role="switch"]').click());
  await page.waitForTimeout(50);
  assert.equal(state.mock.callsOf("change_technical_words_enabled_setting").length, 1);
  release({ ok: false, error: "settings store is read-only" });
  await until(async () => (await page.locator(".replacements-alert").count()) === 1, "the failure line");
  assert.equal(await page.locator(".replacements-alert").textContent(), "Could not save the setting. Try again.");
  assert.equal(await toggle.isChecked(), false);
});

test("voice snippets: Enter keeps a new line, leaving the text commits, a blank trigger adds nothing", async () => {
  const page = await sectionWindow("replacements", {
    settings: { voice_snippets: [{ trigger: "my address", text: "1 Main St" }] },
    answers: { update_voice_snippets: okWrite },
  });
  const snippets = page.locator(".settings-group", { hasText: "Voice snippets" });
  await snippets.getByRole("button", { name: "+ Add" }).click();
  await page.keyboard.type("sign off");
  await page.keyboard.press("Tab");
  await page.keyboard.type("Best,");
  await page.keyboard.press("Enter");
  await page.keyboard.type("Ann");
  await page.keyboard.press("Tab");
  await until(() => state.mock.callsOf("update_voice_snippets").length === 1, "the snippet");
  assert.deepEqual(state.mock.callsOf("update_voice_snippets")[0].snippets[1], { trigger: "sign off", text: "Best,\nAnn" });
  await snippets.getByRole("button", { name: "+ Add" }).click();
  await page.keyboard.press("Tab");
  await page.keyboard.type("no trigger");
  await page.keyboard.press("Tab");
  await page.waitForTimeout(50);
  assert.equal(state.mock.callsOf("update_voice_snippets").length, 1);
});

test("without bodies for the list and switch commands each group says so and its controls stay disabled", async () => {
  for (const command of ["update_word_replacements", "update_voice_snippets", "change_technical_words_enabled_setting"]) state.mock.available.delete(command);
  const page = await sectionWindow("replacements", {
    settings: { word_replacements: [rule("get hub", "GitHub")], voice_snippets: [{ trigger: "my address", text: "1 Main St" }] },
  });
  const snippets = page.locator(".settings-group", { hasText: "Voice snippets" });
  const technical = page.locator(".settings-group", { hasText: "Technical words" });
  for (const [what, g] of [["rules", group(page)], ["snippets", snippets], ["technical words", technical]]) {
    assert.equal(await g.locator(".setting-note").textContent(), "Not available in this build yet", what);
    const controls = g.locator("button:not(.info-icon), input, textarea");
    for (let i = 0; i < await controls.count(); i++) assert.equal(await controls.nth(i).isDisabled(), true, `${what} control ${i}`);
  }
});

test("Tab reaches every field and button of rules and snippets with a focus ring, and passing through writes nothing", async () => {
  const page = await sectionWindow("replacements", {
    settings: { word_replacements: [rule("get hub", "GitHub"), rule("pie torch", "PyTorch")], voice_snippets: [{ trigger: "my address", text: "1 Main St" }] },
    answers: { update_word_replacements: okWrite, update_voice_snippets: okWrite, change_technical_words_enabled_setting: okWrite },
  });
  const walk = await tabWalk(page, "replacements", ".replacements-section");
  assert.ok(walk.count >= 14, `controls: ${walk.count}`);
  assert.deepEqual(walk.missed, []);
  assert.deepEqual(walk.unringed, []);
  assert.deepEqual(writes(), []);
  assert.deepEqual(state.mock.callsOf("update_voice_snippets"), []);
});
