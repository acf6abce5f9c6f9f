// The first start and the Models, Home and footer views as a person sees them: the real GTK window
// with WebKitGTK, the embedded page and the core's own model list. The welcome, model and try-it
// screens at the smallest size and the usual one once their entrance animations have ended; the
// Models section with a custom model of a long name and a download from a hub on loopback running
// on its card; Home; the footer while a download runs and after an update check in a build without
// an updater. The screenshots are kept for looking at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "src/managers/model/model_manager.h"
#include "tests/shell/desktop_window_kit.h"
#include "tests/src/managers/model/downloads/fake_hub.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::app {
namespace shell_first_run_desktop_test {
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
  // The model hub on loopback: the file of the model the page downloads arrives at a walking pace
  // up to 30 % and then waits, so the download runs on its card while the screenshots are taken.
  testing::FakeHub hub;
  testing::EnvVar endpoint{"HF_ENDPOINT", hub.endpoint()};
  testing::EnvVar cache{"HF_HOME", (root.path() / "hf").string()};
  const std::string content = testing::random_bytes(200'000);
  hub.tamper_file = [](const testing::HttpRequest& request, testing::HttpReply& reply) {
    if (request.header("Range") == "bytes=0-0" || reply.body.size() < 60'000) return;
    reply.pace_bytes = 20'000;
    reply.pace_every = 300ms;
    reply.stall_after = 60'000;
    reply.stall_for = 120s;
  };
  const auto shots = testing::build_dir() / "screenshots" / "first-run";
  SettingsWindow::run(root.path(), [&](SettingsWindow& window) {
    ASSERT_TRUE(window.navigate("models"));
    ASSERT_TRUE(window.wait_until("document.querySelector('[data-models-group=\"available\"] .model-card') !== null"));
    auto id = window.ask("document.querySelector('[data-models-group=\"available\"] .model-card').dataset.modelId");
    ASSERT_TRUE(id && id->is_string());
    auto manager = window.app().state().get<models::ModelManager>("modelManager");
    ASSERT_TRUE(manager);
    auto info = manager->get_model_info(id->get<std::string>());
    ASSERT_TRUE(info && info->hugging_face()) << id->dump();
    hub.add(info->hugging_face()->repo_id, info->hugging_face()->revision, info->filename,
            {testing::kCommitA, content, true, std::nullopt});
    const std::string card = "document.querySelector('.model-card[data-model-id=\"" + id->get<std::string>() + "\"]')";
    const auto press = [&](const std::string& label) {
      return window.ask("(() => { const b = [...(" + card + ").querySelectorAll('button')].find((b) => b.textContent.trim() === '" +
                        label + "' || b.getAttribute('aria-label') === '" + label + "'); b.click(); return true; })()");
    };
    ASSERT_TRUE(press("Download"));
    // The card moves among the downloaded models with the core's progress (near 30 %, as the last
    // report before the hub went quiet counted) and its Cancel.
    EXPECT_TRUE(window.wait_until(card + ".closest('[data-models-group]').dataset.modelsGroup === 'downloaded' && " + card +
                                      ".textContent.match(/Downloading [1-9][0-9]?%/) !== null",
                                  20s));
    for (auto size : kSizes) {
      ASSERT_TRUE(window.resize(size.first, size.second));
      EXPECT_TRUE(window.wait_until("document.querySelector('.footer .download-progress') !== null"));
      EXPECT_EQ(window.ask("document.querySelector('.scroll-area').scrollWidth <= "
                           "document.querySelector('.scroll-area').clientWidth"),
                Json(true))
          << size_name(size);
      // The whole footer shows, under the menu bar too, at the smallest size.
      EXPECT_EQ(window.ask("document.querySelector('.footer').getBoundingClientRect().bottom <= innerHeight"), Json(true))
          << size_name(size);
      ASSERT_TRUE(window.ask("(document.querySelector('.scroll-area').scrollTo({ top: 0, behavior: 'instant' }), true)"));
      EXPECT_TRUE(window.wait_for_animations());
      EXPECT_GT(window.screenshot(shots / (size_name(size) + "-models.png")), 8);
      // The running download and the long name, among the downloaded models.
      ASSERT_TRUE(window.ask("(" + card + ".scrollIntoView({ block: 'start', behavior: 'instant' }), true)"));
      EXPECT_TRUE(window.wait_until("Math.abs(" + card + ".getBoundingClientRect().top - "
                                    "document.querySelector('.scroll-area').getBoundingClientRect().top) < 2 || "
                                    "(() => { const a = document.querySelector('.scroll-area'); "
                                    "return a.scrollTop + a.clientHeight >= a.scrollHeight - 1; })()"));
      EXPECT_GT(window.screenshot(shots / (size_name(size) + "-models-downloading.png")), 8);
    }
    ASSERT_TRUE(press("Cancel download"));
    EXPECT_TRUE(window.wait_until(card + ".closest('[data-models-group]').dataset.modelsGroup === 'available'", 20s));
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
}  // namespace shell_first_run_desktop_test
}  // namespace vorsaline::app
