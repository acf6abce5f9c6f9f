// The History section: every saved take, newest first, thirty at a time as the list scrolls, with
// its date, application, pace, text and recording, and the actions copy, keep, re-transcribe and
// delete. New and re-transcribed takes arrive as events.
import { useEffect, useRef, useState } from "preact/hooks";
import { commands, type HistoryEntry, type HistoryUpdatePayload } from "../generated/bindings.ts";
import { listen } from "../lib/bridge.ts";
import { useTranslation } from "../lib/i18n.ts";
import { AudioPlayer } from "./AudioPlayer.tsx";
import { notify } from "./notices.tsx";
import { copyText } from "./shellDialogs.ts";
import { Button } from "./widgets/Button.tsx";
import "./history.css";

const pageSize = 30;
const copiedFor = 2000;
const unspacedScripts = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\u0e00-\u0e7f]/;

/** Words a minute, or null when the take is too short, has too few words or a script without spaces. */
export function speakingPace(text: string, durationMs: number | null | undefined): number | null {
  if (durationMs === null || durationMs === undefined || durationMs < 5000) return null;
  if (unspacedScripts.test(text)) return null;
  const words = text.split(/\s+/).filter((w) => /[\p{L}\p{N}]/u.test(w)).length;
  if (words < 5) return null;
  return Math.round(words / (durationMs / 60000));
}

function takeDate(timestamp: number, language: string): string {
  const date = new Date(timestamp * 1000);
  if (Number.isNaN(date.getTime())) return String(timestamp);
  try {
    return date.toLocaleString(language || undefined, { dateStyle: "long", timeStyle: "short" });
  } catch {
    return date.toLocaleString(undefined, { dateStyle: "long", timeStyle: "short" });
  }
}

function Icon({ d, spin }: { d: string[]; spin?: boolean }) {
  return (
    <svg viewBox="0 0 16 16" width="15" height="15" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.5"
      stroke-linecap="round" stroke-linejoin="round" class={spin ? "history-spin" : undefined}>
      {d.map((p) => <path key={p} d={p} />)}
    </svg>
  );
}

const icons = {
  copy: ["M5.5 5.5h7v7h-7z", "M10.5 5.5v-2h-7v7h2"],
  check: ["M3.5 8.5l3 3 6-7"],
  keep: ["M4.5 2.5h7v11l-3.5-2.5-3.5 2.5z"],
  retry: ["M3 8a5 5 0 1 0 1.5-3.6", "M3 2.5v2.5h2.5"],
  trash: ["M3 4.5h10", "M6.5 4.5v-2h3v2", "M4.5 4.5l.6 9h5.8l.6-9"],
};

function HistoryEntryRow({ entry, onKeep, onDelete }: {
  entry: HistoryEntry;
  onKeep: (entry: HistoryEntry) => void;
  onDelete: (entry: HistoryEntry) => void;
}) {
  const { t, language } = useTranslation();
  const [copied, setCopied] = useState(false);
  const [retrying, setRetrying] = useState(false);
  const timer = useRef<number>(0);
  useEffect(() => () => clearTimeout(timer.current), []);
  const text = entry.transcription_text ?? "";
  const pace = speakingPace(text, entry.duration_ms);

  const copy = async () => {
    try {
      await copyText(text);
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setCopied(false), copiedFor);
    } catch (error) {
      console.error("Failed to copy the transcription:", error);
    }
  };
  const retry = async () => {
    setRetrying(true);
    try {
      const answer = await commands.retryHistoryEntryTranscription(entry.id);
      if (answer.status !== "ok") notify.error(t("history.retryFailed"));
    } catch (error) {
      console.error("Failed to re-transcribe:", error);
      notify.error(t("history.retryFailed"));
    }
    setRetrying(false);
  };

  const keepLabel = entry.saved ? t("history.unsave") : t("history.save");
  return (
    <li class="history-row" data-id={entry.id}>
      <div class="history-row-head">
        <p class="history-meta">
          <span>{takeDate(entry.timestamp, language)}</span>
          {entry.target_app_name && <span dir="auto">{t("history.inApp", { app: entry.target_app_name })}</span>}
          {pace !== null && <span data-part="pace">{t("history.pace", { count: pace })}</span>}
        </p>
        <div class="history-actions">
          <button type="button" class="icon-button" title={t("history.copy")} aria-label={t("history.copy")}
            disabled={text.length === 0 || retrying} data-action="copy" data-copied={copied ? "" : undefined} onClick={() => void copy()}>
            <Icon d={copied ? icons.check : icons.copy} />
          </button>
          <button type="button" class="icon-button" title={keepLabel} aria-label={keepLabel} aria-pressed={entry.saved}
            disabled={retrying} data-action="keep" data-saved={entry.saved ? "" : undefined} onClick={() => onKeep(entry)}>
            <Icon d={icons.keep} />
          </button>
          <button type="button" class="icon-button" title={t("history.retry")} aria-label={t("history.retry")}
            disabled={retrying} data-action="retry" onClick={() => void retry()}>
            <Icon d={icons.retry} spin={retrying} />
          </button>
          <button type="button" class="icon-button" data-tone="error" title={t("history.delete")} aria-label={t("history.delete")}
            disabled={retrying} data-action="delete" onClick={() => onDelete(entry)}>
            <Icon d={icons.trash} />
          </button>
        </div>
      </div>
      {retrying ? (
        <p class="history-text" data-state="retrying">{t("history.transcribing")}</p>
      ) : text.trim() ? (
        <p class="history-text" dir="auto">{text}</p>
      ) : (
        <p class="history-text" data-state="empty">{t(entry.cancelled ? "history.cancelledEmpty" : "history.failed")}</p>
      )}
      {entry.cancelled && text.trim() && !retrying && <p class="history-note">{t("history.cancelledNotPasted")}</p>}
      <AudioPlayer fileName={entry.file_name} durationMs={entry.duration_ms} />
    </li>
  );
}

