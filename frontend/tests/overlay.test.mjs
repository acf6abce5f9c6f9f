// The overlay page in both windows against the mock core, with reduced motion: the show sequence
// and its flags, the level meter, the card rectangle reports, notices, chips, the stamp, the live
// text, and the controls this build has no body for.
import { test } from "node:test";
import assert from "node:assert/strict";
import { logged, state, until } from "./harness.mjs";
import { answerOverlayCommands, binding, engineState, overlaySettings, overlayWindow, show } from "./overlay-window.mjs";

const card = (page) => page.locator(".card");
const attrs = (page) => card(page).evaluate((c) => ({ form: c.dataset.form, row: c.dataset.row, shown: c.dataset.shown, fill: c.dataset.fill }));
const parts = (page) => page.locator(".row [data-part]").evaluateAll((all) => all.map((p) => p.dataset.part));
const rects = (label) => state.mock.callsOf("overlay_card_rect").filter((r) => r.label === label).map(({ x, y, width, height }) => [x, y, width, height]);

async function bothWindows(answers) {
  answerOverlayCommands(answers);
  const cardPage = await overlayWindow("recording_overlay");
  const details = await overlayWindow("recording_details");
  await cardPage.setViewportSize({ width: 620, height: 64 });
  await details.setViewportSize({ width: 660, height: 56 });
  return { cardPage, details };
}

test("the show sequence: form, row, fill and visibility per state and flag, in both windows", async () => {
  const { cardPage, details } = await bothWindows();
  assert.equal(await cardPage.title(), "Recording Overlay");
  assert.deepEqual(await attrs(cardPage), { form: "arming", row: "recording", shown: "false", fill: "plain" });

  const steps = [
    [() => show("recording"), { form: "arming", row: "recording", shown: "true", fill: "plain" }, { form: "details", row: "details", shown: "true", fill: "plain" }],
    [() => state.mock.send("recording-ready", null), { form: "live", row: "recording", shown: "true", fill: "blue" }, null],
    [() => state.mock.send("overlay-hands-free", null), { form: "free", row: "recording", shown: "true", fill: "blue" }, null],
    [() => state.mock.send("overlay-details", true), { form: "follow", row: "follow", shown: "true", fill: "blue" }, { form: "details", row: "details", shown: "true", fill: "plain" }],
    [() => show("transcribing"), { form: "working", row: "working", shown: "true", fill: "plain" }, { form: "details", row: "details", shown: "false", fill: "plain" }],
    [() => show("processing"), { form: "working", row: "working", shown: "true", fill: "plain" }, { form: "details", row: "details", shown: "false", fill: "plain" }],
    [() => show("notice"), { form: "notice", row: "notice", shown: "true", fill: "plain" }, { form: "details", row: "details", shown: "false", fill: "plain" }],
    [() => state.mock.send("hide-overlay", null), { form: "notice", row: "notice", shown: "false", fill: "plain" }, { form: "details", row: "details", shown: "false", fill: "plain" }],
    // A new take starts afresh: not live, not hands-free.
    [async () => { await state.mock.send("overlay-details", false); await show("recording"); }, { form: "arming", row: "recording", shown: "true", fill: "plain" }, null],
  ];
  for (const [step, wantCard, wantDetails] of steps) {
    await step();
    assert.deepEqual(await attrs(cardPage), wantCard, String(step));
    if (wantDetails) assert.deepEqual(await attrs(details), wantDetails, String(step));
  }
  // The working label follows the state.
  await show("processing");
  assert.equal(await cardPage.locator('[data-part="label"]').textContent(), "Formatting");
  await show("transcribing");
  assert.equal(await cardPage.locator('[data-part="label"]').textContent(), "Transcribing");

  // Rows: the card's recording row, the working row, and the details bar.
  await show("recording");
  await state.mock.send("recording-ready", null);
  await until(async () => (await parts(cardPage)).includes("timer"), "the timer");
  assert.deepEqual(await parts(cardPage), ["dot", "timer", "bars", "microphone", "model", "end", "stamp", "settings", "cancel"]);
  assert.deepEqual(await parts(details), ["dot", "microphone", "model", "end", "stamp", "settings", "cancel"]);
  await show("transcribing");
  assert.deepEqual(await parts(cardPage), ["progress", "label", "end", "cancel"]);
  assert.deepEqual(logged("Uncaught"), []);
});

