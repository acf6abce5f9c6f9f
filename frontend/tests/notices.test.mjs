// The notices the settings window raises for the core's problem events, on a fake clock. The clock
// belongs to the whole browser context, so these tests have a file (and a browser) of their own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { state } from "./harness.mjs";
import { settingsWindow } from "./settings-window.mjs";

const current = (page) => page.locator(".layout").getAttribute("data-section");

test("event notices: texts, lifetimes on a fake clock, at most three, History for rescued text", async () => {
  const page = await settingsWindow({ prepare: (p) => p.clock.install({ time: new Date("2025-03-01T09:00:00") }) });
  // The installed clock runs until it is paused: leave a loaded machine a minute to open the page.
  await page.clock.pauseAt(new Date("2025-03-01T09:01:00"));
  await page.locator('.sidebar-item[data-section="general"]').click();
  const notices = () => page.locator(".notice").evaluateAll((all) =>
    all.map((n) => [n.querySelector(".notice-title").textContent, n.querySelector(".notice-description")?.textContent ?? null]));
  const cases = [
    ["recording-error", { error_type: "microphone_permission_denied", detail: "denied" },
      ["Microphone access denied", "Allow Vorsaline to use the microphone in your system's privacy or sound settings."]],
    ["recording-error", { error_type: "no_input_device", detail: "" },
      ["No microphone found", "No audio input device was detected. Please connect a microphone or headset and try again."]],
    ["recording-error", { error_type: "unknown", detail: "device busy" }, ["Failed to start recording: device busy", null]],
    ["recording-error", { error_type: "unknown" }, ["Failed to start recording: Unknown error", null]],
    ["transcription-error", "Model file is damaged", ["Transcription failed", "Model file is damaged"]],
    ["model-state-changed", { event_type: "loading_failed", model_id: "m", model_name: "", error: "out of memory" },
      ["Failed to load model: unknown model", "out of memory"]],
    ["model-state-changed", { event_type: "loading_failed", model_id: "m", model_name: "Parakeet V3", error: null },
      ["Failed to load model: Parakeet V3", null]],
  ];
  for (const [event, payload, want] of cases) {
    await state.mock.send(event, payload);
    assert.deepEqual((await notices())[0], want, `${event} ${JSON.stringify(payload)}`);
  }
  // Other model states raise nothing.
  await state.mock.send("model-state-changed", { event_type: "loading_completed", model_id: "m", model_name: "x", error: null });
  assert.equal((await notices()).length, 3);
  assert.equal(await current(page), "general");
  await page.clock.runFor(3999);
  assert.equal((await notices()).length, 3);
  await page.clock.runFor(2);
  await page.locator(".notice").first().waitFor({ state: "detached" });

  await state.mock.send("paste-rescue", { text: "rescued words", reason: "not_at_caret" });
  assert.equal(await current(page), "history");
  assert.deepEqual(await notices(), [["Your dictation didn't paste",
    "The paste didn't go through, so the text is on your clipboard and saved in History. Paste it where you want it."]]);
  await page.clock.runFor(10000);
  await page.locator('.sidebar-item[data-section="general"]').click();
  await state.mock.send("dictation-interrupted", { text: "caught", cause: "mic_lost" });
  assert.equal(await current(page), "history");
  assert.deepEqual((await notices())[0], ["Your dictation was interrupted",
    "The microphone dropped out partway. What you said up to then is saved in History and copied to your clipboard."]);
  await page.clock.runFor(19999);
  assert.equal((await notices()).length, 2);
  await page.clock.runFor(2);
  await page.locator(".notice").nth(1).waitFor({ state: "detached" });
  assert.equal((await notices())[0][0], "Your dictation was interrupted");
  await page.clock.runFor(10000);
  await page.locator(".notice").first().waitFor({ state: "detached" });
  for (const [payload, text] of [[{ reason: "unread" }, "There was nowhere"], [{ reason: "no_target" }, "There was nowhere"], [{ reason: "failed" }, "The paste didn't"]]) {
    await state.mock.send("paste-rescue", { text: "t", ...payload });
    assert.ok((await notices())[0][1].startsWith(text), JSON.stringify(payload));
  }
  await state.mock.send("dictation-interrupted", { text: "t", cause: "relaunch" });
  assert.ok((await notices())[0][1].startsWith("Vorsaline was closed while you were speaking."));
});

