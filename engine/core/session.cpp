/*
 * Carries a run from the exported call to the family's operation and hands the stored result back
 * through getters. The family creates the session; transcribe_run then checks the request, clears
 * the previous result, calls the family and releases the scheduler. Results live in the session's
 * vectors and strings, and the result getters show them only while result_valid is set. Text
 * pointers borrow that storage, so a caller must copy what it needs past the next run or the
 * session's end.
 */
#include "core/session.h"

#include <cstdio>
#include <cstring>

#include "core/contain.h"
#include "core/log.h"
#include "core/model.h"
#include "core/records.h"
#include "runtime/backends.h"
#include "runtime/threads.h"

transcribe_session::~transcribe_session() {
  // The scheduler goes first because it works on the backends, and the session's CPU backend goes
  // last, after everything that may still refer to it.
  free_scheduler(&compute_ctx);
  pools.clear();  // they are attached to the backend
  transcribe::safe_backend_free(cpu_backend);
}

// Resets the result and the streaming text, but not the stage timings or the aborted and truncated
// flags, which run_body resets itself. Text pointers handed out earlier must not be used after
// this.
void transcribe_session::clear_result() {
  tokens.clear();
  words.clear();
  segments.clear();
  speaker_segments.clear();
  text.clear();
  raw_text.clear();
  detected_language.clear();
  timestamp_kind = 0;
  // Until this is set again the counts answer 0 and the texts are empty.
  result_valid = false;
  stream_status = 0;
  revision = 0;
  committed_segments = committed_words = committed_tokens = 0;
  audio_us = committed_us = 0;
  stable_mode = agree_window = 0;
  stable_text.clear();
  tail_text.clear();
  stable_bytes = 0;
  history.clear();
}

// Makes a deep copy, so the snapshot survives the session's next clear_result. The status comes
// from the caller, and the streaming fields are left out.
transcribe::RunResult transcribe_session::snapshot_result(int32_t status) const {
  transcribe::RunResult r;
  r.tokens = tokens;
  r.words = words;
  r.segments = segments;
  r.speaker_segments = speaker_segments;
  r.text = text;
  r.raw_text = raw_text;
  r.detected_language = detected_language;
  r.timestamp_kind = timestamp_kind;
  r.result_valid = result_valid;
  r.status = status;
  r.frontend_us = frontend_us;
  r.encode_us = encode_us;
  r.decode_us = decode_us;
  return r;
}

// Both pointers are nulled after release because this runs at the end of a run and again in the
// destructor. The context is passed by address so that the owner's own pointer is cleared.
void transcribe_session::free_scheduler(ggml_context** graph_ctx) {
  transcribe::safe_backend_sched_free(sched);
  sched = nullptr;
  if (graph_ctx != nullptr && *graph_ctx != nullptr) {
    ggml_free(*graph_ctx);
    *graph_ctx = nullptr;
  }
}

