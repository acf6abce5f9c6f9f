// The shortcut row against the mock core, both recorders: the chord a key sequence stores, repeats,
// a chord the core refuses, leaving without a chord (a click away, the window losing the focus,
// the row going away), the Enter that starts recording, and a start the core refuses.
import { test } from "node:test";
import assert from "node:assert/strict";
import { open, state, until } from "./harness.mjs";
import { defaults } from "./settings-window.mjs";

const binding = (id, chord) => ({ id, name: `${id} name`, description: `${id} description`, default_binding: "alt+space", current_binding: chord });
const ok = (value = null) => () => ({ ok: true, value });

// A fixture page with shortcut rows for the ids, the core refusing the chords in `refused`.
async function shortcutPage({ implementation = "global_shortcuts", ids = ["transcribe"], refused = {}, start } = {}) {
  const settings = {
    ...defaults(), keyboard_implementation: implementation,
    bindings: { transcribe: binding("transcribe", "ctrl+space"), undo: binding("undo", "") },
  };
  state.mock.answer("get_app_settings", () => ({ ok: true, value: settings }));
  state.mock.answer("change_binding", ({ id, binding: chord }) =>
    refused[chord] ? { ok: true, value: { success: false, binding: null, error: refused[chord] } }
      : { ok: true, value: { success: true, binding: binding(id, chord), error: null } });
  for (const command of ["suspend_all_bindings", "resume_all_bindings", "stop_keffa_keys_recording"]) state.mock.answer(command, ok());
  state.mock.answer("start_keffa_keys_recording", start ?? ok());
  const page = await open("main", "/__test__/fixture.html");
  await page.setViewportSize({ width: 680, height: 570 });
  await page.evaluate(async (i) => (await import("/tests/general-fixture.tsx")).mount("shortcut", { ids: i }), ids);
  await page.locator(".shortcut-pill").first().waitFor();
  return page;
}

const pill = (page, n = 0) => page.locator(".shortcut-pill").nth(n);
const writes = () => state.mock.callsOf("change_binding").map((a) => a.binding);
const count = (command) => state.mock.callsOf(command).length;
const notices = (page) => page.locator(".notice-title").allTextContents();
// Ends a case of a table: its page and the calls it made.
const fresh = async (page) => {
  await page.close();
  state.mock.pages.clear();
  state.mock.calls = [];
};

test("the page recorder stores the chord of the keys pressed, modifiers first, whatever the release order", async () => {
  const cases = [
    { down: ["Control", "Shift", "k"], up: ["k", "Shift", "Control"], want: "ctrl+shift+k", shown: "Ctrl + Shift + K" },
    { down: ["Control", "Shift", "k"], up: ["Control", "k", "Shift"], want: "ctrl+shift+k", shown: "Ctrl + Shift + K" },
    { down: ["Control", "Shift", "k"], up: ["Shift", "Control", "k"], want: "ctrl+shift+k", shown: "Ctrl + Shift + K" },
    { down: ["k", "Meta"], up: ["k", "Meta"], want: "super+k", shown: "Super K" },
    // A held key repeats; pressing the same key again while another is held records it once.
    { down: ["Alt", "F5", "F5", "F5"], up: ["F5", "Alt"], want: "alt+f5", shown: "Alt + F5" },
    { down: ["Shift", "x"], up: ["x"], again: ["x"], thenUp: ["x", "Shift"], want: "shift+x", shown: "Shift X" },
  ];
  for (const c of cases) {
    const page = await shortcutPage();
    await pill(page).click();
    assert.equal(await pill(page).textContent(), "Press keys...");
    assert.equal(count("suspend_all_bindings"), 1);
    for (const key of c.down) await page.keyboard.down(key);
    for (const key of c.up) await page.keyboard.up(key);
    for (const key of c.again ?? []) await page.keyboard.down(key);
    for (const key of c.thenUp ?? []) await page.keyboard.up(key);
    await until(() => count("resume_all_bindings") === 1, `${c.want}: the bindings resumed`);
    assert.deepEqual(writes(), [c.want], c.want);
    assert.deepEqual(state.mock.callsOf("change_binding")[0], { id: "transcribe", binding: c.want });
    assert.equal(await pill(page).textContent(), c.shown);
    await fresh(page);
  }
});

