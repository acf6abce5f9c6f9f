// The first start against the mock core, as a new user takes it: the welcome screen, the
// permission step that has nothing to ask here, the model screen's download and selection, and
// the try-it box; by mouse and by keyboard alone.
import { test } from "node:test";
import assert from "node:assert/strict";
import { sample } from "./mock-core.mjs";
import { state, until } from "./harness.mjs";
import { defaults, settingsWindow } from "./settings-window.mjs";

const model = (id, fields = {}) => ({
  ...sample({ reference: "ModelInfo" }), id, name: `${id} name`, description: `${id} description`, is_downloaded: false,
  is_downloading: false, is_custom: false, is_recommended: false, source: { HuggingFace: { repo: "r", file: "f" } }, size_mb: 850,
  supported_languages: ["en"], ...fields,
});

// A new user's window with three recommended models and two others; the core's list and current
// model follow what the page asks for.
async function newUser() {
  const core = {
    models: [model("fast", { is_recommended: true }), model("small", { is_recommended: true }), model("third", { is_recommended: true }),
      model("other"), model("old", { source: { Url: { url: "http://x" } } })],
    current: "",
  };
  state.mock.answer("get_available_models", () => ({ ok: true, value: core.models }));
  state.mock.answer("get_current_model", () => ({ ok: true, value: core.current }));
  state.mock.answer("download_model", () => ({ ok: true, value: null }));
  state.mock.answer("set_active_model", ({ modelId }) => {
    core.current = modelId;
    return { ok: true, value: null };
  });
  state.mock.answer("initialize_key_injector", () => ({ ok: true, value: null }));
  state.mock.answer("initialize_shortcuts", () => ({ ok: true, value: null }));
  const settings = { ...defaults(), onboarding_completed: false, bindings: { transcribe: { ...defaults().bindings?.transcribe,
    id: "transcribe", name: "t", description: "d", default_binding: "ctrl+space", current_binding: "ctrl+space" } } };
  const page = await settingsWindow({ settings, wait: false });
  await page.setViewportSize({ width: 680, height: 570 });
  return { page, core };
}

const screen = (page) => page.locator("[data-onboarding-screen]").getAttribute("data-onboarding-screen");
const added = (text) => ({ action: "added", entry: { ...sample({ reference: "HistoryEntry" }), transcription_text: text, post_processed_text: null } });

// The download, its progress, the core's completion, the selection and the try-it box.
async function finishFromModelScreen(page, core, pick) {
  await until(async () => (await screen(page)) === "model", "the model screen");
  assert.deepEqual(await page.locator(".model-card").evaluateAll((cards) => cards.map((c) => c.dataset.modelId)), ["fast", "small", "third"],
    "two featured picks and the other recommended; the rest behind the toggle, the legacy model never");
  assert.match(await page.locator(".onboarding-show-all").textContent(), /Show all 4 models/);
  await pick();
  await until(() => state.mock.callsOf("download_model").length === 1, "the download");
  assert.deepEqual(state.mock.callsOf("download_model")[0], { modelId: "fast" });
  assert.equal(await page.locator('.model-card[data-model-id="small"]').getAttribute("data-disabled"), "", "other cards wait");

  await state.mock.send("model-download-progress", { model_id: "fast", downloaded: 420, total: 1000, percentage: 42 });
  await page.getByText("Downloading 42%").waitFor();
  core.models = core.models.map((m) => (m.id === "fast" ? { ...m, is_downloaded: true } : m));
  await state.mock.send("model-download-complete", "fast");
  await until(async () => (await screen(page)) === "tryIt", "the try-it screen");
  assert.equal(state.mock.callsOf("set_active_model").filter((a) => a.modelId === "fast").length, 1, "one selection for the pick");

  const box = page.locator(".onboarding-box");
  await until(() => page.evaluate(() => document.activeElement?.classList.contains("onboarding-box")), "the box taking the focus");
  assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "none", "the box shows its focus in its own border");
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-onboarding-bleed")), true);
  await page.getByText("Hold Ctrl + Space, say a sentence, and let go.").waitFor();

  await state.mock.send("history-update-payload", added("   \n "));
  await page.waitForTimeout(450);
  assert.equal(await page.locator('[data-onboarding-screen="tryIt"]').getAttribute("data-worked"), null, "white space is not a take");

  await state.mock.send("history-update-payload", added("  Hello from the first take. "));
  await page.getByRole("heading", { name: "It works" }).waitFor();
  assert.equal(await box.inputValue(), "", "the text waits 400 ms for a paste into the box");
  await until(async () => (await box.inputValue()) === "Hello from the first take.", "the box filled");
  return box;
}

