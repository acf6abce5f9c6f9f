// The Advanced, About and Debug sections and the release notes in the settings window against
// the mock core: the rows' writes and their order, the word editor, the import rows, the path
// rows, the install line, the live log's buffers, the keyboard check's verdicts and the notes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { open, state, until } from "./harness.mjs";
import { sample } from "./mock-core.mjs";
import { choose, options, row, shownIn } from "./general-window.mjs";
import { defaults, settingsWindow } from "./settings-window.mjs";

const ok = (value = null) => () => ({ ok: true, value });
const settings = (fields = {}) => ({
  ...defaults(), model_unload_timeout: "never", paste_method: "ctrl_v", auto_submit: false, auto_submit_key: "enter",
  history_limit: 5, recording_retention_period: "preserve_limit", custom_words: [], learned_words: [], experimental_enabled: false,
  keyboard_implementation: "global_shortcuts", transcribe_accelerator: "auto", transcribe_gpu_device: null, ort_accelerator: "auto",
  command_mode_target: "", command_mode_wake_phrase: "", external_script_path: null, typing_tool: "auto", vad_backend: "silero",
  bindings: {}, ...fields,
});

// The writes these sections make, taken by the core unless a test answers otherwise.
const setters = ["change_experimental_enabled_setting", "change_auto_submit_setting", "change_auto_submit_key_setting",
  "change_paste_method_setting", "change_transcribe_gpu_device", "change_transcribe_accelerator_setting", "change_typing_tool_setting",
  "change_learn_words_from_corrections_setting", "change_command_mode_setting", "update_recording_retention_period"];

async function section(id, { fields = {}, answers = {} } = {}) {
  for (const command of setters) state.mock.answer(command, ok());
  state.mock.answer("get_default_settings", ok(settings()));
  for (const [command, answer] of Object.entries(answers)) state.mock.answer(command, answer);
  const page = await settingsWindow({ settings: settings(fields) });
  await page.setViewportSize({ width: 1100, height: 800 });
  await page.locator(`.sidebar-item[data-section="${id}"]`).click();
  await page.locator(`.${id}-section`).waitFor();
  return page;
}

const written = (command) => until(() => state.mock.callsOf(command).length > 0, command);

test("unload choices with and without debug mode; the choice is kept only once the core took it", async () => {
  for (const debug of [false, true]) {
    const page = await section("advanced", { fields: { debug_mode: debug }, answers: { set_model_unload_timeout: ok() } });
    await row(page, "Unload model").locator(".dropdown-button").click();
    const list = await options(page);
    assert.equal(list.length, debug ? 8 : 7);
    assert.equal(list.at(-1), debug ? "After 15 seconds (Debug)" : "After 1 hour");
    await page.close();
    state.mock.pages.clear();
  }
  const page = await section("advanced", { answers: { set_model_unload_timeout: () => ({ ok: false, error: "no" }) } });
  await choose(page, "Unload model", "After 5 minutes");
  await written("set_model_unload_timeout");
  assert.deepEqual(state.mock.callsOf("set_model_unload_timeout"), [{ timeout: "min5" }]);
  assert.equal(await shownIn(page, "Unload model"), "Never");
});

test("auto submit writes the key first and then turns itself on; a key while on writes only the key", async () => {
  const page = await section("advanced");
  await row(page, "Auto submit").locator(".dropdown-button").click();
  assert.deepEqual(await options(page), ["Off", "Enter", "Ctrl+Enter", "Super+Enter"]);
  await page.locator(".popup-option", { hasText: /^Enter$/ }).click();
  await until(() => state.mock.calls.filter((c) => c.cmd.startsWith("change_auto_submit")).length === 2, "both writes");
  assert.deepEqual(state.mock.calls.filter((c) => c.cmd.startsWith("change_auto_submit")).map((c) => [c.cmd, c.args]),
    [["change_auto_submit_key_setting", { key: "enter" }], ["change_auto_submit_setting", { enabled: true }]]);
  await choose(page, "Auto submit", "Ctrl+Enter");
  await until(() => state.mock.callsOf("change_auto_submit_key_setting").length === 2, "the key");
  assert.equal(state.mock.callsOf("change_auto_submit_setting").length, 1);
  await choose(page, "Auto submit", "Off");
  await until(() => state.mock.callsOf("change_auto_submit_setting").length === 2, "off");
  assert.deepEqual(state.mock.callsOf("change_auto_submit_setting")[1], { enabled: false });
  assert.equal(state.mock.callsOf("change_auto_submit_key_setting").length, 2);
});

