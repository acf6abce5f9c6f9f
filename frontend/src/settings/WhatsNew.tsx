// Shows, once, the release note of the version the user now runs; the Debug section opens the
// newest note here without marking it as seen.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../lib/bridge.ts";
import { pickReleaseNote, type ReleaseNote } from "../lib/releaseNotes.ts";
import { ReleaseNoteDialog } from "./ReleaseNoteDialog.tsx";
import { useSettingsStore } from "./store.ts";

type Shown = { note: ReleaseNote; preview: boolean };
const previewListeners = new Set<(note: ReleaseNote) => void>();

/** Opens the note without writing it down as seen. */
export function previewReleaseNote(note: ReleaseNote) {
  for (const listener of [...previewListeners]) listener(note);
}

/** The dialog of the newest of `notes` the user has not yet seen, once. */
export function WhatsNew({ notes }: { notes: readonly ReleaseNote[] }) {
  const store = useSettingsStore();
  const [shown, setShown] = useState<Shown | null>(null);
  const dismissed = useRef<string | null>(null);
  const decision = useRef(0);
  const enabled = store.settings?.show_whats_new_on_update ?? true;
  const lastSeen = store.settings?.whats_new_last_seen_version ?? "";

  useEffect(() => {
    const listener = (note: ReleaseNote) => setShown({ note, preview: true });
    previewListeners.add(listener);
    return () => {
      previewListeners.delete(listener);
    };
  }, []);

  useEffect(() => {
    const mine = ++decision.current;
    if (store.isLoading || !store.settings || !enabled) {
      setShown((s) => (s?.preview ? s : null));
      return;
    }
    invoke("shell:app_version")
      .then((version) => {
        if (mine !== decision.current) return;
        const note = pickReleaseNote(notes, String(version), lastSeen);
        setShown((s) => (s?.preview ? s : note && note.version !== dismissed.current ? { note, preview: false } : null));
      })
      .catch((error) => console.error("Failed to load release notes:", error));
  }, [store.isLoading, enabled, lastSeen, notes]);

  const dismiss = () => {
    if (!shown) return;
    setShown(null);
    if (shown.preview) return;
    dismissed.current = shown.note.version;
    void store.updateSetting("whats_new_last_seen_version", shown.note.version);
  };
  return <ReleaseNoteDialog note={shown?.note ?? null} open={shown !== null} onDismiss={dismiss} />;
}
