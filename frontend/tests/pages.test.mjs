// The two pages and the page bindings in Debian's Chromium, served the way the shell serves them
// (the built files, the content-security policy header), talking to a mock core over the same
// script-message protocol the shell implements.
import { test, before, after, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, extname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import ts from "typescript";
import { MockCore, config, metadata, sample } from "./mock-core.mjs";

const dist = process.env.VORSALINE_FRONTEND_DIST;
const sourceRoot = fileURLToPath(new URL("..", import.meta.url));
const origin = "http://vorsaline.test";
const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };

let context;
let profile;
let mock;
let pageErrors;

before(async () => {
  assert.ok(dist && existsSync(join(dist, "index.html")), `no built front end in ${dist}`);
  profile = mkdtempSync(join(tmpdir(), "vorsaline-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VORSALINE_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  await context.route(`${origin}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    const headers = { "Content-Security-Policy": config.content_security_policy };
    if (path === "/__test__/blank.html")
      return route.fulfill({ status: 200, headers: { ...headers, "Content-Type": types[".html"] }, body: "<!doctype html><title>t</title>" });
    // The bindings' own sources, for the tests that call them directly.
    if (path.startsWith("/src/") && path.endsWith(".ts")) {
      const file = resolve(sourceRoot, `.${path}`);
      const js = ts.transpileModule(readFileSync(file, "utf8"), {
        compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
      }).outputText;
      return route.fulfill({ status: 200, headers: { ...headers, "Content-Type": types[".js"] }, body: js });
    }
    const file = resolve(dist, `.${path}`);
    if (!file.startsWith(resolve(dist)) || !existsSync(file)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, headers: { ...headers, "Content-Type": types[extname(file)] ?? "application/octet-stream" },
      body: readFileSync(file) });
  });
  await context.exposeBinding("__vorsalinePost", ({ page }, text) => {
    const label = [...mock.pages].find(([, p]) => p === page)?.[0];
    const reply = mock.handle(label, text);
    // The shell answers later, from its own loop, never inside postMessage.
    if (reply) setTimeout(() => page.evaluate((r) => window.__vorsalineReply(r), reply).catch(() => {}), 0);
  });
});

