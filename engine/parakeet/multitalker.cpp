/*
 * Turns one audio buffer into a speaker-labelled transcript. The diarizer runs first over the
 * whole buffer and yields a row of speaker probabilities per frame; speakers who exceed the
 * threshold somewhere are then transcribed one after another, either in chunks through their own
 * swapped-in stream state or as full offline passes. Both paths use the session as the working
 * area: a pass fills the session's result, move_result takes it out, and the session must be
 * cleared before the next one. The collected results are merged by start time, and only then cut
 * to the timestamps asked for.
 */
#include "parakeet/multitalker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <utility>

#include "core/log.h"
#include "parakeet/run.h"
#include "parakeet/stream.h"
#include "parakeet/stream_encoder.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/env.h"
#include "runtime/threads.h"
#include "sortformer/hparams.h"
#include "sortformer/run.h"
#include "sortformer/stream.h"

namespace transcribe::parakeet {
namespace {

constexpr int kGraphNodes = 16384;  // the offline pass's encoder graph, the largest of the run
// Decides who is active, which chunks a speaker takes and which frames are masked. The comparisons
// are strict, so exactly 0.5 counts as silent.
constexpr float kThreshold = 0.5f;
// Replaces features that are exactly zero when masking, which keeps them distinct from frames
// blanked to 0.
constexpr float kFloor = -16.6355f;

// Pops the dump prefix on early returns too; a copy would pop it twice, so copying is deleted.
struct DumpScope {
  explicit DumpScope(const char* prefix) { dump_scope_push(prefix); }
  ~DumpScope() { dump_scope_pop(); }
  DumpScope(const DumpScope&) = delete;
  DumpScope& operator=(const DumpScope&) = delete;
};

// One speaker's cache-aware stream, swapped into the session for each of its chunks.
struct SpeakerStream {
  int32_t speaker = 0;
  StreamCaches caches;
  bool caches_ready = false;
  int32_t channel_len = 0, chunk_counter = 0;
  int64_t consumed_mel_frames = 0;
  LstmState lstm;
  int32_t last_token = -1, frame_offset = 0;
  std::vector<DecodedToken> decoded;
  std::vector<int32_t> frame_map;  // for each encoder frame the stream produced, the global frame
  std::vector<float> activity, background;
  // False until the first chunk has run; the caches and predictor state are set up at that point,
  // while the stream sits in the session.
  bool started = false;
};

// An exchange, so a second call with the same stream undoes the first. Session state that carries
// over from chunk to chunk has to be listed here, or one speaker's context would leak into the
// next speaker's.
void swap_into(ParakeetSession& s, SpeakerStream& sp) {
  s.caches.swap(sp.caches);
  std::swap(s.caches_ready, sp.caches_ready);
  std::swap(s.channel_len, sp.channel_len);
  std::swap(s.chunk_counter, sp.chunk_counter);
  std::swap(s.consumed_mel_frames, sp.consumed_mel_frames);
  std::swap(s.lstm, sp.lstm);
  std::swap(s.last_token, sp.last_token);
  std::swap(s.frame_offset, sp.frame_offset);
  s.decoded.swap(sp.decoded);
}

// The highest probability of speaker `spk` over the frames [from, to).
float peak(const float* probs, int n_speakers, int spk, int from, int to) {
  float best = 0.0f;
  // Callers pass a negative `from` for the first chunk, hence the clamp; `to` is not clamped and
  // must not exceed the row count. An empty range gives 0, which is below the threshold.
  for (int t = std::max(from, 0); t < to; ++t) best = std::max(best, probs[static_cast<size_t>(t) * n_speakers + spk]);
  return best;
}

// Rows are frames: with 4 speakers, speaker 1 at frame 3 is element 3 * 4 + 1 = 13.
std::vector<float> column(const float* probs, int n_frames, int n_speakers, int spk) {
  std::vector<float> out(static_cast<size_t>(n_frames));
  for (int t = 0; t < n_frames; ++t) out[static_cast<size_t>(t)] = probs[static_cast<size_t>(t) * n_speakers + spk];
  return out;
}

// 1 where another active speaker talks.
std::vector<float> background_of(const float* probs, int n_frames, int n_speakers, const std::vector<int32_t>& active,
                                 int spk) {
  std::vector<float> out(static_cast<size_t>(n_frames), 0.0f);
  for (int t = 0; t < n_frames; ++t) {
    for (int32_t other : active) {
      if (other != spk && probs[static_cast<size_t>(t) * n_speakers + other] > kThreshold) out[static_cast<size_t>(t)] = 1.0f;
    }
  }
  return out;
}

void move_result(ParakeetSession& s, int32_t speaker, std::vector<SpeakerResult>& results) {
  SpeakerResult& r = results.emplace_back();
  r.speaker = speaker;
  r.tokens = std::move(s.tokens);
  r.words = std::move(s.words);
  r.segments = std::move(s.segments);
  r.text = std::move(s.text);
  r.raw_text = std::move(s.raw_text);
  s.clear_result();
}

// Kernel mode: the pass encoded only the kept frames, so its times are mapped back onto them.
void map_times_back(SpeakerResult& r, const std::vector<int32_t>& kept, int64_t f) {
  const auto n = static_cast<int64_t>(kept.size());
  // Takes the time's index among the kept frames and returns the start of the original frame. With
  // f = 80 and kept = {10, 11, 12, 40}, 240 ms is index 3, so frame 40 and 3200 ms. `kept` must
  // not be empty, or the index would be -1.
  auto start = [&](int64_t t) { return f * kept[static_cast<size_t>(std::min(n - 1, std::max<int64_t>(t, 0) / f))]; };
  auto end = [&](int64_t e) {
    // An end time is exclusive, so one millisecond is taken off to stay in the last frame covered.
    // In the same example an end of 240 gives 239 / 80 = 2, frame 12, and 80 * 13 = 1040 ms;
    // without the step it would jump across the gap to 3280.
    const int64_t before = e >= 2 ? e - 1 : 0;
    return f * (1 + kept[static_cast<size_t>(std::min(n - 1, before / f))]);
  };
  for (SegmentEntry& e : r.segments) e.t0_ms = start(e.t0_ms), e.t1_ms = end(e.t1_ms);
  for (WordEntry& e : r.words) e.t0_ms = start(e.t0_ms), e.t1_ms = end(e.t1_ms);
  for (TokenEntry& e : r.tokens) e.t0_ms = start(e.t0_ms), e.t1_ms = end(e.t1_ms);
}

transcribe_status multitalker_offline(ParakeetSession& s, const ParakeetModel& m, const float* samples, int n_samples,
                                      const transcribe_run_params& params, const float* probs, int n_frames,
                                      int n_speakers, const std::vector<int32_t>& active, MultitalkerMode mode,
                                      int32_t chunk_len, std::vector<SpeakerResult>& results, StageTimes& times) {
  const int64_t f = static_cast<int64_t>(m.diarizer->hparams.frame_hop) * 1000 / m.diarizer->hparams.sample_rate;
  transcribe_run_params pass = params;
  // The merge sorts by segment start and copies words and tokens, so the passes must not drop them
  // for a coarser request; trim_to_granularity applies the caller's choice after the merge.
  pass.timestamps = TRANSCRIBE_TIMESTAMPS_MODEL_DEFAULT;
  for (int32_t spk : active) {
    SpeakerTargets t;
    t.mode = mode;
    t.activity = column(probs, n_frames, n_speakers, spk);
    t.background = background_of(probs, n_frames, n_speakers, active, spk);
    if (mode == kSpeakerKernels) {
      const int c = std::max(chunk_len, 1), chunks = (n_frames + c - 1) / c;
      for (int k = 0; k < chunks; ++k) {
        // A chunk is kept if the speaker talks in it or in the one before, the same rule as in
        // multitalker_stream. With c = 4, 10 frames and speech only in frame 5, chunk 0 is skipped
        // and chunks 1 and 2 give frames 4 to 9.
        if (!(peak(probs, n_speakers, spk, (k - 1) * c, std::min(n_frames, (k + 1) * c)) > kThreshold)) continue;
        for (int j = k * c; j < std::min(n_frames, (k + 1) * c); ++j) t.kept.push_back(j);
        // Adds index n_frames, one past the diarizer's last row, in case the encoder yields one
        // frame more; run_offline discards it if there is no such frame.
        if (k == chunks - 1) t.kept.push_back(std::min(n_frames, chunks * c));
      }
      if (t.kept.empty()) continue;
    }
    char scope[32];
    std::snprintf(scope, sizeof scope, "mt.spk%d", spk);
    const DumpScope dump(scope);
    // fill_result appends to the session's vectors and takes its segment from the front, so
    // leftovers would corrupt this speaker's result.
    s.clear_result();
    if (transcribe_status st = run_offline(s, m, samples, n_samples, pass, &t)) return st;
    // run_offline overwrites the session's timings on each pass, so they are summed here.
    times.frontend_us += s.frontend_us;
    times.encode_us += s.encode_us;
    times.decode_us += s.decode_us;
    move_result(s, spk, results);
    if (mode == kSpeakerKernels) map_times_back(results.back(), t.kept, f);
  }
  return TRANSCRIBE_STATUS_OK;
}

// Granularity of the merged result: 0 text and segments without times, 2 segments, 3 words, 4 tokens.
void trim_to_granularity(ParakeetSession& s, int32_t kind) {
  if (kind == TRANSCRIBE_TIMESTAMPS_NONE || kind == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
    s.tokens.clear();
    s.words.clear();
    for (SegmentEntry& g : s.segments) {
      // The entries these ranges pointed at are gone, so the ranges are emptied too.
      g.first_word = g.n_words = g.first_token = g.n_tokens = 0;
      if (kind == TRANSCRIBE_TIMESTAMPS_NONE) g.t0_ms = g.t1_ms = 0;
    }
  } else if (kind == TRANSCRIBE_TIMESTAMPS_WORD) {
    s.tokens.clear();
    for (WordEntry& w : s.words) w.first_token = w.n_tokens = 0;
    for (SegmentEntry& g : s.segments) g.first_token = g.n_tokens = 0;
  }
}

}  // namespace

bool streams_per_speaker(const ParakeetHParams& hp) {
  // A negative left context falls back to the kernel size minus one: a kernel of 9 needs 8 cached
  // frames.
  const int32_t conv_cache = hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
  return hp.head_kind == kHeadRnnt && hp.att_context_style == kStyleChunkedLimited && hp.att_context_left >= 1 &&
         hp.att_context_right >= 0 && conv_cache >= 1;
}

void merge_speaker_results(ParakeetSession& s, std::vector<SpeakerResult>& results) {
  s.clear_result();
  // Pairs of result index and segment index, added in result order; the stable sort relies on that
  // order for ties.
  std::vector<std::pair<size_t, size_t>> order;
  for (size_t r = 0; r < results.size(); ++r) {
    for (size_t g = 0; g < results[r].segments.size(); ++g) order.emplace_back(r, g);
  }
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return results[a.first].segments[a.second].t0_ms < results[b.first].segments[b.second].t0_ms;
  });
  // Raw text belongs to a whole speaker, not to a segment, so it is added once, at the speaker's
  // earliest segment.
  std::vector<bool> raw_taken(results.size(), false);
  for (const auto& [r, g] : order) {
    const SpeakerResult& from = results[r];
    SegmentEntry seg = from.segments[g];
    const auto position = static_cast<int32_t>(s.segments.size());
    const auto word_base = static_cast<int32_t>(s.words.size()), token_base = static_cast<int32_t>(s.tokens.size());
    for (int32_t i = 0; i < seg.n_tokens; ++i) {
      TokenEntry t = from.tokens[static_cast<size_t>(seg.first_token + i)];
      // Moves the index from the speaker's list to the merged one: word 7 in a segment starting at
      // word 5 becomes 14 when 12 words are already merged. A negative index means no word and
      // stays as it is.
      if (t.word >= 0) t.word = t.word - seg.first_word + word_base;
      t.segment = position;
      s.tokens.push_back(std::move(t));
    }
    for (int32_t i = 0; i < seg.n_words; ++i) {
      WordEntry w = from.words[static_cast<size_t>(seg.first_word + i)];
      w.segment = position;
      w.first_token = w.first_token - seg.first_token + token_base;
      s.words.push_back(std::move(w));
    }
    // Set only after both loops, which still need the segment's old offsets.
    seg.first_word = word_base;
    seg.first_token = token_base;
    seg.speaker = from.speaker + 1;
    if (!seg.text.empty()) s.text += (s.text.empty() ? "" : " ") + seg.text;
    if (!raw_taken[r]) {
      raw_taken[r] = true;
      if (!from.raw_text.empty()) s.raw_text += (s.raw_text.empty() ? "" : " ") + from.raw_text;
    }
    s.segments.push_back(std::move(seg));
  }
}

