// The Models section: where a take is transcribed, then the speech models on this computer,
// searchable and filterable, split into those downloaded and those available to download. A
// delete is asked about first.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { ModelInfo } from "../generated/bindings.ts";
import { invoke } from "../lib/bridge.ts";
import { useTranslation, type Translate } from "../lib/i18n.ts";
import { isLegacy, ModelCard, type CardStatus } from "./ModelCard.tsx";
import { modelStore, useModelStore, type ModelStore } from "./modelStore.ts";
import { filterLanguages, languageLabel, supportsLanguage } from "./spokenLanguages.ts";
import { TranscriptionModeSettings } from "./TranscriptionModeSettings.tsx";
import { usePressOutside } from "./widgets/pressOutside.ts";
import "./models.css";

type Filters = { search: string; streaming: boolean; translation: boolean; language: string };

/** The models the filters leave, in the store's order. */
export function filterModels(models: readonly ModelInfo[], f: Filters): ModelInfo[] {
  const needle = f.search.trim().toLowerCase();
  return models.filter((m) => {
    if (isLegacy(m) && !m.is_downloaded) return false;
    if (f.language !== "all" && !supportsLanguage(m, f.language)) return false;
    if (f.streaming && !m.supports_streaming) return false;
    if (f.translation && !m.supports_translation) return false;
    return !needle || `${m.name} ${m.description}`.toLowerCase().includes(needle);
  });
}

function statusOf(store: ModelStore, model: ModelInfo, switching: string | null): CardStatus {
  if (store.isExtracting(model.id)) return "extracting";
  if (store.isVerifying(model.id)) return "verifying";
  if (store.isDownloading(model.id)) return "downloading";
  if (switching === model.id) return "switching";
  if (model.is_downloaded) return model.id === store.currentModel ? "active" : "available";
  return "downloadable";
}

/** Asks through the shell's yes/no dialog, then deletes on yes. */
async function confirmDelete(id: string, t: Translate) {
  const name = modelStore.getModel(id)?.name ?? id;
  const message = id === modelStore.currentModel
    ? t("models.delete.activeMessage", { modelName: name })
    : t("models.delete.message", { modelName: name });
  try {
    const yes = await invoke("shell:dialog_ask", { title: t("models.delete.title"), message, kind: "warning" });
    if (yes === true) await modelStore.deleteModel(id);
  } catch (error) {
    console.error("Failed to delete model:", error);
  }
}

function LanguageFilter({ value, onChange }: { value: string; onChange: (code: string) => void }) {
  const { t } = useTranslation();
  const root = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const close = () => {
    setOpen(false);
    setQuery("");
  };
  usePressOutside(root, open, close);
  useLayoutEffect(() => {
    if (open) search.current?.focus();
  }, [open]);
  const needle = query.trim().toLowerCase();
  const shown = filterLanguages.filter((l) => l.label.toLowerCase().includes(needle));
  const choose = (code: string) => {
    onChange(code);
    close();
    button.current?.focus();
  };
  return (
    <div ref={root} class="language-filter">
      <button ref={button} type="button" class="models-filter" data-on={value !== "all" ? "" : undefined} aria-haspopup="listbox"
        aria-expanded={open} onClick={() => (open ? close() : setOpen(true))}>
        {value === "all" ? t("models.filters.allLanguages") : languageLabel(value) ?? value}
      </button>
      {open && (
        <div class="language-filter-popup">
          <input ref={search} type="text" class="text-input" data-variant="compact" value={query}
            placeholder={t("models.filters.searchLanguages")} aria-label={t("models.filters.searchLanguages")}
            onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && shown.length > 0) {
                e.preventDefault();
                choose(shown[0].code);
              } else if (e.key === "Escape") {
                e.preventDefault();
                close();
                button.current?.focus();
              }
            }} />
          <div class="language-filter-list" role="listbox" aria-label={t("models.filters.language")}>
            <button type="button" role="option" aria-selected={value === "all"} class="language-filter-option" onClick={() => choose("all")}>
              {t("models.filters.allLanguages")}
            </button>
            {shown.map((l) => (
              <button key={l.code} type="button" role="option" aria-selected={value === l.code} class="language-filter-option"
                onClick={() => choose(l.code)}>
                {l.label}
              </button>
            ))}
            {shown.length === 0 && <p class="language-filter-empty">{t("models.filters.noLanguages")}</p>}
          </div>
        </div>
      )}
    </div>
  );
}

