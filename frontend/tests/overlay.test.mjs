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

test("ten bars from seven mic-level events, mirrored around the first band; flat bars before the microphone is live", async () => {
  const { cardPage: page } = await bothWindows();
  await show("recording");
  const heights = () => page.locator(".bars i").evaluateAll((bars) => bars.map((b) => parseFloat(getComputedStyle(b).height)));
  await state.mock.send("mic-level", [0.9, 0.9, 0.9, 0.9, 0.9]);
  assert.deepEqual(await heights(), new Array(10).fill(3));
  // A new take starts from nothing: seven reports after the microphone went live.
  await show("recording");
  await state.mock.send("recording-ready", null);
  const report = [0.9, 0.6, 0.4, null, 0.05, 0.7, 0.7];
  for (let i = 0; i < 7; i++) await state.mock.send("mic-level", report);
  const level = (v) => (typeof v === "number" ? v : 0) * (1 - 0.6 ** 7);
  const weights = [1, 0.93, 0.8, 0.62, 0.42];
  const five = weights.map((w, i) => level(report[i]) * w);
  const bar = (v, scale, cap) => Math.min(cap, Math.max(2, Math.max(3, Math.min(22, 3 + Math.max(0, v) ** 0.8 * 20)) * scale));
  const want = (scale, cap) => [...five].reverse().concat(five).map((v) => bar(v, scale, cap));
  // Within the layout's sixty-fourths of a pixel.
  const near = (got, wanted) => assert.ok(got.every((h, i) => Math.abs(h - wanted[i]) < 0.05), `${got} against ${wanted}`);
  near(await heights(), want(1, 18));
  assert.ok((await heights())[4] === 18 && (await heights())[5] === 18, "the first band stands in the middle, capped");
  await state.mock.send("overlay-details", true);
  near(await heights(), want(14 / 18, 14));
});

test("card rectangles: the layout's box on every change only, zeros while hidden; the details bar reports zeros outside a take", async () => {
  const { cardPage, details } = await bothWindows();
  await until(() => rects("recording_details").length === 1 && rects("recording_overlay").length === 1, "the first reports");
  assert.deepEqual(rects("recording_details"), [[0, 0, 0, 0]]);
  assert.deepEqual(rects("recording_overlay"), [[0, 0, 0, 0]]);
  const box = (page) => card(page).evaluate((c) => [c.offsetLeft, c.offsetTop, c.offsetWidth, c.offsetHeight]);
  await show("recording");
  await until(async () => String(rects("recording_details").at(-1)) === String(await box(details)), "the details bar's box");
  const detailsBox = await box(details);
  assert.equal(detailsBox[3], 36);
  assert.equal(detailsBox[1], 56 - 10 - 36);
  assert.ok(Math.abs(detailsBox[0] - (660 - detailsBox[2]) / 2) <= 1, "centred");
  const cardBox = await box(cardPage);
  assert.deepEqual(rects("recording_overlay").at(-1), cardBox);
  assert.equal(cardBox[3], 44);
  assert.equal(cardBox[1], 10);
  for (const s of ["transcribing", "processing", "notice"]) {
    await show(s);
    assert.deepEqual(rects("recording_details").at(-1), [0, 0, 0, 0], s);
    assert.equal(await details.locator('.card[data-shown="true"]').count(), 0, s);
  }
  // The same show again changes nothing, so nothing is sent.
  const sent = state.mock.callsOf("overlay_card_rect").length;
  await show("notice");
  await cardPage.waitForTimeout(100);
  assert.equal(state.mock.callsOf("overlay_card_rect").length, sent);
  // The top anchor moves the card to the window's top edge.
  await state.mock.send("overlay-anchor", "top");
  await until(() => rects("recording_overlay").at(-1)[1] === 10 && true, "the top card");
  assert.equal(await cardPage.locator('.overlay[data-anchor="top"]').count(), 1);
  await state.mock.send("hide-overlay", null);
  await until(() => String(rects("recording_overlay").at(-1)) === "0,0,0,0", "zeros once hidden");
});

