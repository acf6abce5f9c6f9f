// The Advanced section: start-up, text delivery, the text stage, command mode, history limits
// and, while experimental features are on, the experimental switches.
import { useEffect, useState } from "preact/hooks";
import { commands, type AppSettings, type AvailableAccelerators, type ModelUnloadTimeout } from "../generated/bindings.ts";
import { useTranslation, type Translate } from "../lib/i18n.ts";
import { notify } from "./notices.tsx";
import { SettingsImportGroup } from "./SettingsImport.tsx";
import { setterOf, type SettingField } from "./setters.ts";
import { useSettingsStore } from "./store.ts";
import { CommitField } from "./widgets/CommitField.tsx";
import { Dropdown, type DropdownOption } from "./widgets/Dropdown.tsx";
import { SettingRow, useRowEnabled } from "./widgets/SettingRow.tsx";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";
import { ToggleSwitch } from "./widgets/ToggleSwitch.tsx";
import type { TooltipSide } from "./widgets/Tooltip.tsx";
import { CommandModeGroup, CustomWords, SpokenCommandsToggle } from "./WordsAndCommands.tsx";
import "./advanced.css";

type Flag = { [K in SettingField]: NonNullable<AppSettings[K]> extends boolean ? K : never }[SettingField];

function Switch({ field, keyPrefix, fallback = false, side }: { field: Flag; keyPrefix: string; fallback?: boolean; side?: TooltipSide }) {
  const { t } = useTranslation();
  const store = useSettingsStore();
  return (
    <ToggleSwitch grouped command={setterOf(field)} tooltipSide={side} label={t(`${keyPrefix}.label`)} description={t(`${keyPrefix}.description`)}
      checked={(store.settings?.[field] as boolean | undefined) ?? fallback} updating={store.isUpdating(field)}
      onChange={(on) => void store.updateSetting(field, on as AppSettings[typeof field])} />
  );
}

function DropdownRow({ keyPrefix, command, selected, options, onSelect, disabled = false, side, placeholder }: {
  keyPrefix: string;
  command?: string;
  selected: string | null;
  options: DropdownOption[];
  onSelect: (value: string) => void;
  disabled?: boolean;
  side?: TooltipSide;
  placeholder?: string;
}) {
  const { t } = useTranslation();
  const row = { grouped: true, command, tooltipSide: side };
  const enabled = useRowEnabled(row);
  return (
    <SettingRow title={t(`${keyPrefix}.title`)} description={t(`${keyPrefix}.description`)} {...row}>
      <div class="advanced-control">
        <Dropdown label={t(`${keyPrefix}.title`)} disabled={!enabled || disabled} selected={selected} options={options}
          placeholder={placeholder} onSelect={onSelect} />
      </div>
    </SettingRow>
  );
}

const unloadTimeouts: ModelUnloadTimeout[] = ["never", "immediately", "min2", "min5", "min10", "min15", "hour1"];

function ModelUnloadTimeoutSelector() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const values = store.settings?.debug_mode ? [...unloadTimeouts, "sec15" as const] : unloadTimeouts;
  const choose = async (value: string) => {
    try {
      await commands.setModelUnloadTimeout(value as ModelUnloadTimeout);
      store.noteStored("model_unload_timeout", value as ModelUnloadTimeout);
    } catch (error) {
      console.error("Failed to update model unload timeout:", error);
    }
  };
  return (
    <DropdownRow keyPrefix="advanced.modelUnload" command="set_model_unload_timeout" selected={store.settings?.model_unload_timeout ?? "never"}
      options={values.map((v) => ({ value: v, label: t(`advanced.modelUnload.options.${v}`) }))} onSelect={(v) => void choose(v)} />
  );
}

const pasteMethods = ["ctrl_v", "direct", "shift_insert", "ctrl_shift_v", "external_script", "none"] as const;

function useTypingTools(): string[] {
  const [tools, setTools] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    commands.getAvailableTypingTools()
      .then((list) => live && setTools(list.length ? list : ["auto"]))
      .catch((error) => {
        console.error("Failed to load the typing tools:", error);
        if (live) setTools(["auto"]);
      });
    return () => {
      live = false;
    };
  }, []);
  return tools;
}

function TypingTool() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const tools = useTypingTools();
  const label = (tool: string) => (tool === "auto" ? t("advanced.typingTool.auto") : tool);
  return (
    <DropdownRow keyPrefix="advanced.typingTool" command={setterOf("typing_tool")} selected={store.settings?.typing_tool ?? "auto"}
      disabled={store.isUpdating("typing_tool")} options={tools.map((tool) => ({ value: tool, label: label(tool) }))}
      onSelect={(v) => void store.updateSetting("typing_tool", v as AppSettings["typing_tool"])} />
  );
}

