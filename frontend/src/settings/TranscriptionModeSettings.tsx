// "Where transcription runs": on this computer, or an OpenAI-style service with its provider,
// model, API key and base URL. The page never holds a stored key: the core sends only whether one
// is set, and the key field writes only what the user typed. A refused write shows the core's
// text under its field.
import { useState } from "preact/hooks";
import type { TranscriptionMode, TranscriptionProvider } from "../generated/bindings.ts";
import { useTranslation } from "../lib/i18n.ts";
import { setterOf } from "./setters.ts";
import { useSettingsStore } from "./store.ts";
import { Dropdown } from "./widgets/Dropdown.tsx";
import { SettingRow, useRowEnabled } from "./widgets/SettingRow.tsx";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";
import { TextInput } from "./widgets/TextInput.tsx";

const diarizingModel = "gpt-4o-transcribe-diarize";

function Refusal({ text }: { text: string | null }) {
  return text ? <p class="field-refusal" role="alert">{text}</p> : null;
}

// A field that keeps its own text while shown and writes the trimmed text when it loses the focus.
function BlurField({ initial, placeholder, label, write }: {
  initial: string;
  placeholder: string;
  label: string;
  write: (text: string) => Promise<string | null>;
}) {
  const [text, setText] = useState(initial);
  const [refusal, setRefusal] = useState<string | null>(null);
  return (
    <div class="cloud-field">
      <TextInput value={text} placeholder={placeholder} aria-label={label} spellcheck={false}
        onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
        onBlur={async () => setRefusal(await write(text.trim()))} />
      <Refusal text={refusal} />
    </div>
  );
}

// Shows whether a key is stored; only a key the user typed is written, so leaving the field
// untouched or emptied keeps the stored one.
function ApiKeyField({ providerId, isSet, disabled }: { providerId: string; isSet: boolean; disabled: boolean }) {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const [text, setText] = useState("");
  const [refusal, setRefusal] = useState<string | null>(null);
  const leave = async () => {
    const typed = text.trim();
    if (!typed) {
      setText("");
      return;
    }
    const refused = await store.updateTranscriptionApiKey(providerId, typed);
    setRefusal(refused);
    if (refused === null) setText("");
  };
  return (
    <div class="cloud-field">
      <TextInput type="password" value={text} disabled={disabled} autocomplete="off" spellcheck={false}
        aria-label={t("models.cloud.apiKey.title")}
        placeholder={isSet ? t("models.cloud.apiKey.replace") : t("models.cloud.apiKey.placeholder")}
        onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)} onBlur={() => void leave()} />
      <p class="cloud-key-state" data-key-set={isSet ? "" : undefined}>
        {isSet ? t("models.cloud.apiKey.set") : t("models.cloud.apiKey.notSet")}
      </p>
      <Refusal text={refusal} />
    </div>
  );
}

// The provider's model list; a refused choice says why under it.
function ModelSelect({ providerId, model, models, disabled }: { providerId: string; model: string; models: readonly string[]; disabled: boolean }) {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const [refusal, setRefusal] = useState<string | null>(null);
  return (
    <div class="cloud-field">
      <Dropdown label={t("models.cloud.model.title")} disabled={disabled} selected={model} options={models.map((m) => ({ value: m, label: m }))}
        onSelect={(m) => void store.updateTranscriptionModel(providerId, m).then(setRefusal)} />
      <Refusal text={refusal} />
    </div>
  );
}

function providerInUse(id: string | undefined, providers: readonly TranscriptionProvider[]): TranscriptionProvider | undefined {
  return providers.find((p) => p.id === id) ?? providers[0];
}

