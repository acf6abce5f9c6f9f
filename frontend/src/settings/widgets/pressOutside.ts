// A mouse press anywhere outside an element, heard only while `active`: from the moment the open
// element is drawn, so a press straight after opening is not missed.
import type { RefObject } from "preact";
import { useLayoutEffect } from "preact/hooks";

export function usePressOutside(element: RefObject<HTMLElement | null>, active: boolean, onOutside: () => void) {
  useLayoutEffect(() => {
    if (!active) return;
    const away = (e: MouseEvent) => {
      if (!element.current?.contains(e.target as Node)) onOutside();
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [active]);
}
