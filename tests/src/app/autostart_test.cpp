/*
 * Checks how a program path is quoted for the Exec line, how enable and disable manage the entry
 * in a given folder, and how apply_autostart picks that folder. The last test points
 * XDG_CONFIG_HOME at a temporary folder, so the user's own entry is not involved.
 */
#include "src/autostart.h"

#include <gtest/gtest.h>

#include "src/base/file_util.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::autostart {
namespace src_app_autostart_test {
namespace {

TEST(Autostart, ExecArgumentsAreQuotedAndEscaped) {
  struct Case {
    std::string argument;
    std::string want;
  };
  // Quotes, dollars, backticks and backslashes are escaped for the quoted argument, then those
  // backslashes are doubled for the entry's string value: one backslash becomes four. A newline
  // gets only the second step, and a doubled % needs no quotes.
  const Case cases[] = {
      {"/usr/bin/vorsaline", "/usr/bin/vorsaline"},
      {"/opt/My Apps/vorsaline", "\"/opt/My Apps/vorsaline\""},
      {"/opt/a\"b/vorsaline", "\"/opt/a\\\\\"b/vorsaline\""},
      {"/opt/$HOME/v", "\"/opt/\\\\$HOME/v\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%/v", "/opt/100%%/v"},
      {"/opt/`x`/v", "\"/opt/\\\\`x\\\\`/v\""},
      {"/opt/new\nline", "\"/opt/new\\nline\""},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_argument(c.argument), c.want) << c.argument;
}

TEST(Autostart, EnableWritesTheEntryOnceAndDisableRemovesIt) {
  testing::TempDir dir;
  auto folder = dir / "autostart";
  ASSERT_TRUE(enable(folder, "/opt/My Apps/vorsaline"));
  auto text = read_file(folder / entry_name);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text->find("\nExec=\"/opt/My Apps/vorsaline\"\n"), std::string::npos);
  auto written = std::filesystem::last_write_time(folder / entry_name);
  ASSERT_TRUE(enable(folder, "/opt/My Apps/vorsaline"));
  // An unchanged timestamp shows that enabling again with the same path does not rewrite the file.
  EXPECT_EQ(std::filesystem::last_write_time(folder / entry_name), written);
  ASSERT_TRUE(enable(folder, "/usr/bin/vorsaline"));
  EXPECT_NE(read_file(folder / entry_name)->find("\nExec=/usr/bin/vorsaline\n"), std::string::npos);

  ASSERT_TRUE(disable(folder));
  EXPECT_FALSE(std::filesystem::exists(folder / entry_name));
  EXPECT_TRUE(disable(folder));  // nothing to remove
}

TEST(Autostart, ApplyFollowsTheConfigurationFolder) {
  testing::TempDir dir;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells unset
  // from empty.
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  apply_autostart(true);
  auto text = read_file(dir / "autostart" / entry_name);
  ASSERT_TRUE(text);
  std::error_code ec;
  // The entry must name the running executable, which here is the test binary.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  EXPECT_NE(text->find("Exec=" + exec_argument(exe.string()) + "\n"), std::string::npos);
  apply_autostart(false);
  EXPECT_FALSE(std::filesystem::exists(dir / "autostart" / entry_name));
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace src_app_autostart_test
}  // namespace vorsaline::autostart
