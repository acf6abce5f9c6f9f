// A setting row whose control is an on/off switch over a visually hidden checkbox.
import type { ComponentChildren } from "preact";
import { SettingRow, useRowEnabled, type RowOptions } from "./SettingRow.tsx";

export function ToggleSwitch({ checked, onChange, updating = false, label, description, ...options }: RowOptions & {
  checked: boolean;
  onChange: (checked: boolean) => void;
  updating?: boolean;
  label: ComponentChildren;
  description?: ComponentChildren;
}) {
  const enabled = useRowEnabled(options);
  return (
    <SettingRow title={label} description={description} {...options}>
      <label class="switch" data-updating={updating ? "" : undefined}>
        <input type="checkbox" role="switch" checked={checked} disabled={!enabled || updating}
          onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)} />
        <span class="switch-track" aria-hidden="true" />
        {updating && <span class="spinner" aria-hidden="true" />}
      </label>
    </SettingRow>
  );
}
