// The dictation stamp: the switch, the key that flips it for one take, and the entries of text put
// before and after a dictation, each edited in a working copy that is saved when a field is left,
// with a preview the core renders for a sample take.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { commands, type DictationWrap, type WrapApps, type WrapPreview } from "../generated/bindings.ts";
import { t as translate, useTranslation } from "../lib/i18n.ts";
import { setterOf } from "./setters.ts";
import { ShortcutInput } from "./ShortcutInput.tsx";
import { useSettingsStore } from "./store.ts";
import { Button } from "./widgets/Button.tsx";
import { Dropdown } from "./widgets/Dropdown.tsx";
import { SettingRow, useRowEnabled } from "./widgets/SettingRow.tsx";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";
import { TextInput, Textarea } from "./widgets/TextInput.tsx";
import { ToggleSwitch } from "./widgets/ToggleSwitch.tsx";
import { useAvailable } from "./widgets/useAvailable.ts";

export type Wrap = Required<DictationWrap>;

const mostEntries = 20;
const mostCharacters = 2000;
const mostApps = 50;
const mostCount = 100000;
const previewDelay = 120;
const previewSeconds = 83;
const tokens = [["{start}", "start"], ["{end}", "end"], ["{duration}", "duration"], ["{words}", "words"], ["{app}", "app"]] as const;
const appModes: WrapApps[] = ["any", "only", "except"];
const counts = [["min_words", "minWords"], ["min_characters", "minCharacters"], ["min_seconds", "minSeconds"]] as const;
type CountField = (typeof counts)[number][0];

/** An entry read from the settings, with every field it lacks at its default. */
export function completeWrap(wrap: DictationWrap): Wrap {
  return {
    enabled: wrap.enabled ?? true, before: wrap.before ?? "", after: wrap.after ?? "", min_words: wrap.min_words ?? 0,
    min_characters: wrap.min_characters ?? 0, min_seconds: wrap.min_seconds ?? 0, apps_mode: wrap.apps_mode ?? "any",
    apps: wrap.apps ?? [],
  };
}

/** The count a number field holds for what was typed: its whole part, 0 for no number, within the limits. */
export function countOf(text: string): number {
  const value = Math.trunc(Number(text.trim()));
  return Number.isFinite(value) && text.trim() !== "" ? Math.min(mostCount, Math.max(0, value)) : 0;
}

/** The apps of a typed list: split at commas, trimmed, empty ones dropped, the first fifty kept. */
export function appsOf(text: string): string[] {
  return text.split(",").map((a) => a.trim()).filter((a) => a !== "").slice(0, mostApps);
}

function sameWrap(a: Wrap, b: Wrap): boolean {
  return a.enabled === b.enabled && a.before === b.before && a.after === b.after && a.min_words === b.min_words &&
    a.min_characters === b.min_characters && a.min_seconds === b.min_seconds && a.apps_mode === b.apps_mode &&
    a.apps.join("\n") === b.apps.join("\n");
}

function suggestedWrap(): Wrap {
  return {
    ...completeWrap({}),
    before: `==== ${translate("stamp.suggested.startLine")} {start} ====\n`,
    after: `\n==== ${translate("stamp.suggested.stopLine")} {end} ====`,
    min_seconds: 15,
  };
}

// The core's rendering of the working copy for the sample take, 120 ms after the last change; an
// answer to an older copy is dropped.
function usePreview(wrap: Wrap, sample: string, available: boolean): WrapPreview | null {
  const [preview, setPreview] = useState<WrapPreview | null>(null);
  const asked = useRef(0);
  const key = JSON.stringify(wrap);
  useEffect(() => {
    if (!available) return;
    const ask = ++asked.current;
    const timer = setTimeout(() => {
      commands
        .previewDictationWrap(wrap, sample, previewSeconds)
        .then((answer) => ask === asked.current && setPreview(answer))
        .catch((error) => {
          console.error("Failed to preview the stamp:", error);
          if (ask === asked.current) setPreview(null);
        });
    }, previewDelay);
    return () => clearTimeout(timer);
  }, [key, sample, available]);
  return available ? preview : null;
}

function Preview({ wrap }: { wrap: Wrap }) {
  const { t } = useTranslation();
  const available = useAvailable("preview_dictation_wrap");
  const sample = t("stamp.sample");
  const preview = usePreview(wrap, sample, available);
  if (!available)
    return (
      <div class="wrap-block">
        <span class="wrap-label">{t("stamp.preview")}</span>
        <p class="setting-note">{t("common.notAvailable")}</p>
      </div>
    );
  if (!preview) return null;
  return (
    <div class="wrap-block">
      <span class="wrap-label">{t("stamp.preview")}</span>
      <div class="wrap-preview" data-dimmed={!wrap.enabled || !preview.applies ? "" : undefined}>
        {preview.before}<em>{sample}</em>{preview.after}
      </div>
      {!preview.applies && <p class="wrap-hint">{t("stamp.notApplies")}</p>}
      {preview.issues.map((issue, i) => (
        <p key={i} class="wrap-warning" role="status">
          {t(issue.kind === "bad_time_format" ? "stamp.badTimeFormat" : "stamp.unknownToken", { token: issue.token })}
        </p>
      ))}
    </div>
  );
}

