// The media job's pure steps: where long audio is cut into parts, how speaker labels read in the
// interface language, how the text is put together, what a tool's error output says, and where
// the tools are looked for.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

#include "src/commands/media.h"
#include "src/transcript_export.h"
#include "tests/src/http/local_server.h"
#include "tests/support/temp_dir.h"

namespace transcription_media_plan_test {
namespace {

namespace fs = std::filesystem;
namespace media = vorsaline::media;
using vorsaline::Result;
using vorsaline::TimedSegment;

constexpr float kLoud = 0.5f;

// A reader over a virtual recording: loud everywhere except the quiet stretches [from, to).
media::RangeReader virtual_audio(std::uint64_t frames, std::vector<std::pair<std::uint64_t, std::uint64_t>> quiet,
                                 std::vector<std::pair<std::uint64_t, std::uint64_t>>* reads = nullptr) {
  return [=](std::uint64_t start, std::uint64_t count) -> Result<std::vector<float>> {
    if (reads) reads->emplace_back(start, count);
    std::vector<float> out;
    for (std::uint64_t i = start; i < std::min(start + count, frames); ++i) {
      bool silent = false;
      for (auto [a, b] : quiet) silent = silent || (i >= a && i < b);
      out.push_back(silent ? 0.0f : kLoud);
    }
    return out;
  };
}

// The cuts of a whole job: the end of every part.
std::vector<std::uint64_t> cuts(std::uint64_t frames, const media::RangeReader& read) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t start = 0; start < frames; start = out.back()) out.push_back(media::part_end(start, frames, read));
  return out;
}

