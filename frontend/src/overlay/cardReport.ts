// What the page tells the core about its card: the card's rectangle, so that the rest of the
// transparent window lets clicks through, and the start of a drag.
import { commands } from "../generated/bindings.ts";
import { noteRefusal } from "../lib/availability.ts";
import { offered } from "./controls.tsx";

type Rect = { x: number; y: number; width: number; height: number };

/** Sends the card's rectangle in window points whenever it differs from the last one sent; all
 *  zeros while no card shows. */
export function cardRectReporter(label: string) {
  let last: Rect | null = null;
  return {
    report(card: HTMLElement | null, shown: boolean) {
      // Layout offsets: the pop and fade scales are not part of where the card stands.
      const rect: Rect = card && shown
        ? { x: card.offsetLeft, y: card.offsetTop, width: card.offsetWidth, height: card.offsetHeight }
        : { x: 0, y: 0, width: 0, height: 0 };
      if (last && last.x === rect.x && last.y === rect.y && last.width === rect.width && last.height === rect.height) return;
      if (!offered("overlay_card_rect", "report of the card's rectangle")) return;
      last = rect;
      commands.overlayCardRect(label, rect.x, rect.y, rect.width, rect.height).catch((error) => {
        if (!noteRefusal(error)) console.error("Failed to report the card's rectangle:", error);
      });
    },
  };
}

/** A press of the primary button on the card, away from its buttons, moves the window. */
export function startDrag(event: PointerEvent, label: string) {
  if (event.button !== 0 || (event.target as Element | null)?.closest("button")) return;
  event.preventDefault();
  if (!offered("overlay_drag_begin", "dragging of the card")) return;
  commands.overlayDragBegin(label).catch((error) => {
    if (!noteRefusal(error)) console.error("Failed to start dragging the card:", error);
  });
}