test("every notice code to its text, icon and announcement role", async () => {
  const settings = overlaySettings({
    learned_words: [{ word: "Kafka", heard: "cafca", learned_at: 100 }, { word: "Zed", heard: "zedd", learned_at: 200 }, { word: "Ümlaut", heard: "umlaut", learned_at: 200 }],
  });
  const { cardPage: page } = await bothWindows({ settings, engine: engineState("Whisper Large", "whisper-large") });
  const cases = [
    ["not_pasted", "Couldn't paste. Copied to clipboard.", "clipboardCheck", "status"],
    ["nowhere_to_paste", "Nowhere to paste. Copied to clipboard.", "clipboardCheck", "status"],
    ["no_other_model", "No other model yet. Add one under Models.", "custom", "status"],
    ["interrupted", "Dictation interrupted. Copied to clipboard.", "clipboardCheck", "alert"],
    ["interrupted_empty", "Mic dropped out. Nothing was captured.", "micOff", "alert"],
    ["interrupted_empty_quit", "Dictation interrupted. Nothing was captured.", "micOff", "alert"],
    ["mic_silent", "No sound from the mic. Is it muted?", "micOff", "alert"],
    ["no_speech", "No speech heard.", "microphone", "alert"],
    ["mic_slow", "Mic was slow to start. Nothing was captured.", "microphone", "alert"],
    ["cancelled_kept", "Cancelled. Kept in History.", "history", "status"],
    ["cancelled_kept_words", "Cancelled. The words are in History.", "history", "status"],
    ["copied", "Copied to clipboard.", "clipboardCheck", "status"],
    ["formatting_not_set_up", "Formatting isn't set up. Pasted as spoken.", "letter", "status"],
    ["formatting_failed", "Formatting failed. Pasted as spoken.", "letter", "status"],
    ["switched_to", "Switched to Whisper Large", "whisper", "status"],
    ["back_to_default", "Back to Whisper Large (Default)", "whisper", "status"],
    ["no_other_model", "No other model yet. Add one under Models.", "whisper", "status"],
    ["taken_back", "Took back the last dictation.", "check", "status"],
    ["nothing_taken_back", "Nothing was taken back.", "info", "status"],
    ["learned_word", "Added Zed, Ümlaut to your words.", "check", "status"],
    ["stamp_skip_next", "Next dictation: no stamp", "stamp", "status"],
    ["stamp_force_next", "Next dictation: stamped", "stamp", "status"],
    ["stamp_auto_next", "Next dictation: stamp as set", "stamp", "status"],
    ["command_answer", "<b>42</b> & <img src=x onerror=alert(1)>", "info", "status"],
    ["command_done", "Sent.", "check", "status"],
    ["command_failed", "Couldn't send.", "warning", "status"],
    ["no_such_code", "Couldn't paste. Copied to clipboard.", "clipboardCheck", "status"],
  ];
  await state.mock.send("overlay-notice-text", "<b>42</b> & <img src=x onerror=alert(1)>");
  const seen = new Set();
  for (const [code, text, icon, role] of cases) {
    seen.add(code);
    await state.mock.send("overlay-notice", code);
    await show("notice");
    const notice = page.locator('[data-part="notice"]');
    await until(async () => (await notice.locator(".notice-text").textContent()) === text, `the text of ${code}`);
    const got = await notice.evaluate((n) => ({
      role: n.getAttribute("role"),
      icon: n.querySelector("svg").dataset.icon ?? n.querySelector("svg").dataset.engineFamily,
      markup: n.querySelector(".notice-text").children.length,
    }));
    assert.deepEqual(got, { role, icon, markup: 0 }, code);
  }
  assert.equal(seen.size, 26, "the 25 codes and an unknown one");
  // A name that cannot be fetched leaves the sentence with an empty name.
  state.mock.answer("get_engine_state", () => ({ ok: false, error: "engine busy" }));
  await state.mock.send("overlay-notice", "switched_to");
  await show("notice");
  await until(async () => (await page.locator(".notice-text").textContent()) === "Switched to ", "the nameless switch");
});

