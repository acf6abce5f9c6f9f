// The running applications and their icons as the invoke tool reads them from the test desktop's
// window manager, with a desktop entry of a scratch XDG data folder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/json_util.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace src_running_apps_desktop_test {
namespace {

using namespace std::chrono_literals;
using vorsaline::Json;

// Returns what the command writes to standard output, or an empty string when it cannot be
// started; the exit status is dropped. A line longer than the 64 KiB buffer arrives in pieces and
// is joined again, which matters for an icon sent as one line of base64.
std::string output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[1 << 16];
  while (p && std::fgets(buf, sizeof buf, p.get())) out += buf;
  return out;
}

// The system's data folder stays: the image loader tells formats by its MIME database.
std::vector<Json> invoke(const vorsaline::testing::TempDir& home, const std::string& args) {
  const auto h = home.path().string();
  // HOME and the per-user XDG folders point into the scratch folder, so the result does not depend
  // on the user's own files. The arguments pass through a shell, so JSON among them has to bring
  // its own quotes.
  const std::string text =
      output("env HOME=" + h + " XDG_CONFIG_HOME=" + h + "/config XDG_CACHE_HOME=" + h + "/cache XDG_STATE_HOME=" + h +
             "/state XDG_DATA_HOME=" + h + "/data XDG_DATA_DIRS=/usr/share " +
             (vorsaline::testing::build_dir() / "bin" / "vorsaline-invoke").string() + " " + args + " 2>/dev/null");
  std::vector<Json> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // A line that is not JSON becomes a null value instead of being dropped, so the positions
    // still match the commands. On a last line without a newline, end is npos and the substring
    // runs to the end of the text.
    lines.push_back(vorsaline::parse_json(text.substr(start, end - start)).value_or(Json()));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

pid_t start_xmessage(const char* text) {
  pid_t child = ::fork();
  // If the program cannot be started, the child leaves by _exit, so it neither runs the test
  // program's exit handlers nor goes on with the tests.
  if (child == 0) {
    ::execlp("xmessage", "xmessage", text, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

// Width and height from a PNG's header chunk.
std::pair<unsigned, unsigned> png_size(const std::string& png) {
  // 24 bytes cover the 8-byte signature, the chunk length, the name IHDR at 12, the width at 16
  // and the height at 20. Anything else gives 0 by 0, which fails the comparison.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    // The bytes go through unsigned char first: where char is signed, a byte of 0x80 or more would
    // otherwise fill the higher bits with ones.
    return (unsigned(static_cast<unsigned char>(png[at])) << 24) | (unsigned(static_cast<unsigned char>(png[at + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(png[at + 2])) << 8) | unsigned(static_cast<unsigned char>(png[at + 3]));
  };
  return {be32(16), be32(20)};
}

std::string from_base64(const std::string& text) {
  // Decoded data is shorter than its base64 text, so this is room enough; the real length is set
  // afterwards.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(length);
  return out;
}

TEST(RunningAppsDesktop, TwoWindowsOfOneClassAreOneAppWithItsEntrysNameAndIcon) {
  vorsaline::testing::TempDir home;
  std::filesystem::create_directories(home / "data" / "applications");
  // A wide icon: it must come back square, 48 by 48.
  ASSERT_EQ(std::system(("convert -size 64x32 xc:'#3070c0' " + (home / "probe.png").string()).c_str()), 0);
  // StartupWMClass ties windows of class Xmessage to this entry. The temporary stream closes at
  // the end of the statement, so the file is complete before the tool reads it.
  std::ofstream(home / "data" / "applications" / "vorsaline-probe.desktop")
      << "[Desktop Entry]\nType=Application\nName=Probe Notes\nExec=xmessage\nIcon=" << (home / "probe.png").string()
      << "\nStartupWMClass=Xmessage\n";

  const pid_t first = start_xmessage("first");
  const pid_t second = start_xmessage("second");
  int windows = 0;
  for (int i = 0; i < 100 && windows < 2; ++i) {
    // The leading 0 lets stoi read an empty answer as 0, while "2" becomes "02" and still reads as
    // 2. The loop waits about five seconds at most for both windows.
    windows = std::stoi("0" + output("xdotool search --class '^Xmessage$' 2>/dev/null | wc -l"));
    if (windows < 2) std::this_thread::sleep_for(50ms);
  }
  // Three commands in one run while the windows are open; the three answers come back as one line
  // each.
  const auto out = invoke(home, "list_running_apps get_app_icon '{\"bundleId\":\"Xmessage\"}' get_app_icon '{\"bundleId\":\"NoSuchClass\"}'");
  ::kill(first, SIGTERM);
  ::kill(second, SIGTERM);
  ::waitpid(first, nullptr, 0);
  ::waitpid(second, nullptr, 0);

  // Checked only after both children are ended and reaped, so a failure leaves no window behind.
  ASSERT_GE(windows, 2) << "the two xmessage windows did not map";
  ASSERT_EQ(out.size(), 3u);
  ASSERT_EQ(out[0]["status"], "ok") << out[0];
  int probes = 0;
  for (const auto& app : out[0]["data"])
    if (app["bundle_id"] == "Xmessage") {
      // Counted rather than just found, since the two windows must give one entry.
      ++probes;
      EXPECT_EQ(app["name"], "Probe Notes");
    }
  EXPECT_EQ(probes, 1) << out[0];

  ASSERT_EQ(out[1]["status"], "ok") << out[1];
  ASSERT_TRUE(out[1]["data"].is_string()) << out[1];
  const std::string url = out[1]["data"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(url.starts_with(prefix));
  EXPECT_EQ(png_size(from_base64(url.substr(prefix.size()))), (std::pair<unsigned, unsigned>{48, 48}));
  // An unknown class is a successful answer with no icon, not an error.
  EXPECT_EQ(out[2], (Json{{"status", "ok"}, {"data", nullptr}}));
}

}  // namespace
}  // namespace src_running_apps_desktop_test