const icon = (d: string[]) => (
  <svg viewBox="0 0 16 16" width="15" height="15" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.5"
    stroke-linecap="round" stroke-linejoin="round">{d.map((p) => <path key={p} d={p} />)}</svg>
);

export function ModelsSection() {
  const { t } = useTranslation();
  const store = useModelStore();
  const [search, setSearch] = useState("");
  const [streaming, setStreaming] = useState(false);
  const [translation, setTranslation] = useState(false);
  const [language, setLanguage] = useState("all");
  const [switching, setSwitching] = useState<string | null>(null);

  const select = async (id: string) => {
    setSwitching(id);
    await store.selectModel(id);
    setSwitching(null);
  };
  const card = (model: ModelInfo, showRecommended: boolean) => {
    const progress = store.getProgress(model.id);
    return (
      <ModelCard key={model.id} model={model} status={statusOf(store, model, switching)} showRecommended={showRecommended}
        percentage={progress?.percentage} speed={store.downloadStats.get(model.id)?.speed}
        onSelect={(id) => void select(id)} onDownload={(id) => void store.downloadModel(id)}
        onDelete={(id) => void confirmDelete(id, t)} onCancel={(id) => void store.cancelDownload(id)} />
    );
  };

  const shown = filterModels(store.models, { search, streaming, translation, language });
  const isHere = (m: ModelInfo) => m.is_custom || m.is_downloaded || store.isDownloading(m.id) || store.isExtracting(m.id);
  const here = shown.filter(isHere);
  const downloaded = [
    ...here.filter((m) => m.id === store.currentModel),
    ...here.filter((m) => m.id !== store.currentModel && !m.is_custom),
    ...here.filter((m) => m.id !== store.currentModel && m.is_custom),
  ];
  const available = shown.filter((m) => !isHere(m));

  return (
    <div class="models-section">
      {store.loading ? <div class="models-loading"><span class="spinner" role="status" aria-label={t("models.loading")} /></div> : (
        <>
          <p class="section-description">{t("models.description")}</p>
          <TranscriptionModeSettings />
          <div class="models-toolbar">
            <input type="search" class="text-input models-search" value={search} placeholder={t("models.search")}
              aria-label={t("models.search")} onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)} />
            <button type="button" class="models-filter" data-icon="" disabled={store.isRescanning} data-spinning={store.isRescanning ? "" : undefined}
              title={t("models.rescan")} aria-label={t("models.rescan")} onClick={() => void store.rescanLocalModels()}>
              {icon(["M13.2 6.4A5.4 5.4 0 0 0 3 6", "M2.8 9.6A5.4 5.4 0 0 0 13 10", "M13.4 2.8v3.6H9.8", "M2.6 13.2V9.6h3.6"])}
            </button>
            <span class="models-toolbar-rule" aria-hidden="true" />
            <button type="button" class="models-filter" aria-pressed={streaming} data-on={streaming ? "" : undefined}
              title={t("models.filters.streamingTooltip")} onClick={() => setStreaming((on) => !on)}>
              {t("models.card.streaming")}
            </button>
            <button type="button" class="models-filter" aria-pressed={translation} data-on={translation ? "" : undefined}
              title={t("models.filters.translationTooltip")} onClick={() => setTranslation((on) => !on)}>
              {t("models.card.translate")}
            </button>
            <LanguageFilter value={language} onChange={setLanguage} />
          </div>
          <section class="models-group" data-models-group="downloaded">
            <h2 class="models-group-title">{t("models.downloaded")}</h2>
            {downloaded.map((m) => card(m, false))}
          </section>
          {available.length > 0 && (
            <section class="models-group" data-models-group="available">
              <h2 class="models-group-title">{t("models.available")}</h2>
              {available.map((m) => card(m, true))}
            </section>
          )}
          {shown.length === 0 && <p class="models-empty">{t("models.noMatch")}</p>}
        </>
      )}
    </div>
  );
}
