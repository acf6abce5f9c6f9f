// The release-note dialog mounted by itself with a note of the test's choosing.
import { render } from "preact";
import { ReleaseNoteDialog } from "../src/settings/ReleaseNoteDialog.tsx";

declare global {
  interface Window {
    closed: number;
  }
}

export function mountNote(version: string, markdown: string) {
  window.closed = 0;
  render(<><button id="before">Before</button><ReleaseNoteDialog note={{ version, markdown }} open onDismiss={() => window.closed++} /></>,
    document.getElementById("app")!);
}
