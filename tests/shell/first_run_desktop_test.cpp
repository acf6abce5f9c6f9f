// The first start and the Models, Home and footer views as a person sees them: the real GTK window
// with WebKitGTK, the embedded page and the core's own model list. The welcome, model and try-it
// screens at the smallest size and the usual one once their entrance animations have ended; the
// Models section with a custom model of a long name and a download running; Home; the footer while
// a download runs and after an update check in a build without an updater. The screenshots are kept
// for looking at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/shell/desktop_window_kit.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::app {
namespace {

using desktop_kit::SettingsWindow;
using namespace std::chrono_literals;

const std::pair<int, int> kSizes[] = {{680, 570}, {1100, 720}};

std::string size_name(std::pair<int, int> size) { return std::to_string(size.first) + "x" + std::to_string(size.second); }

void english() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
  ::setenv("LANG", "en_US.UTF-8", 1);
}

// Shows the screen at both sizes, each after its animations, without sideways scrolling.
void shoot_at_both_sizes(SettingsWindow& window, const std::filesystem::path& shots, const std::string& name) {
  for (auto size : kSizes) {
    ASSERT_TRUE(window.resize(size.first, size.second)) << name << " " << size_name(size);
    EXPECT_TRUE(window.wait_for_animations()) << name;
    EXPECT_EQ(window.ask("document.scrollingElement.scrollWidth <= document.scrollingElement.clientWidth"), Json(true))
        << name << " " << size_name(size);
    EXPECT_GT(window.screenshot(shots / (size_name(size) + "-" + name + ".png")), 8) << name;
  }
}

TEST(FirstRunDesktop, WelcomeModelAndTryItScreensLeadToTheMainLayout) {
  english();
  testing::TempDir root;
  const auto shots = testing::build_dir() / "screenshots" / "first-run";
  SettingsWindow::run(
      root.path(),
      [&](SettingsWindow& window) {
        const auto screen = [&](const std::string& name) {
          return window.wait_until("document.querySelector('[data-onboarding-screen=\"" + name + "\"]') !== null", 20s);
        };
        ASSERT_TRUE(screen("welcome"));
        EXPECT_EQ(window.ask("document.querySelector('.layout') === null"), Json(true));
        shoot_at_both_sizes(window, shots, "welcome");

        ASSERT_TRUE(window.ask("(document.querySelector('.onboarding-start').click(), true)"));
        ASSERT_TRUE(screen("model"));
        // The bundled model is on disk: it is offered among the compatible ones, the catalog's to download.
        ASSERT_TRUE(window.wait_until("document.querySelectorAll('.model-card').length > 1"));
        shoot_at_both_sizes(window, shots, "model");

        ASSERT_TRUE(window.ask("(document.querySelector('.models-group .model-card').click(), true)"));
        ASSERT_TRUE(screen("tryIt"));
        shoot_at_both_sizes(window, shots, "try-it");

        window.app().events().emit(
            "history-update-payload",
            Json{{"action", "added"},
                 {"entry", Json{{"id", 1}, {"transcription_text", "Hello from the first take, typed by voice."},
                                {"post_processed_text", nullptr}}}});
        EXPECT_TRUE(window.wait_until("document.querySelector('.onboarding-box').value.startsWith('Hello')"));
        shoot_at_both_sizes(window, shots, "try-it-worked");

        ASSERT_TRUE(window.ask("(document.querySelector('.onboarding-start').click(), true)"));
        EXPECT_TRUE(window.wait_until("document.querySelector('.layout') !== null"));
      },
      SettingsWindow::Start::first_start);
}

TEST(FirstRunDesktop, ModelsHomeAndTheFooterOfAReturningUser) {
  english();
  testing::TempDir root;
  // A custom model of a long name, found in the models folder at start: its name comes from the
  // folder's, and the folder need only hold the files of its kind.
  const auto custom = root.path() / "data" / "com.tollmere.vorsaline" / "models" /
                      "whisper-large-v3-german-medical-dictation-finetune-q5_1-2025-edition";
  std::filesystem::create_directories(custom);
  for (const char* file : {"model.onnx", "tokens.txt"}) std::ofstream(custom / file) << "";
  const auto shots = testing::build_dir() / "screenshots" / "first-run";
  SettingsWindow::run(root.path(), [&](SettingsWindow& window) {
    std::optional<Json> downloading;
    for (auto size : kSizes) {
      ASSERT_TRUE(window.resize(size.first, size.second));
      ASSERT_TRUE(window.navigate("models"));
      ASSERT_TRUE(window.wait_until("document.querySelector('[data-models-group=\"available\"] .model-card') !== null"));
      EXPECT_TRUE(window.wait_until("[...document.querySelectorAll('.model-card')].some((c) => c.textContent.includes('Medical'))"));
      if (!downloading) {
        auto id = window.ask("document.querySelector('[data-models-group=\"available\"] .model-card').dataset.modelId");
        ASSERT_TRUE(id && id->is_string());
        downloading = *id;
        window.app().events().emit("model-download-progress", Json{{"model_id", *id}, {"downloaded", 300 << 20},
                                                                   {"total", 1000 << 20}, {"percentage", 30.0}});
      }
      EXPECT_TRUE(window.wait_until("document.querySelector('.footer .download-progress') !== null"));
      EXPECT_EQ(window.ask("document.querySelector('.scroll-area').scrollWidth <= "
                           "document.querySelector('.scroll-area').clientWidth"),
                Json(true))
          << size_name(size);
      EXPECT_TRUE(window.wait_for_animations());
      // The whole footer shows, under the menu bar too, at the smallest size.
      EXPECT_EQ(window.ask("document.querySelector('.footer').getBoundingClientRect().bottom <= innerHeight"), Json(true))
          << size_name(size);
      EXPECT_GT(window.screenshot(shots / (size_name(size) + "-models.png")), 8);
      // The long name and the running download, among the downloaded models.
      ASSERT_TRUE(window.ask("(document.querySelector('[data-models-group=\"downloaded\"]').scrollIntoView({ block: 'start' }), true)"));
      EXPECT_GT(window.screenshot(shots / (size_name(size) + "-models-downloading.png")), 8);
    }
    window.app().events().emit("model-download-cancelled", *downloading);
    EXPECT_TRUE(window.wait_until("document.querySelector('.footer .download-progress') === null"));

    ASSERT_TRUE(window.navigate("home"));
    ASSERT_TRUE(window.wait_until("document.querySelector('[data-home-section=\"status\"]') !== null"));
    ASSERT_TRUE(window.ask("(document.querySelector('button.update-control').click(), true)"));
    EXPECT_TRUE(window.wait_until("document.querySelector('.update-control').textContent === 'Updates not available here'"));
    for (auto size : kSizes) {
      ASSERT_TRUE(window.resize(size.first, size.second));
      ASSERT_TRUE(window.navigate("home"));
      ASSERT_TRUE(window.ask("(document.querySelector('.scroll-area').scrollTo({ top: 0, behavior: 'instant' }), true)"));
      EXPECT_TRUE(window.wait_for_animations());
      EXPECT_GT(window.screenshot(shots / (size_name(size) + "-home.png")), 8);
    }
  });
}

}  // namespace
}  // namespace vorsaline::app
