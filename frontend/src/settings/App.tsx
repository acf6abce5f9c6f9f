// The settings window's frame: it waits for the first settings load and decides between the
// onboarding screens and the main layout, then shows the sidebar, the current section and the
// footer, follows the number chords and the core's navigation events, hands the menu bar its
// texts, and starts the key services once.
import { useEffect, useRef, useState } from "preact/hooks";
import { commands } from "../generated/bindings.ts";
import { emit, listen } from "../lib/bridge.ts";
import { isRtlLanguage } from "../lib/i18n/languages.ts";
import { useTranslation, type Translate } from "../lib/i18n.ts";
import { CommandPalette } from "./CommandPalette.tsx";
import { listenForEventNotices } from "./eventNotices.ts";
import { NoticeArea } from "./notices.tsx";
import { showOnboardingPreviewWith, type PreviewStep } from "./onboardingPreview.ts";
import { Footer } from "./Footer.tsx";
import { ModelScreen, PermissionsScreen, TryItScreen, WelcomeScreen, type OnboardingStep } from "./Onboarding.tsx";
import { SecureInputBanner } from "./SecureInputBanner.tsx";
import { SectionView } from "./SectionView.tsx";
import { inkOf, visibleSections, type Section, type SectionId } from "./sections.ts";
import { Sidebar } from "./Sidebar.tsx";
import { releaseNotes } from "./releaseNoteSet.ts";
import { loadAvailableCommands, settingsStore, useSettingsStore } from "./store.ts";
import { WhatsNew } from "./WhatsNew.tsx";
import { ScrollMoreHint } from "./widgets/ScrollMoreHint.tsx";

const menuKeys = [
  ["about", "about"], ["check_updates", "checkUpdates"], ["settings", "settings"], ["services", "services"], ["hide", "hide"],
  ["hide_others", "hideOthers"], ["show_all", "showAll"], ["quit", "quit"], ["edit", "edit"], ["undo", "undo"], ["redo", "redo"],
  ["cut", "cut"], ["copy", "copy"], ["paste", "paste"], ["select_all", "selectAll"], ["view", "view"], ["search", "search"],
  ["window", "window"], ["minimize", "minimize"], ["zoom", "zoom"], ["close", "close"], ["help", "help"], ["help_item", "helpItem"],
] as const;

function menuPayload(t: Translate, visible: readonly Section[]) {
  return {
    sections: visible.map((s) => ({ id: s.id, label: t(s.labelKey) })),
    strings: Object.fromEntries(menuKeys.map(([field, key]) => [field, t(`menu.${key}`)])),
  };
}

const anchorLooks = 21;

