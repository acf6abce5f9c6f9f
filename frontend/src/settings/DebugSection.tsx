// The Debug section: the log level, the release-note and onboarding previews, paste and key timing, the
// microphone modes, the keyboard check and the live log.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { commands, type KeyboardDiagnosticReport, type LogLevel } from "../generated/bindings.ts";
import { invoke, listen } from "../lib/bridge.ts";
import { useTranslation, type Translate } from "../lib/i18n.ts";
import { latestReleaseNote } from "../lib/releaseNotes.ts";
import { notify } from "./notices.tsx";
import { startOnboardingPreview, type PreviewStep } from "./onboardingPreview.ts";
import { releaseNotes } from "./releaseNoteSet.ts";
import { setterOf, type SettingField } from "./setters.ts";
import { useSettingsStore } from "./store.ts";
import { previewReleaseNote } from "./WhatsNew.tsx";
import { Button, ResetButton } from "./widgets/Button.tsx";
import { Dropdown } from "./widgets/Dropdown.tsx";
import { SettingRow, useRowEnabled } from "./widgets/SettingRow.tsx";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";
import { Slider } from "./widgets/Slider.tsx";
import { ToggleSwitch } from "./widgets/ToggleSwitch.tsx";
import "./debug.css";

const levels: { value: LogLevel; label: string }[] = [
  { value: "error", label: "Error" }, { value: "warn", label: "Warn" }, { value: "info", label: "Info" },
  { value: "debug", label: "Debug" }, { value: "trace", label: "Trace" },
];

function LogLevelRow() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const row = { grouped: true, command: setterOf("log_level") };
  const enabled = useRowEnabled(row);
  const current = store.settings?.log_level ?? "info";
  return (
    <SettingRow title={t("debug.logLevel.title")} description={t("debug.logLevel.description")} {...row}>
      <div class="debug-control">
        <Dropdown label={t("debug.logLevel.title")} disabled={!enabled || store.isLoading || store.isUpdating("log_level")} selected={current}
          options={levels} onSelect={(v) => v !== current && void store.updateSetting("log_level", v as LogLevel)} />
      </div>
    </SettingRow>
  );
}

function WhatsNewPreview() {
  const { t } = useTranslation();
  const preview = () => {
    try {
      const note = latestReleaseNote(releaseNotes);
      if (!note) return notify.info(t("debug.whatsNewPreview.none"));
      previewReleaseNote(note);
    } catch (error) {
      console.error("Failed to preview release notes:", error);
      notify.error(t("debug.whatsNewPreview.failed"));
    }
  };
  return (
    <SettingRow grouped title={t("debug.whatsNewPreview.title")} description={t("debug.whatsNewPreview.description")}>
      <Button size="sm" variant="secondary" onClick={preview}>{t("debug.whatsNewPreview.button")}</Button>
    </SettingRow>
  );
}

const previewSteps: [PreviewStep, string][] = [["welcome", "welcome"], ["accessibility", "permissions"], ["model", "model"], ["tryIt", "tryIt"]];

function OnboardingPreview() {
  const { t } = useTranslation();
  const k = "debug.onboardingPreview";
  return (
    <SettingRow grouped controlWraps title={t(`${k}.title`)} description={t(`${k}.description`)}>
      <div class="debug-preview-steps">
        {previewSteps.map(([step, key]) => (
          <Button key={step} size="sm" variant="secondary" onClick={() => startOnboardingPreview(step)}>{t(`${k}.${key}`)}</Button>
        ))}
      </div>
    </SettingRow>
  );
}

type NumberField = "word_correction_threshold" | "paste_delay_ms" | "paste_delay_after_ms" | "hold_threshold_ms" | "extra_recording_buffer_ms";

function SliderRow({ field, keyPrefix, min, max, step, ms }: { field: NumberField; keyPrefix: string; min: number; max: number; step: number; ms?: boolean }) {
  const { t } = useTranslation();
  const store = useSettingsStore();
  return (
    <Slider grouped command={setterOf(field as SettingField)} label={t(`${keyPrefix}.title`)} description={t(`${keyPrefix}.description`)}
      min={min} max={max} step={step} value={store.settings?.[field] ?? min}
      formatValue={(v) => (ms ? `${v}ms` : v.toFixed(2))} resetting={store.isUpdating(field)}
      onChange={(v) => void store.updateSetting(field, v)} onReset={() => void store.resetSetting(field)} />
  );
}

