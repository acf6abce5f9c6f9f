// The shared widgets of the settings window on small fixture pages with the page's own style
// sheets: the dialog's focus trap, the searchable select, tooltip placement, the scroll hint and
// the slider's fill as drawn.
import { test } from "node:test";
import assert from "node:assert/strict";
import { inflateSync } from "node:zlib";
import { open, until } from "./harness.mjs";

async function fixturePage(width = 680, height = 570) {
  const page = await open("main", "/__test__/fixture.html");
  await page.setViewportSize({ width, height });
  return page;
}

const mount = (page, name, props = {}) =>
  page.evaluate(async ([n, p]) => (await import("/tests/widget-fixture.tsx")).mount(n, p), [name, props]);
const calls = (page) => page.evaluate(() => window.calls);
const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.getAttribute("role") || document.activeElement.tagName);

// The colour of one screen pixel: a 1 x 1 screenshot, whose only row needs no unfiltering.
async function pixel(page, x, y) {
  const png = await page.screenshot({ clip: { x: Math.round(x), y: Math.round(y), width: 1, height: 1 } });
  const data = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    if (png.toString("latin1", at + 4, at + 8) === "IDAT") data.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  return [...inflateSync(Buffer.concat(data)).subarray(1, 4)];
}

test("a dialog focuses its box, keeps Tab on its stops, and closes by Escape or the backdrop, giving the focus back", async () => {
  const page = await fixturePage();
  await mount(page, "dialog", { content: "mixed", dismissible: true });
  await page.click("#opener");
  await page.waitForFunction(() => document.activeElement?.getAttribute("role") === "dialog");
  assert.equal(await page.evaluate(() => document.documentElement.style.overflow), "hidden");
  const moves = [["Shift+Tab", "last"], ["Tab", "first"], ["Tab", "middle"], ["Tab", "last"], ["Tab", "first"], ["Shift+Tab", "last"],
    ["Shift+Tab", "middle"]];
  for (const [key, want] of moves) {
    await page.keyboard.press(key);
    assert.equal(await focused(page), want, `${key} towards ${want}`);
  }
  await page.focus(".dialog");
  await page.keyboard.press("Tab");
  assert.equal(await focused(page), "first");

  // A press inside the box keeps it; one on the layer around it closes it.
  await page.mouse.click(340, 285);
  assert.equal(await page.locator(".dialog").count(), 1);
  await page.mouse.click(5, 5);
  // Closing renders asynchronously: on a loaded machine the box may still be there for a moment.
  await page.locator(".dialog").waitFor({ state: "detached" });
  await until(async () => (await focused(page)) === "opener", "the focus back on the opener");
  assert.equal(await page.evaluate(() => document.documentElement.style.overflow), "");

  await page.click("#opener");
  await page.waitForFunction(() => document.activeElement?.getAttribute("role") === "dialog");
  await page.keyboard.press("Escape");
  await page.locator(".dialog").waitFor({ state: "detached" });
  await until(async () => (await focused(page)) === "opener", "the focus back on the opener");
  assert.deepEqual(await calls(page), [["openChange", false], ["openChange", false]]);
});

test("a dialog without stops keeps the focus on its box; one that is not dismissible ignores Escape and the backdrop", async () => {
  const page = await fixturePage();
  await mount(page, "dialog", { content: "none", dismissible: false });
  await page.click("#opener");
  await page.waitForFunction(() => document.activeElement?.getAttribute("role") === "dialog");
  for (const key of ["Tab", "Shift+Tab", "Tab", "Escape"]) {
    await page.keyboard.press(key);
    assert.equal(await focused(page), "dialog", key);
  }
  await page.mouse.click(5, 5);
  assert.equal(await page.locator(".dialog").count(), 1);
  assert.equal(await page.locator(".dialog").getAttribute("aria-modal"), "true");
  const described = await page.locator(".dialog").evaluate((d) =>
    [d.getAttribute("aria-labelledby"), d.getAttribute("aria-describedby")].map((id) => document.getElementById(id).textContent));
  assert.deepEqual(described, ["A dialog", "What it is about"]);
  assert.deepEqual(await calls(page), []);
});

