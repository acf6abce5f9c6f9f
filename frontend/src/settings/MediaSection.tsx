// The Files section: one file or link transcribed on the page, several through the media queue
// with their transcripts saved beside them, and the folders watched for new files.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  commands, type MediaTools, type MediaTranscriptionProgress, type QueueState, type TimedSegment, type WatchedFolder,
} from "../generated/bindings.ts";
import { listen } from "../lib/bridge.ts";
import { useTranslation, type Translate } from "../lib/i18n.ts";
import { chooseToOpen, chooseToSave, copyText } from "./shellDialogs.ts";
import { useSettingsStore } from "./store.ts";
import { Button } from "./widgets/Button.tsx";
import { Dropdown } from "./widgets/Dropdown.tsx";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";
import { TextInput } from "./widgets/TextInput.tsx";
import { useAvailable } from "./widgets/useAvailable.ts";
import "./media.css";

export type TranscriptFormat = "txt" | "md" | "srt" | "vtt";
const formats: TranscriptFormat[] = ["txt", "md", "srt", "vtt"];
const formatKeys: Record<TranscriptFormat, string> = { txt: "media.formatText", md: "media.formatMarkdown", srt: "media.formatSubtitles", vtt: "media.formatWebVtt" };
const mediaExtensions = ["mp3", "m4a", "aac", "wav", "aiff", "flac", "ogg", "opus", "wma", "mp4", "mov", "m4v", "mkv", "webm", "avi"];
const copiedFor = 1400;

type DragDrop = { type: string; paths?: string[] };

/** The missing programs, yt-dlp first, or none when both are there. */
export function missingTools(tools: MediaTools): string[] {
  return [tools.yt_dlp ? null : "yt-dlp", tools.ffmpeg ? null : "ffmpeg"].filter((n): n is string => n !== null);
}

/** The file name proposed for saving a transcript: the title without its last extension, as .txt. */
export function proposedName(title: string): string {
  const base = title.trim() || "transcript";
  const dot = base.lastIndexOf(".");
  return `${dot > 0 ? base.slice(0, dot) : base}.txt`;
}

/** The progress line of a single transcription. */
export function progressLine(p: MediaTranscriptionProgress, t: Translate): string {
  if (p.stage === "fetching") return t("media.progress.fetching");
  if (p.stage === "reading") return t("media.progress.reading");
  const total = Math.max(p.total, 1);
  return t("media.progress.part", { done: Math.min(p.done + 1, total), total });
}

const StopIcon = () => (
  <svg class="media-icon" viewBox="0 0 16 16" width="12" height="12" aria-hidden="true" fill="currentColor">
    <rect x="3.5" y="3.5" width="9" height="9" rx="1.5" />
  </svg>
);

const FolderIcon = () => (
  <svg class="media-icon" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor"
    stroke-width="1.4" stroke-linejoin="round">
    <path d="M1.75 4.25a1 1 0 0 1 1-1h3.3l1.5 1.5h5.7a1 1 0 0 1 1 1v6.5a1 1 0 0 1-1 1H2.75a1 1 0 0 1-1-1z" />
  </svg>
);

const lastComponent = (path: string) => path.replace(/\/+$/, "").split("/").pop() || path;

function FormatDropdown({ value, onSelect, disabled, label }: { value: string; onSelect: (f: TranscriptFormat) => void; disabled?: boolean; label: string }) {
  const { t } = useTranslation();
  return (
    <Dropdown label={label} disabled={disabled} selected={value}
      options={formats.map((f) => ({ value: f, label: t(formatKeys[f]) }))} onSelect={(v) => onSelect(v as TranscriptFormat)} />
  );
}

