// The About section: language and theme, the version, the update and what's-new switches, the
// folders, the line that installs the command-line tool, where the voice goes, and the
// acknowledgments.
import { useEffect, useRef, useState } from "preact/hooks";
import { commands, type CommandResult } from "../generated/bindings.ts";
import { invoke } from "../lib/bridge.ts";
import { useTranslation } from "../lib/i18n.ts";
import { AppLanguageSelector, ThemeSelector } from "./LanguageSelectors.tsx";
import { PrivacyPostureCard } from "./PrivacyPosture.tsx";
import { setterOf } from "./setters.ts";
import { useSettingsStore } from "./store.ts";
import { Button } from "./widgets/Button.tsx";
import { SettingRow } from "./widgets/SettingRow.tsx";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";
import { ToggleSwitch } from "./widgets/ToggleSwitch.tsx";
import "./about.css";

/** The shell line that links the command into ~/.local/bin, the path quoted for sh. */
export function installLine(path: string): string {
  return `mkdir -p ~/.local/bin && ln -sf '${path.replaceAll("'", "'\\''")}' ~/.local/bin/vorsaline`;
}

/** A path split before its last separator, trailing separators aside: the head may shorten, the
 *  tail (with its separator) stays whole. */
export function splitPath(path: string): [string, string] {
  const trimmed = path.replace(/[/\\]+$/, "");
  const at = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return at <= 0 ? ["", path] : [path.slice(0, at), path.slice(at)];
}

function openLink(url: string) {
  invoke("shell:open_url", { url }).catch((error) => console.error("Failed to open the licence page:", error));
}

function useAppVersion(): string {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    invoke("shell:app_version")
      .then((v) => setVersion(typeof v === "string" && v ? v : __APP_VERSION__))
      .catch(() => setVersion(__APP_VERSION__));
  }, []);
  return version ?? "";
}

type PathState = { loading: true } | { path: string } | { error: string };

function PathRow({ keyPrefix, read, open, failure }: {
  keyPrefix: string;
  read: () => Promise<CommandResult<string, string>>;
  open: () => Promise<CommandResult<null, string>>;
  failure: string;
}) {
  const { t } = useTranslation();
  const [state, setState] = useState<PathState>({ loading: true });
  useEffect(() => {
    read()
      .then((answer) => setState(answer.status === "ok" ? { path: answer.data } : { error: t("about.directoryError", { error: answer.error }) }))
      .catch((error) => setState({ error: error instanceof Error && error.message ? error.message : t(failure) }));
  }, []);
  const path = "path" in state ? state.path : "";
  const [head, tail] = splitPath(path);
  return (
    <SettingRow grouped layout="stacked" descriptionMode="inline" title={t(`${keyPrefix}.title`)} description={t(`${keyPrefix}.description`)}>
      {"loading" in state && <div class="path-placeholder" aria-hidden="true" />}
      {"error" in state && <p class="path-error" role="alert">{state.error}</p>}
      {"path" in state && (
        <div class="path-display">
          <span class="path-text" title={path}>
            <span class="path-head">{head}</span>
            <span class="path-tail">{tail}</span>
          </span>
          <Button size="sm" variant="secondary" disabled={!path}
            onClick={() => void open().then((a) => a.status === "error" && console.error(`Failed to open ${path}:`, a.error))
              .catch((error) => console.error(`Failed to open ${path}:`, error))}>
            {t("about.open")}
          </Button>
        </div>
      )}
    </SettingRow>
  );
}

function CommandLine() {
  const { t } = useTranslation();
  const [path, setPath] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => {
    commands.getCliCommandPath().then((answer) => answer.status === "ok" && setPath(answer.data)).catch(() => {});
    return () => clearTimeout(timer.current);
  }, []);
  if (path === null) return null;
  const line = installLine(path);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(line);
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setCopied(false), 1500);
    } catch (error) {
      console.error("Failed to copy the command line:", error);
    }
  };
  return (
    <SettingRow grouped layout="stacked" descriptionMode="inline" title={t("about.commandLine.title")} description={t("about.commandLine.description")}>
      <div class="copyable-value">
        <code class="install-line">{line}</code>
        <Button size="sm" variant="secondary" onClick={() => void copy()} aria-label={t("common.copy")}>
          {copied ? "✓" : t("common.copy")}
        </Button>
      </div>
    </SettingRow>
  );
}

const acknowledgments = [
  { id: "ggml", licence: null },
  { id: "keffa", licence: "https://opensource.org/license/mit" },
  { id: "hex", licence: "https://opensource.org/license/mit" },
  { id: "parakeet", licence: "https://creativecommons.org/licenses/by/4.0/" },
] as const;

export function AboutSection() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const version = useAppVersion();
  const locked = store.updateChecksLocked;
  return (
    <div class="about-section">
      <SettingsGroup title={t("about.title")}>
        <AppLanguageSelector grouped />
        <ThemeSelector grouped />
        <SettingRow grouped title={t("about.version.title")} description={t("about.version.description")}>
          <span class="about-version">v{version}</span>
        </SettingRow>
        {locked !== true && (
          <ToggleSwitch grouped command={setterOf("update_checks_enabled")} disabled={locked === null}
            label={t("about.updateChecks.label")} description={__VORSALINE_UPDATE_HOST__
              ? t("about.updateChecks.description", { host: __VORSALINE_UPDATE_HOST__ }) : t("about.updateChecks.unavailable")}
            checked={store.settings?.update_checks_enabled ?? false} updating={store.isUpdating("update_checks_enabled")}
            onChange={(on) => void store.updateSetting("update_checks_enabled", on)} />
        )}
        <ToggleSwitch grouped command={setterOf("show_whats_new_on_update")} label={t("about.whatsNew.label")}
          description={t("about.whatsNew.description")} checked={store.settings?.show_whats_new_on_update ?? true}
          updating={store.isUpdating("show_whats_new_on_update")} onChange={(on) => void store.updateSetting("show_whats_new_on_update", on)} />
        <PathRow keyPrefix="about.appDataDirectory" read={commands.getAppDirPath} open={commands.openAppDataDir} failure="about.appDataDirectory.failed" />
        <CommandLine />
        <PathRow keyPrefix="about.logDirectory" read={commands.getLogDirPath} open={commands.openLogDir} failure="about.logDirectory.failed" />
      </SettingsGroup>
      <PrivacyPostureCard />
      <SettingsGroup title={t("about.acknowledgments.title")} action={
        <Button size="sm" variant="secondary" onClick={() => void commands.openThirdPartyNotices().catch(() => {})}>
          {t("about.acknowledgments.allLicenses")}
        </Button>
      }>
        {acknowledgments.map((a) => (
          <SettingRow key={a.id} grouped layout="stacked" descriptionMode="inline" title={t(`about.acknowledgments.${a.id}.title`)}
            description={t(`about.acknowledgments.${a.id}.text`)}>
            {a.licence && (
              <Button size="sm" variant="secondary" onClick={() => openLink(a.licence)}>{t("about.acknowledgments.viewLicense")}</Button>
            )}
          </SettingRow>
        ))}
      </SettingsGroup>
    </div>
  );
}
