// The settings window's sections in their fixed order: the sidebar, the number chords and the
// menu bar's section items all follow it.
import type { AppSettings } from "../generated/bindings.ts";

export type SectionId =
  | "home" | "general" | "history" | "models" | "media" | "replacements" | "advanced" | "postprocessing" | "debug"
  | "about";

export type Section = {
  id: SectionId;
  labelKey: string;
  /** The page's heading when it differs from the sidebar label. */
  titleKey?: string;
  /** The style variable of the section's ink colour; the accent when absent. */
  ink?: string;
  /** The command whose answer the section shows first. */
  reads: string;
  visible?: (settings: AppSettings) => boolean;
};

export const sections: readonly Section[] = [
  { id: "home", labelKey: "sidebar.home", reads: "list_interrupted_dictations" },
  { id: "general", labelKey: "sidebar.general", ink: "--ink-section-general", reads: "get_app_settings" },
  { id: "history", labelKey: "sidebar.history", ink: "--ink-section-history", reads: "get_history_entries" },
  { id: "models", labelKey: "sidebar.models", titleKey: "models.title", ink: "--ink-section-models", reads: "get_available_models" },
  { id: "media", labelKey: "sidebar.media", titleKey: "media.title", ink: "--ink-section-media", reads: "get_media_queue" },
  { id: "replacements", labelKey: "sidebar.replacements", ink: "--ink-section-replacements", reads: "get_app_settings" },
  { id: "advanced", labelKey: "sidebar.advanced", ink: "--ink-section-advanced", reads: "get_app_settings" },
  {
    id: "postprocessing", labelKey: "sidebar.postProcessing", ink: "--ink-section-postprocessing",
    reads: "get_app_settings", visible: (s) => s.post_process_enabled === true,
  },
  { id: "debug", labelKey: "sidebar.debug", ink: "--ink-section-debug", reads: "get_app_settings", visible: (s) => s.debug_mode === true },
  { id: "about", labelKey: "sidebar.about", reads: "get_app_settings" },
];

/** The sections shown for these settings, in order; without settings the conditional ones are hidden. */
export function visibleSections(settings: AppSettings | null): Section[] {
  return sections.filter((s) => !s.visible || (settings !== null && s.visible(settings)));
}

export function sectionById(id: string): Section | undefined {
  return sections.find((s) => s.id === id);
}

/** The section's ink colour as a style value. */
export function inkOf(id: string): string {
  const ink = sectionById(id)?.ink;
  return ink ? `var(${ink})` : "var(--color-accent)";
}
