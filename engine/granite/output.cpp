/*
 * Turns the decoded text of one run into words, segments and speaker turns. finish_run_result
 * picks the reading: time tags first when word times were asked for, then speaker tags when
 * diarization is on, and otherwise the plain text as a single segment. Both parsers walk the text
 * one character at a time; a complete tag is taken out of it, while a malformed one stays in as
 * ordinary characters. finish_result runs the same code and moves the outcome into the session,
 * whereas a batch keeps the RunResult itself.
 */
#include "granite/output.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <utility>

#include "core/model.h"
#include "moss/output.h"

namespace transcribe::granite {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A time tag at `i`: "[T:", blanks, digits, blanks, "]". Its value in centiseconds and the index
// after it, or false. Values past any real time stop growing rather than overflow.
bool time_tag(const std::string& text, size_t i, int64_t& value, size_t& next) {
  if (text.compare(i, 3, "[T:") != 0) return false;
  size_t j = i + 3;
  while (j < text.size() && is_blank(text[j])) ++j;
  if (j >= text.size() || !is_digit(text[j])) return false;
  value = 0;
  for (; j < text.size() && is_digit(text[j]); ++j) {
    // Growth stops once the value reaches 2^40, so the last factor of ten still fits in int64, as
    // does the later conversion to milliseconds. Further digits are consumed without effect and
    // the tag stays valid.
    if (value < (int64_t{1} << 40)) value = value * 10 + (text[j] - '0');
  }
  while (j < text.size() && is_blank(text[j])) ++j;
  if (j >= text.size() || text[j] != ']') return false;
  next = j + 1;
  return true;
}

void add_word(std::vector<WordEntry>& words, const std::string& pending, int64_t t0, int64_t t1) {
  std::string word = moss::trim_whitespace(pending);
  // A lone "_" gives no word, yet the caller still moves its start to the tag's time, so the next
  // word begins after that stretch. With "_ [T:50] hi [T:90]" the only word is "hi", from 500 to
  // 900 ms.
  if (word.empty() || word == "_") return;
  WordEntry w;
  w.text = std::move(word);
  w.t0_ms = t0;
  w.t1_ms = t1;
  words.push_back(std::move(w));
}

// A speaker tag at `i`: "[Speaker ", a number from 1 up to the largest int32, "]", then one ":"
// and one blank when present. The speaker and the index after it, or false.
bool speaker_tag(const std::string& text, size_t i, int32_t& speaker, size_t& next) {
  if (text.compare(i, 9, "[Speaker ") != 0) return false;
  size_t j = i + 9;
  if (j >= text.size() || !is_digit(text[j])) return false;
  int64_t n = 0;
  for (; j < text.size() && is_digit(text[j]); ++j) {
    n = n * 10 + (text[j] - '0');
    // Checked after every digit, so n is at most INT32_MAX before the next multiplication and
    // cannot overflow int64.
    if (n > INT32_MAX) return false;
  }
  // Number 0 is refused because parse_speaker_turns uses speaker 0 for the text ahead of the first
  // tag.
  if (j >= text.size() || text[j] != ']' || n < 1) return false;
  ++j;
  if (j < text.size() && text[j] == ':') ++j;
  if (j < text.size() && text[j] == ' ') ++j;
  speaker = static_cast<int32_t>(n);
  next = j;
  return true;
}

}  // namespace

