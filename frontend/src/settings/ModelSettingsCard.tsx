// The current model's own settings: the spoken language it expects (with the keyboard's language
// on Auto) and translation to English, each shown only where the model offers it.
import type { ModelInfo } from "../generated/bindings.ts";
import { useTranslation } from "../lib/i18n.ts";
import { useModelStore } from "./modelStore.ts";
import { setterOf } from "./setters.ts";
import { effectiveLanguage, pickerLanguages, supportsLanguage, uniqueBaseCodes } from "./spokenLanguages.ts";
import { useSettingsStore } from "./store.ts";
import { ResetButton } from "./widgets/Button.tsx";
import { Select } from "./widgets/Select.tsx";
import { SettingRow, useRowEnabled } from "./widgets/SettingRow.tsx";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";
import { ToggleSwitch } from "./widgets/ToggleSwitch.tsx";

// A Chinese-only model still chooses between the two scripts.
function choosesLanguage(model: ModelInfo): boolean {
  const bases = uniqueBaseCodes(model);
  return model.supports_language_selection || (bases.length === 1 && bases[0] === "zh");
}

// The picker's entries the model can take: Auto only when it detects the language itself.
function languageChoices(model: ModelInfo) {
  if (model.supported_languages.length === 0) return pickerLanguages;
  return pickerLanguages.filter((l) => (l.code === "auto" ? model.supports_language_detection : supportsLanguage(model, l.code)));
}

function SpokenLanguageSelector({ model }: { model: ModelInfo }) {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const row = { grouped: true, command: setterOf("selected_language") };
  const enabled = useRowEnabled(row);
  const writing = store.isUpdating("selected_language");
  const chosen = effectiveLanguage(store.settings?.selected_language ?? "auto", model);
  const options = languageChoices(model).map((l) => ({ value: l.code, label: l.label }));
  return (
    <SettingRow title={t("general.language.title")} description={t("general.language.description")} {...row}>
      <div class="general-control" data-writing={writing ? "" : undefined}>
        <Select label={t("general.language.title")} value={chosen} options={options} clearable={false}
          disabled={!enabled || writing} loading={writing}
          searchPlaceholder={t("general.language.search")} emptyLabel={t("general.language.none")}
          onChange={(code) => code !== null && void store.updateSetting("selected_language", code)} />
        <ResetButton disabled={!enabled || writing} onClick={() => void store.updateSetting("selected_language", "auto")} />
      </div>
    </SettingRow>
  );
}

export function ModelSettingsCard() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const models = useModelStore();
  const model = models.currentModel ? models.getModel(models.currentModel) : undefined;
  if (!model) return null;
  const language = choosesLanguage(model);
  if (!language && !model.supports_translation) return null;
  const followsKeyboard = { grouped: true, command: setterOf("language_follows_keyboard") };
  const translates = { grouped: true, command: setterOf("translate_to_english") };
  return (
    <SettingsGroup title={t("general.modelSettings.title", { model: model.name })}>
      {language && <SpokenLanguageSelector model={model} />}
      {language && model.supports_language_detection && (store.settings?.selected_language ?? "auto") === "auto" && (
        <ToggleSwitch label={t("general.keyboardLanguage.title")} description={t("general.keyboardLanguage.description")}
          {...followsKeyboard} checked={store.settings?.language_follows_keyboard ?? false}
          updating={store.isUpdating("language_follows_keyboard")}
          onChange={(on) => void store.updateSetting("language_follows_keyboard", on)} />
      )}
      {model.supports_translation && (
        <ToggleSwitch label={t("general.translate.title")} description={t("general.translate.description")} {...translates}
          checked={store.settings?.translate_to_english ?? false} updating={store.isUpdating("translate_to_english")}
          onChange={(on) => void store.updateSetting("translate_to_english", on)} />
      )}
    </SettingsGroup>
  );
}
