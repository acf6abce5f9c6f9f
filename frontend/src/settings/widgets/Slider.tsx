// A setting row whose control is a range input filled up to its value in the section's ink.
import type { ComponentChildren } from "preact";
import { ResetButton } from "./Button.tsx";
import { SettingRow, useRowEnabled, type RowOptions } from "./SettingRow.tsx";

export function Slider({ value, onChange, min, max, step = 0.01, label, description, showValue = true,
  formatValue = (v: number) => v.toFixed(2), onReset, resetting = false, ...options }: RowOptions & {
  value: number;
  onChange: (value: number) => void;
  min: number;
  max: number;
  step?: number;
  label: ComponentChildren;
  description?: ComponentChildren;
  showValue?: boolean;
  formatValue?: (value: number) => string;
  onReset?: () => void;
  resetting?: boolean;
}) {
  const enabled = useRowEnabled(options);
  const fill = max > min ? ((Math.min(Math.max(value, min), max) - min) / (max - min)) * 100 : 0;
  return (
    <SettingRow title={label} description={description} {...options}>
      <div class="slider">
        <input type="range" min={min} max={max} step={step} value={value} disabled={!enabled} style={{ "--fill": `${fill}%` }}
          onInput={(e) => onChange(Number((e.currentTarget as HTMLInputElement).value))} />
        {showValue && <output class="slider-value">{formatValue(value)}</output>}
        {onReset && <ResetButton onClick={onReset} disabled={!enabled || resetting} />}
      </div>
    </SettingRow>
  );
}
