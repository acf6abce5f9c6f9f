/*
 * Drives open_settings_from_hud with a scripted frontmost application and a recording shell, then
 * checks two results: which application the slot remembers, and which calls reach the shell. The
 * slot changes when another process is in front, while the window and both events go out whoever
 * is there. Each test keeps one slot across several calls, so later expectations depend on what
 * earlier calls left in it.
 */
#include "platform/fake/fake_frontmost_app.h"
#include "src/settings/hud_settings.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace vorsaline::hud_settings {
namespace src_settings_hud_settings_test {
namespace {

struct RecordingShell final : Shell {
  void show_main_window() override { calls.push_back("show"); }
  Status emit(std::string_view event, std::string_view payload) override {
    calls.push_back(std::string(event) + " " + std::string(payload));
    // The call is recorded before this check, so size 2 means the first event after "show", and
    // the failed emit still appears in calls.
    if (fail_first && calls.size() == 2) return fail("no window");
    return {};
  }
  std::vector<std::string> calls;
  bool fail_first = false;
};

const std::vector<std::string> navigation = {"show", "menu-navigate general", "settings-anchor this-dictation"};

TEST(HudSettings, RemembersTheOtherApplicationInFront) {
  Slot<RememberedFrontApp> remembered;
  platform::FakeFrontmostApp front;
  RecordingShell shell;
  front.front = platform::FrontmostProcess{"org.gnome.Terminal", "/usr/bin/gnome-terminal", 4242};
  // Taken before the call, so a time stamped during it can't be earlier on the steady clock.
  auto before = std::chrono::steady_clock::now();
  open_settings_from_hud(front, shell, remembered);
  auto slot = remembered.get();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->bundle_id, "org.gnome.Terminal");
  EXPECT_EQ(slot->pid, 4242);
  EXPECT_GE(slot->remembered_at, before);
  EXPECT_EQ(shell.calls, navigation);

  // A second application replaces the first.
  front.front = platform::FrontmostProcess{std::nullopt, std::nullopt, 777};
  open_settings_from_hud(front, shell, remembered);
  EXPECT_EQ(remembered.get()->pid, 777);
  EXPECT_EQ(remembered.get()->bundle_id, std::nullopt);
}

TEST(HudSettings, ItselfOrNothingInFrontKeepsTheSlot) {
  Slot<RememberedFrontApp> remembered;
  platform::FakeFrontmostApp front;
  RecordingShell shell;
  front.front = platform::FrontmostProcess{"Firefox", std::nullopt, 99};
  open_settings_from_hud(front, shell, remembered);
  // This entry carries the test's own pid, so the process in front is the caller itself and
  // Firefox must stay remembered.
  front.front = platform::FrontmostProcess{"Vorsaline", std::nullopt, ::getpid()};
  shell.calls.clear();
  open_settings_from_hud(front, shell, remembered);
  EXPECT_EQ(remembered.get()->bundle_id, "Firefox");
  EXPECT_EQ(shell.calls, navigation);
  front.front.reset();
  shell.fail_first = true;  // the second event still goes out
  shell.calls.clear();
  open_settings_from_hud(front, shell, remembered);
  EXPECT_EQ(remembered.get()->pid, 99);
  EXPECT_EQ(shell.calls, navigation);
}

}  // namespace
}  // namespace src_settings_hud_settings_test
}  // namespace vorsaline::hud_settings
