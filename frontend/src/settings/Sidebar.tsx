// The column of sections on the start side, under the product's mark.
import { useTranslation } from "../lib/i18n.ts";
import { SectionIcon, WaveMark, WordMark } from "./icons.tsx";
import { inkOf, type Section, type SectionId } from "./sections.ts";

export function Sidebar({ sections, current, onNavigate }: {
  sections: readonly Section[];
  current: SectionId;
  onNavigate: (id: SectionId) => void;
}) {
  const { t } = useTranslation();
  return (
    <nav class="sidebar">
      <div class="sidebar-mark">
        <WaveMark />
        <WordMark />
      </div>
      <hr class="sidebar-divider" />
      <ul class="sidebar-list">
        {sections.map((s) => {
          const label = t(s.labelKey);
          return (
            <li key={s.id}>
              <button type="button" class="sidebar-item" data-section={s.id} aria-current={s.id === current ? "page" : undefined}
                title={label} onClick={() => onNavigate(s.id)}>
                <span class="sidebar-icon" style={{ color: inkOf(s.id) }}>
                  <SectionIcon id={s.id} />
                </span>
                <span class="sidebar-label">{label}</span>
              </button>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}
