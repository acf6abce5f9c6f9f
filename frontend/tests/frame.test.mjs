// The settings window's frame against the mock core: start, sidebar and chords, the core's
// navigation events, notices, the recovery card, the Secure Input banner, language and theme.
import { test } from "node:test";
import assert from "node:assert/strict";
import { sample } from "./mock-core.mjs";
import { logged, open, state, until } from "./harness.mjs";
import { defaults, settingsWindow } from "./settings-window.mjs";

const sidebar = (page) => page.locator(".sidebar-item").evaluateAll((items) => items.map((i) => i.dataset.section));
const current = (page) => page.locator(".layout").getAttribute("data-section");
const answerOk = (value = null) => () => ({ ok: true, value });

test("the window opens on Home with the visible sections, starts the key services once and hands over the menu", async () => {
  let release;
  const held = new Promise((r) => (release = r));
  state.mock.answer("get_app_settings", () => held.then(() => ({ ok: true, value: defaults() })));
  const page = await open("main", "/index.html");
  // Nothing is drawn until the first settings load has ended.
  await page.waitForTimeout(100);
  assert.equal(await page.locator("#app").innerHTML(), "");
  release();
  await page.locator(".layout").waitFor();

  assert.equal(await page.evaluate(() => document.documentElement.dataset.platform), "linux");
  assert.deepEqual(await sidebar(page), ["home", "general", "history", "models", "media", "replacements", "advanced", "postprocessing", "about"]);
  assert.equal(await page.locator('.sidebar-item[aria-current="page"]').getAttribute("data-section"), "home");
  assert.equal(await page.locator('[data-section-view="home"]').count(), 1);
  assert.equal(await page.title(), "Vorsaline");

  await until(() => state.mock.callsOf("get_available_output_devices").length === 1, "the device lists");
  assert.equal(state.mock.callsOf("initialize_key_injector").length, 1);
  assert.equal(state.mock.callsOf("initialize_shortcuts").length, 1);
  assert.equal(state.mock.callsOf("get_available_microphones").length, 1);

  await until(() => state.mock.emitted.length > 0, "the menu hand-over");
  const menu = state.mock.emitted.at(-1);
  assert.equal(menu.event, "app-menu-sections");
  assert.deepEqual(menu.payload.sections.map((s) => s.label), ["Home", "General", "History", "Models", "Files", "Replace", "Advanced", "Formatting", "About"]);
  assert.equal(Object.keys(menu.payload.strings).length, 23);
  assert.equal(menu.payload.strings.help_item, "Vorsaline Help");
  assert.equal(menu.payload.strings.check_updates, "Check for Updates…");

  // Moving about does not start the key services again.
  await page.locator('.sidebar-item[data-section="general"]').click();
  await page.locator('[data-section-view="general"]').waitFor();
  await page.waitForTimeout(100);
  assert.equal(state.mock.callsOf("initialize_shortcuts").length, 1);
});

test("number chords pick the n-th visible section; other modifiers do nothing", async () => {
  const cases = [
    { keys: "Control+3", settings: {}, want: "history" },
    { keys: "Meta+3", settings: {}, want: "history" },
    { keys: "Control+9", settings: {}, want: "about" },
    { keys: "Control+9", settings: { post_process_enabled: false }, want: "home" },
    { keys: "Control+8", settings: { post_process_enabled: false }, want: "about" },
    { keys: "Control+Alt+3", settings: {}, want: "home" },
    { keys: "Control+Shift+3", settings: {}, want: "home" },
    { keys: "3", settings: {}, want: "home" },
  ];
  for (const c of cases) {
    const page = await settingsWindow({ settings: { ...defaults(), ...c.settings } });
    await page.keyboard.press(c.keys);
    await page.waitForTimeout(50);
    assert.equal(await current(page), c.want, `${c.keys} ${JSON.stringify(c.settings)}`);
    await page.close();
    state.mock.pages.clear();
  }
});