after(async () => {
  await context?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

beforeEach(() => {
  mock = new MockCore();
  pageErrors = [];
});

afterEach(async () => {
  for (const page of mock.pages.values()) await page.close();
});

async function open(label, path) {
  const page = await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && pageErrors.push(m.text()));
  await page.addInitScript((windowLabel) => {
    window.__vorsalineWindowLabel = windowLabel;
    window.webkit = { messageHandlers: { vorsaline: { postMessage: (text) => window.__vorsalinePost(text) } } };
  }, label);
  mock.pages.set(label, page);
  await page.goto(`${origin}${path}`);
  return page;
}

async function bindingsPage(label = "main") {
  const page = await open(label, "/__test__/blank.html");
  await page.evaluate(async () => {
    window.b = await import("/src/generated/bindings.ts");
    window.bridge = await import("/src/lib/bridge.ts");
  });
  return page;
}

const settingsSample = () => sample({ reference: "AppSettings" });

test("the settings window loads under its policy, reads the settings and follows the core's events", async () => {
  mock.answer("get_app_settings", () => ({ ok: true, value: { ...settingsSample(), theme: "dark" } }));
  const page = await open("main", "/index.html");
  await page.locator('main[data-state="ready"]').waitFor();
  assert.equal(await page.locator('output[data-setting="theme"]').textContent(), "dark");
  assert.deepEqual(mock.calls.map(({ cmd, args }) => ({ cmd, args })), [{ cmd: "get_app_settings", args: {} }]);
  assert.equal(typeof mock.calls[0].id, "number");

  await mock.send("settings-changed", { setting: "theme", value: "light" });
  await page.locator('output[data-setting="theme"]', { hasText: "light" }).waitFor();
  await mock.send("menu-navigate", "history");
  await page.locator('main[data-section="history"]').waitFor();

  // The policy is in force: a script the page did not ship does not run.
  const ran = await page.evaluate(() => {
    const s = document.createElement("script");
    s.textContent = "window.injected = true";
    document.head.append(s);
    return window.injected === true;
  });
  assert.equal(ran, false);
  assert.deepEqual(pageErrors.filter((e) => !e.includes("Content Security Policy")), []);
});

test("the settings window keeps loading and logs when the core refuses the settings", async () => {
  mock.answer("get_app_settings", () => ({ ok: false, error: "Settings file is damaged" }));
  const page = await open("main", "/index.html");
  await page.waitForFunction(() => document.querySelector("main")?.dataset.state === "loading");
  for (let i = 0; i < 100 && !pageErrors.some((e) => e.includes("Failed to load settings")); i++) await page.waitForTimeout(20);
  assert.ok(pageErrors.some((e) => e.includes("Failed to load settings") && e.includes("Settings file is damaged")), pageErrors.join("\n"));
  assert.equal(await page.locator('output[data-setting="theme"]').count(), 0);
});

test("both overlay windows load one page, read the engine and show, stream and hide on events", async () => {
  const engine = sample({ reference: "EngineState" });
  engine.active = { ...sample({ reference: "EngineOption" }), label: "Parakeet V3" };
  mock.answer("get_engine_state", () => ({ ok: true, value: engine }));
  const card = await open("recording_overlay", "/src/overlay/index.html");
  const details = await open("recording_details", "/src/overlay/index.html");
  for (const [label, page] of [["recording_overlay", card], ["recording_details", details]]) {
    await page.locator(`.card[data-window="${label}"][data-state="hidden"]`).waitFor({ state: "attached" });
    await page.locator('[data-part="engine"]', { hasText: "Parakeet V3" }).waitFor({ state: "attached" });
    assert.equal(await page.locator(".card").isVisible(), false);
  }
  assert.deepEqual(mock.calls.map((c) => [c.label, c.cmd]).sort(), [["recording_details", "get_engine_state"], ["recording_overlay", "get_engine_state"]]);

  await mock.send("show-overlay", "streaming");
  await mock.send("stream-text-event", { committed: "Hello", tentative: " wor" });
  await mock.send("stream-text-event", { committed: "Hello world", tentative: "" });
  for (const page of [card, details]) {
    await page.locator('.card[data-state="streaming"]').waitFor();
    assert.equal(await page.locator('[data-part="committed"]').textContent(), "Hello world");
    assert.equal(await page.locator('[data-part="tentative"]').textContent(), "");
  }
  await mock.send("hide-overlay", null, ["recording_details"]);
  await details.locator('.card[data-state="hidden"]').waitFor({ state: "attached" });
  assert.equal(await card.locator(".card").getAttribute("data-state"), "streaming");
  assert.deepEqual(pageErrors, []);
});

test("every command of the core has its binding, sending its name and camelCase keys in order", async () => {
  const page = await bindingsPage();
  const commands = metadata.commands.map((c) => ({
    name: c.name, method: c.method, wrapped: c.result.kind === "value_or_error",
    args: c.parameters.map((p) => sample(p.type)), keys: c.parameters.map((p) => p.key),
    value: c.result.kind === "none" ? null : sample(c.result.type),
  }));
  const answers = await page.evaluate(async (list) => {
    const out = [];
    for (const c of list) out.push(typeof window.b.commands[c.method] === "function" ? await window.b.commands[c.method](...c.args) : "missing");
    return out;
  }, commands);
  assert.equal(Object.keys(await page.evaluate(() => window.b.commands)).length, metadata.commands.length);
  commands.forEach((c, i) => {
    const call = mock.calls[i];
    assert.equal(call.cmd, c.name, c.method);
    assert.deepEqual(Object.keys(call.args), c.keys, c.name);
    assert.deepEqual(Object.values(call.args), c.args, c.name);
    assert.deepEqual(answers[i], c.wrapped ? { status: "ok", data: c.value } : c.value, c.name);
  });
  assert.equal(commands.filter((c) => c.wrapped).length, 148);
  assert.equal(commands.filter((c) => !c.wrapped).length, 35);
});

test("bindings: positional arguments, refusals as results, page failures thrown, plain bindings reject", async () => {
  const page = await bindingsPage();
  await page.evaluate(() => window.b.commands.overlayCardRect("recording_overlay", 1.5, 2, 300, 48));
  assert.deepEqual(mock.calls.at(-1).args, { label: "recording_overlay", x: 1.5, y: 2, width: 300, height: 48 });

  mock.answer("set_active_model", ({ modelId }) => ({ ok: false, error: `Model not found: ${modelId}` }));
  assert.deepEqual(await page.evaluate(() => window.b.commands.setActiveModel("nope")), { status: "error", error: "Model not found: nope" });

  // Arguments the core cannot read are refused before the command runs, and arrive the same way.
  const bad = await page.evaluate(() => window.b.commands.updateMicrophoneMode("yes"));
  assert.equal(bad.status, "error");
  assert.match(bad.error, /^invalid args `alwaysOn` for command `update_microphone_mode`: invalid type: string/);

  mock.answer("get_engine_state", () => ({ ok: false, error: "engine gone" }));
  assert.equal(await page.evaluate(() => window.b.commands.getEngineState().then(() => "answered", (e) => `rejected: ${e}`)), "rejected: engine gone");

  // Without the shell's channel the call fails in the page: thrown as the Error, never a result.
  const thrown = await page.evaluate(async () => {
    const channel = window.webkit;
    delete window.webkit;
    try {
      const r = await window.b.commands.getAppDirPath();
      return { answered: r };
    } catch (e) {
      return { isError: e instanceof Error, message: e.message };
    } finally {
      window.webkit = channel;
    }
  });
  assert.deepEqual(thrown, { isError: true, message: "The shell's message channel is missing" });
  // A value the channel cannot carry is a page failure too.
  const cyclic = await page.evaluate(async () => {
    const o = {};
    o.self = o;
    try {
      await window.b.commands.updateAppRules([o]);
      return "answered";
    } catch (e) {
      return e instanceof Error ? "thrown" : "rejected with a value";
    }
  });
  assert.equal(cyclic, "thrown");
});

test("an overlay window is refused the settings window's commands and shell facilities", async () => {
  const page = await bindingsPage("recording_overlay");
  assert.deepEqual(await page.evaluate(() => window.b.commands.getAppDirPath()),
    { status: "error", error: "Command get_app_dir_path not allowed for window recording_overlay" });
  assert.deepEqual(await page.evaluate(() => window.b.commands.changeAutostartSetting(true)),
    { status: "error", error: "Command change_autostart_setting not allowed for window recording_overlay" });
  assert.equal((await page.evaluate(() => window.b.commands.stampWouldApply())), sample({ primitive: "bool" }));
  assert.match(await page.evaluate(() => window.bridge.emit("app-menu-sections", {}).then(() => "sent", (e) => String(e))),
    /not allowed for window recording_overlay/);
});

test("typed events: listen, once, unlisten, window-scoped emit and the page's one event", async () => {
  const page = await bindingsPage();
  await page.evaluate(async () => {
    window.seen = { all: [], once: [], other: [] };
    window.stop = await window.b.events.mediaQueueChanged.listen((e) => window.seen.all.push(e));
    await window.b.events.mediaQueueChanged.once((e) => window.seen.once.push(e.payload));
    await window.bridge.listen("media-queue-changed", () => { throw new Error("handler fault"); });
    await window.b.events.historyUpdatePayload.listen((e) => window.seen.other.push(e.payload));
  });
  const state = { state: sample({ reference: "QueueState" }) };
  await mock.send("media-queue-changed", state);
  await mock.send("media-queue-changed", { state: { ...state.state } });
  await mock.send("history-update-payload", { action: "deleted", id: 42 });
  await page.evaluate(() => window.stop());
  await mock.send("media-queue-changed", state);
  const seen = await page.evaluate(() => window.seen);
  assert.equal(seen.all.length, 2);
  assert.deepEqual(seen.all[0].payload, state);
  assert.equal(seen.all[0].event, "media-queue-changed");
  assert.equal(typeof seen.all[0].id, "number");
  assert.equal(seen.once.length, 1);
  assert.deepEqual(seen.other, [{ action: "deleted", id: 42 }]);
  assert.ok(pageErrors.some((e) => e.includes("Failed to handle the event media-queue-changed")));

  const sections = { sections: [{ id: "general", label: "General" }], strings: { about: "About Vorsaline" } };
  await page.evaluate((p) => window.bridge.emit("app-menu-sections", p), sections);
  assert.deepEqual(mock.emitted, [{ label: "main", event: "app-menu-sections", payload: sections }]);
  await page.evaluate(() => window.b.events.mediaQueueChanged(window.bridge.currentWindow()).emit({ state: { jobs: [] } }).catch(() => {}));
  assert.deepEqual(mock.calls.at(-1).args, { event: "media-queue-changed", payload: { state: { jobs: [] } }, target: "main" });
  // The settings window may send only its one event.
  assert.match(await page.evaluate(() => window.b.events.mediaQueueChanged.emit({ state: { jobs: [] } }).then(() => "sent", (e) => String(e))),
    /Event media-queue-changed not allowed for window main/);
});
