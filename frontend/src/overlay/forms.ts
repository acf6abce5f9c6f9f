// What the card shows itself as, and the widths each form may take.
export type OverlayState = "recording" | "streaming" | "transcribing" | "processing" | "notice";
export type Form = "arming" | "live" | "free" | "working" | "notice" | "follow" | "details";
export type Mode = "card" | "details";

export const overlayStates: readonly OverlayState[] = ["recording", "streaming", "transcribing", "processing", "notice"];

/** The fitted width never leaves these bounds, in CSS pixels. */
export const widthBounds: Record<Form, { min: number; max: number }> = {
  arming: { min: 150, max: 500 },
  live: { min: 150, max: 500 },
  free: { min: 200, max: 600 },
  working: { min: 170, max: 330 },
  notice: { min: 240, max: 500 },
  follow: { min: 60, max: 420 },
  details: { min: 150, max: 640 },
};

/** The width a form has before the card has measured itself. */
export const startWidths: Record<Form, number> = {
  arming: 150, live: 150, free: 260, working: 200, notice: 320, follow: 96, details: 360,
};

// The streaming panel's widths: with text, and while it has none.
export const openPanelWidth = 432;
export const closedPanelWidths: Partial<Record<Form, number>> = { arming: 150, live: 150, free: 150, working: 200, follow: 96 };

export function isTakeState(state: OverlayState): boolean {
  return state === "recording" || state === "streaming";
}

export function formOf(f: { mode: Mode; state: OverlayState; follow: boolean; handsFree: boolean; live: boolean }): Form {
  if (f.mode === "details") return "details";
  if (f.state === "notice") return "notice";
  if (f.state === "transcribing" || f.state === "processing") return "working";
  if (f.follow && isTakeState(f.state)) return "follow";
  if (f.handsFree) return "free";
  if (f.live) return "live";
  return "arming";
}
