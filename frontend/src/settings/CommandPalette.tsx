// The command palette: one search over the sections, the individual settings (by name or by
// hidden keywords), the speech models and the text of recent dictations. Choosing a result opens
// its section or copies the dictation.
import { Fragment } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { commands, type HistoryEntry } from "../generated/bindings.ts";
import { ENGINE_FAMILIES, EngineGlyph, engineFamily, type EngineFamily } from "../lib/engineGlyphs.tsx";
import { useTranslation, type Translate } from "../lib/i18n.ts";
import { SectionIcon } from "./icons.tsx";
import { useModelStore } from "./modelStore.ts";
import { inkOf, type Section, type SectionId } from "./sections.ts";
import { copyText } from "./shellDialogs.ts";
import { ScrollMoreHint } from "./widgets/ScrollMoreHint.tsx";
import "./palette.css";

export type PaletteGroup = "pages" | "settings" | "models" | "dictations";
export type PaletteEntry = {
  id: string;
  label: string;
  hint?: string;
  group: PaletteGroup;
  keywords?: string;
  ink?: string;
  section?: SectionId;
  family?: EngineFamily;
  copy?: string;
  weight: number;
};

export const PALETTE_SETTINGS: readonly { key: string; label: string; section: SectionId; keywords: string }[] = [
  { key: "shortcut", label: "Dictation shortcut", section: "general", keywords: "key hotkey binding right option push to talk trigger" },
  { key: "activation", label: "Hold or toggle", section: "general", keywords: "press and hold tap lock hands free activation" },
  { key: "microphone", label: "Microphone", section: "general", keywords: "input device mic audio source clamshell" },
  { key: "language", label: "Language", section: "general", keywords: "spoken transcription locale translate english" },
  { key: "sounds", label: "Start and stop sounds", section: "general", keywords: "audio feedback beep marimba pop volume mute" },
  { key: "overlay", label: "Recording overlay", section: "general", keywords: "hud floating indicator waveform show" },
  { key: "stamp", label: "Dictation stamp", section: "general", keywords: "dictated by voice text before after divider timestamp started stopped prefix suffix wrap marker padding obsidian per app" },
  { key: "hudcolor", label: "Recording color", section: "general", keywords: "hud overlay bar blue red green orange custom colour color" },
  { key: "theme", label: "Theme", section: "about", keywords: "appearance light dark system colour color" },
  { key: "autostart", label: "Start at login", section: "advanced", keywords: "launch open automatically startup hidden tray menu bar" },
  { key: "models", label: "Transcription model", section: "models", keywords: "parakeet whisper download engine local accuracy speed" },
  { key: "api", label: "Cloud transcription", section: "models", keywords: "openai groq api key byok endpoint compatible server remote" },
  { key: "privacy", label: "Where audio goes", section: "about", keywords: "privacy local only offline network posture leaves this mac" },
  { key: "customwords", label: "Custom words", section: "advanced", keywords: "dictionary vocabulary names spelling correction fuzzy" },
  { key: "replacements", label: "Find and replace", section: "replacements", keywords: "substitution literal swap text rewrite" },
  { key: "filler", label: "Filler word removal", section: "advanced", keywords: "um uh like remove clean" },
  { key: "prompt", label: "Formatting prompt", section: "postprocessing", keywords: "llm cleanup instructions library tone style" },
  { key: "apprules", label: "Per-app behavior", section: "postprocessing", keywords: "rules terminal editor chat email raw formatting per app" },
  { key: "history", label: "History", section: "history", keywords: "past dictations transcripts recent recordings search" },
  { key: "retention", label: "Recording retention", section: "advanced", keywords: "keep delete days audio storage limit privacy" },
  { key: "files", label: "Transcribe a file", section: "media", keywords: "audio video import drop batch queue watched folder youtube" },
  { key: "export", label: "Export format", section: "media", keywords: "txt markdown srt vtt subtitles save timestamps" },
  { key: "datadir", label: "App data folder", section: "about", keywords: "path storage location reveal finder logs database" },
  { key: "unload", label: "Model unload timeout", section: "advanced", keywords: "memory ram free idle keep loaded" },
  { key: "updates", label: "Update checks", section: "about", keywords: "version upgrade release notes what's new" },
];

