// The spoken languages a model may be told to expect, with the rules that match a model's own
// language list against them. The labels are not translated.

export type SpokenLanguage = { code: string; label: string };

export const spokenLanguages: readonly SpokenLanguage[] = [
  { code: "auto", label: "Auto Detect" },
  { code: "en", label: "English" },
  { code: "zh", label: "Chinese" },
  { code: "zh-Hans", label: "Chinese (Simplified)" },
  { code: "zh-Hant", label: "Chinese (Traditional)" },
  { code: "yue", label: "Cantonese" },
  { code: "de", label: "German" },
  { code: "es", label: "Spanish" },
  { code: "ru", label: "Russian" },
  { code: "ko", label: "Korean" },
  { code: "fr", label: "French" },
  { code: "ja", label: "Japanese" },
  { code: "pt", label: "Portuguese" },
  { code: "tr", label: "Turkish" },
  { code: "pl", label: "Polish" },
  { code: "ca", label: "Catalan" },
  { code: "nl", label: "Dutch" },
  { code: "ar", label: "Arabic" },
  { code: "sv", label: "Swedish" },
  { code: "it", label: "Italian" },
  { code: "id", label: "Indonesian" },
  { code: "hi", label: "Hindi" },
  { code: "fi", label: "Finnish" },
  { code: "vi", label: "Vietnamese" },
  { code: "he", label: "Hebrew" },
  { code: "uk", label: "Ukrainian" },
  { code: "el", label: "Greek" },
  { code: "ms", label: "Malay" },
  { code: "cs", label: "Czech" },
  { code: "ro", label: "Romanian" },
  { code: "da", label: "Danish" },
  { code: "hu", label: "Hungarian" },
  { code: "ta", label: "Tamil" },
  { code: "no", label: "Norwegian" },
  { code: "th", label: "Thai" },
  { code: "ur", label: "Urdu" },
  { code: "hr", label: "Croatian" },
  { code: "bg", label: "Bulgarian" },
  { code: "lt", label: "Lithuanian" },
  { code: "la", label: "Latin" },
  { code: "mi", label: "Maori" },
  { code: "ml", label: "Malayalam" },
  { code: "cy", label: "Welsh" },
  { code: "sk", label: "Slovak" },
  { code: "te", label: "Telugu" },
  { code: "fa", label: "Persian" },
  { code: "lv", label: "Latvian" },
  { code: "bn", label: "Bengali" },
  { code: "sr", label: "Serbian" },
  { code: "az", label: "Azerbaijani" },
  { code: "sl", label: "Slovenian" },
  { code: "kn", label: "Kannada" },
  { code: "et", label: "Estonian" },
  { code: "mk", label: "Macedonian" },
  { code: "br", label: "Breton" },
  { code: "eu", label: "Basque" },
  { code: "is", label: "Icelandic" },
  { code: "ga", label: "Irish" },
  { code: "hy", label: "Armenian" },
  { code: "ne", label: "Nepali" },
  { code: "mn", label: "Mongolian" },
  { code: "bs", label: "Bosnian" },
  { code: "kk", label: "Kazakh" },
  { code: "sq", label: "Albanian" },
  { code: "sw", label: "Swahili" },
  { code: "gl", label: "Galician" },
  { code: "mr", label: "Marathi" },
  { code: "pa", label: "Punjabi" },
  { code: "si", label: "Sinhala" },
  { code: "km", label: "Khmer" },
  { code: "sn", label: "Shona" },
  { code: "yo", label: "Yoruba" },
  { code: "so", label: "Somali" },
  { code: "af", label: "Afrikaans" },
  { code: "oc", label: "Occitan" },
  { code: "ka", label: "Georgian" },
  { code: "be", label: "Belarusian" },
  { code: "tg", label: "Tajik" },
  { code: "sd", label: "Sindhi" },
  { code: "gu", label: "Gujarati" },
  { code: "am", label: "Amharic" },
  { code: "yi", label: "Yiddish" },
  { code: "lo", label: "Lao" },
  { code: "uz", label: "Uzbek" },
  { code: "fo", label: "Faroese" },
  { code: "ht", label: "Haitian Creole" },
  { code: "ps", label: "Pashto" },
  { code: "tk", label: "Turkmen" },
  { code: "nn", label: "Nynorsk" },
  { code: "mt", label: "Maltese" },
  { code: "sa", label: "Sanskrit" },
  { code: "lb", label: "Luxembourgish" },
  { code: "my", label: "Myanmar" },
  { code: "bo", label: "Tibetan" },
  { code: "tl", label: "Filipino (Tagalog)" },
  { code: "mg", label: "Malagasy" },
  { code: "as", label: "Assamese" },
  { code: "tt", label: "Tatar" },
  { code: "haw", label: "Hawaiian" },
  { code: "ln", label: "Lingala" },
  { code: "ha", label: "Hausa" },
  { code: "ba", label: "Bashkir" },
  { code: "jw", label: "Javanese" },
  { code: "su", label: "Sundanese" },
];

/** The choices of the language picker: Chinese is offered as its two scripts only. */
export const pickerLanguages = spokenLanguages.filter((l) => l.code !== "zh");

/** The choices of the Models page's language filter: real languages, Chinese as one. */
export const filterLanguages = spokenLanguages.filter((l) => !["auto", "zh-Hans", "zh-Hant"].includes(l.code));

const aliases: Record<string, string> = { nb: "no", fil: "tl" };

/** The language without its region or script, with the catalogue's names for two aliases. */
export function baseLanguageCode(code: string): string {
  const base = code.split("-")[0];
  return aliases[base] ?? base;
}

type Languages = { supported_languages?: readonly string[] | null };

/** Whether the model lists a language with the same base code. */
export function supportsLanguage(model: Languages, code: string): boolean {
  const base = baseLanguageCode(code);
  return (model.supported_languages ?? []).some((l) => baseLanguageCode(l) === base);
}

/** The model's languages as base codes, each once, in the model's order. */
export function uniqueBaseCodes(model: Languages): string[] {
  return [...new Set((model.supported_languages ?? []).map(baseLanguageCode))];
}

/** The catalogue label of a code, else of its base code. */
export function languageLabel(code: string): string | undefined {
  const base = baseLanguageCode(code);
  return (spokenLanguages.find((l) => l.code === code) ?? spokenLanguages.find((l) => l.code === base))?.label;
}

/** The picker entry that stands for a code: the code, or its base code when the picker lacks it. */
export function pickerValue(code: string): string {
  return pickerLanguages.some((l) => l.code === code) ? code : baseLanguageCode(code);
}

/** What the picker shows as chosen for the stored code and the model; the setting is not changed. */
export function effectiveLanguage(stored: string, model: Languages & { supports_language_detection?: boolean }): string {
  const languages = model.supported_languages ?? [];
  if (languages.length === 0 || (stored !== "auto" && supportsLanguage(model, stored))) return pickerValue(stored);
  if (model.supports_language_detection) return "auto";
  if (supportsLanguage(model, "en")) return "en";
  return pickerValue(languages[0]);
}
