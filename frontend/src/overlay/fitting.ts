// Fitting the chips' texts into the card: names cleaned of characters that would garble a one-line
// label, texts shortened in the middle by whole grapheme clusters, and the card's width shared
// between the copies badge, the model chip and the microphone chip.
const segmenter = new Intl.Segmenter(undefined, { granularity: "grapheme" });

/** A device or model name as one plain line. */
export function cleanName(name: string | null | undefined): string {
  return (name ?? "")
    .replace(/\p{Cc}/gu, " ")
    .replace(/[\u200E\u200F\u061C\u202A-\u202E\u2066-\u2069]/g, "")
    .replace(/[\u200B-\u200D\u2060\uFEFF\u00AD]/g, "")
    .replace(/\s+/g, " ")
    .trim();
}

function candidate(clusters: readonly string[], n: number): string {
  const tail = Math.max(1, Math.floor(n / 3));
  const head = Math.max(1, n - tail);
  return `${clusters.slice(0, head).join("").trimEnd()}…${clusters.slice(clusters.length - tail).join("").trimStart()}`;
}

/** The text, or its longest middle-shortened form that fits; the shortest form when none does.
 *  A text of two clusters or fewer cannot get shorter and is kept. */
export function shortenMiddle(text: string, fits: (text: string) => boolean): string {
  if (fits(text)) return text;
  const clusters = [...segmenter.segment(text)].map((s) => s.segment);
  if (clusters.length <= 2) return text;
  let low = 2;
  let high = clusters.length - 1;
  let best: string | null = null;
  while (low <= high) {
    const n = Math.floor((low + high) / 2);
    const shortened = candidate(clusters, n);
    if (fits(shortened)) {
      best = shortened;
      low = n + 1;
    } else high = n - 1;
  }
  return best ?? candidate(clusters, 2);
}

export type BadgeLabel = "full" | "short" | "none";

/** A chip to fit: its full text and what it needs besides the text (icon, padding, gaps). */
export type ChipToFit = { text: string; chrome: number };

export type ChipFitting = {
  /** The row's width left for the badge and the two chips. */
  budget: number;
  /** The badge's width with each label, when it is in the row. */
  badge: { full: number; short: number; none: number } | null;
  /** Whether the badge may give up its label (not in the follow bar). */
  badgeMayShrink: boolean;
  microphone: ChipToFit | null;
  model: ChipToFit | null;
  measure: (text: string) => number;
};

export type FittedChips = { badge: BadgeLabel; microphone: string; model: string };

const modelCap = 240;
const microphoneCap = 280;

export function fitChips(f: ChipFitting): FittedChips {
  const want = (chip: ChipToFit | null, cap: number) => (chip ? Math.min(cap, f.measure(chip.text) + chip.chrome + 2) : 0);
  const microphoneWant = want(f.microphone, microphoneCap);
  const modelWant = want(f.model, modelCap);

  let badge: BadgeLabel = "full";
  if (f.badge && f.badgeMayShrink && f.microphone) {
    const room = f.budget - Math.min(microphoneWant, 110);
    badge = f.badge.full <= room ? "full" : f.badge.short <= room ? "short" : "none";
  }
  const left = f.budget - (f.badge ? f.badge[badge] : 0);

  let modelShare = f.model ? Math.min(modelCap, left) : 0;
  let microphoneShare = f.microphone ? Math.min(microphoneCap, left) : 0;
  if (modelWant + microphoneWant > left) {
    modelShare = f.model ? Math.min(modelWant, Math.max(96, left - microphoneWant)) : 0;
    microphoneShare = f.microphone ? Math.min(microphoneWant, left - modelShare) : 0;
  }

  const shorten = (chip: ChipToFit | null, share: number) =>
    chip ? shortenMiddle(chip.text, (text) => f.measure(text) + chip.chrome + 2 <= share) : "";
  const used = (chip: ChipToFit | null, text: string) => (chip ? f.measure(text) + chip.chrome + 2 : 0);
  let model = shorten(f.model, modelShare);
  let microphone = shorten(f.microphone, microphoneShare);
  // Width the shortened texts did not use goes to the model first, then to the microphone.
  if (f.model && model !== f.model.text) {
    const spare = left - used(f.model, model) - used(f.microphone, microphone);
    if (spare > 0) model = shorten(f.model, Math.min(modelCap, used(f.model, model) + spare));
  }
  if (f.microphone && microphone !== f.microphone.text) {
    const spare = left - used(f.model, model) - used(f.microphone, microphone);
    if (spare > 0) microphone = shorten(f.microphone, Math.min(microphoneCap, used(f.microphone, microphone) + spare));
  }
  return { badge, microphone, model };
}
