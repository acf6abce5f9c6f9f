/*
 * Checks the main window's size through its whole life: read from kept text, turned into an
 * opening size that suits the screen, and written back after resizes. KeptSize holds the last
 * accepted size and gives each accepted resize a generation number. A save is handed that number
 * and writes only if it is still the current one, so a burst of resizes leaves just its last size
 * on disk. The save tests pass a delay of zero and a callback that names the folder, which lets
 * them run at once inside a temporary folder.
 */
#include "src/main_window_size.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/base/file_util.h"
#include "tests/src/audio_toolkit/audio_test_util.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::main_window_size {
namespace src_app_main_window_size_test {
namespace {

using Screen = std::optional<WindowSize>;

TEST(MainWindowSize, ReadsObjectsAndPairsOnly) {
  struct Case {
    std::string text;
    std::optional<WindowSize> want;
  };
  // Unknown keys and the order of keys do not matter, but both sizes must be present as numbers. A
  // repeated width is refused rather than letting one value win, while a repeat inside a nested
  // object does no harm. A pair needs exactly two entries.
  const Case cases[] = {
      {R"({"width": 1200, "height": 800})", WindowSize{1200, 800}},
      {" [1200, 800]\n", WindowSize{1200, 800}},
      {R"({"height": 800.5, "width": 1200, "extra": true})", WindowSize{1200, 800.5}},
      {R"({"width": 1200})", std::nullopt},
      {R"({"width": 1200, "width": 1300, "height": 800})", std::nullopt},
      {R"({"width": "1200", "height": 800})", std::nullopt},
      {"[1200, 800, 1]", std::nullopt},
      {"[1200]", std::nullopt},
      {"1200", std::nullopt},
      {"{\"width\": 1200, \"height\": 800} trailing", std::nullopt},
      {"", std::nullopt},
      {R"({"outer": {"width": 1, "width": 2}, "width": 1200, "height": 800})", WindowSize{1200, 800}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_kept_size(c.text), c.want) << c.text;
}

TEST(MainWindowSize, OpeningSizeFollowsKeptSizeAndScreen) {
  struct Case {
    std::optional<WindowSize> kept;
    Screen screen;
    WindowSize want;
    bool from_kept;
    std::string log;
  };
  const Screen mac{{1512, 982}};
  // A first launch on the 1512 x 982 screen gives 1100 x 883.8, the height being nine tenths of
  // 982. A kept size may be as small as 679 x 569 and is then raised to 680 x 570 if the screen is
  // known. One of 678, 20001, below zero or infinite is dropped as if nothing had been kept, while
  // 3000 x 2000 is cut to the screen. The minimum holds even on a 640 x 480 screen.
  const Case cases[] = {
      {std::nullopt, mac, {1100, 883.8}, false, "Main window opens at 1100 x 884 (first launch, screen 1512 x 982)"},
      {WindowSize{679, 569}, mac, {680, 570}, true,
       "Main window opens at 680 x 570 (the size kept from last time, screen 1512 x 982)"},
      {WindowSize{679, 569}, std::nullopt, {679, 569}, true,
       "Main window opens at 679 x 569 (the size kept from last time, screen unknown)"},
      {WindowSize{678, 900}, mac, {1100, 883.8}, false, ""},
      {WindowSize{2000, 20001}, mac, {1100, 883.8}, false, ""},
      {WindowSize{-800, 900}, mac, {1100, 883.8}, false, ""},
      {WindowSize{std::numeric_limits<double>::infinity(), 900}, mac, {1100, 883.8}, false, ""},
      {WindowSize{3000, 2000}, mac, {1512, 982}, true, ""},
      {std::nullopt, std::nullopt, {680, 570}, false, "Main window opens at 680 x 570 (first launch, screen unknown)"},
      {std::nullopt, Screen{{640, 480}}, {680, 570}, false, ""},
  };
  for (const auto& c : cases) {
    auto got = opening_size(c.kept, c.screen);
    // The height can be a computed fraction such as 883.8, so the comparison allows for rounding
    // in the last digits.
    EXPECT_DOUBLE_EQ(got.size.width, c.want.width);
    EXPECT_DOUBLE_EQ(got.size.height, c.want.height);
    EXPECT_EQ(got.from_kept, c.from_kept);
    if (!c.log.empty()) {
      EXPECT_EQ(opening_log_line(got, c.screen), c.log);
    }
  }
}

TEST(MainWindowSize, WritesNumbersWithADecimalPoint) {
  // Whole numbers keep their ".0", so both values are always written as decimals.
  EXPECT_EQ(serialize({1200, 800}), "{\n  \"width\": 1200.0,\n  \"height\": 800.0\n}");
  EXPECT_EQ(serialize({1200.5, 800.25}), "{\n  \"width\": 1200.5,\n  \"height\": 800.25\n}");
}

TEST(MainWindowSize, AcceptsUsableSizesThatMoveByAPointOrMore) {
  KeptSize kept;
  EXPECT_EQ(kept.last(), std::nullopt);
  // Gives the resizes below a size to be measured against.
  kept.set({1000, 700});
  EXPECT_FALSE(kept.accept_resize({678.9, 700}));
  EXPECT_FALSE(kept.accept_resize({1000, 568.9}));
  // The changes are 0.5 and 0.9. Each direction is judged by itself, so two small moves do not add
  // up to one that counts.
  EXPECT_FALSE(kept.accept_resize({1000.5, 700.9}));  // less than a point both ways
  auto first = kept.accept_resize({679, 569});
  ASSERT_TRUE(first);
  EXPECT_EQ(kept.last(), (WindowSize{679, 569}));
  auto second = kept.accept_resize({1200, 800});
  ASSERT_TRUE(second);
  // Each accepted resize raises the generation by one, which is how a save can tell that a newer
  // size has come in.
  EXPECT_EQ(*second, *first + 1);
  EXPECT_EQ(kept.current_generation(), *second);
}

TEST(MainWindowSize, OnlyTheLastSizeOfABurstIsWritten) {
  testing::TempDir dir;
  testing::LogCapture logs;
  auto folder = [&]() -> Result<std::filesystem::path> { return dir.path() / "data"; };
  KeptSize kept;
  auto a = kept.accept_resize({900, 700});
  auto b = kept.accept_resize({1200, 800});
  ASSERT_TRUE(a && b);
  // The second resize has already replaced generation a, so this save must end without creating
  // the file.
  save_main_window_size(kept, *a, {900, 700}, folder, std::chrono::milliseconds(0));
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / file_name));
  // Generation b is still current, so the size is written, and the missing data folder is created
  // on the way.
  save_main_window_size(kept, *b, {1200, 800}, folder, std::chrono::milliseconds(0));
  EXPECT_EQ(*read_file(dir / "data" / file_name), serialize({1200, 800}));
  EXPECT_TRUE(logs.contains("Main window size kept for next launch: 1200 x 800"));
}

TEST(MainWindowSize, AFailedSaveWarnsAndKeepsTheOldFile) {
  testing::TempDir dir;
  testing::LogCapture logs;
  // The data folder's path is taken by a file.
  std::ofstream(dir / "data") << "x";
  KeptSize kept;
  auto gen = kept.accept_resize({1300, 900});
  ASSERT_TRUE(gen);
  // The folder cannot be created where a plain file already stands, so the save ends in a warning
  // instead of an error to the caller.
  save_main_window_size(kept, *gen, {1300, 900}, [&]() -> Result<std::filesystem::path> { return dir / "data"; },
                        std::chrono::milliseconds(0));
  EXPECT_TRUE(logs.contains("Could not keep the main window size: "));
  // A folder that cannot be resolved ends silently.
  auto next = kept.accept_resize({1400, 900});
  save_main_window_size(kept, *next, {1400, 900}, []() -> Result<std::filesystem::path> { return fail("none"); },
                        std::chrono::milliseconds(0));
  // Neither a success line nor any other line names the size that was not saved.
  EXPECT_FALSE(logs.contains("1400"));
}

}  // namespace
}  // namespace src_app_main_window_size_test
}  // namespace vorsaline::main_window_size