test("the history limit writes whole numbers from 0 and ignores the rest; retention counts the limit", async () => {
  const page = await section("advanced", { answers: { update_history_limit: ok() } });
  const field = row(page, "History limit").locator("input");
  for (const [typed, shown] of [["-3", "5"], ["", "5"], ["2000", "2000"], ["0", "0"]]) {
    await field.fill(typed);
    assert.equal(await field.inputValue(), shown, typed);
  }
  assert.deepEqual(state.mock.callsOf("update_history_limit"), [{ limit: 2000 }, { limit: 0 }]);
  await row(page, "Auto-delete recordings").locator(".dropdown-button").click();
  assert.ok((await options(page)).includes("Keep latest 0"));
});

test("paste methods of this desktop; the script path is written on leaving the field and a refusal shows under it", async () => {
  const page = await section("advanced", {
    fields: { paste_method: "external_script" },
    answers: { change_external_script_path_setting: ({ path }) => (path === "/bin/ok" ? { ok: true, value: null } : { ok: false, error: "Not an executable file" }) },
  });
  await row(page, "Paste method").locator(".dropdown-button").click();
  assert.deepEqual(await options(page), ["Clipboard (Ctrl+V)", "Direct", "Clipboard (Shift+Insert)", "Clipboard (Ctrl+Shift+V)", "External script", "None"]);
  await page.keyboard.press("Escape");
  const field = row(page, "Script").locator("input");
  await field.fill("/bin/n");
  assert.deepEqual(state.mock.callsOf("change_external_script_path_setting"), []);
  await field.press("Enter");
  await row(page, "Script").locator("[role=alert]").waitFor();
  assert.equal(await row(page, "Script").locator("[role=alert]").textContent(), "Not an executable file");
  assert.equal(await field.inputValue(), "/bin/n");
  await field.fill("/bin/ok");
  await field.blur();
  await until(async () => (await row(page, "Script").locator("[role=alert]").count()) === 0, "the refusal gone");
  assert.deepEqual(state.mock.callsOf("change_external_script_path_setting"), [{ path: "/bin/n" }, { path: "/bin/ok" }]);

  // A failed tool list still offers the automatic choice.
  state.mock.answer("get_available_typing_tools", () => ({ ok: false, error: "no tools" }));
  await choose(page, "Paste method", "Direct");
  await row(page, "Typing tool").waitFor();
  await until(() => state.mock.callsOf("get_available_typing_tools").length === 1, "the tool list");
  await row(page, "Typing tool").locator(".dropdown-button").click();
  assert.deepEqual(await options(page), ["Automatic"]);
});

test("experimental rows: accelerator lists, GPU memory labels, the reset notice, and nothing while off", async () => {
  const page = await section("advanced", {
    answers: {
      get_available_accelerators: ok({ transcribe: ["auto", "gpu", "cpu"], ort: ["cpu"],
        gpu_devices: [{ id: "0", name: "Big", total_vram_mb: 8192 }, { id: "1", name: "Small", total_vram_mb: 768 }] }),
      change_keyboard_implementation_setting: ok({ success: true, reset_bindings: ["transcribe"] }),
    },
  });
  assert.equal(await row(page, "Keyboard implementation").count(), 0);
  // Clear of the scroll hint at the foot of the window, which would take the click.
  await row(page, "Experimental features").evaluate((r) => r.scrollIntoView({ block: "center" }));
  await row(page, "Experimental features").locator("input").check({ force: true });
  await row(page, "stenari acceleration").waitFor();
  await row(page, "stenari acceleration").locator(".dropdown-button").click();
  assert.deepEqual(await options(page), ["Auto", "Big (8.0 GB)", "Small (768 MB)", "CPU"]);
  await page.locator(".popup-option", { hasText: "Small" }).click();
  await until(() => state.mock.callsOf("change_transcribe_accelerator_setting").length === 1, "the accelerator");
  assert.deepEqual(state.mock.calls.filter((c) => /transcribe_(gpu|accel)/.test(c.cmd)).map((c) => c.args), [{ device: "1" }, { accelerator: "gpu" }]);
  assert.equal(await row(page, "ONNX acceleration").count(), 0);
  await choose(page, "Keyboard implementation", "X11 key grabs");
  await page.waitForTimeout(50);
  assert.deepEqual(state.mock.callsOf("change_keyboard_implementation_setting"), []);
  await choose(page, "Keyboard implementation", "Built-in Keys");
  await until(() => page.locator(".notice-title").allTextContents().then((n) => n.includes("Keyboard shortcuts were incompatible and reset to defaults")), "the notice");
});