test("Ctrl+K toggles the palette flag, menu-open-search opens it and a section chord closes it", async () => {
  const page = await settingsWindow();
  const open = () => page.locator(".layout").evaluate((l) => l.hasAttribute("data-palette-open"));
  await page.keyboard.press("Control+k");
  assert.equal(await open(), true);
  await page.keyboard.press("Control+K");
  assert.equal(await open(), false);
  await state.mock.send("menu-open-search", null);
  await state.mock.send("menu-open-search", null);
  assert.equal(await open(), true);
  await page.keyboard.press("Control+2");
  assert.equal(await open(), false);
  assert.equal(await current(page), "general");
});

test("Ctrl+Shift+D writes the opposite debug mode; leaving debug mode keeps the Debug view on screen", async () => {
  const settings = defaults();
  state.mock.answer("change_debug_mode_setting", ({ enabled }) => {
    settings.debug_mode = enabled;
    return { ok: true, value: null };
  });
  const page = await settingsWindow({ settings });
  await page.keyboard.press("Control+Shift+D");
  await page.locator('.sidebar-item[data-section="debug"]').waitFor();
  assert.deepEqual(state.mock.callsOf("change_debug_mode_setting"), [{ enabled: true }]);
  await page.keyboard.press("Control+9");
  assert.equal(await current(page), "debug");
  await page.keyboard.press("Control+Shift+d");
  await page.locator('.sidebar-item[data-section="debug"]').waitFor({ state: "detached" });
  assert.deepEqual(state.mock.callsOf("change_debug_mode_setting"), [{ enabled: true }, { enabled: false }]);
  assert.equal(await page.locator('[data-section-view="debug"]').count(), 1);
  // Formatting leaving the list re-sends the menu without it.
  await until(() => !state.mock.emitted.at(-1).payload.sections.some((s) => s.id === "debug"), "the menu without Debug");
});

test("menu-navigate opens a visible section and ignores anything else", async () => {
  const page = await settingsWindow();
  for (const [payload, want] of [["models", "models"], ["debug", "models"], ["no-such-section", "models"], [42, "models"], [null, "models"], ["about", "about"]]) {
    await state.mock.send("menu-navigate", payload);
    assert.equal(await current(page), want, JSON.stringify(payload));
  }
  assert.deepEqual(logged("Uncaught"), []);
});

test("settings-anchor scrolls to an element that appears within the looks and gives up on one that never does", async () => {
  const page = await settingsWindow({
    prepare: (p) => p.addInitScript(() => {
      window.looks = {};
      const byId = document.getElementById.bind(document);
      document.getElementById = (id) => ((window.looks[id] = (window.looks[id] ?? 0) + 1), byId(id));
    }),
  });
  await page.setViewportSize({ width: 680, height: 570 });
  // An element that the section draws a few frames late, below a tall block.
  await page.evaluate(() => {
    const view = document.querySelector(".section-view");
    const filler = document.createElement("div");
    filler.style.height = "2000px";
    view.append(filler);
    let frames = 5;
    const later = () => {
      if (--frames > 0) return requestAnimationFrame(later);
      const target = document.createElement("section");
      target.id = "this-dictation";
      target.textContent = "target";
      const below = document.createElement("div");
      below.style.height = "2000px";
      view.append(target, below);
    };
    requestAnimationFrame(later);
  });
  await state.mock.send("settings-anchor", "this-dictation");
  await page.waitForFunction(() => {
    const target = document.getElementById("this-dictation");
    const area = document.querySelector(".scroll-area").getBoundingClientRect();
    return target !== null && Math.abs(target.getBoundingClientRect().top - area.top) < 40;
  });
  await state.mock.send("settings-anchor", "never-there");
  await page.waitForTimeout(800);
  assert.equal(await page.evaluate(() => window.looks["never-there"]), 21);
  assert.deepEqual(logged("Uncaught"), []);
});

