// The release notes built into the page from frontend/release-notes/<version>.md.
import files from "virtual:release-notes";
import { notesFromFiles, type ReleaseNote } from "../lib/releaseNotes.ts";

export const releaseNotes: readonly ReleaseNote[] = notesFromFiles(files);
