// The overlay page's timers on a fake clock (it belongs to the whole browser context, so these
// tests have a file and a browser of their own): the take's timer and the cancel hint's lifetime.
import { test } from "node:test";
import assert from "node:assert/strict";
import { state, until } from "./harness.mjs";
import { answerOverlayCommands, overlayWindow, show } from "./overlay-window.mjs";

async function clockedCard() {
  answerOverlayCommands();
  const page = await overlayWindow("recording_overlay", { prepare: (p) => p.clock.install({ time: new Date("2025-03-01T09:00:00") }) });
  // The installed clock runs until it is paused: leave a loaded machine a minute to open the page.
  await page.clock.pauseAt(new Date("2025-03-01T09:01:00"));
  await page.setViewportSize({ width: 620, height: 64 });
  return page;
}

test("the timer counts whole seconds while the take is live, and the card measures itself again at 10:00", async () => {
  const page = await clockedCard();
  await show("recording");
  const timer = page.locator('[data-part="timer"]');
  await page.clock.runFor(5000);
  assert.equal(await timer.count(), 0, "no timer before the microphone is live");
  await state.mock.send("recording-ready", null);
  assert.equal(await timer.textContent(), "0:00");
  await page.clock.runFor(7000);
  assert.equal(await timer.textContent(), "0:07");
  await page.clock.runFor(600_000 - 7000 - 1000);
  assert.equal(await timer.textContent(), "9:59");
  const before = await page.locator(".card").evaluate((c) => c.offsetWidth);
  const rectsBefore = state.mock.callsOf("overlay_card_rect").length;
  await page.clock.runFor(1000);
  assert.equal(await timer.textContent(), "10:00");
  const after = await page.locator(".card").evaluate((c) => c.offsetWidth);
  assert.ok(after > before, `${after} after ${before}`);
  await until(() => state.mock.callsOf("overlay_card_rect").length > rectsBefore && state.mock.callsOf("overlay_card_rect").at(-1).width === after, "the new width reported");
  // Hidden, the timer stops; the next take starts from zero.
  await state.mock.send("hide-overlay", null);
  await page.clock.runFor(3000);
  await show("recording");
  await state.mock.send("recording-ready", null);
  await page.clock.runFor(2000);
  assert.equal(await timer.textContent(), "0:02");
});

test("the cancel hint lasts 3 s after the last arming, and a new take clears it at once", async () => {
  const page = await clockedCard();
  await show("recording");
  const hint = () => page.locator('[data-part="hint"]').count();
  await state.mock.send("overlay-cancel-armed", "esc");
  await page.clock.runFor(2000);
  assert.equal(await hint(), 1);
  await state.mock.send("overlay-cancel-armed", "esc");
  await page.clock.runFor(2500);
  assert.equal(await hint(), 1, "4.5 s after the first arming, 2.5 s after the second");
  await page.clock.runFor(501);
  assert.equal(await hint(), 0);
  assert.equal(await page.locator('[data-part="microphone"]').count(), 1, "the chips are back");
  await state.mock.send("overlay-cancel-armed", "esc");
  assert.equal(await hint(), 1);
  await show("recording");
  assert.equal(await hint(), 0);
});
