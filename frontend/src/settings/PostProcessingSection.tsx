// The Formatting section: the formatting shortcut, the language-model provider with its address,
// key and model, the prompt library and the per-application rules.
import { useEffect, useState } from "preact/hooks";
import { commands, type LLMPrompt, type PostProcessProvider } from "../generated/bindings.ts";
import { useTranslation } from "../lib/i18n.ts";
import { AppRules } from "./AppRules.tsx";
import { setterOf } from "./setters.ts";
import { ShortcutInput } from "./ShortcutInput.tsx";
import { useSettingsStore, type SettingsStore } from "./store.ts";
import { Button } from "./widgets/Button.tsx";
import { Dropdown } from "./widgets/Dropdown.tsx";
import { Select } from "./widgets/Select.tsx";
import { SettingRow } from "./widgets/SettingRow.tsx";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";
import { TextInput, Textarea } from "./widgets/TextInput.tsx";
import { ToggleSwitch } from "./widgets/ToggleSwitch.tsx";
import { useAvailable } from "./widgets/useAvailable.ts";
import "./postprocessing.css";

const onDevice = "apple_intelligence";

/** The model names offered: the fetched ones trimmed, without blanks or repeats, then the stored one. */
export function modelChoices(fetched: readonly string[], stored: string): string[] {
  const names: string[] = [];
  for (const name of [...fetched, stored]) {
    const trimmed = name.trim();
    if (trimmed && !names.includes(trimmed)) names.push(trimmed);
  }
  return names;
}

function currentProvider(store: SettingsStore): PostProcessProvider | null {
  const providers = store.settings?.post_process_providers ?? [];
  const id = store.settings?.post_process_provider_id || providers[0]?.id || "openai";
  return providers.find((p) => p.id === id) ?? providers[0] ?? null;
}

function Refusal({ text }: { text: string | null }) {
  return text ? <p class="pp-refusal" role="alert">{text}</p> : null;
}

// A field that keeps its own text, reset when the stored value changes, and hands over what it
// holds on leaving; a refused text stays to be mended, marked with the core's words under it.
function UrlField({ stored, onLeave, ...attributes }: {
  stored: string;
  onLeave: (text: string) => Promise<string | null>;
  placeholder: string;
  label: string;
  disabled: boolean;
}) {
  const [text, setText] = useState(stored);
  const [refusal, setRefusal] = useState<string | null>(null);
  useEffect(() => {
    setText(stored);
    setRefusal(null);
  }, [stored]);
  return (
    <div class="pp-field-stack">
      <TextInput value={text} placeholder={attributes.placeholder} aria-label={attributes.label} disabled={attributes.disabled}
        spellcheck={false} aria-invalid={refusal !== null || undefined} onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
        onBlur={async (e) => setRefusal(await onLeave((e.currentTarget as HTMLInputElement).value))} />
      <Refusal text={refusal} />
    </div>
  );
}

// The page never holds a stored key: the core sends a mask for a set one, so the field starts
// empty and says whether a key is set. Only a key the user typed is written; leaving the field
// untouched or emptied keeps the stored one.
function KeyField({ providerId, isSet, disabled }: { providerId: string; isSet: boolean; disabled: boolean }) {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const [text, setText] = useState("");
  const [refusal, setRefusal] = useState<string | null>(null);
  const leave = async (typedText: string) => {
    const typed = typedText.trim();
    if (!typed) {
      setText("");
      return;
    }
    const refused = await store.updatePostProcessApiKey(providerId, typed);
    setRefusal(refused);
    if (refused === null) setText("");
  };
  return (
    <div class="pp-field-stack">
      <TextInput type="password" value={text} disabled={disabled} autocomplete="off" spellcheck={false}
        aria-label={t("postprocessing.api.apiKey")} aria-invalid={refusal !== null || undefined}
        placeholder={isSet ? t("postprocessing.api.keyReplace") : "sk-proj-…"}
        onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)} onBlur={(e) => void leave((e.currentTarget as HTMLInputElement).value)} />
      <p class="pp-key-state" data-key-set={isSet ? "" : undefined}>
        {t(isSet ? "postprocessing.api.keySet" : "postprocessing.api.keyNotSet")}
      </p>
      <Refusal text={refusal} />
    </div>
  );
}

