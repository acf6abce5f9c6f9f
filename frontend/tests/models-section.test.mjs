// The Models section, the transcription card, the privacy posture, Home and the footer in the
// settings window against the mock core.
import { test } from "node:test";
import assert from "node:assert/strict";
import { sample } from "./mock-core.mjs";
import { state, until } from "./harness.mjs";
import { defaults, settingsWindow } from "./settings-window.mjs";

const model = (id, fields = {}) => ({
  ...sample({ reference: "ModelInfo" }), id, name: `${id} name`, description: `${id} description`, is_downloaded: true,
  is_downloading: false, is_custom: false, is_recommended: false, supports_streaming: false, supports_translation: false,
  source: { HuggingFace: { repo: "r", file: "f" } }, supported_languages: ["en"], size_mb: 850, filename: `${id}.bin`,
  accuracy_score: 0, speed_score: 0, ...fields,
});

const catalog = () => [
  model("cat-a"),
  model("custom-cur", { is_custom: true }),
  model("cat-b", { supports_streaming: true, supported_languages: ["en", "de", "fr"] }),
  model("big", { is_downloaded: false, size_mb: 1536, supports_translation: true, description: "the turbo one", is_recommended: true }),
  model("huge", { is_downloaded: false, size_mb: 15360, supported_languages: ["de"] }),
  model("tiny", { is_downloaded: false, size_mb: 95.4 }),
  model("none", { is_downloaded: false, size_mb: 0 }),
  model("url-only", { is_downloaded: false, source: { Url: { url: "http://x" } } }),
];

async function openModels({ settings = defaults(), current = "custom-cur", posture } = {}) {
  const core = { models: catalog(), current, asked: [] };
  state.mock.answer("get_available_models", () => ({ ok: true, value: core.models }));
  state.mock.answer("get_current_model", () => ({ ok: true, value: core.current }));
  state.mock.answer("get_transcription_model_status", () => ({ ok: true, value: core.current }));
  state.mock.answer("get_privacy_posture", () => ({ ok: true, value: posture ?? { local_only: true, audio_host: null, text_host: null, command_host: null } }));
  state.mock.answer("shell:dialog_ask", (args) => {
    core.asked.push(args);
    return { ok: true, value: core.answer ?? false };
  });
  state.mock.answer("delete_model", () => ({ ok: true, value: null }));
  const page = await settingsWindow({ settings });
  await page.setViewportSize({ width: 1100, height: 720 });
  await page.locator(".sidebar").getByRole("button", { name: "Models" }).click();
  await page.locator(".model-card").first().waitFor();
  return { page, core };
}

const ids = (page, group) =>
  page.locator(`[data-models-group="${group}"] .model-card`).evaluateAll((cards) => cards.map((c) => c.dataset.modelId));