// Features are computed once for the whole buffer. Chunk by chunk, the streams of speakers who
// talk nearby are swapped into the session and stepped; the decoded tokens stay in each stream
// until the end, where their frames are made global and turned into results.
transcribe_status multitalker_stream(ParakeetSession& s, const ParakeetModel& m, const float* samples, int n_samples,
                                     const transcribe_run_params& params, const float* probs, int n_frames,
                                     int n_speakers, const std::vector<int32_t>& active, MultitalkerMode mode,
                                     std::vector<SpeakerResult>& results, StageTimes& times) {
  const ParakeetHParams& hp = m.hparams;
  auto start = std::chrono::steady_clock::now();
  int bands = 0, q = 0;
  if (int fs = m.frontend->compute(samples, static_cast<size_t>(n_samples), s.features, bands, q, 0)) {
    return static_cast<transcribe_status>(fs);
  }
  times.frontend_us += micros_since(start);
  // The reference implementation's background: any of the first `a` speaker columns but the target.
  static const bool compat_background = std::getenv("TRANSCRIBE_MULTITALKER_REF_BG_COMPAT") != nullptr;

  const int32_t sf = hp.subsampling_factor, right = hp.att_context_right, per_chunk = right + 1;
  const ChunkSchedule plan = chunk_schedule(hp, right);
  const int32_t prefix_frames = plan.later_input - plan.later_new;
  std::vector<SpeakerStream> streams(active.size());
  for (size_t i = 0; i < active.size(); ++i) {
    streams[i].speaker = active[i];
    streams[i].activity = column(probs, n_frames, n_speakers, active[i]);
    streams[i].background = background_of(probs, n_frames, n_speakers, active, active[i]);
  }
  start = std::chrono::steady_clock::now();
  std::vector<float> window, target, other;
  transcribe_status status = TRANSCRIBE_STATUS_OK;
  for (int k = 0; status == TRANSCRIBE_STATUS_OK; ++k) {
    // The first chunk has its own length. With first_new = 25 and later_new = 32, chunks start at
    // mel frames 0, 25, 57 and 89.
    const int64_t first = k == 0 ? 0 : plan.first_new + int64_t{k - 1} * plan.later_new;
    if (first >= q) break;
    const int n_new = static_cast<int>(std::min<int64_t>(k == 0 ? plan.first_new : plan.later_new, q - first));
    const int prefix = k == 0 ? 0 : prefix_frames, w = prefix + n_new, drop = k == 0 ? 0 : plan.later_drop;
    // Covers the previous chunk and this one in diarizer frames, so a speaker's stream runs one
    // chunk past the last speech. With 4 frames per chunk, chunk 3 looks at frames 8 to 15. `lo`
    // is negative for chunk 0, which peak clamps.
    const int lo = (k - 1) * per_chunk, hi = std::min(n_frames, (k + 1) * per_chunk);
    int taking = 0;
    for (int32_t spk : active) taking += peak(probs, n_speakers, spk, lo, hi) > kThreshold ? 1 : 0;
    const int base = k * per_chunk;
    for (SpeakerStream& sp : streams) {
      // A skipped chunk leaves the stream's caches untouched, so its next chunk continues from the
      // last one it took; frame_map records the gap.
      if (lo >= hi || !(peak(probs, n_speakers, sp.speaker, lo, hi) > kThreshold)) continue;
      // The window: the pre-encode cache frames before the chunk (zeros before the start), then its own.
      window.assign(static_cast<size_t>(bands) * w, 0.0f);
      for (int b = 0; b < bands; ++b) {
        for (int i = 0; i < w; ++i) {
          const int64_t frame = first - prefix + i;
          if (frame >= 0) window[static_cast<size_t>(b) * w + i] = s.features[static_cast<size_t>(b) * q + frame];
        }
      }
      int n_values = 0;
      if (mode == kMasking) {
        for (int i = 0; i < w; ++i) {
          // Maps a mel frame to its diarizer frame: with base = 8, prefix = 9 and sf = 8, columns
          // 9 to 16 belong to frame 8 and column 17 to frame 9. Columns of the prefix never count
          // as talking.
          const int diar = base + (i - prefix) / sf;
          const bool talks = i >= prefix && diar < n_frames && sp.activity[static_cast<size_t>(diar)] > kThreshold;
          for (int b = 0; b < bands; ++b) {
            float& v = window[static_cast<size_t>(b) * w + i];
            v = v == 0.0f ? kFloor : (talks ? v : 0.0f);
          }
        }
      } else {
        // Falls below per_chunk at the end of the diarizer's rows: with 10 rows and 4 per chunk,
        // base 8 leaves 2 values and base 12 none. With none, the step gets null targets.
        n_values = std::max(0, std::min(n_frames - base, per_chunk));
        target.clear();
        other.clear();
        if (n_values > 0) {
          target.assign(sp.activity.begin() + base, sp.activity.begin() + base + n_values);
          other.assign(sp.background.begin() + base, sp.background.begin() + base + n_values);
        }
        if (compat_background) {
          for (int j = 0; j < n_values; ++j) {
            float v = 0.0f;
            // `taking` cannot exceed the number of active speakers, so `c` stays within the row.
            for (int c = 0; c < taking; ++c) {
              if (c != sp.speaker && probs[static_cast<size_t>(base + j) * n_speakers + c] > kThreshold) v = 1.0f;
            }
            other[static_cast<size_t>(j)] = v;
          }
        }
      }
      // Until the matching swap below, the session holds this speaker's state. Errors therefore go
      // through `status` instead of returning, so that the state is handed back first.
      swap_into(s, sp);
      if (!sp.started) {
        status = static_cast<transcribe_status>(init_caches(s, m));
        if (status == TRANSCRIBE_STATUS_OK) {
          clear_caches(s);
          reset_predictor_state(s, m);
          s.stream_left = hp.att_context_left;
          s.stream_right = hp.att_context_right;
        }
      }
      if (status == TRANSCRIBE_STATUS_OK) {
        const bool kernels = mode == kSpeakerKernels && n_values >= 1;
        status = static_cast<transcribe_status>(stream_chunk_step(s, m, window.data(), w, drop, n_new,
                                                                  kernels ? target.data() : nullptr,
                                                                  kernels ? other.data() : nullptr, n_values));
      }
      if (status == TRANSCRIBE_STATUS_OK) {
        // Lets token frames be translated later: a stream that took chunks 0 and 5 of 4 frames
        // holds 0 to 3 and 20 to 23, so its frame 5 is global frame 21.
        for (int j = 0; j < s.encoder_frames; ++j) sp.frame_map.push_back(base + j);
      }
      swap_into(s, sp);
      sp.started = true;
      if (status != TRANSCRIBE_STATUS_OK) break;
    }
  }
  times.encode_us += micros_since(start);
  start = std::chrono::steady_clock::now();
  transcribe_run_params finish = params;
  finish.timestamps = TRANSCRIBE_TIMESTAMPS_MODEL_DEFAULT;
  // Runs after a failure as well, because the streams' caches still have to be released.
  for (SpeakerStream& sp : streams) {
    if (status == TRANSCRIBE_STATUS_OK) {
      const auto n = static_cast<int32_t>(sp.frame_map.size());
      for (DecodedToken& t : sp.decoded) {
        // Token frames count the stream's own output; the clamp keeps the lookup inside frame_map.
        t.frame = n > 0 ? sp.frame_map[static_cast<size_t>(std::min(n - 1, std::max(t.frame, 0)))] : 0;
      }
      s.clear_result();
      s.decoded = std::move(sp.decoded);
      fill_result(s, m, finish);
      move_result(s, sp.speaker, results);
    }
    sp.caches.release();
  }
  times.decode_us += micros_since(start);
  return status;
}

