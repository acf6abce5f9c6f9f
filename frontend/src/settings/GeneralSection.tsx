// The General section: the dictation keys and how they behave, the current model's language
// settings, the dictation stamp, the recording bar and the sound.
import { useEffect, useState } from "preact/hooks";
import { commands, type EngineOption, type ShortcutActivation } from "../generated/bindings.ts";
import { listen } from "../lib/bridge.ts";
import { useTranslation, type Translate } from "../lib/i18n.ts";
import { DictationStampCard } from "./DictationStamp.tsx";
import { ModelSettingsCard } from "./ModelSettingsCard.tsx";
import { RecordingBarCard } from "./RecordingBarCard.tsx";
import { setterOf } from "./setters.ts";
import { ShortcutInput } from "./ShortcutInput.tsx";
import { SoundCard } from "./SoundCard.tsx";
import { useSettingsStore } from "./store.ts";
import { ResetButton } from "./widgets/Button.tsx";
import { Dropdown } from "./widgets/Dropdown.tsx";
import { SettingRow, useRowEnabled } from "./widgets/SettingRow.tsx";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";
import { ToggleSwitch } from "./widgets/ToggleSwitch.tsx";
import { useAvailable } from "./widgets/useAvailable.ts";
import "./general.css";

const activations: ShortcutActivation[] = ["hold_or_toggle", "push_to_talk", "toggle"];
const silenceStops = [0, 1000, 1500, 2000, 3000];

// A silence length as the interface language writes seconds ("1.5 seconds"), or "Off" for none.
function silenceLabel(ms: number, t: Translate, language: string): string {
  if (ms === 0) return t("general.silenceStop.off");
  const seconds = ms / 1000;
  try {
    return new Intl.NumberFormat(language, { style: "unit", unit: "second", unitDisplay: "long", maximumFractionDigits: 1 }).format(seconds);
  } catch {
    return String(Math.round(seconds * 10) / 10);
  }
}

function ShortcutBehavior() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const row = { grouped: true, command: setterOf("shortcut_activation") };
  const enabled = useRowEnabled(row);
  const updating = store.isUpdating("shortcut_activation");
  return (
    <SettingRow title={t("general.shortcutBehavior.title")} description={t("general.shortcutBehavior.description")} {...row}>
      <div class="general-control">
        <Dropdown label={t("general.shortcutBehavior.title")} disabled={!enabled || updating}
          selected={store.settings?.shortcut_activation ?? "hold_or_toggle"}
          options={activations.map((a) => ({
            value: a, label: t(`general.shortcutBehavior.options.${a}.label`), description: t(`general.shortcutBehavior.options.${a}.description`),
          }))}
          onSelect={(value) => void store.updateSetting("shortcut_activation", value as ShortcutActivation)} />
        <ResetButton disabled={!enabled || updating} onClick={() => void store.resetSetting("shortcut_activation")} />
      </div>
    </SettingRow>
  );
}

function SilenceStop() {
  const { t, language } = useTranslation();
  const store = useSettingsStore();
  const row = { grouped: true, command: setterOf("silence_stop_ms") };
  const enabled = useRowEnabled(row);
  const stored = store.settings?.silence_stop_ms ?? 0;
  const choices = silenceStops.includes(stored) ? silenceStops : [...silenceStops, stored].sort((a, b) => a - b);
  const updating = store.isUpdating("silence_stop_ms");
  return (
    <SettingRow title={t("general.silenceStop.title")} description={t("general.silenceStop.description")} {...row}>
      <div class="general-control">
        <Dropdown label={t("general.silenceStop.title")} disabled={!enabled || updating} selected={String(stored)}
          options={choices.map((ms) => ({ value: String(ms), label: silenceLabel(ms, t, language) }))}
          onSelect={(value) => void store.updateSetting("silence_stop_ms", Number(value))} />
        <ResetButton disabled={!enabled || updating} onClick={() => void store.resetSetting("silence_stop_ms")} />
      </div>
    </SettingRow>
  );
}

// The engines the switch shortcut may use: asked when the section opens and whenever the engine
// or the model changes; none when the core cannot say.
function useSwitchTargets(known: boolean): EngineOption[] {
  const [options, setOptions] = useState<EngineOption[]>([]);
  useEffect(() => {
    if (!known) return;
    let live = true;
    const load = () =>
      commands
        .getEngineState()
        .then((state) => live && setOptions(state.options.filter((o) => !o.is_default)))
        .catch((error) => {
          console.error("Failed to load the engines:", error);
          if (live) setOptions([]);
        });
    void load();
    const ends = [listen("engine-changed", load), listen("model-state-changed", load)];
    return () => {
      live = false;
      for (const end of ends) void end.then((unlisten) => unlisten());
    };
  }, [known]);
  return options;
}

function SwitchTarget() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const known = useAvailable("get_engine_state");
  const targets = useSwitchTargets(known);
  // Without the engine list the row can offer nothing but its first choice.
  const row = { grouped: true, command: known ? setterOf("switch_model_target") : "get_engine_state" };
  const enabled = useRowEnabled(row);
  const stored = store.settings?.switch_model_target ?? "";
  const options = [{ value: "", label: t("general.switchTarget.automatic") }, ...targets.map((o) => ({ value: o.key, label: o.label }))];
  return (
    <SettingRow title={t("general.switchTarget.title")} description={t("general.switchTarget.description")} {...row}>
      <div class="general-control">
        <Dropdown label={t("general.switchTarget.title")} disabled={!enabled || store.isUpdating("switch_model_target")}
          selected={options.some((o) => o.value === stored) ? stored : ""} options={options}
          onSelect={(value) => void store.updateSetting("switch_model_target", value || null)} />
      </div>
    </SettingRow>
  );
}

function ShortcutsCard() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const row = { grouped: true, command: setterOf("transcribe_cancelled_takes") };
  return (
    <SettingsGroup title={t("shortcuts.title")}>
      <ShortcutInput bindingId="transcribe" grouped />
      <ShortcutBehavior />
      <ToggleSwitch label={t("general.cancelledTakes.title")} description={t("general.cancelledTakes.description")} {...row}
        checked={store.settings?.transcribe_cancelled_takes ?? true} updating={store.isUpdating("transcribe_cancelled_takes")}
        onChange={(on) => void store.updateSetting("transcribe_cancelled_takes", on)} />
      <SilenceStop />
      <ShortcutInput bindingId="undo" grouped />
      <ShortcutInput bindingId="switch_model" grouped />
      <SwitchTarget />
    </SettingsGroup>
  );
}

export function GeneralSection() {
  return (
    <div class="general-section">
      <ShortcutsCard />
      <ModelSettingsCard />
      <DictationStampCard />
      <RecordingBarCard />
      <SoundCard />
    </div>
  );
}
