// The labels of the dictation-key presets, as their tiles name them, for chords shown in the page.
import { t } from "../lib/i18n.ts";

const presetKeys: Record<string, string> = {
  option_right: "home.key.rightOption",
  option_left: "home.key.leftOption",
  command_right: "home.key.rightCommand",
  fn: "home.key.fn",
};

export function presetKeyLabel(word: string): string | undefined {
  const key = presetKeys[word];
  return key ? t(key) : undefined;
}
