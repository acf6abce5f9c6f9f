// The translation bundles as files: every interface language has every English text, in each
// plural form its language needs, with the English placeholders and the product name kept.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import ts from "typescript";

const i18n = new URL("../src/lib/i18n/", import.meta.url);
const read = (path) => JSON.parse(readFileSync(new URL(path, i18n), "utf8"));
const { languages } = await import(`data:text/javascript,${encodeURIComponent(ts.transpileModule(
  readFileSync(new URL("languages.ts", i18n), "utf8"), { compilerOptions: { module: ts.ModuleKind.ESNext } }).outputText)}`);

const pluralSuffix = /_(zero|one|two|few|many|other)$/;
const placeholders = (text) => [...new Set([...text.matchAll(/\{\{\s*([\w.]+)\s*\}\}/g)].map((m) => m[1]))].sort();

// The texts of a bundle with its tray group, by dotted key.
function texts(code) {
  const flat = {};
  const walk = (node, prefix) => {
    for (const [key, value] of Object.entries(node)) {
      if (typeof value === "string") flat[prefix + key] = value;
      else walk(value, `${prefix}${key}.`);
    }
  };
  walk({ ...read(`locales/${code}.json`), tray: read(`tray/${code}.json`) }, "");
  return flat;
}

// English texts grouped by key; a plural key holds its forms.
function entries(flat) {
  const grouped = new Map();
  for (const [key, text] of Object.entries(flat)) {
    const plural = key.match(pluralSuffix);
    const base = plural ? key.slice(0, plural.index) : key;
    if (!grouped.has(base)) grouped.set(base, { plural: Boolean(plural), forms: {} });
    grouped.get(base).forms[plural ? plural[1] : ""] = text;
  }
  return grouped;
}

const english = entries(texts("en"));

// How many of the counts 1 to 1000 take this plural category in the language.
const countsOf = (code, category) => {
  const rules = new Intl.PluralRules(code);
  let n = 0;
  for (let count = 1; count <= 1000; count++) if (rules.select(count) === category) n++;
  return n;
};

test("the bundle files are exactly the languages of the language table", () => {
  const codes = languages.map((l) => l.code).sort();
  assert.equal(codes.length, 26);
  for (const folder of ["locales", "tray"])
    assert.deepEqual(readdirSync(new URL(`${folder}/`, i18n)).map((f) => f.replace(/\.json$/, "")).sort(), codes, folder);
});

test("every language has every English text in its plural forms, with the English placeholders", () => {
  const faults = [];
  const check = (ok, fault) => {
    if (!ok) faults.push(fault);
    return ok;
  };
  for (const { code } of languages) {
    const flat = texts(code);
    const categories = new Intl.PluralRules(code).resolvedOptions().pluralCategories.sort();
    const expectedKeys = [];
    for (const [base, entry] of english) {
      const keys = entry.plural ? categories.map((c) => `${base}_${c}`) : [base];
      expectedKeys.push(...keys);
      const wanted = placeholders(Object.values(entry.forms).join(" "));
      for (const key of keys) {
        const text = flat[key];
        if (!check(typeof text === "string" && text.trim() !== "", `${code}: ${key} is missing`)) continue;
        // A form for a single count may spell the number out instead of using it.
        const got = placeholders(text);
        const need = entry.plural ? wanted.filter((p) => p !== "count") : wanted;
        check(String(got.filter((p) => !(entry.plural && p === "count"))) === String(need), `${code}: placeholders of ${key}`);
        if (Object.values(entry.forms).some((t) => t.includes("Vorsaline"))) check(text.includes("Vorsaline"), `${code}: ${key} lost the product name`);
      }
      // A form that serves more than one count must say which.
      if (entry.plural && wanted.includes("count"))
        for (const category of categories.filter((c) => countsOf(code, c) > 1))
          check(placeholders(flat[`${base}_${category}`] ?? "").includes("count"), `${code}: ${base}_${category} without its count`);
    }
    for (const key of Object.keys(flat)) check(expectedKeys.includes(key), `${code}: ${key} is not an English text or plural form`);
  }
  assert.deepEqual(faults, []);
});

test("no bundle but English is left mostly in English", () => {
  const englishTexts = texts("en");
  for (const { code } of languages.filter((l) => l.code !== "en")) {
    const flat = texts(code);
    const same = Object.keys(englishTexts).filter((key) => flat[key] === englishTexts[key]);
    assert.ok(same.length <= Object.keys(englishTexts).length / 10, `${code} keeps ${same.length} English texts: ${same.join(", ")}`);
  }
});
