// One speech model as a card: its family, name, badges, description, scores, languages and size,
// with the action its status allows (download, delete, cancel) and the progress of a transfer.
// The Models section and the onboarding's model screen both draw models with it.
import type { ModelInfo } from "../generated/bindings.ts";
import { ENGINE_FAMILIES, EngineGlyph, engineFamily } from "../lib/engineGlyphs.tsx";
import { useTranslation, type Translate } from "../lib/i18n.ts";
import { modelDescription, modelDisplayName } from "./modelStore.ts";
import { languageLabel, uniqueBaseCodes } from "./spokenLanguages.ts";
import { useSettingsStore } from "./store.ts";
import "./models.css";

export type CardStatus = "extracting" | "verifying" | "downloading" | "switching" | "active" | "available" | "downloadable";

/** A model fetched from a plain address, listed only once it is on disk. */
export const isLegacy = (model: ModelInfo) => typeof model.source === "object" && model.source !== null && "Url" in model.source;

/** The size of a model as the page's locale writes it. */
export function sizeText(sizeMb: number, t: Translate, language: string): string {
  if (!Number.isFinite(sizeMb) || sizeMb <= 0) return t("models.card.unknownSize");
  const format = (value: number, digits: number) =>
    value.toLocaleString(language, { minimumFractionDigits: 0, maximumFractionDigits: digits });
  if (sizeMb >= 1024) {
    const gb = sizeMb / 1024;
    return t("models.card.sizeGb", { size: format(gb, gb < 10 ? 1 : 0) });
  }
  return t("models.card.sizeMb", { size: format(sizeMb, sizeMb < 100 ? 1 : 0) });
}

/** The quantisation named at the end of a GGUF file name ("model-Q4_K_M.gguf" gives "Q4_K_M"). */
export function quantisationLabel(filename: string): string | undefined {
  const match = /[.\-_]((?:IQ\d+_\w+)|(?:Q\d+(?:_\w+)?)|F16|BF16|F32)\.gguf$/i.exec(filename);
  return match?.[1].toUpperCase();
}

function LanguageSummary({ model }: { model: ModelInfo }) {
  const { t } = useTranslation();
  const codes = uniqueBaseCodes(model);
  if (codes.length === 0) return null;
  if (codes.length === 1)
    return <span class="model-card-feature" title={t("models.card.oneLanguageTooltip")}>
      {t("models.card.oneLanguage", { language: languageLabel(codes[0]) ?? codes[0] })}
    </span>;
  return <span class="model-card-feature" title={t("models.card.languagesTooltip")}>{t("models.card.languages", { total: codes.length })}</span>;
}

function Score({ label, score }: { label: string; score: number }) {
  return (
    <span class="model-score">
      <span class="model-score-label">{label}</span>
      <span class="model-score-bar" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(score * 100)}>
        <span class="model-score-fill" style={{ width: `${Math.min(100, Math.max(0, score * 100))}%` }} />
      </span>
    </span>
  );
}

const Check = () => (
  <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2"
    stroke-linecap="round" stroke-linejoin="round"><path d="m3.5 8.5 3 3 6-7" /></svg>
);