test("models are grouped, ordered, filtered, searched and sized", async () => {
  const { page } = await openModels();
  assert.deepEqual(await ids(page, "downloaded"), ["custom-cur", "cat-a", "cat-b"], "the current custom model first, catalog models next");
  assert.deepEqual(await ids(page, "available"), ["big", "huge", "tiny", "none"], "a plain-address model that is not on disk is never listed");
  const size = (id) => page.locator(`.model-card[data-model-id="${id}"] .model-card-size`).textContent();
  for (const [id, text] of [["cat-a", "850 MB"], ["tiny", "95.4 MB"], ["big", "1.5 GB"], ["huge", "15 GB"], ["none", "Unknown size"]])
    assert.equal(await size(id), text, id);
  assert.equal(await page.locator('.model-card[data-model-id="cat-b"]').getByText("3 languages").count(), 1);
  assert.equal(await page.locator('.model-card[data-model-id="huge"]').getByText("German only").count(), 1);
  assert.equal(await page.locator('[data-models-group="available"]').getByText("Recommended").count(), 1);
  assert.equal(await page.locator('[data-models-group="downloaded"]').getByText("Recommended").count(), 0);

  const cases = [
    [() => page.getByPlaceholder("Search models").fill("turbo"), [], ["big"]],
    [() => page.getByPlaceholder("Search models").fill(""), ["custom-cur", "cat-a", "cat-b"], ["big", "huge", "tiny", "none"]],
    [() => page.getByRole("button", { name: "Streaming", exact: true }).click(), ["cat-b"], []],
    [() => page.getByRole("button", { name: "Streaming", exact: true }).click(), ["custom-cur", "cat-a", "cat-b"], ["big", "huge", "tiny", "none"]],
    [() => page.getByRole("button", { name: "Translate", exact: true }).click(), [], ["big"]],
    [() => page.getByRole("button", { name: "Translate", exact: true }).click(), ["custom-cur", "cat-a", "cat-b"], ["big", "huge", "tiny", "none"]],
  ];
  for (const [act, downloaded, available] of cases) {
    await act();
    assert.deepEqual(await ids(page, "downloaded"), downloaded);
    assert.deepEqual(available.length ? await ids(page, "available") : await page.locator('[data-models-group="available"]').count(), available.length ? available : 0);
  }

  // The language filter by keyboard: opening focuses its search, Enter takes the first match.
  await page.getByRole("button", { name: "All Languages" }).click();
  assert.equal(await page.evaluate(() => document.activeElement?.placeholder), "Search languages...");
  await page.keyboard.type("germ");
  await page.keyboard.press("Enter");
  assert.equal(await page.locator(".language-filter button").first().textContent(), "German");
  assert.deepEqual(await ids(page, "downloaded"), ["cat-b"]);
  assert.deepEqual(await ids(page, "available"), ["huge"]);
  await page.getByRole("button", { name: "German" }).click();
  await page.keyboard.type("zzz");
  await page.getByText("No languages found").waitFor();
  await page.keyboard.press("Escape");
  await page.getByPlaceholder("Search models").fill("nothing at all");
  await page.getByText("No models match this filter.").waitFor();
});

test("the page is titled for its models and shows only a spinner until the first list arrives", async () => {
  let answer;
  state.mock.answer("get_available_models", () => new Promise((resolve) => (answer = resolve)));
  state.mock.answer("get_current_model", () => ({ ok: true, value: "" }));
  const page = await settingsWindow({ settings: defaults() });
  await page.locator(".sidebar").getByRole("button", { name: "Models" }).click();
  assert.equal(await page.locator(".section-title").textContent(), "Transcription models");
  await page.getByRole("status", { name: "Loading models..." }).or(page.locator(".models-loading .spinner")).waitFor();
  assert.equal(await page.locator(".models-section").evaluate((s) => s.children.length), 1, "nothing beside the spinner");
  await until(() => answer !== undefined, "the model list asked for");
  answer({ ok: true, value: catalog() });
  await page.locator(".model-card").first().waitFor();
  await page.getByText("Where transcription runs").waitFor();
  assert.equal(await page.locator(".models-loading").count(), 0);
});

test("Tab reaches the toolbar, the filters, every card that acts and the footer's picker, each with a focus ring", async () => {
  const { page } = await openModels();
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    const name = el.dataset.modelId ? `card ${el.dataset.modelId}` : el.classList.contains("model-picker-row") ? "picker row"
      : el.classList.contains("language-filter-option") ? "language option" : el.getAttribute("aria-label") || el.textContent.trim() || el.tagName;
    return { name, ring: getComputedStyle(el).outlineStyle, status: el.classList.contains("model-status-button") };
  });
  const reached = [];
  await page.getByPlaceholder("Search models").focus();
  for (let i = 0; i < 60; i++) {
    const at = await focused();
    reached.push(at.name);
    assert.notEqual(at.ring, "none", `a focus ring on ${at.name}`);
    if (at.status) break;
    await page.keyboard.press("Tab");
  }
  for (const name of ["Search models", "Streaming", "Translate", "All Languages", "card cat-a", "card cat-b", "card big", "card huge", "card tiny", "card none"])
    assert.ok(reached.includes(name), `${name} in ${reached.join(", ")}`);
  assert.ok(!reached.includes("card custom-cur"), "the active card does not act");
  // The picker's rows, opened from the keyboard.
  await page.keyboard.press("Enter");
  for (let n = 0; n < 3; n++) {
    await page.keyboard.press("Tab");
    const at = await focused();
    assert.equal(at.name, "picker row");
    assert.notEqual(at.ring, "none", "a focus ring on a picker row");
  }
  await page.keyboard.press("Escape");
  // The language filter's options.
  await page.getByRole("button", { name: "All Languages" }).focus();
  await page.keyboard.press("Enter");
  await page.keyboard.press("Tab");
  const option = await focused();
  assert.equal(option.name, "language option");
  assert.notEqual(option.ring, "none", "a focus ring on a language option");
});

