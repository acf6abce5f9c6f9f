// Key names both ways: a browser key event turned into the word a binding string uses for it, and
// binding strings ("ctrl+shift+k") turned into the words this desktop prints on its keys, with
// chord runs inside translated texts kept left to right in right-to-left languages.
import { isRtlLanguage } from "./i18n/languages.ts";

const LRI = "\u2066";
const FSI = "\u2068";
const PDI = "\u2069";

export type Platform = "macos" | "windows" | "linux" | "unknown";

// Physical key codes whose binding word is not the code itself.
const namedCodes: Record<string, string> = {
  CapsLock: "caps lock", Tab: "tab", Enter: "enter", Space: "space", Backspace: "backspace", Delete: "delete", Escape: "esc",
  ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left", ArrowRight: "right", Home: "home", End: "end", PageUp: "page up",
  PageDown: "page down", Insert: "insert", PrintScreen: "print screen", ScrollLock: "scroll lock", Pause: "pause",
  ContextMenu: "menu", NumpadMultiply: "numpad *", NumpadAdd: "numpad +", NumpadSubtract: "numpad -", NumpadDecimal: "numpad .",
  NumpadDivide: "numpad /", NumLock: "num lock", Semicolon: ";", Equal: "=", Comma: ",", Minus: "-", Period: ".", Slash: "/",
  Backquote: "`", BracketLeft: "[", Backslash: "\\", BracketRight: "]", Quote: "'",
};

function modifierOfCode(code: string, platform: Platform): string | undefined {
  if (code === "ShiftLeft" || code === "ShiftRight") return "shift";
  if (code === "ControlLeft" || code === "ControlRight") return "ctrl";
  if (code === "AltLeft" || code === "AltRight") return platform === "macos" ? "option" : "alt";
  if (/^(Meta|OS)(Left|Right)$/.test(code)) return platform === "macos" ? "command" : "super";
  return undefined;
}

function nameOfKeyValue(key: string, platform: Platform): string {
  switch (key) {
    case "Control": return "ctrl";
    case "Alt": return platform === "macos" ? "option" : "alt";
    case "Shift": return "shift";
    case "Meta":
    case "OS": return platform === "macos" ? "command" : platform === "windows" ? "win" : "super";
    case "CapsLock": return "caps lock";
    case "ArrowUp": return "up";
    case "ArrowDown": return "down";
    case "ArrowLeft": return "left";
    case "ArrowRight": return "right";
    case "Escape": return "esc";
    case " ": return "space";
    default: return key.toLowerCase();
  }
}

/** The binding word of a key event, by its physical key where the event names one (the side of a
 *  modifier is not kept); `platform` is the shell's platform name. */
export function keyNameFromEvent(event: Pick<KeyboardEvent, "code" | "key" | "keyCode">, platform: string): string {
  const on: Platform = platform === "macos" || platform === "windows" || platform === "linux" ? platform : "unknown";
  const code = event.code;
  if (code) {
    if (/^F\d+$/.test(code)) return code.toLowerCase();
    const letter = /^Key([A-Za-z])$/.exec(code);
    if (letter) return letter[1].toLowerCase();
    const digit = /^Digit(\d)$/.exec(code);
    if (digit) return digit[1];
    const pad = /^Numpad(\d)$/.exec(code);
    if (pad) return `numpad ${pad[1]}`;
    return modifierOfCode(code, on) ?? namedCodes[code] ?? code.toLowerCase();
  }
  if (event.key) return nameOfKeyValue(event.key, on);
  return `unknown-${event.keyCode ?? 0}`;
}

const modifierWords = new Set(["ctrl", "control", "shift", "alt", "option", "meta", "command", "cmd", "super", "win", "windows"]);

/** Whether a binding word names a modifier, which a chord puts before its key. */
export function isModifierWord(word: string): boolean {
  return modifierWords.has(word.toLowerCase());
}

// Binding words to the text printed on the key.
const keyLabels: Record<string, string> = {
  option: "Alt", alt: "Alt", command: "Super", cmd: "Super", super: "Super", ctrl: "Ctrl", control: "Ctrl",
  shift: "Shift", fn: "Fn", space: "Space", enter: "Enter", return: "Enter", escape: "Esc", esc: "Esc", tab: "Tab",
  capslock: "Caps Lock", caps: "Caps Lock", delete: "Delete", del: "Delete", forwarddelete: "Delete",
  backspace: "Backspace", up: "↑", uparrow: "↑", down: "↓", downarrow: "↓", left: "←", leftarrow: "←", right: "→",
  rightarrow: "→", home: "Home", end: "End", pageup: "Page Up", pagedown: "Page Down",
};

