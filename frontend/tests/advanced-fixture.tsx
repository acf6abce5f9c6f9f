// The release-note dialog mounted by itself with a note of the test's choosing; the what's-new
// controller with notes of the test's choosing; and the About page as a build with an update host
// draws it.
import { render } from "preact";
import type { ReleaseNote } from "../src/lib/releaseNotes.ts";
import { AboutSection } from "../src/settings/AboutSection.tsx";
import { ReleaseNoteDialog } from "../src/settings/ReleaseNoteDialog.tsx";
import { previewReleaseNote, WhatsNew } from "../src/settings/WhatsNew.tsx";

declare global {
  interface Window {
    dismissals: number;
    previewNote: (note: ReleaseNote) => void;
    __APP_VERSION__: string;
    __VORSALINE_UPDATE_HOST__: string;
  }
}

export function mountNote(version: string, markdown: string) {
  window.dismissals = 0;
  render(<><button id="before">Before</button><ReleaseNoteDialog note={{ version, markdown }} open onDismiss={() => window.dismissals++} /></>,
    document.getElementById("app")!);
}

export function mountWhatsNew(notes: ReleaseNote[]) {
  window.previewNote = previewReleaseNote;
  render(<WhatsNew notes={notes} />, document.getElementById("app")!);
}

// The build constants are globals of the page here, as the front-end build would write them in.
export function mountAbout(updateHost: string) {
  window.__APP_VERSION__ = "1.1.0";
  window.__VORSALINE_UPDATE_HOST__ = updateHost;
  render(<AboutSection />, document.getElementById("app")!);
}
