// The five engine families a model or an engine belongs to, and the small glyph of each, drawn in
// the family's ink colour of the current theme. Both pages use them (the model lists, the footer,
// the palette and the overlay's model chip).

export type EngineFamily = "parakeet" | "whisper" | "cloud" | "groq" | "custom";

/** Each family's label and whether its models run on this computer. */
export const ENGINE_FAMILIES: Record<EngineFamily, { label: string; local: boolean }> = {
  parakeet: { label: "Parakeet", local: true },
  whisper: { label: "Whisper", local: true },
  cloud: { label: "Cloud", local: false },
  groq: { label: "Groq", local: false },
  custom: { label: "Custom", local: false },
};

/** The family of a model or engine id (or of a model's `id`). */
export function engineFamily(model: string | { id: string } | null | undefined): EngineFamily {
  const id = (typeof model === "string" ? model : model?.id ?? "").toLowerCase();
  if (!id) return "custom";
  if (id.includes("parakeet")) return "parakeet";
  if (id.includes("whisper") && !id.includes("api") && !id.includes("openai")) return "whisper";
  if (id.includes("groq")) return "groq";
  if (id.includes("openai") || id.includes("gpt") || id.includes("4o")) return "cloud";
  return "custom";
}

// Strokes on a 16-unit grid; the cloud and the bolt sit a little to the left so that they look
// centred beside text.
const glyphs: Record<EngineFamily, { paths: string[]; nudge?: number }> = {
  parakeet: { paths: ["M3.4 12.6C4.6 6.9 8.3 3.4 12.6 3.4c.2 4.9-3.3 8.9-9.2 9.2Z", "M3.4 12.6 9 7"] },
  whisper: { paths: ["M2.8 8h.1", "M5.4 6v4", "M8 3.5v9", "M10.6 5.5v5", "M13.2 7.2v1.6"] },
  cloud: { paths: ["M4.9 12.4h6.6a2.7 2.7 0 0 0 .3-5.4 3.7 3.7 0 0 0-7-.8 2.9 2.9 0 0 0 .1 6.2Z"], nudge: 0.28 },
  groq: { paths: ["M9.2 2.6 4.6 9h3.6l-1.3 4.4L11.5 7H7.9Z"], nudge: 0.05 },
  custom: { paths: ["M8 2.8 13 5.6v4.8L8 13.2 3 10.4V5.6Z", "M3 5.6 8 8.4l5-2.8", "M8 8.4v4.8"] },
};

export function EngineGlyph({ family, size = 16 }: { family: EngineFamily; size?: number }) {
  const glyph = glyphs[family];
  return (
    <svg class="engine-glyph" data-engine-family={family} viewBox="0 0 16 16" width={size} height={size} aria-hidden="true"
      fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"
      style={{ color: `var(--ink-engine-${family})`, flexShrink: 0 }}>
      <g transform={glyph.nudge ? `translate(${-glyph.nudge} 0)` : undefined}>
        {glyph.paths.map((d) => <path key={d} d={d} />)}
      </g>
    </svg>
  );
}
