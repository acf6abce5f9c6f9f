// The Replace section: the find-and-replace rules with CSV import and export, the technical-words
// switch and the voice snippets. Lists are edited here and written whole through the store.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { commands, type VoiceSnippet, type WordReplacement } from "../generated/bindings.ts";
import { useTranslation } from "../lib/i18n.ts";
import { setterOf } from "./setters.ts";
import { chooseToOpen, chooseToSave } from "./shellDialogs.ts";
import { useSettingsStore } from "./store.ts";
import { Button } from "./widgets/Button.tsx";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";
import { TextInput, Textarea } from "./widgets/TextInput.tsx";
import { ToggleSwitch } from "./widgets/ToggleSwitch.tsx";
import { useAvailable } from "./widgets/useAvailable.ts";
import "./replacements.css";

const csvFilter = [{ name: "CSV", extensions: ["csv", "txt"] }];

function ClearButton({ label, onClick, disabled }: { label: string; onClick: () => void; disabled?: boolean }) {
  return (
    <button type="button" class="icon-button" aria-label={label} title={label} disabled={disabled}
      onMouseDown={(e) => e.preventDefault()} onClick={onClick}>
      <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round">
        <path d="M4 4l8 8M12 4l-8 8" />
      </svg>
    </button>
  );
}

// A pending entry's first field takes the focus when the entry opens, before the next paint, so
// keys typed right after "Add" land in it.
function useFirstFieldFocus(open: boolean) {
  const row = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (open) row.current?.querySelector<HTMLElement>("input, textarea")?.focus();
  }, [open]);
  return row;
}

const Arrow = () => <span class="replacement-arrow" aria-hidden="true">→</span>;

function ReplacementRow({ rule, disabled, onSave, onRemove }: {
  rule: WordReplacement;
  disabled: boolean;
  onSave: (rule: WordReplacement) => void;
  onRemove: () => void;
}) {
  const { t } = useTranslation();
  const [from, setFrom] = useState(rule.from);
  const [to, setTo] = useState(rule.to);
  const commit = () => {
    if (from !== rule.from || to !== rule.to) onSave({ from, to });
  };
  return (
    <div class="replacement-row">
      <TextInput variant="compact" value={from} aria-label={t("replacements.heard")} placeholder={t("replacements.heard")} disabled={disabled}
        onInput={(e) => setFrom((e.currentTarget as HTMLInputElement).value)} onBlur={commit} />
      <Arrow />
      <TextInput variant="compact" value={to} aria-label={t("replacements.writeInstead")} placeholder={t("replacements.writeInstead")}
        disabled={disabled} onInput={(e) => setTo((e.currentTarget as HTMLInputElement).value)} onBlur={commit} />
      <ClearButton label={t("replacements.remove", { word: rule.from })} disabled={disabled} onClick={onRemove} />
    </div>
  );
}

