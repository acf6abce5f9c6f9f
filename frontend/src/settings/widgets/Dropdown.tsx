// A button that opens a list of options under it; by mouse or by keyboard.
import { useRef, useState } from "preact/hooks";
import { useTranslation } from "../../lib/i18n.ts";
import { usePopupList } from "./popupList.ts";
import { ScrollMoreHint } from "./ScrollMoreHint.tsx";

export type DropdownOption = { value: string; label: string; description?: string; disabled?: boolean };

let nextListId = 1;

export function Dropdown({ options, selected, onSelect, placeholder, disabled = false, onRefresh, label }: {
  options: readonly DropdownOption[];
  selected: string | null;
  onSelect: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  onRefresh?: () => void;
  /** The accessible name of the button, when no visible label names it. */
  label?: string;
}) {
  const { t } = useTranslation();
  const root = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const [id] = useState(() => `dropdown-${nextListId++}`);
  const popup = usePopupList(root, options, selected);
  const current = options.find((o) => o.value === selected);

  const opening = () => {
    onRefresh?.();
    popup.show();
  };
  const choose = (option: DropdownOption) => {
    if (option.disabled) return;
    onSelect(option.value);
    popup.setOpen(false);
    button.current?.focus();
  };
  // Enter and Space reach the button as a click without a pointer (detail 0): they open the list,
  // or choose the active option while it is open.
  const onClick = (e: MouseEvent) => {
    if (!popup.open) opening();
    else if (e.detail === 0 && options[popup.active]) choose(options[popup.active]);
    else popup.setOpen(false);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") return;
    if (!popup.open && e.key === "ArrowDown") {
      e.preventDefault();
      opening();
      return;
    }
    popup.onKey(e);
  };

  return (
    <div ref={root} class="dropdown" data-open={popup.open ? "" : undefined}>
      <button ref={button} type="button" class="dropdown-button" disabled={disabled} aria-haspopup="listbox"
        aria-expanded={popup.open} aria-controls={popup.open ? id : undefined} aria-label={label}
        aria-activedescendant={popup.open && popup.active >= 0 ? `${id}-${popup.active}` : undefined}
        onClick={onClick} onKeyDown={onKeyDown}>
        <span class="dropdown-value" data-placeholder={current ? undefined : ""}>
          {current?.label ?? placeholder ?? t("common.selectOption")}
        </span>
        <svg class="chevron" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor"
          stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">
          <path d="M4 6.5 8 10.5 12 6.5" />
        </svg>
      </button>
      {popup.open && (
        <div class="popup">
          <ul ref={list} id={id} role="listbox" class="popup-list" tabIndex={-1}>
            {options.length === 0 && <li class="popup-empty">{t("common.noOptionsFound")}</li>}
            {options.map((o, i) => (
              <li key={o.value} id={`${id}-${i}`} role="option" class="popup-option" aria-selected={o.value === selected}
                aria-disabled={o.disabled || undefined} data-active={i === popup.active ? "" : undefined}
                data-rich={o.description ? "" : undefined}
                onMouseDown={(e) => e.preventDefault()} onMouseEnter={() => !o.disabled && popup.setActive(i)} onClick={() => choose(o)}>
                <span class="popup-option-label">{o.label}</span>
                {o.description && <span class="popup-option-description">{o.description}</span>}
              </li>
            ))}
          </ul>
          <ScrollMoreHint scroll={list} />
        </div>
      )}
    </div>
  );
}