// The space bar's own name, by interface language.
const spaceNames: Record<string, string> = {
  ar: "مسافة", ca: "Espai", cs: "mezerník", da: "Mellemrum", de: "Leertaste", en: "Space", es: "Espacio", fr: "Espace",
  he: "רווח", hi: "स्पेस", id: "Spasi", it: "Barra spaziatrice", ja: "Space", ko: "스페이스", nl: "Spatie", pl: "Spacja",
  pt: "Espaço", ru: "Пробел", sv: "Mellanslag", tr: "Boşluk", uk: "Пробіл", vi: "Dấu cách", zh: "空格键", "zh-TW": "空白鍵",
};

function localKeyName(part: string, language: string): string | undefined {
  if (part !== "space") return undefined;
  return spaceNames[language] ?? spaceNames[language.split("-")[0]];
}

function capitalise(part: string): string {
  if (part === "fn") return part;
  if ([...part].length === 1 || /^f\d+$/.test(part)) return part.toUpperCase();
  return part.replace(/(^|\s)(\p{L})/gu, (_, space: string, letter: string) => space + letter.toUpperCase());
}

/** The display text of a binding string; `override` may label single words itself. */
export function formatKeyChord(
  chord: string | null | undefined,
  language: string,
  override?: (word: string) => string | null | undefined,
): string {
  if (!chord) return "";
  const parts = chord
    .split("+")
    .map((p) => p.trim())
    .filter((p) => p.length > 0)
    .map((part) => {
      const own = override?.(part);
      if (own) return own;
      const sided = /^(.+)_(left|right)$/.exec(part);
      if (sided) return `${sided[2] === "left" ? "Left" : "Right"} ${keyLabels[sided[1]] ?? capitalise(sided[1])}`;
      return localKeyName(part, language) ?? keyLabels[part] ?? capitalise(part);
    });
  const long = parts.filter((p) => [...p].length > 1).length;
  let text = parts.join(long > 1 ? " + " : " ");
  if (isRtlLanguage(language) && parts.length >= 2)
    text = LRI + parts.map((p) => (/\s/.test(p) ? FSI + p + PDI : p)).join(long > 1 ? " + " : " ") + PDI;
  return text;
}

/** The short text of a binding string for a one-line hint: each key's word without its side,
 *  joined by single spaces ("ctrl_left+esc" gives "Ctrl Esc"). */
export function compactKeyChord(chord: string | null | undefined, language: string): string {
  if (!chord) return "";
  const parts = chord
    .split("+")
    .map((p) => p.trim().toLowerCase().replace(/_(left|right)$/, ""))
    .filter((p) => p.length > 0)
    .map((part) => localKeyName(part, language) ?? keyLabels[part] ?? capitalise(part));
  const text = parts.join(" ");
  return isRtlLanguage(language) && parts.length >= 2 ? LRI + text + PDI : text;
}

// A run of modifier glyphs or modifier words, with the key that ends the chord.
const glyphChord = /[⌘⌥⇧⌃](?: ?[⌘⌥⇧⌃])*(?: ?(?:Esc|Space|Return|Tab|Delete|F\d{1,2}|[A-Z0-9](?![A-Za-z0-9])))?/g;
const wordChord =
  /\b(?:Ctrl|Alt|Shift|Super)(?:[ +](?:Ctrl|Alt|Shift|Super))*(?:[ +](?:Esc|Space|Enter|Tab|Delete|Backspace|F\d{1,2}|[A-Z0-9](?![A-Za-z0-9])))?(?![A-Za-z0-9])/g;

/** Wraps each chord run of a text in a left-to-right isolate when the language is written right
 *  to left; other languages pass unchanged. */
export function isolateKeyChords(text: string, language: string): string {
  if (!isRtlLanguage(language)) return text;
  return text.replace(glyphChord, (run) => LRI + run + PDI).replace(wordChord, (run) => LRI + run + PDI);
}
