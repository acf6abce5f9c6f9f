// Release notes by version: which note a user who runs one version, and saw the note of another,
// is shown next.
export type ReleaseNote = { version: string; markdown: string };
type Version = [number, number, number];

/** Three dot-separated whole numbers at the start, after blanks and a leading "v"; null otherwise. */
export function parseVersion(text: string): Version | null {
  const match = /^[vV]?(\d+)\.(\d+)\.(\d+)/.exec(text.trim());
  return match ? [Number(match[1]), Number(match[2]), Number(match[3])] : null;
}

/** Negative, zero or positive as a is older, the same or newer than b; texts that are not
 *  versions count as equal to anything. */
export function compareVersions(a: string, b: string): number {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return 0;
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] - y[i];
  return 0;
}

function highest(notes: readonly ReleaseNote[]): ReleaseNote | null {
  return notes.reduce<ReleaseNote | null>((best, n) => (!best || compareVersions(n.version, best.version) > 0 ? n : best), null);
}

/** The newest note not newer than the running version and newer than the last one seen. */
export function pickReleaseNote(notes: readonly ReleaseNote[], current: string, lastSeen: string): ReleaseNote | null {
  if (!parseVersion(current)) return null;
  const seen = parseVersion(lastSeen) !== null;
  return highest(notes.filter((n) => compareVersions(n.version, current) <= 0 && (!seen || compareVersions(n.version, lastSeen) > 0)));
}

export function latestReleaseNote(notes: readonly ReleaseNote[]): ReleaseNote | null {
  return highest(notes);
}

/** The notes among Markdown files by path: those whose file name is a version. */
export function notesFromFiles(files: Record<string, string>): ReleaseNote[] {
  const notes: ReleaseNote[] = [];
  for (const [path, markdown] of Object.entries(files)) {
    const name = path.slice(path.lastIndexOf("/") + 1).replace(/\.md$/, "");
    if (/^\d+\.\d+\.\d+$/.test(name)) notes.push({ version: name, markdown });
  }
  return notes;
}
