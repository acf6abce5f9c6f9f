// The Formatting section against the mock core: the provider choice and when it fetches, the
// model names deduplicated, the key and base address written only when typed, the on-device box,
// the prompt editor's states, and the per-app rules over the running applications.
import { test } from "node:test";
import assert from "node:assert/strict";
import { state, until } from "./harness.mjs";
import { sectionWindow, tabWalk } from "./section-window.mjs";
import { options } from "./general-window.mjs";
import { defaults } from "./settings-window.mjs";

const provider = (id, fields = {}) => ({ id, label: id.toUpperCase(), base_url: `https://${id}.example/v1`, allow_base_url_edit: false,
  models_endpoint: null, supports_structured_output: false, requires_api_key: true, ...fields });
const providers = [provider("openai"), provider("custom", { allow_base_url_edit: true, base_url: "" }),
  provider("lmstudio", { requires_api_key: false, base_url: "http://127.0.0.1:1234/v1" }), provider("apple_intelligence")];
const prompt = (id, name, text = `${name} text`) => ({ id, name, prompt: text });
const ppSettings = (fields = {}) => ({
  post_process_enabled: true, post_process_providers: providers, post_process_provider_id: "openai", post_process_api_keys: { openai: "sk-1" },
  post_process_models: { openai: "gpt-b" }, post_process_prompts: [prompt("p1", "Clean up")], post_process_selected_prompt_id: "p1",
  post_process_field_context: false, app_rules: [], ...fields,
});
const ok = (value = null) => () => ({ ok: true, value });
const rowOf = (page, title) => page.locator(".setting-row").filter({ has: page.locator(".setting-title", { hasText: new RegExp(`^${title}$`) }) });

test("fetched names are trimmed and deduplicated with the stored one last; a failed fetch says so until one works", async () => {
  let answer = { ok: true, value: [" gpt-a ", "gpt-a", "", "gpt-c"] };
  const page = await sectionWindow("postprocessing", {
    settings: ppSettings(),
    answers: { fetch_post_process_models: () => answer, set_post_process_provider: ok(), change_post_process_model_setting: ok() },
  });
  await rowOf(page, "Model").getByRole("button", { name: "Refresh models" }).click();
  await until(() => state.mock.callsOf("fetch_post_process_models").length === 1, "the fetch");
  await rowOf(page, "Model").locator(".select-button").click();
  assert.deepEqual(await options(page), ["gpt-a", "gpt-c", "gpt-b"]);
  await page.keyboard.type("my-model ");
  assert.deepEqual(await options(page), ['Use "my-model"']);
  await page.keyboard.press("Enter");
  await until(() => state.mock.callsOf("change_post_process_model_setting").length === 1, "the typed model");
  assert.deepEqual(state.mock.callsOf("change_post_process_model_setting")[0], { providerId: "openai", model: "my-model" });

  answer = { ok: false, error: "401" };
  await rowOf(page, "Model").getByRole("button", { name: "Refresh models" }).click();
  await until(async () => (await page.locator(".pp-status").count()) === 1, "the failure line");
  assert.equal(await page.locator(".pp-status").textContent(), "Could not load the model list. Check the key, then refresh.");
  answer = { ok: true, value: ["gpt-a"] };
  await rowOf(page, "Model").getByRole("button", { name: "Refresh models" }).click();
  await until(async () => (await page.locator(".pp-status").count()) === 0, "the line gone");
});