test("looks from the settings: the recording colour, dark and custom colours, and the switches", async () => {
  let settings = overlaySettings();
  const { cardPage } = await bothWindows({ settings: () => settings });
  const cases = [
    [{ overlay_recording_color: "red" }, "red", "rgb(184, 50, 31)", "rgb(255, 255, 255)"],
    [{ overlay_recording_color: "dark" }, "plain", "rgba(27, 27, 27, 0.96)", "rgb(242, 242, 242)"],
    [{ overlay_recording_color: "custom", overlay_recording_custom_color: "#f5e663" }, "custom", "rgb(245, 230, 99)", "rgb(20, 20, 20)"],
    [{ overlay_recording_color: "custom", overlay_recording_custom_color: "#3a2d7a" }, "custom", "rgb(58, 45, 122)", "rgb(255, 255, 255)"],
    [{ overlay_recording_color: "custom", overlay_recording_custom_color: "#fff" }, "plain", "rgba(27, 27, 27, 0.96)", "rgb(242, 242, 242)"],
    [{ overlay_recording_color: "green", overlay_show_timer: false, overlay_show_microphone: false, overlay_show_model: false }, "green", "rgb(19, 112, 58)", "rgb(255, 255, 255)"],
  ];
  for (const [change, fill, background, color] of cases) {
    settings = overlaySettings(change);
    await show("recording");
    await state.mock.send("recording-ready", null);
    const got = await card(cardPage).evaluate((c) => ({ fill: c.dataset.fill, background: getComputedStyle(c).backgroundColor, color: getComputedStyle(c).color }));
    assert.deepEqual(got, { fill, background, color }, JSON.stringify(change));
  }
  // The switches off: no timer, no chips.
  assert.deepEqual(await parts(cardPage), ["dot", "bars", "end", "stamp", "settings", "cancel"]);
  // hud-look-changed reloads the colour without a new show.
  settings = overlaySettings({ overlay_recording_color: "orange" });
  await state.mock.send("hud-look-changed", null);
  await until(async () => (await attrs(cardPage)).fill === "orange", "the orange card");
});

test("the page's own module: the contrast rule, middle shortening by grapheme and name cleaning", async () => {
  const { cardPage: page } = await bothWindows();
  const got = await page.evaluate(async () => {
    const colors = await import("/src/overlay/colors.ts");
    const fitting = await import("/src/overlay/fitting.ts");
    const contrast = ["#ffffff", "#000000", "#1253b5", "#f5e663", "#7a7a7a", "#7b7b7b", "#00ff00", "#ff0000", "#3a2d7a"].map((c) => [c, colors.textOn(c)]);
    // Each cluster counts one unit, the ellipsis too.
    const units = (max) => (text) => [...new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text)].length <= max;
    const shorten = [
      ["Studio Microphone", 20], ["Studio Microphone", 10], ["Studio Microphone", 3], ["Studio Microphone", 1],
      ["Mikrofon 👩‍👩‍👧‍👦 Küche", 8], ["ab", 1], ["Wide Band  Mic", 7],
    ].map(([text, max]) => [text, max, fitting.shortenMiddle(text, units(max))]);
    const clean = ["  Studio\u0007Mic\n", "\u202eUSB\u202c Mic\u2066", "Head\u00adset\u200b 2", "\u200fMic\t\tOne\u200d"].map((n) => fitting.cleanName(n));
    return { contrast, shorten, clean };
  });
  assert.deepEqual(Object.fromEntries(got.contrast), {
    "#ffffff": "#141414", "#000000": "#ffffff", "#1253b5": "#ffffff", "#f5e663": "#141414", "#7a7a7a": "#ffffff",
    "#7b7b7b": "#141414", "#00ff00": "#141414", "#ff0000": "#141414", "#3a2d7a": "#ffffff",
  });
  assert.deepEqual(got.shorten, [
    ["Studio Microphone", 20, "Studio Microphone"],
    ["Studio Microphone", 10, "Studio…one"],
    ["Studio Microphone", 3, "S…e"],
    ["Studio Microphone", 1, "S…e"],
    ["Mikrofon 👩‍👩‍👧‍👦 Küche", 8, "Mikro…he"],
    ["ab", 1, "ab"],
    ["Wide Band  Mic", 7, "Wide…ic"],
  ]);
  assert.deepEqual(got.clean, ["Studio Mic", "USB Mic", "Headset 2", "Mic One"]);
});