function ClamshellMicrophoneSelector() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const [laptop, setLaptop] = useState(false);
  useEffect(() => {
    let live = true;
    commands.isLaptop()
      .then((answer) => live && setLaptop(answer.status === "ok" && answer.data === true))
      .catch((error) => console.error("Failed to check if device is laptop:", error));
    return () => {
      live = false;
    };
  }, []);
  const row = { grouped: true, command: setterOf("clamshell_microphone") };
  const enabled = useRowEnabled(row);
  if (!laptop) return null;
  const stored = store.settings?.clamshell_microphone;
  const selected = !stored || stored === "default" ? "Default" : stored;
  const writing = store.isUpdating("clamshell_microphone");
  const empty = store.audioDevices.length === 0;
  return (
    <SettingRow title={t("debug.clamshell.title")} description={t("debug.clamshell.description")} {...row}>
      <div class="debug-control">
        <Dropdown label={t("debug.clamshell.title")} selected={selected} disabled={!enabled || writing || store.isLoading || empty}
          placeholder={store.isLoading || empty ? t("debug.clamshell.loading") : t("debug.clamshell.placeholder")}
          options={store.audioDevices.map((d) => ({ value: d.name, label: d.name }))} onRefresh={() => void store.refreshAudioDevices()}
          onSelect={(name) => void store.updateSetting("clamshell_microphone", name)} />
        <ResetButton disabled={!enabled || writing || store.isLoading} onClick={() => void store.resetSetting("clamshell_microphone")} />
      </div>
    </SettingRow>
  );
}

/** What a keyboard check found, in one sentence. */
export function diagnosticVerdict(r: KeyboardDiagnosticReport, t: Translate): string {
  if (r.secure_input_enabled && r.key_down === 0) return t("debug.keyboardDiagnostic.verdictBlocked");
  if (!r.secure_input_enabled && r.key_down === 0 && r.flags_changed > 0) return t("debug.keyboardDiagnostic.verdictSuppressed");
  if (r.key_down === 0 && r.flags_changed === 0 && r.mouse === 0) return t("debug.keyboardDiagnostic.verdictNone");
  return t("debug.keyboardDiagnostic.verdictOk");
}

function KeyboardDiagnostic() {
  const { t } = useTranslation();
  const [running, setRunning] = useState(false);
  const [report, setReport] = useState<KeyboardDiagnosticReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    setReport(null);
    setError(null);
    setRunning(true);
    try {
      const answer = await commands.runKeyboardDiagnostic(10);
      if (answer.status === "ok") setReport(answer.data);
      else setError(answer.error);
    } catch (failure) {
      setError(String(failure instanceof Error ? failure.message : failure));
    } finally {
      setRunning(false);
    }
  };
  const k = "debug.keyboardDiagnostic";
  const secure = report && (report.secure_input_enabled
    ? `${t(`${k}.enabled`)}, ${report.culprit_name !== null
      ? t(`${k}.heldBy`, { name: report.culprit_name, pid: report.culprit_pid ?? "" }) : t(`${k}.noHolder`)}`
    : t(`${k}.disabled`));
  return (
    <SettingRow grouped layout="stacked" descriptionMode="inline" command="run_keyboard_diagnostic" title={t(`${k}.title`)} description={t(`${k}.description`)}>
      <div class="diagnostic">
        <Button size="sm" variant="secondary" disabled={running} onClick={() => void run()}>{t(`${k}.run`)}</Button>
        {running && <p class="diagnostic-listening">{t(`${k}.listening`)}</p>}
        {error !== null && <p class="diagnostic-error" role="alert">{t(`${k}.failed`, { error })}</p>}
        {report && (
          <div class="diagnostic-report" role="status">
            <p class="mono">{t(`${k}.secureInput`)}: {secure}</p>
            <p class="mono">
              {t(`${k}.keyDown`)}: {report.key_down} · {t(`${k}.keyUp`)}: {report.key_up} · {t(`${k}.modifiers`)}: {report.flags_changed} ·{" "}
              {t(`${k}.mouse`)}: {report.mouse}
            </p>
            <p>{diagnosticVerdict(report, t)}</p>
          </div>
        )}
      </div>
    </SettingRow>
  );
}

type LogLine = { seq: number; level: number; time: string; message: string };
export const logCap = 1000;
const flushEvery = 250;
const followWithin = 24;
const tags: Record<number, string> = { 1: "TRACE", 2: "DEBUG", 3: "INFO", 4: "WARN", 5: "ERROR" };
const tagOf = (level: number) => tags[level] ?? "LOG";
const two = (n: number) => String(n).padStart(2, "0");

