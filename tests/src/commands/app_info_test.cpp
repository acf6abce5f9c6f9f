// The information and application commands through the dispatcher, over fakes of the desktop:
// the update check's event, the folder openers, the icon cache, the running applications' order,
// and the settings the page gets without its keys.
#include "src/commands/app_info.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fake/fake_running_apps.h"
#include "src/frontmost.h"
#include "src/settings/api_keys.h"
#include "tests/support/command_reply.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::commands {
namespace src_commands_app_info_test {
namespace {

// Reports whatever the test last put in the field, so a test can change the application in front
// between two calls. The other two overrides only satisfy the interface.
class FixedFront final : public platform::FrontmostApp {
 public:
  // Empty means that nothing is in front.
  std::optional<platform::FrontmostProcess> front;
  std::optional<platform::FrontmostProcess> frontmost_process() override { return front; }
  std::uint32_t pressed_mouse_buttons() override { return 0; }
  bool activate(pid_t) override { return false; }
};

// Registers the commands over services made of fakes. The callables capture the fixture and read
// its fields when called, so a test can change updater_off or open_error, or replace a callable
// outright, after registration.
class AppInfoCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    services->events = &events;
    services->updater_disabled = [this] { return updater_off; };
    services->open_uri = [this](const std::string& uri) -> Status {
      // Recorded before the failure is returned, so the list also grows on calls that fail.
      opened.push_back(uri);
      if (!open_error.empty()) return fail(open_error);
      return {};
    };
    // The blank in the name makes the encoding of the address visible in the test of the folders.
    services->log_dir = [this] { return std::optional<std::filesystem::path>(dir / "lo gs"); };
    services->resolve_resource = [this](const std::string& rel) -> Result<std::filesystem::path> {
      return dir / rel;
    };
    // The shell command is therefore looked for directly in the scratch folder, under the name
    // "vorsaline".
    services->executable_dir = [this]() -> Result<std::filesystem::path> { return dir.path(); };
    services->running_apps = apps;
    services->frontmost = front;
    // The folder does not exist until a test creates it, which stands for a machine without power
    // supplies.
    services->power_supply_root = dir / "power_supply";
    // The commands share this services object with the fixture instead of working on a copy; the
    // tests that swap a callable later rely on that.
    ASSERT_TRUE(register_app_info_commands(dispatcher, services));
  }

  // Gives the value and the error text, of which a successful call leaves the text empty. The
  // window label defaults to the main window.
  std::pair<Json, std::string> call(const std::string& command, Json args = Json::object(), std::string window = "main") {
    auto reply = std::make_shared<vorsaline::testing::CommandReply>();
    EXPECT_TRUE(dispatcher.dispatch_command({command, std::move(args), {std::move(window)}, reply}));
    return reply->wait();
  }

  vorsaline::testing::TempDir dir;
  ipc::RecordingEventSink events;
  std::shared_ptr<platform::FakeRunningApps> apps = std::make_shared<platform::FakeRunningApps>();
  std::shared_ptr<FixedFront> front = std::make_shared<FixedFront>();
  std::shared_ptr<AppInfoServices> services = std::make_shared<AppInfoServices>();
  // Runs a posted task at once on the calling thread, so no worker thread is involved in these
  // tests.
  ipc::Dispatcher dispatcher{[](std::function<void()> task) { task(); }};
  bool updater_off = false;
  std::vector<std::string> opened;
  std::string open_error;
};

TEST_F(AppInfoCommands, UpdateCheckEmitsUnlessTheEnvironmentSwitchedItOff) {
  EXPECT_EQ(call("trigger_update_check"), std::make_pair(Json(nullptr), std::string()));
  EXPECT_EQ(call("is_update_checks_locked").first, false);
  // The switch is asked anew on each call, so the same registered command now stays silent, though
  // its answer does not change.
  updater_off = true;
  EXPECT_EQ(call("trigger_update_check"), std::make_pair(Json(nullptr), std::string()));
  EXPECT_EQ(call("is_update_checks_locked").first, true);
  // Two checks were triggered but one event was sent, the one from before the switch.
  auto sent = events.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "check-for-updates");
  EXPECT_EQ(sent[0].payload, nullptr);
  // No label means that the event is not aimed at one window.
  EXPECT_FALSE(sent[0].window_label);
}