export function TranscriptionModeSettings() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const settings = store.settings;
  const modeRow = { grouped: true, command: setterOf("transcription_mode") };
  const modeEnabled = useRowEnabled(modeRow);
  const providerRow = { grouped: true, command: "set_transcription_provider" };
  const providerEnabled = useRowEnabled(providerRow);
  const modelRow = { grouped: true, command: "change_transcription_model_setting" };
  const modelEnabled = useRowEnabled(modelRow);
  const keyRow = { grouped: true, command: "change_transcription_api_key_setting" };
  const keyEnabled = useRowEnabled(keyRow);
  const urlRow = { grouped: true, command: "change_transcription_base_url_setting" };
  if (!settings) return null;
  const mode: TranscriptionMode = settings.transcription_mode ?? "local";
  const provider = providerInUse(settings.transcription_provider_id ?? "openai", settings.transcription_providers ?? []);
  const model = provider ? settings.transcription_models?.[provider.id] || provider.default_model || "" : "";
  const models = provider?.models ?? [];
  const keySet = provider ? Boolean(settings.transcription_api_keys?.[provider.id]) : false;

  return (
    <SettingsGroup title={t("models.cloud.title")}>
      <SettingRow title={t("models.cloud.mode.title")} description={t("models.cloud.mode.description")} {...modeRow}>
        <Dropdown label={t("models.cloud.mode.title")} disabled={!modeEnabled || store.isUpdating("transcription_mode")} selected={mode}
          options={[{ value: "local", label: t("models.cloud.mode.local") }, { value: "api", label: t("models.cloud.mode.api") }]}
          onSelect={(value) => void store.updateSetting("transcription_mode", value as TranscriptionMode)} />
      </SettingRow>
      {provider && (
        <SettingRow title={t("models.cloud.provider.title")} description={t("models.cloud.provider.description")} {...providerRow}>
          <Dropdown label={t("models.cloud.provider.title")} disabled={!providerEnabled || store.isUpdating("transcription_provider")}
            selected={provider.id} options={(settings.transcription_providers ?? []).map((p) => ({ value: p.id, label: p.label }))}
            onSelect={(id) => void store.setTranscriptionProvider(id)} />
        </SettingRow>
      )}
      {provider && (mode === "api" || models.length === 0) && (models.length > 0 ? (
        <SettingRow title={t("models.cloud.model.title")} description={t("models.cloud.model.listDescription")} {...modelRow}>
          <ModelSelect key={provider.id} providerId={provider.id} model={model} models={models}
            disabled={!modelEnabled || store.isUpdating(`transcription_model:${provider.id}`)} />
        </SettingRow>
      ) : (
        <SettingRow title={t("models.cloud.model.title")} description={t("models.cloud.model.fieldDescription")} {...modelRow}>
          <BlurField key={provider.id} initial={model} placeholder={t("models.cloud.model.placeholder")} label={t("models.cloud.model.title")}
            write={(text) => store.updateTranscriptionModel(provider.id, text)} />
        </SettingRow>
      ))}
      {provider?.requires_api_key && (
        <SettingRow title={t("models.cloud.apiKey.title")} description={t("models.cloud.apiKey.description")} {...keyRow}>
          <ApiKeyField key={provider.id} providerId={provider.id} isSet={keySet}
            disabled={!keyEnabled || store.isUpdating(`transcription_api_key:${provider.id}`)} />
        </SettingRow>
      )}
      {provider?.allow_base_url_edit && (
        <SettingRow title={t("models.cloud.baseUrl.title")} description={t("models.cloud.baseUrl.description")} {...urlRow}>
          <BlurField key={provider.id} initial={provider.base_url} placeholder={t("models.cloud.baseUrl.placeholder")}
            label={t("models.cloud.baseUrl.title")} write={(text) => store.updateTranscriptionBaseUrl(provider.id, text)} />
        </SettingRow>
      )}
      {provider && mode === "api" && model === diarizingModel && <p class="cloud-note">{t("models.cloud.diarizeNote")}</p>}
      {provider && (
        <p class="cloud-note">
          {mode === "api" ? t("models.cloud.apiNote", { provider: provider.label }) : t("models.cloud.localNote", { provider: provider.label })}
        </p>
      )}
    </SettingsGroup>
  );
}