function ApiSettings() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const [unavailable, setUnavailable] = useState(false);
  const [modelRefusal, setModelRefusal] = useState<{ provider: string; text: string } | null>(null);
  const can = {
    provider: useAvailable("set_post_process_provider"),
    url: useAvailable("change_post_process_base_url_setting"),
    key: useAvailable("change_post_process_api_key_setting"),
    model: useAvailable("change_post_process_model_setting"),
  };
  const provider = currentProvider(store);
  const providers = store.settings?.post_process_providers ?? [];
  const id = provider?.id ?? "";
  // A stored on-device provider says at once whether it can run here (on Linux it cannot), not
  // only after it is chosen again.
  useEffect(() => {
    if (id !== onDevice) return;
    let live = true;
    commands.checkAppleIntelligenceAvailable().then((yes) => live && !yes && setUnavailable(true),
      (error) => console.error("Failed to check the on-device model:", error));
    return () => {
      live = false;
    };
  }, [id]);
  if (!provider) return null;
  const keySet = Boolean(store.settings?.post_process_api_keys?.[id]);
  const model = store.settings?.post_process_models?.[id] ?? "";
  const fetching = store.isUpdating(`post_process_models_fetch:${id}`);
  const needsKey = provider.requires_api_key !== false;

  const fetchModels = (p: PostProcessProvider, storedKey: string) => {
    if (p.id === onDevice) return;
    if (p.id === "custom" ? p.base_url.trim() : storedKey.trim()) void store.fetchPostProcessModels(p.id);
  };
  const choose = async (value: string) => {
    setUnavailable(false);
    if (value === id) return;
    if (value === onDevice) {
      try {
        if (!(await commands.checkAppleIntelligenceAvailable())) setUnavailable(true);
      } catch (error) {
        console.error("Failed to check the on-device model:", error);
        setUnavailable(true);
      }
    }
    await store.setPostProcessProvider(value);
    const chosen = providers.find((p) => p.id === value);
    if (chosen) fetchModels(chosen, store.settings?.post_process_api_keys?.[value] ?? "");
  };
  const writeModel = async (value: string) => {
    const refused = await store.updatePostProcessModel(id, value);
    setModelRefusal(refused === null ? null : { provider: id, text: refused });
  };
  const choices = modelChoices(store.postProcessModelOptions[id] ?? [], model);
  const failed = store.postProcessModelFetchFailed[id] && !fetching;

  return (
    <SettingsGroup title={t("postprocessing.api.title")}>
      <SettingRow grouped title={t("postprocessing.api.provider")} description={t("postprocessing.api.providerTip")} command="set_post_process_provider">
        <div class="pp-control">
          <Dropdown label={t("postprocessing.api.provider")} selected={id} disabled={!can.provider || store.isUpdating("post_process_provider_id")}
            options={providers.map((p) => ({ value: p.id, label: p.label }))} onSelect={(v) => void choose(v)} />
        </div>
      </SettingRow>
      {id === onDevice ? (
        unavailable && (
          <p class="pp-box" role="alert" data-warning-source="apple-intelligence" data-warning-culprit="Linux"
            data-warning-subject="Apple Intelligence" data-warning-subject-kind="provider">{t("postprocessing.api.onDeviceUnavailable")}</p>
        )
      ) : (
        <>
          {provider.allow_base_url_edit && (
            <SettingRow grouped title={t("postprocessing.api.baseUrl")} description={t("postprocessing.api.baseUrlTip")}
              command="change_post_process_base_url_setting">
              <div class="pp-control">
                <UrlField key={id} stored={provider.base_url} label={t("postprocessing.api.baseUrl")} placeholder="https://api.openai.com/v1"
                  disabled={!can.url || store.isUpdating(`post_process_base_url:${id}`)}
                  onLeave={async (text) => {
                    const url = text.trim();
                    if (id !== "custom" || !url || url === provider.base_url) return null;
                    return store.updatePostProcessBaseUrl(id, url);
                  }} />
              </div>
            </SettingRow>
          )}
          {needsKey ? (
            <SettingRow grouped title={t("postprocessing.api.apiKey")} description={t("postprocessing.api.apiKeyTip")}
              command="change_post_process_api_key_setting">
              <div class="pp-control">
                <KeyField key={id} providerId={id} isSet={keySet} disabled={!can.key || store.isUpdating(`post_process_api_key:${id}`)} />
              </div>
            </SettingRow>
          ) : (
            <p class="pp-hint">{t("postprocessing.api.localHint")}</p>
          )}
          <SettingRow grouped title={t("postprocessing.api.model")} command="change_post_process_model_setting"
            description={t(id === "custom" ? "postprocessing.api.modelTipCustom" : "postprocessing.api.modelTip")}>
            <div class="pp-field-stack">
              <div class="pp-control">
                <Select value={model.trim() || null} label={t("postprocessing.api.model")} loading={fetching}
                  disabled={!can.model || store.isUpdating(`post_process_model:${id}`)}
                  placeholder={t(choices.length ? "postprocessing.api.modelSearch" : "postprocessing.api.modelType")}
                  options={choices.map((name) => ({ value: name, label: name }))}
                  createLabel={(text) => t("postprocessing.api.useTyped", { model: text })}
                  onCreate={(text) => text.trim() && void writeModel(text.trim())}
                  onChange={(value) => void writeModel((value ?? "").trim())} />
                <button type="button" class="icon-button" aria-label={t("postprocessing.api.refresh")} title={t("postprocessing.api.refresh")}
                  disabled={fetching} onClick={() => void store.fetchPostProcessModels(id)}>
                  <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.5"
                    stroke-linecap="round" class={fetching ? "history-spin" : undefined}>
                    <path d="M13 8a5 5 0 1 1-1.5-3.6" />
                    <path d="M13 2.5v2.5h-2.5" />
                  </svg>
                </button>
              </div>
              <Refusal text={modelRefusal?.provider === id ? modelRefusal.text : null} />
            </div>
          </SettingRow>
          {failed && (
            <p class="pp-status" role="status">
              {needsKey ? t("postprocessing.api.fetchFailed") : t("postprocessing.api.unreachable", { provider: provider.label, url: provider.base_url })}
            </p>
          )}
        </>
      )}
    </SettingsGroup>
  );
}

