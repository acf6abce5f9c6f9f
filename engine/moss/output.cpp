/*
 * Turns generated text into segments, speaker segments and plain text. One scan from left to right
 * cuts the text into turns at the bracketed tags and notes -1 for a time that no marker gives; a
 * second step fills those gaps from the neighbouring turns. The outputs are written after that, so
 * text without a tag leaves them alone and the caller falls back to one segment over the whole
 * audio. The run's controls then blank speakers or times. A single run and a batch share this
 * path, differing in the object that is filled.
 */
#include "moss/output.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "moss/model.h"

namespace transcribe::moss {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

struct SpeakerTag {
  bool found = false;
  int32_t speaker = 0;
  size_t next = 0;
};

// "[S", digits of a number from 1 to 2147483647, "]".
SpeakerTag parse_speaker_tag(const std::string& text, size_t j) {
  SpeakerTag tag;
  // The length test comes first, so that text[j + 1] is never read past the end.
  if (j + 1 >= text.size() || text[j] != '[' || text[j + 1] != 'S') return tag;
  size_t k = j + 2;
  int64_t n = 0;
  while (k < text.size() && digit(text[k])) {
    // Capped one above INT32_MAX, so that a long row of digits cannot overflow; the capped value
    // stays there and is refused below. "[S007]" gives speaker 7, "[S0]" is no tag.
    n = std::min<int64_t>(n * 10 + (text[k] - '0'), int64_t{INT32_MAX} + 1);
    ++k;
  }
  if (k == j + 2 || k >= text.size() || text[k] != ']' || n < 1 || n > INT32_MAX) return tag;
  return {true, static_cast<int32_t>(n), k + 1};
}

// The scan's state: the turn being read (when open), the text before the first tag and the turns
// read so far.
struct Scan {
  ParsedSegment current;
  bool open = false;
  std::string preamble;
  std::vector<ParsedSegment> closed;

  // Text goes to the open turn, or to the preamble while no turn is open.
  std::string& text() { return open ? current.text : preamble; }

  void close_segment(int64_t end_ms) {
    current.end_ms = end_ms;
    closed.push_back(std::move(current));
    // The next turn must start with empty text and both times at -1, which a moved-from object
    // does not promise.
    current = ParsedSegment{};
    open = false;
  }
  void open_segment(int64_t start_ms, int32_t speaker) {
    current.start_ms = start_ms;
    current.speaker = speaker;
    open = true;
  }
};

// Unknown starts from the turn before, unknown ends from the turn after (or the audio's end), and
// no turn ending before it starts.
void fix_times(std::vector<ParsedSegment>& s, int64_t duration_ms) {
  // Needs at least one turn; parse_speaker_text returns before this call when there is none.
  if (s.front().start_ms < 0) s.front().start_ms = 0;
  for (size_t k = 1; k < s.size(); ++k) {
    if (s[k].start_ms == -1) s[k].start_ms = s[k - 1].end_ms != -1 ? s[k - 1].end_ms : s[k - 1].start_ms;
    if (s[k].start_ms < 0) s[k].start_ms = 0;
  }
  // Runs after the starts are settled, since an unknown end takes the next turn's start.
  // "[S1]a[S2]b" over 5000 ms has no times at all: both starts become 0, the second turn ends at
  // 5000 and the first at 0.
  for (size_t k = s.size(); k-- > 0;) {
    if (s[k].end_ms == -1) s[k].end_ms = k + 1 < s.size() ? s[k + 1].start_ms : duration_ms;
    if (s[k].end_ms < s[k].start_ms) s[k].end_ms = s[k].start_ms;
  }
}

// A template because the session and a batch's RunResult both have the fields used here.
template <class Result>
void fill(Result& r, const transcribe_run_params* params, const std::string& text, int64_t duration) {
  r.raw_text = text;
  if (parse_speaker_text(text, duration, r.segments, r.speaker_segments, r.text)) {
    apply_output_controls(params, r.segments, r.speaker_segments);
    r.timestamp_kind = returned_timestamp_kind(params);
    return;
  }
  // No tag was found: the text is kept as generated, brackets included, and the output controls
  // are not applied to its one segment.
  r.text = text;
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r.segments.clear();
  r.speaker_segments.clear();
  SegmentEntry whole;
  whole.text = text;
  whole.t1_ms = duration;
  r.segments.push_back(std::move(whole));
}

}  // namespace

