// The settings window's one store of the speech models: the list the core reports, the current
// model, and which models are downloading, being verified or extracted, with their progress and a
// smoothed speed. Every change a view starts goes through it; the core's model events keep it in
// step. Beside it, how a model is named and described on screen.
import { useEffect, useState } from "preact/hooks";
import { commands, type ModelInfo } from "../generated/bindings.ts";
import { listen } from "../lib/bridge.ts";
import { hasTranslation, t } from "../lib/i18n.ts";
import { notify } from "./notices.tsx";

export type DownloadProgress = { model_id: string; downloaded: number; total: number; percentage: number };
/** Times in milliseconds of the page clock, the speed in MB (1,048,576 bytes) per second. */
export type DownloadStats = { startTime: number; lastUpdate: number; totalDownloaded: number; speed: number };
type ModelError = { model_id: string; error: string };

const megabyte = 1_048_576;
const speedInterval = 500;

export class ModelStore {
  models: ModelInfo[] = [];
  currentModel = "";
  downloadingModels = new Set<string>();
  verifyingModels = new Set<string>();
  extractingModels = new Set<string>();
  downloadProgress = new Map<string, DownloadProgress>();
  downloadStats = new Map<string, DownloadStats>();
  loading = true;
  isRescanning = false;
  initialized = false;

  private listeners = new Set<() => void>();

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private changed() {
    for (const listener of [...this.listeners]) listener();
  }

  // Each change replaces the set, so a view holding the old one sees the difference.
  private mark(set: "downloadingModels" | "verifyingModels" | "extractingModels", id: string, on: boolean) {
    const next = new Set(this[set]);
    if (on) next.add(id);
    else next.delete(id);
    this[set] = next;
  }

  private clearTransfer(id: string) {
    this.mark("downloadingModels", id, false);
    this.mark("verifyingModels", id, false);
    const progress = new Map(this.downloadProgress);
    progress.delete(id);
    this.downloadProgress = progress;
    const stats = new Map(this.downloadStats);
    stats.delete(id);
    this.downloadStats = stats;
  }

  private updateSpeed(progress: DownloadProgress) {
    const now = Date.now();
    const stats = new Map(this.downloadStats);
    const last = stats.get(progress.model_id);
    if (!last) {
      stats.set(progress.model_id, { startTime: now, lastUpdate: now, totalDownloaded: progress.downloaded, speed: 0 });
    } else if (now - last.lastUpdate > speedInterval) {
      const seconds = (now - last.lastUpdate) / 1000;
      const instant = Math.max(0, (progress.downloaded - last.totalDownloaded) / megabyte / seconds);
      const speed = last.speed > 0 ? last.speed * 0.8 + instant * 0.2 : instant;
      stats.set(progress.model_id, { ...last, lastUpdate: now, totalDownloaded: progress.downloaded, speed: Math.max(0, speed) });
    } else return;
    this.downloadStats = stats;
  }

  getModel(id: string): ModelInfo | undefined {
    return this.models.find((m) => m.id === id);
  }
  isDownloading(id: string): boolean {
    return this.downloadingModels.has(id);
  }
  isVerifying(id: string): boolean {
    return this.verifyingModels.has(id);
  }
  isExtracting(id: string): boolean {
    return this.extractingModels.has(id);
  }
  getProgress(id: string): DownloadProgress | undefined {
    return this.downloadProgress.get(id);
  }

  async loadModels() {
    try {
      const answer = await commands.getAvailableModels();
      if (answer.status === "ok") {
        this.models = answer.data;
        // A model this page started stays marked while its progress lasts, even when the list
        // was read before the core began the download.
        const downloading = new Set([...this.downloadingModels].filter((id) => this.downloadProgress.has(id)));
        for (const model of answer.data) if (model.is_downloading) downloading.add(model.id);
        this.downloadingModels = downloading;
      } else console.error("Failed to load models:", answer.error);
    } catch (error) {
      console.error("Failed to load models:", error);
    }
    this.loading = false;
    this.changed();
  }

  async loadCurrentModel() {
    try {
      const answer = await commands.getCurrentModel();
      if (answer.status === "ok") {
        this.currentModel = answer.data;
        this.changed();
      } else console.error("Failed to load current model:", answer.error);
    } catch (error) {
      console.error("Failed to load current model:", error);
    }
  }

  async rescanLocalModels() {
    this.isRescanning = true;
    this.changed();
    try {
      const answer = await commands.rescanLocalModels();
      if (answer.status === "error") console.error("Failed to rescan models:", answer.error);
    } catch (error) {
      console.error("Failed to rescan models:", error);
    }
    this.isRescanning = false;
    this.changed();
  }

  async selectModel(id: string): Promise<boolean> {
    try {
      const answer = await commands.setActiveModel(id);
      if (answer.status === "error") {
        console.error("Failed to select model:", answer.error);
        return false;
      }
      this.currentModel = id;
      this.changed();
      return true;
    } catch (error) {
      console.error("Failed to select model:", error);
      return false;
    }
  }