// A text area as tall as its text, at any width it is given.
function useGrowing(ref: { current: HTMLTextAreaElement | null }, text: string) {
  const grow = () => {
    const area = ref.current;
    if (!area) return;
    area.style.height = "auto";
    area.style.height = `${area.scrollHeight + 2}px`;
  };
  useEffect(grow, [text]);
  useEffect(() => {
    const area = ref.current;
    if (!area) return;
    let width = area.clientWidth;
    const resized = new ResizeObserver(() => {
      if (area.clientWidth === width) return;
      width = area.clientWidth;
      grow();
    });
    resized.observe(area);
    return () => resized.disconnect();
  }, []);
}

function DictationWrapEntry({ index, saved, disabled, onCommit, onRemove }: {
  index: number;
  saved: Wrap;
  disabled: boolean;
  onCommit: (wrap: Wrap) => void;
  onRemove: () => void;
}) {
  const { t } = useTranslation();
  const n = index + 1;
  const [work, setWork] = useState(saved);
  const [appsText, setAppsText] = useState(saved.apps.join(", "));
  const [countTexts, setCountTexts] = useState<Partial<Record<CountField, string>>>({});
  const working = useRef(saved);
  const areas = { before: useRef<HTMLTextAreaElement>(null), after: useRef<HTMLTextAreaElement>(null) };
  const lastArea = useRef<"before" | "after">("before");
  const savedKey = JSON.stringify(saved);

  useEffect(() => {
    working.current = saved;
    setWork(saved);
    setAppsText(saved.apps.join(", "));
    setCountTexts({});
  }, [savedKey]);

  const change = (patch: Partial<Wrap>) => {
    working.current = { ...working.current, ...patch };
    setWork(working.current);
    return working.current;
  };
  const commit = (wrap = working.current) => {
    if (!sameWrap(wrap, saved)) onCommit(wrap);
  };

  useGrowing(areas.before, work.before);
  useGrowing(areas.after, work.after);

  const insert = (token: string) => {
    const side = lastArea.current;
    const area = areas[side].current;
    const text = working.current[side];
    const start = area?.selectionStart ?? text.length;
    const end = area?.selectionEnd ?? text.length;
    const next = (text.slice(0, start) + token + text.slice(end)).slice(0, mostCharacters);
    commit(change({ [side]: next }));
    const caret = Math.min(start + token.length, next.length);
    requestAnimationFrame(() => {
      const now = areas[side].current;
      if (!now) return;
      now.setSelectionRange(caret, caret);
      now.focus();
    });
  };

  const side = (name: "before" | "after") => (
    <label class="wrap-side">
      <span class="wrap-label">{t(`stamp.${name}`)}</span>
      <Textarea ref={areas[name]} variant="compact" class="wrap-text" rows={2} maxLength={mostCharacters} spellcheck={false}
        disabled={disabled} value={work[name]} onFocus={() => (lastArea.current = name)}
        onInput={(e) => change({ [name]: (e.currentTarget as HTMLTextAreaElement).value })} onBlur={() => commit()} />
    </label>
  );

  return (
    <div class="wrap-entry" data-entry={n}>
      <div class="wrap-head">
        <label class="wrap-check">
          <input type="checkbox" checked={work.enabled} disabled={disabled} aria-label={t("stamp.entry.use", { n })}
            onChange={(e) => commit(change({ enabled: (e.currentTarget as HTMLInputElement).checked }))} />
          <span>{t("stamp.entry.label", { n })}</span>
        </label>
        <Button variant="danger-ghost" size="sm" disabled={disabled} aria-label={t("stamp.entry.remove", { n })}
          title={t("stamp.entry.remove", { n })} onClick={onRemove}>
          ×
        </Button>
      </div>
      <div class="wrap-sides">
        {side("before")}
        {side("after")}
      </div>
      <div class="wrap-tokens">
        <span class="wrap-label">{t("stamp.insert")}</span>
        {tokens.map(([token, name]) => (
          <Button key={token} variant="secondary" size="sm" disabled={disabled} title={token}
            onMouseDown={(e) => e.preventDefault()} onClick={() => insert(token)}>
            {t(`stamp.tokens.${name}`)}
          </Button>
        ))}
      </div>
      <p class="wrap-hint">{t("stamp.timeHint", { example: "{start:%H:%M}" })}</p>
      <div class="wrap-block">
        <span class="wrap-label">{t("stamp.conditions")}</span>
        <div class="wrap-counts">
          {counts.map(([field, name]) => (
            <label key={field} class="wrap-count">
              <span>{t(`stamp.${name}`)}</span>
              <TextInput variant="compact" inputMode="numeric" disabled={disabled} value={countTexts[field] ?? String(work[field])}
                onInput={(e) => {
                  const text = (e.currentTarget as HTMLInputElement).value;
                  setCountTexts((texts) => ({ ...texts, [field]: text }));
                  change({ [field]: countOf(text) });
                }}
                onBlur={() => {
                  setCountTexts((texts) => ({ ...texts, [field]: undefined }));
                  commit();
                }} />
            </label>
          ))}
        </div>
        <p class="wrap-hint">{t("stamp.conditionsHint")}</p>
      </div>
      <div class="wrap-block">
        <span class="wrap-label">{t("stamp.apps")}</span>
        <div class="wrap-apps">
          <Dropdown label={t("stamp.apps")} disabled={disabled} selected={work.apps_mode}
            options={appModes.map((mode) => ({ value: mode, label: t(`stamp.appModes.${mode}`) }))}
            onSelect={(mode) => commit(change({ apps_mode: mode as WrapApps }))} />
          {work.apps_mode !== "any" && (
            <TextInput variant="compact" disabled={disabled} value={appsText} placeholder={t("stamp.appsPlaceholder")}
              aria-label={t("stamp.apps")}
              onInput={(e) => {
                const text = (e.currentTarget as HTMLInputElement).value;
                setAppsText(text);
                change({ apps: appsOf(text) });
              }}
              onBlur={() => commit()} />
          )}
        </div>
        {work.apps_mode !== "any" && <p class="wrap-hint">{t("stamp.appsHint")}</p>}
      </div>
      <Preview wrap={work} />
    </div>
  );
}