test("the Transcribe button of a kept cancelled take is busy until its call settles", async () => {
  const { cardPage: page } = await bothWindows();
  let settle;
  state.mock.answer("transcribe_cancelled_take", () => new Promise((r) => (settle = r)));
  await state.mock.send("overlay-notice", "cancelled_kept");
  await show("notice");
  const button = page.locator('[data-part="transcribe"]');
  assert.equal(await button.textContent(), "Transcribe");
  await button.click();
  await until(async () => await button.isDisabled(), "the busy button");
  assert.equal(await button.evaluate((b) => getComputedStyle(b).opacity), "0.6");
  settle({ ok: false, error: "There is no cancelled take to transcribe" });
  await until(async () => !(await button.isDisabled()), "the button again");
  state.mock.answer("transcribe_cancelled_take", () => new Promise((r) => (settle = r)));
  await button.click();
  await until(async () => await button.isDisabled(), "busy again");
  // A show of another state clears the busy flag; the next notice has the button enabled.
  await state.mock.send("show-overlay", "recording");
  await page.locator('.card[data-state="recording"]').waitFor({ state: "attached" });
  settle({ ok: true, value: null });
  await show("notice");
  assert.equal(await button.isDisabled(), false);
  assert.equal(state.mock.callsOf("transcribe_cancelled_take").length, 2);
});

test("chips open their menus under themselves with the window's label; the buttons send their commands; a press elsewhere drags", async () => {
  const { cardPage, details } = await bothWindows();
  await show("recording");
  for (const [label, page] of [["recording_overlay", cardPage], ["recording_details", details]]) {
    for (const [part, command] of [["microphone", "open_microphone_menu"], ["model", "open_engine_menu"]]) {
      const chip = page.locator(`[data-part="${part}"]`);
      await chip.click();
      const r = await chip.evaluate((c) => c.getBoundingClientRect().toJSON());
      await until(() => state.mock.callsOf(command).some((c) => c.label === label), `${command} from ${label}`);
      assert.deepEqual(state.mock.callsOf(command).filter((c) => c.label === label).at(-1), { label, x: Math.round(r.left), y: Math.round(r.bottom + 4) });
    }
    await page.locator('[data-part="settings"]').click();
    await page.locator('[data-part="cancel"]').click();
  }
  await until(() => state.mock.callsOf("cancel_operation").length === 2, "both cancels");
  assert.equal(state.mock.callsOf("open_settings_from_hud").length, 2);
  assert.deepEqual(state.mock.callsOf("overlay_drag_begin"), [], "a press on a button never drags");
  // Accessible names for every control.
  assert.deepEqual(await cardPage.locator(".row button").evaluateAll((all) => all.map((b) => [b.getAttribute("aria-label"), b.tabIndex])), [
    ["Switch Microphone", -1], ["Switch Model", -1], ["Stamp", -1], ["Settings", -1], ["Cancel", -1],
  ]);
  // A primary press on the card itself starts a drag; another button does not.
  const dot = await cardPage.locator('[data-part="dot"]').boundingBox();
  await cardPage.mouse.move(dot.x + 4, dot.y + 4);
  await cardPage.mouse.down({ button: "right" });
  await cardPage.mouse.up({ button: "right" });
  await cardPage.mouse.down();
  await cardPage.mouse.up();
  await until(() => state.mock.callsOf("overlay_drag_begin").length === 1, "the drag");
  assert.deepEqual(state.mock.callsOf("overlay_drag_begin"), [{ label: "recording_overlay" }]);
});

