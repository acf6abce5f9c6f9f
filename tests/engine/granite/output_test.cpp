// The Granite transcript's time and speaker tags, and the result a run makes of them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/model.h"
#include "granite/output.h"

namespace engine_granite_output_test {
namespace {

namespace gr = transcribe::granite;

// An expected word with its start and end in milliseconds, while the tags in the text count
// hundredths of a second.
struct Word {
  std::string text;
  int64_t t0, t1;
};

// A tag closes the word before it, and the next word starts where that one ended: [T:45] ends
// "hello" at 450 ms and starts "world" there. When the value falls from 990 to 20, the count moves
// on by 1000, so b ends at (1000 + 20) * 10 = 10200 ms. An untagged tail ends at the duration, but
// not before its own start, as the 5000 ms row shows. Spaces inside a tag are accepted, a tag with
// other characters such as [T:3x] stays in the text, and a lone "_" yields no word.
TEST(GraniteOutput, WordTimestampTags) {
  const struct {
    const char* text;
    int64_t duration;
    std::vector<Word> words;
  } cases[] = {
      {"hello [T:45] world [T:82]", 1000, {{"hello", 0, 450}, {"world", 450, 820}}},
      // A smaller value than the last starts the next 10 s; the tail runs to the end of the audio.
      {"a [T:990] b [T:20] c", 11000, {{"a", 0, 9900}, {"b", 9900, 10200}, {"c", 10200, 11000}}},
      {"a [T:990] b [T:20] c", 5000, {{"a", 0, 9900}, {"b", 9900, 10200}, {"c", 10200, 10200}}},
      {"[T:5]_ [T:9]", 1000, {}},
      {"x [T: 12 ] y[T:3x] z", 900, {{"x", 0, 120}, {"y[T:3x] z", 120, 900}}},
      {"one\t[T:10]\n two [T:", 800, {{"one", 0, 100}, {"two [T:", 100, 800}}},
      {"no tags at all", 500, {{"no tags at all", 0, 500}}},
      // Digits beyond any real time neither overflow nor go negative.
      {"w [T:99999999999999999999999999]", 10, {{"w", 0, 99999999999990}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<transcribe::WordEntry> words;
    std::vector<transcribe::SegmentEntry> segments;
    const std::string cleaned = gr::parse_word_timestamps(c.text, c.duration, words, segments);
    // The loop indexes both lists, so a difference in length has to end the test first.
    ASSERT_EQ(words.size(), c.words.size());
    std::string joined;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.words[i].text);
      EXPECT_EQ(words[i].t0_ms, c.words[i].t0);
      EXPECT_EQ(words[i].t1_ms, c.words[i].t1);
      // The cleaned text is the words joined by single spaces, so tabs and newlines around the
      // tags don't survive.
      joined += (i ? " " : "") + c.words[i].text;
    }
    EXPECT_EQ(cleaned, joined);
    // No words means no segment either. The continue also keeps front() and back() below from
    // being called on an empty list.
    if (c.words.empty()) {
      EXPECT_TRUE(segments.empty());
      continue;
    }
    // All the words share one segment, which runs from the first word's start to the last word's
    // end.
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].text, joined);
    EXPECT_EQ(segments[0].t0_ms, c.words.front().t0);
    EXPECT_EQ(segments[0].t1_ms, c.words.back().t1);
    EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(c.words.size()));
  }
}

// Text before the first tag becomes a turn of speaker 0, and the colon after a tag is optional.
// Two tags in a row leave an empty turn, which adds no space to the joined text. Speaker 0, a
// number followed by letters, a number too large to hold and an unclosed bracket don't count as
// tags; with no valid tag the parser returns false.
TEST(GraniteOutput, SpeakerTurnTags) {
  const struct {
    const char* text;
    bool tagged;
    std::vector<std::pair<int32_t, std::string>> turns;
    const char* full;
  } cases[] = {
      {"[Speaker 1]: Hi. [Speaker 2]: Hello.", true, {{1, "Hi."}, {2, "Hello."}}, "Hi. Hello."},
      {"Before [Speaker 3]:after", true, {{0, "Before"}, {3, "after"}}, "Before after"},
      {"[Speaker 1][Speaker 2] x", true, {{1, ""}, {2, "x"}}, "x"},
      {"[Speaker 0] no", false, {}, ""},
      {"[Speaker 12x] no", false, {}, ""},
      {"[Speaker 99999999999] no", false, {}, ""},
      {"[Speaker ] [Speaker", false, {}, ""},
      {"plain text", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The list starts with one entry and the text with "kept", so the test can tell a parser that
    // leaves its outputs alone from one that clears them. On success the old entry is gone, since
    // the size has to equal the number of turns.
    std::vector<transcribe::SegmentEntry> segments(1);
    std::vector<transcribe::SpeakerSegmentEntry> speakers;
    std::string full = "kept";
    ASSERT_EQ(gr::parse_speaker_turns(c.text, segments, speakers, full), c.tagged);
    if (!c.tagged) {
      EXPECT_EQ(segments.size(), 1u);
      EXPECT_EQ(full, "kept");
      continue;
    }
    EXPECT_EQ(full, c.full);
    ASSERT_EQ(segments.size(), c.turns.size());
    // Index into the speaker list, which can be shorter than the segment list: "Before [Speaker
    // 3]:after" gives two segments but one speaker entry.
    size_t numbered = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].speaker, c.turns[i].first);
      EXPECT_EQ(segments[i].text, c.turns[i].second);
      // Turn tags carry no times, so both ends stay 0.
      EXPECT_EQ(segments[i].t0_ms, 0);
      EXPECT_EQ(segments[i].t1_ms, 0);
      if (c.turns[i].first < 1) continue;
      ASSERT_LT(numbered, speakers.size());
      EXPECT_EQ(speakers[numbered].speaker, c.turns[i].first);
      // NaN marks a confidence the model doesn't give. It compares unequal even to itself, so the
      // check needs isnan.
      EXPECT_TRUE(std::isnan(speakers[numbered].confidence));
      ++numbered;
    }
    // Catches surplus speaker entries, which the loop alone wouldn't notice.
    EXPECT_EQ(numbered, speakers.size());
  }
}

