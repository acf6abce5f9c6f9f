// A modal box over the window: it takes the focus when it opens and gives it back when it
// closes, keeps Tab inside, and closes with Escape or a press on the backdrop when dismissible.
import type { ComponentChildren, RefObject } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { ScrollMoreHint } from "./ScrollMoreHint.tsx";

const focusable =
  'a[href], button:not([disabled]), textarea:not([disabled]), input:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

function tabStops(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(focusable)).filter(
    (el) => !el.closest("[aria-hidden='true']") && !el.hidden && el.getClientRects().length > 0 && !el.hasAttribute("disabled"),
  );
}

let nextDialogId = 1;

export function Dialog({ open, title, description, footer, closeLabel, onOpenChange, dismissible = true, closeOnBackdrop = true,
  showCloseButton = true, initialFocus, contentFades = true, children }: {
  open: boolean;
  title: ComponentChildren;
  description?: ComponentChildren;
  footer?: ComponentChildren;
  closeLabel?: string;
  onOpenChange: (open: false) => void;
  dismissible?: boolean;
  closeOnBackdrop?: boolean;
  showCloseButton?: boolean;
  initialFocus?: RefObject<HTMLElement | null>;
  contentFades?: boolean;
  children?: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const [id] = useState(() => `dialog-${nextDialogId++}`);

  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    const overflow = document.documentElement.style.overflow;
    document.documentElement.style.overflow = "hidden";
    const frame = requestAnimationFrame(() => (initialFocus?.current ?? box.current)?.focus());
    return () => {
      cancelAnimationFrame(frame);
      document.documentElement.style.overflow = overflow;
      before?.focus?.();
    };
  }, [open]);

  if (!open) return null;

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape" && dismissible) {
      e.preventDefault();
      e.stopPropagation();
      onOpenChange(false);
      return;
    }
    if (e.key !== "Tab" || !box.current) return;
    const stops = tabStops(box.current);
    e.preventDefault();
    if (stops.length === 0) return box.current.focus();
    const at = stops.indexOf(document.activeElement as HTMLElement);
    if (at === -1) (e.shiftKey ? stops[stops.length - 1] : stops[0]).focus();
    else stops[(at + (e.shiftKey ? -1 : 1) + stops.length) % stops.length].focus();
  };

  return (
    <div class="dialog-layer" onMouseDown={(e) => {
      if (e.target === e.currentTarget && dismissible && closeOnBackdrop) onOpenChange(false);
    }}>
      <div ref={box} class="dialog" role="dialog" aria-modal="true" aria-labelledby={`${id}-title`}
        aria-describedby={description ? `${id}-description` : undefined} tabIndex={-1} onKeyDown={onKeyDown}>
        <header class="dialog-header">
          <div>
            <h2 id={`${id}-title`} class="dialog-title">{title}</h2>
            {description && <p id={`${id}-description`} class="dialog-description">{description}</p>}
          </div>
          {dismissible && showCloseButton && (
            <button type="button" class="dialog-close" aria-label={closeLabel} onClick={() => onOpenChange(false)}>
              ×
            </button>
          )}
        </header>
        <div class="dialog-body-frame">
          <div ref={body} class="dialog-body" data-fades={contentFades ? "" : undefined}>{children}</div>
          {contentFades && <ScrollMoreHint scroll={body} />}
        </div>
        {footer && <footer class="dialog-footer">{footer}</footer>}
      </div>
    </div>
  );
}