test("a delete asks through the shell's dialog and deletes only on yes", async () => {
  const { page, core } = await openModels();
  await page.locator('.model-card[data-model-id="cat-a"]').getByRole("button", { name: "Delete" }).click();
  await until(() => core.asked.length === 1, "the question");
  assert.deepEqual(core.asked[0], { title: "Delete model", kind: "warning",
    message: "Are you sure you want to delete cat-a name? You will need to download it again to use it." });
  assert.equal(state.mock.callsOf("delete_model").length, 0, "no means no");
  core.answer = true;
  await page.locator('.model-card[data-model-id="custom-cur"]').getByRole("button", { name: "Delete" }).click();
  await until(() => state.mock.callsOf("delete_model").length === 1, "the delete");
  assert.match(core.asked[1].message, /^custom-cur name is your active model\./);
});

test("a download shows its progress and Cancel among the downloaded models", async () => {
  const { page, core } = await openModels();
  state.mock.answer("download_model", () => ({ ok: true, value: null }));
  await page.locator('.model-card[data-model-id="big"]').getByRole("button", { name: "Download" }).click();
  await state.mock.send("model-download-progress", { model_id: "big", downloaded: 3, total: 10, percentage: 30.4 });
  const card = page.locator('[data-models-group="downloaded"] .model-card[data-model-id="big"]');
  await card.getByText("Downloading 30%").waitFor();
  await card.getByRole("button", { name: "Cancel download" }).waitFor();
  assert.equal(core.models.length, 8);
});

const provider = (fields) => ({ id: "custom", label: "My Server", base_url: "https://old.example/v1", allow_base_url_edit: true,
  requires_api_key: true, default_model: "whisper-1", models: [], ...fields });

test("the key field shows whether a key is set and writes only what was typed; refusals stand under their field", async () => {
  const settings = { ...defaults(), transcription_mode: "api", transcription_provider_id: "custom", transcription_providers: [provider()],
    transcription_api_keys: { custom: "••••••••" }, transcription_models: {} };
  state.mock.answer("change_transcription_api_key_setting", () => ({ ok: true, value: null }));
  state.mock.answer("change_transcription_base_url_setting", () => ({ ok: false, error: "The base URL must be an http:// or https:// address with a host" }));
  const { page } = await openModels({ settings });
  const key = page.getByRole("textbox", { name: "API key" }).or(page.locator('input[type="password"]'));
  assert.equal(await key.inputValue(), "", "the stored key never reaches the field");
  await page.getByText("A key is set").waitFor();

  await key.focus();
  await page.getByPlaceholder("Search models").focus();
  await key.fill("sk-typed");
  await key.fill("");
  await page.getByPlaceholder("Search models").focus();
  assert.equal(state.mock.callsOf("change_transcription_api_key_setting").length, 0, "untouched or emptied: the stored key stays");

  await key.fill("  sk-new-key  ");
  await page.getByPlaceholder("Search models").focus();
  await until(() => state.mock.callsOf("change_transcription_api_key_setting").length === 1, "the key write");
  assert.equal(Object.values(state.mock.callsOf("change_transcription_api_key_setting")[0]).includes("sk-new-key"), true, "trimmed");
  await until(async () => (await key.inputValue()) === "", "the field empties once stored");

  const url = page.getByRole("textbox", { name: "Base URL" });
  await url.fill("ftp://nowhere");
  await page.getByPlaceholder("Search models").focus();
  await page.getByRole("alert").filter({ hasText: "The base URL must be an http:// or https:// address with a host" }).waitFor();
  assert.equal(await page.getByText("Recordings go to My Server while this is on.").count(), 1);
});

const titled = (page, title) => page.locator(".setting-row").filter({ has: page.locator(".setting-title", { hasText: new RegExp(`^${title}$`) }) });