test("the stamp chip: on and off from the override and the application in front, flipped by a press or the core", async () => {
  const { cardPage, details } = await bothWindows();
  const cases = [["auto", true, true], ["auto", false, false], ["force", false, true], ["skip", true, false]];
  for (const [override, wouldApply, on] of cases) {
    state.mock.answer("stamp_override", () => ({ ok: true, value: override }));
    state.mock.answer("stamp_would_apply", () => ({ ok: true, value: wouldApply }));
    await show("recording");
    for (const page of [cardPage, details]) {
      const chip = page.locator('[data-part="stamp"]');
      const got = await chip.evaluate((c) => ({ pressed: c.getAttribute("aria-pressed"), name: c.getAttribute("aria-label"), icon: c.querySelector("svg").dataset.icon, title: c.title, words: c.textContent }));
      const words = page === details ? (on ? "Stamp" : "No Stamp") : "";
      assert.deepEqual(got, {
        pressed: String(on), name: on ? "Stamp" : "No Stamp", icon: on ? "stamp" : "stampOff", words,
        title: on ? "This dictation gets your stamp. Click to leave it out this time." : "This dictation is pasted as said. Click to stamp it this time.",
      }, `${override} ${wouldApply}`);
    }
  }
  state.mock.answer("stamp_override", () => ({ ok: true, value: "auto" }));
  state.mock.answer("stamp_would_apply", () => ({ ok: true, value: true }));
  await show("recording");
  const pressed = () => cardPage.locator('[data-part="stamp"]').getAttribute("aria-pressed");
  assert.equal(await pressed(), "true");
  await cardPage.locator('[data-part="stamp"]').click();
  await until(async () => (await pressed()) === "false", "the flipped stamp");
  await state.mock.send("stamp-override", "force");
  assert.equal(await pressed(), "true");
  await state.mock.send("stamp-override", "");
  assert.equal(await pressed(), "true", "an empty override is auto, and a stamp would apply here");
  // A failed flip keeps the stamp as it was.
  state.mock.answer("flip_stamp_for_this_take", () => ({ ok: false, error: "no take" }));
  await cardPage.locator('[data-part="stamp"]').click();
  await cardPage.waitForTimeout(100);
  assert.equal(await pressed(), "true");
});

test("no stamp chip without a wrap that has text; names of the microphone and the model, fitted and cleaned", async () => {
  const longModel = "Parakeet TDT 0.6B Multilingual Version Three Quantised Eight Bit Streaming Edition";
  const { cardPage, details } = await bothWindows({
    settings: overlaySettings({ dictation_wraps: [{ before: "  ", after: " " }], selected_microphone: "Default" }),
    engine: engineState(longModel, "parakeet"),
    microphones: [{ index: "default", name: "Default", is_default: true }, { index: "3", name: "USB\u202e Desk\u0000Mic", is_default: true }],
  });
  await show("recording");
  await state.mock.send("recording-ready", null);
  assert.equal(await cardPage.locator('[data-part="stamp"]').count(), 0);
  const chip = (page, part) => page.locator(`[data-part="${part}"]`).evaluate((c) => ({ text: c.querySelector(".chip-text").textContent, title: c.title, width: c.getBoundingClientRect().width }));
  for (const page of [cardPage, details]) {
    const microphone = await chip(page, "microphone");
    assert.deepEqual([microphone.text, microphone.title], ["USB Desk Mic", "USB Desk Mic"]);
    const model = await chip(page, "model");
    assert.equal(model.title, longModel);
    assert.ok(model.width <= 240.5, `the model chip is ${model.width} wide`);
    const [head, tail] = model.text.split("…");
    assert.ok(head.length > 3 && longModel.startsWith(head) && tail.length > 1 && longModel.endsWith(tail), model.text);
    // Nothing spills out of the card.
    const spill = await page.locator(".card").evaluate((c) => c.scrollWidth - c.clientWidth);
    assert.equal(spill, 0);
  }
  // The device the take records from wins; a microphone named Default never shows.
  state.mock.answer("get_recording_microphone", () => ({ ok: true, value: "Headset\u200b Pro" }));
  await show("recording");
  assert.equal(await cardPage.locator('[data-part="microphone"] .chip-text').textContent(), "Headset Pro");
  state.mock.answer("get_recording_microphone", () => ({ ok: true, value: "Default" }));
  state.mock.answer("get_available_microphones", () => ({ ok: true, value: [{ index: "default", name: "Default", is_default: true }] }));
  await show("recording");
  assert.equal(await cardPage.locator('[data-part="microphone"]').count(), 0);
  // engine-changed names the new model at once.
  await state.mock.send("engine-changed", engineState("Whisper Small", "whisper"));
  assert.equal(await cardPage.locator('[data-part="model"] .chip-text').textContent(), "Whisper Small");
  assert.equal(await cardPage.locator('[data-part="model"] svg').getAttribute("data-engine-family"), "whisper");
});

