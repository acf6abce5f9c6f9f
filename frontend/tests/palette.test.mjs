// The command palette against the mock core: the ranking table, the empty query, the groups'
// headings, models and dictations, the keys without a mouse, and copying a dictation.
import { test } from "node:test";
import assert from "node:assert/strict";
import { state, until } from "./harness.mjs";
import { copied, historyOf, sectionWindow, take } from "./section-window.mjs";
import { model } from "./general-window.mjs";

const models = [model("parakeet-tdt", { name: "Parakeet TDT", description: "Fast on any option", is_downloaded: false }), model("groq-whisper", { name: "Groq Whisper" })];
const long = "x".repeat(120) + "y".repeat(80);

async function openPalette(settings = {}) {
  const page = await sectionWindow("general", {
    settings,
    answers: {
      get_available_models: () => ({ ok: true, value: models }),
      get_history_entries: historyOf([take(1, { transcription_text: long }), take(2, { transcription_text: "  " }),
        take(3, { transcription_text: "raw", post_processed_text: "Polished <i>text</i>" })]),
    },
  });
  await page.keyboard.press("Control+k");
  await page.locator(".palette").waitFor();
  await until(() => state.mock.callsOf("get_history_entries").some((c) => c.limit === 40), "the recent dictations");
  return page;
}
const shown = (page) => page.locator(".palette-entry").evaluateAll((all) => all.map((e) => e.dataset.entry));
const labels = (page) => page.locator(".palette-entry-label").allTextContents();

test("the empty query: nine pages, then the first three settings; spaces only count as empty", async () => {
  const page = await openPalette();
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains("palette-input")), true);
  const expected = ["page:home", "page:general", "page:history", "page:models", "page:media", "page:replacements", "page:advanced",
    "page:postprocessing", "page:about", "setting:shortcut", "setting:activation", "setting:microphone"];
  assert.deepEqual(await shown(page), expected);
  assert.deepEqual(await page.locator(".palette-group").allTextContents(), ["Pages", "Settings"]);
  await page.keyboard.type("   ");
  assert.deepEqual(await shown(page), expected);
});

test("ranking: label starts before word starts before inner matches, keywords and hints count, hidden sections stay out", async () => {
  const page = await openPalette({ post_process_enabled: false });
  const cases = [
    { query: "gen", first: "page:general" },
    { query: "hotkey", first: "setting:shortcut", only: ["setting:shortcut"] },
    { query: "option", first: "setting:shortcut", includes: ["model:parakeet-tdt"] },
    { query: "debug", none: true },
    { query: "formatting prompt", none: true },
    { query: " tdt", first: "model:parakeet-tdt", only: ["model:parakeet-tdt"] },
    { query: "polished", first: "dictation:3", only: ["dictation:3"] },
    { query: "not downloaded", only: ["model:parakeet-tdt"] },
  ];
  const input = page.locator(".palette-input");
  for (const c of cases) {
    await input.fill(c.query);
    const ids = await shown(page);
    if (c.none) {
      assert.deepEqual(ids, [], c.query);
      assert.equal(await page.locator(".palette-empty").textContent(), "Nothing matches that.");
      continue;
    }
    if (c.first) assert.equal(ids[0], c.first, c.query);
    if (c.only) assert.deepEqual(ids, c.only, c.query);
    for (const id of c.includes ?? []) assert.ok(ids.includes(id), `${c.query}: ${id}`);
  }
  const ranked = await page.evaluate(async () => {
    const { rankEntries, matchScore } = await import("/src/settings/CommandPalette.tsx");
    const e = (id, label, weight, keywords) => ({ id, label, group: "settings", weight, keywords });
    return {
      scores: [matchScore("", "x"), matchScore("q", "abc"), matchScore("ab", "abc"), matchScore("b", "a-b"), matchScore("b", "a/b"), matchScore("b", "ab")],
      order: rankEntries([e("inner", "Xgen", 30), e("kw", "Other", 20, "gen"), e("start", "Gen", 5), e("tie", "Gen", 5)], "gen").map((x) => x.id),
    };
  });
  assert.deepEqual(ranked.scores, [0, -1, 3, 2, 2, 1]);
  assert.deepEqual(ranked.order, ["start", "tie", "kw", "inner"]);
});