TEST_F(AppInfoCommands, FoldersOpenAsFileAddressesAndErrorsNameTheFolder) {
  // Only the folder is made, not the notices file: the command passes its address on without
  // needing the file to be there.
  std::filesystem::create_directories(dir / "resources");
  EXPECT_EQ(call("open_log_dir").second, "");
  EXPECT_EQ(call("open_third_party_notices").second, "");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], file_uri(dir / "lo gs"));
  EXPECT_TRUE(opened[0].ends_with("/lo%20gs")) << opened[0];
  EXPECT_TRUE(opened[1].ends_with("/resources/THIRD-PARTY-NOTICES.txt")) << opened[1];

  // The same two commands again, now with an opener that fails. The opener's own text follows a
  // beginning that names what was to be opened.
  open_error = "no handler";
  EXPECT_EQ(call("open_log_dir").second, "Failed to open log directory: no handler");
  EXPECT_EQ(call("open_third_party_notices").second, "Failed to open the notices: no handler");

  // The opener is still set to fail with "no handler", yet the answer says "gone", so the path is
  // resolved before anything is opened.
  services->resolve_resource = [](const std::string&) -> Result<std::filesystem::path> { return fail("gone"); };
  EXPECT_EQ(call("open_third_party_notices").second, "Failed to find the notices: gone");
  // An empty optional is how the service says that there is no log folder; the command turns it
  // into an error text.
  services->log_dir = [] { return std::optional<std::filesystem::path>(); };
  EXPECT_EQ(call("get_log_dir_path").second, "Failed to get log directory: no home folder");
  // An empty callable means that there is no desktop to open with, and it must be tested before
  // the call, since calling an empty std::function throws.
  services->open_uri = nullptr;
  EXPECT_EQ(call("open_app_data_dir").second, "Failed to open app data directory: no desktop shell");
}

TEST_F(AppInfoCommands, ShellCommandOnlyWhenItIsAFile) {
  EXPECT_EQ(call("get_cli_command_path").second, "No shell command in this build");
  // A folder of the right name must not pass for the command, so existence alone is not enough.
  std::filesystem::create_directories(dir / "vorsaline");
  EXPECT_EQ(call("get_cli_command_path").second, "No shell command in this build");
  std::filesystem::remove(dir / "vorsaline");
  { std::ofstream(dir / "real-vorsaline") << "#!/bin/sh\n"; }
  // A link to a file counts as a file, and the answer is the path of the link itself, not of its
  // target.
  std::filesystem::create_symlink(dir / "real-vorsaline", dir / "vorsaline");
  EXPECT_EQ(call("get_cli_command_path").first, (dir / "vorsaline").string());
  services->executable_dir = []() -> Result<std::filesystem::path> { return fail("no /proc"); };
  EXPECT_EQ(call("get_cli_command_path").second, "Failed to get resource directory: no /proc");
}

