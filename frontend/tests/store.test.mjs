// The settings store on a page of the settings window's grant, against the mock core: what a
// write sends, and what is left in the page copy when writes of one field overlap and fail.
import { test } from "node:test";
import assert from "node:assert/strict";
import { logged, open, state, until } from "./harness.mjs";
import { defaults } from "./settings-window.mjs";

// A blank page with a fresh store holding the settings.
async function storePage(settings = defaults()) {
  state.mock.answer("get_app_settings", () => ({ ok: true, value: settings }));
  const page = await open("main", "/__test__/blank.html");
  await page.evaluate(async () => {
    window.store = new (await import("/src/settings/store.ts")).SettingsStore();
    await window.store.refreshSettings();
  });
  return page;
}

test("overlapping writes of one field: a failure never undoes a newer choice, and refused writes leave the stored value", async () => {
  // Two writes of the theme start from "system", "light" first; then each is answered in turn.
  const cases = [
    { order: [["light", false], ["dark", true]], want: "dark" },
    { order: [["dark", true], ["light", false]], want: "dark" },
    { order: [["light", true], ["dark", false]], want: "light" },
    { order: [["dark", false], ["light", true]], want: "light", between: "light" },
    { order: [["light", false], ["dark", false]], want: "system", between: "dark" },
    { order: [["dark", false], ["light", false]], want: "system", between: "light" },
  ];
  for (const c of cases) {
    const held = {};
    state.mock.answer("change_theme_setting", ({ theme }) => new Promise((r) => (held[theme] = r)));
    const page = await storePage();
    const theme = () => page.evaluate(() => window.store.getSetting("theme"));
    await page.evaluate(() => {
      window.writes = [window.store.updateSetting("theme", "light"), window.store.updateSetting("theme", "dark")];
    });
    await until(() => held.light && held.dark, "both writes to reach the core");
    assert.equal(await theme(), "dark");
    const [[first, firstOk], [second, secondOk]] = c.order;
    held[first](firstOk ? { ok: true, value: null } : { ok: false, error: `${first} refused` });
    await page.evaluate((i) => window.writes[i], first === "light" ? 0 : 1);
    if (c.between) assert.equal(await theme(), c.between, `${JSON.stringify(c.order)} after the first answer`);
    held[second](secondOk ? { ok: true, value: null } : { ok: false, error: `${second} refused` });
    await page.evaluate(() => Promise.all(window.writes));
    assert.equal(await theme(), c.want, JSON.stringify(c.order));
    assert.equal(await page.evaluate(() => window.store.isUpdating("theme")), false);
    await page.close();
    state.mock.pages.clear();
  }
});

test("a write changes the copy at once and sends the core's form of the value; a field without a setter only changes the copy", async () => {
  state.mock.answer("set_selected_microphone", () => ({ ok: true, value: null }));
  const page = await storePage();
  const seen = await page.evaluate(() => {
    const write = window.store.updateSetting("selected_microphone", "Default");
    const now = window.store.getSetting("selected_microphone");
    return write.then(() => [now, window.store.getSetting("selected_microphone")]);
  });
  assert.deepEqual(seen, ["Default", "Default"]);
  assert.deepEqual(state.mock.callsOf("set_selected_microphone"), [{ deviceName: "default" }]);

  const before = state.mock.calls.length;
  await page.evaluate(() => window.store.updateSetting("model_unload_timeout", "never"));
  assert.equal(await page.evaluate(() => window.store.getSetting("model_unload_timeout")), "never");
  assert.equal(state.mock.calls.length, before);
  assert.equal(logged("No handler for setting: model_unload_timeout").length, 1);
});