TEST(MediaCut, TheQuietestWindowWinsAndTiesGoToTheMiddleThenTheEarlier) {
  // Uniform samples: every window ties, the one nearest the middle offset (79,040) is 164 × 481.
  EXPECT_EQ(media::quietest_point(std::vector<float>(160'000, 0.25f)), 164u * 481 + 960);
  EXPECT_EQ(media::quietest_point(std::vector<float>(160'000, 0.0f)), 164u * 481 + 960);

  // One quiet window far from the middle beats every louder one.
  std::vector<float> early(160'000, kLoud);
  std::fill(early.begin() + 962, early.begin() + 962 + 1920, 0.0f);
  EXPECT_EQ(media::quietest_point(early), 962u + 960);
  // A little noise in a window is louder than none.
  std::vector<float> two = early;
  std::fill(two.begin() + 312 * 481, two.begin() + 312 * 481 + 1920, 0.0f);
  two[962 + 100] = 1.0f / 32768;
  EXPECT_EQ(media::quietest_point(two), 312u * 481 + 960);

  // Windows at 481 and 1,443 have equal sums and lie equally near the middle offset (962): the
  // earlier wins. The windows at 0, 962 and 1,924 are louder.
  std::vector<float> tie(3844, 0.0f);
  for (std::size_t i : {0u, 962u, 2401u, 3363u})
    std::fill(tie.begin() + static_cast<std::ptrdiff_t>(i), tie.begin() + static_cast<std::ptrdiff_t>(i + 481), kLoud);
  EXPECT_EQ(media::quietest_point(tie), 481u + 960);

  EXPECT_EQ(media::quietest_point(std::vector<float>(1920, 0.0f)), std::nullopt);
  EXPECT_EQ(media::quietest_point(std::vector<float>(1921, 0.0f)), 960u);
  EXPECT_EQ(media::quietest_point({}), std::nullopt);
}

TEST(MediaCut, PartsEndNearTenMinutesWhereItIsQuiet) {
  struct Case {
    std::string name;
    std::uint64_t frames;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> quiet;
    std::vector<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"short", 16000, {}, {16000}},
      {"exactly one part", 9'600'000, {}, {9'600'000}},
      // Uniform: the window nearest the middle of the 80,001 samples read (offset 81 × 481).
      {"one sample over", 9'600'001, {}, {9'520'000 + 81 * 481 + 960, 9'600'001}},
      // Silent windows at 84 to 87 × 481 into the search: the one nearest its middle.
      {"a pause before the nominal end", 12'000'000, {{9'560'000, 9'564'000}}, {9'520'000 + 87 * 481 + 960, 12'000'000}},
      {"a pause at the edge of the search", 12'000'000, {{9'520'000, 9'521'920}}, {9'520'960, 12'000'000}},
      // Two nominal parts, but the first cut falls early, so a third part remains.
      {"twenty minutes", 19'200'000, {{9'520'000, 9'521'920}, {19'040'960, 19'042'880}},
       {9'520'960, 19'041'920, 19'200'000}},
  };
  for (const auto& c : cases) {
    auto got = cuts(c.frames, virtual_audio(c.frames, c.quiet));
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(media::plan_parts(19'200'000), 2u);
}

TEST(MediaCut, TheCutStaysInsideTheSearchAndThePart) {
  // 9,600,001 frames: the search reads from 9,520,000 to the end, and whatever it finds lies at
  // or after 9,520,960 and at least 960 samples before the end.
  for (std::uint64_t quiet_at : {9'520'000u, 9'560'000u, 9'598'081u}) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
    const auto end = media::part_end(0, 9'600'001, virtual_audio(9'600'001, {{quiet_at, quiet_at + 1920}}, &reads));
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0], (std::pair<std::uint64_t, std::uint64_t>{9'520'000, 80'001}));
    EXPECT_GE(end, 9'520'960u) << quiet_at;
    EXPECT_LE(end, 9'600'001u - 960) << quiet_at;
  }
  // A later part searches around its own nominal end, and never ends before its start plus
  // 4,800,000 or after the audio.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  const auto end = media::part_end(9'000'000, 30'000'000, virtual_audio(30'000'000, {}, &reads));
  EXPECT_EQ(reads, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{18'520'000, 160'000}}));
  EXPECT_GE(end, 9'000'000u + 4'800'000);
  EXPECT_LE(end, 18'680'000u);

  // A failed read, or too few samples for a window, cuts at the nominal end; a reader that gives
  // more than it was asked for cannot push the cut past the audio.
  const media::RangeReader broken = [](std::uint64_t, std::uint64_t) -> Result<std::vector<float>> {
    return vorsaline::fail("unreadable");
  };
  const media::RangeReader scant = [](std::uint64_t, std::uint64_t) -> Result<std::vector<float>> {
    return std::vector<float>(1920, 0.0f);
  };
  const media::RangeReader generous = [](std::uint64_t, std::uint64_t) -> Result<std::vector<float>> {
    std::vector<float> out(400'000, kLoud);
    std::fill(out.begin() + 300'000, out.end(), 0.0f);
    return out;
  };
  EXPECT_EQ(media::part_end(0, 12'000'000, broken), 9'600'000u);
  EXPECT_EQ(media::part_end(0, 12'000'000, scant), 9'600'000u);
  EXPECT_EQ(media::part_end(0, 9'650'000, generous), 9'650'000u);
}

TEST(MediaCut, NominalPartsCountARemainderAsOneMore) {
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {0, 0}, {1, 1}, {9'599'999, 1}, {9'600'000, 1}, {9'600'001, 2}, {19'200'000, 2}, {19'200'001, 3}};
  for (auto [frames, parts] : cases) EXPECT_EQ(media::plan_parts(frames), parts) << frames;
}

TEST(MediaSpeakers, TheInterfaceLanguageChoosesTheLabel) {
  const std::pair<std::string, std::string> cases[] = {
      {"zh-tw", "說話者{{n}}"}, {"zh_TW", "說話者{{n}}"}, {"zh-Hant-HK", "說話者{{n}}"}, {"zh-CN", "说话人{{n}}"},
      {"de", "Sprecher {{n}}"},  {"de-AT", "Sprecher {{n}}"}, {"pt_BR", "Orador {{n}}"},  {"NE", "वक्ता {{n}}"},
      {"xx", "Speaker {{n}}"},   {"", "Speaker {{n}}"},
  };
  for (const auto& [language, label] : cases) EXPECT_EQ(media::speaker_template(language), label) << language;
  const auto& table = media::speaker_label();
  EXPECT_EQ(table.size(), 26u);
  std::set<std::string> texts;
  for (const auto& [key, label] : table) {
    texts.insert(label);
    EXPECT_NE(label.find("{{n}}"), std::string::npos) << key;
  }
  EXPECT_EQ(texts.size(), 25u) << "Nepali shares the Hindi word";
}

TEST(MediaSpeakers, NumberedLabelsAreLocalizedAndNamesStay) {
  auto seg = [](std::optional<std::string> speaker) { return TimedSegment{0, 10, "x", std::move(speaker)}; };
  const std::vector<TimedSegment> segments = {
      seg("Speaker 2"),  seg("Speaker +3"), seg("Speaker 007"), seg("Speaker two"), seg("Ana"),
      seg("Speaker 4294967295"), seg("Speaker 4294967296"), seg("Speaker -1"), seg("Speaker "), seg("Speaker 1 "),
      seg(std::nullopt),
  };
  const std::vector<std::optional<std::string>> want = {
      "Sprecher 2", "Sprecher 3", "Sprecher 7", "Speaker two", "Ana", "Sprecher 4294967295",
      "Speaker 4294967296", "Speaker -1", "Speaker ", "Speaker 1 ", std::nullopt,
  };
  auto localized = media::localize_speakers("  Sprecher {{n}} ", segments);
  ASSERT_EQ(localized.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(localized[i].speaker, want[i]) << i;
  EXPECT_EQ(media::localize_speakers("Talare", segments), segments) << "a template without a number";
  EXPECT_EQ(media::localize_speakers("{{n}}. {{n}}", {seg("Speaker 5")})[0].speaker, "5. 5");
}

TEST(MediaText, SpeakerTurnsWhenThereAreSpeakersElseThePartsJoined) {
  EXPECT_EQ(media::compose_text({"  first part ", "", "   ", "second\tpart\n"}, {{0, 10, "first", std::nullopt}}),
            "first part second\tpart");
  EXPECT_EQ(media::compose_text({}, {}), "");
  const std::vector<TimedSegment> turns = {{0, 10, "hello", "Sprecher 1"}, {10, 20, "there", "Sprecher 2"}};
  EXPECT_EQ(media::compose_text({"ignored"}, turns), *vorsaline::transcript_export::speaker_turn_text(turns));
  EXPECT_EQ(media::compose_text({"ignored"}, turns), "Sprecher 1: hello\n\nSprecher 2: there");
}

TEST(MediaTools, TheLastNonEmptyLineOfTheErrorOutput) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "no output"},
      {"\n \r\n\t\n", "no output"},
      {"first\nsecond\n", "second"},
      {"first\r\n  second  \r\n\r\n   \n", "second"},
      {"only line", "only line"},
      {"Warning: x\nERROR: Unsupported URL: https://a.example/\n", "ERROR: Unsupported URL: https://a.example/"},
      {"ok\n\xff\xfe broken\n", "\xEF\xBF\xBD\xEF\xBF\xBD broken"},
  };
  for (const auto& [output, line] : cases) EXPECT_EQ(media::stderr_tail(output), line) << output;
}

TEST(MediaTools, AbsolutePathEntriesThenTheUsualFolders) {
  {
    vorsaline::testing::ScopedEnv env{{"PATH", ".:/opt/tools::relative/bin:/usr/bin/"}, {"HOME", "/home/ana"}};
    EXPECT_EQ(media::tool_search_folders(),
              (std::vector<fs::path>{"/opt/tools", "/usr/bin/", "/usr/local/bin", "/usr/bin", "/home/ana/.local/bin",
                                     "/home/ana/bin"}));
  }
  vorsaline::testing::ScopedEnv env{{"PATH", std::nullopt}, {"HOME", "relative"}};
  EXPECT_EQ(media::tool_search_folders(), (std::vector<fs::path>{"/usr/local/bin", "/usr/bin"}));
}

TEST(MediaTools, AToolIsARegularFileWithAnExecuteBit) {
  vorsaline::testing::TempDir dir;
  auto make = [&](const std::string& folder, mode_t mode) {
    fs::create_directories(dir / folder);
    std::ofstream(dir / folder / "ffmpeg") << "#!/bin/sh\n";
    fs::permissions(dir / folder / "ffmpeg", static_cast<fs::perms>(mode));
  };
  make("plain", 0644);
  fs::create_directories(dir / "folder" / "ffmpeg");
  fs::create_directories(dir / "dangling");
  fs::create_symlink(dir / "nowhere", dir / "dangling" / "ffmpeg");
  make("other_only", 0601);
  make("owner", 0700);
  fs::create_directories(dir / "link");
  fs::create_symlink(dir / "owner" / "ffmpeg", dir / "link" / "ffmpeg");

  EXPECT_EQ(media::find_tool("ffmpeg", {dir / "missing", dir / "plain", dir / "folder", dir / "dangling", dir / "link",
                                        dir / "owner"}),
            dir / "link" / "ffmpeg");
  EXPECT_EQ(media::find_tool("ffmpeg", {dir / "plain", dir / "other_only"}), dir / "other_only" / "ffmpeg");
  EXPECT_EQ(media::find_tool("ffmpeg", {dir / "plain", dir / "folder", dir / "dangling"}), std::nullopt);
  EXPECT_EQ(media::find_tool("yt-dlp", {dir / "owner"}), std::nullopt);
}

}  // namespace
}  // namespace transcription_media_plan_test
