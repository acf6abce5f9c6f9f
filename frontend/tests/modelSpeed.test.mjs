// The model store's download speed on a fake clock: updates closer than half a second change
// nothing, the first measure is taken as it is, later ones are smoothed, and it never goes below
// zero. The clock belongs to the whole browser context, so this test has a file of its own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { open, state } from "./harness.mjs";
import { defaults } from "./settings-window.mjs";

const MB = 1_048_576;

test("download speed: half-second spacing, first measure, smoothing, floor at zero", async () => {
  state.mock.answer("get_app_settings", () => ({ ok: true, value: defaults() }));
  state.mock.answer("get_available_models", () => ({ ok: true, value: [] }));
  state.mock.answer("get_current_model", () => ({ ok: true, value: "" }));
  const page = await open("main", "/__test__/blank.html", (p) => p.clock.install({ time: new Date("2025-03-01T09:00:00") }));
  await page.clock.pauseAt(new Date("2025-03-01T09:01:00"));
  await page.evaluate(async () => {
    window.store = (await import("/src/settings/modelStore.ts")).modelStore;
    await window.store.initialize();
  });
  const start = new Date("2025-03-01T09:01:00").getTime();
  const steps = [
    // [ms after the first payload, bytes downloaded, speed wanted, last update wanted]
    [0, 0, 0, 0],
    [300, 1 * MB, 0, 0],
    [1000, 2 * MB, 2, 1000],
    [1400, 9 * MB, 2, 1000],
    [2000, 3 * MB, 1.8, 2000],
    [3000, 2 * MB, 1.44, 3000],
  ];
  let at = 0;
  for (const [ms, downloaded, speed, lastUpdate] of steps) {
    await page.clock.runFor(ms - at);
    at = ms;
    await state.mock.send("model-download-progress", { model_id: "m", downloaded, total: 10 * MB, percentage: downloaded / MB * 10 });
    const stats = await page.evaluate(() => window.store.downloadStats.get("m"));
    assert.ok(Math.abs(stats.speed - speed) < 1e-9, `at ${ms} ms: speed ${stats.speed}, wanted ${speed}`);
    assert.equal(stats.lastUpdate - start, lastUpdate, `at ${ms} ms`);
    assert.equal(stats.startTime, start);
  }
});
