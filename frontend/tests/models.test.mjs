// The model store and the footer's model status against the mock core: the store's answer to each
// model event, its reconciliation with the core's list, the display names, the status texts and
// dots, the picker, the switch after a finished download, and the transfer progress display.
import { test } from "node:test";
import assert from "node:assert/strict";
import { sample } from "./mock-core.mjs";
import { open, state, until } from "./harness.mjs";
import { defaults } from "./settings-window.mjs";

const model = (id, fields = {}) => ({
  ...sample({ reference: "ModelInfo" }), id, name: `${id} name`, description: `${id} description`, is_downloaded: true,
  is_downloading: false, is_custom: false, supports_streaming: false, supported_languages: ["en"], ...fields,
});

// A fixture page with the model list and current model the core answers (both may change later).
async function modelPage(name, { models = [], current = "", loaded = current, props = {} } = {}) {
  const core = { models, current, loaded, recording: false, select: () => ({ ok: true, value: null }) };
  state.mock.answer("get_app_settings", () => ({ ok: true, value: defaults() }));
  state.mock.answer("get_available_models", () => ({ ok: true, value: core.models }));
  state.mock.answer("get_current_model", () => ({ ok: true, value: core.current }));
  state.mock.answer("get_transcription_model_status", () => ({ ok: true, value: core.loaded || null }));
  state.mock.answer("is_recording", () => ({ ok: true, value: core.recording }));
  state.mock.answer("set_active_model", (args) => core.select(args));
  const page = await open("main", "/__test__/fixture.html");
  await page.setViewportSize({ width: 680, height: 570 });
  await page.evaluate(async ([n, p]) => {
    window.store = (await import("/src/settings/modelStore.ts")).modelStore;
    await (await import("/tests/general-fixture.tsx")).mount(n, p);
  }, [name, props]);
  return { page, core };
}

const marks = (page) => page.evaluate(() => ({
  downloading: [...window.store.downloadingModels].sort(), verifying: [...window.store.verifyingModels].sort(),
  extracting: [...window.store.extractingModels].sort(), progress: [...window.store.downloadProgress.keys()].sort(),
}));
const statusText = (page) => page.locator(".model-status-text").textContent();
const dot = (page) => page.locator(".model-status-button").getAttribute("data-status");

test("the store follows the model events and reconciles the core's list with the downloads it started", async () => {
  const { page, core } = await modelPage("status", {
    models: [model("a", { is_downloaded: false }), model("b", { is_downloaded: false, is_downloading: true }), model("c")], current: "c",
  });
  // A download that ran in the core before the window opened shows once the list is in.
  await until(async () => (await marks(page)).downloading.includes("b"), "b marked from the list");
  assert.equal(await page.evaluate(() => window.store.currentModel), "c");
  assert.equal(await page.evaluate(() => window.store.loading), false);

  // A download started here stays marked while its progress lasts, though the list does not report it yet.
  state.mock.answer("download_model", () => ({ ok: true, value: null }));
  assert.equal(await page.evaluate(() => window.store.downloadModel("a")), true);
  core.models = [model("a", { is_downloaded: false }), model("b", { is_downloaded: false }), model("c")];
  await page.evaluate(() => window.store.loadModels());
  assert.deepEqual((await marks(page)).downloading, ["a"]);
  assert.deepEqual(await page.evaluate(() => window.store.getProgress("a")), { model_id: "a", downloaded: 0, total: 0, percentage: 0 });

  const steps = [
    ["model-download-progress", { model_id: "a", downloaded: 512, total: 1024, percentage: 50 },
      { downloading: ["a"], verifying: [], extracting: [], progress: ["a"] }],
    ["model-verification-started", "a", { downloading: ["a"], verifying: ["a"], extracting: [], progress: ["a"] }],
    ["model-verification-completed", "a", { downloading: ["a"], verifying: [], extracting: [], progress: ["a"] }],
    ["model-download-complete", "a", { downloading: [], verifying: [], extracting: [], progress: [] }],
    ["model-extraction-started", "a", { downloading: [], verifying: [], extracting: ["a"], progress: [] }],
    ["model-extraction-failed", { model_id: "a", error: "bad archive" }, { downloading: [], verifying: [], extracting: [], progress: [] }],
    ["model-extraction-started", "b", { downloading: [], verifying: [], extracting: ["b"], progress: [] }],
    ["model-extraction-completed", "b", { downloading: [], verifying: [], extracting: [], progress: [] }],
    ["model-download-progress", { model_id: "b", downloaded: 1, total: 4, percentage: 25 },
      { downloading: [], verifying: [], extracting: [], progress: ["b"] }],
    ["model-verification-started", "b", { downloading: [], verifying: ["b"], extracting: [], progress: ["b"] }],
    ["model-download-cancelled", "b", { downloading: [], verifying: [], extracting: [], progress: [] }],
  ];
  for (const [event, payload, want] of steps) {
    await state.mock.send(event, payload);
    assert.deepEqual(await marks(page), want, `${event} ${JSON.stringify(payload)}`);
  }
  // Completing and extracting read the list again; no notice for a failed extraction.
  assert.equal(state.mock.callsOf("get_available_models").length >= 4, true);
  assert.equal(await page.locator(".notice").count(), 0);

  await state.mock.send("model-download-progress", { model_id: "c", downloaded: 1, total: 4, percentage: 25 });
  await state.mock.send("model-download-failed", { model_id: "c", error: "Checksum mismatch for c" });
  assert.deepEqual(await marks(page), { downloading: [], verifying: [], extracting: [], progress: [] });
  await until(async () => JSON.stringify(await page.locator(".notice-title").allTextContents()) === '["Checksum mismatch for c"]',
    "the failure's notice");

  // Whole-list events read the list and the current model again.
  core.current = "b";
  await state.mock.send("models-updated", null);
  await until(() => page.evaluate(() => window.store.currentModel === "b"), "the current model read again");
});