function WordReplacements() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const available = useAvailable(setterOf("word_replacements"));
  const rules: WordReplacement[] = store.settings?.word_replacements ?? [];
  const writing = store.isUpdating("word_replacements") || !available;
  const [pending, setPendingState] = useState<WordReplacement | null>(null);
  // Enter commits and the field's blur follows; the entry must be taken only once.
  const pendingNow = useRef<WordReplacement | null>(null);
  const setPending = (entry: WordReplacement | null) => {
    pendingNow.current = entry;
    setPendingState(entry);
  };
  const [lines, setLines] = useState<string[]>([]);
  const pendingRow = useFirstFieldFocus(pending !== null);

  const write = (list: WordReplacement[]) => void store.updateSetting("word_replacements", list);
  const commitPending = () => {
    const entry = pendingNow.current;
    if (!entry) return;
    if (entry.from.trim()) write([...rules, entry]);
    setPending(null);
  };
  const keys = (e: KeyboardEvent) => {
    if (e.key === "Enter") commitPending();
    else if (e.key === "Escape") setPending(null);
  };

  const exportRules = async () => {
    setLines([]);
    try {
      const path = await chooseToSave({ defaultPath: "Vorsaline replacements.csv", filters: csvFilter });
      if (!path) return;
      const answer = await commands.exportReplacements(path);
      setLines([answer.status === "ok" ? t("replacements.exported", { count: answer.data }) : t("replacements.exportFailed")]);
    } catch (error) {
      console.error("Failed to export replacements:", error);
      setLines([t("replacements.exportFailed")]);
    }
  };
  const importRules = async () => {
    setLines([]);
    try {
      const [path] = await chooseToOpen({ filters: csvFilter });
      if (!path) return;
      const answer = await commands.importReplacements(path);
      if (answer.status === "error") {
        const key = answer.error === "too_large" ? "tooLarge" : answer.error === "not_text" ? "notText" : "readFailed";
        setLines([t(`replacements.import.${key}`)]);
        return;
      }
      if (answer.data.added > 0) await store.refreshSettings();
      const shown = [t("replacements.import.added", { count: answer.data.added })];
      if (answer.data.already_here > 0) shown.push(t("replacements.import.alreadyHere", { count: answer.data.already_here }));
      setLines(shown);
    } catch (error) {
      console.error("Failed to import replacements:", error);
      setLines([t("replacements.import.readFailed")]);
    }
  };

  return (
    <SettingsGroup data-group="replacements">
      <div class="replacements-head">
        <div class="replacements-head-text">
          <h3 class="setting-title">{t("replacements.title")}</h3>
          <p class="setting-description">{t("replacements.description")}</p>
          {!available && <p class="setting-note">{t("common.notAvailable")}</p>}
        </div>
        <div class="replacements-buttons">
          <Button variant="secondary" size="sm" disabled={writing || pending !== null} onClick={() => setPending({ from: "", to: "" })}>
            + {t("replacements.add")}
          </Button>
          <Button variant="secondary" size="sm" disabled={writing} onClick={() => void importRules()}>{t("replacements.importButton")}</Button>
          <Button variant="secondary" size="sm" disabled={writing || rules.length === 0} onClick={() => void exportRules()}>
            {t("replacements.exportButton")}
          </Button>
        </div>
      </div>
      {lines.length > 0 && (
        <div class="replacements-messages" role="status">{lines.map((line) => <p key={line}>{line}</p>)}</div>
      )}
      {(pending || rules.length > 0) && (
        <div class="replacements-list">
          {pending && (
            <div class="replacement-row" data-pending="" ref={pendingRow}>
              <TextInput variant="compact" value={pending.from} aria-label={t("replacements.heard")}
                placeholder={t("replacements.heard")} onKeyDown={keys}
                onInput={(e) => setPending({ ...pending, from: (e.currentTarget as HTMLInputElement).value })} />
              <Arrow />
              <TextInput variant="compact" value={pending.to} aria-label={t("replacements.writeInstead")}
                placeholder={t("replacements.writeInstead")} onKeyDown={keys} onBlur={commitPending}
                onInput={(e) => setPending({ ...pending, to: (e.currentTarget as HTMLInputElement).value })} />
              <ClearButton label={t("common.clear")} onClick={() => setPending(null)} />
            </div>
          )}
          {rules.map((rule, i) => (
            <ReplacementRow key={`${i}:${rule.from}`} rule={rule} disabled={writing}
              onSave={(edited) => write(rules.map((r, j) => (j === i ? edited : r)))}
              onRemove={() => write(rules.filter((_, j) => j !== i))} />
          ))}
        </div>
      )}
    </SettingsGroup>
  );
}

function TechnicalWords() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const [busy, setBusy] = useState(false);
  const busyNow = useRef(false);
  const [failed, setFailed] = useState(false);
  const change = async (enabled: boolean) => {
    if (busyNow.current) return;
    busyNow.current = true;
    setBusy(true);
    setFailed(false);
    try {
      await commands.changeTechnicalWordsEnabledSetting(enabled);
    } catch (error) {
      console.error("Failed to change technical words:", error);
      setFailed(true);
    }
    await store.refreshSettings();
    busyNow.current = false;
    setBusy(false);
  };
  return (
    <SettingsGroup>
      <ToggleSwitch grouped descriptionMode="inline" label={t("replacements.technicalWords.title")}
        description={t("replacements.technicalWords.description")} command="change_technical_words_enabled_setting"
        disabled={store.isLoading} updating={busy} checked={store.settings?.technical_words_enabled ?? false}
        onChange={(on) => void change(on)} />
      {failed && <p class="replacements-alert" role="alert">{t("replacements.technicalWords.failed")}</p>}
    </SettingsGroup>
  );
}

