// Bringing a setup over from another dictation app: the import group of the Advanced section, one
// row per app, and the MacWhisper card of the Home page. The core reads and merges; the page shows
// what came over.
import { useEffect, useRef, useState } from "preact/hooks";
import { commands, type CommandResult, type DictionaryImportSummary, type ImportSummary } from "../generated/bindings.ts";
import { invoke } from "../lib/bridge.ts";
import { useTranslation, type Translate } from "../lib/i18n.ts";
import { useSettingsStore } from "./store.ts";
import { Button } from "./widgets/Button.tsx";
import { SettingRow } from "./widgets/SettingRow.tsx";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";
import "./settingsImport.css";

type Source = "macwhisper" | "superwhisper" | "voiceink";
const closedKey = "vorsaline.macwhisperHomeClosed";

const commandOf: Record<Source, string> = {
  macwhisper: "apply_macwhisper_import", superwhisper: "import_superwhisper", voiceink: "import_voiceink",
};

function Stats({ summary, t }: { summary: ImportSummary; t: Translate }) {
  const lines = [
    [summary.replacements_added, "advanced.macwhisper.statReplacements"],
    [summary.prompts_added.length, "advanced.macwhisper.statPrompts"],
    [summary.app_rules_added.length, "advanced.macwhisper.statApps"],
    [summary.folders_added.length, "advanced.macwhisper.statFolders"],
  ] as const;
  const shown = lines.filter(([n]) => n > 0);
  if (shown.length === 0) return null;
  return (
    <ul class="import-stats">
      {shown.map(([n, key]) => <li key={key}><strong>{n}</strong> {t(key)}</li>)}
    </ul>
  );
}

const hasStats = (s: ImportSummary) => s.replacements_added > 0 || s.prompts_added.length + s.app_rules_added.length + s.folders_added.length > 0;

async function chooseFile(t: Translate): Promise<string | null> {
  const chosen = await invoke("shell:dialog_open", {
    multiple: false, filters: [{ name: t("advanced.importSettings.jsonFile"), extensions: ["json"] }],
  });
  return typeof chosen === "string" ? chosen : null;
}

