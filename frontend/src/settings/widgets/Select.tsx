// A searchable single choice: the button shows the choice (a value missing from the options is
// shown as itself); opening it offers a search field over the options and, when creatable, the
// typed text as a new option.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { useTranslation } from "../../lib/i18n.ts";
import { usePopupList } from "./popupList.ts";

export type SelectOption = { value: string; label: string; disabled?: boolean };

let nextSelectId = 1;
const createValue = "\u0000create";

export function Select({ value, options, onChange, placeholder, disabled = false, loading = false, clearable = true,
  onBlur, createLabel, onCreate, label, searchPlaceholder, emptyLabel, openOnMount = false, onEscape }: {
  value: string | null;
  options: readonly SelectOption[];
  onChange: (value: string | null) => void;
  placeholder?: string;
  disabled?: boolean;
  loading?: boolean;
  clearable?: boolean;
  onBlur?: () => void;
  /** Given with onCreate: the label of the option that creates the typed text. */
  createLabel?: (text: string) => string;
  onCreate?: (text: string) => void;
  label?: string;
  searchPlaceholder?: string;
  /** What the list says when the search leaves nothing. */
  emptyLabel?: string;
  /** Shown open, with the focus in its search field, from the start. */
  openOnMount?: boolean;
  /** Called after Escape closed the list. */
  onEscape?: () => void;
}) {
  const { t } = useTranslation();
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const [id] = useState(() => `select-${nextSelectId++}`);
  const [query, setQuery] = useState("");
  const needle = query.trim().toLowerCase();
  const shown: SelectOption[] = options.filter((o) => o.label.toLowerCase().includes(needle));
  if (onCreate && createLabel && needle && !options.some((o) => o.label.toLowerCase() === needle))
    shown.push({ value: createValue, label: createLabel(query.trim()) });
  const popup = usePopupList(root, shown, value);
  const current = options.find((o) => o.value === value);

  useLayoutEffect(() => {
    if (openOnMount) popup.show();
  }, []);

  // Before the next paint, so keys typed right after opening land in the search field.
  useLayoutEffect(() => {
    if (popup.open) search.current?.focus();
    else setQuery("");
  }, [popup.open]);

  const close = () => {
    popup.setOpen(false);
    button.current?.focus();
  };
  const choose = (option: SelectOption) => {
    if (option.disabled) return;
    if (option.value === createValue) onCreate?.(query.trim());
    else onChange(option.value);
    close();
  };
  const onSearchKey = (e: KeyboardEvent) => {
    const chosen = popup.onKey(e);
    if (chosen) choose(chosen);
    else if (e.key === "Escape") {
      close();
      onEscape?.();
    }
  };
  const onButtonKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" && !popup.open) {
      e.preventDefault();
      popup.show();
    }
  };

  return (
    <div ref={root} class="select" data-open={popup.open ? "" : undefined}
      onFocusOut={(e) => {
        if (!root.current?.contains(e.relatedTarget as Node | null)) onBlur?.();
      }}>
      <button ref={button} type="button" class="select-button" disabled={disabled} aria-haspopup="listbox" aria-expanded={popup.open}
        aria-label={label} aria-busy={loading || undefined} onClick={() => (popup.open ? popup.setOpen(false) : popup.show())}
        onKeyDown={onButtonKey}>
        <span class="select-value" data-placeholder={value === null ? "" : undefined}>
          {value === null ? placeholder ?? t("common.selectOption") : current?.label ?? value}
        </span>
        {loading && <span class="spinner" aria-hidden="true" />}
      </button>
      {clearable && value !== null && !disabled && (
        <button type="button" class="select-clear" aria-label={t("common.clear")} onClick={() => onChange(null)}>
          ×
        </button>
      )}
      {popup.open && (
        <div class="popup">
          <input ref={search} class="select-search text-input" data-variant="compact" role="combobox" aria-expanded="true"
            aria-controls={id} aria-autocomplete="list" aria-label={label}
            aria-activedescendant={popup.active >= 0 ? `${id}-${popup.active}` : undefined} value={query} placeholder={searchPlaceholder}
            onInput={(e) => {
              setQuery((e.currentTarget as HTMLInputElement).value);
              popup.setActive(0);
            }}
            onKeyDown={onSearchKey} />
          <ul id={id} role="listbox" class="popup-list">
            {shown.length === 0 && <li class="popup-empty">{emptyLabel ?? t("common.noOptionsFound")}</li>}
            {shown.map((o, i) => (
              <li key={o.value} id={`${id}-${i}`} role="option" class="popup-option" aria-selected={o.value === value}
                aria-disabled={o.disabled || undefined} data-active={i === popup.active ? "" : undefined}
                onMouseDown={(e) => e.preventDefault()} onMouseEnter={() => !o.disabled && popup.setActive(i)} onClick={() => choose(o)}>
                <span class="popup-option-label">{o.label}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