test("provider choices: which fetch, the local hint and unreachable line, the on-device box in Linux words", async () => {
  let chosen = "openai";
  const settings = () => ({ ...defaults(), ...ppSettings({ post_process_api_keys: { openai: "sk-1", custom: "" }, post_process_provider_id: chosen }) });
  const page = await sectionWindow("postprocessing", {
    settings: settings(),
    answers: {
      set_post_process_provider: ({ providerId }) => ((chosen = providerId), { ok: true, value: null }),
      fetch_post_process_models: () => ({ ok: false, error: "connection refused" }),
      check_apple_intelligence_available: () => ({ ok: true, value: false }),
    },
  });
  state.mock.answer("get_app_settings", () => ({ ok: true, value: settings() }));
  const choose = async (label) => {
    await rowOf(page, "Provider").locator(".dropdown-button").click();
    await page.locator(".popup-option", { hasText: new RegExp(`^${label}$`) }).click();
    await until(async () => state.mock.callsOf("set_post_process_provider").at(-1)?.providerId === label.toLowerCase(), `the ${label} choice`);
  };
  await choose("CUSTOM");
  await page.waitForTimeout(50);
  assert.equal(state.mock.callsOf("fetch_post_process_models").length, 0, "custom without a base address fetches nothing");
  assert.equal(await rowOf(page, "Base URL").count(), 1);
  await choose("LMSTUDIO");
  await page.waitForTimeout(50);
  assert.equal(state.mock.callsOf("fetch_post_process_models").length, 0, "a provider without a stored key fetches nothing by itself");
  await rowOf(page, "Model").getByRole("button", { name: "Refresh models" }).click();
  await until(() => state.mock.callsOf("fetch_post_process_models").length === 1, "the local fetch");
  assert.equal(await rowOf(page, "API key").count(), 0);
  assert.match(await page.locator(".pp-hint").first().textContent(), /LM Studio's local server/);
  await until(async () => (await page.locator(".pp-status").count()) === 1, "the unreachable line");
  assert.equal(await page.locator(".pp-status").textContent(), "Could not reach LMSTUDIO at http://127.0.0.1:1234/v1. Start its local server, then refresh.");
  await choose("APPLE_INTELLIGENCE");
  const box = page.locator(".pp-box[role='alert']");
  await box.waitFor();
  assert.match(await box.textContent(), /not available on Linux/);
  assert.equal(await rowOf(page, "Model").count(), 0);
  await choose("OPENAI");
  assert.equal(await box.count(), 0);
});

test("the key field shows only whether a key is set and writes only typed text; refusals show under their fields", async () => {
  const mask = "••••••••";
  const answer = { key: ok(), url: ok(), model: ok() };
  let stored = { base_url: "http://old/v1", key: mask };
  const settings = () => ppSettings({ post_process_provider_id: "custom", post_process_api_keys: { custom: stored.key }, post_process_models: { custom: "m" },
    post_process_providers: [provider("custom", { allow_base_url_edit: true, base_url: stored.base_url })] });
  const page = await sectionWindow("postprocessing", {
    settings: settings(),
    answers: {
      change_post_process_api_key_setting: (args) => answer.key(args), change_post_process_base_url_setting: (args) => answer.url(args),
      change_post_process_model_setting: (args) => answer.model(args),
    },
  });
  state.mock.answer("get_app_settings", () => ({ ok: true, value: { ...defaults(), ...settings() } }));
  const keyRow = rowOf(page, "API key");
  const key = keyRow.locator("input");
  const keyCalls = () => state.mock.callsOf("change_post_process_api_key_setting");
  assert.equal(await key.getAttribute("type"), "password");
  assert.equal(await key.inputValue(), "", "the mask never becomes the field's text");
  assert.equal(await key.getAttribute("placeholder"), "Type a new key to replace it");
  assert.equal(await keyRow.locator(".pp-key-state").textContent(), "A key is set");
  await key.focus();
  await key.blur();
  await key.fill("   ");
  await key.blur();
  await page.waitForTimeout(50);
  assert.deepEqual(keyCalls(), [], "untouched or emptied keeps the stored key");
  assert.equal(await key.inputValue(), "");
  await key.fill(" sk-new ");
  await key.blur();
  await until(() => keyCalls().length === 1, "the typed key");
  assert.deepEqual(keyCalls()[0], { providerId: "custom", apiKey: "sk-new" });
  await until(async () => (await key.inputValue()) === "", "the field emptied once stored");
  answer.key = () => ({ ok: false, error: "The credential store refused the key for custom" });
  await key.fill("sk-refused");
  await key.blur();
  await until(async () => (await keyRow.locator(".pp-refusal").count()) === 1, "the key refusal");
  assert.equal(await keyRow.locator(".pp-refusal").textContent(), "The credential store refused the key for custom");
  assert.equal(await key.getAttribute("aria-invalid"), "true");

  // A refused base address stays marked as refused; the model is left alone.
  const urlRow = rowOf(page, "Base URL");
  const url = urlRow.locator("input");
  answer.url = () => ({ ok: false, error: "The base URL must be an http:// or https:// address with a host" });
  await url.fill("localhost:1234/v1");
  await url.blur();
  await until(async () => (await urlRow.locator(".pp-refusal").count()) === 1, "the base URL refusal");
  assert.equal(await urlRow.locator(".pp-refusal").textContent(), "The base URL must be an http:// or https:// address with a host");
  assert.equal(await url.getAttribute("aria-invalid"), "true");
  assert.deepEqual(state.mock.callsOf("change_post_process_model_setting"), []);
  answer.url = ({ baseUrl }) => ((stored = { ...stored, base_url: baseUrl }), { ok: true, value: null });
  await url.fill(" http://127.0.0.1:8080/v1 ");
  await url.blur();
  await until(() => state.mock.callsOf("change_post_process_model_setting").length === 1, "the model reset");
  assert.deepEqual(state.mock.callsOf("change_post_process_base_url_setting").at(-1), { providerId: "custom", baseUrl: "http://127.0.0.1:8080/v1" });
  assert.deepEqual(state.mock.callsOf("change_post_process_model_setting")[0], { providerId: "custom", model: "" });
  await until(async () => (await urlRow.locator(".pp-refusal").count()) === 0, "the refusal gone");
  assert.equal(await url.inputValue(), "http://127.0.0.1:8080/v1");
  assert.equal(await url.getAttribute("aria-invalid"), null);

  const modelRow = rowOf(page, "Model");
  answer.model = () => ({ ok: false, error: "Provider 'custom' not found" });
  await modelRow.locator(".select-button").click();
  await page.keyboard.type("other-model");
  await page.keyboard.press("Enter");
  await until(async () => (await modelRow.locator(".pp-refusal").count()) === 1, "the model refusal");
  assert.equal(await modelRow.locator(".pp-refusal").textContent(), "Provider 'custom' not found");
  assert.equal(await modelRow.locator(".select-value").textContent(), "m", "the stored model stays shown");
});

test("no key stored: the field says so; another provider's base address is never saved", async () => {
  const page = await sectionWindow("postprocessing", {
    settings: ppSettings({ post_process_api_keys: {}, post_process_providers: [provider("openai", { allow_base_url_edit: true })] }),
    answers: { change_post_process_base_url_setting: ok() },
  });
  const keyRow = rowOf(page, "API key");
  assert.equal(await keyRow.locator(".pp-key-state").textContent(), "No key set");
  assert.equal(await keyRow.locator("input").getAttribute("placeholder"), "sk-proj-…");
  const url = rowOf(page, "Base URL").locator("input");
  await url.fill("https://elsewhere.example/v1");
  await url.blur();
  await page.waitForTimeout(50);
  assert.deepEqual(state.mock.callsOf("change_post_process_base_url_setting"), []);
});

test("the prompt editor: update only on a real change, delete off for the last prompt, create and cancel", async () => {
  let prompts = [prompt("p1", "Clean up", "Fix ${output}")];
  let selected = "p1";
  const page = await sectionWindow("postprocessing", {
    settings: ppSettings({ post_process_prompts: prompts }),
    answers: {
      update_post_process_prompt: ok(), set_post_process_selected_prompt: ({ id }) => ((selected = id), { ok: true, value: null }),
      add_post_process_prompt: ({ name, prompt: text }) => {
        const p = prompt("p2", name, text);
        prompts = [...prompts, p];
        return { ok: true, value: p };
      },
    },
  });
  state.mock.answer("get_app_settings", () => ({ ok: true, value: { ...ppSettings({ post_process_prompts: prompts, post_process_selected_prompt_id: selected }) } }));
  const update = page.getByRole("button", { name: "Update Prompt" });
  const text = page.locator(".pp-prompt-text");
  assert.equal(await update.isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Delete Prompt" }).isDisabled(), true);
  await text.fill("Fix ${output}   ");
  assert.equal(await update.isDisabled(), true, "blanks at the end are no change");
  await text.fill("Fix grammar in ${output}");
  await update.click();
  await until(() => state.mock.callsOf("update_post_process_prompt").length === 1, "the update");
  assert.deepEqual(state.mock.callsOf("update_post_process_prompt")[0], { id: "p1", name: "Clean up", prompt: "Fix grammar in ${output}" });

  await page.getByRole("button", { name: "Create New Prompt" }).click();
  assert.equal(await page.locator(".pp-field input").inputValue(), "");
  await page.getByRole("button", { name: "Cancel" }).click();
  await until(async () => (await page.locator(".pp-field input").inputValue()) === "Clean up", "the selected prompt back");
  await page.getByRole("button", { name: "Create New Prompt" }).click();
  assert.equal(await page.getByRole("button", { name: "Create Prompt", exact: true }).isDisabled(), true);
  await page.locator(".pp-field input").fill("Email");
  await text.fill("Make ${output} an email");
  await page.getByRole("button", { name: "Create Prompt", exact: true }).click();
  await until(() => state.mock.callsOf("set_post_process_selected_prompt").length === 1, "the new selection");
  assert.deepEqual(state.mock.callsOf("set_post_process_selected_prompt")[0], { id: "p2" });
  await until(async () => !(await page.getByRole("button", { name: "Delete Prompt" }).isDisabled()), "delete on with two prompts");
});

test("Delete Prompt deletes the selected one and reads the settings again; a refused create stays in create mode", async () => {
  let prompts = [prompt("p1", "Clean up"), prompt("p2", "Email")];
  const page = await sectionWindow("postprocessing", {
    settings: ppSettings({ post_process_prompts: prompts, post_process_selected_prompt_id: "p2" }),
    answers: {
      delete_post_process_prompt: ({ id }) => ((prompts = prompts.filter((p) => p.id !== id)), { ok: true, value: null }),
      add_post_process_prompt: () => ({ ok: false, error: "A prompt needs a name" }),
    },
  });
  state.mock.answer("get_app_settings", () => ({ ok: true, value: { ...defaults(), ...ppSettings({ post_process_prompts: prompts, post_process_selected_prompt_id: null }) } }));
  const reads = state.mock.callsOf("get_app_settings").length;
  await page.getByRole("button", { name: "Delete Prompt" }).click();
  await until(() => state.mock.callsOf("delete_post_process_prompt").length === 1, "the delete");
  assert.deepEqual(state.mock.callsOf("delete_post_process_prompt")[0], { id: "p2" });
  await until(async () => (await page.locator(".pp-prompts .pp-box").count()) === 1, "no prompt selected");
  assert.ok(state.mock.callsOf("get_app_settings").length > reads);
  assert.equal(await page.locator(".pp-prompts .pp-box").textContent(), "Select a prompt above to view and edit its details.");

  await page.getByRole("button", { name: "Create New Prompt" }).click();
  await page.locator(".pp-field input").fill("Name");
  await page.locator(".pp-prompt-text").fill("Text ${output}");
  await page.getByRole("button", { name: "Create Prompt", exact: true }).click();
  await until(() => state.mock.callsOf("add_post_process_prompt").length === 1, "the create");
  await page.waitForTimeout(50);
  assert.equal(await page.getByRole("button", { name: "Create Prompt", exact: true }).count(), 1, "still in create mode");
  assert.equal(await page.locator(".pp-field input").inputValue(), "Name");
  assert.deepEqual(state.mock.callsOf("set_post_process_selected_prompt"), []);
});

test("per-app rules: the picker offers only apps without a rule, a new rule is As Spoken, the prompt line only for Format It", async () => {
  const apps = [{ bundle_id: "firefox", name: "Firefox" }, { bundle_id: "org.gnome.Terminal", name: "Terminal" }];
  const page = await sectionWindow("postprocessing", {
    settings: ppSettings({ app_rules: [{ bundle_id: "org.gnome.Terminal", name: "Terminal", style: "as_spoken", prompt_id: "p1" },
      { bundle_id: "gone.app", name: "", style: "formatted", prompt_id: null }] }),
    answers: {
      list_running_apps: ok(apps), update_app_rules: ok(),
      get_app_icon: ({ bundleId }) => ({ ok: true, value: bundleId === "firefox" ? "data:image/png;base64,iVBORw0KGgo=" : null }),
    },
  });
  const gone = page.locator('.app-rule[data-bundle-id="gone.app"]');
  await until(async () => (await gone.locator('[data-state="generic"]').count()) === 1, "the generic icon");
  assert.equal(await gone.locator(".app-rule-name span").textContent(), "gone.app");
  assert.equal(await gone.locator(".app-rule-prompt").count(), 1);
  assert.equal(await gone.locator(".app-rule-prompt .select-value").textContent(), "Your selected prompt");
  await page.getByRole("button", { name: "+ Add" }).click();
  await until(async () => (await options(page)).length === 1, "the running apps");
  assert.deepEqual(await options(page), ["Firefox"]);
  await page.locator(".popup-option", { hasText: "Firefox" }).click();
  await until(() => state.mock.callsOf("update_app_rules").length === 1, "the new rule");
  assert.deepEqual(state.mock.callsOf("update_app_rules")[0].rules[2], { bundle_id: "firefox", name: "Firefox", style: "as_spoken", prompt_id: null });

  const terminal = page.locator('.app-rule[data-bundle-id="org.gnome.Terminal"]');
  await terminal.locator(".dropdown-button").click();
  await page.locator(".popup-option", { hasText: "Format It" }).click();
  await until(() => state.mock.callsOf("update_app_rules").length === 2, "the style");
  await terminal.locator(".dropdown-button").click();
  await page.locator(".popup-option", { hasText: "Follow My Settings" }).click();
  await until(() => state.mock.callsOf("update_app_rules").length === 3, "the style back");
  assert.deepEqual(state.mock.callsOf("update_app_rules")[2].rules[0], { bundle_id: "org.gnome.Terminal", name: "Terminal", style: "default", prompt_id: "p1" });
  assert.deepEqual(state.mock.callsOf("get_app_icon").map((c) => c.bundleId).sort(), ["firefox", "gone.app", "org.gnome.Terminal"]);
});

test("a stored on-device provider says at once that it cannot run here", async () => {
  const page = await sectionWindow("postprocessing", {
    settings: ppSettings({ post_process_provider_id: "apple_intelligence" }),
    answers: { check_apple_intelligence_available: () => ({ ok: true, value: false }) },
  });
  await page.locator(".pp-box[role='alert']").waitFor();
  assert.equal(await page.locator(".pp-box[role='alert']").getAttribute("data-warning-culprit"), "Linux");
  assert.equal(await rowOf(page, "Model").count(), 0);
});

test("the app picker by keyboard: Add opens it with the focus in its search, Escape and choosing go back to Add, Tab leaves it", async () => {
  let release;
  const page = await sectionWindow("postprocessing", {
    settings: ppSettings(),
    answers: {
      list_running_apps: ok([{ bundle_id: "firefox", name: "Firefox" }, { bundle_id: "org.gnome.Terminal", name: "Terminal" }]),
      update_app_rules: () => new Promise((r) => (release = r)),
    },
  });
  const add = page.getByRole("button", { name: "+ Add" });
  const focused = () => page.evaluate(() => document.activeElement.className);
  await add.focus();
  await page.keyboard.press("Enter");
  await until(async () => (await focused()).includes("select-search"), "the focus in the picker's search");
  await until(async () => (await options(page)).length === 2, "the running apps");
  await page.keyboard.type("term");
  assert.deepEqual(await options(page), ["Terminal"]);
  await page.keyboard.press("Escape");
  await until(async () => (await page.locator(".app-rules-picker").count()) === 0, "the picker closed by Escape");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "+ Add");
  await page.keyboard.press("Enter");
  await until(async () => (await focused()).includes("select-search"), "the picker again");
  await page.keyboard.press("Tab");
  await until(async () => (await page.locator(".app-rules-picker").count()) === 0, "the picker closed by Tab");
  assert.deepEqual(state.mock.callsOf("update_app_rules"), []);
  await add.focus();
  await page.keyboard.press("Enter");
  await until(async () => (await options(page)).length === 2, "the apps offered");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await until(() => state.mock.callsOf("update_app_rules").length === 1, "the rule written");
  assert.equal(state.mock.callsOf("update_app_rules")[0].rules[0].bundle_id, "org.gnome.Terminal");
  assert.equal(await add.isDisabled(), true, "Add waits for the write");
  const line = page.locator('.app-rule[data-bundle-id="org.gnome.Terminal"]');
  assert.equal(await line.locator(".dropdown-button").isDisabled(), true);
  assert.equal(await line.getByRole("button", { name: "Remove this rule" }).isDisabled(), true);
  release({ ok: true, value: null });
  await until(async () => (await page.evaluate(() => document.activeElement.textContent)) === "+ Add", "the focus on Add after the write");
});

test("Tab reaches every control of the Formatting section and its app rules, each with a focus ring", async () => {
  const page = await sectionWindow("postprocessing", {
    settings: ppSettings({
      post_process_provider_id: "custom", post_process_api_keys: { custom: "••••••••" }, post_process_models: { custom: "m" },
      post_process_providers: [provider("custom", { allow_base_url_edit: true, base_url: "http://127.0.0.1:8080/v1" })],
      post_process_prompts: [prompt("p1", "Clean up"), prompt("p2", "Email")],
      app_rules: [{ bundle_id: "firefox", name: "Firefox", style: "formatted", prompt_id: "p2" }, { bundle_id: "org.gnome.Terminal", name: "Terminal", style: "as_spoken", prompt_id: null }],
    }),
    answers: { get_app_icon: ok(null), set_post_process_provider: ok(), change_post_process_base_url_setting: ok(),
      change_post_process_api_key_setting: ok(), change_post_process_model_setting: ok(), update_app_rules: ok() },
  });
  await page.locator('.app-rule[data-bundle-id="firefox"] .app-rule-prompt').waitFor();
  const walk = await tabWalk(page, "postprocessing", ".pp-section");
  assert.ok(walk.count >= 20, `controls: ${walk.count}`);
  assert.deepEqual(walk.missed, []);
  assert.deepEqual(walk.unringed, []);
  assert.deepEqual(state.mock.calls.filter((c) => /^(change_post_process|update_app_rules)/.test(c.cmd)), [], "passing through writes nothing");
});

test("without bodies for their commands the provider, address, key, model and app rows say so and stay disabled", async () => {
  for (const command of ["set_post_process_provider", "change_post_process_base_url_setting", "change_post_process_api_key_setting",
    "change_post_process_model_setting", "update_app_rules"]) state.mock.available.delete(command);
  const page = await sectionWindow("postprocessing", {
    settings: ppSettings({ post_process_provider_id: "custom", post_process_providers: [provider("custom", { allow_base_url_edit: true })],
      app_rules: [{ bundle_id: "firefox", name: "Firefox", style: "as_spoken", prompt_id: null }] }),
  });
  for (const title of ["Provider", "Base URL", "API key", "Model", "Apps with a rule"]) {
    const r = rowOf(page, title);
    assert.equal(await r.locator(".setting-note").textContent(), "Not available in this build yet", title);
    assert.equal(await r.getAttribute("data-disabled"), "", title);
    // The model row's refresh fetches through a command of its own.
    const controls = r.locator(".setting-control").locator("button:not(.icon-button), input");
    for (let i = 0; i < await controls.count(); i++) assert.equal(await controls.nth(i).isDisabled(), true, `${title} control ${i}`);
  }
  assert.equal(await page.locator('.app-rule[data-bundle-id="firefox"] .dropdown-button').isDisabled(), true);
});
