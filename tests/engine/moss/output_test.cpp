// The MOSS output parser: time markers, speaker tags and the scan as one table (worked examples
// and edge rows), the time fixing, and the diarize and timestamps controls on the parsed turns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "moss/output.h"

namespace engine_moss_output_test {
namespace {

namespace ms = transcribe::moss;

// Rows give the index to parse at and, for a marker that is found, its value in milliseconds and
// the place where parsing stops. The fourth decimal decides the rounding, so 1.2345 gives 1235 but
// 1.2344 gives 1234, and a carry reaches the seconds: 1.9995 gives 2000. INT64_MAX milliseconds is
// the largest value accepted; one more is refused instead of wrapping. A point needs digits on
// both sides.
TEST(MossOutput, TimeMarkers) {
  const struct {
    const char* text;
    size_t index;
    bool found;
    int64_t ms;
    // Counted from the start of the text, not from `index`: the marker "[12.34]" at 2 is 7
    // characters long, so `next` is 9, just past its closing bracket.
    size_t next;
  } cases[] = {
      {"[1.23456]", 0, true, 1235, 9},
      {"[7]", 0, true, 7000, 3},
      {"[0.5]", 0, true, 500, 5},
      {"[2.05]", 0, true, 2050, 6},
      {"[1.2345]", 0, true, 1235, 8},
      {"[1.2344]", 0, true, 1234, 8},
      {"[1.9995]", 0, true, 2000, 8},
      {"ab[12.34]cd", 2, true, 12340, 9},
      {"[0007.1]", 0, true, 7100, 8},
      {"[9223372036854775.807]", 0, true, INT64_MAX, 22},
      {"[9223372036854775.808]", 0, false, 0, 0},
      {"[9223372036854776]", 0, false, 0, 0},
      {"[99999999999999999999999]", 0, false, 0, 0},
      {"[.5]", 0, false, 0, 0},
      {"[5.]", 0, false, 0, 0},
      {"[]", 0, false, 0, 0},
      {"[12", 0, false, 0, 0},
      {"[1.5", 0, false, 0, 0},
      {"[1a]", 0, false, 0, 0},
      {"[S1]", 0, false, 0, 0},
      {"x[1]", 0, false, 0, 0},
      {"[1]", 3, false, 0, 0},
  };
  for (const auto& c : cases) {
    const ms::TimeMarker m = ms::parse_time_marker(c.text, c.index);
    EXPECT_EQ(m.found, c.found) << c.text;
    // The zeros in the refused rows are fillers: without a marker, neither ms nor next is
    // compared.
    if (!c.found) continue;
    EXPECT_EQ(m.ms, c.ms) << c.text;
    EXPECT_EQ(m.next, c.next) << c.text;
  }
  EXPECT_EQ(ms::trim_whitespace(" \t\r\n a b\n\r\t "), "a b");
  // Vertical tab and form feed are not trimmed, and they also keep the blank behind them from
  // being trimmed.
  EXPECT_EQ(ms::trim_whitespace("\v a\f"), "\v a\f");
  EXPECT_EQ(ms::trim_whitespace(" \n"), "");
}

struct Seg {
  std::string text;
  int64_t t0, t1;
  // 0 means no speaker, as for text ahead of the first tag. Tags count from 1, since [S0] stays
  // plain text.
  int32_t speaker;
};

// The turns of a generated text over 5000 ms, or none (no speaker tag).
TEST(MossOutput, ScanTable) {
  const struct {
    const char* text;
    std::vector<Seg> segments;
    // Null marks a row whose parse must return false.
    const char* full;
  } cases[] = {
      // The worked examples.
      {"[0.00][S1] Hello there.[2.5][S2]Hi![4.2]", {{"Hello there.", 0, 2500, 1}, {"Hi!", 2500, 4200, 2}},
       "Hello there. Hi!"},
      {"[S1]Yes.[S2]No.", {{"Yes.", 0, 0, 1}, {"No.", 0, 5000, 2}}, "Yes. No."},
      {"intro [1.0][S1]a[2.0][S2]b", {{"intro", 0, 1000, 0}, {"a", 1000, 2000, 1}, {"b", 2000, 5000, 2}},
       "intro a b"},
      {"[1.0][S1]wait [1.5] ok[3.0]", {{"wait [1.5] ok", 1000, 3000, 1}}, "wait [1.5] ok"},
      {"[5.0][S1]x[4.0][S2]y", {{"x", 5000, 5000, 1}, {"y", 4000, 5000, 2}}, "x y"},
      // A closing and an opening marker between turns; the same pair before any turn.
      {"[S1]a[1.0][2.0][S2]b", {{"a", 0, 1000, 1}, {"b", 2000, 5000, 2}}, "a b"},
      {"[1.0][2.0][S1]x", {{"[1.0]", 0, 2000, 0}, {"x", 2000, 5000, 1}}, "[1.0] x"},
      // A turn of white space: a segment with empty text, nothing in the full text.
      {"[S1]  \t[S2]b", {{"", 0, 0, 1}, {"b", 0, 5000, 2}}, "b"},
      {"[S1]\r\n hi \n", {{"hi", 0, 5000, 1}}, "hi"},
      // Only a marker that ends the text closes the turn.
      {"[S1]a[3.0]", {{"a", 0, 3000, 1}}, "a"},
      {"[S1]x[2.0] ", {{"x[2.0]", 0, 5000, 1}}, "x[2.0]"},
      // Brackets that are neither: plain text.
      {"[S1]a [.5] [5.] [S] [S2 [x]", {{"a [.5] [5.] [S] [S2 [x]", 0, 5000, 1}}, "a [.5] [5.] [S] [S2 [x]"},
      {"[S1]a[S0]b[S2147483648]c", {{"a[S0]b[S2147483648]c", 0, 5000, 1}}, "a[S0]b[S2147483648]c"},
      {"[S01]a[S2147483647]b", {{"a", 0, 0, 1}, {"b", 0, 5000, 2147483647}}, "a b"},
      // Starts from the turn before: its end, else its start.
      {"[1.0][S1]a[2.0][S2]b[S3]c", {{"a", 1000, 2000, 1}, {"b", 2000, 2000, 2}, {"c", 2000, 5000, 3}}, "a b c"},
      {"[S2]a[9.0]", {{"a", 0, 9000, 2}}, "a"},
      // No speaker tag at all.
      {"  no tags [1.0] here ", {}, nullptr},
      {"[S0]zero", {}, nullptr},
      {"", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The outputs start out filled so that both outcomes show: a successful parse must replace the
    // old entry and the old text, while a failed one must leave all three as they were, which lets
    // a caller fall back to its own segment.
    std::vector<transcribe::SegmentEntry> segments(1);
    std::vector<transcribe::SpeakerSegmentEntry> speakers(1);
    std::string full = "stale";
    const bool found = ms::parse_speaker_text(c.text, 5000, segments, speakers, full);
    ASSERT_EQ(found, c.full != nullptr);
    if (!found) {
      EXPECT_EQ(full, "stale");
      EXPECT_EQ(segments.size(), 1u);
      EXPECT_EQ(speakers.size(), 1u);
      continue;
    }
    EXPECT_EQ(full, c.full);
    ASSERT_EQ(segments.size(), c.segments.size());
    // Counts the segments that have a speaker, which is also the index into `speakers`. It lags
    // behind i when text precedes the first tag: in the "intro" row, segments[1] pairs with
    // speakers[0].
    size_t turns = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
      const Seg& w = c.segments[i];
      EXPECT_EQ(segments[i].text, w.text) << i;
      EXPECT_EQ(segments[i].t0_ms, w.t0) << i;
      EXPECT_EQ(segments[i].t1_ms, w.t1) << i;
      EXPECT_EQ(segments[i].speaker, w.speaker) << i;
      if (w.speaker == 0) continue;  // the text before the first tag has no speaker segment
      ASSERT_LT(turns, speakers.size());
      EXPECT_EQ(speakers[turns].t0_ms, w.t0) << i;
      EXPECT_EQ(speakers[turns].t1_ms, w.t1) << i;
      EXPECT_EQ(speakers[turns].speaker, w.speaker) << i;
      // NaN is unequal to itself, so EXPECT_EQ could not check this.
      EXPECT_TRUE(std::isnan(speakers[turns].confidence)) << i;
      ++turns;
    }
    // The loop reads only the entries it expects; this catches surplus ones.
    EXPECT_EQ(speakers.size(), turns);
  }
}

// Speakers are kept only with diarize ON, so the model default gives the same result as OFF here.
// Times are kept for a nonzero timestamps value (1 and 3 both yield the segment kind)
// independently of diarize, and null parameters drop both.
TEST(MossOutput, DiarizeAndTimestampControls) {
  const std::string text = "intro [1.0][S1]a[2.0][S2]b";
  const struct {
    bool given;
    int diarize, timestamps;
    bool speakers, times;
    int32_t kind;
  } cases[] = {
      {false, 0, 0, false, false, TRANSCRIBE_TIMESTAMPS_NONE},
      {true, TRANSCRIBE_CONTROL_MODEL_DEFAULT, 1, false, true, TRANSCRIBE_TIMESTAMPS_SEGMENT},
      {true, TRANSCRIBE_CONTROL_MODEL_DEFAULT, 0, false, false, TRANSCRIBE_TIMESTAMPS_NONE},
      {true, TRANSCRIBE_CONTROL_OFF, 1, false, true, TRANSCRIBE_TIMESTAMPS_SEGMENT},
      {true, TRANSCRIBE_CONTROL_OFF, 0, false, false, TRANSCRIBE_TIMESTAMPS_NONE},
      {true, TRANSCRIBE_CONTROL_ON, 1, true, true, TRANSCRIBE_TIMESTAMPS_SEGMENT},
      {true, TRANSCRIBE_CONTROL_ON, 3, true, true, TRANSCRIBE_TIMESTAMPS_SEGMENT},
      {true, TRANSCRIBE_CONTROL_ON, 0, true, false, TRANSCRIBE_TIMESTAMPS_NONE},
  };
  // The untagged text ends at the first marker, 1000; the last turn has no closing marker and
  // takes the duration, 5000.
  const int64_t t0[] = {0, 1000, 2000}, t1[] = {1000, 2000, 5000};
  const int32_t speaker[] = {0, 1, 2};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.given) + " " + std::to_string(c.diarize) + " " + std::to_string(c.timestamps));
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.diarize = c.diarize;
    p.timestamps = c.timestamps;
    const transcribe_run_params* params = c.given ? &p : nullptr;
    std::vector<transcribe::SegmentEntry> segments;
    std::vector<transcribe::SpeakerSegmentEntry> speakers;
    std::string full;
    // Parsed anew for each row, because the controls overwrite the parsed vectors in place.
    ASSERT_TRUE(ms::parse_speaker_text(text, 5000, segments, speakers, full));
    ms::apply_output_controls(params, segments, speakers);
    EXPECT_EQ(ms::returned_timestamp_kind(params), c.kind);
    EXPECT_EQ(full, "intro a b");
    // Controls blank fields but never remove a segment; the speaker list, in contrast, is emptied
    // when speakers are off.
    ASSERT_EQ(segments.size(), 3u);
    ASSERT_EQ(speakers.size(), c.speakers ? 2u : 0u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(segments[i].speaker, c.speakers ? speaker[i] : 0) << i;
      EXPECT_EQ(segments[i].t0_ms, c.times ? t0[i] : 0) << i;
      EXPECT_EQ(segments[i].t1_ms, c.times ? t1[i] : 0) << i;
      // Segment 0 is the untagged text and has no speaker entry, hence the shift by one below.
      if (i == 0 || !c.speakers) continue;
      EXPECT_EQ(speakers[i - 1].speaker, speaker[i]);
      EXPECT_EQ(speakers[i - 1].t0_ms, c.times ? t0[i] : 0);
      EXPECT_EQ(speakers[i - 1].t1_ms, c.times ? t1[i] : 0);
    }
  }
  EXPECT_EQ(ms::duration_ms(80000, 16000), 5000);
  // 15 samples are 0.9375 ms, and the fraction is dropped rather than rounded. A sample rate of
  // zero gives 0 instead of a division by zero.
  EXPECT_EQ(ms::duration_ms(15, 16000), 0);
  EXPECT_EQ(ms::duration_ms(80000, 0), 0);
  // The result, 4000000000000 ms, needs 64 bits throughout.
  EXPECT_EQ(ms::duration_ms(int64_t{16000} * 4000000000, 16000), int64_t{4000000000} * 1000);
}

}  // namespace
}  // namespace engine_moss_output_test
