#pragma once
// The MOSS transcript as the engine's result: the generated text carries time markers ("[12.34]",
// seconds) and speaker tags ("[S1]") in square brackets; each tag opens a speaker's turn, timed by
// the markers around it. The turns become segments with speaker numbers and speaker segments, under
// the run's diarize and timestamps controls; text without any tag is one segment over the audio.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/session.h"
#include "transcribe.h"

namespace transcribe::moss {

struct MossModel;

// Milliseconds from the start of the utterance; -1 while still open.
struct ParsedSegment {
  int64_t start_ms = -1, end_ms = -1;
  int32_t speaker = 0;
  std::string text;
};

struct TimeMarker {
  bool found = false;
  int64_t ms = 0;
  size_t next = 0;  // the index after the closing bracket
};

// A time marker at `index`: "[", digits, optionally "." and digits, "]"; milliseconds from the
// first three fraction digits, rounded by the fourth.
TimeMarker parse_time_marker(const std::string& text, size_t index);

// Without leading and trailing space, tab, line feed and carriage return.
std::string trim_whitespace(const std::string& text);

// The turns of `text` over duration_ms of audio as segments, speaker segments and the full text;
// false (the outputs untouched) when the text holds no speaker tag.
bool parse_speaker_text(const std::string& text, int64_t duration_ms, std::vector<SegmentEntry>& segments,
                        std::vector<SpeakerSegmentEntry>& speaker_segments, std::string& full_text);

// Speakers and speaker segments stay only with diarize on; times stay unless timestamps is 0 (or,
// without diarization, no parameters are given).
void apply_output_controls(const transcribe_run_params* params, std::vector<SegmentEntry>& segments,
                           std::vector<SpeakerSegmentEntry>& speaker_segments);
// 2 with parameters whose timestamps field is not 0, else 0.
int32_t returned_timestamp_kind(const transcribe_run_params* params);

// n_samples at the model's sample rate, in milliseconds (0 without a rate).
int64_t duration_ms(int64_t n_samples, int32_t sample_rate);

// The run's result from its decoded text.
void fill_result(transcribe_session& session, const transcribe_run_params* params, const std::string& text,
                 int64_t duration_ms);
// One utterance of a batch from its generated ids (a last end-of-sequence id dropped): valid, status 0.
void finish_utterance(RunResult& result, const MossModel& model, const transcribe_run_params* params,
                      std::vector<int32_t> ids, int n_samples);

}  // namespace transcribe::moss