std::string parse_word_timestamps(const std::string& text, int64_t duration_ms, std::vector<WordEntry>& words,
                                  std::vector<SegmentEntry>& segments) {
  words.clear();
  segments.clear();
  std::string pending;
  int64_t previous = -1, wraps = 0, start = 0;
  for (size_t i = 0; i < text.size();) {
    int64_t value = 0;
    size_t next = 0;
    if (text[i] == '[' && time_tag(text, i, value, next)) {
      // A value smaller than the last one means one more wrap; an equal one does not. Tags 950 and
      // then 20 give 9500 ms and 20 * 10 + 1 * 10000 = 10200 ms.
      if (previous >= 0 && value < previous) ++wraps;
      previous = value;
      const int64_t t = value * 10 + wraps * 10000;
      add_word(words, pending, start, t);
      pending.clear();
      start = t;
      i = next;
      continue;
    }
    pending += text[i++];
  }
  // Text after the last tag becomes a word too. It ends with the audio, or at its own start when
  // the tags already run past the audio.
  add_word(words, pending, start, std::max(start, duration_ms));
  std::string cleaned;
  for (const WordEntry& w : words) cleaned += (cleaned.empty() ? "" : " ") + w.text;
  if (!words.empty()) {
    SegmentEntry seg;
    seg.text = cleaned;
    seg.t0_ms = words.front().t0_ms;
    seg.t1_ms = words.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(words.size());
    segments.push_back(std::move(seg));
  }
  return cleaned;
}

bool parse_speaker_turns(const std::string& text, std::vector<SegmentEntry>& segments,
                         std::vector<SpeakerSegmentEntry>& speaker_segments, std::string& full_text) {
  // The first entry, speaker 0, collects the text ahead of the first tag. It is dropped below when
  // blank, whereas a numbered turn is kept even without text.
  std::vector<std::pair<int32_t, std::string>> turns(1);
  bool tagged = false;
  for (size_t i = 0; i < text.size();) {
    int32_t speaker = 0;
    size_t next = 0;
    if (text[i] == '[' && speaker_tag(text, i, speaker, next)) {
      turns.emplace_back(speaker, std::string());
      tagged = true;
      i = next;
      continue;
    }
    turns.back().second += text[i++];
  }
  if (!tagged) return false;
  segments.clear();
  speaker_segments.clear();
  full_text.clear();
  for (const auto& [speaker, raw] : turns) {
    std::string part = moss::trim_whitespace(raw);
    if (speaker == 0 && part.empty()) continue;
    if (!part.empty()) full_text += (full_text.empty() ? "" : " ") + part;
    SegmentEntry seg;
    seg.text = std::move(part);
    seg.speaker = speaker;
    segments.push_back(std::move(seg));
    if (speaker >= 1) speaker_segments.push_back({0, 0, speaker, std::nanf("")});
  }
  return true;
}

bool diarization_requested(const transcribe_model& model, const transcribe_run_params* params) {
  return params != nullptr && params->diarize == TRANSCRIBE_CONTROL_ON &&
         (model.features & (uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION)) != 0;
}

void finish_run_result(const transcribe_model& model, const transcribe_run_params* params, const std::string& text,
                       int64_t duration_ms, RunResult& r) {
  r.raw_text = text;
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  if (params != nullptr && params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
    // When no word comes out, as with a text of blanks, words and segments are empty again and the
    // readings below take over.
    r.text = parse_word_timestamps(text, duration_ms, r.words, r.segments);
    if (!r.words.empty()) {
      r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
      return;
    }
  }
  if (diarization_requested(model, params) && parse_speaker_turns(text, r.segments, r.speaker_segments, r.text)) {
    return;
  }
  r.text = text;
  r.segments.clear();
  SegmentEntry seg;
  seg.text = text;
  seg.t1_ms = duration_ms;
  r.segments.push_back(std::move(seg));
}

void finish_result(const transcribe_model& model, const transcribe_run_params* params, const std::string& text,
                   int64_t duration_ms, transcribe_session& s) {
  RunResult r;
  finish_run_result(model, params, text, duration_ms, r);
  // The status and times of r are not carried over; run_single writes the session's times itself.
  s.text = std::move(r.text);
  s.raw_text = std::move(r.raw_text);
  s.words = std::move(r.words);
  s.segments = std::move(r.segments);
  s.speaker_segments = std::move(r.speaker_segments);
  s.timestamp_kind = r.timestamp_kind;
}

}  // namespace transcribe::granite
