#pragma once
// The Whisper run: log-mel of the whole input, 30 s windows through the encoder and the cross
// projection, a decoder prompt of previous text, language and task, decoding with temperature
// fallback, segments and seeking, and the result texts; and the pieces of it the batched run
// shares.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/session.h"
#include "transcribe.h"
#include "whisper/decode.h"
#include "whisper/model.h"

namespace transcribe::whisper {

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);

// One window of nb_max_frames mel frames (frame-major) through the encoder into the session's
// encoder output: 0, 7 when a buffer cannot be allocated, 8 when the graph cannot be built or
// computed.
transcribe_status encode_window(WhisperSession& session, const WhisperModel& model, const float* mel, int n_mels,
                                int n_frames, bool first_window, int& n_enc_frames);

// The log-mel of the whole input, frame-major (n_mels values a frame); input of at most one window
// counts as padded with silence to a whole window. 0 or the failing status, logged.
transcribe_status compute_mel(const WhisperModel& model, const float* samples, int n, int n_threads,
                              std::vector<float>& mel, int& n_mels, int& n_frames);

// What a run's parameters resolve to before any audio is looked at.
struct RunPlan {
  transcribe_whisper_run_ext ext{};
  bool want_ts = false;
  int32_t ts_begin = 0;
  bool multilingual = false;
  int32_t task_token = -1;
  int32_t language_token = -1;  // -1: detected from the first window
  int32_t eot = 0;
  int32_t marker = -1;       // <|startofprev|>, or -1
  std::vector<int32_t> P;    // the caller's prompt, its last max_prompt ids
  size_t max_prompt = 0;
  bool all_segments = false;
  DecodeConfig cfg;          // all but the end of the audio
  std::vector<float> temperatures;
};
// 0, or the status the run gives for these parameters (its refusal logged when `report`).
transcribe_status plan_run(const WhisperModel& model, const transcribe_run_params* params, bool report, RunPlan& plan);
// A window's decoder prompt: the previous text (the caller's prompt, or the history when
// conditioning), the start token, language and task, and no-timestamps when timestamps are off.
// `start_row` gets the start token's index.
std::vector<int32_t> window_prompt(const RunPlan& plan, const WhisperHParams& hp,
                                   const std::vector<std::vector<int32_t>>& history, bool condition, bool first,
                                   int32_t language_token, int& start_row);

// The language of the encoder output of the last window (T_enc frames): `index` into the model's
// language table, -1 when no language token is usable. 0, 7 or 8.
transcribe_status detect_language(WhisperSession& session, const WhisperModel& model, int T_enc, int& index);

// Resets the scheduler and allocates the graph: 0, 8 for a node no backend computes, 7 (with
// "whisper run: <failure>" logged) when its buffers cannot be allocated.
transcribe_status allocate_graph(WhisperSession& session, ggml_cgraph* graph, const char* failure);

}  // namespace transcribe::whisper
