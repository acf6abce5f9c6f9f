// The first-run screens: a welcome, the permission screen (nothing to grant on this platform, so
// it completes at once), the model screen that downloads and selects a speech model, and a box to
// try the first dictation in. The frame decides which one shows; the Debug section previews them
// without side effects.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { HistoryUpdatePayload, ModelInfo } from "../generated/bindings.ts";
import { listen } from "../lib/bridge.ts";
import { useTranslation } from "../lib/i18n.ts";
import { dictationKeyName } from "./HomeSection.tsx";
import { WordMark } from "./icons.tsx";
import { isLegacy, ModelCard, type CardStatus } from "./ModelCard.tsx";
import { useModelStore } from "./modelStore.ts";
import { notify } from "./notices.tsx";
import { settingsStore, useSettingsStore } from "./store.ts";
import "./onboarding.css";

export type OnboardingStep = "welcome" | "accessibility" | "model" | "tryIt" | "done";

const fillDelay = 400;

// Marks the document while a screen without scrolling is shown.
function useBleed() {
  useEffect(() => {
    document.documentElement.dataset.onboardingBleed = "";
    return () => {
      delete document.documentElement.dataset.onboardingBleed;
    };
  }, []);
}

// Each word rises from below its own box, one after another.
function RisingTitle({ text }: { text: string }) {
  return (
    <h1 class="onboarding-title" aria-label={text}>
      {text.split(/\s+/).filter(Boolean).map((word, n) => (
        <span key={`${text}-${n}`} class="onboarding-word" aria-hidden="true">
          <span style={{ animationDelay: `${n * 70}ms` }}>{word}</span>
        </span>
      ))}
    </h1>
  );
}

function Sky({ children }: { children: ComponentChildren }) {
  return (
    <div class="onboarding-sky">
      <span class="onboarding-mark"><WordMark /></span>
      {children}
    </div>
  );
}

const arrow = (
  <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.8"
    stroke-linecap="round" stroke-linejoin="round" class="onboarding-arrow"><path d="M3 8h10M9 4l4 4-4 4" /></svg>
);

export function WelcomeScreen({ onStart }: { onStart: () => void }) {
  const { t, language } = useTranslation();
  const store = useSettingsStore();
  useBleed();
  const key = dictationKeyName(store.settings, language);
  return (
    <div class="onboarding-screen" data-onboarding-screen="welcome">
      <Sky>
        <RisingTitle text={t("onboarding.welcome.title")} />
        <p class="onboarding-body" style={{ animationDelay: "260ms" }}>{t("onboarding.welcome.body")}</p>
        <button type="button" class="onboarding-start" style={{ animationDelay: "380ms" }} onClick={onStart}>
          {t("onboarding.welcome.start")}{arrow}
        </button>
      </Sky>
      <ol class="onboarding-card onboarding-steps" style={{ animationDelay: "480ms" }}>
        <li>
          <span class="onboarding-step-picture"><kbd class="onboarding-keycap">{key}</kbd></span>
          <span class="onboarding-step-label">1 {t("onboarding.welcome.stepHold")}</span>
        </li>
        <li>
          <span class="onboarding-step-picture">
            <span class="onboarding-levels" aria-hidden="true">
              {[0, 1, 2, 3, 4].map((n) => <span key={n} style={{ animationDelay: `${n * 130}ms` }} />)}
            </span>
          </span>
          <span class="onboarding-step-label">2 {t("onboarding.welcome.stepSay")}</span>
        </li>
        <li>
          <span class="onboarding-step-picture">
            <span class="onboarding-lines" aria-hidden="true"><span /><span /><span class="onboarding-caret" /></span>
          </span>
          <span class="onboarding-step-label">3 {t("onboarding.welcome.stepRelease")}</span>
        </li>
      </ol>
    </div>
  );
}

// No permission is asked for on this platform: the screen has the device lists refreshed once and
// completes at once. In preview it shows its all-granted state.
export function PermissionsScreen({ onComplete, preview = false }: { onComplete: () => void; preview?: boolean }) {
  const { t } = useTranslation();
  const done = useRef(onComplete);
  done.current = onComplete;
  useEffect(() => {
    if (preview) return;
    void settingsStore.refreshAudioDevices();
    void settingsStore.refreshOutputDevices();
    done.current();
  }, [preview]);
  return (
    <div class="onboarding-screen onboarding-plain" data-onboarding-screen="accessibility">
      <div class="onboarding-all-set" role="status">
        <span class="onboarding-check" aria-hidden="true">
          <svg viewBox="0 0 24 24" width="32" height="32" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round"
            stroke-linejoin="round"><path d="m5 12.5 4.5 4.5L19 7.5" /></svg>
        </span>
        <p>{t("onboarding.permissions.allGranted")}</p>
      </div>
    </div>
  );
}