test("the Copy action of a rescue copies the event's text, or logs when the clipboard refuses", async () => {
  const page = await settingsWindow({
    prepare: (p) => p.addInitScript(() => {
      window.copied = [];
      Object.defineProperty(navigator, "clipboard", { value: { writeText: async (text) => {
        if (window.clipboardFails) throw new Error("clipboard gone");
        window.copied.push(text);
      } } });
    }),
  });
  await state.mock.send("paste-rescue", { text: "the rescued text", reason: "failed" });
  await page.locator(".notice-action", { hasText: "Copy" }).click();
  await page.locator(".notice-title", { hasText: "Copied" }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.copied), ["the rescued text"]);

  await page.evaluate(() => (window.clipboardFails = true));
  await state.mock.send("dictation-interrupted", { text: "caught", cause: "relaunch" });
  await page.locator(".notice", { hasText: "interrupted" }).locator(".notice-action").click();
  await until(() => logged("Interrupted dictation copy failed:").length === 1, "the copy failure");
  assert.equal(await page.locator(".notice-title", { hasText: /^Copied$/ }).count(), 1);
});

test("the recovery card offers each interrupted take, keeps or deletes it, and reports the core's refusals", async () => {
  let rows = [
    { id: "t1", started_at: 1700000000, stage: "transcribing", text: "Call the clinic", duration_ms: 3000, has_audio: true },
    { id: "t2", started_at: 1700000100, stage: "recording", text: null, duration_ms: 65000, has_audio: true },
    { id: "t3", started_at: 1700000200, stage: "recording", text: null, duration_ms: null, has_audio: false },
  ];
  state.mock.answer("list_interrupted_dictations", () => ({ ok: true, value: rows }));
  let release;
  state.mock.answer("recover_dictation", ({ id }) => new Promise((r) => (release = r)).then(() => {
    if (id === "t2") return { ok: false, error: "The recording could not be read" };
    rows = rows.filter((x) => x.id !== id);
    return { ok: true, value: sample({ reference: "HistoryEntry" }) };
  }));
  state.mock.answer("discard_interrupted_dictation", ({ id }) => {
    rows = rows.filter((x) => x.id !== id);
    return { ok: true, value: null };
  });
  const page = await settingsWindow();
  const card = page.locator(".recovery-card");
  await card.waitFor();
  assert.equal(await card.locator(".recovery-title").textContent(), "3 dictations were interrupted");
  assert.deepEqual(await card.locator(".recovery-text").allTextContents(),
    ["Call the clinic", "Recording of 1:05, not yet transcribed", "A recording that was not transcribed"]);
  assert.deepEqual(await card.locator(".recovery-actions .button:first-child").allTextContents(), ["Keep It", "Transcribe It", "Transcribe It"]);
  assert.equal(await card.getAttribute("data-warning-source"), "interrupted-dictations");
  assert.equal((await card.getAttribute("data-warning-subject")).split(" | ").length, 3);

  await card.locator('[data-id="t1"] .button', { hasText: "Keep It" }).click();
  await until(() => release !== undefined, "the recover call");
  assert.equal(await card.locator(".button:disabled").count(), 6);
  release();
  await page.locator(".notice-title", { hasText: "Saved to History and copied" }).waitFor();
  await card.locator('[data-id="t1"]').waitFor({ state: "detached" });
  assert.equal(await card.locator(".recovery-title").textContent(), "2 dictations were interrupted");

  release = undefined;
  await card.locator('[data-id="t2"] .button', { hasText: "Transcribe It" }).click();
  await until(() => release !== undefined, "the second recover call");
  release();
  await page.locator(".notice-title", { hasText: "The recording could not be read" }).waitFor();
  assert.equal(await card.locator('[data-id="t2"]').count(), 1);
  assert.equal(await card.locator(".button:disabled").count(), 0);

  await card.locator('[data-id="t3"] .button', { hasText: "Delete" }).click();
  await card.locator('[data-id="t3"]').waitFor({ state: "detached" });
  assert.equal(await card.locator(".recovery-title").textContent(), "One dictation was interrupted");
  assert.deepEqual(state.mock.callsOf("recover_dictation"), [{ id: "t1" }, { id: "t2" }]);
  assert.deepEqual(state.mock.callsOf("discard_interrupted_dictation"), [{ id: "t3" }]);
});

