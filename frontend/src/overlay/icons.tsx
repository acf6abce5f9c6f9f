// The card's small icons, drawn on a 16-unit grid with round strokes in the text colour.
import { EngineGlyph, engineFamily } from "../lib/engineGlyphs.tsx";
import type { NoticeIcon } from "./notices.ts";

const microphone = ["M8 2.5a2 2 0 0 0-2 2V8a2 2 0 0 0 4 0V4.5a2 2 0 0 0-2-2Z", "M4.5 7.5a3.5 3.5 0 0 0 7 0", "M8 11v2.5"];
const clipboard = ["M5.5 3.5h-1a1 1 0 0 0-1 1v9a1 1 0 0 0 1 1h7a1 1 0 0 0 1-1v-9a1 1 0 0 0-1-1h-1", "M5.8 2.3h4.4v2.2H5.8Z"];
const stamp = ["M6.5 2.5h3v3.8l2.6 2.1v1.8H3.9V8.4l2.6-2.1Z", "M3.5 13h9"];

const paths: Record<string, string[]> = {
  microphone,
  micOff: [...microphone, "M2.8 2.8l10.4 10.4"],
  clipboard,
  clipboardCheck: [...clipboard, "M6 9.4l1.5 1.5 2.8-2.9"],
  history: ["M3 8a5 5 0 1 0 1.5-3.6", "M3 2.8v2.6h2.6", "M8 5.5v2.7l1.8 1.1"],
  letter: ["M4 2.5h5.5L12 5v8.5H4Z", "M6 7h4", "M6 9.5h4", "M6 12h2.5"],
  check: ["M3.5 8.5l3 3 6-6.5"],
  info: ["M8 2.5a5.5 5.5 0 1 0 0 11 5.5 5.5 0 1 0 0-11", "M8 7.2V11", "M8 5v.1"],
  stamp,
  stampOff: [...stamp, "M2.5 2.5l11 11"],
  warning: ["M8 2.4l6 10.6H2Z", "M8 6.6v3", "M8 11.3v.1"],
  settings: [
    "M8 6a2 2 0 1 0 0 4 2 2 0 1 0 0-4",
    "M8 1.8v1.6M8 12.6v1.6M1.8 8h1.6M12.6 8h1.6M3.6 3.6l1.1 1.1M11.3 11.3l1.1 1.1M3.6 12.4l1.1-1.1M11.3 4.7l1.1-1.1",
  ],
  cancel: ["M4.5 4.5l7 7M11.5 4.5l-7 7"],
};

export type IconName = keyof typeof paths;

export function Icon({ name, size }: { name: IconName; size: number }) {
  return (
    <svg class="icon" data-icon={name} viewBox="0 0 16 16" width={size} height={size} aria-hidden="true" fill="none"
      stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round">
      {paths[name].map((d) => <path key={d} d={d} />)}
    </svg>
  );
}

/** The engine mark of a mark id; an empty id gives the generic mark. */
export function EngineMark({ markId, size }: { markId: string; size: number }) {
  return <EngineGlyph family={engineFamily(markId)} size={size} />;
}

const noticeIcons: Record<Exclude<NoticeIcon, "engine">, IconName> = {
  clipboard: "clipboardCheck", micOff: "micOff", mic: "microphone", history: "history", letter: "letter",
  check: "check", info: "info", stamp: "stamp", warning: "warning",
};

export function NoticeIconView({ icon, markId }: { icon: NoticeIcon; markId: string }) {
  return icon === "engine" ? <EngineMark markId={markId} size={14} /> : <Icon name={noticeIcons[icon]} size={15} />;
}