namespace transcribe {
namespace {

// Maps a timestamp kind to a rank that can be compared: kinds 0, 2, 3 and 4 become 0, 1, 2 and 3.
// Anything else ranks -1.
int timestamp_rank(int kind) {
  switch (kind) {
    case 0: return 0;
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    default: return -1;
  }
}

// Matches exactly, including case. The count is capped by the vector's size, and null entries are
// skipped.
bool listed(const std::vector<const char*>& ptrs, size_t n, const char* code) {
  for (size_t i = 0; i < n && i < ptrs.size(); ++i) {
    if (ptrs[i] != nullptr && std::strcmp(ptrs[i], code) == 0) return true;
  }
  return false;
}

const char* or_unknown(const char* s) { return s != nullptr && *s != '\0' ? s : "(unknown)"; }

// A model without a pair list puts no limit on pairs. Otherwise the pair must appear as source,
// ">" and target, so "en" and "de" look for "en>de"; an empty code on either side is refused.
bool pair_allowed(const transcribe_model& model, const char* source, const char* target) {
  if (model.translation_pairs.empty()) return true;
  if (*source == '\0' || *target == '\0') return false;
  const std::string pair = std::string(source) + ">" + target;
  for (const auto& p : model.translation_pairs)
    if (p == pair) return true;
  return false;
}

}  // namespace

// Judges the request against the model's limits without changing either. The ranges come first, so
// the later steps see only known values.
transcribe_status check_run_params(const transcribe_model& model, const transcribe_run_params& p) {
  // The unsigned casts make negative values huge, so each single comparison also rejects them.
  if (static_cast<uint32_t>(p.task) > 1 || static_cast<uint32_t>(p.timestamps) > 4 || static_cast<uint32_t>(p.pnc) > 2 ||
      static_cast<uint32_t>(p.itn) > 2 || static_cast<uint32_t>(p.diarize) > 2) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  if (p.timestamps != TRANSCRIBE_TIMESTAMPS_MODEL_DEFAULT) {
    const int model_rank = model.caps.timestamps == 1 ? -1 : timestamp_rank(model.caps.timestamps);
    // A model of kind 3 has rank 2, so it accepts requests of kinds 0, 2 and 3 and refuses kind 4.
    if (timestamp_rank(p.timestamps) > model_rank) return TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS;
  }
  // A null language is not checked, and a model that lists no languages accepts any code.
  if (p.language != nullptr && !model.languages.empty() && !model.language_ptrs.empty() &&
      !listed(model.language_ptrs, model.language_ptrs.size(), p.language)) {
    return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
  }
  // The target matters only for task 1; with other tasks it is ignored even if it is unknown to
  // the model.
  if (p.task == 1 && p.target_language != nullptr) {
    if (!model.translation_targets.empty() && !model.translation_target_ptrs.empty() &&
        !listed(model.translation_target_ptrs, model.translation_target_ptrs.size(), p.target_language)) {
      return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
    // Without a source language there is no pair to look up, so only the target's own check
    // applies.
    if (p.language != nullptr && !pair_allowed(model, p.language, p.target_language)) {
      return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
  }
  return TRANSCRIBE_STATUS_OK;
}

// Only logs: the run goes ahead even when the model cannot honour a control.
void warn_unsupported_controls(const transcribe_model& model, const transcribe_run_params& p) {
  const char* name = or_unknown(model.ops != nullptr ? model.ops->name : nullptr);
  const char* variant = or_unknown(model.variant.c_str());
  const struct {
    int value;
    int bit;
    const char* format;
  } controls[] = {
      {p.pnc, TRANSCRIBE_FEATURE_PNC,
       "transcribe_run: caller requested pnc=%s but model '%s' (variant '%s') does not support pnc control; output will "
       "use the model's default behavior. Use transcribe_model_supports(model, TRANSCRIBE_FEATURE_PNC) to pre-check."},
      {p.itn, TRANSCRIBE_FEATURE_ITN,
       "transcribe_run: caller requested itn=%s but model '%s' (variant '%s') does not support itn control; output will "
       "use the model's default behavior. Use transcribe_model_supports(model, TRANSCRIBE_FEATURE_ITN) to pre-check."},
      {p.diarize, TRANSCRIBE_FEATURE_DIARIZATION,
       "transcribe_run: caller requested diarize=%s but model '%s' (variant '%s') does not support diarization control; "
       "output will use the model's default behavior. Use transcribe_model_supports(model, "
       "TRANSCRIBE_FEATURE_DIARIZATION) to pre-check."},
  };
  for (const auto& c : controls) {
    // 0 means the caller made no request. Of the remaining values, 2 is shown as ON and 1 as OFF.
    if (c.value == 0 || transcribe_model_supports(&model, c.bit)) continue;
    char line[512];
    std::snprintf(line, sizeof line, c.format, c.value == 2 ? "ON" : "OFF", name, variant);
    // The finished line is passed as an argument, not as the format, so a percent sign in a
    // model's variant is printed as it is.
    log(TRANSCRIBE_LOG_WARN, "%s", line);
  }
}

// The scheduler and compute context are already gone when the family's on_run_end is called, so
// that hook must not use them.
void finish_run(transcribe_session& session) {
  session.free_scheduler(&session.compute_ctx);
  session.on_run_end();
}

// Without a callback nothing is ever aborted. The flag stays set after the callback answers
// non-zero, so it still tells afterwards that the run was stopped; the next run clears it.
bool abort_requested(transcribe_session& session) {
  if (session.abort_callback == nullptr || session.abort_callback(session.abort_user_data) == 0) return false;
  session.aborted = true;
  return true;
}

namespace {

// Until started is set, a refusal leaves the previous single-run result readable. Once it is set,
// the caller owes the session a finish_run, whatever status comes back.
transcribe_status run_body(transcribe_session* s, const float* samples, int n, const transcribe_run_params* params,
                           bool& started) {
  if (s == nullptr || samples == nullptr || n < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Checked before read_record, which copies as many bytes as struct_size says.
  if (params != nullptr && params->struct_size < kMinRunParams) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  const transcribe_run_params p = read_record(params, transcribe_run_params_init);
  // A session in the middle of a stream holds partial results that a run would wipe, so the stream
  // must end first.
  if (s->stream_state == kStreamStreaming) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const transcribe_model* model = s->model;
  const transcribe_arch_ops* ops = model != nullptr ? model->ops : nullptr;
  if (p.ext != nullptr && ops != nullptr) {
    uint64_t ext_size = 0;
    std::memcpy(&ext_size, p.ext, sizeof ext_size);
    // The size must cover the 16-byte header before the tag at byte 8 may be read. The family then
    // decides whether it knows the tag for a run.
    if (ext_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    if (ops->ext_check == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    uint32_t tag = 0;
    std::memcpy(&tag, static_cast<const char*>(p.ext) + 8, sizeof tag);
    if (!ops->ext_check(model, TRANSCRIBE_EXT_RUN, tag)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  if (model != nullptr) {
    const transcribe_status checked = check_run_params(*model, p);
    if (checked != TRANSCRIBE_STATUS_OK) return checked;
    // The warnings come before the task check, so a translation request that is about to be
    // refused may still log them.
    warn_unsupported_controls(*model, p);
    if (p.task == 1 && model->caps.translate != 1) return TRANSCRIBE_STATUS_UNSUPPORTED_TASK;
    // The family's own check comes last, so it sees parameters that have already passed the common
    // ones.
    if (ops != nullptr && ops->validate_run_params != nullptr) {
      const transcribe_status validated = ops->validate_run_params(s, p);
      if (validated != TRANSCRIBE_STATUS_OK) return validated;
    }
  }
  // Set before the first change to the session, so that cleanup also happens if something below
  // fails.
  started = true;
  s->clear_result();
  s->aborted = false;
  s->truncated = false;
  s->stream_state = kStreamIdle;
  s->frontend_us = s->encode_us = s->decode_us = 0;
  // Comes after the clearing, so a model without a run operation also loses the previous result.
  if (model == nullptr || ops == nullptr || ops->run == nullptr) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  return ops->run(s, samples, n, p);
}

// One body for the indexed getters: the member pointer picks the list and fill copies one entry's
// fields. The record is built locally and then cut to the caller's struct_size, so a shorter
// caller record is not overrun.
template <typename Entry, typename Record>
transcribe_status get_entry(const transcribe_session* s, int index, Record* out, uint64_t min_size,
                            const std::vector<Entry> transcribe_session::*list, void (*fill)(const Entry&, Record&)) {
  if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (out->struct_size < min_size) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  Record local;
  std::memset(&local, 0, sizeof local);
  // A bad index, a null session or an invalid result is not an error: the caller gets OK and a
  // zeroed record. The sign is tested before the cast, which would turn -1 into a huge index.
  if (s != nullptr && s->result_valid && index >= 0 && static_cast<size_t>(index) < (s->*list).size()) {
    fill((s->*list)[static_cast<size_t>(index)], local);
  }
  write_record(out, local);
  return TRANSCRIBE_STATUS_OK;
}

int count_of(const transcribe_session* s, size_t n) {
  return s != nullptr && s->result_valid ? static_cast<int>(n) : 0;
}

}  // namespace
}  // namespace transcribe

using namespace transcribe;

extern "C" {

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out) {
  // Nulled before the other checks, so a caller that ignores the status finds null instead of an
  // old pointer.
  if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  if (model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (params != nullptr && params->struct_size < kMinSessionParams) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  transcribe_session_params p = read_record(params, transcribe_session_params_init);
  if (p.n_threads < 0 || static_cast<uint32_t>(p.kv_type) > 2) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // n_ctx occupies bytes 16 to 19, so it counts as given only from a struct_size of 20. The copied
  // record carries the caller's own size; with null parameters it is the full 24.
  if (p.struct_size >= 20 && p.n_ctx < 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (model->ops == nullptr || model->ops->session_init == nullptr) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  const transcribe_status status =
      contain("transcribe_session_init", [&] { return model->ops->session_init(model, p, out); });
  // A family may have stored a session before it failed. It is destroyed here, so a failed call
  // leaves the caller nothing to free.
  if (status != TRANSCRIBE_STATUS_OK && *out != nullptr) {
    delete *out;
    *out = nullptr;
  }
  return status;
}

void transcribe_session_free(transcribe_session* session) {
  if (session == nullptr) return;
  // Before the family's own parts go: the pools may be on a backend the session owns.
  session->pools.clear();
  delete session;
}

transcribe_status transcribe_run(transcribe_session* session, const float* samples, int n_samples,
                                 const transcribe_run_params* params) {
  // Declared first so that it is destroyed last and covers both the run and the cleanup after it.
  const ThreadPoolScope pools(session != nullptr ? &session->pools : nullptr);
  bool started = false;
  const transcribe_status status = contain("transcribe_run", [&] {
    // Old batch results go as soon as the basic arguments hold, even if run_body then refuses the
    // request.
    if (session != nullptr && samples != nullptr && n_samples >= 1) session->batch_results.clear();
    return run_body(session, samples, n_samples, params, started);
  });
  // Runs after success and failure alike. The session cannot be null here, because started is set
  // only after that check. The cleanup's own status is dropped, so the caller sees the run's.
  if (started) {
    contain("transcribe_run", [&] {
      finish_run(*session);
      return TRANSCRIBE_STATUS_OK;
    });
  }
  return status;
}

// Answers an empty string rather than null when there is no result, so callers can print it
// directly.
const char* transcribe_full_text(const transcribe_session* s) {
  return s != nullptr && s->result_valid ? s->text.c_str() : "";
}

const char* transcribe_raw_text(const transcribe_session* s) {
  return s != nullptr && s->result_valid ? s->raw_text.c_str() : "";
}

const char* transcribe_detected_language(const transcribe_session* s) {
  return s != nullptr && s->result_valid ? s->detected_language.c_str() : "";
}

int transcribe_returned_timestamp_kind(const transcribe_session* s) {
  return s != nullptr && s->result_valid ? s->timestamp_kind : 0;
}

// The size is worked out before count_of is entered, so the null test is needed here as well as
// inside it.
int transcribe_n_segments(const transcribe_session* s) { return count_of(s, s ? s->segments.size() : 0); }
int transcribe_n_words(const transcribe_session* s) { return count_of(s, s ? s->words.size() : 0); }
int transcribe_n_tokens(const transcribe_session* s) { return count_of(s, s ? s->tokens.size() : 0); }
int transcribe_n_speaker_segments(const transcribe_session* s) {
  return count_of(s, s ? s->speaker_segments.size() : 0);
}

transcribe_status transcribe_get_segment(const transcribe_session* s, int index, transcribe_segment* out) {
  return get_entry<SegmentEntry, transcribe_segment>(
      s, index, out, kMinSegment, &transcribe_session::segments, [](const SegmentEntry& e, transcribe_segment& r) {
        r.t0_ms = e.t0_ms;
        r.t1_ms = e.t1_ms;
        r.first_word = e.first_word;
        r.n_words = e.n_words;
        r.first_token = e.first_token;
        r.n_tokens = e.n_tokens;
        // Borrowed from the stored entry, not copied for the caller.
        r.text = e.text.c_str();
        r.speaker = e.speaker;
      });
}

// segment, first_token and n_tokens are positions in the session's other lists, to be used with
// the matching getters.
transcribe_status transcribe_get_word(const transcribe_session* s, int index, transcribe_word* out) {
  return get_entry<WordEntry, transcribe_word>(s, index, out, kMinWord, &transcribe_session::words,
                                               [](const WordEntry& e, transcribe_word& r) {
                                                 r.t0_ms = e.t0_ms;
                                                 r.t1_ms = e.t1_ms;
                                                 r.segment = e.segment;
                                                 r.first_token = e.first_token;
                                                 r.n_tokens = e.n_tokens;
                                                 r.text = e.text.c_str();
                                               });
}

transcribe_status transcribe_get_token(const transcribe_session* s, int index, transcribe_token* out) {
  return get_entry<TokenEntry, transcribe_token>(s, index, out, kMinToken, &transcribe_session::tokens,
                                                 [](const TokenEntry& e, transcribe_token& r) {
                                                   r.id = e.id;
                                                   r.confidence = e.confidence;
                                                   r.t0_ms = e.t0_ms;
                                                   r.t1_ms = e.t1_ms;
                                                   r.segment = e.segment;
                                                   r.word = e.word;
                                                   r.text = e.text.c_str();
                                                 });
}

// This record carries no text, so unlike the segment, word and token records it stays usable after
// the session is cleared.
transcribe_status transcribe_get_speaker_segment(const transcribe_session* s, int index,
                                                 transcribe_speaker_segment* out) {
  return get_entry<SpeakerSegmentEntry, transcribe_speaker_segment>(
      s, index, out, kMinSpeakerSegment, &transcribe_session::speaker_segments,
      [](const SpeakerSegmentEntry& e, transcribe_speaker_segment& r) {
        r.t0_ms = e.t0_ms;
        r.t1_ms = e.t1_ms;
        r.speaker = e.speaker;
        r.confidence = e.confidence;
      });
}

// Unlike the indexed getters, this treats a null session as an error. It does not look at
// result_valid, so the stage times of a failed run can still be read.
transcribe_status transcribe_get_timings(const transcribe_session* s, transcribe_timings* out) {
  if (s == nullptr || out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (out->struct_size < kMinTimings) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  transcribe_timings local;
  transcribe_timings_init(&local);
  // Stored times are in microseconds, so 1500 becomes 1.5 ms. The load time belongs to the model
  // and is the same for each of its sessions.
  local.load_ms = s->model != nullptr ? static_cast<float>(s->model->load_us) / 1000.0f : 0.0f;
  local.frontend_ms = static_cast<float>(s->frontend_us) / 1000.0f;
  local.encode_ms = static_cast<float>(s->encode_us) / 1000.0f;
  local.decode_ms = static_cast<float>(s->decode_us) / 1000.0f;
  write_record(out, local);
  return TRANSCRIBE_STATUS_OK;
}

}  // extern "C"
