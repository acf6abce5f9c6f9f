// A fade over the bottom of a scroll area with a chevron that scrolls it on, shown while more
// than 24 px of content lie below the visible part.
import type { RefObject } from "preact";
import { useEffect, useState } from "preact/hooks";

/** The hint's opacity for the content left below the visible part, in px. */
export function hintOpacity(left: number): number {
  return left <= 24 ? 0 : Math.min(1, (left - 24) / 72);
}

export function ScrollMoreHint({ scroll }: { scroll: RefObject<HTMLElement | null> }) {
  const [opacity, setOpacity] = useState(0);
  useEffect(() => {
    const area = scroll.current;
    if (!area) return;
    const measure = () => setOpacity(hintOpacity(area.scrollHeight - area.clientHeight - area.scrollTop));
    const resized = new ResizeObserver(measure);
    resized.observe(area);
    if (area.firstElementChild) resized.observe(area.firstElementChild);
    const children = new MutationObserver(() => {
      if (area.firstElementChild) resized.observe(area.firstElementChild);
      measure();
    });
    children.observe(area, { childList: true });
    area.addEventListener("scroll", measure, { passive: true });
    measure();
    return () => {
      resized.disconnect();
      children.disconnect();
      area.removeEventListener("scroll", measure);
    };
  }, [scroll]);
  const scrollOn = () => {
    const area = scroll.current;
    if (area) area.scrollBy({ top: Math.max(area.clientHeight * 0.85, 120), behavior: "smooth" });
  };
  return (
    <button type="button" class="scroll-more-hint" tabIndex={-1} aria-hidden="true" onClick={scrollOn}
      style={{ opacity, pointerEvents: opacity > 0 ? "auto" : "none" }}>
      <span class="scroll-more-chevron">
        <svg viewBox="0 0 16 16" width="14" height="14" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"
          stroke-linejoin="round">
          <path d="M4 6.5 8 10.5 12 6.5" />
        </svg>
      </span>
    </button>
  );
}
