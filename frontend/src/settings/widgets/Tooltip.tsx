// A small box next to its target, fixed to the window, on the preferred side unless that side has
// no room; placed again on every scroll and resize.
import type { ComponentChildren, RefObject } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";

export type TooltipSide = "top" | "bottom";

const gap = 8;
const margin = 12;
const width = 200;
const unmeasuredHeight = 60;

export type TooltipPlacement = { top: number; left: number; arrowLeft: number; side: TooltipSide };

/** Where the box goes for a target rectangle in a window of the given size. */
export function placeTooltip(
  target: { top: number; bottom: number; left: number; width: number },
  side: TooltipSide,
  height: number,
  windowWidth: number,
  windowHeight: number,
): TooltipPlacement {
  let placed = side;
  if (side === "top" && target.top - gap - height < margin) placed = "bottom";
  else if (side === "bottom" && target.bottom + gap + height > windowHeight - margin) placed = "top";
  const top = placed === "top" ? target.top - gap - height : target.bottom + gap;
  const centre = target.left + target.width / 2;
  const left = Math.min(Math.max(centre - width / 2, margin), Math.max(margin, windowWidth - margin - width));
  const arrowLeft = Math.min(Math.max(centre - left, margin), width - margin);
  return { top, left, arrowLeft, side: placed };
}

export function Tooltip({ target, side = "top", id, children }: {
  target: RefObject<HTMLElement | null>;
  side?: TooltipSide;
  id?: string;
  children: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [placement, setPlacement] = useState<TooltipPlacement | null>(null);
  useLayoutEffect(() => {
    const place = () => {
      const rect = target.current?.getBoundingClientRect();
      if (!rect) return;
      const height = box.current?.offsetHeight || unmeasuredHeight;
      setPlacement(placeTooltip(rect, side, height, window.innerWidth, window.innerHeight));
    };
    place();
    window.addEventListener("scroll", place, true);
    window.addEventListener("resize", place);
    return () => {
      window.removeEventListener("scroll", place, true);
      window.removeEventListener("resize", place);
    };
  }, [target, side]);
  return (
    <div ref={box} id={id} role="tooltip" class="tooltip" data-side={placement?.side ?? side} data-placed={placement ? "" : undefined}
      style={placement ? { top: `${placement.top}px`, left: `${placement.left}px`, "--arrow-left": `${placement.arrowLeft}px` } : undefined}>
      {children}
      <span class="tooltip-arrow" aria-hidden="true" />
    </div>
  );
}