test("the Secure Input banner: when it shows, its sentences and attributes, dismissal until it comes back", async () => {
  const status = (over) => ({ ...sample({ reference: "SecureInputStatus" }), culprit_name: null, sustained: false, recorder_blocked: false,
    covered_bindings: [], degraded_bindings: [], uncovered_bindings: [], ...over });
  const settings = defaults();
  const binding = (id, chord) => ({ id, name: id, description: "", default_binding: chord, current_binding: chord });
  settings.bindings = { transcribe: binding("transcribe", "ctrl+space"), cancel: binding("cancel", "ctrl+escape") };
  state.mock.answer("get_secure_input_status", () => ({ ok: true, value: status({ enabled: true }) }));
  const page = await settingsWindow({ settings });
  const banner = page.locator(".banner");
  const cases = [
    { status: { enabled: true, uncovered_bindings: ["transcribe"] }, shown: false },
    { status: { enabled: true, recorder_blocked: true }, shown: true, state: "recorder", subject: "Recording a new shortcut",
      text: "Secure Input is on, so new shortcuts can't be recorded until it's turned off." },
    { status: { sustained: true, uncovered_bindings: ["transcribe"], degraded_bindings: ["cancel", "transcribe"], culprit_name: "KeePassXC" },
      shown: true, state: "blocked", culprit: "KeePassXC",
      subject: "Dictation shortcut (Ctrl\u00a0+\u00a0Space) | Cancel shortcut (Ctrl\u00a0+\u00a0Esc)",
      text: "KeePassXC has Secure Input on, so the Dictation shortcut (Ctrl\u00a0+\u00a0Space) won't work until it's turned off. " +
        "The Cancel shortcut (Ctrl\u00a0+\u00a0Esc) will also work from the same key on the other side for now." },
    { status: { sustained: true, degraded_bindings: ["transcribe", "cancel"] }, shown: true, state: "widened", culprit: "system",
      text: "Secure Input is on, so the Dictation shortcut (Ctrl\u00a0+\u00a0Space) and Cancel shortcut (Ctrl\u00a0+\u00a0Esc) will also work from the same key on the other side for now." },
    { status: { sustained: true, uncovered_bindings: ["flip_stamp"] }, shown: true, state: "blocked",
      text: "Secure Input is on, so the Flip stamp shortcut won't work until it's turned off." },
  ];
  for (const c of cases) {
    await state.mock.send("secure-input-changed", status(c.status));
    assert.equal(await banner.count(), c.shown ? 1 : 0, JSON.stringify(c.status));
    if (!c.shown) continue;
    assert.equal(await banner.locator(".banner-text").textContent(), c.text);
    assert.equal(await banner.getAttribute("data-warning-state"), c.state);
    if (c.culprit) assert.equal(await banner.getAttribute("data-warning-culprit"), c.culprit);
    if (c.subject) assert.equal(await banner.getAttribute("data-warning-subject"), c.subject);
  }
  await banner.locator("button", { hasText: "Dismiss" }).click();
  assert.equal(await banner.count(), 0);
  await state.mock.send("secure-input-changed", status({ sustained: true, uncovered_bindings: ["transcribe"] }));
  assert.equal(await banner.count(), 0, "a dismissed banner stays hidden while it is still wanted");
  await state.mock.send("secure-input-changed", status({}));
  await state.mock.send("secure-input-changed", status({ sustained: true, uncovered_bindings: ["transcribe"] }));
  assert.equal(await banner.count(), 1, "the next occurrence shows again");
  // It sits above every section.
  await page.keyboard.press("Control+4");
  assert.equal(await banner.count(), 1);
});

