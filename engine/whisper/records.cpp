// The Whisper records of the C interface: layouts pinned, initialisers with the defaults.
#include <cstddef>
#include <cstring>

#include "transcribe.h"

// Callers compiled against the C header rely on these offsets, so a moved or resized field stops
// the build here instead of being misread at run time. The size of 80 must also equal kRunExtSize,
// which the run-parameter check passes on.
static_assert(sizeof(transcribe_whisper_run_ext) == 80);
static_assert(offsetof(transcribe_whisper_run_ext, tag) == 8);
static_assert(offsetof(transcribe_whisper_run_ext, initial_prompt) == 16);
static_assert(offsetof(transcribe_whisper_run_ext, prompt_tokens) == 24);
static_assert(offsetof(transcribe_whisper_run_ext, n_prompt_tokens) == 32);
static_assert(offsetof(transcribe_whisper_run_ext, prompt_condition) == 40);
static_assert(offsetof(transcribe_whisper_run_ext, condition_on_prev_tokens) == 44);
static_assert(offsetof(transcribe_whisper_run_ext, max_prompt_tokens) == 48);
static_assert(offsetof(transcribe_whisper_run_ext, temperature) == 52);
static_assert(offsetof(transcribe_whisper_run_ext, temperature_increment) == 56);
static_assert(offsetof(transcribe_whisper_run_ext, compression_ratio_threshold) == 60);
static_assert(offsetof(transcribe_whisper_run_ext, logprob_threshold) == 64);
static_assert(offsetof(transcribe_whisper_run_ext, no_speech_threshold) == 68);
static_assert(offsetof(transcribe_whisper_run_ext, seed) == 72);
static_assert(offsetof(transcribe_whisper_run_ext, max_initial_timestamp) == 76);
// The trace record is pinned the same way; its last field starts at 44 and ends the 48 bytes.
static_assert(sizeof(transcribe_whisper_chunk_trace) == 48);
static_assert(offsetof(transcribe_whisper_chunk_trace, start_ms) == 8);
static_assert(offsetof(transcribe_whisper_chunk_trace, end_ms) == 16);
static_assert(offsetof(transcribe_whisper_chunk_trace, temperature) == 24);
static_assert(offsetof(transcribe_whisper_chunk_trace, compression_ratio) == 28);
static_assert(offsetof(transcribe_whisper_chunk_trace, avg_logprob) == 32);
static_assert(offsetof(transcribe_whisper_chunk_trace, no_speech_prob) == 36);
static_assert(offsetof(transcribe_whisper_chunk_trace, skipped) == 40);
static_assert(offsetof(transcribe_whisper_chunk_trace, temperature_index) == 44);

extern "C" {

// Fields not assigned below stay zero from the memset, so there is no initial prompt, no prompt
// tokens and a seed of 0. A null pointer is ignored.
void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext) {
  if (ext == nullptr) return;
  std::memset(ext, 0, sizeof *ext);
  ext->struct_size = sizeof *ext;
  // Copies four bytes without a terminator. This tag identifies the record as a Whisper run
  // extension when the parameters are validated.
  std::memcpy(&ext->tag, "WHRN", 4);
  ext->max_prompt_tokens = 223;
  ext->temperature = 0.0f;
  ext->temperature_increment = 0.2f;
  ext->compression_ratio_threshold = 2.4f;
  ext->logprob_threshold = -1.0f;
  ext->no_speech_threshold = 0.6f;
  ext->max_initial_timestamp = 1.0f;
}

// Clears the whole record before storing its size, so a trace reads as zeros until it is filled.
void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* trace) {
  if (trace == nullptr) return;
  std::memset(trace, 0, sizeof *trace);
  trace->struct_size = sizeof *trace;
}

}  // extern "C"
