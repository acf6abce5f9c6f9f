// The two rows that choose the interface language and the page theme.
import { changeLanguage, useTranslation } from "../lib/i18n.ts";
import { languages, normalizeUiLanguage } from "../lib/i18n/languages.ts";
import { applyTheme, isTheme } from "../lib/theme.ts";
import { setterOf } from "./setters.ts";
import { useSettingsStore } from "./store.ts";
import { Dropdown } from "./widgets/Dropdown.tsx";
import { SettingRow, useRowEnabled, type RowOptions } from "./widgets/SettingRow.tsx";

export function AppLanguageSelector(options: RowOptions) {
  const { t, language } = useTranslation();
  const store = useSettingsStore();
  const row = { ...options, command: setterOf("app_language") };
  const enabled = useRowEnabled(row);
  const selected = normalizeUiLanguage(store.settings?.app_language) ?? language;
  return (
    <SettingRow title={t("appLanguage.title")} description={t("appLanguage.description")} {...row}>
      <Dropdown label={t("appLanguage.title")} disabled={!enabled} selected={selected}
        options={languages.map((l) => ({ value: l.code, label: `${l.nativeName} (${l.name})` }))}
        onSelect={(code) => {
          changeLanguage(code);
          void store.updateSetting("app_language", code);
        }} />
    </SettingRow>
  );
}

export function ThemeSelector(options: RowOptions) {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const row = { ...options, command: setterOf("theme") };
  const enabled = useRowEnabled(row);
  return (
    <SettingRow title={t("theme.title")} description={t("theme.description")} {...row}>
      <Dropdown label={t("theme.title")} disabled={!enabled} selected={store.settings?.theme ?? "system"}
        options={(["system", "light", "dark"] as const).map((v) => ({ value: v, label: t(`theme.options.${v}`) }))}
        onSelect={(value) => {
          if (!isTheme(value)) return;
          applyTheme(value);
          void store.updateSetting("theme", value);
        }} />
    </SettingRow>
  );
}
