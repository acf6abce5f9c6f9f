// The History section against the mock core: pages of thirty as the list scrolls, the pace, the
// texts of cancelled and failed takes, keep and delete with their rollbacks, re-transcribing, the
// live events, the player (fetched, played from memory, one at a time, released) and the keyboard.
import { test } from "node:test";
import assert from "node:assert/strict";
import { state, until, logged } from "./harness.mjs";
import { copied, historyOf, sectionWindow, take, wavBytes } from "./section-window.mjs";

const takes = (n, fields) => Array.from({ length: n }, (_, i) => take(i + 1, fields?.(i + 1)));
const rows = (page) => page.locator(".history-row");
// The section's own pages: the window opens on Home, whose recent list asks for three.
const pagesAsked = () => state.mock.callsOf("get_history_entries").filter((c) => c.limit !== 3);

test("45 takes load as 30, then 15 when the end scrolls into view, and no third request", async () => {
  const page = await sectionWindow("history", { answers: { get_history_entries: historyOf(takes(45)) }, size: { width: 680, height: 570 } });
  await until(async () => (await rows(page).count()) === 30, "the first page");
  assert.deepEqual(pagesAsked(), [{ cursor: null, limit: 30 }]);
  assert.equal(await rows(page).first().getAttribute("data-id"), "45");
  await page.locator(".history-sentinel").scrollIntoViewIfNeeded();
  await until(async () => (await rows(page).count()) === 45, "the second page");
  assert.deepEqual(pagesAsked()[1], { cursor: 16, limit: 30 });
  await page.locator(".history-sentinel").scrollIntoViewIfNeeded();
  await page.waitForTimeout(200);
  assert.equal(pagesAsked().length, 2);
});

test("pace, app, and the texts of cancelled, failed and Japanese takes", async () => {
  const words = (n) => Array.from({ length: n }, (_, i) => `word${i}`).join(" ");
  const list = [
    take(1, { transcription_text: words(5), duration_ms: 4900 }),
    take(2, { transcription_text: words(4), duration_ms: 60000 }),
    take(3, { transcription_text: `${words(5)} — ...`, duration_ms: 60000, target_app_name: "Firefox" }),
    take(4, { transcription_text: "これは日本語のテキストです 一 二 三 四 五", duration_ms: 60000 }),
    take(5, { transcription_text: "", cancelled: true }),
    take(6, { transcription_text: "  ", cancelled: false }),
    take(7, { transcription_text: "kept after cancel", cancelled: true }),
    take(8, { transcription_text: "<b>not markup</b>" }),
  ];
  const page = await sectionWindow("history", { answers: { get_history_entries: historyOf(list) } });
  await until(async () => (await rows(page).count()) === 8, "the list");
  const rowOf = (id) => page.locator(`.history-row[data-id="${id}"]`);
  for (const id of [1, 2, 4]) assert.equal(await rowOf(id).locator('[data-part="pace"]').count(), 0, `no pace for ${id}`);
  assert.equal(await rowOf(3).locator('[data-part="pace"]').textContent(), "5 wpm");
  assert.match(await rowOf(3).locator(".history-meta").textContent(), /In Firefox/);
  assert.equal(await rowOf(5).locator(".history-text").textContent(), "Cancelled before it was transcribed. Use the retry icon to transcribe it.");
  assert.equal(await rowOf(5).locator('[data-action="copy"]').isDisabled(), true);
  assert.equal(await rowOf(6).locator(".history-text").textContent(), "Transcription failed. You can re-transcribe using the retry icon.");
  assert.equal(await rowOf(7).locator(".history-note").textContent(), "Cancelled. Not pasted anywhere.");
  assert.equal(await rowOf(8).locator(".history-text").textContent(), "<b>not markup</b>");
  assert.equal(await rowOf(8).locator(".history-text b").count(), 0);

  await rowOf(7).locator('[data-action="copy"]').click();
  await until(async () => (await copied(page)).length === 1, "the copy");
  assert.deepEqual(await copied(page), ["kept after cancel"]);
  assert.equal(await rowOf(7).locator('[data-action="copy"][data-copied]').count(), 1);
});