function PasteMethod() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const method = store.settings?.paste_method ?? "ctrl_v";
  const scriptRow = { grouped: true, command: setterOf("external_script_path") };
  const scriptEnabled = useRowEnabled(scriptRow);
  return (
    <>
      <DropdownRow keyPrefix="advanced.pasteMethod" command={setterOf("paste_method")} side="bottom" selected={method}
        disabled={store.isUpdating("paste_method")}
        options={pasteMethods.map((m) => ({ value: m, label: t(`advanced.pasteMethod.options.${m}`, { modifier: "Ctrl" }) }))}
        onSelect={(v) => void store.updateSetting("paste_method", v as AppSettings["paste_method"])} />
      {method === "direct" && <TypingTool />}
      {method === "external_script" && (
        <SettingRow title={t("advanced.externalScript.title")} description={t("advanced.externalScript.description")} {...scriptRow}>
          <CommitField value={store.settings?.external_script_path ?? ""} label={t("advanced.externalScript.title")}
            placeholder={t("advanced.externalScript.placeholder")} disabled={!scriptEnabled}
            onCommit={(path) => store.writeChecked("external_script_path", path)} />
        </SettingRow>
      )}
    </>
  );
}

function AutoSubmitSelector() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const on = store.settings?.auto_submit ?? false;
  const key = store.settings?.auto_submit_key ?? "enter";
  const choose = async (value: string) => {
    if (value === "off") return void (await store.updateSetting("auto_submit", false));
    await store.updateSetting("auto_submit_key", value as AppSettings["auto_submit_key"]);
    if (!on) await store.updateSetting("auto_submit", true);
  };
  return (
    <DropdownRow keyPrefix="advanced.autoSubmit" command={setterOf("auto_submit_key")} selected={on ? key : "off"}
      disabled={store.isUpdating("auto_submit") || store.isUpdating("auto_submit_key")}
      options={(["off", "enter", "ctrl_enter", "cmd_enter"] as const).map((v) => ({ value: v, label: t(`advanced.autoSubmit.options.${v}`) }))}
      onSelect={(v) => void choose(v)} />
  );
}

function HistoryLimit() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const row = { grouped: true, command: setterOf("history_limit") };
  const enabled = useRowEnabled(row);
  const stored = store.settings?.history_limit ?? 0;
  return (
    <SettingRow title={t("advanced.historyLimit.title")} description={t("advanced.historyLimit.description")} {...row}>
      <label class="advanced-number">
        <input type="number" class="text-input" min={0} max={1000} value={stored} disabled={!enabled}
          aria-label={t("advanced.historyLimit.title")}
          onInput={(e) => {
            const field = e.currentTarget as HTMLInputElement;
            const limit = Number.parseInt(field.value, 10);
            if (Number.isNaN(limit) || limit < 0) field.value = String(stored);
            else void store.updateSetting("history_limit", limit);
          }} />
        <span>{t("advanced.historyLimit.entries")}</span>
      </label>
    </SettingRow>
  );
}

function RecordingRetention() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const count = store.settings?.history_limit ?? 0;
  return (
    <DropdownRow keyPrefix="advanced.recordingRetention" command={setterOf("recording_retention_period")}
      selected={store.settings?.recording_retention_period ?? null} placeholder={t("advanced.recordingRetention.placeholder")}
      disabled={store.isUpdating("recording_retention_period")}
      options={(["never", "preserve_limit", "days3", "weeks2", "months3"] as const).map((v) => ({
        value: v, label: t(`advanced.recordingRetention.options.${v}`, { count }),
      }))}
      onSelect={(v) => void store.updateSetting("recording_retention_period", v as AppSettings["recording_retention_period"])} />
  );
}

function KeyboardImplementationSelector() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const current = store.settings?.keyboard_implementation ?? "global_shortcuts";
  const choose = async (value: string) => {
    if (value === current) return;
    try {
      const answer = await commands.changeKeyboardImplementationSetting(value);
      if (answer.status === "error") {
        console.error("Failed to update keyboard implementation:", answer.error);
        notify.error(answer.error);
        return;
      }
      if (answer.data.reset_bindings.length > 0) notify.warning(t("advanced.keyboardImplementation.bindingsReset"));
      await store.refreshSettings();
    } catch (error) {
      notify.error(String(error instanceof Error ? error.message : error));
    }
  };
  return (
    <DropdownRow keyPrefix="advanced.keyboardImplementation" command="change_keyboard_implementation_setting" selected={current}
      options={(["global_shortcuts", "keffa_keys"] as const).map((v) => ({ value: v, label: t(`advanced.keyboardImplementation.options.${v}`) }))}
      onSelect={(v) => void choose(v)} />
  );
}