export function ModelScreen({ onModelSelected, preview = false }: { onModelSelected: () => void; preview?: boolean }) {
  const { t } = useTranslation();
  const store = useModelStore();
  const [picked, setPicked] = useState<string | null>(null);
  const [expanded, setExpanded] = useState(false);
  const selecting = useRef<string | null>(null);
  const selected = useRef(onModelSelected);
  selected.current = onModelSelected;

  const downloaded = store.models.filter((m) => m.is_downloaded);
  const downloadable = store.models.filter((m) => !m.is_downloaded && !isLegacy(m));
  const recommended = downloadable.filter((m) => m.is_recommended);
  const top = recommended.slice(0, 2);
  const otherRecommended = recommended.slice(2);
  const rest = downloadable.filter((m) => !m.is_recommended);
  const pickedModel = picked ? store.getModel(picked) : undefined;
  const ready = pickedModel?.is_downloaded === true && !store.isDownloading(pickedModel.id) && !store.isVerifying(pickedModel.id)
    && !store.isExtracting(pickedModel.id);

  useEffect(() => {
    if (preview || !ready || !picked || selecting.current === picked) return;
    selecting.current = picked;
    void store.selectModel(picked).then((ok) => {
      if (ok) return selected.current();
      notify.error(t("onboarding.errors.selectModel"));
      selecting.current = null;
      setPicked(null);
    });
  }, [ready, picked, preview]);

  const download = async (id: string) => {
    if (preview) return;
    setPicked(id);
    if (!(await store.downloadModel(id))) setPicked(null);
  };
  const cancel = async (id: string) => {
    if (preview) return;
    if (await store.cancelDownload(id)) setPicked(null);
  };
  const statusOf = (m: ModelInfo): CardStatus => {
    if (store.isExtracting(m.id)) return "extracting";
    if (store.isVerifying(m.id)) return "verifying";
    if (store.isDownloading(m.id)) return "downloading";
    return "downloadable";
  };
  const downloadCard = (m: ModelInfo, variant: "default" | "featured") => (
    <ModelCard key={m.id} model={m} variant={variant} status={statusOf(m)} disabled={picked !== null && picked !== m.id}
      showRecommended={false} percentage={store.getProgress(m.id)?.percentage} speed={store.downloadStats.get(m.id)?.speed}
      onDownload={(id) => void download(id)} onCancel={(id) => void cancel(id)} />
  );

  return (
    <div class="onboarding-screen onboarding-plain" data-onboarding-screen="model">
      <div class="onboarding-model-head">
        <span class="onboarding-mark-large"><WordMark /></span>
        <p class="onboarding-subtitle">{t("onboarding.subtitle")}</p>
      </div>
      <div class="onboarding-model-list">
        {downloaded.length > 0 && (
          <section class="models-group">
            <h2 class="models-group-title">{t("onboarding.existingModelsTitle")}</h2>
            {downloaded.map((m) => (
              <ModelCard key={m.id} model={m} status={picked === m.id ? "switching" : "available"} showRecommended={false}
                disabled={picked !== null} onSelect={(id) => !preview && setPicked(id)} />
            ))}
          </section>
        )}
        {downloadable.length > 0 && (
          <section class="models-group">
            <h2 class="models-group-title">{t("onboarding.downloadModelsTitle")}</h2>
            {top.map((m) => downloadCard(m, "featured"))}
            {otherRecommended.map((m) => downloadCard(m, "default"))}
            {recommended.length > 0 && rest.length > 0 && (
              <button type="button" class="onboarding-show-all" aria-expanded={expanded} onClick={() => setExpanded((e) => !e)}>
                {expanded ? t("onboarding.showFewerModels") : t("onboarding.showAllModels", { total: downloadable.length })}
                <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.8"
                  stroke-linecap="round" stroke-linejoin="round" style={{ transform: expanded ? "rotate(180deg)" : undefined }}>
                  <path d="m4 6 4 4 4-4" />
                </svg>
              </button>
            )}
            {(expanded || recommended.length === 0) && rest.map((m) => downloadCard(m, "default"))}
          </section>
        )}
      </div>
    </div>
  );
}

export function TryItScreen({ onDone }: { onDone: () => void }) {
  const { t, language } = useTranslation();
  const store = useSettingsStore();
  useBleed();
  const box = useRef<HTMLTextAreaElement>(null);
  const [text, setText] = useState("");
  const [worked, setWorked] = useState(false);
  const textNow = useRef(text);
  textNow.current = text;
  const key = dictationKeyName(store.settings, language);

  useEffect(() => {
    box.current?.focus();
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const end = listen<HistoryUpdatePayload>("history-update-payload", ({ payload }) => {
      if (payload?.action !== "added") return;
      const words = (payload.entry.post_processed_text || payload.entry.transcription_text || "").trim();
      if (!words) return;
      setWorked(true);
      const timer = setTimeout(() => {
        timers.delete(timer);
        if (!textNow.current.trim()) setText(words);
      }, fillDelay);
      timers.add(timer);
    });
    return () => {
      for (const timer of timers) clearTimeout(timer);
      void end.then((unlisten) => unlisten());
    };
  }, []);

  const rows = worked ? Math.min(4, Math.max(2, Math.ceil(text.length / 60))) : 4;
  return (
    <div class="onboarding-screen" data-onboarding-screen="tryIt" data-worked={worked ? "" : undefined}>
      <Sky>
        <RisingTitle key={worked ? "worked" : "try"} text={worked ? t("onboarding.tryIt.workedTitle") : t("onboarding.tryIt.title")} />
        <p class="onboarding-body" style={{ animationDelay: "200ms" }}>
          {worked ? t("onboarding.tryIt.workedBody") : t("onboarding.tryIt.body", { key })}
        </p>
      </Sky>
      <div class="onboarding-card onboarding-try" style={{ animationDelay: "320ms" }}>
        <div class="onboarding-box-frame">
          <textarea ref={box} class="onboarding-box" rows={rows} value={text} data-own-focus="" placeholder={t("onboarding.tryIt.placeholder")}
            aria-label={t("onboarding.tryIt.title")} onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)} />
          {worked && (
            <span class="onboarding-box-badge" aria-hidden="true">
              <svg viewBox="0 0 16 16" width="12" height="12" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round"
                stroke-linejoin="round"><path d="m3.5 8.5 3 3 6-7" /></svg>
            </span>
          )}
        </div>
        {worked
          ? <button type="button" class="onboarding-start" data-ink="" onClick={onDone}>{t("onboarding.tryIt.start")}{arrow}</button>
          : <button type="button" class="button" data-variant="secondary" data-size="lg" onClick={onDone}>{t("onboarding.tryIt.skip")}</button>}
      </div>
    </div>
  );
}
