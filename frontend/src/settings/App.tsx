// The settings window's frame: it waits for the first settings load, then shows the sidebar and
// the current section, follows the number chords and the core's navigation events, hands the
// menu bar its texts, and starts the key services once.
import { useEffect, useRef, useState } from "preact/hooks";
import { commands } from "../generated/bindings.ts";
import { emit, listen } from "../lib/bridge.ts";
import { isRtlLanguage } from "../lib/i18n/languages.ts";
import { useTranslation, type Translate } from "../lib/i18n.ts";
import { listenForEventNotices } from "./eventNotices.ts";
import { NoticeArea } from "./notices.tsx";
import { SecureInputBanner } from "./SecureInputBanner.tsx";
import { SectionView } from "./SectionView.tsx";
import { inkOf, visibleSections, type Section, type SectionId } from "./sections.ts";
import { Sidebar } from "./Sidebar.tsx";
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

export function MainWindowApp({ platform }: { platform: string }) {
  const store = useSettingsStore();
  const { t, language } = useTranslation();
  const [commandsKnown, setCommandsKnown] = useState(false);
  const [section, setSection] = useState<SectionId>("home");
  const [paletteOpen, setPaletteOpen] = useState(false);
  const keyServicesStarted = useRef(false);
  const scroll = useRef<HTMLDivElement>(null);
  const visible = visibleSections(store.settings);
  const visibleNow = useRef(visible);
  visibleNow.current = visible;
  const ready = commandsKnown && !store.isLoading;

  useEffect(() => {
    void loadAvailableCommands().finally(() => setCommandsKnown(true));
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
      document.removeEventListener("keydown", onKey);
      for (const end of ends) void end.then((u) => (Array.isArray(u) ? u.forEach((f) => f()) : u()));
    };
  }, []);

  useEffect(() => {
    if (!ready || keyServicesStarted.current) return;
    keyServicesStarted.current = true;
    void startKeyServices();
  }, [ready]);

  const menu = JSON.stringify(menuPayload(t, visible));
  useEffect(() => {
    if (!ready) return;
    emit("app-menu-sections", JSON.parse(menu)).catch((error) => console.error("Failed to hand over the menu texts:", error));
  }, [ready, menu]);

  if (!ready) return null;
  return (
    <>
      <WhatsNew />
      <div class="layout" dir={isRtlLanguage(language) ? "rtl" : "ltr"} data-section={section}
        data-palette-open={paletteOpen ? "" : undefined}>
        <Sidebar sections={visible} current={section} onNavigate={setSection} />
        <main class="main-column">
          <div ref={scroll} class="scroll-area" style={{ "--ink-section-current": inkOf(section) }}>
            <div class="content">
              <SecureInputBanner />
              <SectionView key={section} id={section} />
            </div>
          </div>
          <ScrollMoreHint scroll={scroll} />
        </main>
      </div>
      <NoticeArea />
    </>
  );
}