// The controls are disabled while the list is saved, which takes the keyboard focus away from the
// one that had it (or had just been given it by Tab); it gets the focus back once the save is done.
function useFocusKept(container: { current: HTMLElement | null }, busy: boolean) {
  const last = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const box = container.current;
    if (!box) return;
    const into = (e: FocusEvent) => (last.current = e.target as HTMLElement);
    // A field left for another one of the list saves before the other takes the focus.
    const out = (e: FocusEvent) => {
      const next = e.relatedTarget as HTMLElement | null;
      if (next) last.current = box.contains(next) ? next : null;
    };
    box.addEventListener("focusin", into);
    box.addEventListener("focusout", out);
    return () => {
      box.removeEventListener("focusin", into);
      box.removeEventListener("focusout", out);
    };
  }, []);
  useLayoutEffect(() => {
    if (busy) return;
    const lost = document.activeElement === null || document.activeElement === document.body;
    if (lost && last.current?.isConnected) last.current.focus();
  }, [busy]);
}

function DictationWraps() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const entries = useRef<HTMLDivElement>(null);
  const row = { grouped: true, command: setterOf("dictation_wraps") };
  const enabled = useRowEnabled(row);
  const saving = store.isUpdating("dictation_wraps");
  const saved = (store.settings?.dictation_wraps ?? []).map(completeWrap);
  const save = (list: Wrap[]) => void store.updateSetting("dictation_wraps", list);
  const full = saved.length >= mostEntries;
  useFocusKept(entries, saving);
  return (
    <div ref={entries} class="wrap-list">
      <SettingRow title={t("stamp.wraps.title")} description={t("stamp.wraps.description")} {...row}>
        <div class="general-control">
          <Button variant="secondary" size="sm" disabled={!enabled || saving || full} onClick={() => save([...saved, completeWrap({})])}>
            {t("stamp.wraps.add")}
          </Button>
          <Button variant="secondary" size="sm" disabled={!enabled || saving || full} onClick={() => save([...saved, suggestedWrap()])}>
            {t("stamp.wraps.addSuggested")}
          </Button>
        </div>
      </SettingRow>
      {saved.map((wrap, i) => (
        <DictationWrapEntry key={i} index={i} saved={wrap} disabled={!enabled || saving}
          onCommit={(next) => save(saved.map((w, j) => (j === i ? next : w)))}
          onRemove={() => save(saved.filter((_, j) => j !== i))} />
      ))}
    </div>
  );
}

export function DictationStampCard() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const row = { grouped: true, command: setterOf("dictation_wraps_enabled") };
  return (
    <SettingsGroup id="this-dictation" title={t("stamp.title")}>
      <ToggleSwitch label={t("stamp.enabled.title")} description={t("stamp.enabled.description")} {...row}
        checked={store.settings?.dictation_wraps_enabled ?? true} updating={store.isUpdating("dictation_wraps_enabled")}
        onChange={(on) => void store.updateSetting("dictation_wraps_enabled", on)} />
      <ShortcutInput bindingId="flip_stamp" grouped />
      <DictationWraps />
    </SettingsGroup>
  );
}