function LiveLogs() {
  const { t } = useTranslation();
  const [lines, setLines] = useState<LogLine[]>([]);
  const [paused, setPaused] = useState(false);
  const [copied, setCopied] = useState(false);
  const pending = useRef<LogLine[]>([]);
  const pausedNow = useRef(false);
  const seq = useRef(0);
  const panel = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  pausedNow.current = paused;

  useEffect(() => {
    const unlisten = listen<{ level: number; message: string }>("log://log", ({ payload }) => {
      const now = new Date();
      pending.current.push({
        seq: seq.current++, level: Number(payload?.level), message: String(payload?.message ?? ""),
        time: `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`,
      });
      if (pending.current.length > logCap) pending.current.splice(0, pending.current.length - logCap);
    });
    invoke("shell:live_logs", { on: true }).catch((error) => console.error("Failed to start the live logs:", error));
    const timer = window.setInterval(() => {
      if (pausedNow.current || pending.current.length === 0) return;
      const moved = pending.current;
      pending.current = [];
      setLines((shown) => [...shown, ...moved].slice(-logCap));
    }, flushEvery);
    return () => {
      clearInterval(timer);
      clearTimeout(copyTimer.current);
      void unlisten.then((u) => u());
      invoke("shell:live_logs", { on: false }).catch((error) => console.error("Failed to stop the live logs:", error));
    };
  }, []);

  useLayoutEffect(() => {
    if (follow.current && panel.current) panel.current.scrollTop = panel.current.scrollHeight;
  }, [lines]);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(lines.map((l) => `${l.time} ${tagOf(l.level)} ${l.message}`).join("\n"));
      setCopied(true);
      clearTimeout(copyTimer.current);
      copyTimer.current = window.setTimeout(() => setCopied(false), 1500);
    } catch (error) {
      console.error("Failed to copy logs:", error);
    }
  };
  const clear = () => {
    pending.current = [];
    follow.current = true;
    setLines([]);
  };
  const k = "debug.liveLogs";
  return (
    <SettingRow grouped layout="stacked" title={t(`${k}.title`)} description={t(`${k}.description`)}>
      <div class="live-logs">
        <div class="live-logs-head">
          <span class="live-dot" data-live={paused ? undefined : ""} aria-hidden="true" />
          <span class="live-state">{paused ? t(`${k}.paused`) : t(`${k}.live`)}</span>
          <span aria-hidden="true">·</span>
          <span class="live-count">{t(`${k}.lines`, { count: lines.length })}</span>
          <span class="live-actions">
            <Button size="sm" variant="secondary" onClick={() => setPaused((p) => !p)}>{paused ? t(`${k}.resume`) : t(`${k}.pause`)}</Button>
            <Button size="sm" variant="secondary" disabled={lines.length === 0} onClick={() => void copy()}>
              {copied ? t("common.copied") : t("common.copy")}
            </Button>
            <Button size="sm" variant="secondary" disabled={lines.length === 0} onClick={clear}>{t("common.clear")}</Button>
          </span>
        </div>
        <div ref={panel} class="live-logs-panel" tabIndex={0} aria-label={t(`${k}.title`)}
          onScroll={(e) => {
            const el = e.currentTarget as HTMLDivElement;
            follow.current = el.scrollHeight - el.scrollTop - el.clientHeight <= followWithin;
          }}>
          {lines.length === 0 ? <p class="live-logs-empty">{t(`${k}.empty`)}</p> : lines.map((l) => (
            <div key={l.seq} class="log-line" data-level={tagOf(l.level).toLowerCase()}>
              <span class="log-time">{l.time}</span>
              <span class="log-tag">{tagOf(l.level)}</span>
              <span class="log-message">{l.message}</span>
            </div>
          ))}
        </div>
      </div>
    </SettingRow>
  );
}

export function DebugSection() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  return (
    <div class="debug-section">
      <SettingsGroup title={t("debug.title")}>
        <LogLevelRow />
        <WhatsNewPreview />
        <OnboardingPreview />
        <SliderRow field="word_correction_threshold" keyPrefix="debug.wordCorrectionThreshold" min={0} max={1} step={0.01} />
        <SliderRow field="paste_delay_ms" keyPrefix="debug.pasteDelay" min={10} max={5000} step={10} ms />
        <SliderRow field="paste_delay_after_ms" keyPrefix="debug.pasteDelayAfter" min={10} max={5000} step={10} ms />
        <ToggleSwitch grouped command={setterOf("reliable_paste")} label={t("debug.reliablePaste.label")} description={t("debug.reliablePaste.description")}
          checked={store.settings?.reliable_paste ?? false} updating={store.isUpdating("reliable_paste")}
          onChange={(on) => void store.updateSetting("reliable_paste", on)} />
        <SliderRow field="hold_threshold_ms" keyPrefix="debug.holdThreshold" min={100} max={1000} step={50} ms />
        <SliderRow field="extra_recording_buffer_ms" keyPrefix="debug.recordingBuffer" min={0} max={1500} step={50} ms />
        <ToggleSwitch grouped command={setterOf("always_on_microphone")} label={t("debug.alwaysOnMicrophone.label")}
          description={t("debug.alwaysOnMicrophone.description")} checked={store.settings?.always_on_microphone ?? false}
          updating={store.isUpdating("always_on_microphone")} onChange={(on) => void store.updateSetting("always_on_microphone", on)} />
        <ClamshellMicrophoneSelector />
        <KeyboardDiagnostic />
        <LiveLogs />
      </SettingsGroup>
    </div>
  );
}
