// The shell's file dialogs and the page's clipboard, as the sections use them.
import { invoke } from "../lib/bridge.ts";

export type FileFilter = { name: string; extensions: string[] };

/** Paths the user chose in the open dialog; none when cancelled. */
export async function chooseToOpen(options: { multiple?: boolean; directory?: boolean; filters?: FileFilter[] }): Promise<string[]> {
  const answer = await invoke("shell:dialog_open", options);
  if (typeof answer === "string") return [answer];
  return Array.isArray(answer) ? answer.filter((p): p is string => typeof p === "string") : [];
}

/** The path the user chose in the save dialog; null when cancelled. */
export async function chooseToSave(options: { defaultPath?: string; filters?: FileFilter[] }): Promise<string | null> {
  const answer = await invoke("shell:dialog_save", options);
  return typeof answer === "string" ? answer : null;
}

/** Writes the text to the clipboard; only works under the user's click or key. */
export function copyText(text: string): Promise<void> {
  return navigator.clipboard.writeText(text);
}