test("store operations: a refused download, selection and cancel answer false and leave the marks right", async () => {
  const { page, core } = await modelPage("status", { models: [model("a", { is_downloaded: false })], current: "" });
  state.mock.answer("download_model", () => ({ ok: false, error: "No space left" }));
  assert.equal(await page.evaluate(() => window.store.downloadModel("a")), false);
  assert.deepEqual(await marks(page), { downloading: [], verifying: [], extracting: [], progress: [] });

  core.select = () => ({ ok: false, error: "Model not downloaded" });
  assert.equal(await page.evaluate(() => window.store.selectModel("a")), false);
  assert.equal(await page.evaluate(() => window.store.currentModel), "");
  core.select = () => ({ ok: true, value: null });
  assert.equal(await page.evaluate(() => window.store.selectModel("a")), true);
  assert.equal(await page.evaluate(() => window.store.currentModel), "a");

  state.mock.answer("download_model", () => ({ ok: true, value: null }));
  state.mock.answer("cancel_download", () => ({ ok: false, error: "nothing to cancel" }));
  await page.evaluate(() => window.store.downloadModel("a"));
  assert.equal(await page.evaluate(() => window.store.cancelDownload("a")), false);
  assert.deepEqual((await marks(page)).downloading, ["a"]);
  state.mock.answer("cancel_download", () => ({ ok: true, value: null }));
  assert.equal(await page.evaluate(() => window.store.cancelDownload("a")), true);
  assert.deepEqual(await marks(page), { downloading: [], verifying: [], extracting: [], progress: [] });

  // A second initialize subscribes nothing twice: one progress event is one entry either way, and
  // the list is read once per completion.
  await page.evaluate(() => window.store.initialize());
  const before = state.mock.callsOf("get_available_models").length;
  await state.mock.send("model-download-complete", "a");
  await until(() => state.mock.callsOf("get_available_models").length === before + 1, "one list read");
  await page.waitForTimeout(50);
  assert.equal(state.mock.callsOf("get_available_models").length, before + 1);
});

test("display names and descriptions: catalogue texts, and the custom model's note", async () => {
  const { page } = await modelPage("progress", { props: { items: [], showSpeed: true } });
  const got = await page.evaluate(async () => {
    const m = await import("/src/settings/modelStore.ts");
    return [
      m.modelDisplayName({ id: "parakeet-tdt-0.6b-v3", name: "Parakeet V3" }),
      m.modelDescription({ id: "whisper-small", description: "Small and quick", is_custom: false }),
      m.modelDescription({ id: "my-model.gguf", description: "file", is_custom: true }),
    ];
  });
  assert.deepEqual(got, ["Parakeet V3", "Small and quick", "Not officially supported"]);
});

