// The release notes built into the page from frontend/release-notes/<version>.md.
import { notesFromFiles, type ReleaseNote } from "../lib/releaseNotes.ts";

export const releaseNotes: readonly ReleaseNote[] = notesFromFiles(
  import.meta.glob<string>("/release-notes/*.md", { query: "?raw", import: "default", eager: true }),
);
