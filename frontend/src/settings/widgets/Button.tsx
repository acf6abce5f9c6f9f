// Buttons, badges and the reset button of the settings window.
import type { ButtonHTMLAttributes, ComponentChildren } from "preact";
import { useTranslation } from "../../lib/i18n.ts";

export type ButtonVariant = "primary" | "primary-soft" | "secondary" | "warning" | "danger" | "danger-ghost" | "ghost";

export function Button({ variant = "primary", size = "md", type = "button", class: extra, ...attributes }: {
  variant?: ButtonVariant;
  size?: "sm" | "md" | "lg";
} & ButtonHTMLAttributes<HTMLButtonElement>) {
  return <button {...attributes} type={type} class={`button${extra ? ` ${extra}` : ""}`} data-variant={variant} data-size={size} />;
}

export function Badge({ variant = "primary", children }: { variant?: "primary" | "success" | "secondary"; children: ComponentChildren }) {
  return <span class="badge" data-variant={variant}>{children}</span>;
}

export function ResetButton({ onClick, disabled, label, children }: {
  onClick: () => void;
  disabled?: boolean;
  label?: string;
  children?: ComponentChildren;
}) {
  const { t } = useTranslation();
  const name = label ?? t("common.reset");
  return (
    <button type="button" class="reset-button" aria-label={name} title={name} disabled={disabled} onClick={onClick}>
      {children ?? (
        <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.6"
          stroke-linecap="round" stroke-linejoin="round">
          <path d="M3.2 6.5A5 5 0 1 1 3 9.5" />
          <path d="M2.8 3v3.6h3.6" />
        </svg>
      )}
    </button>
  );
}
