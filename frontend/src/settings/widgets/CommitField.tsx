// A text field whose value is written when the user leaves it or presses Enter, not on every
// keystroke: the core checks the whole value, so a half-typed one would only be refused. A
// refusal shows under the field and keeps what the user typed.
import { useEffect, useState } from "preact/hooks";
import { TextInput } from "./TextInput.tsx";

export function CommitField({ value, onCommit, label, placeholder, disabled }: {
  value: string;
  /** Writes the value; answers the refusal text, or null when it was taken. */
  onCommit: (value: string) => Promise<string | null>;
  label: string;
  placeholder?: string;
  disabled?: boolean;
}) {
  const [draft, setDraft] = useState(value);
  const [refusal, setRefusal] = useState<string | null>(null);
  useEffect(() => setDraft(value), [value]);

  const commit = async () => {
    if (draft === value) return setRefusal(null);
    setRefusal(await onCommit(draft));
  };
  return (
    <div class="commit-field">
      <TextInput value={draft} placeholder={placeholder} aria-label={label} disabled={disabled}
        aria-invalid={refusal ? true : undefined}
        onInput={(e) => setDraft((e.currentTarget as HTMLInputElement).value)}
        onBlur={() => void commit()}
        onKeyDown={(e) => {
          if (e.key !== "Enter") return;
          e.preventDefault();
          void commit();
        }} />
      {refusal && <p class="commit-field-error" role="alert">{refusal}</p>}
    </div>
  );
}