export function ModelCard({ model, variant = "default", status = "downloadable", disabled = false, onSelect, onDownload, onDelete,
  onCancel, percentage, speed, showRecommended = true }: {
  model: ModelInfo;
  variant?: "default" | "featured";
  status?: CardStatus;
  disabled?: boolean;
  onSelect?: (id: string) => void;
  onDownload?: (id: string) => void;
  onDelete?: (id: string) => void;
  onCancel?: (id: string) => void;
  percentage?: number;
  speed?: number;
  showRecommended?: boolean;
}) {
  const { t, language } = useTranslation();
  const store = useSettingsStore();
  const family = engineFamily(model.id);
  const where = ENGINE_FAMILIES[family].local ? t("models.card.runsHere") : t("models.card.runsRemote");
  const name = modelDisplayName(model);
  const interactive = !disabled && (status === "available" || status === "downloadable");
  const activate = () => {
    if (!interactive) return;
    if (status === "downloadable" && onDownload) onDownload(model.id);
    else onSelect?.(model.id);
  };
  const stop = (e: Event) => e.stopPropagation();
  const quantisation = store.settings?.debug_mode ? quantisationLabel(model.filename) : undefined;
  const size = sizeText(model.size_mb, t, language);
  const scored = model.accuracy_score > 0 || model.speed_score > 0;

  return (
    <div class="model-card" data-model-id={model.id} data-status={status} data-variant={variant}
      data-interactive={interactive ? "" : undefined} data-disabled={disabled ? "" : undefined}
      role={interactive ? "button" : undefined} tabIndex={interactive ? 0 : undefined}
      aria-label={interactive ? name : undefined} aria-disabled={disabled || undefined}
      onClick={activate}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && e.key === "Enter") {
          e.preventDefault();
          activate();
        }
      }}>
      <div class="model-card-head">
        <span class="model-card-family" title={`${ENGINE_FAMILIES[family].label}, ${where}`}><EngineGlyph family={family} size={16} /></span>
        <span class="model-card-name">{name}</span>
        {showRecommended && model.is_recommended && <span class="model-badge" data-kind="recommended">{t("models.card.recommended")}</span>}
        {status === "active" && <span class="model-badge" data-kind="active"><Check />{t("models.card.active")}</span>}
        {model.is_custom && <span class="model-badge">{t("models.card.custom")}</span>}
        {isLegacy(model) && <span class="model-badge">{t("models.card.legacy")}</span>}
        {status === "switching" && <span class="model-badge" data-kind="switching"><span class="spinner" aria-hidden="true" />{t("models.card.switching")}</span>}
      </div>
      <p class="model-card-description">{modelDescription(model)}</p>
      {scored && (
        <div class="model-card-scores">
          <Score label={t("models.card.accuracy")} score={model.accuracy_score} />
          <Score label={t("models.card.speed")} score={model.speed_score} />
        </div>
      )}
      <div class="model-card-foot">
        <LanguageSummary model={model} />
        {model.supports_translation && <span class="model-card-feature" title={t("models.card.translateTooltip")}>{t("models.card.translate")}</span>}
        {model.supports_streaming && <span class="model-card-feature" title={t("models.card.streamingTooltip")}>{t("models.card.streaming")}</span>}
        <span class="model-card-end">
          {status === "downloadable" && onDownload ? (
            <>
              <button type="button" class="model-card-action" disabled={disabled} onClick={(e) => { stop(e); onDownload(model.id); }}>
                {t("models.card.download")}
              </button>
              <span class="model-card-size">{size}</span>
            </>
          ) : (status === "downloadable" || status === "available" || status === "active") && (
            <>
              <span class="model-card-size">{size}</span>
              {quantisation && <span class="model-card-quant">{quantisation}</span>}
            </>
          )}
          {(status === "available" || status === "active") && onDelete && (
            <button type="button" class="model-card-action" data-kind="delete" title={t("models.card.deleteTooltip", { modelName: name })}
              onClick={(e) => { stop(e); onDelete(model.id); }}>
              {t("models.card.delete")}
            </button>
          )}
        </span>
      </div>
      {status === "downloading" && percentage !== undefined && (
        <div class="model-card-progress">
          <span class="download-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(percentage)}>
            <span class="download-bar-fill" style={{ width: `${Math.min(100, Math.max(0, percentage))}%` }} />
          </span>
          <span>{t("models.card.downloading", { percentage: Math.round(percentage) })}</span>
          {(speed ?? 0) > 0 && (
            <span>{t("models.card.speedValue", { speed: speed!.toLocaleString(language, { minimumFractionDigits: 1, maximumFractionDigits: 1 }) })}</span>
          )}
          {onCancel && (
            <button type="button" class="model-card-action" aria-label={t("models.card.cancelDownload")} onClick={(e) => { stop(e); onCancel(model.id); }}>
              {t("models.card.cancel")}
            </button>
          )}
        </div>
      )}
      {(status === "verifying" || status === "extracting") && (
        <div class="model-card-progress">
          <span class="download-bar" data-pulse="" aria-hidden="true"><span class="download-bar-fill" style={{ width: "100%" }} /></span>
          <span>{status === "verifying" ? t("models.card.verifying") : t("models.card.extracting")}</span>
        </div>
      )}
    </div>
  );
}