test("a refused chord says why and puts the chord from before back, in both recorders", async () => {
  for (const implementation of ["global_shortcuts", "keffa_keys"]) {
    const page = await shortcutPage({ implementation, refused: { "ctrl+q": "Ctrl+Q is taken by the desktop" } });
    await pill(page).click();
    await until(() => page.locator(".shortcut-pill[data-recording]").count().then((n) => n === 1), "recording");
    if (implementation === "global_shortcuts") await page.keyboard.press("Control+q");
    else {
      await state.mock.send("keffa-keys-event", { modifiers: ["ctrl"], key: null, is_key_down: true, hotkey_string: "ctrl" });
      await state.mock.send("keffa-keys-event", { modifiers: ["ctrl"], key: "q", is_key_down: true, hotkey_string: "ctrl+q" });
      assert.equal(await pill(page).textContent(), "Ctrl Q");
      await state.mock.send("keffa-keys-event", { modifiers: ["ctrl"], key: "q", is_key_down: false, hotkey_string: "ctrl+q" });
    }
    await until(() => writes().length === 2, `${implementation}: the prior chord written again`);
    assert.deepEqual(writes(), ["ctrl+q", "ctrl+space"], implementation);
    await until(() => notices(page).then((n) => n.includes("Failed to set shortcut: Ctrl+Q is taken by the desktop")), "the notice");
    assert.equal(await pill(page).textContent(), "Ctrl + Space");
    assert.equal(await page.locator(".shortcut-pill[data-recording]").count(), 0);
    await fresh(page);
  }
});

test("leaving the page recorder without a chord restores the chord and resumes the bindings", async () => {
  const ways = {
    "a click away": (page) => page.click("#elsewhere"),
    "the window losing the focus": (page) => page.evaluate(() => window.dispatchEvent(new Event("blur"))),
    "the row going away": (page) => page.evaluate(async () => (await import("/tests/general-fixture.tsx")).unmount()),
  };
  for (const [way, leave] of Object.entries(ways)) {
    const page = await shortcutPage();
    await pill(page).click();
    // A click on the pill itself while editing changes nothing.
    await pill(page).click();
    assert.equal(count("suspend_all_bindings"), 1, way);
    await page.keyboard.down("Control");
    await leave(page);
    await until(() => count("resume_all_bindings") === 1, `${way}: the bindings resumed`);
    assert.deepEqual(writes(), ["ctrl+space"], way);
    await page.keyboard.up("Control");
    if (way !== "the row going away") {
      assert.equal(await pill(page).textContent(), "Ctrl + Space", way);
      // Keys after leaving are not recorded any more.
      await page.keyboard.press("x");
      await page.waitForTimeout(50);
      assert.deepEqual(writes(), ["ctrl+space"], way);
    }
    await fresh(page);
  }
});

test("Enter on a pill starts recording and its release never becomes the chord, in either recorder", async () => {
  for (const implementation of ["global_shortcuts", "keffa_keys"]) {
    const page = await shortcutPage({ implementation });
    await pill(page).focus();
    assert.equal(await pill(page).evaluate((p) => p.matches(":focus-visible")), true);
    await page.keyboard.press("Enter");
    await until(() => page.locator(".shortcut-pill[data-recording]").count().then((n) => n === 1), `${implementation}: recording`);
    if (implementation === "keffa_keys") {
      assert.deepEqual(state.mock.callsOf("start_keffa_keys_recording"), [{ bindingId: "transcribe" }]);
      // The core hears the release of the Enter that was pressed before its capture began.
      await state.mock.send("keffa-keys-event", { modifiers: [], key: "enter", is_key_down: false, hotkey_string: "enter" });
    }
    await page.waitForTimeout(50);
    assert.deepEqual(writes(), [], implementation);
    assert.equal(await pill(page).textContent(), "Press keys...", implementation);
    if (implementation === "global_shortcuts") await page.keyboard.press("F9");
    else {
      await state.mock.send("keffa-keys-event", { modifiers: [], key: "f9", is_key_down: true, hotkey_string: "f9" });
      await state.mock.send("keffa-keys-event", { modifiers: [], key: "f9", is_key_down: false, hotkey_string: "f9" });
    }
    await until(() => writes().length === 1, `${implementation}: the chord`);
    assert.deepEqual(writes(), ["f9"], implementation);
    await fresh(page);
  }
});

