/*
 * Checks how timed transcript segments become txt, md, srt and vtt text, and how that text reaches
 * the disk. The file name picks the format, normalize_segments tidies words and times,
 * render_content builds the text, and render_transcript or commands::save_transcript writes it.
 * The string comparisons pin single rules, while the golden test goes through the save command and
 * compares whole files with stored copies. Times are whole milliseconds throughout. The last test
 * covers the JSON shapes a segment can be read from.
 */
#include "src/transcript_export.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/file_util.h"
#include "src/commands/history.h"
#include "tests/support/golden.h"
#include "tests/support/temp_dir.h"

namespace vorsaline {
namespace src_managers_history_transcript_export_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using transcript_export::normalize_segments;
using transcript_export::render_content;
using transcript_export::render_transcript;
using transcript_export::speaker_turn_text;

constexpr std::uint64_t kHour = 3'600'000;

// Leaving out the speaker gives an empty optional, which the renderers treat differently from a
// named voice.
TimedSegment seg(std::uint64_t start, std::uint64_t end, std::string text, std::optional<std::string> speaker = {}) {
  return TimedSegment{start, end, std::move(text), std::move(speaker)};
}

// Letter case does not matter, and anything without a known extension falls back to plain text.
// Only the file name counts: the dot in "/home/a.md/transcript" belongs to a folder, so the result
// is txt, and "talk.srt.txt" goes by its final part.
TEST(TranscriptFormat, FollowsTheLastExtensionOfTheFileName) {
  const std::vector<std::pair<std::string, TranscriptFormat>> cases = {
      {"notes.txt", TranscriptFormat::txt},       {"notes.MD", TranscriptFormat::md},
      {"notes.markdown", TranscriptFormat::md},    {"notes.Markdown", TranscriptFormat::md},
      {"talk.srt", TranscriptFormat::srt},         {"talk.VTT", TranscriptFormat::vtt},
      {"noextension", TranscriptFormat::txt},      {"talk.json", TranscriptFormat::txt},
      {"talk.srt.txt", TranscriptFormat::txt},     {"/home/a.md/transcript", TranscriptFormat::txt},
      {"/home/me/Talk 2.vtt", TranscriptFormat::vtt}, {"ends-with-dot.", TranscriptFormat::txt},
  };
  for (const auto& [name, format] : cases) EXPECT_EQ(transcript_format_from_file_name(name), format) << name;
}

TEST(TranscriptExport, NormalizingCollapsesSpacesDropsEmptySegmentsAndOrdersTimes) {
  struct Case {
    std::string name;
    std::vector<TimedSegment> in;
    std::vector<TimedSegment> out;
  };
  // Each end is held between its own start plus 1 ms and the next start. With 0-1000 followed by
  // 500-2000 the first end becomes 500, but with two segments starting at 1000 the cut would leave
  // nothing, so the first keeps 1000-1001. The blank segment at 100 is removed before overlaps are
  // looked at; otherwise it would cut "kept" from 5000 down to 100.
  const std::vector<Case> cases = {
      {"overlap is cut at the next start", {seg(0, 1000, "hello"), seg(500, 2000, "world")},
       {seg(0, 500, "hello"), seg(500, 2000, "world")}},
      {"zero length gets a millisecond", {seg(700, 700, "x")}, {seg(700, 701, "x")}},
      {"overlap never cuts below a millisecond", {seg(1000, 3000, "a"), seg(1000, 2000, "b")},
       {seg(1000, 1001, "a"), seg(1000, 2000, "b")}},
      {"unicode white space collapses",
       {seg(0, 10, "  one\ttwo\n\nthree\u00a0four\u3000five  ", std::string("S"))},
       {seg(0, 10, "one two three four five", std::string("S"))}},
      {"blank segments go and take no part in overlaps", {seg(0, 5000, "kept"), seg(100, 200, " \n "), seg(6000, 7000, "next")},
       {seg(0, 5000, "kept"), seg(6000, 7000, "next")}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_segments(c.in), c.out) << c.name;
}

TEST(TranscriptExport, SpeakerTurnsGroupConsecutiveSegmentsOfOneVoice) {
  // With no speaker on any segment there are no turns to show, and nullopt lets that be told apart
  // from empty text.
  EXPECT_EQ(speaker_turn_text({seg(0, 1, "a"), seg(1, 2, "b")}), std::nullopt);
  // A segment without a speaker forms a paragraph of its own and ends the current turn, so Bo is
  // named again after the noise.
  EXPECT_EQ(speaker_turn_text({seg(0, 1, "Hi", "Ann"), seg(1, 2, "there.", "Ann"), seg(2, 3, "Hello", "Bo"),
                               seg(3, 4, "(noise)"), seg(4, 5, "again", "Bo")}),
            "Ann: Hi there.\n\nBo: Hello\n\n(noise)\n\nBo: again");
}

TEST(TranscriptExport, SubtitleTimesAndLabels) {
  // The input overlaps on purpose: the first cue ends at 500 rather than 1000, which shows that
  // rendering normalizes the segments first.
  EXPECT_EQ(render_content(TranscriptFormat::srt, "", "", {seg(0, 1000, "hello"), seg(500, 2000, "world")}),
            "1\n00:00:00,000 --> 00:00:00,500\nhello\n\n2\n00:00:00,500 --> 00:00:02,000\nworld\n\n");
  // Hours grow past two digits instead of wrapping. 61'001 ms over 100 hours is 1 minute, 1 second
  // and 1 ms, hence 100:01:01.001.
  EXPECT_EQ(render_content(TranscriptFormat::vtt, "", "", {seg(100 * kHour, 100 * kHour + 61'001, "late")}),
            "WEBVTT\n\n100:00:00.000 --> 100:01:01.001\nlate\n\n");
  // Position 2 skips the cue number and its line break, and the 14 characters after it are the
  // start time and one space.
  EXPECT_EQ(render_content(TranscriptFormat::srt, "", "", {seg(100 * kHour, 100 * kHour + 1, "x")}).substr(2, 14),
            "100:00:00,000 ");

  auto s1 = std::optional<std::string>("Speaker 1");
  // SubRip cues carry the speaker only where the voice changes, so the second and third cues of
  // the same speaker have no label.
  EXPECT_EQ(render_content(TranscriptFormat::srt, "", "", {seg(0, 1, "a", s1), seg(1, 2, "b", s1), seg(2, 3, "c", s1)}),
            "1\n00:00:00,000 --> 00:00:00,001\nSpeaker 1: a\n\n2\n00:00:00,001 --> 00:00:00,002\nb\n\n"
            "3\n00:00:00,002 --> 00:00:00,003\nc\n\n");
  // A cue without a speaker resets the remembered voice, so "Speaker 1" is written again on the
  // third cue although no other named voice came between.
  EXPECT_EQ(render_content(TranscriptFormat::srt, "", "", {seg(0, 1, "a", s1), seg(1, 2, "b"), seg(2, 3, "c", s1)}),
            "1\n00:00:00,000 --> 00:00:00,001\nSpeaker 1: a\n\n2\n00:00:00,001 --> 00:00:00,002\nb\n\n"
            "3\n00:00:00,002 --> 00:00:00,003\nSpeaker 1: c\n\n");
  // WebVTT puts a voice tag on both cues, even though the speaker stays the same. Angle brackets
  // and ampersands are dropped from the name, turning "A<b>&" into "Ab", because a ">" inside it
  // would end the tag early.
  EXPECT_EQ(render_content(TranscriptFormat::vtt, "", "", {seg(0, 1, "x & <y>", "A<b>&"), seg(1, 2, "z", "A<b>&")}),
            "WEBVTT\n\n00:00:00.000 --> 00:00:00.001\n<v Ab>x & <y>\n\n00:00:00.001 --> 00:00:00.002\n<v Ab>z\n\n");
  EXPECT_EQ(render_content(TranscriptFormat::srt, "", "", {seg(0, 1, "  ")}), "");
  // The WEBVTT header is written even when no cue is left, whereas SubRip has no header and comes
  // out empty.
  EXPECT_EQ(render_content(TranscriptFormat::vtt, "", "", {seg(0, 1, "  ")}), "WEBVTT\n\n");
}

TEST(TranscriptExport, MarkdownParagraphsBreakOnGapsSpeakersAndLongSentences) {
  struct Case {
    std::string name;
    std::vector<TimedSegment> segments;
    std::string body;
  };
  // A paragraph breaks on a gap of at least 8000 ms, measured from the previous end to the next
  // start: 9000 - 1000 breaks, 8999 - 1000 does not. It also closes after a sentence end once it
  // spans 30 s. In the full stop case "b." ends at 29'999 and stays open, "c." ends at 30'000 and
  // closes, so "d" starts a new paragraph. Length alone never closes one, as "no stop" shows at 31
  // s.
  const std::vector<Case> cases = {
      {"gap of 8000 ms breaks", {seg(0, 1000, "one"), seg(9000, 9500, "two")}, "**[0:00]** one\n\n**[0:09]** two\n\n"},
      {"gap of 7999 ms keeps", {seg(0, 1000, "one"), seg(8999, 9500, "two")}, "**[0:00]** one two\n\n"},
      {"overlap counts as no gap", {seg(0, 5000, "one"), seg(4000, 9500, "two")}, "**[0:00]** one two\n\n"},
      {"speaker change breaks",
       {seg(0, 1000, "hi", "Ann"), seg(1000, 2000, "yo", "Bo"), seg(2000, 3000, "ok", "Bo")},
       "**[0:00] Ann:** hi\n\n**[0:01] Bo:** yo ok\n\n"},
      {"full stop before 30 s keeps, after 30 s closes",
       {seg(0, 10'000, "a."), seg(10'000, 29'999, "b."), seg(29'999, 30'000, "c."), seg(30'000, 31'000, "d")},
       "**[0:00]** a. b. c.\n\n**[0:30]** d\n\n"},
      {"long paragraph without an end mark stays open",
       {seg(0, 31'000, "no stop"), seg(31'000, 32'000, "still")}, "**[0:00]** no stop still\n\n"},
      {"other sentence ends close too",
       {seg(0, 30'000, "Wirklich…"), seg(30'000, 60'000, "本当？"), seg(60'000, 90'000, "はい。"),
        seg(90'000, 120'000, "Wow!"), seg(120'000, 150'000, "Ｗｏｗ！"), seg(150'000, 151'000, "end")},
       "**[0:00]** Wirklich…\n\n**[0:30]** 本当？\n\n**[1:00]** はい。\n\n**[1:30]** Wow!\n\n**[2:00]** Ｗｏｗ！\n\n"
       "**[2:30]** end\n\n"},
      {"labels past an hour", {seg(kHour + 125'000, kHour + 126'000, "late")}, "**[1:02:05]** late\n\n"},
      {"labels below an hour", {seg(65'000, 66'000, "early")}, "**[1:05]** early\n\n"},
  };
  // The text argument is set to "ignored" to prove that the Markdown body comes from the segments
  // whenever there are some.
  for (const auto& c : cases)
    EXPECT_EQ(render_content(TranscriptFormat::md, "", "ignored", c.segments), c.body) << c.name;
  // Without segments the body is the given text. Title and text are both trimmed, and the output
  // ends in a single line break.
  EXPECT_EQ(render_content(TranscriptFormat::md, "  Title  ", "  the text \n", {}), "# Title\n\nthe text\n");
  // A blank title gives no heading at all, rather than a lone "#".
  EXPECT_EQ(render_content(TranscriptFormat::md, " ", "", {}), "\n");
}

TEST(TranscriptExport, PlainTextIsTheTrimmedTextOrTheSpeakerTurns) {
  EXPECT_EQ(render_content(TranscriptFormat::txt, "T", "", {}), "\n");
  // The segment has no speaker, so the given text wins over "seg"; in the next check the speakers
  // make the turns replace "whole".
  EXPECT_EQ(render_content(TranscriptFormat::txt, "T", " \n words \n", {seg(0, 1, "seg")}), "words\n");
  EXPECT_EQ(render_content(TranscriptFormat::txt, "T", "whole", {seg(0, 1, "a", "A"), seg(1, 2, "b", "B")}),
            "A: a\n\nB: b\n");
}

// One input for the golden test. The name is also the stem of the stored copies, so renaming a
// case means renaming its golden files.
struct GoldenCase {
  std::string name;
  std::string title;
  std::string text;
  std::vector<TimedSegment> segments;
};

// The inputs mix edge cases that the small tests check one at a time. In "interview" the second
// segment starts at 2400, before the first ends at 2500, and later ones pass the one and two hour
// marks. "lecture" has no speakers and one segment with equal start and end. "empty" has a single
// blank segment, so it shows what each format writes when nothing is left.
std::vector<GoldenCase> golden_cases() {
  return {
      {"interview",
       "  Interview mit Zoë – 日本語 ",
       "Ignored when speakers are known.",
       {
           seg(0, 2500, "Guten Tag, willkommen.", "Speaker 1"),
           seg(2400, 6000, "Danke!\nSchön, hier zu sein.", "Speaker 2"),
           seg(6000, 9000, "こんにちは。 今日は  いい天気ですね。", "Speaker 2"),
           seg(12'000, 14'000, "[music]"),
           seg(3'723'456, 3'725'000, "Über eine Stunde später…", "Speaker 1"),
           seg(kHour + 3'725'000, kHour + 3'727'000, "Emoji 🎙️ & <tags> stay.", "A<dmin>"),
       }},
      {"lecture",
       "Lecture notes",
       "First line of the lecture.\nSecond line, with  extra   spaces.\n\nThird paragraph: naïve café.",
       {
           seg(0, 4000, "First line of the lecture."),
           seg(4000, 9000, "Second line, with  extra   spaces."),
           seg(9000, 9000, "Zero length."),
           seg(20'000, 35'000, "Third paragraph: naïve café."),
           seg(2 * kHour + 5000, 2 * kHour + 7000, "Two hours in."),
       }},
      {"empty", "", "", {seg(0, 1000, " \n\t ")}},
  };
}

TEST(TranscriptExport, FilesMatchTheirGoldenCopies) {
  TempDir dir;
  for (const auto& c : golden_cases()) {
    for (std::string ext : {"txt", "md", "srt", "vtt"}) {
      SCOPED_TRACE(c.name + "." + ext);
      // The format is not passed on: the extension in this path is what selects it.
      auto path = (dir / (c.name + "." + ext)).string();
      auto st = commands::save_transcript(path, c.title, c.text, c.segments);
      ASSERT_TRUE(st) << st.error();
      auto content = read_file(path);
      ASSERT_TRUE(content) << content.error();
      EXPECT_TRUE(testing::matches_golden(*content, "transcript_export/" + c.name + "." + ext));
    }
  }
}

// A refusal has to come before the target is touched, so the file written first is checked again
// after all the failing cases.
TEST(TranscriptExport, RefusedOrFailedWritesSayWhyAndLeaveOldFilesAlone) {
  TempDir dir;
  auto existing = dir / "old.srt";
  ASSERT_TRUE(write_file_atomic(existing, "keep", 0644));
  struct Case {
    std::string name;
    std::string path;
    std::vector<TimedSegment> segments;
    std::string error;
  };
  // The subtitle refusal uses the existing file as its target, which makes it the case that could
  // destroy "keep". The last two cases get past those checks and fail in the file system, so their
  // message is the path followed by the system's error text.
  const std::vector<Case> cases = {
      {"empty path", "", {seg(0, 1, "a")}, "No file was chosen."},
      {"blank path", " \t", {seg(0, 1, "a")}, "No file was chosen."},
      {"subtitles without times", existing.string(), {}, "This transcript has no times in it, so it cannot be subtitles."},
      {"webvtt without times", (dir / "x.VTT").string(), {}, "This transcript has no times in it, so it cannot be subtitles."},
      {"missing folder", (dir / "no-such" / "t.txt").string(), {}, (dir / "no-such" / "t.txt").string() + ": No such file or directory"},
      {"a folder in the way", dir.path().string(), {}, dir.path().string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto st = render_transcript(c.path, "title", "text", c.segments);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error(), c.error) << c.name;
  }
  EXPECT_EQ(read_file(existing).value(), "keep");

  // The same path with a usable segment does replace the old content, which proves that the
  // earlier refusals were not caused by the file being there.
  ASSERT_TRUE(render_transcript(existing.string(), "", "", {seg(0, 1, "new")}));
  EXPECT_EQ(read_file(existing).value(), "1\n00:00:00,000 --> 00:00:00,001\nnew\n\n");
  // Counts regular files, adding 1 for each true result. Only old.srt may remain; a higher count
  // would mean that a failed or finished write left a temporary file behind.
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
}

// The array form is start, end, text and an optional speaker. In both forms a null speaker reads
// the same as a missing one.
TEST(TimedSegmentJson, ReadsObjectsAndShortArraysAndRefusesOtherShapes) {
  auto j = [](const char* text) { return Json::parse(text); };
  EXPECT_EQ(timed_segment_from_json(j(R"({"start_ms":1,"end_ms":2,"text":"a"})")).value(), seg(1, 2, "a"));
  EXPECT_EQ(timed_segment_from_json(j(R"({"start_ms":1,"end_ms":2,"text":"a","speaker":null})")).value(), seg(1, 2, "a"));
  EXPECT_EQ(timed_segment_from_json(j(R"({"start_ms":1,"end_ms":2,"text":"a","speaker":"S"})")).value(),
            seg(1, 2, "a", "S"));
  EXPECT_EQ(timed_segment_from_json(j(R"([1,2,"a"])")).value(), seg(1, 2, "a"));
  EXPECT_EQ(timed_segment_from_json(j(R"([1,2,"a",null])")).value(), seg(1, 2, "a"));
  EXPECT_EQ(timed_segment_from_json(j(R"([1,2,"a","S"])")).value(), seg(1, 2, "a", "S"));
  // These cover arrays that are too short or too long, a missing end, a negative or fractional
  // time, text or speaker of the wrong type, and a bare string.
  for (auto bad : {R"([1,2])", R"([1,2,"a","S",5])", R"({"start_ms":1,"text":"a"})", R"({"start_ms":-1,"end_ms":2,"text":"a"})",
                   R"({"start_ms":1.5,"end_ms":2,"text":"a"})", R"({"start_ms":1,"end_ms":2,"text":3})",
                   R"([1,2,"a",7])", R"("text")"})
    EXPECT_FALSE(timed_segment_from_json(j(bad))) << bad;
  // Writing uses the object form and keeps the speaker key as null instead of leaving it out.
  EXPECT_EQ(to_json(seg(1, 2, "a")).dump(), R"({"start_ms":1,"end_ms":2,"text":"a","speaker":null})");
  // A list may mix both forms. An object in place of the list is an error, even if it looks like
  // part of a segment.
  auto list = timed_segments_from_json(j(R"([[0,1,"a"],{"start_ms":1,"end_ms":2,"text":"b","speaker":"S"}])"));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 2u);
  EXPECT_FALSE(timed_segments_from_json(j(R"({"start_ms":1})")));
}

}  // namespace
}  // namespace src_managers_history_transcript_export_test
}  // namespace vorsaline