test("models and dictations: hints, the cut label, and Enter copying the whole text", async () => {
  const page = await openPalette();
  const input = page.locator(".palette-input");
  await input.fill("parakeet");
  const hint = await page.locator('[data-entry="model:parakeet-tdt"] .palette-entry-hint').textContent();
  assert.equal(hint, "Parakeet · On this computer · Not downloaded");
  await input.fill("xxx");
  assert.equal((await labels(page))[0], `${"x".repeat(80)}…`);
  assert.deepEqual(await page.locator(".palette-group").allTextContents(), ["Recent dictations"]);
  await page.keyboard.press("Enter");
  await until(async () => (await copied(page)).length === 1, "the copy");
  assert.deepEqual(await copied(page), [long]);
  assert.equal(await page.locator(".palette").count(), 0);
  await page.keyboard.press("Control+k");
  await page.locator(".palette-input").fill("<i>");
  assert.equal(await page.locator(".palette-entry-label i").count(), 0);
  // The cut counts characters: one outside the basic plane at the 80th place stays whole.
  const labels80 = await page.evaluate(async (entries) => {
    const { buildEntries } = await import("/src/settings/CommandPalette.tsx");
    return buildEntries([], [], entries, (k) => k, "en").map((e) => e.label);
  }, [take(7, { transcription_text: `${"y".repeat(79)}😀zz` }), take(8, { transcription_text: `${"y".repeat(78)}😀😀` })]);
  assert.deepEqual(labels80, [`${"y".repeat(79)}😀…`, `${"y".repeat(78)}😀😀`]);
});

test("keys: Down stops at the last entry, Up at the first, Enter opens a section, Escape and the layer close it", async () => {
  const page = await openPalette();
  const active = () => page.locator(".palette-entry[data-active]").getAttribute("data-entry");
  await page.keyboard.type("theme");
  const ids = await shown(page);
  for (let i = 0; i < ids.length + 2; i++) await page.keyboard.press("ArrowDown");
  assert.equal(await active(), ids.at(-1));
  for (let i = 0; i < ids.length + 2; i++) await page.keyboard.press("ArrowUp");
  assert.equal(await active(), ids[0]);
  await page.keyboard.press("ArrowDown");
  await page.keyboard.type("x");
  assert.equal(await page.locator(".palette-entry[data-active]").count(), 0);
  await page.locator(".palette-input").fill("replace");
  await page.keyboard.press("Enter");
  await until(async () => (await page.locator(".layout").getAttribute("data-section")) === "replacements", "the section opened");
  assert.equal(await page.locator(".palette").count(), 0);
  await page.keyboard.press("Control+k");
  await page.locator(".palette-input").fill("zzzz");
  await page.keyboard.press("Enter");
  assert.equal(await page.locator(".palette").count(), 1, "Enter with no entries does nothing");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".palette").count(), 0);
  await page.keyboard.press("Control+k");
  await page.mouse.click(10, 700);
  assert.equal(await page.locator(".palette").count(), 0);
});

test("the search button: its text, key cap and name; it opens the palette, which gives the focus back when it closes", async () => {
  const page = await sectionWindow("general", { answers: { get_history_entries: historyOf([]) } });
  const button = page.getByRole("button", { name: "Search Vorsaline" });
  assert.equal(await button.locator(".search-button-text").textContent(), "Search");
  assert.equal(await button.locator("kbd").textContent(), "Ctrl K");
  const box = await button.boundingBox();
  assert.ok(box.width >= 210, `width ${box.width}`);
  const main = await page.locator(".main-column").boundingBox();
  assert.ok(Math.abs(main.x + main.width - (box.x + box.width)) < 24, "at the end side of the main column");
  // Keys typed straight after the press reach the input: it takes the focus as the palette is drawn.
  await button.click();
  await page.keyboard.type("gen");
  assert.equal(await page.locator(".palette-input").inputValue(), "gen");
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains("palette-input")), true);
  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".palette").count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Search Vorsaline");
  await page.keyboard.press("Enter");
  await page.locator(".palette").waitFor();
});

test("the palette keeps the focus: Tab and Shift+Tab stay on its input, a press inside the dialog too, and Escape still closes", async () => {
  const page = await openPalette();
  const inInput = () => page.evaluate(() => document.activeElement.classList.contains("palette-input"));
  for (const key of ["Tab", "Tab", "Shift+Tab", "Tab"]) {
    await page.keyboard.press(key);
    assert.equal(await inInput(), true, key);
  }
  await page.locator(".palette-top kbd").click();
  await page.locator(".palette-group").first().click();
  assert.equal(await inInput(), true, "a press on the dialog's own parts");
  await page.keyboard.type("gen");
  assert.equal(await page.locator(".palette-input").inputValue(), "gen");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".palette").count(), 0);
});