test("the hands-free and cancel hints read the keys in words; while cancel is armed the chips step aside", async () => {
  const { cardPage, details } = await bothWindows({ settings: overlaySettings({ bindings: { transcribe: binding("transcribe", "alt_right") } }) });
  await show("recording");
  await state.mock.send("overlay-hands-free", null);
  const hint = (page) => page.locator('[data-part="hint"]').evaluate((h) => [h.textContent, h.getAttribute("role"), getComputedStyle(h).fontWeight]);
  assert.deepEqual(await hint(cardPage), ["Press Alt to stop", null, "400"]);
  assert.deepEqual(await hint(details), ["Press Alt to stop", null, "400"]);
  await state.mock.send("bindings-changed", { id: "transcribe", binding: "ctrl+shift+space" });
  assert.equal((await hint(cardPage))[0], "Press Ctrl Shift Space to stop");
  await state.mock.send("bindings-changed", { id: "cancel", binding: "esc" });
  assert.equal((await hint(cardPage))[0], "Press Ctrl Shift Space to stop");
  await state.mock.send("overlay-cancel-armed", "ctrl_left+esc");
  for (const page of [cardPage, details]) {
    assert.deepEqual(await hint(page), ["Press Ctrl Esc again to cancel", "status", "700"]);
    assert.deepEqual(await page.locator('[data-part="microphone"], [data-part="model"], [data-part="stamp"]').count(), 0);
  }
  await state.mock.send("overlay-cancel-armed", "");
  assert.equal((await hint(cardPage))[0], "Press Esc again to cancel");
  // A new take clears the cancel hint at once and is not hands-free.
  await show("recording");
  assert.equal(await cardPage.locator('[data-part="hint"]').count(), 0);
  assert.equal(await cardPage.locator('[data-part="microphone"]').count(), 1);
  // The follow bar carries no hint.
  await state.mock.send("overlay-hands-free", null);
  await state.mock.send("overlay-details", true);
  assert.equal(await cardPage.locator('[data-part="hint"]').count(), 0);
});

