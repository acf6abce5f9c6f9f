/*
 * Pins down what the application context grants to its windows: their pages, the commands they may
 * call, the shell facilities they may use and the events they may send or receive. Windows are
 * looked up by label, and the may_ functions answer for one label and one name. The main window is
 * checked against the core's own command table and the pages against the embedded assets, so a
 * change on one side alone fails here. The two overlay windows are held to a short fixed list.
 */
#include "src/web/app_config.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/ipc/command_table.h"
#include "src/web/embedded_assets.h"

namespace vorsaline::web {
namespace web_app_config_test {
namespace {

TEST(AppConfig, Identity) {
  const AppConfig& c = generate_context();
  EXPECT_EQ(c.product_name, "Vorsaline");
  EXPECT_EQ(c.main_binary_name, "Vorsaline");
  EXPECT_EQ(c.version, "1.1.0");
  EXPECT_EQ(c.identifier, "com.tollmere.vorsaline");
  // The same address on a second call shows that one context is shared and not built anew, so
  // references to it can be kept.
  EXPECT_EQ(&generate_context(), &c);
}

TEST(AppConfig, ThreeWindowsEachWithAnEmbeddedPage) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"main", "index.html"}, {"recording_overlay", "src/overlay/index.html"}, {"recording_details", "src/overlay/index.html"}};
  ASSERT_EQ(generate_context().windows.size(), 3u);
  // Both overlay windows use the same page, so a change to that page reaches both of them.
  for (auto [label, page] : expected) {
    const WindowGrant* w = find_window(label);
    ASSERT_NE(w, nullptr) << label;
    EXPECT_EQ(w->page, page);
    // The context stores a page without the leading slash, while assets are found with it:
    // index.html is looked up as /index.html.
    EXPECT_NE(find_asset("/" + std::string(page)), nullptr) << page;
  }
  // Labels match exactly, including case, and an empty label finds no window.
  EXPECT_EQ(find_window("Main"), nullptr);
  EXPECT_EQ(find_window(""), nullptr);
}

TEST(AppConfig, MainReachesEveryCommandOfTheCore) {
  std::size_t n = 0;
  for (const auto& d : ipc::describe_commands()) {
    EXPECT_TRUE(may_call("main", d.name)) << d.name;
    ++n;
  }
  // The loop shows that no command is missing; the equal count shows that the window's list holds
  // nothing beyond the table. A command added to the table has to be granted to main as well.
  EXPECT_EQ(find_window("main")->commands.size(), n);
  EXPECT_FALSE(may_call("main", "no_such_command"));
}

TEST(AppConfig, OverlayWindowsReachOnlyTheOverlayCommands) {
  const std::string_view overlay[] = {
      "cancel_operation",        "flip_stamp_for_this_take", "get_app_settings",  "get_available_microphones",
      "get_engine_state",        "get_recording_microphone", "open_engine_menu",  "open_microphone_menu",
      "open_settings_from_hud",  "overlay_card_rect",        "overlay_drag_begin", "stamp_override",
      "stamp_would_apply",       "transcribe_cancelled_take"};
  for (std::string_view label : {"recording_overlay", "recording_details"}) {
    const WindowGrant* w = find_window(label);
    ASSERT_NE(w, nullptr);
    // Compares length and order too, so an added, dropped or moved command fails. The list is
    // alphabetical, and a new overlay command must be put in at its place both here and in the
    // context.
    EXPECT_TRUE(std::ranges::equal(w->commands, overlay)) << label;
    // Settings writes, file paths and the autostart switch are the settings window's only.
    for (std::string_view refused : {"change_autostart_setting", "get_app_dir_path", "export_replacements",
                                     "get_audio_file_path", "change_theme_setting", "delete_history_entry"})
      EXPECT_FALSE(may_call(label, refused)) << label << " " << refused;
    // Only the read-only list of the commands this build answers, so a page leaves out what cannot work.
    const std::string_view shell[] = {"available_commands"};
    EXPECT_TRUE(std::ranges::equal(w->shell, shell)) << label;
    // The overlay windows may not send a single event, though they receive several.
    EXPECT_TRUE(w->emits.empty());
  }
  // An unknown label is simply refused, with no error of its own.
  EXPECT_FALSE(may_call("unknown_window", "get_engine_state"));
}

// Receiving and sending are separate grants. Main hears settings-changed but may not emit it, so a
// page cannot pass off its own message as a change of settings.
TEST(AppConfig, EventsGoOnlyToTheWindowsThatListen) {
  EXPECT_TRUE(may_receive("main", "settings-changed"));
  EXPECT_TRUE(may_receive("main", "log://log"));
  EXPECT_FALSE(may_receive("recording_overlay", "log://log"));
  EXPECT_FALSE(may_receive("recording_details", "settings-changed"));
  for (std::string_view label : {"recording_overlay", "recording_details"}) {
    EXPECT_TRUE(may_receive(label, "show-overlay"));
    EXPECT_TRUE(may_receive(label, "stream-text-event"));
    EXPECT_FALSE(may_receive(label, "history-update-payload"));
  }
  // This event goes to main and the overlay alike, unlike settings-changed, which the details
  // window does not get.
  EXPECT_TRUE(may_receive("main", "engine-changed"));
  EXPECT_TRUE(may_receive("recording_overlay", "engine-changed"));
  EXPECT_TRUE(may_emit("main", "app-menu-sections"));
  EXPECT_FALSE(may_emit("recording_overlay", "app-menu-sections"));
  EXPECT_FALSE(may_emit("main", "settings-changed"));
}

TEST(AppConfig, NoFileReadOrWindowChangingFacilityIsGranted) {
  for (const auto& w : generate_context().windows) {
    // Shell names have to stay in sorted order, so a new one goes in at its alphabetical place and
    // not at the end.
    EXPECT_TRUE(std::ranges::is_sorted(w.shell));
    // This list is refused to main as well, although main may call every command of the core.
    for (std::string_view f : {"fs_read", "read_file", "convert_file_src", "set_size", "set_position", "show", "hide",
                               "store_set", "tray_new", "updater_install", "global_shortcut_register"})
      EXPECT_FALSE(may_use_shell(w.label, f)) << w.label << " " << f;
  }
  // The positive cases show that the refusals above do not come from a lookup that refuses
  // everything.
  EXPECT_TRUE(may_use_shell("main", "emit"));
  EXPECT_TRUE(may_use_shell("main", "dialog_open"));
  EXPECT_FALSE(may_use_shell("recording_overlay", "dialog_open"));
  EXPECT_TRUE(may_use_shell("recording_details", "available_commands"));
  EXPECT_FALSE(may_use_shell("recording_details", "emit"));
}

}  // namespace
}  // namespace web_app_config_test
}  // namespace vorsaline::web