test("the interface language: setting, system locale, fallbacks, lang and dir", async () => {
  const cases = [
    { app_language: "zh_TW", want: "zh-TW" },
    { app_language: "zh-HK", want: "zh-TW" },
    { app_language: "zh-Hans-SG", want: "zh" },
    { app_language: "pt-BR", want: "pt" },
    { app_language: "fil", locale: "de_DE", want: "en" },
    { app_language: "", locale: "he_IL", want: "he", dir: "rtl" },
    { app_language: "", locale: "ar_EG", want: "ar", dir: "rtl" },
    { app_language: "", locale: null, want: "en" },
    { error: "Settings file is damaged", locale: "de_AT", want: "de" },
  ];
  for (const c of cases) {
    state.mock.locale = c.locale ?? null;
    const page = await settingsWindow({ settings: { ...defaults(), app_language: c.app_language }, error: c.error });
    await page.waitForFunction((want) => document.documentElement.lang === want, c.want).catch(() => {});
    const [lang, dir, layoutDir] = await page.evaluate(() =>
      [document.documentElement.lang, document.documentElement.dir, document.querySelector(".layout").dir]);
    assert.deepEqual([lang, dir, layoutDir], [c.want, c.dir ?? "ltr", c.dir ?? "ltr"], JSON.stringify(c));
    await page.close();
    state.mock.pages.clear();
  }
});

test("a failed settings load still opens the window, without the sections that need settings", async () => {
  const page = await settingsWindow({ error: "Settings file is damaged" });
  assert.deepEqual(await sidebar(page), ["home", "general", "history", "models", "media", "replacements", "advanced", "about"]);
  assert.ok(logged("Failed to load settings: Settings file is damaged").length >= 1);
  assert.ok(logged("Failed to sync theme from settings: Settings file is damaged").length === 1);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme ?? "system"), "system");
});