// Which reading of the text a run gets: word times, speaker turns or one plain segment.
TEST(GraniteOutput, RunResultFollowsTheRequest) {
  transcribe_model diarizing, plain;
  // The bit for a feature is 1 shifted by its number. The second model lacks the speaker bit,
  // which is the only difference between the two.
  diarizing.features = transcribe::kFamilyFeatureBit | (uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION);
  plain.features = transcribe::kFamilyFeatureBit;
  auto params = [](int32_t timestamps, int32_t diarize) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    p.diarize = diarize;
    return p;
  };
  // The table keeps pointers to these three, so they have to be named objects that outlive it.
  const transcribe_run_params words = params(TRANSCRIBE_TIMESTAMPS_WORD, 0);
  const transcribe_run_params speakers = params(0, TRANSCRIBE_CONTROL_ON);
  const transcribe_run_params none = params(0, 0);
  // A request that finds no matching tags falls back to one plain segment with the text unchanged.
  // "[T:5]_" is such a row: word times are asked for, no word comes out, and the kind is 0 instead
  // of 3. The same happens when speakers are asked of a model without that feature, or when there
  // are no parameters.
  const struct {
    const char* name;
    const transcribe_model* model;
    const transcribe_run_params* params;
    const char* text;
    int32_t kind;
    const char* full;
    size_t segments, speaker_segments, words;
  } cases[] = {
      {"words", &plain, &words, "hello [T:45] world [T:82]", 3, "hello world", 1, 0, 2},
      {"words without a tag", &plain, &words, "[T:5]_", 0, "[T:5]_", 1, 0, 0},
      {"speaker turns", &diarizing, &speakers, "[Speaker 1]: Hi. [Speaker 2]: Hello.", 0, "Hi. Hello.", 2, 2, 0},
      {"diarize on a model without it", &plain, &speakers, "[Speaker 1]: Hi.", 0, "[Speaker 1]: Hi.", 1, 0, 0},
      {"turns without a tag", &diarizing, &speakers, "just text", 0, "just text", 1, 0, 0},
      {"no parameters", &diarizing, nullptr, "[Speaker 1]: a [T:4]", 0, "[Speaker 1]: a [T:4]", 1, 0, 0},
      {"nothing asked", &diarizing, &none, "text", 0, "text", 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe::RunResult r;
    gr::finish_run_result(*c.model, c.params, c.text, 1234, r);
    // The raw text stays as the model produced it, tags included, even where the visible text
    // loses them.
    EXPECT_EQ(r.raw_text, c.text);
    EXPECT_EQ(r.text, c.full);
    EXPECT_EQ(r.timestamp_kind, c.kind);
    EXPECT_EQ(r.segments.size(), c.segments);
    EXPECT_EQ(r.speaker_segments.size(), c.speaker_segments);
    EXPECT_EQ(r.words.size(), c.words);
    // Selects the fallback rows. The speaker row also has kind 0, but it has two segments without
    // times, so it is kept out. A plain segment covers the whole 1234 ms passed in.
    if (c.kind == 0 && c.speaker_segments == 0) {
      ASSERT_EQ(r.segments.size(), 1u);
      EXPECT_EQ(r.segments[0].t0_ms, 0);
      EXPECT_EQ(r.segments[0].t1_ms, 1234);
      EXPECT_EQ(r.segments[0].text, c.text);
    }
  }
}

}  // namespace
}  // namespace engine_granite_output_test
