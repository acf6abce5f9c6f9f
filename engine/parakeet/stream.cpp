#include "parakeet/stream.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/records.h"
#include "ggml-backend.h"
#include "parakeet/run.h"
#include "parakeet/stream_encoder.h"
#include "runtime/dump.h"

namespace transcribe::parakeet {
namespace {

int64_t micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

ParakeetSession* parakeet_session(transcribe_session* session) {
  if (session == nullptr || session->model == nullptr) return nullptr;
  auto* m = static_cast<const ParakeetModel*>(session->model);
  if (m->backends.backends.empty()) return nullptr;
  return static_cast<ParakeetSession*>(session);
}

const ParakeetModel& model_of(const ParakeetSession& s) { return *static_cast<const ParakeetModel*>(s.model); }

// 0 when the model streams with these contexts, else 2; 1 and the resolver's refusals pass through.
transcribe_status check_stream(const ParakeetModel& m, const transcribe_stream_params& stream, int32_t& left,
                               int32_t& right) {
  if (m.hparams.att_context_style != kStyleChunkedLimited || !can_stream(m.hparams)) {
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  }
  if (const transcribe_status s = resolve_att_context(m, stream, left, right)) return s;
  // A chunk needs new frames and the caches a left context: anything else would never advance.
  if (right < 0 || left < 1) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  return TRANSCRIBE_STATUS_OK;
}

void fill_update(const ParakeetSession& s, transcribe_stream_update* u, bool changed) {
  if (u == nullptr) return;
  u->text_changed = changed ? 1 : 0;
  u->revision = s.revision;
  u->audio_ms = s.audio_us / 1000;
  u->committed_ms = s.committed_us / 1000;
  u->lag_ms = (s.audio_us - s.committed_us) / 1000;
}

bool aborted(ParakeetSession& s) {
  if (s.abort_callback == nullptr || s.abort_callback(s.abort_user_data) == 0) return false;
  s.aborted = true;
  return true;
}

// One chunk: W - N cache frames before frame E (zeros before the stream's start), then N new ones.
int run_chunk(ParakeetSession& s, const ParakeetModel& m, const std::vector<float>& features, int q, int64_t o,
              int w, int n, int drop) {
  const int bands = m.hparams.num_mels;
  const int64_t e = s.consumed_mel_frames;
  std::vector<float> window(static_cast<size_t>(bands) * w, 0.0f);
  for (int b = 0; b < bands; ++b) {
    const float* row = features.data() + static_cast<size_t>(b) * q;
    for (int i = 0; i < w; ++i) {
      const int64_t frame = e - (w - n) + i;
      if (frame >= 0) window[static_cast<size_t>(b) * w + i] = row[frame - o];
    }
  }
  s.first_chunk = false;
  const auto start = std::chrono::steady_clock::now();
  const int status = stream_chunk_step(s, m, window.data(), w, drop, n);
  s.encode_us += micros_since(start);
  return status;
}

}  // namespace

bool can_stream(const ParakeetHParams& hp) {
  return hp.att_context_style == kStyleChunkedLimited && hp.head_kind == kHeadRnnt && hp.att_context_left >= 1 &&
         hp.att_context_right >= 0 && hp.normalize != "per_feature";
}

transcribe_status resolve_att_context(const ParakeetModel& m, const transcribe_stream_params& stream, int32_t& left,
                                      int32_t& right) {
  const ParakeetHParams& hp = m.hparams;
  left = hp.att_context_left;
  right = hp.att_context_right;
  if (stream.ext == nullptr) return TRANSCRIBE_STATUS_OK;
  if (const transcribe_status s = transcribe_ext_check(stream.ext, make_tag("PKST"), 24)) return s;
  int32_t r = 0;
  std::memcpy(&r, static_cast<const char*>(stream.ext) + 16, sizeof r);
  if (r < -1) {
    log(TRANSCRIBE_LOG_ERROR,
        "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry from the "
        "model's training menu",
        r);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  if (r == -1) return TRANSCRIBE_STATUS_OK;
  const std::vector<int32_t>& menu = hp.att_context_size_choices;
  std::string available;
  for (size_t i = 0; i + 1 < menu.size(); i += 2) {
    if (menu[i + 1] == r) {
      left = menu[i];
      right = r;
      return TRANSCRIBE_STATUS_OK;
    }
    available += std::to_string(menu[i + 1]) + " ";
  }
  log(TRANSCRIBE_LOG_ERROR, "parakeet: requested att_context_right=%d not in model's training menu; available: %s", r,
      available.c_str());
  return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
}

transcribe_status stream_prepare(transcribe_session* session, const transcribe_run_params&,
                                 const transcribe_stream_params& stream) {
  ParakeetSession* s = parakeet_session(session);
  if (s == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  int32_t left = 0, right = 0;
  return check_stream(model_of(*s), stream, left, right);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params& run,
                               const transcribe_stream_params& stream) {
  ParakeetSession* sp = parakeet_session(session);
  if (sp == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  ParakeetSession& s = *sp;
  const ParakeetModel& m = model_of(s);
  int32_t left = 0, right = 0;
  if (const transcribe_status st = check_stream(m, stream, left, right)) return st;
  dump_init();
  s.fed_samples = 0;
  s.audio.clear();
  s.decoded.clear();
  s.stream_run = run;
  if (const int st = init_caches(s, m)) return static_cast<transcribe_status>(st);
  ggml_backend_buffer_clear(s.caches.buffer, 0);
  s.channel_len = 0;
  s.consumed_mel_frames = 0;
  s.dropped_samples = 0;
  s.lstm = LstmState{};
  s.last_token = -1;
  s.frame_offset = 0;
  s.stream_left = left;
  s.stream_right = right;
  const ParakeetHParams& hp = m.hparams;
  const int32_t sub = hp.subsampling_factor;
  const int32_t cache = hp.pre_encode_cache_size > 0 ? hp.pre_encode_cache_size : sub + 1;
  const int32_t drop = hp.drop_extra_pre_encoded > 0 ? hp.drop_extra_pre_encoded : (cache - 1) / std::max(sub, 1) + 1;
  const int32_t first = hp.sampling_frames_first > 0 ? hp.sampling_frames_first : sub;
  s.first_new = s.first_input = first + sub * right;
  s.first_drop = 0;
  s.later_new = sub * (right + 1);
  s.later_input = s.later_new + cache;
  s.later_drop = drop;
  s.first_chunk = true;
  s.chunk_counter = 0;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status stream_feed(transcribe_session* session, const float* samples, int n_samples,
                              transcribe_stream_update* update) {
  ParakeetSession* sp = parakeet_session(session);
  if (sp == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  ParakeetSession& s = *sp;
  if (aborted(s)) return TRANSCRIBE_STATUS_ABORTED;
  s.audio.insert(s.audio.end(), samples, samples + n_samples);
  s.fed_samples += n_samples;
  s.audio_us = s.fed_samples * 1000000 / 16000;
  const ParakeetModel& m = model_of(s);
  if (!m.frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const size_t before = s.decoded.size();
  const ParakeetHParams& hp = m.hparams;
  int bands = 0, q = 0;
  auto start = std::chrono::steady_clock::now();
  const int fs = m.frontend->compute(s.audio.data(), s.audio.size(), s.features, bands, q, s.n_threads);
  s.frontend_us += micros_since(start);
  if (fs == 1) {
    fill_update(s, update, false);
    return TRANSCRIBE_STATUS_OK;
  }
  if (fs != 0) return static_cast<transcribe_status>(fs);
  const int64_t o = s.dropped_samples / hp.hop_length;
  const int64_t lookahead = (hp.n_fft / 2 + hp.hop_length - 1) / hp.hop_length;
  for (;;) {
    if (aborted(s)) return TRANSCRIBE_STATUS_ABORTED;
    const int n = s.first_chunk ? s.first_new : s.later_new;
    const int w = s.first_chunk ? s.first_input : s.later_input;
    const int drop = s.first_chunk ? s.first_drop : s.later_drop;
    if (o + q - s.consumed_mel_frames < n + lookahead) break;
    if (const int st = run_chunk(s, m, s.features, q, o, w, n, drop)) return static_cast<transcribe_status>(st);
  }
  const bool changed = s.decoded.size() != before;
  if (changed) {
    rebuild_stream_result(s, m);
    s.committed_tokens = static_cast<int32_t>(s.tokens.size());
    s.committed_words = s.committed_segments = 0;
    ++s.revision;
  }
  // Keep from the first sample the next chunk's cache frames need.
  const int64_t keep = int64_t{hp.hop_length} * (s.consumed_mel_frames + s.later_new - s.later_input) - hp.n_fft / 2;
  if (keep > s.dropped_samples) {
    const int64_t more = hp.hop_length * ((keep - s.dropped_samples) / hp.hop_length);
    if (more > 0 && static_cast<int64_t>(s.audio.size()) >= more) {
      s.audio.erase(s.audio.begin(), s.audio.begin() + more);
      s.dropped_samples += more;
    }
  }
  s.committed_us = s.consumed_mel_frames * hp.hop_length * 1000000 / hp.sample_rate;
  fill_update(s, update, changed);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  ParakeetSession* sp = parakeet_session(session);
  if (sp == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  ParakeetSession& s = *sp;
  const ParakeetModel& m = model_of(s);
  if (!m.frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const size_t before = s.decoded.size();
  if (!s.audio.empty()) {
    int bands = 0, q = 0;
    const auto start = std::chrono::steady_clock::now();
    const int fs = m.frontend->compute(s.audio.data(), s.audio.size(), s.features, bands, q, s.n_threads);
    s.frontend_us += micros_since(start);
    if (fs > 1) return static_cast<transcribe_status>(fs);
    if (fs == 0) {
      const int64_t o = s.dropped_samples / m.hparams.hop_length;
      const auto rest = static_cast<int>(o + q - s.consumed_mel_frames);
      if (rest > 0) {
        const int cache = s.first_chunk ? s.first_input - s.first_new : s.later_input - s.later_new;
        const int drop = s.first_chunk ? s.first_drop : s.later_drop;
        if (const int st = run_chunk(s, m, s.features, q, o, cache + rest, rest, drop)) {
          return static_cast<transcribe_status>(st);
        }
      }
    }
  }
  if (s.decoded.size() != before || !s.result_valid) rebuild_stream_result(s, m);
  s.committed_us = s.audio_us;
  s.committed_tokens = static_cast<int32_t>(s.tokens.size());
  s.committed_words = static_cast<int32_t>(s.words.size());
  s.committed_segments = static_cast<int32_t>(s.segments.size());
  ++s.revision;
  if (update != nullptr) {
    fill_update(s, update, s.result_valid);
    update->lag_ms = 0;
  }
  return TRANSCRIBE_STATUS_OK;
}

void stream_reset(transcribe_session* session) {
  if (session == nullptr) return;
  auto& s = *static_cast<ParakeetSession*>(session);
  s.audio.clear();
  s.fed_samples = 0;
}

void rebuild_stream_result(ParakeetSession& s, const ParakeetModel& m) {
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.raw_text.clear();
  if (s.decoded.empty()) {
    s.result_valid = false;
    s.timestamp_kind = 0;
    return;
  }
  const Tokenizer& tok = m.vocab;
  const double x = encoder_frame_ms(m.hparams);
  std::vector<int32_t> kept, all;
  for (const DecodedToken& d : s.decoded) {
    all.push_back(d.token);
    if (!s.stream_run.keep_special_tokens && is_hidden_token(tok, d.token)) continue;
    kept.push_back(d.token);
    TokenEntry e;
    e.id = d.token;
    e.text = tok.decode(&d.token, 1);
    e.confidence = d.confidence;
    e.t0_ms = std::llround(x * d.frame);
    e.t1_ms = std::llround(x * (static_cast<double>(d.frame) + d.duration));
    e.segment = 0;
    e.word = -1;
    s.tokens.push_back(std::move(e));
  }
  s.text = collapse_spaces(tok.decode(kept.data(), static_cast<int>(kept.size())));
  s.raw_text = tok.decode(all.data(), static_cast<int>(all.size()));
  s.result_valid = true;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

}  // namespace transcribe::parakeet
