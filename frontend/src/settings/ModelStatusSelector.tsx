// The model part of the footer: what the current model is doing (ready, loading, a transfer, an
// error) as a dot, a glyph and a line of text, with a picker of the downloaded models above it and
// the progress of every download beside it. A model that finishes downloading becomes the active
// one, unless a recording runs.
import { useEffect, useRef, useState } from "preact/hooks";
import { commands, type ModelInfo } from "../generated/bindings.ts";
import { listen } from "../lib/bridge.ts";
import { EngineGlyph, engineFamily } from "../lib/engineGlyphs.tsx";
import { useTranslation, type Translate } from "../lib/i18n.ts";
import { DownloadProgressDisplay } from "./DownloadProgressDisplay.tsx";
import { modelDescription, modelDisplayName, useModelStore, type ModelStore } from "./modelStore.ts";
import { usePressOutside } from "./widgets/pressOutside.ts";
import "./modelStatus.css";

export type ModelStatus = "ready" | "loading" | "extracting" | "error" | "unloaded" | "none";
type ShownStatus = ModelStatus | "verifying" | "downloading";
type ModelStateEvent = { event_type?: string; model_id?: string; error?: string | null };

const switchDelay = 500;

// The single entry of a set, or undefined when it holds none or several.
const only = (ids: ReadonlySet<string>) => (ids.size === 1 ? [...ids][0] : undefined);

function statusText(t: Translate, store: ModelStore, status: ShownStatus, shown: ModelInfo | undefined, error: string): string {
  const name = (id: string | undefined) => {
    const model = id === undefined ? undefined : store.getModel(id);
    return model ? modelDisplayName(model) : undefined;
  };
  if (status === "verifying") {
    const one = name(only(store.verifyingModels));
    return one ? t("modelSelector.verifying", { modelName: one }) : t("modelSelector.verifyingGeneric");
  }
  if (status === "extracting" && store.extractingModels.size > 0) {
    if (store.extractingModels.size > 1) return t("modelSelector.extractingMultiple", { count: store.extractingModels.size });
    const one = name(only(store.extractingModels));
    return one ? t("modelSelector.extracting", { modelName: one }) : t("modelSelector.extractingGeneric");
  }
  if (status === "downloading") {
    const progress = [...store.downloadProgress.values()];
    if (progress.length > 1) return t("modelSelector.downloadingMultiple", { count: progress.length });
    return t("modelSelector.downloading", { percentage: Math.min(100, Math.max(0, Math.round(progress[0].percentage))) });
  }
  const display = shown ? modelDisplayName(shown) : "";
  switch (status) {
    case "ready":
      return display || t("modelSelector.modelReady");
    case "loading":
      return display ? t("modelSelector.loading", { modelName: display }) : t("modelSelector.loadingGeneric");
    case "extracting":
      return display ? t("modelSelector.extracting", { modelName: display }) : t("modelSelector.extractingGeneric");
    case "error":
      return error || t("modelSelector.modelError");
    case "unloaded":
      return display || t("modelSelector.modelUnloaded");
    default:
      return t("modelSelector.noModelDownloadRequired");
  }
}