test("custom words: cleaning, the 50-character limit, duplicates, learned chips", async () => {
  const fields = { custom_words: ["Vorsaline", "kubectl"], learned_words: [{ word: "kubectl", heard: "cube cuttle", learned_at: 1 }] };
  const page = await section("advanced", { fields, answers: { update_custom_words: ok(), forget_learned_word: ok() } });
  const input = row(page, "Custom words").locator("input");
  const add = row(page, "Custom words").locator("button", { hasText: "Add" });
  await input.fill(`  <Ada>   "Love'lace"  `);
  await input.press("Enter");
  await written("update_custom_words");
  assert.deepEqual(state.mock.callsOf("update_custom_words")[0], { words: ["Vorsaline", "kubectl", "Ada Lovelace"] });
  assert.equal(await input.inputValue(), "");
  await input.fill("x".repeat(51));
  assert.equal(await add.isDisabled(), true);
  await input.press("Enter");
  await input.fill("x".repeat(50));
  await add.click();
  await until(() => state.mock.callsOf("update_custom_words").length === 2, "fifty");
  await input.fill("vorsaline");
  await input.press("Enter");
  await until(() => state.mock.callsOf("update_custom_words").length === 3, "a case variant");
  await input.fill("Vorsaline");
  await input.press("Enter");
  await until(() => page.locator(".notice-title").allTextContents().then((n) => n.includes("\"Vorsaline\" already exists")), "the duplicate");
  assert.equal(await input.inputValue(), "Vorsaline");
  assert.equal(state.mock.callsOf("update_custom_words").length, 3);

  const learned = page.getByRole("button", { name: "Remove kubectl" });
  assert.equal(await learned.locator(".word-learned").textContent(), "Learned");
  assert.equal(await learned.locator(".word-learned").getAttribute("title"), "Heard as \"cube cuttle\"");
  await learned.click();
  await written("forget_learned_word");
  assert.deepEqual(state.mock.callsOf("forget_learned_word"), [{ word: "kubectl" }]);
  assert.equal(state.mock.callsOf("update_custom_words").length, 3);
});

test("import rows: found, not found, cancel and failure", async () => {
  const summary = (found) => ({ found, replacements_added: 3, replacements_already_here: 0, prompts_added: ["a"], app_rules_added: [],
    folders_added: [], folders_not_on_this_mac: 0, sounds: null, history_limit_raised_to: null });
  let dialog = null;
  const page = await section("advanced", {
    answers: {
      preview_macwhisper_import: ok(summary(false)), apply_macwhisper_import: ok(summary(false)),
      import_superwhisper: ({ path }) => (path === null ? { ok: true, value: { found: false, replacements_added: 0, replacements_skipped: 0, vocabulary_added: 0, vocabulary_skipped: 0 } }
        : { ok: true, value: { found: true, replacements_added: 2, replacements_skipped: 1, vocabulary_added: 4, vocabulary_skipped: 0 } }),
      import_voiceink: () => ({ ok: false, error: "not an export" }),
      "shell:dialog_open": () => ({ ok: true, value: dialog }),
    },
  });
  const mac = page.locator('.import-row[data-source="macwhisper"]');
  await mac.locator("button", { hasText: "Import" }).click();
  await until(() => mac.textContent().then((t) => t.includes("No settings found.")), "MacWhisper not found");

  const sw = page.locator('.import-row[data-source="superwhisper"]');
  await sw.locator("button", { hasText: "Import" }).click();
  await until(() => sw.textContent().then((t) => t.includes("No settings found.")), "Superwhisper not found");
  assert.deepEqual(await sw.locator("button").allTextContents(), ["Choose File"]);
  dialog = "/home/u/superwhisper.json";
  await sw.locator("button").click();
  await until(() => sw.textContent().then((t) => t.includes("Replacements: 2 added, 1 skipped. Vocabulary: 4 added, 0 skipped.")), "the summary");
  assert.deepEqual(state.mock.callsOf("import_superwhisper"), [{ path: null }, { path: "/home/u/superwhisper.json" }]);
  const filters = state.mock.callsOf("shell:dialog_open")[0].filters;
  assert.deepEqual(filters, [{ name: "Settings File", extensions: ["json"] }]);

  const vi = page.locator('.import-row[data-source="voiceink"]');
  dialog = null;
  await vi.locator("button", { hasText: "Choose File" }).click();
  await page.waitForTimeout(50);
  assert.deepEqual(state.mock.callsOf("import_voiceink"), []);
  dialog = "/home/u/bad.json";
  await vi.locator("button").click();
  await vi.locator("[role=alert]").waitFor();
  assert.equal(await vi.locator("[role=alert]").textContent(), "Could not import the settings. Choose a valid export or settings file and try again.");
});

