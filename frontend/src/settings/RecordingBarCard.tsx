// How the recording overlay looks and where it sits. A custom colour shows at once and is written
// a moment after the last pick, or at once when the section goes away before then.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { OverlayPosition, OverlayRecordingColor, OverlayStyle } from "../generated/bindings.ts";
import { useTranslation } from "../lib/i18n.ts";
import { setterOf } from "./setters.ts";
import { settingsStore, useSettingsStore } from "./store.ts";
import { Dropdown } from "./widgets/Dropdown.tsx";
import { SettingRow, useRowEnabled } from "./widgets/SettingRow.tsx";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";
import { ToggleSwitch } from "./widgets/ToggleSwitch.tsx";

const styles: OverlayStyle[] = ["none", "minimal", "live"];
// Near the text field is offered here too: on X11 the card follows the caret.
const positions: OverlayPosition[] = ["near_text", "bottom", "top"];
const colours: OverlayRecordingColor[] = ["blue", "red", "green", "orange", "custom", "dark"];
const recordingBlue = "#1253b5";
const colourDelay = 250;

type Look = OverlayStyle | OverlayPosition | OverlayRecordingColor;

function Choice({ field, values, fallback, before }: {
  field: "overlay_style" | "overlay_position" | "overlay_recording_color";
  values: readonly Look[];
  fallback: Look;
  before?: ComponentChildren;
}) {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const name = { overlay_style: "overlay", overlay_position: "position", overlay_recording_color: "color" }[field];
  const row = { grouped: true, command: setterOf(field) };
  const enabled = useRowEnabled(row);
  const stored = store.settings?.[field] ?? fallback;
  return (
    <SettingRow title={t(`general.${name}.title`)} description={t(`general.${name}.description`)} {...row}>
      <div class="general-control">
        {before}
        <Dropdown label={t(`general.${name}.title`)} disabled={!enabled || store.isUpdating(field)}
          selected={stored} options={values.map((v) => ({ value: v, label: t(`general.${name}.options.${v}`) }))}
          onSelect={(value) => void store.updateSetting(field, value as Look)} />
      </div>
    </SettingRow>
  );
}

function CustomColour() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const enabled = useRowEnabled({ command: setterOf("overlay_recording_custom_color") });
  const [picked, setPicked] = useState<string | null>(null);
  const pending = useRef<{ timer: ReturnType<typeof setTimeout>; colour: string } | null>(null);
  const write = (colour: string) => void settingsStore.updateSetting("overlay_recording_custom_color", colour);

  useEffect(() => () => {
    if (!pending.current) return;
    clearTimeout(pending.current.timer);
    write(pending.current.colour);
  }, []);

  const pick = (colour: string) => {
    setPicked(colour);
    if (pending.current) clearTimeout(pending.current.timer);
    pending.current = {
      colour,
      timer: setTimeout(() => {
        pending.current = null;
        write(colour);
      }, colourDelay),
    };
  };
  return (
    <input type="color" class="colour-swatch" aria-label={t("general.color.custom")} title={t("general.color.custom")}
      disabled={!enabled} value={picked ?? store.settings?.overlay_recording_custom_color ?? recordingBlue}
      onInput={(e) => pick((e.currentTarget as HTMLInputElement).value)} />
  );
}

function Flag({ field, name }: { field: "overlay_show_timer" | "overlay_show_microphone" | "overlay_show_model"; name: string }) {
  const { t } = useTranslation();
  const store = useSettingsStore();
  return (
    <ToggleSwitch label={t(`general.${name}.title`)} description={t(`general.${name}.description`)} grouped
      command={setterOf(field)} checked={store.settings?.[field] ?? true} updating={store.isUpdating(field)}
      onChange={(on) => void store.updateSetting(field, on)} />
  );
}

export function RecordingBarCard() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const style = store.settings?.overlay_style ?? "live";
  const colour = store.settings?.overlay_recording_color ?? "blue";
  return (
    <SettingsGroup title={t("general.recordingBar.title")}>
      <Choice field="overlay_style" values={styles} fallback="live" />
      {style !== "none" && (
        <>
          <Choice field="overlay_position" values={positions} fallback="bottom" />
          <Choice field="overlay_recording_color" values={colours} fallback="blue"
            before={colour === "custom" ? <CustomColour /> : undefined} />
          <Flag field="overlay_show_timer" name="timer" />
          <Flag field="overlay_show_microphone" name="microphone" />
          <Flag field="overlay_show_model" name="model" />
        </>
      )}
    </SettingsGroup>
  );
}