test("a refused model, from its field or its list, and a refused key show the core's text under their control", async () => {
  const refuse = (error) => () => ({ ok: false, error });
  state.mock.answer("change_transcription_model_setting", refuse("The model name is not one this provider serves"));
  state.mock.answer("change_transcription_api_key_setting", refuse("The key could not be stored in the keyring"));
  const cases = [
    { provider: provider(), act: async (page) => {
      await page.getByRole("textbox", { name: "Model" }).fill("no-such-model");
      await page.getByPlaceholder("Search models").focus();
    }, field: "Model", error: "The model name is not one this provider serves" },
    { provider: provider({ models: ["whisper-1", "gpt-4o-transcribe"] }), act: async (page) => {
      await titled(page, "Model").locator(".dropdown-button").click();
      await page.locator(".popup-option", { hasText: "gpt-4o-transcribe" }).click();
    }, field: "Model", error: "The model name is not one this provider serves" },
    { provider: provider(), act: async (page) => {
      await page.locator('input[type="password"]').fill("sk-refused");
      await page.getByPlaceholder("Search models").focus();
    }, field: "API key", error: "The key could not be stored in the keyring" },
  ];
  for (const c of cases) {
    const settings = { ...defaults(), transcription_mode: "api", transcription_provider_id: "custom", transcription_providers: [c.provider],
      transcription_api_keys: {}, transcription_models: {} };
    const { page } = await openModels({ settings });
    await c.act(page);
    const under = titled(page, c.field).locator("[role=alert]");
    await under.waitFor();
    assert.equal(await under.textContent(), c.error, `${c.field} of ${c.provider.models.length ? "a list" : "a field"}`);
    await page.close();
    state.mock.pages.clear();
  }
});

test("the posture badge and card, for everything local and for a formatting host", async () => {
  const cases = [
    { posture: { local_only: true, audio_host: null, text_host: null, command_host: null },
      badge: "On this computer", tooltip: "Your voice and your words stay on this computer.", formatting: "On this computer" },
    { posture: { local_only: false, audio_host: null, text_host: "api.example.com", command_host: null },
      badge: "Leaves this computer", tooltip: "Transcripts are sent to api.example.com to be formatted.", formatting: "api.example.com" },
  ];
  for (const c of cases) {
    const { page } = await openModels({ posture: c.posture, settings: { ...defaults(), post_process_enabled: true, command_mode: false } });
    const badge = page.locator(".posture-badge");
    assert.equal(await badge.textContent(), c.badge);
    assert.equal(await badge.getAttribute("title"), c.tooltip);
    await page.locator(".sidebar").getByRole("button", { name: "About" }).click();
    assert.equal(await page.locator('[data-posture-row="formatting"]').textContent(), c.formatting);
    assert.equal(await page.locator('[data-posture-row="command"]').textContent(), "Off");
    await badge.click();
    await page.locator('[data-section-view="models"]').waitFor();
    await page.close();
  }
});

test("Home shows its status in three states and the newest takes after a history event", async () => {
  const entry = (id, text, fields = {}) => ({ ...sample({ reference: "HistoryEntry" }), id, transcription_text: text, post_processed_text: null,
    timestamp: Math.floor(Date.now() / 1000), ...fields });
  const history = { entries: [] };
  state.mock.answer("get_history_entries", () => ({ ok: true, value: { entries: history.entries.slice(0, 3), has_more: false } }));
  const settings = { ...defaults(), shortcut_activation: "push_to_talk", selected_microphone: "Default",
    bindings: { transcribe: { id: "transcribe", name: "t", description: "d", default_binding: "ctrl+space", current_binding: "option+shift+space" } } };
  const { page, core } = await openModels({ settings, current: "" });
  await page.locator(".sidebar").getByRole("button", { name: "Home" }).click();
  const status = page.locator('[data-home-section="status"]');
  await status.getByText("Choose a speech model to start").waitFor();
  assert.equal(await page.locator(".home-keycap").textContent(), "Alt + Shift + Space", "the key cap shows the formatted chord");
  await page.getByText("Nothing yet. Press Alt + Shift + Space and speak into any text field.").waitFor();
  await status.getByRole("button", { name: "Choose a Model" }).click();
  await page.locator('[data-section-view="models"]').waitFor();

  core.current = "cat-a";
  await state.mock.send("models-updated", null);
  await page.locator(".sidebar").getByRole("button", { name: "Home" }).click();
  await status.getByText("Ready to dictate").waitFor();
  await status.getByText("Hold Alt + Shift + Space and speak, then let go to paste.").waitFor();
  await status.getByText("Default microphone").waitFor();
  assert.equal(await page.locator('[data-home-section="key"] .shortcut-placeholder, [data-home-section="key"] .setting-row').count() > 0, true);

  history.entries = [entry(4, "fourth"), entry(3, "third", { post_processed_text: "Third, tidied." }), entry(2, "second"), entry(1, "first")];
  await state.mock.send("history-update-payload", { action: "added", entry: history.entries[0] });
  await until(async () => (await page.locator(".home-recent-text").allTextContents()).join("|") === "fourth|Third, tidied.|second", "the newest three");
  await page.getByRole("button", { name: "View All" }).waitFor();
  const caps = await page.locator(".home-overview-cap").allTextContents();
  assert.deepEqual(caps, ["Ctrl+2", "Ctrl+3", "Ctrl+4", "Ctrl+5", "Ctrl+6", "Ctrl+7", "Ctrl+8", "Ctrl+9"]);
});

