// The stamp editor's preview on a fake clock (it belongs to the whole browser context, so this test
// has a file of its own): asked 120 ms after the last change however slowly the keys arrive, and an
// answer to an older copy dropped.
import { test } from "node:test";
import assert from "node:assert/strict";
import { until } from "./harness.mjs";
import { generalSettings, generalWindow } from "./general-window.mjs";

const wrap = (fields = {}) => ({ enabled: true, before: "", after: "", min_words: 5, min_characters: 0, min_seconds: 0, apps_mode: "any", apps: [], ...fields });

test("the preview: 120 ms after the last change, answers to older copies dropped, conditions and unknown tokens", async () => {
  const held = [];
  const page = await generalWindow({
    settings: generalSettings({ dictation_wraps: [wrap({ before: "[" })] }),
    answers: { preview_dictation_wrap: (args) => new Promise((r) => held.push({ args, r })) },
    prepare: (p) => p.clock.install({ time: new Date("2025-03-01T09:00:00") }),
  });
  // The installed clock runs until it is paused: leave a loaded machine a minute to open the page.
  await page.clock.pauseAt(new Date("2025-03-01T09:01:00"));
  // The first preview's wait may have begun only after the pause.
  await until(async () => (await page.clock.runFor(20), held.length === 1), "the first preview");
  assert.deepEqual(held[0].args, { wrap: wrap({ before: "[" }), sample: "This is how a dictation looks with your text around it.", seconds: 83 });
  const entry = page.locator('.wrap-entry[data-entry="1"]');
  const before = entry.locator("textarea").first();
  await before.focus();
  await before.press("End");
  // Each key 100 ms after the one before: the wait starts again at every change.
  for (const key of "{foo}") {
    await before.press(key);
    await page.clock.runFor(100);
  }
  assert.equal(held.length, 1, "no preview while the keys come, nor 100 ms after the last");
  // The wait begins in an effect, which runs at the next frame after the change.
  await page.clock.runFor(60);
  await until(() => held.length === 2, "one preview 120 ms and a frame after the last key");
  assert.equal(held[1].args.wrap.before, "[{foo}");
  // The newer answer arrives first; the older one, later, is dropped.
  held[1].r({ ok: true, value: { before: "[{foo}", after: "]", applies: false, issues: [{ kind: "unknown_token", token: "{foo}" }] } });
  await entry.locator(".wrap-preview").waitFor();
  held[0].r({ ok: true, value: { before: "OLD", after: "", applies: true, issues: [] } });
  await page.waitForTimeout(50);
  const box = entry.locator(".wrap-preview");
  assert.equal(await box.textContent(), "[{foo}This is how a dictation looks with your text around it.]");
  assert.equal(await box.getAttribute("data-dimmed"), "");
  assert.deepEqual(await entry.locator(".wrap-hint, .wrap-warning").allTextContents().then((t) => t.slice(-2)),
    ["This example is shorter than the conditions, so it would be pasted as said.", "Unknown token, pasted as typed: {foo}"]);
  assert.equal(held.length, 2);
});
