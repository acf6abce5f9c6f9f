// Key names both ways, in the page's own module: browser key events to binding words on each
// platform, and binding strings to the words shown, in English, German, Nepali and Arabic.
import { test } from "node:test";
import assert from "node:assert/strict";
import { open } from "./harness.mjs";

async function keyNames() {
  const page = await open("main", "/__test__/blank.html");
  await page.evaluate(async () => {
    window.keys = await import("/src/lib/keyNames.ts");
  });
  return page;
}

test("keyNameFromEvent names the physical key first, then the key value, then the key code", async () => {
  const page = await keyNames();
  const cases = [
    [{ code: "F5" }, "linux", "f5"],
    [{ code: "F12", key: "F12" }, "macos", "f12"],
    [{ code: "KeyK", key: "ж" }, "linux", "k"],
    [{ code: "Digit7", key: "&" }, "linux", "7"],
    [{ code: "Numpad3" }, "linux", "numpad 3"],
    [{ code: "ShiftRight" }, "linux", "shift"],
    [{ code: "ControlLeft" }, "macos", "ctrl"],
    [{ code: "AltRight" }, "linux", "alt"],
    [{ code: "AltLeft" }, "macos", "option"],
    [{ code: "MetaLeft" }, "linux", "super"],
    [{ code: "OSRight" }, "windows", "super"],
    [{ code: "MetaRight" }, "macos", "command"],
    [{ code: "CapsLock" }, "linux", "caps lock"],
    [{ code: "Escape" }, "linux", "esc"],
    [{ code: "ArrowLeft" }, "linux", "left"],
    [{ code: "PageDown" }, "linux", "page down"],
    [{ code: "PrintScreen" }, "linux", "print screen"],
    [{ code: "ContextMenu" }, "linux", "menu"],
    [{ code: "NumpadAdd" }, "linux", "numpad +"],
    [{ code: "NumLock" }, "linux", "num lock"],
    [{ code: "Backslash" }, "linux", "\\"],
    [{ code: "Quote" }, "linux", "'"],
    [{ code: "Backquote" }, "linux", "`"],
    [{ code: "IntlBackslash" }, "linux", "intlbackslash"],
    [{ code: "", key: "Control" }, "linux", "ctrl"],
    [{ code: "", key: "Alt" }, "macos", "option"],
    [{ code: "", key: "Alt" }, "something", "alt"],
    [{ code: "", key: "Meta" }, "windows", "win"],
    [{ code: "", key: "OS" }, "linux", "super"],
    [{ code: "", key: "Meta" }, "macos", "command"],
    [{ code: "", key: "CapsLock" }, "linux", "caps lock"],
    [{ code: "", key: "ArrowDown" }, "linux", "down"],
    [{ code: "", key: " " }, "linux", "space"],
    [{ code: "", key: "Escape" }, "linux", "esc"],
    [{ code: "", key: "Ä" }, "linux", "ä"],
    [{ code: "", key: "", keyCode: 229 }, "linux", "unknown-229"],
    [{ code: "", key: "" }, "linux", "unknown-0"],
  ];
  const got = await page.evaluate((cs) => cs.map(([e, p]) => window.keys.keyNameFromEvent(e, p)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
});

test("formatKeyChord reads chords in words, keeps the separator rule, names the space bar per language and isolates chords in Arabic", async () => {
  const page = await keyNames();
  const LRI = "\u2066", FSI = "\u2068", PDI = "\u2069";
  const presets = { option_right: "Right Alt", fn: "Fn" };
  const cases = [
    ["ctrl+shift+k", "en", "Ctrl + Shift + K"],
    ["super+k", "en", "Super K"],
    ["k", "en", "K"],
    ["f12", "en", "F12"],
    ["alt+f4", "en", "Alt + F4"],
    ["shift+a+b", "en", "Shift A B"],
    ["a+b", "en", "A B"],
    ["ctrl+page up", "en", "Ctrl + Page Up"],
    ["shift_left", "en", "Left Shift"],
    ["option_right", "en", "Right Alt"],
    ["command_right+f12", "en", "Right Super + F12"],
    ["fn", "en", "Fn"],
    [" ctrl + + space ", "en", "Ctrl + Space"],
    ["", "en", ""],
    [null, "en", ""],
    ["ctrl+space", "de", "Ctrl + Leertaste"],
    ["ctrl+space", "de-AT", "Ctrl + Leertaste"],
    ["ctrl+space", "ne", "Ctrl + Space"],
    ["ctrl+space", "bg", "Ctrl + Space"],
    ["space", "zh-TW", "空白鍵"],
    ["space", "zh", "空格键"],
    ["super+shift+k", "ar", `${LRI}Super + Shift + K${PDI}`],
    ["ctrl+page up", "ar", `${LRI}Ctrl + ${FSI}Page Up${PDI}${PDI}`],
    ["k", "ar", "K"],
  ];
  const got = await page.evaluate(([cs, labels]) => cs.map(([c, l]) => window.keys.formatKeyChord(c, l, (w) => labels[w])),
    [cases, presets]);
  assert.deepEqual(got, cases.map((c) => c[2]));
});