test("Home's status card by model, activation and microphone", async () => {
  const transcribe = { id: "transcribe", name: "t", description: "d", default_binding: "ctrl+space", current_binding: "ctrl+space" };
  const hold = "Hold Ctrl + Space and speak, then let go to paste. Or tap it to keep listening, and press it again to stop.";
  const cases = [
    { current: "", activation: "toggle", microphone: "USB Mic", heading: "Choose a speech model to start",
      text: "Press Ctrl + Space to start, and press it again to paste.", line: null },
    { current: "cat-a", activation: "push_to_talk", microphone: "Default", heading: "Ready to dictate",
      text: "Hold Ctrl + Space and speak, then let go to paste.", line: "Default microphone" },
    { current: "cat-a", activation: "toggle", microphone: "", heading: "Ready to dictate",
      text: "Press Ctrl + Space to start, and press it again to paste.", line: "Default microphone" },
    { current: "cat-a", activation: "hold_or_toggle", microphone: "Blue Yeti", heading: "Ready to dictate", text: hold, line: "Blue Yeti" },
    { current: "cat-a", activation: undefined, microphone: "Blue Yeti", heading: "Ready to dictate", text: hold, line: "Blue Yeti" },
  ];
  state.mock.answer("get_history_entries", () => ({ ok: true, value: { entries: [], has_more: false } }));
  for (const c of cases) {
    const settings = { ...defaults(), shortcut_activation: c.activation, selected_microphone: c.microphone, bindings: { transcribe } };
    if (c.activation === undefined) delete settings.shortcut_activation;
    const { page } = await openModels({ settings, current: c.current });
    await page.locator(".sidebar").getByRole("button", { name: "Home" }).click();
    const status = page.locator('[data-home-section="status"]');
    const what = `${c.current || "no model"}, ${c.activation}, ${c.microphone || "empty"}`;
    await until(async () => (await status.locator(".home-status-heading").textContent()) === c.heading, `${what}: ${c.heading}`);
    assert.equal(await status.locator(".home-status-text").textContent(), c.text, what);
    assert.equal(await status.locator(".home-status-microphone").count() ? await status.locator(".home-status-microphone").textContent() : null, c.line, what);
    assert.equal(await status.getByRole("button", { name: "Choose a Model" }).count(), c.current ? 0 : 1, what);
    await page.close();
    state.mock.pages.clear();
  }
});