test("command mode: the wake phrase per keystroke, the target on Enter, the footer by the core's kind", async () => {
  const page = await section("advanced", {
    answers: {
      change_command_mode_wake_phrase_setting: ok(), change_command_mode_target_setting: ok(),
      command_mode_target_kind: ({ target }) => ({ ok: true, value: target.startsWith("/") ? "command" : null }),
    },
  });
  const group = page.locator(".settings-group", { hasText: "Use command mode" });
  await row(page, "Wake phrase").locator("input").pressSequentially("hey");
  await until(() => state.mock.callsOf("change_command_mode_wake_phrase_setting").length === 3, "three writes");
  const target = row(page, "Send to").locator("input");
  await target.fill("   ");
  await target.press("Enter");
  await until(() => state.mock.callsOf("command_mode_target_kind").length >= 2, "the kind asked");
  assert.equal(await group.locator(".settings-group-footer").count(), 0);
  await target.fill("/usr/bin/route");
  await target.press("Enter");
  await until(() => group.locator(".settings-group-footer").textContent().then((t) => t === "Runs as a command.").catch(() => false), "the kind");
  assert.deepEqual(state.mock.callsOf("change_command_mode_target_setting"), [{ target: "   " }, { target: "/usr/bin/route" }]);
});

test("About: the install line survives an apostrophe in sh, the version falls back, a failed folder shows its error", async () => {
  const path = "/home/o'brien/Vorsaline's apps/vorsaline";
  const page = await section("about", {
    answers: {
      get_cli_command_path: ok(path), get_app_dir_path: ok("/home/o'brien/.local/share/vorsaline/"),
      get_log_dir_path: () => ({ ok: false, error: "no log folder" }), "shell:app_version": () => ({ ok: false, error: "gone" }),
      is_update_checks_locked: ok(true),
    },
  });
  const line = await page.locator(".install-line").textContent();
  assert.equal(line, "mkdir -p ~/.local/bin && ln -sf '/home/o'\\''brien/Vorsaline'\\''s apps/vorsaline' ~/.local/bin/vorsaline");
  execFileSync("sh", ["-n", "-c", line]);
  // The quoted path reads back as the path itself.
  assert.equal(execFileSync("sh", ["-c", `printf %s ${line.slice(line.indexOf("'"), line.lastIndexOf("'") + 1)}`], { encoding: "utf8" }), path);
  assert.match(await page.locator(".about-version").textContent(), /^v\d+\.\d+\.\d+$/);
  assert.equal(await row(page, "Log directory").locator("[role=alert]").textContent(), "Error loading directory: no log folder");
  assert.equal(await row(page, "App data directory").locator(".path-tail").textContent(), "/vorsaline/");
  assert.equal(await row(page, "Check for updates automatically").count(), 0);
  assert.equal(await row(page, "Show What's New").count(), 1);
  // Where the voice goes stands between the About card and the acknowledgments.
  assert.deepEqual(await page.locator(".about-section .settings-group-title").allTextContents(), ["About", "Where your voice goes", "Acknowledgments"]);
});

test("Debug: 1500 log lines in one interval show the last 1000; pause keeps them until resume; the stream is asked for and given back", async () => {
  const page = await section("debug", { fields: { debug_mode: true }, answers: { is_laptop: ok(false) } });
  await until(() => state.mock.callsOf("shell:live_logs").length === 1, "the subscription");
  assert.deepEqual(state.mock.callsOf("shell:live_logs"), [{ on: true }]);
  await page.evaluate(() => {
    for (let i = 0; i < 1500; i++) window.__vorsalineEvent({ event: "log://log", payload: { level: 3, message: `line ${i}` } });
  });
  await until(() => page.locator(".live-count").textContent().then((t) => t === "1000 lines"), "1000 lines");
  assert.equal(await page.locator(".log-message").first().textContent(), "line 500");
  await page.locator("button", { hasText: "Pause" }).click();
  await page.evaluate(() => {
    for (let i = 0; i < 300; i++) window.__vorsalineEvent({ event: "log://log", payload: { level: 5, message: `later ${i}` } });
  });
  await page.waitForTimeout(400);
  assert.equal(await page.locator(".log-message").last().textContent(), "line 1499");
  assert.equal(await page.locator(".live-state").textContent(), "Paused");
  await page.locator("button", { hasText: "Resume" }).click();
  await until(() => page.locator(".log-message").last().textContent().then((t) => t === "later 299"), "the paused lines");
  assert.equal(await page.locator(".log-line").last().locator(".log-tag").textContent(), "ERROR");
  assert.equal(await row(page, "Clamshell Microphone").count(), 0);
  await page.locator('.sidebar-item[data-section="about"]').click();
  await until(() => state.mock.callsOf("shell:live_logs").length === 2, "the unsubscription");
  assert.deepEqual(state.mock.callsOf("shell:live_logs")[1], { on: false });
});