export function ModelStatusSelector() {
  const { t } = useTranslation();
  const store = useModelStore();
  const root = useRef<HTMLDivElement>(null);
  const [status, setStatus] = useState<ModelStatus>("unloaded");
  const [error, setError] = useState("");
  const [open, setOpen] = useState(false);
  const [pending, setPending] = useState<string | null>(null);
  usePressOutside(root, open, () => setOpen(false));

  const switchTo = async (id: string, failure: () => void) => {
    setPending(id);
    setOpen(false);
    if (!(await store.selectModel(id))) {
      setPending(null);
      failure();
    }
  };

  useEffect(() => {
    if (!store.currentModel) {
      setStatus("none");
      return;
    }
    let live = true;
    const current = store.currentModel;
    commands
      .getTranscriptionModelStatus()
      .then((answer) => {
        if (live && answer.status === "ok") setStatus(answer.data === current ? "ready" : "unloaded");
      })
      .catch((reason) => {
        console.error("Failed to check model status:", reason);
        if (!live) return;
        setStatus("error");
        setError(t("modelSelector.errors.check"));
      });
    return () => {
      live = false;
    };
  }, [store.currentModel]);

  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const ends = [
      listen<ModelStateEvent>("model-state-changed", ({ payload }) => {
        switch (payload?.event_type) {
          case "loading_started":
            setStatus("loading");
            setError("");
            break;
          case "loading_completed":
            setStatus("ready");
            setError("");
            setPending(null);
            break;
          case "loading_failed":
            setStatus("error");
            setError(payload.error || t("modelSelector.errors.load"));
            setPending(null);
            break;
          case "unloaded":
            setStatus("unloaded");
            break;
        }
      }),
      listen<string>("model-download-complete", ({ payload: id }) => {
        const timer = setTimeout(async () => {
          timers.delete(timer);
          try {
            if (await commands.isRecording()) return;
          } catch (reason) {
            console.error("Failed to check recording state:", reason);
            return;
          }
          await switchTo(id, () => {});
        }, switchDelay);
        timers.add(timer);
      }),
    ];
    return () => {
      for (const timer of timers) clearTimeout(timer);
      for (const end of ends) void end.then((unlisten) => unlisten());
    };
  }, []);

  const shownId = pending ?? store.currentModel;
  const shown = shownId ? store.getModel(shownId) : undefined;
  const shownStatus: ShownStatus =
    store.verifyingModels.size > 0 ? "verifying"
      : store.extractingModels.size > 0 ? "extracting"
        : store.downloadProgress.size > 0 ? "downloading"
          : status;
  const text = statusText(t, store, shownStatus, shown, error);
  const downloaded = store.models.filter((m) => m.is_downloaded);
  const progress = [...store.downloadProgress.values()];
  const single = progress.length === 1;

  const choose = (model: ModelInfo) => {
    setError("");
    void switchTo(model.id, () => {
      setStatus("error");
      setError(t("modelSelector.errors.switch"));
    });
  };

  return (
    <div ref={root} class="model-status" data-open={open ? "" : undefined}>
      <button type="button" class="model-status-button" data-status={shownStatus} aria-haspopup="true" aria-expanded={open}
        title={t("modelSelector.statusTooltip", { status: text })}
        onClick={() => setOpen((o) => !o)}>
        <span class="model-status-dot" aria-hidden="true" />
        {shownId && <EngineGlyph family={engineFamily(shownId)} size={14} />}
        <span class="model-status-text">{text}</span>
        <svg class="model-status-arrow" viewBox="0 0 16 16" width="12" height="12" aria-hidden="true" fill="none" stroke="currentColor"
          stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">
          <path d="M4 10 8 6l4 4" />
        </svg>
      </button>
      {open && (
        <div class="model-picker" role="menu">
          {downloaded.length === 0 && <p class="model-picker-empty">{t("modelSelector.noModelsAvailable")}</p>}
          {downloaded.map((model) => (
            <button key={model.id} type="button" role="menuitemradio" aria-checked={model.id === shownId} class="model-picker-row"
              onClick={() => choose(model)}>
              <EngineGlyph family={engineFamily(model)} size={14} />
              <span class="model-picker-text">
                <span class="model-picker-name">
                  {modelDisplayName(model)}
                  {model.is_custom && <span class="model-picker-tag">{t("modelSelector.custom")}</span>}
                  {model.supports_streaming && <span class="model-picker-tag">{t("modelSelector.streaming")}</span>}
                </span>
                <em class="model-picker-description">{modelDescription(model)}</em>
              </span>
              {model.id === shownId && <span class="model-picker-active">{t("modelSelector.active")}</span>}
            </button>
          ))}
        </div>
      )}
      <DownloadProgressDisplay size="small" showSpeed={single}
        items={progress.map((p) => ({
          id: p.model_id, percentage: p.percentage, speed: store.downloadStats.get(p.model_id)?.speed,
          label: store.getModel(p.model_id) ? modelDisplayName(store.getModel(p.model_id)!) : undefined,
        }))} />
    </div>
  );
}