test("the footer: two downloads, the switch after a download, and an update check in a build without an updater", async () => {
  state.mock.answer("is_update_checks_locked", () => ({ ok: true, value: false }));
  state.mock.answer("is_recording", () => ({ ok: true, value: false }));
  state.mock.answer("shell:update_check", () => ({ ok: false, error: "Updates are not available in this build" }));
  const { page, core } = await openModels({ settings: { ...defaults(), update_checks_enabled: false } });
  const label = page.locator(".update-control");
  assert.equal(await label.textContent(), "Check for Updates");
  await label.click();
  await page.locator(".update-control").filter({ hasText: "Updates not available here" }).waitFor();
  assert.equal(await page.locator("button.update-control").count(), 0, "nothing left to click");

  await state.mock.send("model-download-progress", { model_id: "big", downloaded: 1, total: 4, percentage: 25 });
  await state.mock.send("model-download-progress", { model_id: "huge", downloaded: 1, total: 2, percentage: 50 });
  await page.locator(".model-status-text").filter({ hasText: "Downloading 2 models..." }).waitFor();
  assert.equal(await page.locator(".footer .download-progress .download-bar").count(), 2);
  core.models = core.models.map((m) => (m.id === "big" ? { ...m, is_downloaded: true } : m));
  await state.mock.send("model-download-complete", "big");
  await state.mock.send("model-download-cancelled", "huge");
  await until(() => state.mock.callsOf("set_active_model").length === 1, "the switch 500 ms after the download");
  assert.equal(await page.locator(".footer-version").textContent(), "v1.1.0", "the compiled-in version when the shell names none");
});

test("update labels while an install runs, with the progress padded to three places", async () => {
  state.mock.answer("is_update_checks_locked", () => ({ ok: true, value: false }));
  state.mock.answer("is_portable", () => ({ ok: true, value: false }));
  state.mock.answer("shell:update_check", () => ({ ok: true, value: { version: "9.9.9" } }));
  let finish;
  state.mock.answer("shell:update_install", () => new Promise((resolve) => (finish = resolve)));
  state.mock.answer("shell:restart", () => ({ ok: true, value: null }));
  const { page } = await openModels({ settings: { ...defaults(), update_checks_enabled: true } });
  const label = page.locator(".update-control");
  await label.filter({ hasText: "Update available" }).click();
  await label.filter({ hasText: "Preparing..." }).waitFor();
  await until(() => finish !== undefined, "the install");
  const progress = (payload) => state.mock.send("update-install-progress", payload);
  await progress({ event: "Started", contentLength: 1000 });
  for (const want of [" 25", " 50", " 75"]) {
    await progress({ event: "Progress", chunkLength: 250 });
    assert.equal(await label.first().textContent(), `Downloading... ${want}%`);
  }
  await progress({ event: "Progress", chunkLength: 250 });
  assert.equal(await label.first().textContent(), "Installing...");
  finish({ ok: true, value: null });
  await until(() => state.mock.callsOf("shell:restart").length === 1, "the restart");
});

test("a portable installation's Update available opens the manual-update dialog instead of downloading", async () => {
  state.mock.answer("is_update_checks_locked", () => ({ ok: true, value: false }));
  state.mock.answer("is_portable", () => ({ ok: true, value: true }));
  state.mock.answer("shell:update_check", () => ({ ok: true, value: { version: "9.9.9" } }));
  state.mock.answer("shell:update_install", () => ({ ok: true, value: null }));
  const { page } = await openModels({ settings: { ...defaults(), update_checks_enabled: true } });
  await page.locator(".update-control").filter({ hasText: "Update available" }).click();
  const dialog = page.getByRole("dialog", { name: "Manual update required" });
  await dialog.waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Open the Vorsaline Website" }).count(), 0, "this build names no web site");
  await dialog.locator(".dialog-footer").getByRole("button", { name: "Close" }).click();
  await until(async () => (await dialog.count()) === 0, "the dialog closed");
  assert.equal(state.mock.callsOf("shell:update_install").length, 0);
});

test("a model file's quantisation shows on its card only in debug mode", async () => {
  for (const debug of [false, true]) {
    const { page, core } = await openModels({ settings: { ...defaults(), debug_mode: debug } });
    core.models = core.models.map((m) => (m.id === "cat-a" ? { ...m, filename: "model-Q4_K_M.gguf" } : m));
    const reads = state.mock.callsOf("get_available_models").length;
    await state.mock.send("models-updated", null);
    await until(() => state.mock.callsOf("get_available_models").length > reads, "the list read again");
    const card = page.locator('.model-card[data-model-id="cat-a"]');
    await until(async () => (await card.locator(".model-card-size").textContent()) === "850 MB", "the card drawn again");
    await page.waitForTimeout(100);
    assert.deepEqual(await card.locator(".model-card-quant").allTextContents(), debug ? ["Q4_K_M"] : [], `debug ${debug}`);
    await page.close();
    state.mock.pages.clear();
  }
});
