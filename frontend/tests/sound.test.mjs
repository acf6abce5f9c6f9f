// The sound card in the settings window against the mock core: device choices with a stored
// device that is unplugged, the "default" the core receives, channels, the rows that wait for the
// start and stop sounds, the custom theme, playing a theme, and the volume.
import { test } from "node:test";
import assert from "node:assert/strict";
import { state, until } from "./harness.mjs";
import { generalSettings, generalWindow, options, row, shownIn } from "./general-window.mjs";

const device = (name, index) => ({ index: String(index), name, is_default: false });
const builtIn = device("Built-in Audio Analog Stereo", 1);

test("microphones: the stored one shows unplugged when others are listed; Default goes to the core as default; opening refreshes", async () => {
  const cases = [
    { listed: [builtIn], stored: "USB Desk Mic", choices: ["Default", "Built-in Audio Analog Stereo", "USB Desk Mic (not connected)"], shown: "USB Desk Mic (not connected)" },
    { listed: [], stored: "USB Desk Mic", choices: ["Default"], shown: "Select microphone..." },
    { listed: [builtIn, device("default", 9)], stored: "default", choices: ["Default", "Built-in Audio Analog Stereo"], shown: "Default" },
  ];
  for (const c of cases) {
    const page = await generalWindow({ settings: generalSettings({ selected_microphone: c.stored }), microphones: c.listed });
    await until(async () => (await shownIn(page, "Microphone")) === c.shown, `${c.stored} with ${c.listed.length} listed`);
    const reads = state.mock.callsOf("get_available_microphones").length;
    await row(page, "Microphone").locator(".dropdown-button").click();
    assert.deepEqual(await options(page), c.choices, JSON.stringify(c));
    await until(() => state.mock.callsOf("get_available_microphones").length === reads + 1, "the list read on opening");
    await page.keyboard.press("Escape");
    await page.close();
    state.mock.pages.clear();
    state.mock.calls = [];
  }

  const page = await generalWindow({ settings: generalSettings({ selected_microphone: "Built-in Audio Analog Stereo" }), microphones: [builtIn] });
  await row(page, "Microphone").locator(".dropdown-button").click();
  await page.locator(".popup-option", { hasText: "Default" }).click();
  await until(() => state.mock.callsOf("set_selected_microphone").length === 1, "the write");
  assert.deepEqual(state.mock.callsOf("set_selected_microphone"), [{ deviceName: "default" }]);
  assert.equal(await shownIn(page, "Microphone"), "Default");
});

test("channels of the selected microphone: the average for a stored index beyond them, the index written, no row for one channel", async () => {
  const page = await generalWindow({
    settings: generalSettings({ selected_microphone: "Interface", selected_channel: 3 }), microphones: [device("Interface", 2), builtIn],
    answers: { get_microphone_channels: ({ deviceName }) => ({ ok: true, value: deviceName === "Interface" ? 2 : 1 }) },
  });
  await row(page, "Input channel").waitFor();
  assert.deepEqual(state.mock.callsOf("get_microphone_channels"), [{ deviceName: "Interface" }]);
  assert.equal(await shownIn(page, "Input channel"), "Average all channels");
  await row(page, "Input channel").locator(".dropdown-button").click();
  assert.deepEqual(await options(page), ["Average all channels", "Channel 1", "Channel 2"]);
  await page.locator(".popup-option", { hasText: "Channel 2" }).click();
  await until(() => state.mock.callsOf("set_selected_channel").length === 1, "the channel write");
  assert.deepEqual(state.mock.callsOf("set_selected_channel"), [{ channel: 1 }]);
  assert.equal(await shownIn(page, "Input channel"), "Channel 2");

  await row(page, "Microphone").locator(".dropdown-button").click();
  await page.locator(".popup-option", { hasText: "Default" }).click();
  await until(() => state.mock.callsOf("get_microphone_channels").length === 2, "the channels asked again");
  assert.deepEqual(state.mock.callsOf("get_microphone_channels")[1], { deviceName: "default" });
  await row(page, "Input channel").waitFor({ state: "detached" });
});

test("with audio feedback off the sound rows are shown but disabled; a theme plays its start and stop sounds; the custom theme needs both files", async () => {
  for (const [sounds, custom] of [[{ start: true, stop: false }, false], [{ start: true, stop: true }, true]]) {
    const page = await generalWindow({
      settings: generalSettings({ audio_feedback: false }),
      answers: { check_custom_sounds: () => ({ ok: true, value: sounds }), play_test_sound: () => ({ ok: true, value: null }) },
    });
    for (const title of ["Sound theme", "Output device", "Volume"]) {
      assert.equal(await row(page, title).getAttribute("data-disabled"), "", title);
      assert.equal(await row(page, title).locator("button:not(.info-icon), input").first().isDisabled(), true, title);
    }
    await row(page, "Audio feedback").locator("input").check({ force: true });
    await until(() => row(page, "Sound theme").locator(".dropdown-button").isEnabled(), "the rows enabled");
    await row(page, "Sound theme").locator(".dropdown-button").click();
    const themes = await options(page);
    assert.equal(themes.includes("Custom"), custom, JSON.stringify(sounds));
    assert.deepEqual(themes.slice(0, 8), ["Marimba", "Soft", "Chime", "Kalimba", "Wood Block", "Bubble", "Pop", "Arcade"]);
    await page.locator(".popup-option", { hasText: "Chime" }).click();
    await until(() => state.mock.callsOf("play_test_sound").length === 2, "the pair played");
    const order = state.mock.calls.filter((c) => ["change_sound_theme_setting", "play_test_sound"].includes(c.cmd)).map((c) => c.args.theme ?? c.args.soundType);
    assert.deepEqual(order, ["chime", "start", "stop"]);
    await row(page, "Sound theme").locator("button", { hasText: "Play" }).click();
    await until(() => state.mock.callsOf("play_test_sound").length === 4, "the play button");
    assert.deepEqual(state.mock.callsOf("play_test_sound").slice(2), [{ soundType: "start" }, { soundType: "stop" }]);

    assert.equal(await row(page, "Volume").locator(".slider-value").textContent(), "50%");
    await row(page, "Volume").locator("input[type=range]").fill("0.73");
    await until(() => state.mock.callsOf("change_audio_feedback_volume_setting").length === 1, "the volume write");
    assert.deepEqual(state.mock.callsOf("change_audio_feedback_volume_setting"), [{ volume: 0.73 }]);
    assert.equal(await row(page, "Volume").locator(".slider-value").textContent(), "73%");
    await page.close();
    state.mock.pages.clear();
    state.mock.calls = [];
  }
});
