// Text fields of the settings window, default or compact.
import type { InputHTMLAttributes, TextareaHTMLAttributes } from "preact";

type Variant = { variant?: "default" | "compact" };

export function TextInput({ variant = "default", class: extra, ...attributes }: Variant & InputHTMLAttributes<HTMLInputElement>) {
  return <input type="text" {...attributes} class={`text-input${extra ? ` ${extra}` : ""}`} data-variant={variant} />;
}

export function Textarea({ variant = "default", class: extra, ...attributes }: Variant & TextareaHTMLAttributes<HTMLTextAreaElement>) {
  return <textarea {...attributes} class={`textarea${extra ? ` ${extra}` : ""}`} data-variant={variant} />;
}