test("compactKeyChord: the words of the keys without their sides, the space key in the page's language", async () => {
  const { cardPage: page } = await bothWindows();
  const cases = [
    ["ctrl_left+esc", "en", "Ctrl Esc"], ["alt_right", "en", "Alt"], ["super+shift+space", "de", "Super Shift Leertaste"],
    ["option+command+k", "en", "Alt Super K"], ["fn+f13", "en", "Fn F13"], ["ctrl + return", "fr", "Ctrl Enter"],
    ["caps lock", "en", "Caps Lock"], ["", "en", ""], ["ctrl+space", "pt-BR", "Ctrl Espaço"], ["ctrl+space", "he", "\u2066Ctrl רווח\u2069"],
  ];
  const got = await page.evaluate(async (cases) => {
    const { compactKeyChord } = await import("/src/lib/keyNames.ts");
    return cases.map(([chord, language]) => compactKeyChord(chord, language));
  }, cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
});

test("a control whose command has no body is left out, and said once", async () => {
  answerOverlayCommands();
  for (const command of ["open_engine_menu", "open_settings_from_hud", "flip_stamp_for_this_take", "overlay_card_rect"]) {
    state.mock.answers.delete(command);
    state.mock.available.delete(command);
  }
  const page = await overlayWindow("recording_overlay");
  await show("recording");
  await until(async () => (await parts(page)).join() === "dot,bars,microphone,end,cancel", "the row without them");
  await show("transcribing");
  await show("recording");
  for (const [command, control] of [["open_engine_menu", "model chip"], ["open_settings_from_hud", "settings button"], ["flip_stamp_for_this_take", "stamp chip"],
    ["overlay_card_rect", "report of the card's rectangle"]])
    assert.equal(logged(`The ${control} is left out: ${command} has no body in this build`).length, 1, command);
  // Only the first report went out, before the shell's list came and the refusal marked it.
  assert.ok(state.mock.callsOf("overlay_card_rect").length <= 1);
});

test("the streaming panel: the words as heard, the working row, and the text kept at its end until the reader scrolls up", async () => {
  const { cardPage: page } = await bothWindows();
  await page.setViewportSize({ width: 620, height: 160 });
  await show("streaming");
  await state.mock.send("recording-ready", null);
  const panel = () => page.locator(".card").evaluate((c) => ({ panel: c.dataset.panel, width: c.offsetWidth, radius: getComputedStyle(c).borderTopLeftRadius }));
  assert.equal((await panel()).panel, "closed");
  await state.mock.send("stream-text-event", { committed: "hello", tentative: "wor" });
  await state.mock.send("stream-text-event", { committed: "hello there", tentative: "world" });
  assert.deepEqual(await panel(), { panel: "open", width: 432, radius: "16px" });
  const text = page.locator('[data-part="live-text"]');
  assert.equal(await text.textContent(), "hello there world");
  assert.equal(await text.locator(".tentative").evaluate((t) => getComputedStyle(t).color), "rgb(219, 232, 251)");
  assert.equal(await text.locator(".caret").count(), 1);
  assert.deepEqual(await parts(page), ["dot", "timer", "bars", "microphone", "model", "end", "stamp", "settings", "cancel"]);
  assert.ok((await text.evaluate((t) => t.clientHeight)) <= 64);

  const long = Array.from({ length: 60 }, (_, i) => `word${i}`).join(" ");
  await state.mock.send("stream-text-event", { committed: long, tentative: "" });
  const distance = () => text.evaluate((t) => t.scrollHeight - t.scrollTop - t.clientHeight);
  assert.ok((await distance()) <= 1, "kept at the end");
  await text.evaluate((t) => (t.scrollTop = 0));
  await text.dispatchEvent("scroll");
  await state.mock.send("stream-text-event", { committed: `${long} more`, tentative: "" });
  assert.equal(await text.evaluate((t) => t.scrollTop), 0, "the reader's place is kept");
  // Working: the row says what is done, the caret stops, and the card drops its colour.
  await state.mock.send("stream-phase-event", { phase: "working", kind: "polishing" });
  assert.deepEqual(await parts(page), ["progress", "label", "end", "cancel"]);
  assert.equal(await page.locator('[data-part="label"]').textContent(), "Formatting");
  assert.equal(await text.locator(".caret").count(), 0);
  assert.equal((await attrs(page)).fill, "plain");
  // A new panel starts listening, empty, and at its end again.
  await show("streaming");
  assert.equal((await panel()).panel, "closed");
  await state.mock.send("stream-text-event", { committed: long, tentative: "" });
  assert.ok((await distance()) <= 1);
  // At the top edge the row stands above the text.
  await state.mock.send("overlay-anchor", "top");
  const order = await page.locator(".card").evaluate((c) => c.querySelector(".row").getBoundingClientRect().top < c.querySelector(".live-text").getBoundingClientRect().top);
  assert.equal(order, true);
});
