// The log outputs: the line format, the levels from the settings, the console filter from the
// environment, the log file's rotation and the front end's switch.
#include "src/app/log_setup.h"

#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace src_app_log_setup_test {
namespace {

namespace fs = std::filesystem;
using vorsaline::log::Level;
using vorsaline::log::Record;
using namespace vorsaline::app;

// Every record carries the same fixed instant, so the expected text does not depend on when the
// tests run.
Record at(Level level, std::string_view target, std::string_view message) {
  // 2026-12-15 22:08:03 UTC
  return Record{level, target, message, std::chrono::system_clock::time_point(std::chrono::seconds(1797372483))};
}

TEST(LogSetup, LinesCarryUtcDateTimeTargetAndLevel) {
  EXPECT_EQ(format_line(at(Level::info, "keffa_app_lib", "Main window opens")),
            "[2026-12-15][22:08:03][keffa_app_lib][INFO] Main window opens\n");
  EXPECT_EQ(format_line(at(Level::trace, "keffa_app_lib::qos", "x")), "[2026-12-15][22:08:03][keffa_app_lib::qos][TRACE] x\n");
  // An empty message still leaves the space after the level and the line end.
  EXPECT_EQ(format_line(at(Level::warn, "t", "")), "[2026-12-15][22:08:03][t][WARN] \n");
}

TEST(LogSetup, LevelsComeFromTheSettingsOrTheDebugFlag) {
  using vorsaline::settings::LogLevel;
  const std::pair<LogLevel, int> table[] = {
      {LogLevel::trace, 5}, {LogLevel::debug, 4}, {LogLevel::info, 3}, {LogLevel::warn, 2}, {LogLevel::error, 1}};
  vorsaline::settings::AppSettings s;
  for (auto [level, value] : table) {
    s.log_level = level;
    EXPECT_EQ(log_level_from_settings(s, false), value);
    // With the debug flag set the answer is 5 whatever level the settings hold, even error.
    EXPECT_EQ(log_level_from_settings(s, true), 5);
  }
  LogOutputLevels levels;
  EXPECT_EQ(levels.level.load(), 4);
  EXPECT_FALSE(levels.page_enabled.load());
  // With error in the settings and debug_mode false, a live level of 5 can only come from the
  // third argument.
  s.log_level = LogLevel::error;
  s.debug_mode = false;
  apply_log_settings(levels, s, true);
  EXPECT_EQ(levels.level.load(), 5);
  EXPECT_TRUE(levels.page_enabled.load());
  // The flag raises the live level alone. The chosen level stays in the settings, so the next call
  // without the flag brings it back as 1.
  EXPECT_EQ(s.log_level, LogLevel::error);
  apply_log_settings(levels, s, false);
  EXPECT_EQ(levels.level.load(), 1);
  EXPECT_FALSE(levels.page_enabled.load());
  EXPECT_TRUE(levels.within(Level::error));
  EXPECT_FALSE(levels.within(Level::warn));
  // A record marked off must not pass, even where an error record does.
  EXPECT_FALSE(levels.within(Level::off));
}

TEST(LogSetup, ConsoleFilterReadsDirectivesAndAText) {
  // A bare word sets the default level, name=level sets the level of one target, and what follows
  // the slash is the text to look for.
  auto f = parse_console_filter("warn,keffa_app_lib::audio=debug/take");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->levels.default_level, Level::warn);
  ASSERT_EQ(f->levels.directives.size(), 1u);
  EXPECT_EQ(f->levels.directives[0].first, "keffa_app_lib::audio");
  EXPECT_EQ(f->text, "take");
  auto only_text = parse_console_filter("/needle");
  ASSERT_TRUE(only_text);
  EXPECT_EQ(only_text->levels.default_level, Level::info);
  // An unknown level, a missing target and a list of nothing but commas each make the whole filter
  // fail.
  for (auto bad : {"keffa_app_lib=loud", "=debug", ",,"}) EXPECT_FALSE(parse_console_filter(bad)) << bad;
}

