// One row per key binding: its name, description and chord, a pill that records a new chord when
// pressed, and a reset to the default chord. The chord is read by the page itself while the shell's
// global shortcuts are in use, and by the core's own key listener otherwise.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { commands, type ShortcutBinding } from "../generated/bindings.ts";
import { listen, type UnlistenFn } from "../lib/bridge.ts";
import { hasTranslation, t, useTranslation } from "../lib/i18n.ts";
import { formatKeyChord, isModifierWord, keyNameFromEvent } from "../lib/keyNames.ts";
import { notify } from "./notices.tsx";
import { presetKeyLabel } from "./presetKeys.ts";
import { settingsStore, useSettingsStore } from "./store.ts";
import { ResetButton } from "./widgets/Button.tsx";
import { SettingRow } from "./widgets/SettingRow.tsx";
import { useAvailable } from "./widgets/useAvailable.ts";
import "./ShortcutInput.css";

export type ShortcutInputProps = {
  bindingId: string;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
  disabled?: boolean;
};

type RecorderProps = ShortcutInputProps & { binding: ShortcutBinding };

const failureText = (error: unknown) => (error instanceof Error ? error.message : String(error));

// Logged and otherwise ignored: the recorders go on whether or not the core could follow.
async function quietly(what: string, call: () => Promise<unknown>) {
  try {
    const answer = (await call()) as { status?: string; error?: unknown } | null;
    if (answer?.status === "error") console.error(`Failed to ${what}:`, answer.error);
  } catch (error) {
    console.error(`Failed to ${what}:`, error);
  }
}

/** Writes the chord; on a refusal says so and puts the chord from before editing back. */
async function commitChord(id: string, chord: string, prior: string) {
  try {
    await settingsStore.updateBinding(id, chord);
  } catch (error) {
    notify.error(t("shortcuts.errors.set", { error: failureText(error) }));
    if (prior) {
      try {
        await settingsStore.updateBinding(id, prior);
      } catch {
        notify.error(t("shortcuts.errors.reset"));
      }
    }
  }
}

/** Writes the chord from before editing again, after editing ended without a new one. */
async function restoreChord(id: string, prior: string) {
  if (!prior) return;
  try {
    await settingsStore.updateBinding(id, prior);
  } catch {
    notify.error(t("shortcuts.errors.restore"));
  }
}

function bindingText(id: string, part: "name" | "description", own: string): string {
  const key = part === "name" ? `settings.general.shortcut.bindings.${id}.name` : `shortcuts.bindings.${id}.description`;
  return hasTranslation(key) ? t(key) : own;
}

// Ends editing when the person presses anywhere outside the pill or the window loses the focus:
// a shortcut left suspended would stay dead while they work elsewhere.
function useEditingEndsAway(pill: { current: HTMLElement | null }, active: boolean, end: () => void) {
  const latest = useRef(end);
  latest.current = end;
  useEffect(() => {
    if (!active) return;
    const away = (e: MouseEvent) => {
      if (!pill.current?.contains(e.target as Node)) latest.current();
    };
    const blurred = () => latest.current();
    document.addEventListener("mousedown", away, true);
    window.addEventListener("blur", blurred);
    return () => {
      document.removeEventListener("mousedown", away, true);
      window.removeEventListener("blur", blurred);
    };
  }, [active]);
}

function RowFrame({ binding, options, pill, resetting }: {
  binding: ShortcutBinding;
  options: ShortcutInputProps;
  pill: ComponentChildren;
  resetting: boolean;
}) {
  const { t } = useTranslation();
  const resetAvailable = useAvailable("reset_binding");
  return (
    <SettingRow title={bindingText(binding.id, "name", binding.name)}
      description={bindingText(binding.id, "description", binding.description)}
      descriptionMode={options.descriptionMode ?? "tooltip"} grouped={options.grouped} disabled={options.disabled}
      command="change_binding">
      <div class="shortcut-control">
        {pill}
        <ResetButton label={t("common.reset")} disabled={options.disabled || resetting || !resetAvailable}
          onClick={() => void settingsStore.resetBinding(binding.id)} />
      </div>
    </SettingRow>
  );
}

