// The notice area of the settings window: short messages in the bottom end corner, at most three
// at once with the newest on top, each gone after its lifetime or when closed.
import { useEffect, useState } from "preact/hooks";
import { useTranslation } from "../lib/i18n.ts";

export type NoticeType = "error" | "success" | "info" | "warning";
export type NoticeOptions = {
  description?: string;
  /** Milliseconds on screen; 4000 unless given. */
  duration?: number;
  action?: { label: string; onClick: () => void };
};
type Notice = NoticeOptions & { id: number; type: NoticeType; title: string };

const defaultDuration = 4000;
const shownAtOnce = 3;

let notices: Notice[] = [];
let nextId = 1;
const listeners = new Set<() => void>();

function changed() {
  for (const listener of [...listeners]) listener();
}

function dismiss(id: number) {
  const before = notices.length;
  notices = notices.filter((n) => n.id !== id);
  if (notices.length !== before) changed();
}

function show(type: NoticeType, title: string, options: NoticeOptions = {}) {
  const notice = { ...options, id: nextId++, type, title };
  notices = [...notices, notice];
  setTimeout(() => dismiss(notice.id), options.duration ?? defaultDuration);
  changed();
}

export const notify = {
  error: (title: string, options?: NoticeOptions) => show("error", title, options),
  success: (title: string, options?: NoticeOptions) => show("success", title, options),
  info: (title: string, options?: NoticeOptions) => show("info", title, options),
  warning: (title: string, options?: NoticeOptions) => show("warning", title, options),
};

export function NoticeArea() {
  const { t } = useTranslation();
  const [list, setList] = useState(notices);
  useEffect(() => {
    const update = () => setList(notices);
    listeners.add(update);
    update();
    return () => {
      listeners.delete(update);
    };
  }, []);
  const visible = list.slice(-shownAtOnce).reverse();
  return (
    <section class="notice-area" aria-live="polite">
      {visible.map((n) => (
        <div key={n.id} class="notice" data-type={n.type} role={n.type === "error" ? "alert" : "status"}>
          <span class="notice-mark" aria-hidden="true" />
          <div class="notice-text">
            <p class="notice-title">{n.title}</p>
            {n.description && <p class="notice-description">{n.description}</p>}
          </div>
          {n.action && (
            <button type="button" class="notice-action" onClick={n.action.onClick}>
              {n.action.label}
            </button>
          )}
          <button type="button" class="notice-close" aria-label={t("common.close")} onClick={() => dismiss(n.id)}>
            ×
          </button>
        </div>
      ))}
    </section>
  );
}
