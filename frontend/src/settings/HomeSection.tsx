// Home: can I dictate now (the key, the model and the microphone, or what is missing), which key
// starts dictation, what was said last, and every other section with its number chord. The
// dictation key's display name is shared with the onboarding screens.
import { useEffect, useState } from "preact/hooks";
import { commands, type AppSettings, type HistoryEntry } from "../generated/bindings.ts";
import { listen } from "../lib/bridge.ts";
import { formatKeyChord } from "../lib/keyNames.ts";
import { useTranslation, type Translate } from "../lib/i18n.ts";
import { SectionIcon } from "./icons.tsx";
import { useModelStore } from "./modelStore.ts";
import { presetKeyLabel } from "./presetKeys.ts";
import { RecoveryCard } from "./RecoveryCard.tsx";
import { MacWhisperHomeCard } from "./SettingsImport.tsx";
import { inkOf, visibleSections, type SectionId } from "./sections.ts";
import { ShortcutInput } from "./ShortcutInput.tsx";
import { useSettingsStore } from "./store.ts";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";
import "./home.css";

const copiedFor = 1400;
const recentCount = 3;

/** The transcribe binding as the page names it: a preset key's label, else the chord. */
export function dictationKeyName(settings: AppSettings | null, language: string): string {
  return formatKeyChord(settings?.bindings?.transcribe?.current_binding ?? "", language, presetKeyLabel);
}

function howTo(t: Translate, activation: string | undefined, key: string): string {
  if (activation === "push_to_talk") return t("home.howTo.pushToTalk", { key });
  if (activation === "toggle") return t("home.howTo.toggle", { key });
  return t("home.howTo.holdOrToggle", { key });
}

function StatusCard({ keyName, onNavigate }: { keyName: string; onNavigate: (id: SectionId) => void }) {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const models = useModelStore();
  const model = models.currentModel ? models.getModel(models.currentModel) : undefined;
  const microphone = store.settings?.selected_microphone;
  return (
    <section class="home-status" data-home-section="status" data-ready={model ? "" : undefined}>
      <span class="home-keycap" aria-hidden="true">{keyName}</span>
      <div class="home-status-body">
        <h2 class="home-status-heading">
          <span class="home-status-dot" aria-hidden="true" />
          {model ? t("home.status.ready") : t("home.status.noModel")}
        </h2>
        <p class="home-status-text">{howTo(t, store.settings?.shortcut_activation, keyName)}</p>
        {model ? (
          <p class="home-status-microphone">
            {!microphone || microphone === "Default" ? t("home.status.defaultMicrophone") : microphone}
          </p>
        ) : (
          <button type="button" class="button" data-variant="primary" data-size="sm" onClick={() => onNavigate("models")}>
            {t("home.status.chooseModel")}
          </button>
        )}
      </div>
    </section>
  );
}