/** A GPU's memory as "8.0 GB" from 1024 MB up, else "768 MB". */
export function memoryLabel(mb: number): string {
  return mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${mb} MB`;
}

const ortLabels: Record<string, string> = { auto: "Auto", cpu: "CPU", cuda: "CUDA", directml: "DirectML", rocm: "ROCm" };

function AccelerationSelectors() {
  const { t, language } = useTranslation();
  const store = useSettingsStore();
  const [available, setAvailable] = useState<AvailableAccelerators>({ transcribe: [], ort: [], gpu_devices: [] });
  useEffect(() => {
    let live = true;
    commands.getAvailableAccelerators()
      .then((answer) => live && setAvailable(answer))
      .catch((error) => console.error("Failed to load the accelerators:", error));
    return () => {
      live = false;
    };
  }, [language]);

  const native: DropdownOption[] = [
    ...(available.transcribe.includes("auto") ? [{ value: "auto", label: t("advanced.acceleration.gpuDevice.auto") }] : []),
    ...(available.transcribe.includes("gpu")
      ? available.gpu_devices.map((d) => ({ value: `gpu:${d.id}`, label: `${d.name} (${memoryLabel(d.total_vram_mb)})` })) : []),
    ...(available.transcribe.includes("cpu") ? [{ value: "cpu", label: "CPU" }] : []),
  ];
  const accelerator = store.settings?.transcribe_accelerator ?? "auto";
  const device = store.settings?.transcribe_gpu_device ?? null;
  const wanted = accelerator === "cpu" ? "cpu" : accelerator === "gpu" && device ? `gpu:${device}` : "auto";
  const nativeSelected = native.some((o) => o.value === wanted) ? wanted : native[0]?.value ?? null;
  const chooseNative = async (value: string) => {
    const gpu = value.startsWith("gpu:");
    await store.updateSetting("transcribe_gpu_device", gpu ? value.slice(4) : null);
    await store.updateSetting("transcribe_accelerator", value === "cpu" ? "cpu" : gpu ? "gpu" : "auto");
  };
  const ort = available.ort.includes("auto") ? available.ort : ["auto", ...available.ort];
  return (
    <>
      <DropdownRow keyPrefix="advanced.acceleration.transcribe" command={setterOf("transcribe_accelerator")} selected={nativeSelected}
        disabled={store.isUpdating("transcribe_accelerator") || store.isUpdating("transcribe_gpu_device")} options={native}
        onSelect={(v) => void chooseNative(v)} />
      {ort.length > 2 && (
        <DropdownRow keyPrefix="advanced.acceleration.ort" command={setterOf("ort_accelerator")} selected={store.settings?.ort_accelerator ?? "auto"}
          disabled={store.isUpdating("ort_accelerator")} options={ort.map((v) => ({ value: v, label: ortLabels[v] ?? v }))}
          onSelect={(v) => void store.updateSetting("ort_accelerator", v as AppSettings["ort_accelerator"])} />
      )}
    </>
  );
}

function labelled(t: Translate, prefix: string, values: readonly string[]): DropdownOption[] {
  return values.map((v) => ({ value: v, label: t(`${prefix}.${v}`) }));
}

export function AdvancedSection() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const experimental = store.settings?.experimental_enabled ?? false;
  return (
    <div class="advanced-section">
      <SettingsImportGroup />
      <SettingsGroup title={t("advanced.groups.app")}>
        <Switch field="start_hidden" keyPrefix="advanced.startHidden" side="bottom" />
        <Switch field="autostart_enabled" keyPrefix="advanced.autostart" />
        <Switch field="show_tray_icon" keyPrefix="advanced.showTrayIcon" fallback side="bottom" />
        <ModelUnloadTimeoutSelector />
        <Switch field="experimental_enabled" keyPrefix="advanced.experimentalToggle" />
      </SettingsGroup>
      <SettingsGroup title={t("advanced.groups.output")}>
        <PasteMethod />
        <DropdownRow keyPrefix="advanced.clipboardHandling" command={setterOf("clipboard_handling")}
          selected={store.settings?.clipboard_handling ?? "dont_modify"} disabled={store.isUpdating("clipboard_handling")}
          options={labelled(t, "advanced.clipboardHandling.options", ["dont_modify", "copy_to_clipboard"])}
          onSelect={(v) => void store.updateSetting("clipboard_handling", v as AppSettings["clipboard_handling"])} />
        <AutoSubmitSelector />
      </SettingsGroup>
      <SettingsGroup title={t("advanced.groups.transcription")}>
        <Switch field="vad_enabled" keyPrefix="advanced.voiceActivityDetection" fallback />
        <Switch field="filler_word_removal_enabled" keyPrefix="advanced.fillerWordRemoval" fallback />
        <SpokenCommandsToggle />
        <CustomWords />
        <Switch field="append_trailing_space" keyPrefix="advanced.appendTrailingSpace" />
      </SettingsGroup>
      <CommandModeGroup />
      <SettingsGroup title={t("advanced.groups.history")}>
        <HistoryLimit />
        <RecordingRetention />
      </SettingsGroup>
      {experimental && (
        <SettingsGroup title={t("advanced.groups.experimental")}>
          <Switch field="post_process_enabled" keyPrefix="advanced.postProcessingToggle" />
          <KeyboardImplementationSelector />
          <AccelerationSelectors />
          <Switch field="lazy_stream_close" keyPrefix="advanced.lazyStreamClose" />
          <DropdownRow keyPrefix="advanced.vadBackend" command={setterOf("vad_backend")} selected={store.settings?.vad_backend ?? "silero"}
            disabled={store.isUpdating("vad_backend")} options={labelled(t, "advanced.vadBackend.options", ["silero", "compact"])}
            onSelect={(v) => void store.updateSetting("vad_backend", v as AppSettings["vad_backend"])} />
        </SettingsGroup>
      )}
    </div>
  );
}