test("keep flips at once and back on a refusal; delete leaves at once and reloads with a notice on a refusal", async () => {
  let keep = { ok: true, value: null };
  let remove = { ok: false, error: "database is locked" };
  const page = await sectionWindow("history", {
    answers: {
      get_history_entries: historyOf(takes(3)),
      toggle_history_entry_saved: () => keep,
      delete_history_entry: () => remove,
    },
  });
  await until(async () => (await rows(page).count()) === 3, "the list");
  const keepButton = page.locator('.history-row[data-id="2"] [data-action="keep"]');
  await keepButton.click();
  await until(() => state.mock.callsOf("toggle_history_entry_saved").length === 1, "the keep");
  assert.equal(await keepButton.getAttribute("aria-label"), "Remove from saved");
  // A kept take is drawn in the accent colour, not the section's ink.
  await page.mouse.move(0, 0);
  assert.deepEqual(await keepButton.evaluate((b) => {
    const probe = document.createElement("span");
    probe.style.color = "var(--color-accent)";
    b.parentElement.append(probe);
    const colours = [getComputedStyle(b).color, getComputedStyle(probe).color];
    probe.remove();
    return colours;
  }).then(([drawn, accent]) => drawn === accent), true);
  keep = { ok: false, error: "no" };
  await keepButton.click();
  await until(() => state.mock.callsOf("toggle_history_entry_saved").length === 2, "the second keep");
  await until(async () => (await keepButton.getAttribute("aria-label")) === "Remove from saved", "the flag put back");

  await page.locator('.history-row[data-id="1"] [data-action="delete"]').click();
  await until(() => page.locator(".notice-title").allTextContents().then((n) => n.includes("Failed to delete entry. Please try again.")), "the notice");
  await until(async () => (await rows(page).count()) === 3, "the full reload");
  assert.equal(pagesAsked().length, 2);
  remove = { ok: true, value: null };
  await page.locator('.history-row[data-id="1"] [data-action="delete"]').click();
  await until(async () => (await rows(page).count()) === 2, "the row gone");
  assert.deepEqual(state.mock.callsOf("delete_history_entry"), [{ id: 1 }, { id: 1 }]);
});

test("re-transcribing shows the pulse, the updated event replaces the text in place, added ones go on top", async () => {
  let finish;
  const page = await sectionWindow("history", {
    answers: {
      get_history_entries: historyOf([take(1, { transcription_text: "", cancelled: true }), take(2)]),
      retry_history_entry_transcription: () => new Promise((resolve) => (finish = resolve)),
    },
  });
  await until(async () => (await rows(page).count()) === 2, "the list");
  const row = page.locator('.history-row[data-id="1"]');
  await row.locator('[data-action="retry"]').click();
  await until(async () => (await row.locator('.history-text[data-state="retrying"]').count()) === 1, "the pulse");
  assert.equal(await row.locator('[data-action="delete"]').isDisabled(), true);
  await state.mock.send("history-update-payload", { action: "updated", entry: take(1, { transcription_text: "heard again" }) });
  finish({ ok: true, value: null });
  await until(async () => (await row.locator(".history-text").textContent()) === "heard again", "the new text");
  assert.equal(await rows(page).nth(1).getAttribute("data-id"), "1");

  await state.mock.send("history-update-payload", { action: "added", entry: take(9, { transcription_text: "brand new" }) });
  await until(async () => (await rows(page).first().getAttribute("data-id")) === "9", "the new take on top");
  await state.mock.send("history-update-payload", { action: "deleted", id: 2 });
  assert.equal(await rows(page).count(), 3);
});

test("a failed re-transcription shows its notice and leaves the row as it was", async () => {
  const page = await sectionWindow("history", {
    answers: { get_history_entries: historyOf([take(1)]), retry_history_entry_transcription: () => ({ ok: false, error: "no model" }) },
  });
  await page.locator('.history-row [data-action="retry"]').click();
  await until(() => page.locator(".notice-title").allTextContents().then((n) => n.includes("Failed to re-transcribe. Please try again.")), "the notice");
  assert.equal(await page.locator(".history-text").textContent(), "Take number 1");
});

test("the player fetches the recording by file name, plays it from memory, one player at a time, and releases it", async () => {
  const wav = wavBytes(1);
  const page = await sectionWindow("history", {
    answers: { get_history_entries: historyOf([take(1, { duration_ms: 1000 }), take(2, { duration_ms: 1000 })]) },
    prepare: (p) => p.addInitScript((bytes) => {
      window.__fetched = [];
      window.__revoked = [];
      window.fetch = async (url) => {
        window.__fetched.push(String(url));
        return new Response(new Uint8Array(bytes), { headers: { "Content-Type": "audio/wav" } });
      };
      const revoke = URL.revokeObjectURL.bind(URL);
      URL.revokeObjectURL = (u) => {
        window.__revoked.push(u);
        revoke(u);
      };
    }, wav),
  });
  await until(async () => (await rows(page).count()) === 2, "the list");
  const first = page.locator('.history-row[data-id="2"] .audio-player');
  const second = page.locator('.history-row[data-id="1"] .audio-player');
  assert.equal(await first.locator('[data-part="total"]').textContent(), "0:01");
  await first.getByRole("button", { name: "Play" }).click();
  await until(async () => (await first.getAttribute("data-playing")) !== null, "the first playing");
  assert.deepEqual(await page.evaluate(() => window.__fetched), ["vorsaline-recording://localhost/vorsaline-2.wav"]);
  await until(async () => Number(await first.locator(".audio-seek").inputValue()) > 0, "the position moving");
  await second.getByRole("button", { name: "Play" }).click();
  await until(async () => (await second.getAttribute("data-playing")) !== null, "the second playing");
  await until(async () => (await first.getAttribute("data-playing")) === null, "the first paused");
  await page.locator('.sidebar-item[data-section="general"]').click();
  await until(async () => (await page.evaluate(() => window.__revoked.length)) === 2, "both sources released");
  assert.ok((await page.evaluate(() => window.__revoked)).every((u) => u.startsWith("blob:")));
  assert.deepEqual(logged("Failed"), []);
});