function Prompts() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const prompts: LLMPrompt[] = store.settings?.post_process_prompts ?? [];
  const selectedId = store.settings?.post_process_selected_prompt_id ?? null;
  const selected = prompts.find((p) => p.id === selectedId) ?? null;
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const [text, setText] = useState("");
  useEffect(() => {
    if (creating) return;
    setName(selected?.name ?? "");
    setText(selected?.prompt ?? "");
  }, [creating, selectedId, selected?.name, selected?.prompt]);

  const filled = name.trim() !== "" && text.trim() !== "";
  const changed = selected !== null && (name.trim() !== selected.name || text.trim() !== selected.prompt.trim());
  const create = async () => {
    try {
      const answer = await commands.addPostProcessPrompt(name.trim(), text.trim());
      if (answer.status !== "ok") return;
      await store.refreshSettings();
      await store.updateSetting("post_process_selected_prompt_id", answer.data.id);
      setCreating(false);
    } catch (error) {
      console.error("Failed to create prompt:", error);
    }
  };
  const update = async () => {
    if (!selected) return;
    try {
      await commands.updatePostProcessPrompt(selected.id, name.trim(), text.trim());
      await store.refreshSettings();
    } catch (error) {
      console.error("Failed to update prompt:", error);
    }
  };
  const remove = async () => {
    if (!selected) return;
    try {
      await commands.deletePostProcessPrompt(selected.id);
      await store.refreshSettings();
      setCreating(false);
    } catch (error) {
      console.error("Failed to delete prompt:", error);
    }
  };
  const fields = (
    <>
      <label class="pp-field">
        <span>{t("postprocessing.prompts.label")}</span>
        <TextInput value={name} placeholder={t("postprocessing.prompts.labelPlaceholder")} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <label class="pp-field">
        <span>{t("postprocessing.prompts.instructions")}</span>
        <Textarea class="pp-prompt-text" value={text} placeholder={t("postprocessing.prompts.instructionsPlaceholder")}
          onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)} />
      </label>
      <p class="pp-hint">{t("postprocessing.prompts.tipBefore")}<code>{"${output}"}</code>{t("postprocessing.prompts.tipAfter")}</p>
    </>
  );
  return (
    <SettingRow grouped layout="stacked" title={t("postprocessing.prompts.selected")} description={t("postprocessing.prompts.selectedTip")}
      command="add_post_process_prompt">
      <div class="pp-prompts">
        <div class="pp-control">
          <Dropdown label={t("postprocessing.prompts.selected")} selected={selectedId}
            placeholder={t(prompts.length ? "postprocessing.prompts.select" : "postprocessing.prompts.none")}
            disabled={creating || store.isUpdating("post_process_selected_prompt_id")}
            options={prompts.map((p) => ({ value: p.id, label: p.name }))}
            onSelect={(id) => {
              setCreating(false);
              void store.updateSetting("post_process_selected_prompt_id", id);
            }} />
          <Button variant="secondary" size="sm" disabled={creating} onClick={() => {
            setCreating(true);
            setName("");
            setText("");
          }}>{t("postprocessing.prompts.create")}</Button>
        </div>
        {creating ? (
          <>
            {fields}
            <div class="pp-buttons">
              <Button size="sm" disabled={!filled} onClick={() => void create()}>{t("postprocessing.prompts.createButton")}</Button>
              <Button variant="secondary" size="sm" onClick={() => setCreating(false)}>{t("postprocessing.prompts.cancel")}</Button>
            </div>
          </>
        ) : selected ? (
          <>
            {fields}
            <div class="pp-buttons">
              <Button size="sm" disabled={!filled || !changed} onClick={() => void update()}>{t("postprocessing.prompts.update")}</Button>
              <Button variant="danger-ghost" size="sm" disabled={prompts.length <= 1} onClick={() => void remove()}>
                {t("postprocessing.prompts.delete")}
              </Button>
            </div>
          </>
        ) : (
          <p class="pp-box">{t(prompts.length ? "postprocessing.prompts.pickOne" : "postprocessing.prompts.createFirst")}</p>
        )}
      </div>
    </SettingRow>
  );
}

export function PostProcessingSection() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  return (
    <div class="pp-section">
      <SettingsGroup title={t("postprocessing.hotkey")}>
        <ShortcutInput bindingId="transcribe_with_post_process" grouped />
      </SettingsGroup>
      <ApiSettings />
      <SettingsGroup title={t("postprocessing.prompts.title")}>
        <ToggleSwitch grouped label={t("postprocessing.fieldContext")} description={t("postprocessing.fieldContextTip")}
          command={setterOf("post_process_field_context")} checked={store.settings?.post_process_field_context ?? false}
          updating={store.isUpdating("post_process_field_context")}
          onChange={(on) => void store.updateSetting("post_process_field_context", on)} />
        <Prompts />
      </SettingsGroup>
      <SettingsGroup title={t("appRules.group")}>
        <AppRules />
      </SettingsGroup>
    </div>
  );
}