test("Debug previews each onboarding screen: nothing on it acts, nothing is written, and Exit Preview returns to Debug", async () => {
  const model = (id, fields) => ({ ...sample({ reference: "ModelInfo" }), id, name: `${id} name`, description: "", is_custom: false,
    is_downloading: false, source: { HuggingFace: { repo: "r", file: "f" } }, supported_languages: ["en"], ...fields });
  const page = await section("debug", {
    fields: { debug_mode: true },
    answers: { is_laptop: ok(false), get_current_model: ok(""), download_model: ok(), set_active_model: ok(),
      get_available_models: ok([model("to-get", { is_downloaded: false, is_recommended: true }), model("on-disk", { is_downloaded: true })]) },
  });
  const before = state.mock.calls.length;
  const screen = () => page.locator("[data-onboarding-screen]").getAttribute("data-onboarding-screen");
  const preview = async (button, step) => {
    await row(page, "Preview onboarding").getByRole("button", { name: button, exact: true }).click();
    await until(async () => (await page.locator("[data-onboarding-screen]").count()) === 1 && (await screen()) === step, step);
    assert.equal(await page.locator(".layout").count(), 0);
  };
  const exit = async () => {
    await page.getByRole("button", { name: "Exit Preview" }).click();
    await page.locator(".debug-section").waitFor();
  };
  await preview("Welcome", "welcome");
  await page.getByRole("button", { name: "Get Started" }).click();
  await page.waitForTimeout(200);
  assert.equal(await screen(), "welcome", "Get Started stays put");
  await exit();
  await preview("Permissions", "accessibility");
  await page.getByText("All set!").waitFor();
  await page.waitForTimeout(500);
  assert.equal(await screen(), "accessibility", "nothing completes");
  await exit();
  await preview("Model Selection", "model");
  await page.locator('.model-card[data-model-id="to-get"]').click();
  await page.locator('.model-card[data-model-id="on-disk"]').click();
  await page.waitForTimeout(200);
  assert.equal(await screen(), "model");
  await exit();
  await preview("Try It", "tryIt");
  await page.getByRole("button", { name: "Skip for Now" }).click();
  await page.waitForTimeout(200);
  assert.equal(await screen(), "tryIt");
  await exit();
  const acted = state.mock.calls.slice(before).map((c) => c.cmd).filter((cmd) => /^(change_|update_|set_|download_|cancel_)/.test(cmd));
  assert.deepEqual(acted, [], "no preview writes or downloads");
});

test("the keyboard check's four verdicts", async () => {
  const report = (fields) => ({ secure_input_enabled: false, culprit_pid: null, culprit_name: null, key_down: 0, key_up: 0,
    flags_changed: 0, mouse: 0, duration_ms: 10000, ...fields });
  const cases = [
    [report({ secure_input_enabled: true, culprit_name: "pinentry", culprit_pid: 42 }), "Secure Input: Enabled, held by pinentry (pid 42)",
      "Secure Input is blocking key events, so keyed shortcuts cannot work until it is resolved."],
    [report({ flags_changed: 4 }), "Secure Input: Disabled",
      "Modifier events arrived but no key events, so something is suppressing keys even though Secure Input reports disabled."],
    [report({}), "Secure Input: Disabled", "No events captured. Did you press any keys during the test?"],
    [report({ key_down: 3, key_up: 3, mouse: 1 }), "Secure Input: Disabled", "Key events are reaching Vorsaline normally."],
  ];
  let answer = cases[0][0];
  const page = await section("debug", { fields: { debug_mode: true }, answers: { run_keyboard_diagnostic: () => ({ ok: true, value: answer }) } });
  for (const [r, secure, verdict] of cases) {
    answer = r;
    await page.locator("button", { hasText: "Run 10s diagnostic" }).click();
    await until(() => page.locator(".diagnostic-report p").last().textContent().then((t) => t === verdict).catch(() => false), verdict);
    assert.equal(await page.locator(".diagnostic-report p").first().textContent(), secure);
  }
  assert.deepEqual(state.mock.callsOf("run_keyboard_diagnostic")[0], { durationSecs: 10 });
  assert.equal(await page.locator(".diagnostic-report p").nth(1).textContent(), "Key down: 3 · Key up: 3 · Modifiers: 0 · Mouse: 1");
  await page.locator("button", { hasText: "Preview" }).click();
  await until(() => page.locator(".notice-title").allTextContents().then((n) => n.includes("No bundled release notes found")), "no notes");
});

