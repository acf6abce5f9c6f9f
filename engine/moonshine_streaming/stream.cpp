/*
 * Turns fed samples into a transcript step by step: whole encoder frames are committed once their
 * lookahead is in, and the full committed audio is decoded again at intervals. stream_begin comes
 * first, because it sizes the per-layer lists and sets samples_per_frame, by which feeding and
 * finalizing divide. stream_feed appends samples, flush encodes a slice and stores the new frames'
 * cross keys and values on the host, and commit_and_decode uploads them and decodes.
 * stream_finalize takes the same path without waiting for lookahead. Positions are absolute:
 * pcm_start is the stream index of pending[0], while committed, decoded_at and cross_cached count
 * encoder frames from the stream's start.
 */
#include "moonshine_streaming/stream.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/records.h"
#include "moonshine_streaming/run.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/threads.h"

namespace transcribe::moonshine_streaming {
namespace {

// read_interval passes 24 as the record size and copies from this offset, so a changed struct
// layout has to stop the build here.
static_assert(sizeof(transcribe_moonshine_stream_ext) == 24 &&
              offsetof(transcribe_moonshine_stream_ext, update_interval_ms) == 16);

constexpr int kSampleRate = 16000;
constexpr int32_t kDefaultAgreement = 3;

using Clock = std::chrono::steady_clock;

// Null when there is no session, no model or no backend to compute on; callers turn that into an
// invalid argument. The casts presume a session and model of this family.
MoonshineStreamingSession* session_of(transcribe_session* session) {
  auto* s = static_cast<MoonshineStreamingSession*>(session);
  if (s == nullptr || s->model == nullptr) return nullptr;
  const auto* m = static_cast<const MoonshineStreamingModel*>(s->model);
  return m->weights.backends.backends.empty() ? nullptr : s;
}

const MoonshineStreamingModel& model_of(const MoonshineStreamingSession& s) {
  return *static_cast<const MoonshineStreamingModel*>(s.model);
}

// The extension's update interval in ms, -1 without one. 0, the core's record status, or 1.
transcribe_status read_interval(const transcribe_stream_params& stream, int32_t& interval_ms) {
  interval_ms = -1;
  if (stream.ext == nullptr) return TRANSCRIBE_STATUS_OK;
  if (const transcribe_status st = transcribe_ext_check(stream.ext, make_tag("MSST"), 24)) return st;
  // A byte copy reads the field without treating the caller's record as an object of the extension
  // type. -1 passes the check below and is replaced by the default in stream_begin.
  std::memcpy(&interval_ms, static_cast<const char*>(stream.ext) + offsetof(transcribe_moonshine_stream_ext, update_interval_ms),
              sizeof interval_ms);
  return interval_ms <= -2 ? TRANSCRIBE_STATUS_INVALID_ARGUMENT : TRANSCRIBE_STATUS_OK;
}

// Trimming moves samples from pending.size() into pcm_start, so this sum is unchanged by it.
int64_t received_samples(const MoonshineStreamingSession& s) {
  return s.pcm_start + static_cast<int64_t>(s.pending.size());
}

// Multiplies before dividing, in 64 bits, to keep the fraction. With samples_per_frame 320, 3
// frames are 960 samples and give 60000 us.
int64_t frames_us(const MoonshineStreamingSession& s, int64_t frames) {
  return frames * s.samples_per_frame * 1000000 / kSampleRate;
}

// The update is optional for the caller. Lag is taken in microseconds before the division, and a
// final update reports 0 even where finalizing failed with audio still uncommitted.
void fill_update(const MoonshineStreamingSession& s, transcribe_stream_update* u, bool changed, bool final) {
  if (u == nullptr) return;
  u->text_changed = changed ? 1 : 0;
  u->revision = s.revision;
  u->audio_ms = s.audio_us / 1000;
  u->committed_ms = s.committed_us / 1000;
  u->lag_ms = final ? 0 : (s.audio_us - s.committed_us) / 1000;
}

// The result's tokens, words, segments and texts, leaving the stream's counters alone.
void empty_result(MoonshineStreamingSession& s) {
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.raw_text.clear();
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.result_valid = false;
}

// The frames that may be committed of `available`: the adapter's table ends the stream's positions.
int32_t committable(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int64_t frames) {
  // `frames` may be negative while less than the lookahead has arrived; it is returned as is and
  // commits nothing. Exactly `positions` frames still fit, so the cap is set only by one frame
  // more.
  const int32_t positions = m.hparams.max_position_embeddings;
  if (frames <= positions) return static_cast<int32_t>(frames);
  if (!s.position_capped) {
    log(TRANSCRIBE_LOG_WARN,
        "moonshine_streaming stream: the stream reached the adapter's %d positions; later audio is not transcribed. "
        "See transcribe_capabilities.max_audio_ms.",
        positions);
  }
  s.position_capped = true;
  return positions;
}

}  // namespace

bool ext_check(const transcribe_model* model, int kind, uint32_t tag) {
  (void)model;
  return kind == TRANSCRIBE_EXT_STREAM && tag == make_tag("MSST");
}

// Checks only and leaves the session unchanged. stream_begin repeats these checks before it
// touches any state.
transcribe_status stream_prepare(transcribe_session* session, const transcribe_run_params& run,
                                 const transcribe_stream_params& stream) {
  (void)run;
  if (session_of(session) == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  int32_t interval_ms = -1;
  return read_interval(stream, interval_ms);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params& run,
                               const transcribe_stream_params& stream) {
  if (const transcribe_status st = stream_prepare(session, run, stream)) return st;
  MoonshineStreamingSession& s = *session_of(session);
  const MoonshineStreamingModel& m = model_of(s);
  int32_t interval_ms = -1;
  // The status can be dropped: stream_prepare has just accepted the same record.
  read_interval(stream, interval_ms);
  if (interval_ms < 0) interval_ms = kDefaultUpdateIntervalMs;
  dump_init();
  // Reset empties the per-layer lists but keeps their number, so the assigns that follow fit them
  // to this model's decoder layers.
  stream_reset(session);
  s.cross_k.assign(static_cast<size_t>(m.hparams.dec_n_layers), {});
  s.cross_v.assign(static_cast<size_t>(m.hparams.dec_n_layers), {});
  s.total_left = total_left(m.hparams);
  s.total_lookahead = total_lookahead(m.hparams);
  // flush encodes up to this many frames ahead of the left context and discards their output.
  s.warmup = 4;
  // One encoder frame per 4 * frame_len samples; flush relies on this ratio when it checks the
  // encoder's row count.
  s.samples_per_frame = 4 * m.hparams.frame_len;
  const int64_t per_update = int64_t{s.samples_per_frame} * 1000;
  // Rounds the interval up to whole frames, at least one. With samples_per_frame 320 (20 ms), 240
  // ms gives 3840000 / 320000 = 12 frames, 250 ms gives 13, and 0 ms gives 1.
  s.update_frames = static_cast<int32_t>(
      std::max<int64_t>(1, (int64_t{interval_ms} * kSampleRate + per_update - 1) / per_update));
  s.cache.n_past = s.cache.n_past_copy = 0;
  s.cache.cross_ready = false;
  s.frontend_us = s.encode_us = s.decode_us = 0;
  return TRANSCRIBE_STATUS_OK;
}

// Projects only the new frames and appends their rows behind the older ones, so frame f starts at
// f * dec_d_model in each list. commit_and_decode depends on that order. The lists are untouched
// until the compute has succeeded.
transcribe_status cross_kv_proj(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* adapted,
                                int count) {
  const MoonshineStreamingHParams& hp = m.hparams;
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  if (count < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto layers = static_cast<size_t>(hp.dec_n_layers);
  if (s.cross_k.size() != layers || s.cross_v.size() != layers) {
    log(TRANSCRIBE_LOG_ERROR,
        "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
        s.cross_k.size(), s.cross_v.size(), hp.dec_n_layers);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  const auto start = Clock::now();
  if (auto st = context(s, 8, "moonshine_streaming cross_kv_proj: compute context allocation failed \xE2\x80\x94 out "
                              "of memory.")) {
    return st;
  }
  CrossKvProjGraph g = build_cross_kv_proj_graph(s.compute_ctx, m.tensors, hp, count);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph,
                         "moonshine_streaming cross_kv_proj: graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // The input has memory only once the graph is allocated, so it is filled after allocate and
  // before the compute.
  ggml_backend_tensor_set(g.input, adapted, 0, ggml_nbytes(g.input));
  set_backend_n_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const size_t n = static_cast<size_t>(count) * static_cast<size_t>(hp.dec_d_model);
  for (size_t l = 0; l < layers; ++l) {
    const struct {
      ggml_tensor* t;
      std::vector<float>& host;
    } parts[] = {{g.k[l], s.cross_k[l]}, {g.v[l], s.cross_v[l]}};
    for (const auto& p : parts) {
      const size_t before = p.host.size();
      // Grows the list by `count` rows and reads the tensor straight into the new tail.
      p.host.resize(before + n);
      ggml_backend_tensor_get(p.t, p.host.data() + before, 0, n * sizeof(float));
    }
  }
  s.decode_us += micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status flush(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int start, int end,
                        int committed, int target) {
  // Requires start <= committed < target <= end: the slice has to contain every frame to commit,
  // and there has to be at least one.
  if (committed >= target || start < 0 || committed < start || end < target) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Near the stream's start fewer frames precede the slice, so the warmup shrinks and the slice
  // cannot begin before frame 0.
  const int warm = std::min(start, s.warmup);
  const int64_t slice_start = int64_t{s.samples_per_frame} * (start - warm);
  if (slice_start < s.pcm_start) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
        static_cast<long long>(slice_start), static_cast<long long>(s.pcm_start));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Example: committed 50, target 52, start 20, end 58, warmup 4. The slice covers frames 16 to
  // 57, so 42 rows are expected; frame 50 is row 50 + 4 - 20 = 34, and 2 rows go to the adapter.
  const int64_t slice_end = int64_t{s.samples_per_frame} * end;
  const int64_t n = slice_end - slice_start;
  if (slice_end > received_samples(s) || n < 1 || n % m.hparams.frame_len != 0 || n > INT32_MAX) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  std::vector<float> frames;
  int t_enc = 0;
  // `slice_start` counts from the stream's start, whereas pending begins at pcm_start.
  const float* slice = s.pending.data() + (slice_start - s.pcm_start);
  if (auto st = encode_window(s, m, slice, static_cast<int>(n), false, frames, t_enc)) return st;
  // The row offset used below is right only if the encoder gave exactly one row per slice frame.
  if (t_enc != end - start + warm) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", t_enc,
        end - start + warm);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const int count = target - committed;
  const size_t D = static_cast<size_t>(m.hparams.enc_d_model), Dd = static_cast<size_t>(m.hparams.dec_d_model);
  const float* first = frames.data() + static_cast<size_t>(committed + warm - start) * D;
  std::vector<float> adapted;
  // Passing `committed` as the first position keeps the position embeddings continuous from one
  // flush to the next.
  if (auto st = run_adapter(s, m, first, count, committed, false, adapted)) return st;
  if (adapted.size() != static_cast<size_t>(count) * Dd) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  s.adapted.insert(s.adapted.end(), adapted.begin(), adapted.end());
  if (auto st = cross_kv_proj(s, m, adapted.data(), count)) return st;
  // Advanced last, so that after a failure the count still equals the rows held in the cross lists
  // and the same frames can be flushed again.
  s.committed = target;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status commit_and_decode(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, bool final) {
  const MoonshineStreamingHParams& hp = m.hparams;
  if (s.committed <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Emptied before anything can fail: an error leaves no stale transcript, and result_valid stays
  // false, which makes stream_finalize decode again.
  empty_result(s);
  // Comes before the upload because the cache needs room for all committed frames, and decoding
  // restarts from a rewound cache.
  if (auto st = ensure_kv_cache(s, m, s.committed)) return st;
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  const auto layers = static_cast<size_t>(hp.dec_n_layers);
  if (s.cross_k.size() != layers || s.cross_v.size() != layers) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Each list has to hold exactly one row per committed frame, otherwise the offsets of the upload
  // below would point at the wrong frames.
  const size_t expected = static_cast<size_t>(s.committed) * static_cast<size_t>(hp.dec_d_model);
  for (size_t l = 0; l < layers; ++l) {
    if (s.cross_k[l].size() != expected || s.cross_v[l].size() != expected) {
      log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
          static_cast<int>(l), s.cross_k[l].size(), s.cross_v[l].size(), expected);
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
  }
  const auto start = Clock::now();
  // The frames of earlier decodes are in the cache still (unless it was rebuilt): only the newer
  // ones are uploaded.
  if (s.cross_cached < s.committed) {
    if (auto st = context(s, 8, "moonshine_streaming cross_kv_commit: compute context allocation failed \xE2\x80\x94 "
                                "out of memory.")) {
      return st;
    }
    CrossKvCommitGraph g = build_cross_kv_commit_graph(s.compute_ctx, hp, s.cache, s.cross_cached, s.committed);
    if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (auto st = allocate(s, m, g.graph,
                           "moonshine_streaming cross_kv_commit: graph allocation failed \xE2\x80\x94 out of "
                           "memory.")) {
      return st;
    }
    // Skips the rows already cached. With cross_cached 40, committed 52 and dec_d_model 320, the
    // copy starts at float 12800 and covers 12 rows.
    const size_t from = static_cast<size_t>(s.cross_cached) * static_cast<size_t>(hp.dec_d_model);
    for (size_t l = 0; l < layers; ++l) {
      ggml_backend_tensor_set(g.k_in[l], s.cross_k[l].data() + from, 0, ggml_nbytes(g.k_in[l]));
      ggml_backend_tensor_set(g.v_in[l], s.cross_v[l].data() + from, 0, ggml_nbytes(g.v_in[l]));
    }
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
      log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: compute failed");
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Set only after a successful compute. If the decode then fails, the next attempt finds these
    // frames cached and skips the upload.
    s.cross_cached = s.committed;
  }
  s.cache.cross_ready = true;
  s.decode_us += micros_since(start);
  s.t_enc = s.committed;
  // `final` goes in as the dump flag, so decodes during feeding dump nothing.
  if (auto st = greedy_decode(s, m, s.committed, final)) return st;
  // Left behind on failure, so the frames still count as undecoded for the next feed or for
  // finalizing.
  s.decoded_at = s.committed;
  return TRANSCRIBE_STATUS_OK;
}

int32_t stable_token_count(MoonshineStreamingSession& s, const std::vector<int32_t>& ids) {
  const auto n = static_cast<size_t>(s.agree_window == 0 ? kDefaultAgreement : s.agree_window);
  // A window of one needs no agreement, so the whole hypothesis counts and no history is kept.
  if (n <= 1) return static_cast<int32_t>(ids.size());
  s.history.push_back(ids);
  while (s.history.size() > n) s.history.pop_front();
  if (s.history.size() < n) return 0;
  const std::vector<int32_t>& oldest = s.history.front();
  // Starts from the full oldest hypothesis and can only shrink. For {5,8,9}, {5,8,7,2} and {5,8}
  // in a window of 3 it goes 3, 2, 2, so two tokens are stable.
  size_t common = oldest.size();
  for (const std::vector<int32_t>& h : s.history) {
    size_t i = 0;
    while (i < common && i < h.size() && h[i] == oldest[i]) ++i;
    common = i;
  }
  return static_cast<int32_t>(common);
}

transcribe_status stream_feed(transcribe_session* session, const float* samples, int n_samples,
                              transcribe_stream_update* update) {
  MoonshineStreamingSession* sp = session_of(session);
  if (sp == nullptr || samples == nullptr || n_samples < 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  MoonshineStreamingSession& s = *sp;
  const MoonshineStreamingModel& m = model_of(s);
  // Tested before the samples are stored, so a feed refused here has taken in no audio.
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  if (s.position_capped) {
    // Past the position cap samples are only counted, which lets the reported audio time go on
    // while the buffer stops growing.
    s.ignored_samples += n_samples;
  } else {
    s.pending.insert(s.pending.end(), samples, samples + n_samples);
  }
  // From the total, so that feed sizes do not round the received time.
  s.audio_us = (received_samples(s) + s.ignored_samples) * 1000000 / kSampleRate;
  bool changed = false;
  // Whole frames only; a partial frame stays in pending until later samples complete it.
  const int64_t available = received_samples(s) / s.samples_per_frame;
  const int32_t target = committable(s, m, available - s.total_lookahead);
  if (target > s.committed) {
    const int start = std::max(s.committed - s.total_left, 0);
    // Below the cap this equals `available`. At the cap it ends one lookahead after the last
    // position, leaving out frames that no commit needs.
    const auto end = static_cast<int>(std::min<int64_t>(available, int64_t{target} + s.total_lookahead));
    if (auto st = flush(s, m, start, end, s.committed, target)) return st;
    s.committed_us = frames_us(s, s.committed);
    // The earliest frame the next flush can ask for, its left context and warmup included. Keeping
    // less would make that flush fail with an underrun.
    const int64_t keep_from = int64_t{std::max(s.committed - s.total_left - s.warmup, 0)} * s.samples_per_frame;
    if (keep_from > s.pcm_start && keep_from - s.pcm_start < static_cast<int64_t>(s.pending.size())) {
      s.pending.erase(s.pending.begin(), s.pending.begin() + (keep_from - s.pcm_start));
      s.pcm_start = keep_from;
    }
    // Commits in between only add keys and values on the host; the costly decode from the start
    // token waits for enough new frames.
    if (s.committed - s.decoded_at >= s.update_frames) {
      // Copied now because commit_and_decode clears the text, and the revision rises only if the
      // new text differs.
      const std::string before = s.text;
      if (auto st = commit_and_decode(s, m, false)) return st;
      std::vector<int32_t> ids;
      for (const TokenEntry& t : s.tokens) ids.push_back(t.id);
      // The maximum keeps the stable count from falling when a later hypothesis disagrees with an
      // earlier one.
      s.committed_tokens = std::max(s.committed_tokens, stable_token_count(s, ids));
      if (s.text != before) {
        ++s.revision;
        changed = true;
      }
    }
  }
  fill_update(s, update, changed, false);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  MoonshineStreamingSession* sp = session_of(session);
  if (sp == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  MoonshineStreamingSession& s = *sp;
  const MoonshineStreamingModel& m = model_of(s);
  if (!s.pending.empty() || s.pcm_start != 0) {
    const size_t L = static_cast<size_t>(m.hparams.frame_len);
    // Pads with silence to a multiple of frame_len. With frame_len 80, 1250 samples become 1280,
    // which completes a fourth frame of 320.
    s.pending.resize((s.pending.size() + L - 1) / L * L, 0.0f);
    const int64_t frames = received_samples(s) / s.samples_per_frame;
    // No lookahead is subtracted, since no more audio will come: the last frames are encoded with
    // what context there is.
    const int32_t all = committable(s, m, frames);
    if (s.committed < all) {
      const auto end = static_cast<int>(std::min<int64_t>(frames, int64_t{all} + s.total_lookahead));
      if (auto st = flush(s, m, std::max(s.committed - s.total_left, 0), end, s.committed, all)) {
        fill_update(s, update, false, true);
        return st;
      }
    }
  }
  if (s.committed > 0) {
    // Skipped when the last feed's decode already covered every committed frame and left a valid
    // result.
    if (s.decoded_at < s.committed || !s.result_valid) {
      if (auto st = commit_and_decode(s, m, true)) {
        fill_update(s, update, false, true);
        return st;
      }
    }
    s.committed_us = s.audio_us;
    // The whole result becomes committed here, whether or not the hypotheses agreed on it.
    s.committed_tokens = static_cast<int32_t>(s.tokens.size());
    s.committed_words = static_cast<int32_t>(s.words.size());
    s.committed_segments = static_cast<int32_t>(s.segments.size());
    s.history.clear();
    ++s.revision;
    fill_update(s, update, s.result_valid, true);
    if (s.position_capped) {
      // The transcript and the update are already filled in, so a caller that gets this status can
      // still read the result.
      s.truncated = true;
      log(TRANSCRIBE_LOG_WARN,
          "moonshine_streaming stream_finalize: output truncated at the adapter's %d positions; the transcript covers "
          "the first %lld ms. See transcribe_capabilities.max_audio_ms.",
          m.hparams.max_position_embeddings, static_cast<long long>(frames_us(s, s.committed) / 1000));
      return TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
    }
    return TRANSCRIBE_STATUS_OK;
  }
  // Nothing was long enough to give a frame: no decode runs, yet the stream ends normally with a
  // new revision.
  s.committed_us = s.audio_us;
  ++s.revision;
  fill_update(s, update, false, true);
  return TRANSCRIBE_STATUS_OK;
}

// Needs no loaded model, and a null session is ignored. Only stream state is cleared; the cache
// and the per-layer list count stay.
void stream_reset(transcribe_session* session) {
  auto* s = static_cast<MoonshineStreamingSession*>(session);
  if (s == nullptr) return;
  s->pending.clear();
  s->pcm_start = 0;
  s->adapted.clear();
  for (auto& k : s->cross_k) k.clear();
  for (auto& v : s->cross_v) v.clear();
  s->committed = 0;
  s->decoded_at = 0;
  // The cache may still hold the previous stream's frames; zero makes the next upload overwrite
  // them from frame 0.
  s->cross_cached = 0;
  s->history.clear();
  // Lets the next stream store samples again and log its own warning at the cap.
  s->position_capped = false;
  s->ignored_samples = 0;
  s->cap_warned = false;
}

}  // namespace transcribe::moonshine_streaming
