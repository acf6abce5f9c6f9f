// The spoken-language catalogue and its rules, in the page's own module: the two views, base codes
// and aliases, labels, and what the picker shows as chosen for a stored code and a model.
import { test } from "node:test";
import assert from "node:assert/strict";
import { open } from "./harness.mjs";

test("the catalogue, its views and the language functions", async () => {
  const page = await open("main", "/__test__/blank.html");
  const got = await page.evaluate(async () => {
    const l = await import("/src/settings/spokenLanguages.ts");
    const english = { supported_languages: ["en"], supports_language_detection: false };
    const many = { supported_languages: ["en", "de", "fr"], supports_language_detection: true };
    const chinese = { supported_languages: ["zh", "zh-TW"], supports_language_detection: false };
    const norwegian = { supported_languages: ["nb-NO", "fil"], supports_language_detection: false };
    const none = { supported_languages: [], supports_language_detection: false };
    const german = { supported_languages: ["de-AT", "de"], supports_language_detection: false };
    return {
      sizes: [l.spokenLanguages.length, l.pickerLanguages.length, l.filterLanguages.length],
      ends: [l.spokenLanguages[0].code, l.spokenLanguages.at(-1).code],
      pickerHasZh: l.pickerLanguages.some((x) => x.code === "zh"),
      filterHas: ["auto", "zh", "zh-Hans", "zh-Hant"].map((c) => l.filterLanguages.some((x) => x.code === c)),
      base: ["en-US", "nb", "nb-NO", "fil", "zh-Hant", "yue"].map(l.baseLanguageCode),
      supports: [[english, "en-GB"], [english, "fr"], [norwegian, "no"], [norwegian, "tl"], [chinese, "zh-Hans"]].map(([m, c]) => l.supportsLanguage(m, c)),
      unique: [l.uniqueBaseCodes(chinese), l.uniqueBaseCodes(norwegian), l.uniqueBaseCodes(german)],
      labels: ["de", "de-CH", "zh-Hant", "xx", "nb"].map((c) => l.languageLabel(c) ?? null),
      picker: ["zh-Hans", "zh-TW", "de-CH", "auto"].map(l.pickerValue),
      effective: [
        ["fr", english], ["auto", english], ["fr", many], ["it", many], ["auto", many], ["sv", none], ["auto", none],
        ["en", chinese], ["zh-Hant", chinese], ["de-AT", german], ["fr", german],
      ].map(([stored, m]) => l.effectiveLanguage(stored, m)),
    };
  });
  assert.deepEqual(got, {
    sizes: [104, 103, 101],
    ends: ["auto", "su"],
    pickerHasZh: false,
    filterHas: [false, true, false, false],
    base: ["en", "no", "no", "tl", "zh", "yue"],
    supports: [true, false, true, true, true],
    unique: [["zh"], ["no", "tl"], ["de"]],
    labels: ["German", "German", "Chinese (Traditional)", null, "Norwegian"],
    picker: ["zh-Hans", "zh", "de", "auto"],
    effective: ["en", "en", "fr", "auto", "auto", "sv", "auto", "zh", "zh-Hant", "de", "de"],
  });
});