const recentCount = 40;
const emptyShown = 12;
const rankedShown = 25;
const labelCut = 80;

/** How well a query matches a text: 0 for no query, -1 for none, 3 at the start, 2 at a word start, else 1. */
export function matchScore(query: string, text: string | undefined): number {
  if (query === "") return 0;
  const haystack = (text ?? "").toLowerCase();
  const at = haystack.indexOf(query.toLowerCase());
  if (at < 0) return -1;
  if (at === 0) return 3;
  return /[\s\-_/]/.test(haystack[at - 1]) ? 2 : 1;
}

/** The entries shown for a query, best first. */
export function rankEntries(entries: readonly PaletteEntry[], query: string): PaletteEntry[] {
  if (query.trim() === "") return entries.filter((e) => e.group === "pages" || e.group === "settings").slice(0, emptyShown);
  return entries
    .map((entry, order) => {
      const score = Math.max(2 * matchScore(query, entry.label), matchScore(query, entry.keywords), matchScore(query, entry.hint));
      return { entry, order, score, rank: score * 100 + entry.weight };
    })
    .filter((r) => r.score > 0)
    .sort((a, b) => b.rank - a.rank || a.order - b.order)
    .slice(0, rankedShown)
    .map((r) => r.entry);
}

// The first 80 characters and "…" when there are more; counted by code point, so a character
// outside the basic plane is never split in two.
function cut(text: string): string {
  const characters = Array.from(text);
  return characters.length > labelCut ? `${characters.slice(0, labelCut).join("")}…` : text;
}

type Model = { id: string; name: string; description?: string | null; is_downloaded: boolean };

/** The entries in building order: pages, settings, models, then recent dictations. */
export function buildEntries(visible: readonly Section[], models: readonly Model[], recent: readonly HistoryEntry[], t: Translate,
  language: string): PaletteEntry[] {
  const shown = new Set(visible.map((s) => s.id));
  const labelOf = (id: SectionId) => t(visible.find((s) => s.id === id)?.labelKey ?? "");
  const pages: PaletteEntry[] = visible.map((s) => ({
    id: `page:${s.id}`, label: t(s.labelKey), group: "pages", ink: inkOf(s.id), section: s.id, weight: 30,
  }));
  const settings: PaletteEntry[] = PALETTE_SETTINGS.filter((row) => shown.has(row.section)).map((row) => ({
    id: `setting:${row.key}`, label: t(`palette.settings.${row.key}`), hint: labelOf(row.section), group: "settings",
    keywords: `${row.label} ${row.keywords}`, ink: inkOf(row.section), section: row.section, weight: 20,
  }));
  const modelEntries: PaletteEntry[] = models.map((m) => {
    const family = engineFamily(m);
    const { label, local } = ENGINE_FAMILIES[family];
    const hint = [label, t(local ? "palette.model.local" : "palette.model.network"), ...(m.is_downloaded ? [] : [t("palette.model.notDownloaded")])];
    return {
      id: `model:${m.id}`, label: m.name, hint: hint.join(" · "), group: "models", keywords: `${m.id} ${m.description ?? ""} ${label}`,
      family, section: "models", weight: 10,
    };
  });
  const dictations: PaletteEntry[] = [];
  for (const entry of recent) {
    const text = entry.post_processed_text || entry.transcription_text || "";
    if (!text.trim()) continue;
    const when = new Date(entry.timestamp * 1000);
    dictations.push({
      id: `dictation:${entry.id}`, label: cut(text),
      hint: Number.isNaN(when.getTime()) ? String(entry.timestamp) : when.toLocaleString(language || undefined),
      group: "dictations", copy: text, weight: 5,
    });
  }
  return [...pages, ...settings, ...modelEntries, ...dictations];
}