TimeMarker parse_time_marker(const std::string& text, size_t i) {
  TimeMarker m;
  if (i >= text.size() || text[i] != '[') return m;
  size_t k = i + 1;
  int64_t seconds = 0;
  bool too_big = false;
  const size_t first = k;
  while (k < text.size() && digit(text[k])) {
    seconds = seconds * 10 + (text[k] - '0');
    // Tested after each digit, so the next multiplication by ten still fits. Once too big, the
    // value is held at 0 while the remaining digits are passed over, and the flag refuses the
    // marker at the end.
    too_big = too_big || seconds > INT64_MAX / 1000;
    if (too_big) seconds = 0;
    ++k;
  }
  if (k == first || k >= text.size()) return m;
  int64_t millis = 0;
  if (text[k] == '.') {
    const size_t fraction = ++k;
    while (k < text.size() && digit(text[k])) {
      const size_t place = k - fraction;
      if (place < 3) millis = millis * 10 + (text[k] - '0');
      // The carry may bring millis to 1000, which the final sum absorbs: "[1.9996]" gives 999 + 1
      // and so 2000 ms, "[12.3456]" gives 12346.
      if (place == 3 && text[k] >= '5') millis += 1;
      ++k;
    }
    if (k == fraction || k >= text.size()) return m;
    // Fills up short fractions: "[1.5]" reads 5 and becomes 500 ms.
    for (size_t place = k - fraction; place < 3; ++place) millis *= 10;
  }
  if (text[k] != ']' || too_big || seconds > (INT64_MAX - millis) / 1000) return m;
  return {true, seconds * 1000 + millis, k + 1};
}

std::string trim_whitespace(const std::string& text) {
  const char* blank = " \t\n\r";
  const size_t a = text.find_first_not_of(blank);
  // Text of blanks alone ends here; substr would throw on a start of npos.
  if (a == std::string::npos) return {};
  return text.substr(a, text.find_last_not_of(blank) - a + 1);
}

