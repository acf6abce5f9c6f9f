// The recording colour that fills the card while the microphone is live, and the text colour a
// custom fill needs.
export type Fill = { kind: "plain" } | { kind: "named"; name: "blue" | "red" | "green" | "orange" } | { kind: "custom"; color: string; text: string };

const named = new Set(["blue", "red", "green", "orange"]);
export const darkText = "#141414";

function linear(channel: number): number {
  const c = channel / 255;
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

/** White, or dark text where white would contrast less with the colour (`#rrggbb`). */
export function textOn(color: string): string {
  const [r, g, b] = [1, 3, 5].map((at) => linear(parseInt(color.slice(at, at + 2), 16)));
  const luminance = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return 1.05 / (luminance + 0.05) >= (luminance + 0.05) / 0.0572 ? "#ffffff" : darkText;
}

/** The fill of a card that shows a live take; a custom colour that is not six hex digits, "dark",
 *  and unknown names leave the plain card. */
export function recordingFill(color: string, custom: string | null | undefined): Fill {
  if (named.has(color)) return { kind: "named", name: color as "blue" | "red" | "green" | "orange" };
  if (color === "custom" && custom && /^#[0-9a-fA-F]{6}$/.test(custom)) return { kind: "custom", color: custom, text: textOn(custom) };
  return { kind: "plain" };
}