test("the theme: stored first, then the settings', chosen on About at once and remembered", async () => {
  state.mock.available.add("change_theme_setting");
  const page = await settingsWindow({
    settings: { ...defaults(), theme: "light" },
    prepare: (p) => p.addInitScript(() => {
      if (!sessionStorage.getItem("seeded")) {
        sessionStorage.setItem("seeded", "1");
        localStorage.setItem("vorsaline.theme", "dark");
        new MutationObserver(() => (window.themes ??= []).push(document.documentElement.dataset.theme ?? "system"))
          .observe(document, { attributes: true, subtree: true, attributeFilter: ["data-theme"] });
      }
    }),
  });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
  assert.deepEqual(await page.evaluate(() => window.themes), ["dark", "light"]);
  await page.keyboard.press("Control+9");
  const dropdown = page.locator(".setting-row", { hasText: "Application theme" }).locator(".dropdown-button");
  await dropdown.click();
  await page.locator(".popup-option", { hasText: "Dark" }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  assert.equal(await page.evaluate(() => localStorage.getItem("vorsaline.theme")), "dark");
  assert.deepEqual(state.mock.callsOf("change_theme_setting"), [{ theme: "dark" }]);
  await dropdown.click();
  await page.locator(".popup-option", { hasText: "System" }).click();
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-theme")), false);
  // Another stored value counts as the system theme.
  await page.evaluate(() => localStorage.setItem("vorsaline.theme", "sepia"));
  const stored = await page.evaluate(async () => (await import("/src/lib/theme.ts")).storedTheme());
  assert.equal(stored, "system");
});

test("a setter that throws or answers an error puts the old value back and shows the core's text", async () => {
  state.mock.answer("change_app_language_setting", () => ({ ok: false, error: "The language could not be saved" }));
  state.mock.answer("change_theme_setting", () => ({ ok: true, value: null }));
  const page = await settingsWindow();
  await page.keyboard.press("Control+9");
  const language = page.locator(".setting-row", { hasText: "Application language" }).locator(".dropdown-button");
  await language.click();
  await page.locator(".popup-option", { hasText: "Deutsch (German)" }).click();
  await page.locator(".notice-title", { hasText: "The language could not be saved" }).waitFor();
  // The page switched at once; the stored choice is back to what it was (empty: the page's own).
  assert.ok(logged("Failed to update setting app_language: The language could not be saved").length === 1);
  assert.deepEqual(state.mock.callsOf("change_app_language_setting"), [{ language: "de" }]);

  // A throw: the channel is gone when the write is sent.
  const theme = page.locator(".setting-row", { hasText: /Erscheinungsbild|Application theme/ }).locator(".dropdown-button");
  await page.evaluate(() => {
    window.channel = window.webkit;
    delete window.webkit;
  });
  await theme.click();
  await page.locator(".popup-option").nth(2).click();
  await until(() => logged("Failed to update setting theme:").length === 1, "the failed write");
  await page.evaluate(() => (window.webkit = window.channel));
  const selected = await theme.locator(".dropdown-value").textContent();
  const systemLabel = await page.evaluate(async () => (await import("/src/lib/i18n.ts")).t("theme.options.system"));
  assert.equal(selected, systemLabel);
});

test("commands without a body: rows disabled with a note, sections say so, a refusal marks its command", async () => {
  // A core without the theme and language setters, nor the media queue.
  state.mock.available.delete("change_theme_setting");
  state.mock.available.delete("change_app_language_setting");
  state.mock.available.delete("get_media_queue");
  const page = await settingsWindow();
  await page.keyboard.press("Control+9");
  for (const title of ["Application language", "Application theme"]) {
    const row = page.locator(".setting-row", { hasText: title });
    assert.equal(await row.locator(".setting-note").textContent(), "Not available in this build yet");
    assert.equal(await row.locator(".dropdown-button").isDisabled(), true);
    assert.equal(await row.getAttribute("data-disabled"), "");
  }
  // Files reads the media queue, which has no body; History reads the history, which has one.
  await page.keyboard.press("Control+5");
  assert.equal(await page.locator(".section-unavailable").textContent(), "This section is not available in this build yet.");
  await page.keyboard.press("Control+3");
  assert.equal(await page.locator(".section-unavailable").count(), 0);

  // The shell's list says the theme setter is there, but the core refuses it as not available.
  state.mock.available.add("change_theme_setting");
  state.mock.answer("change_theme_setting", () => ({ ok: false, error: "Command change_theme_setting is not available in this build yet" }));
  const second = await settingsWindow();
  await second.keyboard.press("Control+9");
  const row = second.locator(".setting-row", { hasText: "Application theme" });
  assert.equal(await row.locator(".setting-note").count(), 0);
  await row.locator(".dropdown-button").click();
  await second.locator(".popup-option", { hasText: "Light" }).click();
  await row.locator(".setting-note").waitFor();
  assert.equal(await row.locator(".dropdown-button").isDisabled(), true);
});

test("Tab reaches every control in visual order and Escape closes what opened", async () => {
  state.mock.available.add("change_theme_setting").add("change_app_language_setting");
  const page = await settingsWindow();
  await page.keyboard.press("Control+9");
  const order = [];
  for (let i = 0; i < 14; i++) {
    await page.keyboard.press("Tab");
    order.push(await page.evaluate(() => {
      const el = document.activeElement;
      const r = el.getBoundingClientRect();
      return { name: el.dataset.section ?? el.getAttribute("aria-label") ?? el.textContent.trim(), x: r.x, y: r.y };
    }));
  }
  assert.deepEqual(order.map((o) => o.name), ["home", "general", "history", "models", "media", "replacements", "advanced",
    "postprocessing", "about", "Search Vorsaline", "More information", "Application language", "More information", "Application theme"]);
  // Down the sidebar, the search button above the content, then down the content column to its end side.
  for (let i = 1; i < 9; i++) assert.ok(order[i].y > order[i - 1].y);
  assert.ok(order[9].x > order[8].x && order[10].y > order[9].y);
  assert.ok(order[11].x > order[10].x && order[12].y > order[11].y);

  // The language list opens from the keyboard, moves with the arrows and closes with Escape.
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Application language");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.locator(".popup").count(), 1);
  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".popup").count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Application language");
  // Focus rings are drawn for keyboard focus.
  assert.notEqual(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "none");
});