test("Tab reaches every row's actions with a focus ring; the empty and loading texts", async () => {
  let answer;
  const page = await sectionWindow("history", { answers: { get_history_entries: () => new Promise((r) => (answer = r)) } });
  assert.equal(await page.locator(".history-empty").textContent(), "Loading history...");
  answer({ ok: true, value: { entries: [], has_more: false } });
  await until(async () => (await page.locator(".history-empty").textContent()) === "No transcriptions yet. Start recording to build your history!", "the empty text");
  await page.close();
  state.mock.pages.clear();

  const full = await sectionWindow("history", { answers: { get_history_entries: historyOf(takes(2)) } });
  await until(async () => (await rows(full).count()) === 2, "the list");
  await full.locator('.sidebar-item[data-section="history"]').focus();
  const reached = new Set();
  for (let i = 0; i < 30; i++) {
    await full.keyboard.press("Tab");
    const at = await full.evaluate(() => {
      const el = document.activeElement;
      return { action: el.dataset.action ? `${el.closest(".history-row")?.dataset.id}:${el.dataset.action}` : null, ring: getComputedStyle(el).outlineStyle };
    });
    if (at.action) {
      reached.add(at.action);
      assert.notEqual(at.ring, "none", at.action);
    }
  }
  assert.equal(reached.size, 8);
});

test("dragging the seek bar moves only the shown position until release, which seeks; a key seeks at once", async () => {
  const page = await sectionWindow("history", {
    answers: { get_history_entries: historyOf([take(1, { duration_ms: 10000 })]) },
    prepare: (p) => p.addInitScript((bytes) => {
      window.__seeks = [];
      window.fetch = async () => new Response(new Uint8Array(bytes), { headers: { "Content-Type": "audio/wav" } });
      const time = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "currentTime");
      Object.defineProperty(HTMLMediaElement.prototype, "currentTime", {
        configurable: true, get() { return time.get.call(this); }, set(v) { window.__seeks.push(v); time.set.call(this, v); },
      });
    }, wavBytes(10)),
  });
  const player = page.locator(".history-row .audio-player");
  await player.getByRole("button", { name: "Play" }).click();
  await until(async () => (await player.getAttribute("data-playing")) !== null, "playing");
  await player.getByRole("button", { name: "Pause" }).click();
  await until(async () => (await player.getAttribute("data-playing")) === null, "paused");
  const bar = await player.locator(".audio-seek").boundingBox();
  const y = bar.y + bar.height / 2;
  await page.mouse.move(bar.x + bar.width * 0.2, y);
  await page.mouse.down();
  await page.mouse.move(bar.x + bar.width * 0.5, y, { steps: 4 });
  await page.mouse.move(bar.x + bar.width * 0.8, y, { steps: 4 });
  await until(async () => (await player.locator('[data-part="position"]').textContent()) === "0:08", "the position shown while held");
  assert.deepEqual(await page.evaluate(() => window.__seeks), [], "no seek while the bar is held");
  await page.mouse.up();
  await until(async () => (await page.evaluate(() => window.__seeks.length)) === 1, "the seek on release");
  assert.ok(Math.abs((await page.evaluate(() => window.__seeks[0])) - 8) < 0.3);
  await player.locator(".audio-seek").focus();
  await page.keyboard.press("Home");
  await until(async () => (await page.evaluate(() => window.__seeks.length)) === 2, "the key's seek");
  assert.equal(await page.evaluate(() => window.__seeks[1]), 0);
});

test("a player left while its recording is on the way neither plays it nor keeps it", async () => {
  const page = await sectionWindow("history", {
    answers: { get_history_entries: historyOf([take(1, { duration_ms: 1000 })]) },
    prepare: (p) => p.addInitScript((bytes) => {
      window.__made = 0;
      window.__played = 0;
      window.fetch = () => new Promise((r) => (window.__answer = () => r(new Response(new Uint8Array(bytes), { headers: { "Content-Type": "audio/wav" } }))));
      const make = URL.createObjectURL.bind(URL);
      URL.createObjectURL = (b) => (window.__made++, make(b));
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function () {
        window.__played++;
        return play.call(this);
      };
    }, wavBytes(1)),
  });
  await page.locator(".history-row .audio-play").click();
  await until(() => page.evaluate(() => typeof window.__answer === "function"), "the fetch on its way");
  await page.locator('.sidebar-item[data-section="general"]').click();
  await page.locator('[data-section-view="general"]').waitFor();
  await page.evaluate(() => window.__answer());
  await page.waitForTimeout(200);
  assert.deepEqual(await page.evaluate(() => [window.__made, window.__played]), [0, 0]);
});
