// The view of the current section. The sections' own pages come with their own modules; until
// then each shows its title, and says so when the command it reads has no body in this build.
import { useTranslation } from "../lib/i18n.ts";
import { GeneralSection } from "./GeneralSection.tsx";
import { HistorySection } from "./HistorySection.tsx";
import { AppLanguageSelector, ThemeSelector } from "./LanguageSelectors.tsx";
import { MediaSection } from "./MediaSection.tsx";
import { PostProcessingSection } from "./PostProcessingSection.tsx";
import { RecoveryCard } from "./RecoveryCard.tsx";
import { ReplacementsSection } from "./ReplacementsSection.tsx";
import { sectionById, type Section } from "./sections.ts";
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

export function SectionView({ id }: { id: string }) {
  const section = sectionById(id) ?? sectionById("general")!;
  return (
    <div class="section-view" data-section-view={section.id}>
      {section.id === "home" && <RecoveryCard />}
      <Placeholder section={section} />
      {section.id === "general" && <GeneralSection />}
      {section.id === "history" && <HistorySection />}
      {section.id === "media" && <MediaSection />}
      {section.id === "replacements" && <ReplacementsSection />}
      {section.id === "postprocessing" && <PostProcessingSection />}
      {section.id === "about" && (
        <SettingsGroup>
          <AppLanguageSelector grouped />
          <ThemeSelector grouped />
        </SettingsGroup>
      )}
    </div>
  );
}