test("Tab reaches every row with a control in Advanced, About and Debug, each with a visible focus ring", async () => {
  for (const [id, fields] of [["advanced", { experimental_enabled: true }], ["about", {}], ["debug", { debug_mode: true }]]) {
    const page = await section(id, { fields, answers: { is_laptop: ok(false), get_cli_command_path: ok("/opt/vorsaline/vorsaline") } });
    await page.locator(`.${id}-section .setting-row`).last().waitFor();
    const rows = await page.evaluate((id) => {
      const focusable = "button:not([disabled]), input:not([disabled]), [tabindex]:not([tabindex='-1'])";
      return [...document.querySelectorAll(`.${id}-section .setting-row`)].map((r, i) => (r.querySelector(focusable) ? i : -1)).filter((i) => i >= 0);
    }, id);
    assert.ok(rows.length >= 4, `${id} rows with controls: ${rows.length}`);
    await page.locator(`.sidebar-item[data-section="${id}"]`).focus();
    const reached = new Set();
    for (let i = 0; i < rows.length * 4 + 40 && reached.size < rows.length; i++) {
      await page.keyboard.press("Tab");
      const at = await page.evaluate((id) => {
        const el = document.activeElement;
        // A switch shows its ring on the track beside its hidden checkbox.
        const drawn = el.type === "checkbox" && el.closest(".switch") ? el.nextElementSibling : el;
        const all = [...document.querySelectorAll(`.${id}-section .setting-row`)];
        return { row: all.indexOf(el.closest(".setting-row")), ring: getComputedStyle(drawn).outlineStyle, inside: !!el.closest(`.${id}-section`) };
      }, id);
      if (at.row >= 0) reached.add(at.row);
      if (at.inside) assert.notEqual(at.ring, "none", `a focus ring in ${id} row ${at.row}`);
    }
    assert.deepEqual([...reached].sort((a, b) => a - b), rows, id);
    await page.close();
    state.mock.pages.clear();
  }
});

test("the release-note pick table", async () => {
  const page = await open("main", "/__test__/blank.html");
  const picked = await page.evaluate(async () => {
    const { pickReleaseNote, latestReleaseNote, notesFromFiles } = await import("/src/lib/releaseNotes.ts");
    const notes = notesFromFiles({ "/release-notes/1.0.0.md": "", "/release-notes/1.1.0.md": "", "/release-notes/1.2.0.md": "",
      "/release-notes/1.3.0.md": "", "/release-notes/README.md": "" });
    const pick = (current, seen) => pickReleaseNote(notes, current, seen)?.version ?? null;
    return {
      count: notes.length, latest: latestReleaseNote(notes)?.version, none: latestReleaseNote([]),
      rows: [pick("1.2.0", "1.0.0"), pick("1.2.0", "1.2.0"), pick("v1.3.0-beta", "1.2.0"), pick("1.2.5", ""), pick("nightly", "1.0.0"), pick(" V1.1.9 ", "junk")],
    };
  });
  assert.deepEqual(picked, { count: 4, latest: "1.3.0", none: null, rows: ["1.2.0", null, "1.3.0", "1.2.0", null, "1.1.0"] });
});