function SnippetRow({ snippet, disabled, onSave, onRemove }: {
  snippet: VoiceSnippet;
  disabled: boolean;
  onSave: (snippet: VoiceSnippet) => void;
  onRemove: () => void;
}) {
  const { t } = useTranslation();
  const [trigger, setTrigger] = useState(snippet.trigger);
  const [text, setText] = useState(snippet.text);
  const commit = () => {
    if (trigger !== snippet.trigger || text !== snippet.text) onSave({ trigger, text });
  };
  return (
    <div class="snippet-row">
      <TextInput variant="compact" value={trigger} aria-label={t("snippets.say")} placeholder={t("snippets.say")} disabled={disabled}
        onInput={(e) => setTrigger((e.currentTarget as HTMLInputElement).value)} onBlur={commit} />
      <Textarea variant="compact" rows={2} value={text} aria-label={t("snippets.pasteInstead")} placeholder={t("snippets.pasteInstead")}
        disabled={disabled} onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)} onBlur={commit} />
      <ClearButton label={t("replacements.remove", { word: snippet.trigger })} disabled={disabled} onClick={onRemove} />
    </div>
  );
}

function VoiceSnippets() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const available = useAvailable(setterOf("voice_snippets"));
  const snippets: VoiceSnippet[] = store.settings?.voice_snippets ?? [];
  const writing = store.isUpdating("voice_snippets") || !available;
  const [pending, setPendingState] = useState<VoiceSnippet | null>(null);
  const pendingNow = useRef<VoiceSnippet | null>(null);
  const setPending = (entry: VoiceSnippet | null) => {
    pendingNow.current = entry;
    setPendingState(entry);
  };
  const write = (list: VoiceSnippet[]) => void store.updateSetting("voice_snippets", list);
  const commitPending = () => {
    const entry = pendingNow.current;
    if (!entry) return;
    if (entry.trigger.trim()) write([...snippets, entry]);
    setPending(null);
  };
  const escape = (e: KeyboardEvent) => e.key === "Escape" && setPending(null);
  const pendingRow = useFirstFieldFocus(pending !== null);
  return (
    <SettingsGroup>
      <div class="replacements-head">
        <div class="replacements-head-text">
          <h3 class="setting-title">{t("snippets.title")}</h3>
          <p class="setting-description">{t("snippets.description")}</p>
          {!available && <p class="setting-note">{t("common.notAvailable")}</p>}
        </div>
        <div class="replacements-buttons">
          <Button variant="secondary" size="sm" disabled={writing || pending !== null} onClick={() => setPending({ trigger: "", text: "" })}>
            + {t("replacements.add")}
          </Button>
        </div>
      </div>
      {(pending || snippets.length > 0) && (
        <div class="replacements-list">
          {pending && (
            <div class="snippet-row" data-pending="" ref={pendingRow}>
              <TextInput variant="compact" value={pending.trigger} aria-label={t("snippets.say")} placeholder={t("snippets.say")}
                onKeyDown={escape} onInput={(e) => setPending({ ...pending, trigger: (e.currentTarget as HTMLInputElement).value })} />
              <Textarea variant="compact" rows={2} value={pending.text} aria-label={t("snippets.pasteInstead")} placeholder={t("snippets.pasteInstead")}
                onKeyDown={escape} onBlur={commitPending}
                onInput={(e) => setPending({ ...pending, text: (e.currentTarget as HTMLTextAreaElement).value })} />
              <ClearButton label={t("common.clear")} onClick={() => setPending(null)} />
            </div>
          )}
          {snippets.map((s, i) => (
            <SnippetRow key={`${i}:${s.trigger}`} snippet={s} disabled={writing}
              onSave={(edited) => write(snippets.map((x, j) => (j === i ? edited : x)))}
              onRemove={() => write(snippets.filter((_, j) => j !== i))} />
          ))}
        </div>
      )}
    </SettingsGroup>
  );
}

export function ReplacementsSection() {
  return (
    <div class="replacements-section">
      <WordReplacements />
      <TechnicalWords />
      <VoiceSnippets />
    </div>
  );
}