  async downloadModel(id: string): Promise<boolean> {
    this.mark("downloadingModels", id, true);
    this.downloadProgress = new Map(this.downloadProgress).set(id, { model_id: id, downloaded: 0, total: 0, percentage: 0 });
    this.changed();
    try {
      const answer = await commands.downloadModel(id);
      if (answer.status === "ok") return true;
      console.error("Failed to download model:", answer.error);
    } catch (error) {
      console.error("Failed to download model:", error);
    }
    this.clearTransfer(id);
    this.changed();
    return false;
  }

  async cancelDownload(id: string): Promise<boolean> {
    try {
      const answer = await commands.cancelDownload(id);
      if (answer.status === "error") {
        console.error("Failed to cancel download:", answer.error);
        return false;
      }
    } catch (error) {
      console.error("Failed to cancel download:", error);
      return false;
    }
    this.clearTransfer(id);
    this.changed();
    await this.loadModels();
    return true;
  }

  async deleteModel(id: string): Promise<boolean> {
    try {
      const answer = await commands.deleteModel(id);
      if (answer.status === "error") {
        console.error("Failed to delete model:", answer.error);
        return false;
      }
    } catch (error) {
      console.error("Failed to delete model:", error);
      return false;
    }
    await Promise.all([this.loadModels(), this.loadCurrentModel()]);
    return true;
  }

  private follow<T>(event: string, handle: (payload: T) => void) {
    return listen<T>(event, ({ payload }) => {
      handle(payload);
      this.changed();
    });
  }

  private async subscribeToEvents() {
    const reload = () => void Promise.all([this.loadModels(), this.loadCurrentModel()]);
    const on = this.follow.bind(this);
    await Promise.all([
      on<DownloadProgress>("model-download-progress", (p) => {
        this.downloadProgress = new Map(this.downloadProgress).set(p.model_id, p);
        this.updateSpeed(p);
      }),
      on<string>("model-download-complete", (id) => {
        this.clearTransfer(id);
        void this.loadModels();
      }),
      on<ModelError>("model-download-failed", (p) => {
        this.clearTransfer(p.model_id);
        notify.error(p.error);
      }),
      on<string>("model-verification-started", (id) => this.mark("verifyingModels", id, true)),
      on<string>("model-verification-completed", (id) => this.mark("verifyingModels", id, false)),
      on<string>("model-extraction-started", (id) => this.mark("extractingModels", id, true)),
      on<string>("model-extraction-completed", (id) => {
        this.mark("extractingModels", id, false);
        void this.loadModels();
      }),
      on<ModelError>("model-extraction-failed", (p) => this.mark("extractingModels", p.model_id, false)),
      on<string>("model-download-cancelled", (id) => this.clearTransfer(id)),
      on("model-deleted", reload),
      on("model-state-changed", reload),
      on("models-updated", reload),
    ]);
  }

  /** Reads the list and the current model, then follows the core's model events; once per page. */
  async initialize() {
    if (this.initialized) return;
    this.initialized = true;
    await Promise.all([this.loadModels(), this.loadCurrentModel()]);
    await this.subscribeToEvents();
  }
}

export const modelStore = new ModelStore();

/** The model store; the view renders again whenever it changes. */
export function useModelStore(): ModelStore {
  const [, setVersion] = useState(0);
  useEffect(() => modelStore.subscribe(() => setVersion((v) => v + 1)), []);
  return modelStore;
}

/** The model's translated name, else its catalogue name. */
export function modelDisplayName(model: Pick<ModelInfo, "id" | "name">): string {
  const key = `onboarding.models.${model.id}.name`;
  const translated = hasTranslation(key) ? t(key) : "";
  return translated || model.name;
}

const whisperSizes: Record<string, string> = {
  "whisper-small": "small", "whisper-medium": "medium", "whisper-large-v3-turbo": "turbo", "whisper-large-v3": "large",
};

// The names a description may be filed under: the id, its file name without the extension, that
// name without a quantisation suffix, and the short names of the Whisper sizes.
function descriptionCandidates(id: string): string[] {
  const segment = (id.split("/").pop() ?? id).replace(/\.(gguf|bin|onnx)$/i, "");
  const bare = segment.replace(/[-_.](q\d\w*|f16|f32|bf16|fp16|int8)$/i, "");
  return [...new Set([id, segment, bare, whisperSizes[id] ?? ""].filter((c) => c !== ""))];
}

/** The model's translated description, else its catalogue description. */
export function modelDescription(model: Pick<ModelInfo, "id" | "description" | "is_custom">): string {
  if (model.is_custom) return t("modelSelector.customModelDescription");
  for (const candidate of descriptionCandidates(model.id)) {
    const key = `onboarding.models.${candidate}.description`;
    const translated = hasTranslation(key) ? t(key) : "";
    if (translated) return translated;
  }
  return model.description;
}
