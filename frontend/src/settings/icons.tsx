// The sidebar's section icons and the wave mark, drawn on a 24-unit grid with round strokes.
import type { SectionId } from "./sections.ts";

const paths: Record<SectionId, string[]> = {
  home: ["M3.5 11.2 12 4l8.5 7.2", "M5.8 9.6V20h4.4v-5.6h3.6V20h4.4V9.6"],
  general: ["M4 7h9", "M17 7h3", "M15 5v4", "M4 12h3", "M11 12h9", "M9 10v4", "M4 17h11", "M19 17h1", "M17 15v4"],
  history: ["M4.5 12a7.5 7.5 0 1 0 2.2-5.3", "M4 4.5v3.7h3.7", "M12 8v4.3l2.8 1.7"],
  models: ["M7 7h10v10H7z", "M10 10h4v4h-4z", "M10 3.5V7", "M14 3.5V7", "M10 17v3.5", "M14 17v3.5", "M3.5 10H7", "M3.5 14H7", "M17 10h3.5", "M17 14h3.5"],
  media: ["M6 3.5h8l4 4V20.5H6z", "M14 3.5v4h4", "M10.5 16.5v-5l4-1v5", "M9.2 17.5a1.3 1.3 0 1 0 0-.1", "M13.2 16.5a1.3 1.3 0 1 0 0-.1"],
  replacements: ["M4 8h12", "M13 5l3 3-3 3", "M20 16H8", "M11 13l-3 3 3 3"],
  advanced: [
    "M12 8.8a3.2 3.2 0 1 0 0 6.4 3.2 3.2 0 1 0 0-6.4",
    "M12 3v2.3M12 18.7V21M3 12h2.3M18.7 12H21M5.6 5.6l1.7 1.7M16.7 16.7l1.7 1.7M5.6 18.4l1.7-1.7M16.7 7.3l1.7-1.7",
  ],
  postprocessing: ["M4 18 8 6l4 12", "M5.4 14h5.2", "M14 9h6", "M14 13h6", "M14 17h6"],
  debug: ["M9.5 3.5h5", "M10.5 3.5v5.2L5.6 17.6A2 2 0 0 0 7.4 20.5h9.2a2 2 0 0 0 1.8-2.9l-4.9-8.9V3.5", "M7.8 14h8.4"],
  about: ["M12 3.5a8.5 8.5 0 1 0 0 17 8.5 8.5 0 1 0 0-17", "M12 11v5.5", "M12 7.6v.2"],
};

export function SectionIcon({ id }: { id: SectionId }) {
  return (
    <svg class="section-icon" viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" fill="none" stroke="currentColor"
      stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">
      {paths[id].map((d) => <path key={d} d={d} />)}
    </svg>
  );
}

export function WaveMark() {
  return (
    <svg class="wave-mark" viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" fill="none" stroke-width="2.4" stroke-linecap="round">
      <path d="M2.6 12C4.7 5.6 7.6 5.6 9.7 12C11.1 16.4 12.9 14.2 13.9 12" stroke="var(--color-live)" />
      <path d="M13.9 12H21.4" stroke="var(--color-text)" />
    </svg>
  );
}

export function WordMark() {
  return (
    <svg class="word-mark" viewBox="0 0 640 200" width="98" height={98 * 0.32} role="img" aria-label="Vorsaline">
      <text x="320" y="100" text-anchor="middle" dominant-baseline="central" font-family="system-ui, sans-serif"
        font-size="120" font-weight="700" letter-spacing="-2.4" fill="var(--color-logo-primary)">
        Vorsaline
      </text>
    </svg>
  );
}
