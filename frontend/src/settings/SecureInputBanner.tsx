// The standing warning above every section while Secure Input keeps shortcuts from working, or
// kept a new shortcut from being recorded.
import { useEffect, useState } from "preact/hooks";
import { commands, type SecureInputStatus } from "../generated/bindings.ts";
import { listen } from "../lib/bridge.ts";
import { hasTranslation, useTranslation, type Translate } from "../lib/i18n.ts";
import { formatKeyChord } from "../lib/keyNames.ts";
import { presetKeyLabel } from "./presetKeys.ts";
import { useSettingsStore } from "./store.ts";

function joinList(items: string[], language: string): string {
  try {
    return new Intl.ListFormat(language, { type: "conjunction" }).format(items);
  } catch {
    return items.join(", ");
  }
}

export function SecureInputBanner() {
  const { t, language } = useTranslation();
  const store = useSettingsStore();
  const [status, setStatus] = useState<SecureInputStatus | null>(null);
  const [dismissed, setDismissed] = useState(false);

  useEffect(() => {
    let live = true;
    commands
      .getSecureInputStatus()
      .then((s) => live && setStatus(s))
      .catch((error) => console.error("Failed to fetch secure input status:", error));
    const stop = listen<SecureInputStatus>("secure-input-changed", ({ payload }) => setStatus(payload));
    return () => {
      live = false;
      void stop.then((unlisten) => unlisten());
    };
  }, []);

  const uncovered = status?.uncovered_bindings ?? [];
  const degraded = (status?.degraded_bindings ?? []).filter((id) => !uncovered.includes(id));
  const wanted = status !== null && ((status.sustained && (uncovered.length > 0 || degraded.length > 0)) || status.recorder_blocked);
  useEffect(() => {
    if (!wanted) setDismissed(false);
  }, [wanted]);
  if (!wanted || dismissed) return null;

  const listed = (id: string) => {
    const nameKey = `settings.general.shortcut.bindings.${id}.name`;
    const name = hasTranslation(nameKey) ? t(nameKey) : "";
    const chord = formatKeyChord(store.settings?.bindings?.[id]?.current_binding, language, presetKeyLabel).replaceAll(" ", "\u00a0");
    if (name && chord) return t("secureInput.shortcutWithKeys", { label: t("secureInput.shortcutName", { name }), chord });
    return name || chord || id;
  };
  const name = status.culprit_name;
  const sentences = bannerSentences(t, language, listed, uncovered, degraded, name);
  const subjects = [...uncovered, ...degraded].map(listed);
  const state = uncovered.length > 0 ? "blocked" : degraded.length > 0 ? "widened" : "recorder";

  return (
    <div class="banner" data-kind="warning" role="status" data-warning-source="secure-input" data-warning-state={state}
      data-warning-culprit={name ?? "system"} data-warning-subject={subjects.length > 0 ? subjects.join(" | ") : "Recording a new shortcut"}
      data-warning-subject-kind={subjects.length > 0 ? "shortcut" : "recording"}>
      <svg class="banner-icon" viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" fill="none" stroke="currentColor"
        stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">
        <path d="M12 4 21 19.5H3z" />
        <path d="M12 10v4.5M12 17v.1" />
      </svg>
      <p class="banner-text">{sentences}</p>
      <button type="button" class="button" data-variant="ghost" data-size="sm" onClick={() => setDismissed(true)}>
        {t("secureInput.dismiss")}
      </button>
    </div>
  );
}

/** The banner's sentences for the bindings that cannot fire (U) and those widened (D). */
export function bannerSentences(t: Translate, language: string, listed: (id: string) => string, uncovered: string[],
  degraded: string[], name: string | null | undefined): string {
  const list = (ids: string[]) => ({ shortcuts: joinList(ids.map(listed), language), count: ids.length });
  const out: string[] = [];
  if (uncovered.length > 0)
    out.push(name ? t("secureInput.blockedBy", { name, ...list(uncovered) }) : t("secureInput.blockedByMacos", list(uncovered)));
  if (degraded.length > 0) {
    if (uncovered.length > 0) out.push(t("secureInput.alsoWidened", list(degraded)));
    else out.push(name ? t("secureInput.widenedBy", { name, ...list(degraded) }) : t("secureInput.widenedByMacos", list(degraded)));
  }
  if (out.length === 0) out.push(name ? t("secureInput.recorderBlockedBy", { name }) : t("secureInput.recorderBlockedByMacos"));
  return out.join(" ");
}
