// The translation setup shared by both pages: nested texts by dotted key, "{{name}}" placeholders
// (not escaped), plural forms chosen by the language's plural rules, English as the fallback, and
// chord runs isolated in right-to-left languages.
import { useEffect, useState } from "preact/hooks";
import { bundles, type Bundle } from "./i18n/bundles.ts";
import { isRtlLanguage, normalizeUiLanguage } from "./i18n/languages.ts";
import { isolateKeyChords } from "./keyNames.ts";

export type TranslateOptions = { count?: number; defaultValue?: string; [name: string]: unknown };
export type Translate = (key: string, options?: TranslateOptions) => string;

const fallbackLanguage = "en";
let language = fallbackLanguage;
const listeners = new Set<(language: string) => void>();

function lookup(bundle: Bundle | undefined, key: string): string | undefined {
  let node: string | Bundle | undefined = bundle;
  for (const part of key.split(".")) {
    if (node === undefined || typeof node === "string") return undefined;
    node = node[part];
  }
  return typeof node === "string" ? node : undefined;
}

function inLanguage(code: string, key: string, count: number | undefined): string | undefined {
  const bundle = bundles[code];
  if (count !== undefined) {
    const plural = lookup(bundle, `${key}_${new Intl.PluralRules(code).select(count)}`);
    if (plural !== undefined) return plural;
  }
  return lookup(bundle, key);
}

/** The text of a key in the given language. */
export function translateIn(code: string, key: string, options: TranslateOptions = {}): string {
  const count = typeof options.count === "number" ? options.count : undefined;
  const found = inLanguage(code, key, count) ?? inLanguage(fallbackLanguage, key, count) ?? options.defaultValue ?? key;
  const filled = found.replace(/\{\{\s*([\w.]+)\s*\}\}/g, (whole, name: string) =>
    name in options && options[name] !== undefined ? String(options[name]) : whole,
  );
  return isolateKeyChords(filled, code);
}

/** The text of a key in the current language. */
export const t: Translate = (key, options) => translateIn(language, key, options);

/** Whether the current bundle or English has the key. */
export function hasTranslation(key: string): boolean {
  return lookup(bundles[language], key) !== undefined || lookup(bundles[fallbackLanguage], key) !== undefined;
}

export function currentLanguage(): string {
  return language;
}

function applyDocumentLanguage(code: string) {
  document.documentElement.lang = code;
  document.documentElement.dir = isRtlLanguage(code) ? "rtl" : "ltr";
}

/** Switches every view to a bundle's language; other codes are ignored. */
export function changeLanguage(code: string) {
  if (!(code in bundles) || code === language) return;
  language = code;
  applyDocumentLanguage(code);
  for (const listener of [...listeners]) listener(code);
}

export function onLanguageChange(listener: (language: string) => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** The translate function and the current language; the view renders again on a change. */
export function useTranslation(): { t: Translate; language: string } {
  const [current, setCurrent] = useState(language);
  useEffect(() => {
    setCurrent(language);
    return onLanguageChange(setCurrent);
  }, []);
  return { t: (key, options) => translateIn(current, key, options), language: current };
}

/** The language the page should show: the setting when it names a bundle, else the system's. */
export async function syncLanguage(
  readSetting: () => Promise<{ status: "ok"; data: { app_language?: string | null } } | { status: "error"; error: string }>,
  systemLocale: () => Promise<string | null>,
) {
  try {
    const settings = await readSetting();
    const chosen = settings.status === "ok" ? settings.data.app_language : null;
    const code = chosen ? normalizeUiLanguage(chosen) : normalizeUiLanguage(await systemLocale());
    if (code) changeLanguage(code);
  } catch (error) {
    console.error("Failed to sync language from settings:", error);
  }
}

applyDocumentLanguage(language);
