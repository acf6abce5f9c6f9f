// The view of the current section. The sections' own pages come with their own modules; until
// then each shows its title, and says so when the command it reads has no body in this build.
import { useTranslation } from "../lib/i18n.ts";
import { GeneralSection } from "./GeneralSection.tsx";
import { HistorySection } from "./HistorySection.tsx";
import { AppLanguageSelector, ThemeSelector } from "./LanguageSelectors.tsx";
import { MediaSection } from "./MediaSection.tsx";
import { PostProcessingSection } from "./PostProcessingSection.tsx";
import { ReplacementsSection } from "./ReplacementsSection.tsx";
import { sectionById, type Section, type SectionId } from "./sections.ts";
import { HomeSection } from "./HomeSection.tsx";
import { ModelsSection } from "./ModelsSection.tsx";
import { PrivacyPostureCard } from "./PrivacyPosture.tsx";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";
import { useAvailable } from "./widgets/useAvailable.ts";

function Placeholder({ section }: { section: Section }) {
  const { t } = useTranslation();
  const available = useAvailable(section.reads);
  return (
    <>
      <h1 class="section-title">{t(section.labelKey)}</h1>
      {!available && <p class="section-unavailable" role="status">{t("common.sectionNotAvailable")}</p>}
    </>
  );
}

export function SectionView({ id, onNavigate }: { id: string; onNavigate: (id: SectionId) => void }) {
  const section = sectionById(id) ?? sectionById("general")!;
  return (
    <div class="section-view" data-section-view={section.id}>
      {section.id === "home" ? <HomeSection onNavigate={onNavigate} /> : <Placeholder section={section} />}
      {section.id === "general" && <GeneralSection />}
      {section.id === "history" && <HistorySection />}
      {section.id === "media" && <MediaSection />}
      {section.id === "replacements" && <ReplacementsSection />}
      {section.id === "postprocessing" && <PostProcessingSection />}
      {section.id === "models" && <ModelsSection />}
      {section.id === "about" && <PrivacyPostureCard />}
      {section.id === "about" && (
        <SettingsGroup>
          <AppLanguageSelector grouped />
          <ThemeSelector grouped />
        </SettingsGroup>
      )}
    </div>
  );
}