test("the status text and dot follow the current model, the load events and the transfers", async () => {
  const models = [model("one", { name: "Model One" }), model("two", { name: "Model Two", is_downloaded: false })];
  let { page } = await modelPage("status", { models, current: "" });
  await until(async () => (await statusText(page)) === "No Model - Download Required", "no model");
  assert.equal(await dot(page), "none");
  assert.equal(await page.locator(".model-status-button").getAttribute("title"), "Model status: No Model - Download Required");
  await page.close();
  state.mock.pages.clear();

  ({ page } = await modelPage("status", { models, current: "one", loaded: "one" }));
  await until(async () => (await dot(page)) === "ready", "ready");
  assert.equal(await statusText(page), "Model One");
  assert.equal(await page.locator(".model-status-button .engine-glyph").getAttribute("data-engine-family"), "custom");
  const cases = [
    ["model-state-changed", { event_type: "loading_started", model_id: "one", error: null }, "loading", "Loading Model One..."],
    ["model-state-changed", { event_type: "loading_failed", model_id: "one", error: "" }, "error", "Failed to load model"],
    ["model-state-changed", { event_type: "loading_failed", model_id: "one", error: "Out of memory" }, "error", "Out of memory"],
    ["model-state-changed", { event_type: "unloaded", model_id: "one", error: null }, "unloaded", "Model One"],
    ["model-state-changed", { event_type: "loading_completed", model_id: "one", error: null }, "ready", "Model One"],
    ["model-download-progress", { model_id: "two", downloaded: 1, total: 3, percentage: 42.6 }, "downloading", "Downloading 43%"],
    ["model-download-progress", { model_id: "three", downloaded: 1, total: 3, percentage: 120 }, "downloading", "Downloading 2 models..."],
    ["model-extraction-started", "two", "extracting", "Extracting Model Two..."],
    ["model-extraction-started", "nameless", "extracting", "Extracting 2 models..."],
    ["model-verification-started", "nameless", "verifying", "Verifying..."],
    ["model-verification-completed", "nameless", "extracting", "Extracting 2 models..."],
    ["model-verification-started", "two", "verifying", "Verifying Model Two..."],
  ];
  for (const [event, payload, wantDot, wantText] of cases) {
    await state.mock.send(event, payload);
    assert.equal(await dot(page), wantDot, `${event} ${JSON.stringify(payload)}`);
    assert.equal(await statusText(page), wantText, `${event} ${JSON.stringify(payload)}`);
  }
  // Two downloads: two small bars and the count, no speed.
  assert.equal(await page.locator(".download-bar").count(), 2);
  assert.equal(await page.locator(".download-speed").textContent(), "Downloading 2 models...");
});

test("a finished download becomes the active model unless a recording runs; the picker switches and says when it fails", async () => {
  const models = [model("one", { name: "Model One" }), model("two", { name: "Model Two", supports_streaming: true, is_custom: true }),
    model("three", { is_downloaded: false })];
  const { page, core } = await modelPage("status", { models, current: "one", loaded: "one" });
  await until(async () => (await dot(page)) === "ready", "ready");

  core.recording = true;
  await state.mock.send("model-download-complete", "two");
  await page.waitForTimeout(700);
  assert.equal(state.mock.callsOf("is_recording").length, 1);
  assert.deepEqual(state.mock.callsOf("set_active_model"), []);
  core.recording = false;
  await state.mock.send("model-download-complete", "two");
  await until(() => state.mock.callsOf("set_active_model").length === 1, "the switch");
  assert.deepEqual(state.mock.callsOf("set_active_model"), [{ modelId: "two" }]);
  await until(async () => (await statusText(page)) === "Model Two", "the new model shown");

  // The picker lists the downloaded models with their tags, and marks the shown one.
  await page.locator(".model-status-button").click();
  const rows = await page.locator(".model-picker-row").evaluateAll((all) => all.map((r) => r.textContent));
  assert.deepEqual(rows, ["Model Oneone description", "Model TwoCustomStreamingNot officially supportedActive"]);
  core.select = () => ({ ok: false, error: "refused" });
  await page.locator(".model-picker-row").first().focus();
  await page.keyboard.press("Enter");
  await until(async () => (await statusText(page)) === "Failed to switch model", "the failed switch");
  assert.equal(await dot(page), "error");
  assert.equal(await page.locator(".model-picker").count(), 0);

  // A press outside closes the picker.
  await page.locator(".model-status-button").click();
  assert.equal(await page.locator(".model-picker").count(), 1);
  await page.mouse.click(5, 5);
  await page.locator(".model-picker").waitFor({ state: "detached" });
});

test("the progress display: one bar with its speed, or the word while no speed is known; several small bars", async () => {
  const cases = [
    { items: [{ id: "a", percentage: 150, speed: 2.345 }], showSpeed: true, bars: ["100%"], text: "2.3MB/s" },
    { items: [{ id: "a", percentage: -5, speed: 0 }], showSpeed: true, bars: ["0%"], text: "Downloading..." },
    { items: [{ id: "a", percentage: 30 }], showSpeed: false, bars: ["30%"], text: null },
    { items: [{ id: "a", percentage: 10, label: "Model A" }, { id: "b", percentage: 70 }], showSpeed: true, bars: ["10%", "70%"],
      titles: ["Model A", "70%"], text: "Downloading 2 models..." },
    { items: [], showSpeed: true, bars: [], text: null },
  ];
  for (const c of cases) {
    const { page } = await modelPage("progress", { props: { items: c.items, showSpeed: c.showSpeed } });
    const bars = await page.locator(".download-bar-fill").evaluateAll((all) => all.map((b) => b.style.width));
    assert.deepEqual(bars, c.bars, JSON.stringify(c.items));
    const speed = page.locator(".download-speed");
    assert.equal((await speed.count()) ? await speed.textContent() : null, c.text, JSON.stringify(c.items));
    if (c.titles) assert.deepEqual(await page.locator(".download-bar").evaluateAll((all) => all.map((b) => b.title)), c.titles);
    await page.close();
    state.mock.pages.clear();
  }
});
