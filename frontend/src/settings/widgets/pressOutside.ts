// A mouse press anywhere outside an element, heard only while `active`.
import type { RefObject } from "preact";
import { useEffect } from "preact/hooks";

export function usePressOutside(element: RefObject<HTMLElement | null>, active: boolean, onOutside: () => void) {
  useEffect(() => {
    if (!active) return;
    const away = (e: MouseEvent) => {
      if (!element.current?.contains(e.target as Node)) onOutside();
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [active]);
}