TEST_F(AppInfoCommands, RunningAppsSortedByLowerCaseNameAndListedOnce) {
  // Seven entries become four. The second XTerm and the second Alpha are dropped, as is the entry
  // without an id. XTerm has no name and shows its id. The order compares "alpha", "alpha two",
  // "beta" and "xterm", so case plays no part.
  apps->apps = {{"Beta", "beta"},   {"XTerm", std::nullopt}, {"Alpha", "Alpha"}, {"XTerm", std::nullopt},
                {"Two", "alpha Two"}, {"Alpha", "Alpha"},     {"", "No class"}};
  EXPECT_EQ(call("list_running_apps").first, (Json::parse(R"([
    {"bundle_id":"Alpha","name":"Alpha"},{"bundle_id":"Two","name":"alpha Two"},
    {"bundle_id":"Beta","name":"beta"},{"bundle_id":"XTerm","name":"XTerm"}])")));
}

TEST_F(AppInfoCommands, FrontmostAppByItsEntryNameOrClass) {
  EXPECT_EQ(call("get_frontmost_app").first, nullptr);
  // A process without an id gives null, just like nothing in front, even though its path is known.
  front->front = platform::FrontmostProcess{std::nullopt, "/usr/bin/x", 7};
  EXPECT_EQ(call("get_frontmost_app").first, nullptr);
  // Without an entry among the running applications the id doubles as the name. Once an entry
  // exists, below, its name is used.
  front->front = platform::FrontmostProcess{"Gimp", "/usr/bin/gimp", 8};
  EXPECT_EQ(call("get_frontmost_app").first, (Json{{"bundle_id", "Gimp"}, {"name", "Gimp"}}));
  apps->apps = {{"Gimp", "GNU Image Manipulation Program"}};
  EXPECT_EQ(call("get_frontmost_app").first, (Json{{"bundle_id", "Gimp"}, {"name", "GNU Image Manipulation Program"}}));
}

TEST_F(AppInfoCommands, IconsAreDataAddressesCachedWithTheirAbsence) {
  // The eight bytes are the PNG signature, given with their length; in base64 they make the twelve
  // characters expected below, one of them padding.
  apps->icons["Paint"] = std::string("\x89PNG\r\n\x1a\n", 8);
  EXPECT_EQ(call("get_app_icon", {{"bundleId", "Paint"}}).first, "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_EQ(call("get_app_icon", {{"bundleId", "Gone"}}).first, nullptr);
  // One lookup for each of the two ids, the absent one included.
  EXPECT_EQ(apps->icon_lookups, 2);
  // Installed later: the process keeps the answer it had.
  apps->icons["Gone"] = "png";
  // Absence is cached like an icon, so the icon added just now is not seen and the count stays at
  // two.
  EXPECT_EQ(call("get_app_icon", {{"bundleId", "Gone"}}).first, nullptr);
  EXPECT_EQ(call("get_app_icon", {{"bundleId", "Paint"}}).first, "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_EQ(apps->icon_lookups, 2);
  // Ids with a slash, with two dots in a row or without any text are answered with null before the
  // lookup; "x..y" shows that the dots count anywhere in the id. The unchanged counter below
  // proves that the lookup was not reached.
  for (const char* bad : {"../../etc/passwd", "a/b", "..", "x..y", ""})
    EXPECT_EQ(call("get_app_icon", {{"bundleId", bad}}).first, nullptr) << bad;
  EXPECT_EQ(apps->icon_lookups, 2);
}

TEST_F(AppInfoCommands, LaptopFromThePowerSupplies) {
  EXPECT_EQ(call("is_laptop").first, false);
  std::filesystem::create_directories(dir / "power_supply" / "BAT0");
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // next call reads it. The answer changes within one process, so the first one was not kept.
  std::ofstream(dir / "power_supply" / "BAT0" / "type") << "Battery\n";
  EXPECT_EQ(call("is_laptop").first, true);
}

TEST(AppInfoSettings, MainWindowGetsMasksOtherWindowsNoKeys) {
  settings::AppSettings s;
  // The empty groq key is there to show that a mask stands only for a key that has text: the main
  // window gets openai and no groq.
  s.post_process_api_keys.keys = {{"openai", "sk-secret"}, {"groq", ""}};
  s.transcription_api_keys.keys = {{"cloud", "tk-secret"}};
  auto main = settings_for_window(s, "main");
  EXPECT_EQ(main["post_process_api_keys"], (Json{{"openai", settings::key_mask}}));
  EXPECT_EQ(main["transcription_api_keys"], (Json{{"cloud", settings::key_mask}}));
  auto overlay = settings_for_window(s, "recording_overlay");
  EXPECT_EQ(overlay["post_process_api_keys"], Json::object());
  EXPECT_EQ(overlay["transcription_api_keys"], Json::object());
  // Searches the whole text, not only the two key members, in case a key appears somewhere else in
  // the settings.
  for (const auto& text : {main.dump(), overlay.dump()}) {
    EXPECT_EQ(text.find("sk-secret"), std::string::npos);
    EXPECT_EQ(text.find("tk-secret"), std::string::npos);
  }
  // A setting that is no key passes through unchanged.
  EXPECT_EQ(main["log_level"], settings::app_settings_to_value(s)["log_level"]);
}

TEST(AppInfoSettings, FileAddressEncodesWhatIsNotPlain) {
  // Slashes stay, the percent sign becomes %25, and the accented letter is encoded byte by byte as
  // %C3%A9. The # and ? must be encoded because in an address they would begin the fragment and
  // the query.
  EXPECT_EQ(file_uri("/home/a b/%x/\xc3\xa9t\xc3\xa9#1?"), "file:///home/a%20b/%25x/%C3%A9t%C3%A9%231%3F");
}

}  // namespace
}  // namespace src_commands_app_info_test
}  // namespace vorsaline::commands
