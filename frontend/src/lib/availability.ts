// Which core commands this build answers. The shell lists the commands that have a body; a
// command refused as not available marks itself too, so a page never offers what cannot work.
const refusal = /^Command (\S+) is not available in this build yet$/;

let available: Set<string> | null = null;
const refused = new Set<string>();
const listeners = new Set<() => void>();

function changed() {
  for (const listener of [...listeners]) listener();
}

/** Takes the shell's list of the commands that have a body. */
export function setAvailableCommands(names: readonly string[]) {
  available = new Set(names);
  changed();
}

/** Marks the command named by a refusal of this kind; answers whether the refusal was one. */
export function noteRefusal(error: unknown): boolean {
  if (typeof error !== "string") return false;
  const match = refusal.exec(error);
  if (!match) return false;
  if (!refused.has(match[1])) {
    refused.add(match[1]);
    changed();
  }
  return true;
}

/** True until the command is known to lack a body (while the list is unknown, every command is
 *  taken to be there). */
export function isAvailable(command: string): boolean {
  if (refused.has(command)) return false;
  return available === null || available.has(command);
}

export function onAvailabilityChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
