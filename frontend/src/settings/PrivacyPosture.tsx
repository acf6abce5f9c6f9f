// Where the user's audio and words go, as the core works it out from the settings: a one-word
// badge for the footer whose tooltip names every destination, and a card of the four routes.
// Both ask again when the settings change and on every engine change.
import { useEffect, useState } from "preact/hooks";
import { commands, type PrivacyPosture } from "../generated/bindings.ts";
import { listen } from "../lib/bridge.ts";
import { useTranslation, type Translate } from "../lib/i18n.ts";
import { useSettingsStore } from "./store.ts";
import { SettingRow } from "./widgets/SettingRow.tsx";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";

/** The posture, asked when the view appears, when the settings change and on engine changes;
 *  null until the first answer and after a failed one. */
export function usePrivacyPosture(): PrivacyPosture | null {
  const store = useSettingsStore();
  const [posture, setPosture] = useState<PrivacyPosture | null>(null);
  const [engineChanges, setEngineChanges] = useState(0);
  useEffect(() => {
    const end = listen("engine-changed", () => setEngineChanges((n) => n + 1));
    return () => void end.then((unlisten) => unlisten());
  }, []);
  useEffect(() => {
    let live = true;
    commands
      .getPrivacyPosture()
      .then((answer) => live && setPosture(answer))
      .catch((error) => {
        console.error("Failed to load the privacy posture:", error);
        if (live) setPosture(null);
      });
    return () => {
      live = false;
    };
  }, [store.settings, engineChanges]);
  return posture;
}

/** The badge's tooltip: every destination that receives something, or that nothing leaves. */
export function postureSentence(t: Translate, posture: PrivacyPosture, fieldContext: boolean): string {
  if (posture.local_only) return t("posture.localTooltip");
  const parts: string[] = [];
  if (posture.audio_host) parts.push(t("posture.sentence.audio", { host: posture.audio_host }));
  if (posture.text_host)
    parts.push(t(fieldContext ? "posture.sentence.textWithContext" : "posture.sentence.text", { host: posture.text_host }));
  if (posture.command_host) parts.push(t("posture.sentence.command", { host: posture.command_host }));
  return parts.join(" ");
}

export function PrivacyPostureBadge({ onOpen }: { onOpen: () => void }) {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const posture = usePrivacyPosture();
  if (!posture) return null;
  const sentence = postureSentence(t, posture, store.settings?.post_process_field_context ?? false);
  return (
    <button type="button" class="posture-badge" data-local={posture.local_only ? "" : undefined} title={sentence} aria-label={sentence}
      onClick={onOpen}>
      <svg viewBox="0 0 16 16" width="13" height="13" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.5"
        stroke-linecap="round" stroke-linejoin="round">
        {posture.local_only
          ? <><rect x="3.2" y="7.2" width="9.6" height="6.4" rx="1.4" /><path d="M5.4 7.2V5.2a2.6 2.6 0 0 1 5.2 0v2" /></>
          : <><path d="M2.8 8h7.6" /><path d="m7.8 5.2 2.8 2.8-2.8 2.8" /><path d="M13.2 3v10" /></>}
      </svg>
      <span>{posture.local_only ? t("posture.local") : t("posture.leaves")}</span>
    </button>
  );
}

export function PrivacyPostureCard() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const posture = usePrivacyPosture();
  const settings = store.settings;
  if (!posture || !settings) return null;
  const here = t("posture.here");
  // A build without an update host asks no one at start, whatever the switch says.
  const checksAtStart = settings.update_checks_enabled === true && store.updateChecksLocked === false && __VORSALINE_UPDATE_HOST__ !== "";
  const rows = [
    { id: "transcription", value: posture.audio_host ?? here },
    { id: "formatting", value: settings.post_process_enabled ? posture.text_host ?? here : t("posture.off") },
    { id: "command", value: settings.command_mode ? posture.command_host ?? here : t("posture.off") },
  ];
  return (
    <SettingsGroup title={t("posture.title")} data-posture-card="">
      {rows.map((row) => (
        <SettingRow key={row.id} grouped descriptionMode="inline" title={t(`posture.rows.${row.id}.title`)}
          description={t(`posture.rows.${row.id}.description`)}>
          <span class="posture-value" data-posture-row={row.id}>{row.value}</span>
        </SettingRow>
      ))}
      <SettingRow grouped descriptionMode="inline" layout="stacked" title={t("posture.rows.other.title")}
        description={t("posture.rows.other.description")}>
        <span class="posture-value" data-posture-row="other">
          {checksAtStart ? t("posture.rows.other.withHost", { host: __VORSALINE_UPDATE_HOST__ }) : t("posture.rows.other.onRequest")}
        </span>
      </SettingRow>
    </SettingsGroup>
  );
}
