// The release-note dialog mounted by itself with a note of the test's choosing.
import { render } from "preact";
import { ReleaseNoteDialog } from "../src/settings/ReleaseNoteDialog.tsx";

declare global {
  interface Window {
    dismissals: number;
  }
}

export function mountNote(version: string, markdown: string) {
  window.dismissals = 0;
  render(<><button id="before">Before</button><ReleaseNoteDialog note={{ version, markdown }} open onDismiss={() => window.dismissals++} /></>,
    document.getElementById("app")!);
}
