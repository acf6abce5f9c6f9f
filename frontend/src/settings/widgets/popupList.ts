// The keyboard and mouse rules both list pickers share: Enter, Space or Down opens; Up and Down
// move over the options that can be chosen, Home and End jump; Enter chooses; Escape or Tab
// closes; a mouse press outside closes.
import type { RefObject } from "preact";
import { useState } from "preact/hooks";
import { usePressOutside } from "./pressOutside.ts";

export type ListOption = { value: string; disabled?: boolean };

export function usePopupList<T extends ListOption>(root: RefObject<HTMLElement | null>, options: readonly T[], selected: string | null) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);

  usePressOutside(root, open, () => setOpen(false));

  const choosable = (i: number) => i >= 0 && i < options.length && !options[i].disabled;
  const step = (from: number, by: 1 | -1) => {
    for (let i = from + by; i >= 0 && i < options.length; i += by) if (choosable(i)) return i;
    return from;
  };
  const first = () => step(-1, 1);
  const last = () => step(options.length, -1);

  const show = () => {
    const current = options.findIndex((o) => o.value === selected);
    setActive(choosable(current) ? current : first());
    setOpen(true);
  };

  /** Handles a key of the control; answers the option chosen, if any. Enter and Space also
   *  arrive as the button's click, so a button passes only the other keys. */
  const onKey = (e: KeyboardEvent): T | undefined => {
    if (!open) {
      if (e.key === "ArrowDown" || e.key === "Enter") {
        e.preventDefault();
        show();
      }
      return undefined;
    }
    if (e.key === "Tab") {
      setOpen(false);
      return undefined;
    }
    if (e.key === "ArrowDown") setActive((a) => step(a, 1));
    else if (e.key === "ArrowUp") setActive((a) => step(a, -1));
    else if (e.key === "Home") setActive(first());
    else if (e.key === "End") setActive(last());
    else if (e.key === "Escape") setOpen(false);
    else if (e.key !== "Enter") return undefined;
    e.preventDefault();
    e.stopPropagation();
    return e.key === "Enter" && choosable(active) ? options[active] : undefined;
  };

  return { open, setOpen, show, active, setActive, onKey };
}