export function CommandPalette({ visible, onNavigate, onClose }: {
  visible: readonly Section[];
  onNavigate: (id: SectionId) => void;
  onClose: () => void;
}) {
  const { t, language } = useTranslation();
  const modelStore = useModelStore();
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const [recent, setRecent] = useState<HistoryEntry[]>([]);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);

  // The input takes the focus as the palette is drawn, so the first keys typed after opening
  // reach it; the focus goes back where it was (the search button, a field) when it closes.
  useLayoutEffect(() => {
    const before = document.activeElement;
    input.current?.focus();
    return () => {
      if (before instanceof HTMLElement && before.isConnected) before.focus();
    };
  }, []);

  useEffect(() => {
    void modelStore.initialize();
    commands.getHistoryEntries(null, recentCount).then(
      (answer) => answer.status === "ok" && setRecent(answer.data.entries),
      (error) => console.error("Failed to load recent dictations:", error),
    );
  }, []);

  const entries = buildEntries(visible, modelStore.models, recent, t, language);
  const shown = rankEntries(entries, query);

  useLayoutEffect(() => {
    list.current?.querySelector("[data-active]")?.scrollIntoView({ block: "nearest" });
  }, [active, query, shown.length]);

  const run = (entry: PaletteEntry | undefined) => {
    if (!entry) return;
    if (entry.copy !== undefined) void copyText(entry.copy).catch(() => {});
    else if (entry.section) onNavigate(entry.section);
    onClose();
  };
  // Keys are taken on the dialog, wherever in it the focus is; Tab stays on the input, its only
  // field, so the focus never reaches the page behind the layer.
  const keys = (e: KeyboardEvent) => {
    if (e.key === "Tab") {
      e.preventDefault();
      input.current?.focus();
    } else if (e.key === "Escape") {
      e.preventDefault();
      onClose();
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      setActive((i) => Math.min(i + 1, Math.max(shown.length - 1, 0)));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setActive((i) => Math.max(i - 1, 0));
    } else if (e.key === "Enter") {
      e.preventDefault();
      run(shown[active]);
    }
  };

  return (
    <div class="palette-layer" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div class="palette" role="dialog" aria-modal="true" aria-label={t("palette.title")} onKeyDown={keys}
        onMouseDown={(e) => e.target !== input.current && e.preventDefault()}>
        <div class="palette-top">
          <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round">
            <circle cx="7" cy="7" r="4.5" />
            <path d="M10.5 10.5 14 14" />
          </svg>
          <input ref={input} class="palette-input" type="text" value={query} placeholder={t("palette.placeholder")}
            aria-label={t("palette.placeholder")} aria-controls="palette-list" aria-activedescendant={shown[active] ? `palette-${active}` : undefined}
            role="combobox" aria-expanded="true"
            onInput={(e) => {
              setQuery((e.currentTarget as HTMLInputElement).value);
              setActive(0);
            }} />
          <kbd class="palette-key">{t("palette.escape")}</kbd>
        </div>
        <div class="palette-list-frame">
          <div ref={list} id="palette-list" class="palette-list" role="listbox" aria-label={t("palette.title")}>
            {shown.length === 0 && <p class="palette-empty">{t("palette.empty")}</p>}
            {shown.map((entry, i) => (
              <Fragment key={entry.id}>
                {(i === 0 || shown[i - 1].group !== entry.group) && (
                  <p class="palette-group" role="presentation">{t(`palette.groups.${entry.group}`)}</p>
                )}
                <div id={`palette-${i}`} class="palette-entry" role="option" aria-selected={i === active}
                  data-active={i === active ? "" : undefined} data-entry={entry.id} style={entry.ink ? { "--entry-ink": entry.ink } : undefined}
                  onMouseMove={() => i !== active && setActive(i)} onClick={() => run(entry)}>
                  <span class="palette-entry-icon" aria-hidden="true">
                    {entry.group === "pages" && entry.section ? <SectionIcon id={entry.section} />
                      : entry.family ? <EngineGlyph family={entry.family} /> : <span class="palette-dot" />}
                  </span>
                  <span class="palette-entry-text">
                    <span class="palette-entry-label" dir="auto">{entry.label}</span>
                    {entry.hint && <span class="palette-entry-hint" dir="auto">{entry.hint}</span>}
                  </span>
                  {i === active && <span class="palette-enter" aria-hidden="true">↵</span>}
                </div>
              </Fragment>
            ))}
          </div>
          <ScrollMoreHint scroll={list} />
        </div>
      </div>
    </div>
  );
}