// Looks for the element on each animation frame until it is there or the looks run out.
function scrollToAnchor(id: string) {
  let looks = 0;
  const look = () => {
    const target = document.getElementById(id);
    if (target) {
      const reduced = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
      target.scrollIntoView({ block: "start", behavior: reduced ? "auto" : "smooth" });
      return;
    }
    if (++looks < anchorLooks) requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}

async function startKeyServices() {
  const started = await Promise.allSettled([commands.initializeKeyInjector(), commands.initializeShortcuts()]);
  for (const r of started) {
    if (r.status === "rejected") console.error("Failed to initialize:", r.reason);
    else if (r.value.status === "error") console.error("Failed to initialize:", r.value.error);
  }
  await Promise.all([settingsStore.refreshAudioDevices(), settingsStore.refreshOutputDevices()]);
}

// The first step: the welcome screen until a model was once made active, the main layout after.
// Settings that cannot be read say nothing about it, so the window opens on the main layout then.
async function firstStep(): Promise<{ step: OnboardingStep; completed: boolean }> {
  try {
    const answer = await commands.getAppSettings();
    if (answer.status === "ok") {
      const completed = answer.data.onboarding_completed === true;
      return { step: completed ? "done" : "welcome", completed };
    }
    console.error("Failed to check onboarding status:", answer.error);
  } catch (error) {
    console.error("Failed to check onboarding status:", error);
  }
  return { step: "done", completed: false };
}

function OnboardingView({ step, onStep, preview }: { step: PreviewStep; onStep: (step: OnboardingStep) => void; preview: boolean }) {
  const nothing = () => {};
  switch (step) {
    case "welcome":
      return <WelcomeScreen onStart={preview ? nothing : () => onStep("accessibility")} />;
    case "accessibility":
      return <PermissionsScreen preview={preview} onComplete={() => onStep("model")} />;
    case "model":
      return <ModelScreen preview={preview} onModelSelected={() => onStep("tryIt")} />;
    case "tryIt":
      return <TryItScreen onDone={preview ? nothing : () => onStep("done")} />;
  }
}

export function MainWindowApp({ platform }: { platform: string }) {
  const store = useSettingsStore();
  const { t, language } = useTranslation();
  const [commandsKnown, setCommandsKnown] = useState(false);
  const [section, setSection] = useState<SectionId>("home");
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [step, setStep] = useState<OnboardingStep | null>(null);
  const [preview, setPreview] = useState<PreviewStep | null>(null);
  const completedBefore = useRef(false);
  const keyServicesStarted = useRef(false);
  const scroll = useRef<HTMLDivElement>(null);
  const visible = visibleSections(store.settings);
  const visibleNow = useRef(visible);
  visibleNow.current = visible;
  const ready = commandsKnown && !store.isLoading;

  useEffect(() => {
    void loadAvailableCommands().finally(() => setCommandsKnown(true));
    void firstStep().then(({ step, completed }) => {
      completedBefore.current = completed;
      setStep(step);
    });
    const endPreviews = showOnboardingPreviewWith(setPreview);
    const navigate = (id: SectionId) => {
      setPaletteOpen(false);
      setSection(id);
    };
    const onKey = (e: KeyboardEvent) => {
      if (!(e.metaKey || e.ctrlKey)) return;
      const key = e.key.toLowerCase();
      if (!e.altKey && !e.shiftKey && key === "k") {
        e.preventDefault();
        setPaletteOpen((open) => !open);
      } else if (!e.altKey && !e.shiftKey && /^[1-9]$/.test(key)) {
        const entry = visibleNow.current[Number(key) - 1];
        if (entry) {
          e.preventDefault();
          navigate(entry.id);
        }
      } else if (e.shiftKey && key === "d") {
        e.preventDefault();
        void settingsStore.updateSetting("debug_mode", !(settingsStore.settings?.debug_mode ?? false));
      }
    };
    document.addEventListener("keydown", onKey);
    const ends = [
      listen<string>("menu-navigate", ({ payload }) => {
        const entry = visibleNow.current.find((s) => s.id === payload);
        if (entry) navigate(entry.id);
      }),
      listen("menu-open-search", () => setPaletteOpen(true)),
      listen<string>("settings-anchor", ({ payload }) => {
        if (typeof payload === "string" && payload) scrollToAnchor(payload);
      }),
      listenForEventNotices(platform, setSection),
    ];
    return () => {
      endPreviews();
      document.removeEventListener("keydown", onKey);
      for (const end of ends) void end.then((u) => (Array.isArray(u) ? u.forEach((f) => f()) : u()));
    };
  }, []);

  useEffect(() => {
    if (!ready || (step !== "tryIt" && step !== "done") || keyServicesStarted.current) return;
    keyServicesStarted.current = true;
    void startKeyServices();
  }, [ready, step]);

  const onboarding = preview ?? (step !== "done" ? step : null);
  useEffect(() => {
    if (onboarding === null) delete document.documentElement.dataset.onboardingActive;
    else document.documentElement.dataset.onboardingActive = "";
  }, [onboarding]);

  const advance = (next: OnboardingStep) =>
    setStep(next === "model" && completedBefore.current ? "done" : next);

  const menu = JSON.stringify(menuPayload(t, visible));
  useEffect(() => {
    if (!ready) return;
    emit("app-menu-sections", JSON.parse(menu)).catch((error) => console.error("Failed to hand over the menu texts:", error));
  }, [ready, menu]);

  if (!ready || step === null) return null;
  if (onboarding !== null)
    return (
      <div class="onboarding" dir={isRtlLanguage(language) ? "rtl" : "ltr"}>
        <OnboardingView key={onboarding} step={onboarding} onStep={advance} preview={preview !== null} />
        {preview !== null && (
          <button type="button" class="button onboarding-exit-preview" data-variant="secondary" onClick={() => setPreview(null)}>
            {t("onboarding.exitPreview")}
          </button>
        )}
        <NoticeArea />
      </div>
    );
  return (
    <>
      <WhatsNew notes={releaseNotes} />
      <div class="layout" dir={isRtlLanguage(language) ? "rtl" : "ltr"} data-section={section}
        data-palette-open={paletteOpen ? "" : undefined}>
        <Sidebar sections={visible} current={section} onNavigate={setSection} />
        <main class="main-column">
          <div class="main-top">
            <button type="button" class="search-button" aria-label={t("palette.open")} onClick={() => setPaletteOpen(true)}>
              <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.6"
                stroke-linecap="round">
                <circle cx="7" cy="7" r="4.5" />
                <path d="M10.5 10.5 14 14" />
              </svg>
              <span class="search-button-text">{t("palette.search")}</span>
              <kbd class="search-button-key">{platform === "macos" ? "⌘K" : "Ctrl K"}</kbd>
            </button>
          </div>
          <div ref={scroll} class="scroll-area" style={{ "--ink-section-current": inkOf(section) }}>
            <div class="content">
              <SecureInputBanner />
              <SectionView key={section} id={section} onNavigate={setSection} />
            </div>
          </div>
          <ScrollMoreHint scroll={scroll} />
        </main>
      </div>
      <Footer onOpenModels={() => setSection("models")} />
      {paletteOpen && <CommandPalette visible={visible} onNavigate={setSection} onClose={() => setPaletteOpen(false)} />}
      <NoticeArea />
    </>
  );
}