function RecentDictations({ keyName, onNavigate }: { keyName: string; onNavigate: (id: SectionId) => void }) {
  const { t, language } = useTranslation();
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [copied, setCopied] = useState<number | null>(null);
  useEffect(() => {
    let live = true;
    const load = async () => {
      try {
        const answer = await commands.getHistoryEntries(null, recentCount);
        if (answer.status === "ok") {
          if (live) setEntries(answer.data.entries.slice(0, recentCount));
        } else console.error("Failed to load recent dictations:", answer.error);
      } catch (error) {
        console.error("Failed to load recent dictations:", error);
      }
    };
    void load();
    const end = listen("history-update-payload", () => void load());
    return () => {
      live = false;
      void end.then((unlisten) => unlisten());
    };
  }, []);
  useEffect(() => {
    if (copied === null) return;
    const timer = setTimeout(() => setCopied(null), copiedFor);
    return () => clearTimeout(timer);
  }, [copied]);

  const time = (seconds: number) => {
    const at = new Date(seconds * 1000);
    const today = at.toDateString() === new Date().toDateString();
    return at.toLocaleString(language, today ? { hour: "numeric", minute: "2-digit" } : { month: "short", day: "numeric" });
  };
  const copy = async (entry: HistoryEntry, text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(entry.id);
    } catch (error) {
      console.error("Copy failed:", error);
    }
  };

  return (
    <section class="home-block" data-home-section="recent">
      <div class="home-block-head">
        <h2 class="home-block-title">{t("home.recent.title")}</h2>
        {entries.length > 0 && (
          <button type="button" class="home-link" onClick={() => onNavigate("history")}>
            {t("home.recent.viewAll")}
            <svg class="home-link-arrow" viewBox="0 0 16 16" width="12" height="12" aria-hidden="true" fill="none" stroke="currentColor"
              stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="M3 8h10M9 4l4 4-4 4" /></svg>
          </button>
        )}
      </div>
      {entries.length === 0 ? <p class="home-empty">{t("home.recent.empty", { key: keyName })}</p> : (
        <ul class="home-recent">
          {entries.map((entry) => {
            const text = entry.post_processed_text || entry.transcription_text;
            const done = copied === entry.id;
            return (
              <li key={entry.id} class="home-recent-row">
                <time class="home-recent-time">{time(entry.timestamp)}</time>
                <span class="home-recent-text" dir="auto">{text}</span>
                <button type="button" class="home-copy" data-copied={done ? "" : undefined} aria-label={done ? t("common.copied") : t("common.copy")}
                  title={done ? t("common.copied") : t("common.copy")} onClick={() => void copy(entry, text)}>
                  <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.5"
                    stroke-linecap="round" stroke-linejoin="round">
                    {done ? <path d="m3.5 8.5 3 3 6-7" /> : <><rect x="5.5" y="5.5" width="7.5" height="7.5" rx="1.5" /><path d="M10.5 3H4.5A1.5 1.5 0 0 0 3 4.5v6" /></>}
                  </svg>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

function Overview({ onNavigate }: { onNavigate: (id: SectionId) => void }) {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const visible = visibleSections(store.settings);
  const mod = document.documentElement.dataset.platform === "macos" ? "⌘" : "Ctrl";
  return (
    <section class="home-block" data-home-section="overview">
      <div class="home-block-head">
        <h2 class="home-block-title">{t("home.overview.title")}</h2>
        <span class="home-hint">{t("home.overview.hint", { mod: mod === "⌘" ? mod : `${mod}+` })}</span>
      </div>
      <div class="home-overview">
        {visible.map((section, index) => section.id === "home" ? null : (
          <button key={section.id} type="button" class="home-overview-item" data-section-id={section.id} onClick={() => onNavigate(section.id)}>
            <span class="home-overview-icon" style={{ color: inkOf(section.id) }}><SectionIcon id={section.id} /></span>
            <span class="home-overview-text">
              <span class="home-overview-label">
                {t(section.labelKey)}
                {index < 9 && <kbd class="home-overview-cap">{mod === "⌘" ? `⌘${index + 1}` : `Ctrl+${index + 1}`}</kbd>}
              </span>
              <span class="home-overview-blurb">{t(`home.overview.blurb.${section.id}`)}</span>
            </span>
          </button>
        ))}
      </div>
    </section>
  );
}

export function HomeSection({ onNavigate }: { onNavigate: (id: SectionId) => void }) {
  const { t, language } = useTranslation();
  const store = useSettingsStore();
  const keyName = dictationKeyName(store.settings, language);
  return (
    <div class="home-section">
      <RecoveryCard />
      <StatusCard keyName={keyName} onNavigate={onNavigate} />
      <MacWhisperHomeCard />
      <section class="home-block" data-home-section="key">
        <h2 class="home-block-title">{t("home.key.title")}</h2>
        <p class="home-block-description">{t("home.key.description")}</p>
        <SettingsGroup>
          <ShortcutInput bindingId="transcribe" grouped />
        </SettingsGroup>
      </section>
      <RecentDictations keyName={keyName} onNavigate={onNavigate} />
      <Overview onNavigate={onNavigate} />
    </div>
  );
}