function QueueGroup({ queue }: { queue: QueueState }) {
  const { t } = useTranslation();
  const done = queue.jobs.filter((j) => j.state === "done").length;
  const failed = queue.jobs.filter((j) => j.state === "failed");
  const act = async () => {
    try {
      await (queue.running ? commands.stopMediaQueue() : commands.clearMediaQueue());
    } catch (error) {
      console.error(queue.running ? "Failed to stop the queue:" : "Failed to clear the queue:", error);
    }
  };
  const status = t(queue.running ? "media.queue.working" : "media.queue.finished", { done, total: queue.jobs.length });
  return (
    <SettingsGroup title={t("media.queue.group")} data-group="queue"
      action={<Button variant="secondary" size="sm" onClick={() => void act()}>{t(queue.running ? "media.stop" : "media.queue.clear")}</Button>}
      data-warning-source={failed.length ? "media-queue" : undefined}
      data-warning-culprit={failed.length ? "Media transcription" : undefined}
      data-warning-subject={failed.length ? failed.map((j) => j.name).join(" | ") : undefined}
      data-warning-subject-kind={failed.length ? "file" : undefined}>
      <p class="media-queue-status" role="status">
        {status}{failed.length > 0 && ` ${t("media.queue.failedCount", { failed: failed.length })}`}
      </p>
      <ul class="media-queue-list">
        {queue.jobs.map((job) => (
          <li key={job.source} class="media-job" data-state={job.state} tabIndex={0}>
            <span class="media-job-mark" aria-hidden="true">
              {job.state === "running" ? <span class="spinner" /> : job.state === "done" ? "✓" : job.state === "failed" ? "!" : "…"}
            </span>
            <span class="media-job-name" title={job.source} dir="auto">{job.name}</span>
            <span class="media-job-end" dir="auto">
              {job.state === "done" && job.written_to ? lastComponent(job.written_to)
                : job.state === "failed" ? job.error ?? ""
                : job.state === "skipped" ? t("media.queue.skipped") : ""}
            </span>
          </li>
        ))}
      </ul>
    </SettingsGroup>
  );
}

function WatchedFoldersGroup() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const available = useAvailable("update_watched_folders");
  const folders: WatchedFolder[] = store.settings?.watched_folders ?? [];
  const writing = store.isUpdating("watched_folders") || !available;
  const write = (list: WatchedFolder[]) => void store.updateSetting("watched_folders", list);
  const change = (path: string, patch: Partial<WatchedFolder>) => write(folders.map((f) => (f.path === path ? { ...f, ...patch } : f)));
  const add = async () => {
    try {
      const [path] = await chooseToOpen({ directory: true });
      if (path && !folders.some((f) => f.path === path)) write([...folders, { path, format: "txt", enabled: true }]);
    } catch (error) {
      console.error("Failed to choose a folder:", error);
    }
  };
  return (
    <SettingsGroup title={t("media.watched.title")} description={t("media.watched.description")}
      action={<Button variant="secondary" size="sm" class="media-icon-button" disabled={writing} onClick={() => void add()}>
        <FolderIcon />{t("media.watched.add")}
      </Button>}>
      {!available && <p class="media-unavailable">{t("common.notAvailable")}</p>}
      {folders.length === 0 ? (
        <p class="media-empty">{t("media.watched.empty")}</p>
      ) : (
        folders.map((f) => {
          const enabled = f.enabled ?? true;
          const cut = f.path.lastIndexOf("/");
          return (
            <div key={f.path} class="watched-folder" data-enabled={enabled ? "" : undefined}>
              <FolderIcon />
              <div class="watched-folder-label">
                <span class="watched-folder-name" dir="auto">
                  {lastComponent(f.path)}
                  {!enabled && <span class="watched-folder-paused">{t("media.watched.paused")}</span>}
                </span>
                <span class="watched-folder-path" title={f.path}>
                  <span class="watched-folder-head">{f.path.slice(0, cut + 1)}</span>
                  <span class="watched-folder-tail">{f.path.slice(cut + 1)}</span>
                </span>
              </div>
              <FormatDropdown label={t("media.watched.format")} value={f.format ?? "txt"} disabled={writing}
                onSelect={(format) => change(f.path, { format })} />
              <label class="switch" title={t("media.watched.watch")}>
                <input type="checkbox" role="switch" aria-label={t("media.watched.watch")} checked={enabled} disabled={writing}
                  onChange={(e) => change(f.path, { enabled: (e.currentTarget as HTMLInputElement).checked })} />
                <span class="switch-track" aria-hidden="true" />
              </label>
              <button type="button" class="icon-button" title={t("media.watched.remove")} aria-label={t("media.watched.remove")}
                disabled={writing} onClick={() => write(folders.filter((x) => x.path !== f.path))}>
                <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round">
                  <path d="M4 4l8 8M12 4l-8 8" />
                </svg>
              </button>
            </div>
          );
        })
      )}
    </SettingsGroup>
  );
}

