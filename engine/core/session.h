#pragma once
// The session base class every family derives from: thread settings, the compute state of one run
// and the result the getters read.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "core/model.h"
#include "runtime/threads.h"
#include "transcribe.h"

namespace transcribe {

struct TokenEntry {
  int32_t id = 0;
  std::string text;
  float confidence = 0.0f;
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t segment = 0, word = 0;
};

struct WordEntry {
  std::string text;
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t segment = 0, first_token = 0, n_tokens = 0;
};

struct SegmentEntry {
  std::string text;
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t first_word = 0, n_words = 0, first_token = 0, n_tokens = 0, speaker = 0;
};

struct SpeakerSegmentEntry {
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t speaker = 0;
  float confidence = 0.0f;
};

// One utterance's result of a batched run.
struct RunResult {
  std::vector<TokenEntry> tokens;
  std::vector<WordEntry> words;
  std::vector<SegmentEntry> segments;
  std::vector<SpeakerSegmentEntry> speaker_segments;
  std::string text, raw_text, detected_language;
  int32_t timestamp_kind = 0;
  bool result_valid = false;
  int32_t status = 0;
  int64_t frontend_us = 0, encode_us = 0, decode_us = 0;
};

enum StreamState : int32_t { kStreamIdle = 0, kStreamStreaming = 1, kStreamFinalized = 2, kStreamFailed = 3 };

}  // namespace transcribe

struct transcribe_session {
  transcribe_model* model = nullptr;  // not owned
  int32_t n_threads = 0;
  int32_t n_ctx = 0;
  int32_t kv_type = 0;
  int64_t frontend_us = 0, encode_us = 0, decode_us = 0;

  std::vector<transcribe::TokenEntry> tokens;
  std::vector<transcribe::WordEntry> words;
  std::vector<transcribe::SegmentEntry> segments;
  std::vector<transcribe::SpeakerSegmentEntry> speaker_segments;
  std::string text;
  std::string raw_text;
  std::vector<transcribe::RunResult> batch_results;
  std::string detected_language;
  int32_t timestamp_kind = 0;
  bool result_valid = false;

  // Polled by the families during a run; a non-zero answer ends it with 13.
  int (*abort_callback)(void* user_data) = nullptr;
  void* abort_user_data = nullptr;
  bool aborted = false;
  bool truncated = false;

  // Stream state, kept by the stream operations and the natively streaming families.
  int32_t stream_state = transcribe::kStreamIdle;
  int32_t stream_status = 0;
  int32_t revision = 0;
  int32_t committed_segments = 0, committed_words = 0, committed_tokens = 0;
  int64_t audio_us = 0, committed_us = 0;
  int32_t stable_mode = 0, agree_window = 0;
  std::string stream_language, stream_target_language;
  std::string stable_text, tail_text;
  uint64_t stable_bytes = 0;
  std::deque<std::string> history;
  // The CPU backends' worker pools of the session's runs and streams, asleep between calls until
  // the session goes: workers started afresh for a call made a short take on a busy machine wait
  // for them several times its own work.
  transcribe::ThreadPools pools;

  ggml_backend_sched_t sched = nullptr;
  ggml_context* compute_ctx = nullptr;
  // The CPU backend of the session's schedulers (see new_session_sched), made with the first.
  ggml_backend_t cpu_backend = nullptr;

  transcribe_session() = default;
  transcribe_session(const transcribe_session&) = delete;
  transcribe_session& operator=(const transcribe_session&) = delete;
  virtual ~transcribe_session();
  // Called after every run that reached the family's run, once the scheduler is freed.
  virtual void on_run_end() {}

  void clear_result();
  transcribe::RunResult snapshot_result(int32_t status) const;
  // Frees the scheduler and the graph context in `graph_ctx` (when set), clearing both.
  void free_scheduler(ggml_context** graph_ctx);
};

namespace transcribe {

// The common run checks, also used by the stream begin: 0, 1, 10 or 12.
transcribe_status check_run_params(const transcribe_model& model, const transcribe_run_params& params);
// One warning per control the model does not honour; never fails.
void warn_unsupported_controls(const transcribe_model& model, const transcribe_run_params& params);
// Releases the run's compute state and tells the session the run ended.
void finish_run(transcribe_session& session);

// Whether the session's abort callback asks the run to stop; the session is then marked aborted.
bool abort_requested(transcribe_session& session);

// A family's session for a model of that family (its table is `ops`), with the thread count and the
// cache precision of the parameters: 0, or 1 for a model of another family.
template <typename Session>
transcribe_status new_session(transcribe_model* model, const transcribe_arch_ops& ops,
                              const transcribe_session_params& params, transcribe_session** out) {
  if (model == nullptr || model->ops != &ops) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto* s = new Session();
  *out = s;
  s->model = model;
  s->n_threads = params.n_threads;
  s->kv_type = params.kv_type;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