export function HistorySection() {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [firstLoad, setFirstLoad] = useState(true);
  const loading = useRef(false);
  const shown = useRef<HistoryEntry[]>([]);
  shown.current = entries;
  const sentinel = useRef<HTMLDivElement>(null);

  const fetchPage = async (cursor: number | null) => {
    const answer = await commands.getHistoryEntries(cursor, pageSize);
    if (answer.status !== "ok") throw new Error(answer.error);
    return answer.data;
  };
  const loadAll = async () => {
    loading.current = true;
    setFirstLoad(true);
    try {
      const page = await fetchPage(null);
      setEntries(page.entries);
      setHasMore(page.has_more);
    } catch (error) {
      console.error("Failed to load history entries:", error);
    }
    loading.current = false;
    setFirstLoad(false);
  };
  const loadMore = async () => {
    if (loading.current) return;
    const last = shown.current[shown.current.length - 1];
    if (!last) return;
    loading.current = true;
    try {
      const page = await fetchPage(last.id);
      setEntries((list) => [...list, ...page.entries]);
      setHasMore(page.has_more);
    } catch (error) {
      console.error("Failed to load more history entries:", error);
    }
    loading.current = false;
  };

  useEffect(() => {
    void loadAll();
    const end = listen<HistoryUpdatePayload>("history-update-payload", ({ payload }) => {
      if (payload.action === "added") setEntries((list) => [payload.entry, ...list]);
      else if (payload.action === "updated") setEntries((list) => list.map((e) => (e.id === payload.entry.id ? payload.entry : e)));
    });
    return () => void end.then((unlisten) => unlisten());
  }, []);

  useEffect(() => {
    if (firstLoad || !hasMore || !sentinel.current) return;
    const observer = new IntersectionObserver((seen) => {
      if (seen.some((s) => s.isIntersecting)) void loadMore();
    });
    observer.observe(sentinel.current);
    return () => observer.disconnect();
  }, [firstLoad, hasMore, entries.length]);

  const keep = async (entry: HistoryEntry) => {
    const flip = (saved: boolean) => setEntries((list) => list.map((e) => (e.id === entry.id ? { ...e, saved } : e)));
    flip(!entry.saved);
    try {
      const answer = await commands.toggleHistoryEntrySaved(entry.id);
      if (answer.status !== "ok") flip(entry.saved);
    } catch (error) {
      console.error("Failed to toggle saved status:", error);
      flip(entry.saved);
    }
  };
  const remove = async (entry: HistoryEntry) => {
    setEntries((list) => list.filter((e) => e.id !== entry.id));
    let ok = false;
    try {
      ok = (await commands.deleteHistoryEntry(entry.id)).status === "ok";
    } catch (error) {
      console.error("Failed to delete history entry:", error);
    }
    if (!ok) {
      notify.error(t("history.deleteFailed"));
      await loadAll();
    }
  };
  const openFolder = async () => {
    try {
      const answer = await commands.openRecordingsFolder();
      if (answer.status === "error") console.error("Failed to open recordings folder:", answer.error);
    } catch (error) {
      console.error("Failed to open recordings folder:", error);
    }
  };

  return (
    <div class="history-section">
      <div class="history-head">
        <Button variant="secondary" size="sm" onClick={() => void openFolder()}>{t("history.openFolder")}</Button>
      </div>
      <div class="history-list-frame">
        {firstLoad ? (
          <p class="history-empty" role="status">{t("history.loading")}</p>
        ) : entries.length === 0 ? (
          <p class="history-empty">{t("history.empty")}</p>
        ) : (
          <>
            <ul class="history-list">
              {entries.map((e) => <HistoryEntryRow key={e.id} entry={e} onKeep={(x) => void keep(x)} onDelete={(x) => void remove(x)} />)}
            </ul>
            <div ref={sentinel} class="history-sentinel" aria-hidden="true" />
          </>
        )}
      </div>
    </div>
  );
}
