// The interface languages, in display order (their priority), with their native names and
// writing direction.
export type Language = { code: string; name: string; nativeName: string; priority: number; rtl?: boolean };

export const languages: readonly Language[] = (
  [
    { code: "en", name: "English", nativeName: "English", priority: 1 },
    { code: "zh", name: "Simplified Chinese", nativeName: "简体中文", priority: 2 },
    { code: "zh-TW", name: "Traditional Chinese", nativeName: "繁體中文", priority: 3 },
    { code: "es", name: "Spanish", nativeName: "Español", priority: 4 },
    { code: "fr", name: "French", nativeName: "Français", priority: 5 },
    { code: "de", name: "German", nativeName: "Deutsch", priority: 6 },
    { code: "ja", name: "Japanese", nativeName: "日本語", priority: 7 },
    { code: "ko", name: "Korean", nativeName: "한국어", priority: 8 },
    { code: "vi", name: "Vietnamese", nativeName: "Tiếng Việt", priority: 9 },
    { code: "pl", name: "Polish", nativeName: "Polski", priority: 10 },
    { code: "it", name: "Italian", nativeName: "Italiano", priority: 11 },
    { code: "ru", name: "Russian", nativeName: "Русский", priority: 12 },
    { code: "uk", name: "Ukrainian", nativeName: "Українська", priority: 13 },
    { code: "pt", name: "Portuguese", nativeName: "Português", priority: 14 },
    { code: "cs", name: "Czech", nativeName: "Čeština", priority: 15 },
    { code: "tr", name: "Turkish", nativeName: "Türkçe", priority: 16 },
    { code: "ar", name: "Arabic", nativeName: "العربية", priority: 17, rtl: true },
    { code: "he", name: "Hebrew", nativeName: "עברית", priority: 18, rtl: true },
    { code: "sv", name: "Swedish", nativeName: "Svenska", priority: 19 },
    { code: "bg", name: "Bulgarian", nativeName: "Български", priority: 20 },
    { code: "nl", name: "Dutch", nativeName: "Nederlands", priority: 21 },
    { code: "ne", name: "Nepali", nativeName: "नेपाली", priority: 22 },
    { code: "hi", name: "Hindi", nativeName: "हिन्दी", priority: 23 },
    { code: "da", name: "Danish", nativeName: "Dansk", priority: 24 },
    { code: "ca", name: "Catalan", nativeName: "Català", priority: 25 },
    { code: "id", name: "Indonesian", nativeName: "Bahasa Indonesia", priority: 26 },
  ] as Language[]
).sort((a, b) => a.priority - b.priority || a.name.localeCompare(b.name));

/** Whether a language tag is written right to left: its part before the first "-". */
export function isRtlLanguage(tag: string): boolean {
  const base = tag.split("-")[0].toLowerCase();
  return languages.some((l) => l.rtl && l.code.toLowerCase() === base);
}

/** The bundle code for a language tag, or null when no bundle serves it. */
export function normalizeUiLanguage(tag: string | null | undefined): string | null {
  if (!tag) return null;
  const lower = tag.toLowerCase().replaceAll("_", "-");
  const parts = lower.split("-");
  const base = parts[0];
  const hant = parts.includes("hant");
  const hans = parts.includes("hans");
  const region = parts.some((p) => p === "tw" || p === "hk" || p === "mo");
  const byLower = (code: string) => languages.find((l) => l.code.toLowerCase() === code)?.code ?? null;
  const whole = byLower(lower);
  if (whole) return whole;
  let candidate = base;
  if (base === "zh" && (hant || (region && !hans))) candidate = "zh-tw";
  else if (base === "yue") candidate = hans ? "zh" : "zh-tw";
  return byLower(candidate);
}
