// The History section's player in the real window: a recording saved with a take is fetched from
// the recordings scheme by its file name and played from memory; the page shows its length and the
// position moves while it plays. Screenshots of the section are kept for looking at.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "src/audio_toolkit/audio/utils.h"
#include "tests/shell/desktop_window_kit.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::app {
namespace shell_history_player_desktop_test {
namespace {

using desktop_kit::SettingsWindow;

TEST(HistoryPlayerDesktop, ASavedTakePlaysItsRecordingInTheWindow) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
  ::setenv("LANG", "en_US.UTF-8", 1);
  testing::TempDir root;
  const auto shots = testing::build_dir() / "screenshots" / "history-player";
  SettingsWindow::run(root.path(), [&](SettingsWindow& window) {
    auto history = window.app().state().get<HistoryManager>("historyManager");
    ASSERT_TRUE(history);
    // Three seconds of a quiet tone.
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.05f * static_cast<float>(std::sin(i * 0.05));
    std::filesystem::create_directories(history->recordings_dir());
    ASSERT_TRUE(audio_toolkit::audio::utils::save_wav_file(history->recordings_dir() / "vorsaline-probe.wav", tone));
    ASSERT_TRUE(history->save_entry("vorsaline-probe.wav", "A take whose recording plays in the window.", false, std::nullopt,
                                    std::nullopt, false, std::nullopt));

    ASSERT_TRUE(window.resize(1100, 720));
    ASSERT_TRUE(window.navigate("history"));
    ASSERT_TRUE(window.wait_until("document.querySelectorAll('.history-row').length === 1"));
    auto total = window.ask("document.querySelector('.audio-time[data-part=\"total\"]')?.textContent ?? null");
    ASSERT_TRUE(total) << total.error();
    EXPECT_EQ(*total, Json("0:03"));
    ASSERT_TRUE(window.ask("(document.querySelector('.audio-play').click(), true)"));
    EXPECT_TRUE(window.wait_until("document.querySelector('.audio-player[data-playing]') !== null"))
        << "the recording never started";
    EXPECT_TRUE(window.wait_until("Number(document.querySelector('.audio-seek').value) > 0.2"))
        << "the position did not move";
    EXPECT_GT(window.screenshot(shots / "playing.png"), 8);
    ASSERT_TRUE(window.resize(680, 570));
    EXPECT_GT(window.screenshot(shots / "small.png"), 8);
  });
}

}  // namespace
}  // namespace shell_history_player_desktop_test
}  // namespace vorsaline::app
