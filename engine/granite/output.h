#pragma once
// The Granite Speech transcript as the engine's result. Asked for word times, the model writes
// "[T:<centiseconds>]" after every word, the count starting again after 10 s; asked for speaker
// attribution, "[Speaker <n>]:" before every turn. Anything else is one segment over the audio.
#include <cstdint>
#include <string>
#include <vector>

#include "core/session.h"
#include "transcribe.h"

struct transcribe_model;

namespace transcribe::granite {

// The words of a text with time tags, and one segment over them; returns the words joined by
// single blanks. Words and segments are replaced.
std::string parse_word_timestamps(const std::string& text, int64_t duration_ms, std::vector<WordEntry>& words,
                                  std::vector<SegmentEntry>& segments);

// The turns of a text with speaker tags as segments (speaker numbers, no times), a speaker segment
// per numbered turn and the full text; false, the outputs untouched, when there is no tag.
bool parse_speaker_turns(const std::string& text, std::vector<SegmentEntry>& segments,
                         std::vector<SpeakerSegmentEntry>& speaker_segments, std::string& full_text);

// The model offers speaker attribution and the run turns it on.
bool diarization_requested(const transcribe_model& model, const transcribe_run_params* params);

// The result of one run from its decoded text.
void finish_run_result(const transcribe_model& model, const transcribe_run_params* params, const std::string& text,
                       int64_t duration_ms, RunResult& result);
void finish_result(const transcribe_model& model, const transcribe_run_params* params, const std::string& text,
                   int64_t duration_ms, transcribe_session& session);

}  // namespace transcribe::granite