export function MediaSection() {
  const { t } = useTranslation();
  const [link, setLink] = useState("");
  const [busy, setBusy] = useState(false);
  const busyNow = useRef(false);
  const [progress, setProgress] = useState<MediaTranscriptionProgress | null>(null);
  const [text, setText] = useState("");
  const [title, setTitle] = useState("");
  const [segments, setSegments] = useState<TimedSegment[]>([]);
  const [failure, setFailure] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const [format, setFormat] = useState<TranscriptFormat>("txt");
  const formatNow = useRef(format);
  formatNow.current = format;
  const [tools, setTools] = useState<MediaTools | null>(null);
  const [queue, setQueue] = useState<QueueState | null>(null);
  const copyTimer = useRef(0);
  const queueAvailable = useAvailable("enqueue_media");

  const transcribe = async (given: string) => {
    const source = given.trim();
    if (!source || busyNow.current) return;
    busyNow.current = true;
    setBusy(true);
    setFailure(null);
    setText("");
    setSegments([]);
    setProgress(null);
    try {
      const answer = await commands.transcribeMedia(source);
      if (answer.status === "ok") {
        setText(answer.data.text);
        setTitle(answer.data.title);
        setSegments(answer.data.segments);
      } else setFailure(answer.error);
    } catch (error) {
      setFailure(error instanceof Error ? error.message : String(error));
    }
    busyNow.current = false;
    setBusy(false);
    setProgress(null);
  };

  const route = async (paths: string[]) => {
    if (paths.length === 0) return;
    if (paths.length === 1) {
      setLink(paths[0]);
      void transcribe(paths[0]);
      return;
    }
    try {
      const answer = await commands.enqueueMedia(paths, formatNow.current);
      if (answer.status === "error") setFailure(answer.error);
    } catch (error) {
      setFailure(error instanceof Error ? error.message : String(error));
    }
  };
  const routeNow = useRef(route);
  routeNow.current = route;

  useEffect(() => {
    commands.getMediaTools().then(setTools, (error) => {
      console.error("Failed to find the media tools:", error);
      setTools({ ffmpeg: null, yt_dlp: null });
    });
    commands.getMediaQueue().then((state) => state && state.jobs.length > 0 && setQueue(state),
      (error) => console.error("Failed to load the media queue:", error));
    const ends = [
      listen<MediaTranscriptionProgress>("media-transcription-progress", ({ payload }) => {
        // A queued or watched file's progress would overwrite the transcript shown here.
        if (!busyNow.current) return;
        setProgress(payload);
        setTitle(payload.title);
        if (payload.text) setText(payload.text);
        if (payload.segments.length > 0) setSegments(payload.segments);
      }),
      listen<{ state: QueueState }>("media-queue-changed", ({ payload }) => setQueue(payload.state)),
      listen<DragDrop>("drag-drop", ({ payload }) => {
        if (payload.type === "over") return setDragOver(true);
        setDragOver(false);
        if (payload.type === "drop") void routeNow.current(payload.paths ?? []);
      }),
    ];
    return () => {
      clearTimeout(copyTimer.current);
      for (const end of ends) void end.then((unlisten) => unlisten());
    };
  }, []);

  const choose = async () => {
    try {
      await route(await chooseToOpen({ multiple: true, filters: [{ name: t("media.filterMedia"), extensions: mediaExtensions }] }));
    } catch (error) {
      console.error("Failed to choose files:", error);
    }
  };
  const cancel = async () => {
    try {
      await commands.cancelMediaTranscription();
    } catch (error) {
      console.error("Failed to stop the transcription:", error);
    }
  };
  const copy = async () => {
    try {
      await copyText(text);
      setCopied(true);
      clearTimeout(copyTimer.current);
      copyTimer.current = window.setTimeout(() => setCopied(false), copiedFor);
    } catch (error) {
      console.error("Copy failed:", error);
    }
  };
  const save = async () => {
    const filters = [{ name: t("media.formatText"), extensions: ["txt"] }, { name: t("media.formatMarkdown"), extensions: ["md"] }];
    if (segments.length > 0) filters.push({ name: t("media.formatSubtitles"), extensions: ["srt"] }, { name: t("media.formatWebVtt"), extensions: ["vtt"] });
    try {
      const path = await chooseToSave({ defaultPath: proposedName(title), filters });
      if (!path) return;
      const answer = await commands.saveTranscript(path, title, text, segments);
      if (answer.status === "error") setFailure(answer.error);
    } catch (error) {
      setFailure(error instanceof Error ? error.message : String(error));
    }
  };

  const missing = tools ? missingTools(tools) : [];
  return (
    <div class="media-section">
      <div class="media-drop" data-drag-over={dragOver ? "" : undefined}>
        <svg class="media-drop-icon" viewBox="0 0 24 24" width="28" height="28" aria-hidden="true" fill="none" stroke="currentColor"
          stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round">
          <path d="M12 15V4M8 8l4-4 4 4M5 14v5h14v-5" />
        </svg>
        <p class="media-drop-text">{t("media.description")}</p>
        <div class="media-drop-row">
          <TextInput class="media-link" value={link} placeholder={t("media.linkPlaceholder")} aria-label={t("media.linkPlaceholder")}
            disabled={busy} onInput={(e) => setLink((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => e.key === "Enter" && void transcribe(link)} />
          {busy ? (
            <Button variant="secondary" class="media-stop" onClick={() => void cancel()}><StopIcon />{t("media.stop")}</Button>
          ) : (
            <Button disabled={!link.trim()} onClick={() => void transcribe(link)}>{t("media.transcribe")}</Button>
          )}
          <Button variant="secondary" disabled={busy} onClick={() => void choose()}>{t("media.chooseFile")}</Button>
        </div>
        <div class="media-format-row">
          <span id="media-format-label">{t("media.formatLabel")}</span>
          <FormatDropdown label={t("media.formatLabel")} value={format} onSelect={setFormat} disabled={!queueAvailable} />
          {!queueAvailable && <span class="media-unavailable">{t("common.notAvailable")}</span>}
        </div>
        {missing.length > 0 && (
          <p class="media-tools-missing" role="note">{t("media.toolsMissing", { tools: missing.join(" + "), install: missing.join(" ") })}</p>
        )}
      </div>
      {queue && queue.jobs.length > 0 && <QueueGroup queue={queue} />}
      <WatchedFoldersGroup />
      {busy && progress && (
        <p class="media-progress" role="status"><span class="spinner" aria-hidden="true" />{progressLine(progress, t)}</p>
      )}
      {failure !== null && (
        <p class="media-failure" role="alert" data-warning-source="media-action" data-warning-culprit={failure}
          data-warning-subject={title} data-warning-subject-kind="file">{t("media.failed", { error: failure })}</p>
      )}
      {text && (
        <section class="media-transcript">
          {title && <h3 class="media-transcript-title" title={title} dir="auto">{title}</h3>}
          <div class="media-transcript-text" dir="auto" tabIndex={0}>{text}</div>
          <div class="media-transcript-actions">
            <Button variant="secondary" size="sm" onClick={() => void copy()}>{t(copied ? "common.copied" : "common.copy")}</Button>
            <Button variant="secondary" size="sm" onClick={() => void save()}>{t("media.saveText")}</Button>
          </div>
          <p class="media-transcript-hint">{t(segments.length > 0 ? "media.saveHint" : "media.saveHintNoTimes")}</p>
        </section>
      )}
    </div>
  );
}
