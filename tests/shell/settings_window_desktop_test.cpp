// The settings window as a person sees it: the real GTK window with WebKitGTK and the embedded
// page, at the smallest size and at the usual one, in English, in a language of long words and in
// both right-to-left languages (taken from the locale of a first start), each section opened by
// `menu-navigate`; every section draws without sideways scrolling, and a screenshot of each is kept
// for looking at. General with every card open, Advanced with its experimental group, About whole,
// Debug with log lines streaming, and the what's-new dialog on a test note are shot as well.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "src/base/logging.h"
#include "src/settings/settings_store.h"
#include "tests/shell/desktop_window_kit.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::app {
namespace shell_settings_window_desktop_test {
namespace {

using desktop_kit::SettingsWindow;

struct Language {
  const char* locale;
  const char* lang;
  const char* dir;
};

void PrintTo(const Language& language, std::ostream* out) { *out << language.locale; }

class SettingsWindowDesktop : public ::testing::TestWithParam<Language> {};

void english() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
  ::setenv("LANG", "en_US.UTF-8", 1);
}

// One screenshot per screenful of the scroll area, top to bottom, each once the scroll hint has
// faded to what its place asks for.
void shoot_screenfuls(SettingsWindow& window, const std::filesystem::path& shots, const std::string& name) {
  auto screens = window.ask("Math.ceil(document.querySelector('.scroll-area').scrollHeight / "
                            "document.querySelector('.scroll-area').clientHeight)");
  ASSERT_TRUE(screens) << screens.error();
  for (int n = 0; n < screens->get<int>(); ++n) {
    ASSERT_TRUE(window.ask("(() => { const a = document.querySelector('.scroll-area');"
                           " a.scrollTo({ top: " + std::to_string(n) + " * a.clientHeight, behavior: 'instant' }); return true; })()"));
    EXPECT_TRUE(window.wait_until("(() => { const h = document.querySelector('.scroll-more-hint');"
                                  " return getComputedStyle(h).opacity === h.style.opacity; })()"));
    EXPECT_GT(window.screenshot(shots / (name + "-" + std::to_string(n + 1) + ".png")), 8) << name << " " << n;
  }
}

// Scrolls the area until the element's top is at the area's top, or the area is at its end, and
// the page has stopped growing (rows that load later move the end).
bool scroll_to(SettingsWindow& window, const std::string& element) {
  return window.wait_until("(() => { const a = document.querySelector('.scroll-area'), e = " + element + ";"
                           " e.scrollIntoView({ block: 'start', behavior: 'instant' });"
                           " const still = a.dataset.testHeight === String(a.scrollHeight); a.dataset.testHeight = a.scrollHeight;"
                           " return still && (Math.abs(e.getBoundingClientRect().top - a.getBoundingClientRect().top) < 2"
                           " || a.scrollTop + a.clientHeight >= a.scrollHeight - 1); })()");
}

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

// The General section with every card open: a microphone with a long name, a stamp entry, the
// custom colour's swatch. No control may leave its row, at the smallest size and the usual one.
TEST(SettingsWindowGeneral, EveryCardOpenStaysInsideItsRows) {
  english();
  const std::string microphone = "Focusrite Scarlett 18i20 USB Audio Interface Analog Surround 7.1 Input";
  testing::TempDir root;
  // A two-channel input of that name; nothing feeds it, and nothing here records from it.
  const auto module = testing::output_of("pactl load-module module-pipe-source source_name=longmic channels=2 file=" +
                                         (root.path() / "mic.fifo").string() +
                                         " \"source_properties='device.description=\\\"" + microphone + "\\\"'\"");
  ASSERT_TRUE(module);
  struct Unload {
    std::string id;
    ~Unload() { (void)testing::output_of("pactl unload-module " + id); }
  } unload{module->substr(0, module->find('\n'))};
  const auto shots = testing::build_dir() / "screenshots" / "settings-window" / "general";
  SettingsWindow::run(root.path(), [&](SettingsWindow& window) {
    // Written into this run's settings, then announced as the core announces a changed microphone,
    // which has the page read the settings and the devices again.
    settings::DictationWrap stamp;
    stamp.before = "==== Dictated by voice: started {start} ====\n";
    stamp.after = "\n==== Dictated by voice: stopped {end} ====";
    stamp.min_seconds = 15;
    stamp.apps_mode = settings::WrapApps::only;
    stamp.apps = {"Obsidian", "Slack"};
    ASSERT_TRUE(settings::process_settings().update([&](settings::AppSettings& s) {
      s.selected_microphone = microphone;
      s.audio_feedback = true;
      s.overlay_style = settings::OverlayStyle::live;
      s.overlay_recording_color = settings::OverlayRecordingColor::custom;
      s.overlay_recording_custom_color = "#c2185b";
      s.dictation_wraps = {stamp};
    }));
    window.app().events().emit("settings-changed", Json{{"setting", "selected_microphone"}, {"value", microphone}});
    ASSERT_TRUE(window.navigate("general"));
    EXPECT_TRUE(window.wait_until("document.querySelector('.wrap-entry') !== null && "
                                  "document.querySelector('.colour-swatch') !== null"));
    for (auto [width, height] : {std::pair{680, 570}, {1100, 720}}) {
      const std::string size = std::to_string(width) + "x" + std::to_string(height);
      ASSERT_TRUE(window.resize(width, height)) << size;
      // Every row's control ends inside its row, and the page does not scroll sideways.
      auto outside = window.ask(
          "[...document.querySelectorAll('.general-section .setting-row')].filter((row) => {"
          " const r = row.getBoundingClientRect(), c = row.querySelector('.setting-control').getBoundingClientRect();"
          " return c.left < r.left - 0.5 || c.right > r.right + 0.5; })"
          ".map((row) => row.querySelector('.setting-title').textContent)");
      ASSERT_TRUE(outside) << outside.error();
      EXPECT_EQ(*outside, Json::array()) << size;
      EXPECT_EQ(window.ask("document.querySelector('.scroll-area').scrollWidth <= "
                           "document.querySelector('.scroll-area').clientWidth"),
                Json(true))
          << size;
      // The section is taller than the window.
      shoot_screenfuls(window, shots, size);
    }
    EXPECT_EQ(window.ask("document.querySelector('.setting-row .dropdown-value') !== null && "
                         "[...document.querySelectorAll('.dropdown-value')].some((v) => v.textContent.startsWith('Focusrite'))"),
              Json(true));
  });
}

// Advanced with its experimental group open, About from top to bottom, and Debug with its
// onboarding preview and with log lines streaming into its live panel, each turned on as a person
// does: Debug by its chord, the experimental group by its switch.
TEST(SettingsWindowSections, AdvancedWithExperimentsAboutWholeAndDebugStreaming) {
  english();
  testing::TempDir root;
  const auto shots = testing::build_dir() / "screenshots" / "settings-window" / "sections";
  SettingsWindow::run(root.path(), [&](SettingsWindow& window) {
    ASSERT_TRUE(window.ask("(document.dispatchEvent(new KeyboardEvent('keydown', { key: 'D', ctrlKey: true, shiftKey: true })), true)"));
    ASSERT_TRUE(window.wait_until("document.querySelector('.sidebar-item[data-section=\"debug\"]') !== null"));
    ASSERT_TRUE(window.navigate("advanced"));
    const std::string experimental =
        "[...document.querySelectorAll('.advanced-section .settings-group')]"
        ".find((g) => g.querySelector('.settings-group-title')?.textContent === 'Experimental')";
    ASSERT_TRUE(window.ask("([...document.querySelectorAll('.setting-row')].find((r) => r.querySelector('.setting-title')"
                           "?.textContent === 'Experimental features').querySelector('input[type=checkbox]').click(), true)"));
    ASSERT_TRUE(window.wait_until("(" + experimental + ") !== undefined"));
    for (auto [width, height] : {std::pair{680, 570}, {1100, 720}}) {
      const std::string size = std::to_string(width) + "x" + std::to_string(height);
      ASSERT_TRUE(window.resize(width, height)) << size;

      ASSERT_TRUE(window.navigate("advanced")) << size;
      ASSERT_TRUE(window.wait_until("(" + experimental + ") !== undefined")) << size;
      EXPECT_TRUE(scroll_to(window, experimental)) << size;
      EXPECT_GT(window.screenshot(shots / (size + "-advanced-experimental.png")), 8) << size;

      ASSERT_TRUE(window.navigate("about")) << size;
      EXPECT_TRUE(window.wait_until("document.querySelector('[data-posture-card]') !== null && "
                                    "document.querySelector('.path-placeholder') === null")) << size;
      shoot_screenfuls(window, shots, size + "-about");

      ASSERT_TRUE(window.navigate("debug")) << size;
      ASSERT_TRUE(window.ask("(document.querySelector('.scroll-area').scrollTo({ top: 0, behavior: 'instant' }), true)"));
      EXPECT_GT(window.screenshot(shots / (size + "-debug-top.png")), 8) << size;
      // The onboarding preview from its row, and back.
      ASSERT_TRUE(window.ask("([...document.querySelectorAll('.debug-preview-steps button')].find((b) => b.textContent === 'Try It')"
                             ".click(), true)"));
      ASSERT_TRUE(window.wait_until("document.querySelector('[data-onboarding-screen=\"tryIt\"]') !== null")) << size;
      EXPECT_TRUE(window.wait_for_animations()) << size;
      EXPECT_GT(window.screenshot(shots / (size + "-debug-preview-try-it.png")), 8) << size;
      ASSERT_TRUE(window.ask("(document.querySelector('.onboarding-exit-preview').click(), true)"));
      ASSERT_TRUE(window.wait_until("document.querySelector('.debug-section') !== null")) << size;
      // Lines logged before the panel has the stream on go nowhere.
      for (int i = 0; i < 100 && !window.app().live_logs(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(window.app().live_logs()) << size;
      for (int n = 1; n <= 12; ++n) {
        const log::Level levels[] = {log::Level::info, log::Level::warn, log::Level::error};
        log::log(levels[n % 3], "settings_window_desktop_test", "Line {} of the test, written while the panel streams", n);
      }
      EXPECT_TRUE(window.wait_until("document.querySelectorAll('.log-line').length >= 12")) << size;
      EXPECT_EQ(window.ask("document.querySelector('.live-state').textContent"), Json("Live")) << size;
      EXPECT_TRUE(scroll_to(window, "document.querySelector('.live-logs').closest('.setting-row')")) << size;
      EXPECT_GT(window.screenshot(shots / (size + "-debug-logs.png")), 8) << size;
    }
  });
}

// The what's-new dialog on a release note built into the page for the test, with a picture of the
// note's own: it opens once the last version seen is older, and closing it writes the note's
// version down as seen.
TEST(SettingsWindowWhatsNew, ATestNoteOpensWithItsPictureAndIsSeenOnce) {
  english();
  testing::TempDir root;
  const auto shots = testing::build_dir() / "screenshots" / "settings-window" / "whats-new";
  SettingsWindow::run(
      root.path(),
      [&](SettingsWindow& window) {
        // As after an update from an older version: the core announces the changed setting.
        ASSERT_TRUE(settings::process_settings().update([](settings::AppSettings& s) {
          s.show_whats_new_on_update = true;
          s.whats_new_last_seen_version = "0.9.0";
        }));
        window.app().events().emit("settings-changed", Json{{"setting", "whats_new_last_seen_version"}, {"value", "0.9.0"}});
        ASSERT_TRUE(window.wait_until("document.querySelector('[role=dialog] .dialog-title')?.textContent === "
                                      "'New in Vorsaline v1.0.0'"));
        EXPECT_TRUE(window.wait_until("(() => { const i = document.querySelector('.release-note img');"
                                      " return !!i && i.complete && i.naturalWidth > 0; })()"));
        EXPECT_EQ(window.ask("[...document.querySelectorAll('.release-note a')].map((a) => a.getAttribute('href'))"),
                  Json::array({"https://example.org/vorsaline", "mailto:team@example.org"}));
        for (auto [width, height] : {std::pair{680, 570}, {1100, 720}}) {
          const std::string size = std::to_string(width) + "x" + std::to_string(height);
          ASSERT_TRUE(window.resize(width, height)) << size;
          EXPECT_TRUE(window.wait_for_animations()) << size;
          EXPECT_GT(window.screenshot(shots / (size + "-dialog.png")), 8) << size;
        }
        ASSERT_TRUE(window.ask("(document.querySelector('[role=dialog] .dialog-close').click(), true)"));
        EXPECT_TRUE(window.wait_until("document.querySelector('[role=dialog]') === null"));
        for (int i = 0; i < 50 && settings::process_settings().get().whats_new_last_seen_version != "1.0.0"; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(settings::process_settings().get().whats_new_last_seen_version, "1.0.0");
        window.app().events().emit("settings-changed", Json{{"setting", "whats_new_last_seen_version"}, {"value", "1.0.0"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(window.ask("document.querySelector('[role=dialog]') === null"), Json(true));
      },
      SettingsWindow::Start::returning_user, VORSALINE_FRONT_END_WITH_NOTES);
}

INSTANTIATE_TEST_SUITE_P(Languages, SettingsWindowDesktop,
                         ::testing::Values(Language{"en_US.UTF-8", "en", "ltr"}, Language{"de_DE.UTF-8", "de", "ltr"},
                                           Language{"ar_EG.UTF-8", "ar", "rtl"}, Language{"he_IL.UTF-8", "he", "rtl"}),
                         [](const ::testing::TestParamInfo<Language>& info) { return std::string(info.param.lang); });

}  // namespace
}  // namespace shell_settings_window_desktop_test
}  // namespace vorsaline::app