test("a new user goes from the welcome screen to a downloaded model and a first dictation by mouse", async () => {
  const { page, core } = await newUser();
  await page.getByRole("heading", { name: "Talk, and it types." }).waitFor();
  assert.equal(await page.locator(".layout").count(), 0);
  assert.equal(state.mock.callsOf("initialize_shortcuts").length, 0, "no dictation key before the try-it screen");
  await page.getByRole("button", { name: "Get Started" }).click();
  await finishFromModelScreen(page, core, () => page.locator('.model-card[data-model-id="fast"]').click());
  assert.equal(state.mock.callsOf("initialize_shortcuts").length, 1);
  assert.equal(state.mock.callsOf("get_available_microphones").length >= 1, true, "the permission step refreshed the devices");

  await page.getByRole("button", { name: "Start Using Vorsaline" }).click();
  await page.locator(".layout").waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-onboarding-active")), false);
  assert.equal(state.mock.callsOf("initialize_shortcuts").length, 1, "the key services start once");
});

test("the same path by keyboard alone", async () => {
  const { page, core } = await newUser();
  await page.getByRole("button", { name: "Get Started" }).waitFor();
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Get Started");
  await page.keyboard.press("Enter");
  const box = await finishFromModelScreen(page, core, async () => {
    await until(async () => {
      await page.keyboard.press("Tab");
      return page.evaluate(() => document.activeElement?.dataset?.modelId === "fast");
    }, "the first card focused");
    await page.keyboard.press("Enter");
  });
  await box.fill("typed by hand");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.locator(".layout").waitFor();
});

test("a pasted take keeps the box's text, and skipping leaves at once", async () => {
  const { page, core } = await newUser();
  await page.getByRole("button", { name: "Get Started" }).click();
  await until(async () => (await screen(page)) === "model", "the model screen");
  core.models = core.models.map((m) => (m.id === "small" ? { ...m, is_downloaded: true } : m));
  await state.mock.send("models-updated", null);
  await page.getByRole("heading", { name: "Compatible models" }).waitFor();
  await page.locator('.model-card[data-model-id="small"]').click();
  await until(async () => (await screen(page)) === "tryIt", "the try-it screen");
  const box = page.locator(".onboarding-box");
  await box.fill("pasted words");
  await state.mock.send("history-update-payload", added("pasted words from the core"));
  await page.waitForTimeout(450);
  assert.equal(await box.inputValue(), "pasted words");
  await page.getByRole("button", { name: "Start Using Vorsaline" }).click();
  await page.locator(".layout").waitFor();
  assert.equal(state.pageErrors.length, 0, state.pageErrors.join("\n"));
});

test("under reduced motion the welcome screen draws still: no animation runs and no word is moved", async () => {
  const { page } = await newUser();
  await page.getByRole("heading", { name: "Talk, and it types." }).waitFor();
  const moving = () => page.evaluate(() => ({
    animations: document.getAnimations().length,
    moved: [...document.querySelectorAll(".onboarding-word > span, .onboarding-card, .onboarding-body")]
      .filter((e) => getComputedStyle(e).transform !== "none").length,
  }));
  assert.ok((await moving()).animations > 0, "the screen moves by default");
  await page.emulateMedia({ reducedMotion: "reduce" });
  assert.deepEqual(await moving(), { animations: 0, moved: 0 });
});

test("a selection the core refuses says so on the model screen and lets the user pick again", async () => {
  const { page, core } = await newUser();
  state.mock.answer("set_active_model", () => ({ ok: false, error: "The model file could not be read" }));
  await page.getByRole("button", { name: "Get Started" }).click();
  await until(async () => (await screen(page)) === "model", "the model screen");
  core.models = core.models.map((m) => (m.id === "small" ? { ...m, is_downloaded: true } : m));
  await state.mock.send("models-updated", null);
  await page.locator('.model-card[data-model-id="small"]').click();
  await until(() => page.locator(".notice-title").allTextContents().then((n) => n.includes("Failed to select model")), "the notice");
  assert.equal(await screen(page), "model");
  assert.equal(await page.locator('.model-card[data-model-id="small"]').getAttribute("data-disabled"), null, "the card can be picked again");
  assert.equal(state.mock.callsOf("set_active_model").length, 1);
});
