// The page bindings against the mock core (the overlay page has tests of its own).
import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { metadata, sample } from "./mock-core.mjs";
import { bindingsPage, state } from "./harness.mjs";

// These tests are about the channel, so every command has a body here.
beforeEach(() => {
  state.mock.available = new Set(metadata.commands.map((c) => c.name));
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
    const call = state.mock.calls[i];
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
  assert.deepEqual(state.mock.calls.at(-1).args, { label: "recording_overlay", x: 1.5, y: 2, width: 300, height: 48 });

  state.mock.answer("set_active_model", ({ modelId }) => ({ ok: false, error: `Model not found: ${modelId}` }));
  assert.deepEqual(await page.evaluate(() => window.b.commands.setActiveModel("nope")), { status: "error", error: "Model not found: nope" });

  // Arguments the core cannot read are refused before the command runs, and arrive the same way.
  const bad = await page.evaluate(() => window.b.commands.updateMicrophoneMode("yes"));
  assert.equal(bad.status, "error");
  assert.match(bad.error, /^invalid args `alwaysOn` for command `update_microphone_mode`: invalid type: string/);

  state.mock.answer("get_engine_state", () => ({ ok: false, error: "engine gone" }));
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
  const queue = { state: sample({ reference: "QueueState" }) };
  await state.mock.send("media-queue-changed", queue);
  await state.mock.send("media-queue-changed", { state: { ...queue.state } });
  await state.mock.send("history-update-payload", { action: "deleted", id: 42 });
  await page.evaluate(() => window.stop());
  await state.mock.send("media-queue-changed", queue);
  const seen = await page.evaluate(() => window.seen);
  assert.equal(seen.all.length, 2);
  assert.deepEqual(seen.all[0].payload, queue);
  assert.equal(seen.all[0].event, "media-queue-changed");
  assert.equal(typeof seen.all[0].id, "number");
  assert.equal(seen.once.length, 1);
  assert.deepEqual(seen.other, [{ action: "deleted", id: 42 }]);
  assert.ok(state.pageErrors.some((e) => e.includes("Failed to handle the event media-queue-changed")));

  const sections = { sections: [{ id: "general", label: "General" }], strings: { about: "About Vorsaline" } };
  await page.evaluate((p) => window.bridge.emit("app-menu-sections", p), sections);
  assert.deepEqual(state.mock.emitted, [{ label: "main", event: "app-menu-sections", payload: sections }]);
  await page.evaluate(() => window.b.events.mediaQueueChanged(window.bridge.currentWindow()).emit({ state: { jobs: [] } }).catch(() => {}));
  assert.deepEqual(state.mock.calls.at(-1).args, { event: "media-queue-changed", payload: { state: { jobs: [] } }, target: "main" });
  // The settings window may send only its one event.
  assert.match(await page.evaluate(() => window.b.events.mediaQueueChanged.emit({ state: { jobs: [] } }).then(() => "sent", (e) => String(e))),
    /Event media-queue-changed not allowed for window main/);
});