test("the core recorder commits the full chord at the key's release and a bare modifier when all are released", async () => {
  const ev = (modifiers, key, down, chord) => ({ modifiers, key, is_key_down: down, hotkey_string: chord });
  const cases = [
    {
      what: "Control, Shift, K released K first",
      events: [ev(["ctrl"], null, true, "ctrl"), ev(["ctrl", "shift"], null, true, "ctrl+shift"), ev(["ctrl", "shift"], "k", true, "ctrl+shift+k"),
        ev(["ctrl", "shift"], "k", false, "ctrl+shift+k")],
      want: "ctrl+shift+k",
    },
    {
      what: "Control, Shift, K released Shift first",
      events: [ev(["ctrl"], null, true, "ctrl"), ev(["ctrl", "shift"], null, true, "ctrl+shift"), ev(["ctrl", "shift"], "k", true, "ctrl+shift+k"),
        ev(["ctrl"], null, false, "ctrl"), ev(["ctrl"], "k", false, "ctrl+k")],
      want: "ctrl+shift+k",
    },
    { what: "the right Alt alone", events: [ev(["option"], null, true, "option_right"), ev([], null, false, "")], want: "option_right" },
    {
      what: "Alt, Space, Space released with Alt held",
      events: [ev(["option"], null, true, "option"), ev(["option"], "space", true, "option+space"), ev(["option"], "space", false, "option+space")],
      want: "option+space",
    },
  ];
  for (const c of cases) {
    const page = await shortcutPage({ implementation: "keffa_keys" });
    await pill(page).click();
    await until(() => page.locator(".shortcut-pill[data-recording]").count().then((n) => n === 1), `${c.what}: recording`);
    for (const e of c.events) await state.mock.send("keffa-keys-event", e);
    await until(() => count("stop_keffa_keys_recording") === 1, `${c.what}: capture stopped`);
    assert.deepEqual(writes(), [c.want], c.what);
    // Events after the commit change nothing.
    await state.mock.send("keffa-keys-event", ev([], "x", true, "x"));
    await state.mock.send("keffa-keys-event", ev([], "x", false, "x"));
    assert.deepEqual(writes(), [c.want], c.what);
    assert.equal(count("suspend_all_bindings") + count("resume_all_bindings"), 0);
    await fresh(page);
  }
});

test("the core recorder: a refused start stays idle with the core's reason; a click away or the row going away stops the capture", async () => {
  let page = await shortcutPage({ implementation: "keffa_keys", start: () => ({ ok: false, error: "Already recording" }) });
  await pill(page).click();
  await until(() => notices(page).then((n) => n.includes("Failed to set shortcut: Already recording")), "the refusal");
  assert.equal(await page.locator(".shortcut-pill[data-recording]").count(), 0);
  assert.equal(await pill(page).textContent(), "Ctrl + Space");
  await fresh(page);

  // The undo row has no chord: it offers to set one.
  page = await shortcutPage({ implementation: "keffa_keys", ids: ["transcribe", "undo"] });
  assert.equal(await pill(page, 1).textContent(), "Set Shortcut");
  assert.equal(await pill(page, 1).getAttribute("data-empty"), "");
  await pill(page).click();
  await until(() => page.locator(".shortcut-pill[data-recording]").count().then((n) => n === 1), "recording");
  await state.mock.send("keffa-keys-event", { modifiers: ["ctrl"], key: null, is_key_down: true, hotkey_string: "ctrl" });
  await page.click("#elsewhere");
  await until(() => count("stop_keffa_keys_recording") === 1, "capture stopped");
  assert.deepEqual(writes(), ["ctrl+space"]);
  assert.equal(await pill(page).textContent(), "Ctrl + Space");
  // A chord reported after the click away is not committed.
  await state.mock.send("keffa-keys-event", { modifiers: ["ctrl"], key: "j", is_key_down: false, hotkey_string: "ctrl+j" });

  await pill(page, 1).click();
  await until(() => page.locator(".shortcut-pill[data-recording]").count().then((n) => n === 1), "recording undo");
  await page.evaluate(async () => (await import("/tests/general-fixture.tsx")).unmount());
  await until(() => count("stop_keffa_keys_recording") === 2, "capture stopped with the row");
  assert.deepEqual(writes(), ["ctrl+space"]);
});

test("rows for a missing binding or an empty map, and the reset", async () => {
  let page = await shortcutPage({ ids: ["transcribe", "no_such_binding"] });
  const titles = await page.locator(".setting-title").allTextContents();
  assert.equal(titles[0], "Dictation shortcut");
  assert.equal(titles[1], "Vorsaline shortcuts");
  assert.equal(await page.locator(".shortcut-placeholder").textContent(), "No shortcuts configured");
  state.mock.answer("reset_binding", () => ({ ok: true, value: { success: true, binding: null, error: null } }));
  await page.locator(".reset-button").click();
  await until(() => state.mock.callsOf("reset_binding").length === 1, "the reset");
  assert.deepEqual(state.mock.callsOf("reset_binding"), [{ id: "transcribe" }]);
  await until(() => state.mock.callsOf("get_app_settings").length === 2, "the settings read again");
  await fresh(page);
});