test("a note with a script tag, a foreign image and a script link renders none of them; the dialog keeps the focus and closes with Escape", async () => {
  const page = await open("main", "/__test__/fixture.html");
  await page.evaluate(async () => {
    const { mountNote } = await import("/tests/advanced-fixture.tsx");
    mountNote("1.2.0", [
      "# Faster", "Now **twice** as _quick_ with `code`.<script>window.hacked = 1</script>", "",
      "![foreign](https://evil.example/x.png) ![own](/release-notes/1.2.0/a.png) ![up](/release-notes/../x.png)", "",
      "- [docs](https://example.org/docs)", "- [bad](javascript:alert(1))", "- [wiki](https://en.wikipedia.org/wiki/Foo_(bar))", "",
      "#### hidden heading", "", "> quoted", "",
      "```sh", "echo hi", "```",
    ].join("\n"));
  });
  const dialog = page.locator("[role=dialog]");
  await dialog.waitFor();
  assert.equal(await dialog.locator(".dialog-title").textContent(), "New in Vorsaline v1.2.0");
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  assert.equal(await dialog.locator("script").count(), 0);
  assert.deepEqual(await dialog.locator("img").evaluateAll((els) => els.map((e) => e.getAttribute("src"))), ["/release-notes/1.2.0/a.png"]);
  // The script link is read as a link (its address in parentheses of its own) and shows its text only.
  assert.deepEqual(await dialog.locator("a").evaluateAll((els) => els.map((e) => e.getAttribute("href"))),
    ["https://example.org/docs", "https://en.wikipedia.org/wiki/Foo_(bar)"]);
  assert.ok((await dialog.textContent()).includes("bad"));
  assert.ok(!(await dialog.textContent()).includes("javascript"));
  assert.ok(!(await dialog.textContent()).includes("hidden heading"));
  assert.equal(await dialog.locator("strong").textContent(), "twice");
  assert.equal(await dialog.locator("pre code.language-sh").textContent(), "echo hi");
  await dialog.locator("a").first().click();
  await until(() => state.mock.callsOf("shell:open_url").length === 1, "the link opened");
  assert.deepEqual(state.mock.callsOf("shell:open_url"), [{ url: "https://example.org/docs" }]);
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press("Tab");
    assert.ok(await page.evaluate(() => !!document.activeElement.closest("[role=dialog]")), "focus stays in the dialog");
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "none");
  }
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => window.dismissals), 1);
});

test("the MacWhisper card on Home: after the status card when there is something to bring over, imports, and stays closed once closed", async () => {
  const summary = (fields) => ({ found: true, replacements_added: 0, replacements_already_here: 0, prompts_added: [], app_rules_added: [],
    folders_added: [], folders_not_on_this_mac: 0, sounds: null, history_limit_raised_to: null, ...fields });
  const cases = [
    { name: "not found", preview: summary({ found: false, replacements_added: 4 }), shown: false },
    { name: "nothing to bring", preview: summary({}), shown: false },
    { name: "found", preview: summary({ replacements_added: 4, prompts_added: ["Tidy"] }), shown: true },
  ];
  for (const c of cases) {
    const page = await section("home", {
      answers: { preview_macwhisper_import: ok(c.preview), apply_macwhisper_import: ok(summary({ replacements_added: 4, prompts_added: ["Tidy"] })),
        get_history_entries: ok({ entries: [], has_more: false }) },
    });
    await until(() => state.mock.callsOf("preview_macwhisper_import").length > 0, "the look for MacWhisper");
    await page.locator('[data-home-section="status"]').waitFor();
    await page.waitForTimeout(200);
    const card = page.locator(".macwhisper-card");
    assert.equal(await card.count(), c.shown ? 1 : 0, c.name);
    if (c.shown) {
      const order = await page.evaluate(() => [...document.querySelector(".home-section").children].map((e) => e.dataset.homeSection ?? e.className));
      assert.equal(order.indexOf("macwhisper-card settings-group-card"), order.indexOf("status") + 1, `right after the status card: ${order}`);
      assert.deepEqual(await card.locator(".import-stats li").allTextContents(), ["4 Find and replace", "1 AI prompts"]);
      await card.getByRole("button", { name: "Import" }).click();
      await card.getByText("Imported").waitFor();
      await card.getByRole("button", { name: "Close" }).click();
      assert.equal(await card.count(), 0);
      await page.reload();
      await page.locator('[data-home-section="status"]').waitFor();
      await page.waitForTimeout(200);
      assert.equal(await card.count(), 0, "closed stays closed");
      // The browser profile outlives the test.
      await page.evaluate(() => localStorage.removeItem("vorsaline.macwhisperHomeClosed"));
    }
    await page.close();
    state.mock.pages.clear();
  }
});

