// The microphone and its channel, muting the output while recording, and the start and stop sounds
// with their theme, output device and volume.
import { useEffect, useState } from "preact/hooks";
import { commands, type AudioDevice, type SoundTheme } from "../generated/bindings.ts";
import { useTranslation } from "../lib/i18n.ts";
import { setterOf } from "./setters.ts";
import { settingsStore, useSettingsStore } from "./store.ts";
import { Button, ResetButton } from "./widgets/Button.tsx";
import { Dropdown, type DropdownOption } from "./widgets/Dropdown.tsx";
import { SettingRow, useRowEnabled } from "./widgets/SettingRow.tsx";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";
import { Slider } from "./widgets/Slider.tsx";
import { ToggleSwitch } from "./widgets/ToggleSwitch.tsx";

const themes: SoundTheme[] = ["marimba", "soft", "chime", "kalimba", "wood", "bubble", "pop", "arcade"];
const isDefault = (name: string | null | undefined) => !name || name === "Default" || name === "default";

// The choices of a device select: the store's list by name, and a stored device that is not
// plugged in, when the list holds more than the default one.
function deviceChoices(devices: readonly AudioDevice[], stored: string | null | undefined, defaultLabel: string,
  notConnected: ((name: string) => string) | null): DropdownOption[] {
  const options = devices.map((d) => ({ value: d.name, label: isDefault(d.name) ? defaultLabel : d.name }));
  if (notConnected && !isDefault(stored) && !devices.some((d) => d.name === stored) && devices.length > 1)
    options.push({ value: stored!, label: notConnected(stored!) });
  return options;
}

function DeviceRow({ kind, disabled = false }: { kind: "microphone" | "output"; disabled?: boolean }) {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const field = kind === "microphone" ? "selected_microphone" : "selected_output_device";
  const row = { grouped: true, disabled, command: setterOf(field) };
  const enabled = useRowEnabled(row);
  const devices = kind === "microphone" ? store.audioDevices : store.outputDevices;
  const stored = store.settings?.[field];
  const options = deviceChoices(devices, stored, t("sound.default"),
    kind === "microphone" ? (device) => t("sound.microphone.notConnected", { device }) : null);
  const empty = store.isLoading || devices.length === 0;
  const writing = store.isUpdating(field);
  return (
    <SettingRow title={t(`sound.${kind}.title`)} description={t(`sound.${kind}.description`)} {...row}>
      <div class="general-control">
        <Dropdown label={t(`sound.${kind}.title`)} disabled={!enabled || writing || empty}
          selected={isDefault(stored) ? "Default" : stored!} options={options}
          placeholder={empty ? t("sound.loading") : t(`sound.${kind}.placeholder`)}
          onRefresh={() => void (kind === "microphone" ? store.refreshAudioDevices() : store.refreshOutputDevices())}
          onSelect={(name) => void store.updateSetting(field, name)} />
        <ResetButton disabled={!enabled || writing} onClick={() => void store.resetSetting(field)} />
      </div>
    </SettingRow>
  );
}

// The channel count of the selected microphone; an answer for a microphone chosen before the
// latest one is dropped.
function useChannelCount(microphone: string): number {
  const [count, setCount] = useState(1);
  useEffect(() => {
    setCount(1);
    let live = true;
    commands
      .getMicrophoneChannels(isDefault(microphone) ? "default" : microphone)
      .then((answer) => {
        if (!live) return;
        if (answer.status === "ok") setCount(answer.data);
        else console.error("Failed to get microphone channels:", answer.error);
      })
      .catch((error) => console.error("Failed to get microphone channels:", error));
    return () => {
      live = false;
    };
  }, [microphone]);
  return count;
}

function ChannelSelector() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const count = useChannelCount(store.settings?.selected_microphone ?? "Default");
  const row = { grouped: true, command: setterOf("selected_channel") };
  const enabled = useRowEnabled(row);
  if (count <= 1) return null;
  const stored = store.settings?.selected_channel;
  const options = [{ value: "average", label: t("sound.channel.average") },
    ...Array.from({ length: count }, (_, i) => ({ value: String(i), label: t("sound.channel.channel", { n: i + 1 }) }))];
  return (
    <SettingRow title={t("sound.channel.title")} description={t("sound.channel.description")} {...row}>
      <div class="general-control">
        <Dropdown label={t("sound.channel.title")} disabled={!enabled || store.isUpdating("selected_channel")}
          selected={stored === null || stored === undefined || stored >= count ? "average" : String(stored)} options={options}
          onSelect={(value) => void store.updateSetting("selected_channel", value === "average" ? null : Number(value))} />
      </div>
    </SettingRow>
  );
}

async function playPair() {
  await settingsStore.playTestSound("start");
  await settingsStore.playTestSound("stop");
}

function SoundThemeRow({ disabled }: { disabled: boolean }) {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const row = { grouped: true, disabled, command: setterOf("sound_theme") };
  const enabled = useRowEnabled(row);
  const playable = useRowEnabled({ disabled, command: "play_test_sound" });
  const offered = store.customSounds.start && store.customSounds.stop ? [...themes, "custom" as const] : themes;
  return (
    <SettingRow title={t("sound.theme.title")} description={t("sound.theme.description")} {...row}>
      <div class="general-control">
        <Dropdown label={t("sound.theme.title")} disabled={!enabled || store.isUpdating("sound_theme")}
          selected={store.settings?.sound_theme ?? "marimba"}
          options={offered.map((theme) => ({ value: theme, label: t(`sound.theme.themes.${theme}`) }))}
          onSelect={async (theme) => {
            await store.updateSetting("sound_theme", theme as SoundTheme);
            await playPair();
          }} />
        <Button variant="secondary" size="sm" disabled={!playable} onClick={() => void playPair()}>{t("sound.theme.play")}</Button>
      </div>
    </SettingRow>
  );
}

export function SoundCard() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const feedbackOff = !(store.settings?.audio_feedback ?? false);
  return (
    <SettingsGroup title={t("sound.title")}>
      <DeviceRow kind="microphone" />
      <ChannelSelector />
      <ToggleSwitch label={t("sound.mute.title")} description={t("sound.mute.description")} grouped
        command={setterOf("mute_while_recording")} checked={store.settings?.mute_while_recording ?? false}
        updating={store.isUpdating("mute_while_recording")} onChange={(on) => void store.updateSetting("mute_while_recording", on)} />
      <ToggleSwitch label={t("sound.feedback.title")} description={t("sound.feedback.description")} grouped
        command={setterOf("audio_feedback")} checked={!feedbackOff} updating={store.isUpdating("audio_feedback")}
        onChange={(on) => void store.updateSetting("audio_feedback", on)} />
      <SoundThemeRow disabled={feedbackOff} />
      <DeviceRow kind="output" disabled={feedbackOff} />
      <Slider label={t("sound.volume.title")} description={t("sound.volume.description")} grouped disabled={feedbackOff}
        command={setterOf("audio_feedback_volume")} min={0} max={1} step={0.01} value={store.settings?.audio_feedback_volume ?? 0.5}
        formatValue={(v) => `${Math.round(v * 100)}%`} onChange={(v) => void store.updateSetting("audio_feedback_volume", v)} />
    </SettingsGroup>
  );
}
