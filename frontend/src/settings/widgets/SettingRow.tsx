// The frame of one setting: its title and description on the start side, its control on the end
// side (or below it, stacked). A row whose command has no body in this build is shown disabled
// with a note saying so.
import type { ComponentChildren } from "preact";
import { useRef, useState } from "preact/hooks";
import { useTranslation } from "../../lib/i18n.ts";
import { usePressOutside } from "./pressOutside.ts";
import { Tooltip, type TooltipSide } from "./Tooltip.tsx";
import { useAvailable } from "./useAvailable.ts";

export type RowOptions = {
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
  disabled?: boolean;
  tooltipSide?: TooltipSide;
  /** The core command the row's control needs. */
  command?: string;
};

let nextTooltipId = 1;

function InfoTip({ description, side }: { description: ComponentChildren; side: TooltipSide }) {
  const { t } = useTranslation();
  const icon = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const [id] = useState(() => `tooltip-${nextTooltipId++}`);
  usePressOutside(icon, open, () => setOpen(false));
  return (
    <>
      <button ref={icon} type="button" class="info-icon" aria-label={t("common.moreInformation")}
        aria-describedby={open ? id : undefined} aria-expanded={open}
        onPointerEnter={() => setOpen(true)} onPointerLeave={() => setOpen(false)} onClick={() => setOpen((o) => !o)}>
        <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.4">
          <circle cx="8" cy="8" r="6.3" />
          <path d="M8 7.2v4M8 4.8v.1" stroke-linecap="round" />
        </svg>
      </button>
      {open && <Tooltip target={icon} side={side} id={id}>{description}</Tooltip>}
    </>
  );
}

export function SettingRow({ title, description, children, layout = "horizontal", controlWraps = false, ...options }: RowOptions & {
  title: ComponentChildren;
  description?: ComponentChildren;
  children?: ComponentChildren;
  layout?: "horizontal" | "stacked";
  controlWraps?: boolean;
}) {
  const { t } = useTranslation();
  const available = useAvailable(options.command);
  const disabled = options.disabled || !available;
  const inline = options.descriptionMode === "inline";
  return (
    <div class="setting-row" data-layout={layout} data-grouped={options.grouped ? "" : undefined}
      data-disabled={disabled ? "" : undefined} data-control-wraps={controlWraps ? "" : undefined}
      data-contrast-exempt={disabled ? "inactive setting, dimmed until the setting it depends on is on" : undefined}>
      <div class="setting-label">
        <div class="setting-title">
          <span>{title}</span>
          {description && !inline && <InfoTip description={description} side={options.tooltipSide ?? "top"} />}
        </div>
        {description && inline && <p class="setting-description">{description}</p>}
        {!available && <p class="setting-note">{t("common.notAvailable")}</p>}
      </div>
      <div class="setting-control">{children}</div>
    </div>
  );
}

/** Whether a row's control takes input: not when disabled or its command is missing. */
export function useRowEnabled(options: RowOptions): boolean {
  return useAvailable(options.command) && !options.disabled;
}