transcribe_status multitalker_run(ParakeetSession& s, const ParakeetModel& m, const float* samples, int n_samples,
                                  const transcribe_run_params& params) {
  if (!m.diarizer || !m.diar_frontend || !m.frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  dump_init();
  const auto mode_name = env_string("TRANSCRIBE_MULTITALKER_MODE");
  // Only the exact value "masked" selects masking; anything else, or no value, means speaker
  // kernels.
  const MultitalkerMode mode = mode_name && *mode_name == "masked" ? kMasking : kSpeakerKernels;
  const sortformer::Diarizer& dz = *m.diarizer;
  int n_mels = 0, n_mel_frames = 0;
  if (int fs = m.diar_frontend->compute(samples, static_cast<size_t>(n_samples), s.diar_features, n_mels,
                                        n_mel_frames, 0)) {
    return static_cast<transcribe_status>(fs);
  }
  if (s.sched == nullptr) {
    // Sized for the largest graph because run_offline reuses an existing scheduler instead of
    // making its own.
    s.sched = new_session_sched(s, m.backends, kGraphNodes);
    if (s.sched == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "parakeet multitalker: ggml_backend_sched_new failed");
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
  }
  const ParakeetHParams& hp = m.hparams;
  // The diarizer steps with the recogniser's chunks; a model without chunks keeps the diarizer's
  // own settings. The environment's stream settings never apply here.
  sortformer::SortformerStreamConfig config = sortformer::model_stream_config(dz.hparams);
  if (hp.att_context_right >= 0) {
    const ChunkSchedule plan = chunk_schedule(hp, hp.att_context_right);
    config.left_context = config.right_context = 0;
    config.fifo_len = config.spkcache_len = config.spkcache_update_period = 188;
    // Gives the diarizer the recogniser's chunk length, so chunk k starts at row k * chunk_len,
    // the `base` of multitalker_stream.
    config.chunk_len = hp.att_context_right + 1;
    config.first_chunk_frames = plan.first_new;
    config.chunk_overlap_frames = plan.later_input - plan.later_new;
    config.drop_frames = plan.later_drop;
  }
  auto start = std::chrono::steady_clock::now();
  {
    const DumpScope dump("mt.diar");
    if (int st = sortformer::stream_diarize(s.diar_state, dz, s.sched, s.n_threads, config, s.diar_features.data(),
                                            n_mels, n_mel_frames, s)) {
      return static_cast<transcribe_status>(st);
    }
  }
  const int64_t diarize_us = micros_since(start);
  const int speakers = dz.hparams.max_speakers;
  const int sf = dz.hparams.subsampling_factor < 1 ? 8 : dz.hparams.subsampling_factor;
  // Rounds up, so 1001 mel frames at a factor of 8 give 126 rows, but never more than the diarizer
  // produced.
  const int n = std::min((n_mel_frames + sf - 1) / sf, s.diar_state.cache.output_frames(speakers));
  const std::vector<float> probs(s.diar_state.cache.output_preds.begin(),
                                 s.diar_state.cache.output_preds.begin() + static_cast<std::ptrdiff_t>(n) * speakers);
  const int64_t shape[] = {n, speakers};
  dump_host_f32("mt.diar.probs", probs.data(), int64_t{n} * speakers, shape, 2, "diarize");
  std::vector<int32_t> active;
  // Counting upwards makes `active` ascending, which gives the merge its order for ties.
  for (int spk = 0; spk < speakers; ++spk) {
    if (peak(probs.data(), speakers, spk, 0, n) > kThreshold) active.push_back(spk);
  }
  // Silence is a success with an empty, valid result, not an error.
  if (active.empty()) {
    s.clear_result();
    s.frontend_us = s.decode_us = 0;
    s.encode_us = diarize_us;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.result_valid = true;
    return TRANSCRIBE_STATUS_OK;
  }
  std::vector<SpeakerResult> results;
  StageTimes times;
  // The variable's presence is what counts, not its value.
  const bool offline = std::getenv("TRANSCRIBE_MULTITALKER_OFFLINE") != nullptr || !streams_per_speaker(hp);
  const transcribe_status st =
      offline ? multitalker_offline(s, m, samples, n_samples, params, probs.data(), n, speakers, active, mode,
                                    config.chunk_len, results, times)
              : multitalker_stream(s, m, samples, n_samples, params, probs.data(), n, speakers, active, mode, results,
                                   times);
  if (st != TRANSCRIBE_STATUS_OK) return st;
  // Comes before the other additions to the result because it starts by clearing the session.
  merge_speaker_results(s, results);
  sortformer::speaker_segments_from_probs(s, probs.data(), n, speakers, sortformer::frame_ms(dz.hparams), kThreshold);
  const int32_t kind = params.timestamps == TRANSCRIBE_TIMESTAMPS_MODEL_DEFAULT ? m.caps.timestamps : params.timestamps;
  trim_to_granularity(s, kind);
  s.timestamp_kind = kind;
  s.frontend_us = times.frontend_us;
  s.encode_us = diarize_us + times.encode_us;
  s.decode_us = times.decode_us;
  s.result_valid = true;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet
