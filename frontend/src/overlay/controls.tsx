// The chips and buttons of the card and the details bar. They answer the pointer only: the
// overlay windows never take the keyboard focus. Each has an accessible name, and a control whose
// command has no body in this build is left out (said once in the console).
import type { Translate } from "../lib/i18n.ts";
import { isAvailable } from "../lib/availability.ts";
import { commands } from "../generated/bindings.ts";
import type { BadgeLabel } from "./fitting.ts";
import { EngineMark, Icon } from "./icons.tsx";

const told = new Set<string>();

/** Whether the control of a command may be offered; the first refusal of each is logged. */
export function offered(command: string, control: string): boolean {
  if (isAvailable(command)) return true;
  if (!told.has(command)) {
    told.add(command);
    console.warn(`The ${control} is left out: ${command} has no body in this build`);
  }
  return false;
}

// A native menu opens under the chip: at its left edge, 4 points below it.
function menuPoint(chip: HTMLElement): { x: number; y: number } {
  const r = chip.getBoundingClientRect();
  return { x: Math.round(r.left), y: Math.round(r.bottom + 4) };
}

type MenuOpener = (label: string, x: number, y: number) => Promise<{ status: "ok" } | { status: "error"; error: string }>;

function openMenu(open: MenuOpener, label: string, chip: HTMLElement, what: string) {
  const { x, y } = menuPoint(chip);
  open(label, x, y)
    .then((answer) => {
      if (answer.status === "error") console.error(`Failed to open the ${what} menu:`, answer.error);
    })
    .catch((error) => console.error(`Failed to open the ${what} menu:`, error));
}

export function MicrophoneChip({ label, name, text, t }: { label: string; name: string; text: string; t: Translate }) {
  return (
    <button type="button" class="chip" data-part="microphone" tabIndex={-1} title={name} aria-label={t("overlay.switchMicrophone")}
      onClick={(e) => openMenu(commands.openMicrophoneMenu, label, e.currentTarget, "microphone")}>
      <Icon name="microphone" size={12} />
      <span class="chip-text" dir="auto">{text}</span>
    </button>
  );
}

export function ModelChip({ label, name, text, markId, t }: { label: string; name: string; text: string; markId: string; t: Translate }) {
  return (
    <button type="button" class="chip" data-part="model" tabIndex={-1} title={name} aria-label={t("overlay.switchModel")}
      onClick={(e) => openMenu(commands.openEngineMenu, label, e.currentTarget, "engine")}>
      <EngineMark markId={markId} size={12} />
      <span class="chip-text" dir="auto">{text}</span>
    </button>
  );
}

/** On: the take gets the stamp. The card shows a mark, the details bar the words too. */
export function StampChip({ on, words, onFlip, t }: { on: boolean; words: boolean; onFlip: () => void; t: Translate }) {
  const name = t(on ? "overlay.stamp.on" : "overlay.stamp.off");
  return (
    <button type="button" class={words ? "chip stamp" : "mark stamp"} data-part="stamp" data-on={on ? "true" : "false"} tabIndex={-1}
      aria-pressed={on} aria-label={name} title={t(on ? "overlay.stamp.onDescription" : "overlay.stamp.offDescription")} onClick={onFlip}>
      <Icon name={on ? "stamp" : "stampOff"} size={words ? 12 : 14} />
      {words && <span class="chip-text">{name}</span>}
    </button>
  );
}

export function SettingsButton({ t }: { t: Translate }) {
  return (
    <button type="button" class="mark" data-part="settings" tabIndex={-1} title={t("overlay.settings")} aria-label={t("overlay.settings")}
      onClick={() => void commands.openSettingsFromHud().catch((error) => console.error("Failed to open the settings:", error))}>
      <Icon name="settings" size={14} />
    </button>
  );
}

export function CancelButton({ t }: { t: Translate }) {
  return (
    <button type="button" class="mark" data-part="cancel" tabIndex={-1} title={t("overlay.cancel")} aria-label={t("overlay.cancel")}
      onClick={() => void commands.cancelOperation().catch((error) => console.error("Failed to cancel:", error))}>
      <Icon name="cancel" size={14} />
    </button>
  );
}

/** The take's text will go to the clipboard: nothing in front takes text. */
export function CopiesBadge({ label, t }: { label: BadgeLabel; t: Translate }) {
  const description = t("overlay.copies.description");
  return (
    <span class="chip copies" data-part="copies" data-label={label} role="note" title={description} aria-label={description}>
      <Icon name="clipboard" size={12} />
      {label !== "none" && <span class="chip-text">{t(label === "full" ? "overlay.copies.full" : "overlay.copies.short")}</span>}
    </span>
  );
}
