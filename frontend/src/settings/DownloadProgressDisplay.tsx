// Progress of one or more transfers: one bar with the speed for a single item, small bars and a
// count for several.
import { useTranslation } from "../lib/i18n.ts";
import "./modelStatus.css";

export type DownloadItem = { id: string; percentage: number; speed?: number; label?: string };

const held = (percentage: number) => Math.min(100, Math.max(0, percentage));

function Bar({ percentage, title }: { percentage: number; title?: string }) {
  return (
    <span class="download-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(held(percentage))}
      title={title}>
      <span class="download-bar-fill" style={{ width: `${held(percentage)}%` }} />
    </span>
  );
}

export function DownloadProgressDisplay({ items, showSpeed = true, size = "medium" }: {
  items: readonly DownloadItem[];
  showSpeed?: boolean;
  size?: "small" | "medium" | "large";
}) {
  const { t, language } = useTranslation();
  if (items.length === 0) return null;
  if (items.length === 1) {
    const [item] = items;
    const speed = item.speed ?? 0;
    return (
      <div class="download-progress" data-size={size}>
        <Bar percentage={item.percentage} />
        {showSpeed && (
          <span class="download-speed">
            {speed > 0
              ? t("modelSelector.speed", { speed: speed.toLocaleString(language, { minimumFractionDigits: 1, maximumFractionDigits: 1 }) })
              : t("modelSelector.downloadingPlain")}
          </span>
        )}
      </div>
    );
  }
  return (
    <div class="download-progress" data-size={size} data-several="">
      {items.map((item) => (
        <Bar key={item.id} percentage={item.percentage} title={item.label ?? `${Math.round(held(item.percentage))}%`} />
      ))}
      <span class="download-speed">{t("modelSelector.downloadingMultiple", { count: items.length })}</span>
    </div>
  );
}