bool parse_speaker_text(const std::string& text, int64_t duration, std::vector<SegmentEntry>& segments,
                        std::vector<SpeakerSegmentEntry>& speaker_segments, std::string& full_text) {
  Scan s;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '[') {
      s.text() += text[i++];
      continue;
    }
    // A marker counts as a time only when a tag follows it directly, when a second marker and a
    // tag do, or when it ends the text. "[0.5][S1]hi[2.0]" is one turn from 500 to 2000 ms.
    if (const TimeMarker t1 = parse_time_marker(text, i); t1.found) {
      const size_t j = t1.next;
      if (const SpeakerTag tag = parse_speaker_tag(text, j); tag.found) {
        if (s.open) s.close_segment(t1.ms);
        s.open_segment(t1.ms, tag.speaker);
        i = tag.next;
        continue;
      }
      if (const TimeMarker t2 = parse_time_marker(text, j); t2.found) {
        if (const SpeakerTag tag = parse_speaker_tag(text, t2.next); tag.found) {
          // The first marker ends the open turn and the second starts the next: "[3.1][3.4][S2]"
          // closes at 3100 and opens at 3400, leaving a pause.
          if (s.open) {
            s.close_segment(t1.ms);
            s.open_segment(t2.ms, tag.speaker);
            i = tag.next;
          } else {
            // The next step opens the turn at the second marker.
            s.preamble.append(text, i, j - i);
            i = j;
          }
          continue;
        }
      }
      if (j == text.size() && s.open) {
        s.close_segment(t1.ms);
      } else {
        // A marker in the middle of speech is ordinary text and is kept as written.
        s.text().append(text, i, j - i);
      }
      i = j;
      continue;
    }
    if (const SpeakerTag tag = parse_speaker_tag(text, i); tag.found) {
      if (s.open) s.close_segment(-1);
      s.open_segment(-1, tag.speaker);
      i = tag.next;
      continue;
    }
    // A bracket that begins neither a marker nor a tag is text; taking one character keeps the
    // scan moving.
    s.text() += text[i++];
  }
  if (s.open) s.close_segment(-1);
  if (s.closed.empty()) return false;
  fix_times(s.closed, duration);

  segments.clear();
  speaker_segments.clear();
  full_text.clear();
  const std::string preamble = trim_whitespace(s.preamble);
  if (!preamble.empty()) {
    SegmentEntry seg;
    seg.text = preamble;
    seg.t1_ms = s.closed.front().start_ms;
    segments.push_back(std::move(seg));
    full_text = preamble;
  }
  for (const ParsedSegment& p : s.closed) {
    SegmentEntry seg;
    seg.text = trim_whitespace(p.text);
    // A turn without words still gets its segment, but adds no separator to the full text.
    if (!seg.text.empty()) full_text += (full_text.empty() ? "" : " ") + seg.text;
    seg.t0_ms = p.start_ms;
    seg.t1_ms = p.end_ms;
    seg.speaker = p.speaker;
    segments.push_back(std::move(seg));
    speaker_segments.push_back({p.start_ms, p.end_ms, p.speaker, NAN});
  }
  return true;
}

void apply_output_controls(const transcribe_run_params* params, std::vector<SegmentEntry>& segments,
                           std::vector<SpeakerSegmentEntry>& speaker_segments) {
  // Without parameters both controls count as off.
  const bool diarize = params != nullptr && params->diarize == TRANSCRIBE_CONTROL_ON;
  const bool times = params != nullptr && params->timestamps != TRANSCRIBE_TIMESTAMPS_NONE;
  if (!diarize) {
    speaker_segments.clear();
    // Tags start at speaker 1, so 0 cannot be mistaken for a parsed speaker.
    for (SegmentEntry& s : segments) s.speaker = 0;
  }
  if (times) return;
  for (SegmentEntry& s : segments) s.t0_ms = s.t1_ms = 0;
  for (SpeakerSegmentEntry& s : speaker_segments) s.t0_ms = s.t1_ms = 0;
}

int32_t returned_timestamp_kind(const transcribe_run_params* params) {
  // The same test as in apply_output_controls; the two must agree, or the reported kind would not
  // fit the times.
  return params != nullptr && params->timestamps != TRANSCRIBE_TIMESTAMPS_NONE ? TRANSCRIBE_TIMESTAMPS_SEGMENT
                                                                                : TRANSCRIBE_TIMESTAMPS_NONE;
}

int64_t duration_ms(int64_t n_samples, int32_t sample_rate) {
  // Whole milliseconds, rounded down: 16001 samples at 16000 give 1000.
  return sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
}

void fill_result(transcribe_session& session, const transcribe_run_params* params, const std::string& text,
                 int64_t duration) {
  fill(session, params, text, duration);
}

void finish_utterance(RunResult& result, const MossModel& model, const transcribe_run_params* params,
                      std::vector<int32_t> ids, int n_samples) {
  result = RunResult{};
  // Only one last id is dropped, and back() needs a non-empty list.
  if (!ids.empty() && ids.back() == model.hparams.eos_id) ids.pop_back();
  const std::string text = model.vocab.decode(ids.data(), static_cast<int>(ids.size()));
  fill(result, params, text, duration_ms(n_samples, model.hparams.sample_rate));
  result.result_valid = true;
  result.status = TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moss