function SettingsImportRow({ source }: { source: Source }) {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const [chooseMode, setChooseMode] = useState(source === "voiceink");
  const [applied, setApplied] = useState(false);
  const [macSummary, setMacSummary] = useState<ImportSummary | null>(null);
  const [dictSummary, setDictSummary] = useState<DictionaryImportSummary | null>(null);
  const [message, setMessage] = useState("");
  const [failed, setFailed] = useState(false);
  const quiet = useRef({ busy: false, applied: false });
  quiet.current = { busy, applied };

  useEffect(() => {
    if (source !== "macwhisper") return;
    let live = true;
    commands.previewMacwhisperImport()
      .then((answer) => {
        if (live && answer.status === "ok" && !quiet.current.busy && !quiet.current.applied) setMacSummary(answer.data);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const run = async (withFile: boolean) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setFailed(false);
    setMessage("");
    try {
      let path: string | null = null;
      if (withFile) {
        path = await chooseFile(t);
        if (path === null) return;
      }
      setDictSummary(null);
      if (source === "macwhisper") {
        setMacSummary(null);
        const answer = await commands.applyMacwhisperImport();
        if (answer.status === "error") throw new Error(answer.error);
        setApplied(true);
        setMacSummary(answer.data);
        setMessage(t(answer.data.found ? "advanced.macwhisper.imported" : "advanced.importSettings.notFound"));
        await store.refreshSettings();
        return;
      }
      if (source === "voiceink" && path === null) return;
      const answer: CommandResult<DictionaryImportSummary, string> =
        source === "voiceink" ? await commands.importVoiceink(path!) : await commands.importSuperwhisper(path);
      if (answer.status === "error") throw new Error(answer.error);
      setDictSummary(answer.data);
      if (!answer.data.found) {
        setChooseMode(true);
        setMessage(t("advanced.importSettings.notFound"));
        return;
      }
      await store.refreshSettings();
    } catch (error) {
      console.error(`Failed to import from ${source}:`, error);
      setFailed(true);
      setMessage(t("advanced.importSettings.failed"));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const label = busy ? t("advanced.importSettings.importing") : chooseMode ? t("advanced.importSettings.chooseFile") : t("advanced.macwhisper.import");
  return (
    <SettingRow grouped layout="stacked" descriptionMode="inline" command={commandOf[source]}
      title={t(`advanced.importSettings.${source}.title`)} description={t(`advanced.importSettings.${source}.description`)}>
      <div class="import-row" data-source={source}>
        <div class="import-buttons">
          <Button size="sm" variant={chooseMode ? "secondary" : "primary"} disabled={busy} onClick={() => void run(chooseMode)}>{label}</Button>
          {source === "superwhisper" && !chooseMode && (
            <Button size="sm" variant="secondary" disabled={busy} onClick={() => void run(true)}>{t("advanced.importSettings.chooseFile")}</Button>
          )}
        </div>
        <div class="import-status" role={failed ? "alert" : "status"} data-failed={failed ? "" : undefined}>
          {message && <p>{message}</p>}
          {dictSummary?.found && (
            <p>{t("advanced.importSettings.summary", {
              replacements: dictSummary.replacements_added, replacementSkipped: dictSummary.replacements_skipped,
              vocabulary: dictSummary.vocabulary_added, vocabularySkipped: dictSummary.vocabulary_skipped,
            })}</p>
          )}
          {source === "macwhisper" && macSummary?.found && <Stats summary={macSummary} t={t} />}
        </div>
      </div>
    </SettingRow>
  );
}

export function SettingsImportGroup() {
  const { t } = useTranslation();
  return (
    <SettingsGroup title={t("advanced.importSettings.title")}>
      <SettingsImportRow source="macwhisper" />
      <SettingsImportRow source="superwhisper" />
      <SettingsImportRow source="voiceink" />
    </SettingsGroup>
  );
}

function rememberedClosed(): boolean {
  try {
    return localStorage.getItem(closedKey) === "1";
  } catch {
    return false;
  }
}

export function MacWhisperHomeCard() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const [closed, setClosed] = useState(rememberedClosed);
  const [preview, setPreview] = useState<ImportSummary | null>(null);
  const [applied, setApplied] = useState<ImportSummary | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (closed) return;
    let live = true;
    commands.previewMacwhisperImport()
      .then((answer) => live && answer.status === "ok" && setPreview(answer.data))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const summary = applied ?? preview;
  if (closed || !summary?.found || (!applied && !hasStats(summary))) return null;

  const apply = async () => {
    setBusy(true);
    try {
      const answer = await commands.applyMacwhisperImport();
      if (answer.status === "ok") {
        setApplied(answer.data);
        await store.refreshSettings();
      }
    } catch (error) {
      console.error("Failed to import from MacWhisper:", error);
    } finally {
      setBusy(false);
    }
  };
  const close = () => {
    try {
      localStorage.setItem(closedKey, "1");
    } catch {
      // The card goes for this page all the same.
    }
    setClosed(true);
  };
  return (
    <section class="macwhisper-card settings-group-card">
      <div class="macwhisper-text">
        <h3 class="settings-group-title">{t("advanced.macwhisper.title")}</h3>
        <p class="setting-description">{t("advanced.importSettings.macwhisper.description")}</p>
        <Stats summary={summary} t={t} />
      </div>
      <div class="macwhisper-actions">
        {applied ? <span class="import-done">{t("advanced.macwhisper.imported")}</span>
          : <Button size="sm" disabled={busy} onClick={() => void apply()}>{t("advanced.macwhisper.import")}</Button>}
        <button type="button" class="dialog-close" aria-label={t("common.close")} onClick={close}>×</button>
      </div>
    </section>
  );
}
