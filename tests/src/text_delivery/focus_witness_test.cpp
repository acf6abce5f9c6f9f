// The focus witness's lines, their file and its rotation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "platform/fake/fake_frontmost_app.h"
#include "src/base/file_util.h"
#include "src/focus_witness.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::focus_witness {
namespace src_text_delivery_focus_witness_test {
namespace {

using namespace std::chrono_literals;

class FakeWitnessHost final : public WitnessHost {
 public:
  explicit FakeWitnessHost(const Clock& clock) : clock_(clock) {}
  platform::FrontmostApp& frontmost() override { return front; }
  std::vector<std::string> visible_windows() override { return windows; }
  ActivationPolicy activation_policy() override { return policy; }
  const Clock& clock() override { return clock_; }
  std::optional<MainWindowShow> last_main_window_show() override { return last_show; }

  platform::FakeFrontmostApp front;
  std::optional<MainWindowShow> last_show;
  std::vector<std::string> windows;
  ActivationPolicy policy = ActivationPolicy::Accessory;

 private:
  const Clock& clock_;
};

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line without its leading time, which follows the local zone.
std::string after_time(const std::string& line) {
  // "YYYY-MM-DD HH:MM:SS.mmm ZONE rest"
  auto zone_end = line.find(' ', 24);
  return zone_end == std::string::npos ? line : line.substr(zone_end + 1);
}

class WitnessTest : public ::testing::Test {
 protected:
  void front_is(const char* bundle, pid_t pid) { host.front.front = platform::FrontmostProcess{bundle, std::nullopt, pid}; }

  testing::TempDir dir;
  ManualClock clock;
  FakeWitnessHost host{clock};
  std::filesystem::path file = dir / "focus-witness.log";
  Witness witness{host, file, 100};
};

TEST_F(WitnessTest, NoLineUntilTheProgramComesToTheFrontThenBothEdges) {
  front_is("org.gnome.gedit", 55);
  witness.look();
  EXPECT_FALSE(std::filesystem::exists(file));

  front_is("vorsaline", 100);
  host.front.buttons = 1;
  witness.look();
  clock.advance(500ms);
  witness.look();  // still in front: nothing more
  clock.advance(2000ms);
  front_is("Firefox", 77);
  witness.look();

  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(after_time(lines[0]),
            "became-front NO-WINDOW from=org.gnome.gedit policy=Accessory windows=\"\" mouse_buttons=1 last_show=never");
  EXPECT_EQ(after_time(lines[1]), "left-front after=2.5s to=Firefox");
  EXPECT_EQ(lines[0].substr(4, 1), "-");
  EXPECT_EQ(lines[0].substr(19, 1), ".");

  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WitnessTest, KindFollowsTheLastShowAndTheVisibleWindows) {
  front_is("Thunar", 55);
  witness.look();
  const std::uint32_t line = __LINE__;
  host.last_show = MainWindowShow{clock.now(), __FILE__, line};
  clock.advance(1s);
  host.windows = {"main"};
  front_is("vorsaline", 100);
  witness.look();
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(after_time(lines[0]),
            fmt::format("became-front asked-for-window from=Thunar policy=Accessory windows=main mouse_buttons=0 "
                        "last_show=focus_witness_test.cpp:{}@1.0s-ago",
                        line));

  // 3 s after the show the request no longer explains it; the overlay does.
  front_is("Thunar", 55);
  witness.look();
  clock.advance(2001ms);
  host.windows = {"recording_overlay"};
  front_is("vorsaline", 100);
  witness.look();
  lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("became-front with-visible-window from=Thunar"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("windows=recording_overlay "), std::string::npos);
}

TEST(FocusWitnessPairs, ValuesAreQuotedWhenEmptyOrSpaced) {
  EXPECT_EQ(pair_value("plain"), "plain");
  EXPECT_EQ(pair_value(""), "\"\"");
  EXPECT_EQ(pair_value("My App"), "\"My App\"");
  EXPECT_EQ(pair_value("say \"hi\" now"), "\"say 'hi' now\"");
  EXPECT_EQ(pair_value("a\"b"), "a\"b");
}

TEST(FocusWitnessFile, RotatesAboveTheLimit) {
  testing::TempDir dir;
  const auto file = dir / "focus-witness.log";
  ASSERT_TRUE(write_file_atomic(file, std::string(kRotateAbove, 'x')));
  append_focus_line(file, "at the limit");
  EXPECT_FALSE(std::filesystem::exists(dir / "focus-witness.log.1"));
  append_focus_line(file, "over it");
  ASSERT_TRUE(std::filesystem::exists(dir / "focus-witness.log.1"));
  EXPECT_EQ(lines_of(file), std::vector<std::string>{"over it"});
  EXPECT_EQ(std::filesystem::file_size(dir / "focus-witness.log.1"), kRotateAbove + 13);
}

}  // namespace
}  // namespace src_text_delivery_focus_witness_test
}  // namespace vorsaline::focus_witness