test("a select searches its options, offers typed text to create, shows an unknown value and clears", async () => {
  const page = await fixturePage();
  const options = () => page.locator(".popup-option, .popup-empty").allTextContents();
  const cases = [
    { props: { value: "de", creatable: false }, type: "an", shown: ["German", "Danish"] },
    { props: { value: "de", creatable: false }, type: "zz", shown: ["No options found"] },
    { props: { value: "de", creatable: true }, type: "DUTCH", shown: ["Dutch"], enter: [["change", "nl"]], after: "Dutch" },
    { props: { value: "de", creatable: true }, type: " Klingon ", shown: ["Add “Klingon”"], enter: [["create", "Klingon"]], after: "German" },
    { props: { value: "fy", creatable: false }, type: "", shown: ["German", "Dutch", "Danish"], enter: [["change", "de"]], after: "German" },
  ];
  for (const c of cases) {
    await mount(page, "select", c.props);
    const what = JSON.stringify(c);
    await page.focus(".select-button");
    await page.keyboard.press("ArrowDown");
    await page.locator(".select-search").waitFor();
    assert.equal(await focused(page), "combobox", what);
    await page.keyboard.type(c.type);
    assert.deepEqual(await options(), c.shown, what);
    if (!c.enter) continue;
    await page.keyboard.press("Enter");
    assert.deepEqual(await calls(page), c.enter, what);
    assert.equal(await page.locator(".popup").count(), 0, what);
    assert.equal(await page.locator(".select-value").textContent(), c.after, what);
  }
  await mount(page, "select", { value: "fy", creatable: false });
  assert.equal(await page.locator(".select-value").textContent(), "fy");
  await page.locator(".select-clear").click();
  assert.deepEqual(await calls(page), [["change", null]]);
  assert.equal(await page.locator(".select-value").textContent(), "Select an option...");
  assert.equal(await page.locator(".select-clear").count(), 0);
});

test("a tooltip sits on its preferred side unless the window edge is too close, inside the window, its arrow on the target", async () => {
  const page = await fixturePage(680, 570);
  const placed = async () => {
    await page.locator(".tooltip[data-placed]").waitFor();
    return page.evaluate(() => {
      const box = document.querySelector(".tooltip").getBoundingClientRect();
      const arrow = document.querySelector(".tooltip-arrow").getBoundingClientRect();
      return { side: document.querySelector(".tooltip").dataset.side, top: box.top, bottom: box.bottom, left: box.left,
        right: box.right, arrow: arrow.left + arrow.width / 2 };
    });
  };
  // The target is 20 px square; its centre is left + 10.
  const cases = [
    { top: 20, left: 300, side: "top", want: { side: "bottom", top: 48, left: 210, arrow: 310 } },
    { top: 300, left: 300, side: "top", want: { side: "top", bottom: 292, left: 210, arrow: 310 } },
    { top: 300, left: 300, side: "bottom", want: { side: "bottom", top: 328 } },
    { top: 540, left: 300, side: "bottom", want: { side: "top", bottom: 532 } },
    { top: 300, left: 0, side: "top", want: { left: 12, arrow: 24 } },
    { top: 300, left: 660, side: "top", want: { right: 668, arrow: 656 } },
  ];
  for (const c of cases) {
    await mount(page, "tooltip", { top: c.top, left: c.left, side: c.side });
    const got = await placed();
    for (const [field, value] of Object.entries(c.want)) {
      if (field === "side") assert.equal(got.side, value, JSON.stringify(c));
      else assert.ok(Math.abs(got[field] - value) <= 1.5, `${JSON.stringify(c)}: ${field} ${got[field]}, not ${value}`);
    }
  }
  // It follows its target when anything scrolls.
  await mount(page, "tooltip", { top: 300, left: 300, side: "top" });
  await placed();
  await page.evaluate(() => (document.getElementById("scroller").scrollTop = 100));
  await until(async () => Math.abs((await placed()).bottom - 192) <= 1.5, "the tooltip to follow the scroll");
});