function PageKeyRecorder(props: RecorderProps) {
  const { language } = useTranslation();
  const { binding } = props;
  const pill = useRef<HTMLButtonElement>(null);
  const [editing, setEditing] = useState(false);
  const [recorded, setRecorded] = useState<string[]>([]);
  const state = useRef({ held: new Set<string>(), recorded: [] as string[], prior: "" });
  const editingNow = useRef(false);
  const detachKeys = useRef<(() => void) | null>(null);
  const available = useAvailable("change_binding");

  const stop = () => {
    editingNow.current = false;
    detachKeys.current?.();
    detachKeys.current = null;
    state.current = { held: new Set(), recorded: [], prior: "" };
    setEditing(false);
    setRecorded([]);
  };

  const finish = async (chord: string | null) => {
    const { prior } = state.current;
    stop();
    if (chord !== null && settingsStore.settings?.bindings?.[binding.id]) await commitChord(binding.id, chord, prior);
    else if (chord === null) await restoreChord(binding.id, prior);
    await quietly("resume bindings", () => commands.resumeAllBindings());
  };

  // Listened to from the moment editing begins, so that no key pressed right after the click is
  // missed, and before the page's own shortcuts, which must not act on a chord being recorded.
  const attachKeys = () => {
    const platform = document.documentElement.dataset.platform ?? "unknown";
    const nameOf = (e: KeyboardEvent) => {
      const name = keyNameFromEvent(e, platform);
      const sided = /^(?:left|right) (\S+)$/.exec(name);
      return sided ? sided[1] : name;
    };
    const down = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.repeat) return;
      const name = nameOf(e);
      const s = state.current;
      s.held.add(name);
      if (!s.recorded.includes(name)) {
        s.recorded = [...s.recorded, name];
        setRecorded(s.recorded);
      }
    };
    const up = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const s = state.current;
      s.held.delete(nameOf(e));
      if (s.held.size > 0 || s.recorded.length === 0) return;
      const chord = [...s.recorded.filter(isModifierWord), ...s.recorded.filter((k) => !isModifierWord(k))].join("+");
      void finish(chord);
    };
    window.addEventListener("keydown", down, true);
    window.addEventListener("keyup", up, true);
    detachKeys.current = () => {
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("keyup", up, true);
    };
  };

  const begin = () => {
    if (editingNow.current) return;
    void quietly("suspend bindings", () => commands.suspendAllBindings());
    editingNow.current = true;
    state.current = { held: new Set(), recorded: [], prior: binding.current_binding ?? "" };
    attachKeys();
    setRecorded([]);
    setEditing(true);
  };

  useEditingEndsAway(pill, editing, () => void finish(null));

  // A row removed while editing gives the suspended shortcuts back and keeps the chord it had.
  useEffect(() => () => {
    if (!editingNow.current) return;
    const { prior } = state.current;
    editingNow.current = false;
    detachKeys.current?.();
    void restoreChord(binding.id, prior).then(() => quietly("resume bindings", () => commands.resumeAllBindings()));
  }, []);

  const shown = editing
    ? recorded.length > 0 ? formatKeyChord(recorded.join("+"), language, presetKeyLabel) : t("shortcuts.pressKeys")
    : formatKeyChord(binding.current_binding, language, presetKeyLabel);
  return (
    <RowFrame binding={binding} options={props} resetting={settingsStore.isUpdating(`binding_${binding.id}`)}
      pill={
        <button ref={pill} type="button" class="shortcut-pill" data-recording={editing ? "" : undefined}
          disabled={props.disabled || !available} onClick={begin}>
          {shown}
        </button>
      } />
  );
}

type KeysEvent = { modifiers: string[]; key: string | null; is_key_down: boolean; hotkey_string: string };