test("About in a build with an update host names it; without one, or with updates off or locked, the texts name none", async () => {
  const withHost = "A model download when you ask for one, and a check at updates.vorsaline.example for a newer version each time Vorsaline opens. "
    + "There is no account, and nothing is measured or reported.";
  const onRequest = "A model download or an update check, and only when you ask for one. There is no account, and nothing is measured or reported.";
  const asks = "Each time Vorsaline opens, it asks updates.vorsaline.example for a newer version. Nothing about you or your dictations is sent. "
    + "When this is off, check from the footer.";
  const cases = [
    { host: "updates.vorsaline.example", enabled: true, locked: false, description: asks, other: withHost },
    { host: "updates.vorsaline.example", enabled: false, locked: false, description: asks, other: onRequest },
    { host: "updates.vorsaline.example", enabled: true, locked: true, description: null, other: onRequest },
    { host: "", enabled: true, locked: false, description: "Updates are not available in this build.", other: onRequest },
  ];
  for (const c of cases) {
    state.mock.answer("get_app_settings", ok(settings({ update_checks_enabled: c.enabled })));
    state.mock.answer("is_update_checks_locked", ok(c.locked));
    state.mock.answer("get_privacy_posture", ok({ local_only: true, audio_host: null, text_host: null, command_host: null }));
    const page = await open("main", "/__test__/fixture.html");
    await page.evaluate(async (host) => (await import("/tests/advanced-fixture.tsx")).mountAbout(host), c.host);
    const other = page.locator('[data-posture-row="other"]');
    await other.waitFor();
    await until(async () => (await other.textContent()).trim() === c.other, `${c.host || "no host"}, ${c.enabled}, ${c.locked}: ${c.other}`);
    const toggle = row(page, "Check for updates automatically");
    if (c.description === null) assert.equal(await toggle.count(), 0);
    else {
      await toggle.locator(".info-icon").hover();
      assert.equal(await page.locator(".tooltip").textContent(), c.description);
    }
    await page.close();
    state.mock.pages.clear();
  }
});

test("a learned word's chip says so when the core cannot forget words in this build", async () => {
  const fields = { custom_words: ["Vorsaline", "kubectl"], learned_words: [{ word: "kubectl", heard: "cube cuttle", learned_at: 1 }] };
  const page = await section("advanced", { fields, answers: { update_custom_words: ok() } });
  assert.equal(await page.getByRole("button", { name: "Remove kubectl" }).isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Remove Vorsaline" }).isDisabled(), false);
  assert.equal(await page.locator(".word-chips .setting-note").textContent(), "Not available in this build yet");
});

// The dialog takes the focus on the frame after it opens; keys before that go elsewhere.
const focusIn = (page) => until(() => page.evaluate(() => !!document.activeElement?.closest("[role=dialog]")), "the focus in the dialog");

test("what's new shows the newest unseen note once, on when the setting is absent, and marks it seen; off shows none; a preview writes nothing", async () => {
  const notes = ["1.0.0", "1.1.0", "1.2.0", "1.3.0"].map((version) => ({ version, markdown: `The notes of ${version}.` }));
  const cases = [
    { name: "absent", fields: {}, shown: "1.2.0" },
    { name: "seen", fields: { show_whats_new_on_update: true, whats_new_last_seen_version: "1.2.0" }, shown: null },
    { name: "off", fields: { show_whats_new_on_update: false }, shown: null },
  ];
  const writes = () => state.mock.callsOf("change_whats_new_last_seen_version_setting");
  for (const c of cases) {
    const record = { ...settings(), whats_new_last_seen_version: "1.0.0", ...c.fields };
    if (!("show_whats_new_on_update" in c.fields)) delete record.show_whats_new_on_update;
    state.mock.answer("get_app_settings", () => ({ ok: true, value: record }));
    state.mock.answer("shell:app_version", ok("1.2.0"));
    state.mock.answer("change_whats_new_last_seen_version_setting", ({ version }) => {
      record.whats_new_last_seen_version = version;
      return { ok: true, value: null };
    });
    const before = writes().length;
    const page = await open("main", "/__test__/fixture.html");
    await page.evaluate(async (notes) => (await import("/tests/advanced-fixture.tsx")).mountWhatsNew(notes), notes);
    const dialog = page.locator("[role=dialog]");
    if (c.shown) {
      await dialog.waitFor();
      assert.equal(await dialog.locator(".dialog-title").textContent(), `New in Vorsaline v${c.shown}`, c.name);
      await focusIn(page);
      await page.keyboard.press("Escape");
      await until(() => writes().length === before + 1, "the note written down as seen");
      assert.deepEqual(writes().at(-1), { version: c.shown });
    } else {
      await until(() => state.mock.callsOf("get_app_settings").length > 0, "the settings read");
    }
    await page.waitForTimeout(400);
    assert.equal(await dialog.count(), 0, `${c.name}: nothing opens again`);
    await page.evaluate(() => window.previewNote({ version: "1.3.0", markdown: "Previewed." }));
    await dialog.getByText("Previewed.").waitFor();
    await focusIn(page);
    await page.keyboard.press("Escape");
    await until(async () => (await dialog.count()) === 0, `${c.name}: the preview closed`);
    assert.equal(writes().length, before + (c.shown ? 1 : 0), `${c.name}: the preview writes nothing`);
    await page.close();
    state.mock.pages.clear();
  }
});
