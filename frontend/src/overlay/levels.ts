// The level meter: sixteen smoothed microphone bands, the first five of which stand as ten bars,
// mirrored so that the strongest band is in the middle.
export const bandCount = 16;
export const barCount = 10;

const weights = [1, 0.93, 0.8, 0.62, 0.42];

/** The bands after one `mic-level` report; a missing or unreadable band counts 0. */
export function smoothLevels(levels: readonly number[], report: unknown): number[] {
  const bands = Array.isArray(report) ? report : [];
  return levels.map((old, i) => {
    const value = bands[i];
    return 0.6 * old + 0.4 * (typeof value === "number" && Number.isFinite(value) ? value : 0);
  });
}

/** Fifth to first band, then first to fifth. */
export function barValues(levels: readonly number[]): number[] {
  const five = weights.map((w, i) => (levels[i] ?? 0) * w);
  return [...five].reverse().concat(five);
}

/** A bar's height in pixels: 3 to 22, scaled down in the follow bar, never under 2. */
export function barHeight(value: number, follow: boolean): number {
  const height = Math.max(3, Math.min(22, 3 + Math.max(0, value) ** 0.8 * 20));
  return Math.max(2, follow ? (height * 14) / 18 : height);
}