function CoreKeyRecorder(props: RecorderProps) {
  const { language } = useTranslation();
  const { binding } = props;
  const pill = useRef<HTMLButtonElement>(null);
  const [recording, setRecording] = useState(false);
  const [latest, setLatest] = useState("");
  const session = useRef<{ prior: string; full: string; modifiers: string; pressed: Set<string>; unlisten: UnlistenFn | null } | null>(
    null,
  );
  const writable = useAvailable("change_binding");
  const recordable = useAvailable("start_keffa_keys_recording");

  // Leaves recording: the events stop, the core's capture ends, the row is idle again.
  const leave = () => {
    const s = session.current;
    session.current = null;
    s?.unlisten?.();
    setRecording(false);
    setLatest("");
    void quietly("stop key recording", () => commands.stopKeffaKeysRecording());
    return s;
  };

  const commit = async (chord: string) => {
    const s = session.current;
    if (!s) return;
    s.unlisten?.();
    s.unlisten = null;
    await commitChord(binding.id, chord, s.prior);
    if (session.current === s) leave();
  };

  const onKeys = (p: KeysEvent) => {
    const s = session.current;
    if (!s) return;
    if (p.is_key_down) {
      if (p.key) s.pressed.add(p.key);
      if (!p.hotkey_string) return;
      if (p.key) s.full = p.hotkey_string;
      else s.modifiers = p.hotkey_string;
      setLatest(p.hotkey_string);
      return;
    }
    if (p.key) {
      // The release of a key pressed before recording began (the Enter that started it) is no chord.
      if (!s.pressed.has(p.key)) return;
      const chord = s.full || p.hotkey_string;
      if (chord) void commit(chord);
      return;
    }
    if (p.modifiers.length === 0 && !s.full && s.modifiers) void commit(s.modifiers);
  };

  const begin = async () => {
    if (session.current) return;
    const prior = binding.current_binding ?? "";
    try {
      const answer = await commands.startKeffaKeysRecording(binding.id);
      if (answer.status === "error") {
        notify.error(t("shortcuts.errors.set", { error: answer.error }));
        return;
      }
    } catch (error) {
      console.error("Failed to start key recording:", error);
      notify.error(t("shortcuts.errors.set", { error: failureText(error) }));
      return;
    }
    const s = { prior, full: "", modifiers: "", pressed: new Set<string>(), unlisten: null as UnlistenFn | null };
    session.current = s;
    setLatest("");
    setRecording(true);
    const unlisten = await listen<KeysEvent>("keffa-keys-event", ({ payload }) => onKeys(payload));
    if (session.current === s) s.unlisten = unlisten;
    else unlisten();
  };

  useEditingEndsAway(pill, recording, () => {
    const s = leave();
    if (s) void restoreChord(binding.id, s.prior);
  });

  useEffect(() => () => {
    if (session.current) leave();
  }, []);

  const current = binding.current_binding ?? "";
  const shown = recording
    ? latest ? formatKeyChord(latest, language, presetKeyLabel) : t("shortcuts.pressKeys")
    : current ? formatKeyChord(current, language, presetKeyLabel) : t("shortcuts.notSet");
  return (
    <RowFrame binding={binding} options={props} resetting={settingsStore.isUpdating(`binding_${binding.id}`)}
      pill={
        <button ref={pill} type="button" class="shortcut-pill" data-recording={recording ? "" : undefined}
          data-empty={!recording && !current ? "" : undefined} disabled={props.disabled || !writable || !recordable}
          onClick={() => void begin()}>
          {shown}
        </button>
      } />
  );
}

function Placeholder({ description, body, options }: { description: string; body: string; options: ShortcutInputProps }) {
  const { t } = useTranslation();
  return (
    <SettingRow title={t("shortcuts.title")} description={description} descriptionMode={options.descriptionMode ?? "tooltip"}
      grouped={options.grouped}>
      <span class="shortcut-placeholder">{body}</span>
    </SettingRow>
  );
}

export function ShortcutInput(props: ShortcutInputProps) {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const bindings = store.settings?.bindings;
  if (store.isLoading) return <Placeholder options={props} description={t("shortcuts.description")} body={t("shortcuts.loading")} />;
  if (!bindings || Object.keys(bindings).length === 0)
    return <Placeholder options={props} description={t("shortcuts.description")} body={t("shortcuts.none")} />;
  const binding = bindings[props.bindingId];
  if (!binding) return <Placeholder options={props} description={t("shortcuts.notFound")} body={t("shortcuts.none")} />;
  return store.settings?.keyboard_implementation === "keffa_keys"
    ? <CoreKeyRecorder {...props} binding={binding} />
    : <PageKeyRecorder {...props} binding={binding} />;
}
