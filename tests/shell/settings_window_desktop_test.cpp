// The settings window as a person sees it: the real GTK window with WebKitGTK and the embedded
// page, at the smallest size and at the usual one, in English, in a language of long words and in
// both right-to-left languages (taken from the locale of a first start), each section opened by
// `menu-navigate`; every section draws without sideways scrolling, and a screenshot of each is kept
// for looking at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

#include "tests/shell/desktop_window_kit.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::app {
namespace {

using desktop_kit::SettingsWindow;

struct Language {
  const char* locale;
  const char* lang;
  const char* dir;
};

void PrintTo(const Language& language, std::ostream* out) { *out << language.locale; }

class SettingsWindowDesktop : public ::testing::TestWithParam<Language> {};

TEST_P(SettingsWindowDesktop, EverySectionDrawsAtBothSizesWithoutSidewaysScrolling) {
  const Language language = GetParam();
  for (const char* name : {"LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
  ::setenv("LANG", language.locale, 1);
  testing::TempDir root;
  const auto shots = testing::build_dir() / "screenshots" / "settings-window" / language.lang;
  SettingsWindow::run(root.path(), [&](SettingsWindow& window) {
    auto sections = window.ask("[...document.querySelectorAll('.sidebar-item')].map((b) => b.dataset.section)");
    ASSERT_TRUE(sections) << sections.error();
    ASSERT_GE(sections->size(), 8u);
    EXPECT_EQ(window.ask("document.documentElement.dataset.platform"), Json("linux"));
    EXPECT_TRUE(window.wait_until("document.documentElement.lang === '" + std::string(language.lang) + "'"));
    EXPECT_EQ(window.ask("document.querySelector('.layout').dir"), Json(language.dir));
    // The page's style sheets reached it (WebKit drops a sheet whose type it cannot read).
    EXPECT_EQ(window.ask("getComputedStyle(document.querySelector('.layout')).display"), Json("flex"));
    for (auto [width, height] : {std::pair{680, 570}, {1100, 720}}) {
      ASSERT_TRUE(window.resize(width, height)) << width << " x " << height;
      for (const auto& section : *sections) {
        const std::string id = section.get<std::string>();
        const std::string where = id + " at " + std::to_string(width) + " x " + std::to_string(height);
        ASSERT_TRUE(window.navigate(id)) << where;
        auto overflow = window.ask(
            "(() => { const page = document.scrollingElement, area = document.querySelector('.scroll-area');"
            " return { page: page.scrollWidth - page.clientWidth, area: area.scrollWidth - area.clientWidth,"
            " drawn: document.querySelector('.section-view').getBoundingClientRect().height > 0 }; })()");
        ASSERT_TRUE(overflow) << where << ": " << overflow.error();
        EXPECT_LE((*overflow)["page"].get<double>(), 0) << where;
        EXPECT_LE((*overflow)["area"].get<double>(), 0) << where;
        EXPECT_EQ((*overflow)["drawn"], true) << where;
        EXPECT_GT(window.screenshot(shots / (std::to_string(width) + "x" + std::to_string(height) + "-" + id + ".png")), 8)
            << where;
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Languages, SettingsWindowDesktop,
                         ::testing::Values(Language{"en_US.UTF-8", "en", "ltr"}, Language{"de_DE.UTF-8", "de", "ltr"},
                                           Language{"ar_EG.UTF-8", "ar", "rtl"}, Language{"he_IL.UTF-8", "he", "rtl"}),
                         [](const ::testing::TestParamInfo<Language>& info) { return std::string(info.param.lang); });

}  // namespace
}  // namespace vorsaline::app