test("the scroll hint shows from 24 px of content left below, fully from 96 px, and scrolls the area on", async () => {
  const page = await fixturePage();
  const hint = () => page.locator(".scroll-more-hint").evaluate((h) => [Number(h.style.opacity), h.style.pointerEvents]);
  const settle = async (want, what) => {
    await until(async () => Math.abs((await hint())[0] - want) < 1e-6, `opacity ${want} ${what}`);
    assert.equal((await hint())[1], want > 0 ? "auto" : "none", what);
  };
  // The area is 200 px high.
  for (const [content, left, want] of [[150, 0, 0], [1000, 24, 0], [1000, 50, (50 - 24) / 72], [1000, 96, 1], [1000, 500, 1]]) {
    await mount(page, "scroll", { content });
    await page.evaluate(([c, l]) => (document.getElementById("area").scrollTop = c - 200 - l), [content, left]);
    await settle(want, `${content} px, ${left} px left`);
  }
  // The content growing is measured without a scroll.
  await mount(page, "scroll", { content: 150 });
  await settle(0, "fitting");
  await page.evaluate(() => window.fixture.grow(260));
  await settle((60 - 24) / 72, "grown");
  const attributes = await page.locator(".scroll-more-hint").evaluate((h) => [h.tabIndex, h.getAttribute("aria-hidden")]);
  assert.deepEqual(attributes, [-1, "true"]);

  await mount(page, "scroll", { content: 1000 });
  await settle(1, "long");
  await page.locator(".scroll-more-hint").click();
  await until(() => page.evaluate(() => document.getElementById("area").scrollTop === 170), "a scroll by 85 % of 200 px");
});

test("a slider from 0 to 2 at 0.5 is filled in the section's ink over the first quarter of its track, from the start side", async () => {
  const page = await fixturePage();
  const ink = ([r, g, b]) => r > 200 && g < 80 && b < 80;
  const grey = ([r, g, b]) => Math.abs(r - g) < 12 && Math.abs(g - b) < 12;
  for (const dir of ["ltr", "rtl"]) {
    await mount(page, "slider", { dir });
    const track = await page.locator('.slider input[type="range"]').boundingBox();
    const at = (share) => pixel(page, track.x + track.width * (dir === "ltr" ? share : 1 - share), track.y + track.height / 2);
    assert.ok(ink(await at(0.05)) && ink(await at(0.2)), `${dir}: the start of the track is not filled`);
    assert.ok(grey(await at(0.35)) && grey(await at(0.95)), `${dir}: the rest of the track is filled`);
    assert.equal(await page.locator(".slider-value").textContent(), "0.50");
  }
});

test("a row's information icon shows its description by Enter, hides it by Enter or a press elsewhere; a dropdown refreshes when it opens", async () => {
  const page = await fixturePage();
  await mount(page, "row");
  await page.focus("#before");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "More information");
  const tip = page.locator('[role="tooltip"]');
  await page.keyboard.press("Enter");
  assert.equal(await tip.textContent(), "How loud the sounds are");
  await page.keyboard.press("Enter");
  assert.equal(await tip.count(), 0);
  await page.keyboard.press("Enter");
  assert.equal(await tip.count(), 1);
  await page.locator("#elsewhere").click();
  assert.equal(await tip.count(), 0);

  const dropdown = page.locator(".dropdown-button");
  await dropdown.click();
  assert.deepEqual(await calls(page), [["refresh"]]);
  await dropdown.click();
  assert.equal(await page.locator(".popup").count(), 0);
  assert.deepEqual(await calls(page), [["refresh"]]);
  await dropdown.click();
  assert.deepEqual(await calls(page), [["refresh"], ["refresh"]]);
});