TEST(LogSetup, AnInvalidFilterVariableFallsBackToInfoWithAWarning) {
  ::setenv("SPDLOG_LEVEL", "keffa_app_lib=loud", 1);
  auto choice = console_filter_from_env();
  ASSERT_TRUE(choice.warning);
  EXPECT_NE(choice.warning->find("\"keffa_app_lib=loud\""), std::string::npos);
  EXPECT_NE(choice.warning->find("invalid log filter directive"), std::string::npos);
  EXPECT_NE(choice.warning->find("info-level console logging"), std::string::npos);
  EXPECT_EQ(choice.filter.levels.default_level, Level::info);
  EXPECT_TRUE(choice.filter.levels.directives.empty());
  ::setenv("SPDLOG_LEVEL", "debug", 1);
  choice = console_filter_from_env();
  EXPECT_FALSE(choice.warning);
  EXPECT_EQ(choice.filter.levels.default_level, Level::debug);
  ::unsetenv("SPDLOG_LEVEL");
  // An unset variable gives the same info default as an invalid one, but without a warning.
  choice = console_filter_from_env();
  EXPECT_FALSE(choice.warning);
  EXPECT_EQ(choice.filter.levels.default_level, Level::info);
}

// Lists a single folder without descending into it. A missing folder throws, which fails the
// calling test.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(LogSetup, TheLogFileRotatesAndKeepsNineMovedFiles) {
  vorsaline::testing::TempDir dir;
  // The logs folder does not exist yet, so making the sink has to create it too.
  auto sink = make_log_file_sink(dir / "logs", std::make_shared<LogOutputLevels>(), 200);
  ASSERT_TRUE(sink) << sink.error();
  // The prefix up to the message takes 44 bytes, and 35 more plus the line end make 80. Two lines
  // fill 160 bytes and a third would reach 240, over the limit of 200.
  const std::string message(35, 'x');  // a line of 80 bytes: two fit, the third rotates
  for (int i = 0; i < 60; ++i) (*sink)->write(at(Level::info, "keffa_app_lib", message));
  (*sink)->write(at(Level::trace, "keffa_app_lib", "beyond the level"));
  auto names = names_in(dir / "logs");
  // Nine moved files plus the current one. The rotations follow each other at once, so the moved
  // files need distinct names; a clash would lower this count.
  ASSERT_EQ(names.size(), 10u);
  ASSERT_TRUE(names.contains("keffa.log"));
  std::uintmax_t moved_bytes = 0;
  for (const auto& n : names) {
    auto size = fs::file_size(dir / "logs" / n);
    EXPECT_LE(size, 200u) << n;
    if (n == "keffa.log") continue;
    EXPECT_TRUE(n.starts_with("keffa_") && n.ends_with(".log")) << n;
    EXPECT_EQ(size, 160u) << n;
    moved_bytes += size;
  }
  // 60 lines: 29 full files moved, of which 9 remain, and 2 lines in the current file.
  EXPECT_EQ(moved_bytes, 9u * 160u);
  // The current file holds the last two info lines. The trace record written after them is beyond
  // the default level of 4; had it passed, it would have caused another rotation.
  EXPECT_EQ(fs::file_size(dir / "logs" / "keffa.log"), 160u);
  EXPECT_EQ(fs::status(dir / "logs" / "keffa.log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LogSetup, TheLogFileContinuesAnExistingFile) {
  vorsaline::testing::TempDir dir;
  { std::ofstream(dir / "keffa.log") << std::string(150, 'y') << "\n"; }
  // The file already holds 151 bytes and the new line takes 77, together 228. The sink must count
  // the old content when it opens the file, or the limit of 200 would be passed without a
  // rotation.
  auto sink = make_log_file_sink(dir.path(), std::make_shared<LogOutputLevels>(), 200);
  ASSERT_TRUE(sink);
  (*sink)->write(at(Level::info, "t", "this line does not fit after the old content"));
  EXPECT_EQ(names_in(dir.path()).size(), 2u);
  EXPECT_LT(fs::file_size(dir / "keffa.log"), 100u);
}

TEST(LogSetup, ThePageGetsRecordsOnlyWhileSwitchedOnAndWithinTheLevel) {
  std::vector<std::string> seen;
  auto levels = std::make_shared<LogOutputLevels>();
  auto sink = make_page_sink(levels, [&](const Record& r) { seen.emplace_back(r.message); });
  // The sink shares this object, so changes made after its creation apply to the next write. The
  // error record is within level 3 and is held back by the page switch alone.
  levels->level = 3;
  sink->write(at(Level::error, "t", "off"));
  levels->page_enabled = true;
  sink->write(at(Level::info, "t", "info"));
  sink->write(at(Level::debug, "t", "debug"));
  EXPECT_EQ(seen, std::vector<std::string>{"info"});
}

}  // namespace
}  // namespace src_app_log_setup_test
