/*
 * Runs one offline transcription: checks the samples, computes mel features, builds and computes
 * the encoder graph on the session's scheduler, decodes its output with the model's head and turns
 * the decoded tokens into text, words and a segment. The entry point sends a request with
 * diarization to the multi-talker code if the model has a diarizer; that code calls back into
 * run_offline with one speaker's targets, or uses fill_result and reset_predictor_state for its
 * streams. Results are appended to the session, so it must be cleared before a pass.
 */
#include "parakeet/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "blocks/q8_product.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "parakeet/encoder.h"
#include "parakeet/multitalker.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/threads.h"

namespace transcribe::parakeet {
namespace {

constexpr size_t kComputeContextBytes = size_t{16} << 20;  // tensor records of a graph of kGraphNodes
constexpr int kGraphNodes = 16384;  // 24 layers with 16 blocks of queries each

bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_alpha(char c) { return ascii_lower(c) || (c >= 'A' && c <= 'Z'); }

int64_t round_ms(double v) { return static_cast<int64_t>(std::llround(v)); }

// Masking mode: a frame where the target talks keeps its features, any other is blanked; exact
// zeros become the log floor either way.
void mask_features(std::vector<float>& features, int n_mels, int n_frames, const ParakeetHParams& hp,
                   const SpeakerTargets& t) {
  const int f = hp.subsampling_factor < 1 ? 8 : hp.subsampling_factor;
  for (int b = 0; b < n_mels; ++b) {
    float* row = features.data() + static_cast<size_t>(b) * n_frames;
    for (int j = 0; j < n_frames; ++j) {
      // Mel frame 17 at a factor of 8 belongs to encoder frame 2.
      const auto k = static_cast<size_t>(j / f);
      float& v = row[j];
      if (v == 0.0f) {
        v = t.floor;
      } else if (k >= t.activity.size() || !(t.activity[k] > t.threshold)) {
        // Frames past the end of the activity are treated as silent too.
        v = 0.0f;
      }
    }
  }
}

}  // namespace

// Hides control tokens and language tags: two or three lowercase letters, a dash, then two to four
// letters, all in angle brackets. "<en-US>" and "<zh-Hant>" match, "<unk>" does not.
bool is_hidden_token(const Tokenizer& tokenizer, int id) {
  if (tokenizer.is_control(id)) return true;
  const std::string& s = tokenizer.token_text(id);
  // Seven characters is the shortest possible tag, as in "<en-US>".
  if (s.size() < 7 || s.front() != '<' || s.back() != '>') return false;
  size_t i = 1;
  size_t lang = 0;
  while (i < s.size() - 1 && ascii_lower(s[i])) ++i, ++lang;
  if (lang < 2 || lang > 3 || s[i] != '-') return false;
  ++i;
  size_t region = 0;
  while (i < s.size() - 1 && ascii_alpha(s[i])) ++i, ++region;
  // The scan must have stopped right at the closing bracket; a digit or a second dash in between
  // makes it an ordinary token.
  return region >= 2 && region <= 4 && i == s.size() - 1;
}

// Drops leading spaces, shortens runs to one and removes the trailing one, so "  a  b " becomes "a
// b". Other whitespace is left alone.
std::string collapse_spaces(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Builds the result from s.decoded. Word and token indexes are counted from zero, so the session's
// result vectors must be empty on entry.
int fill_result(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& params) {
  const Tokenizer& tok = m.vocab;
  const double x = encoder_frame_ms(m.hparams);
  std::vector<int32_t> kept_ids, all_ids;
  for (const DecodedToken& d : s.decoded) {
    // Collected before the filter, because raw_text keeps the tokens that the visible text hides.
    all_ids.push_back(d.token);
    if (!params.keep_special_tokens && is_hidden_token(tok, d.token)) continue;
    kept_ids.push_back(d.token);
    TokenEntry e;
    e.id = d.token;
    e.text = tok.decode(&d.token, 1);
    e.confidence = d.confidence;
    e.t0_ms = round_ms(x * d.frame);
    // The end is the frame after the token's last: at 80 ms per frame, frame 10 with duration 2
    // spans 800 to 960 ms.
    e.t1_ms = round_ms(x * (static_cast<double>(d.frame) + d.duration));
    e.segment = 0;
    e.word = -1;
    s.tokens.push_back(std::move(e));
  }
  // Without a visible token there is no first or last one to take the segment's times from.
  if (s.tokens.empty()) return 0;
  // Words: a piece that begins with U+2581 opens the next word.
  std::vector<int32_t> word_ids;
  // Decodes the word's ids together and drops the leading space that comes from the word marker.
  // `count` must be at least 1, since the last token supplies the end time.
  auto close_word = [&](int32_t first, int32_t count) {
    WordEntry w;
    std::string text = tok.decode(word_ids.data(), static_cast<int>(word_ids.size()));
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    w.text = std::move(text);
    w.t0_ms = s.tokens[static_cast<size_t>(first)].t0_ms;
    w.t1_ms = s.tokens[static_cast<size_t>(first + count - 1)].t1_ms;
    w.first_token = first;
    w.n_tokens = count;
    s.words.push_back(std::move(w));
    word_ids.clear();
  };
  int32_t first = 0;
  for (size_t i = 0; i < s.tokens.size(); ++i) {
    const std::string& piece = tok.token_text(s.tokens[i].id);
    // The first token opens word 0 with or without the marker; closing there would make an empty
    // word.
    if (i > 0 && piece.rfind("\xE2\x96\x81", 0) == 0) {
      close_word(first, static_cast<int32_t>(i) - first);
      first = static_cast<int32_t>(i);
    }
    // The number of words closed so far is the index of the open one, so this has to follow
    // close_word. A marked piece, an unmarked one and another marked piece get words 0, 0 and 1.
    s.tokens[i].word = static_cast<int32_t>(s.words.size());
    word_ids.push_back(s.tokens[i].id);
  }
  // No later piece closes the last word, so it is closed here.
  close_word(first, static_cast<int32_t>(s.tokens.size()) - first);

  s.text = collapse_spaces(tok.decode(kept_ids.data(), static_cast<int>(kept_ids.size())));
  s.raw_text = tok.decode(all_ids.data(), static_cast<int>(all_ids.size()));
  SegmentEntry seg;
  seg.text = s.text;
  seg.t0_ms = s.tokens.front().t0_ms;
  seg.t1_ms = s.tokens.back().t1_ms;
  seg.first_word = 0;
  seg.n_words = static_cast<int32_t>(s.words.size());
  seg.first_token = 0;
  seg.n_tokens = static_cast<int32_t>(s.tokens.size());
  s.segments.push_back(std::move(seg));

  const int32_t kind = params.timestamps == TRANSCRIBE_TIMESTAMPS_MODEL_DEFAULT ? m.caps.timestamps : params.timestamps;
  SegmentEntry& sg = s.segments.front();
  // Trimming comes last because the segment's times and text were taken from the tokens.
  if (kind == TRANSCRIBE_TIMESTAMPS_NONE || kind == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
    s.tokens.clear();
    s.words.clear();
    sg.first_word = sg.n_words = sg.first_token = sg.n_tokens = 0;
    if (kind == TRANSCRIBE_TIMESTAMPS_NONE) sg.t0_ms = sg.t1_ms = 0;
  } else if (kind == TRANSCRIBE_TIMESTAMPS_WORD) {
    s.tokens.clear();
    for (WordEntry& w : s.words) w.first_token = w.n_tokens = 0;
    sg.first_token = sg.n_tokens = 0;
  }
  s.timestamp_kind = kind;
  s.result_valid = true;
  return 0;
}

// Expects `enc` as t consecutive frames of d values. A head kind outside the three cases decodes
// nothing and still returns OK.
transcribe_status decode_encoder_output(ParakeetSession& s, const ParakeetModel& m,
                                        const transcribe_run_params& params, const float* enc, int t, int d) {
  s.decoded.clear();
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  switch (m.hparams.head_kind) {
    case kHeadTdt: status = decode_tdt(m.decoder, enc, t, d, s.n_threads, s.decoded); break;
    case kHeadRnnt: status = decode_rnnt(m.decoder, enc, t, d, s.n_threads, s.decoded); break;
    case kHeadCtc: status = decode_ctc(m.decoder, enc, t, d, s.n_threads, s.decoded); break;
    default: break;
  }
  // Taken before the status check, so a failed decode is timed as well; building the result is not
  // included.
  s.decode_us = micros_since(start);
  if (status != 0) return static_cast<transcribe_status>(status);
  fill_result(s, m, params);
  return TRANSCRIBE_STATUS_OK;
}

// Puts the predictor at the start of an utterance: zeroed state for each layer, and -1 for no
// previous token.
void reset_predictor_state(ParakeetSession& s, const ParakeetModel& m) {
  const auto layers = static_cast<size_t>(std::max(m.hparams.predictor_n_layers, 0));
  const auto width = static_cast<size_t>(std::max(m.hparams.predictor_hidden, 0));
  s.lstm.h.assign(layers, std::vector<float>(width, 0.0f));
  s.lstm.c.assign(layers, std::vector<float>(width, 0.0f));
  s.last_token = -1;
  s.frame_offset = 0;
}

void upload_frame_mask(int frames, ggml_tensor* mask, const std::vector<float>& values, float pad,
                       const std::vector<int32_t>* kept) {
  if (mask == nullptr || mask->buffer == nullptr) return;  // a mask no kernel reads (no background kernel)
  std::vector<float> v(static_cast<size_t>(std::max(frames, 0)), pad);
  const size_t n = std::min(v.size(), values.size());
  // Aligns both at the end: 5 frames with values {0.2, 0.9, 0.8} and pad 1 give {1, 1, 0.2, 0.9,
  // 0.8}. If there are more values than frames, the earliest are dropped.
  std::copy(values.end() - static_cast<std::ptrdiff_t>(n), values.end(), v.end() - static_cast<std::ptrdiff_t>(n));
  // Picks the kept frames in order, so the mask matches an encoder that sees only those; an index
  // out of range gets the pad.
  if (kept != nullptr && !kept->empty()) {
    std::vector<float> gathered(kept->size(), pad);
    for (size_t i = 0; i < kept->size(); ++i) {
      const int32_t k = (*kept)[i];
      if (k >= 0 && static_cast<size_t>(k) < v.size()) gathered[i] = v[static_cast<size_t>(k)];
    }
    v = std::move(gathered);
  }
  ggml_backend_tensor_set(mask, v.data(), 0, std::min(ggml_nbytes(mask), v.size() * sizeof(float)));
}

// Fills the session's result, timings and encoder output. `targets` is null for a plain run;
// otherwise the pass singles out one speaker, by masking the features (mode 0) or through the
// speaker kernels (mode 1).
transcribe_status run_offline(ParakeetSession& s, const ParakeetModel& m, const float* samples, int n_samples,
                              const transcribe_run_params& params, const SpeakerTargets* targets) {
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  dump_init();
  if (!m.frontend) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  const ParakeetHParams& hp = m.hparams;
  // Refuse too long input before any buffer is sized for it: attention memory grows with T^2.
  const int64_t mel_estimate = n_samples / hp.hop_length + 1;
  // Works from the sample count alone, before features exist: 16000 samples with a hop of 160 are
  // estimated at 101 mel frames.
  const int64_t enc_estimate = encoder_frames(hp, mel_estimate);
  if (enc_estimate > hp.pos_emb_max_len) {
    log(TRANSCRIBE_LOG_ERROR,
        "parakeet run: input of %lld encoder frames exceeds the model's limit of %d; split the audio "
        "(transcribe_capabilities.max_audio_ms = %lld)",
        static_cast<long long>(enc_estimate), hp.pos_emb_max_len, static_cast<long long>(m.caps.max_audio_ms));
    return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
  }
  for (int i = 0; i < n_samples; ++i) {
    if (!std::isfinite(samples[i])) {
      log(TRANSCRIBE_LOG_ERROR, "parakeet run: sample %d is not a finite number", i);
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
  }

  auto start = std::chrono::steady_clock::now();
  int n_mels = 0, n_frames = 0;
  const int fs = m.frontend->compute(samples, static_cast<size_t>(n_samples), s.features, n_mels, n_frames, 0);
  if (fs != 0) {
    const auto why = m.frontend->refusal(samples, static_cast<size_t>(n_samples));
    log(TRANSCRIBE_LOG_ERROR, "parakeet run: MelFrontend::compute failed (%s)%s%s", transcribe_status_string(static_cast<transcribe_status>(fs)),
        why ? ": " : "", why ? why->c_str() : "");
    return static_cast<transcribe_status>(fs);
  }
  s.frontend_us = micros_since(start);
  // Masks in place, which is fine across speakers because each pass computes the features anew.
  if (targets != nullptr && targets->mode == 0) mask_features(s.features, n_mels, n_frames, hp, *targets);

  // A multi-talker run makes one pass per speaker on the session's context.
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  // It pointed into the context just freed.
  s.last_output = nullptr;
  // The last field is no_alloc: the context holds only tensor records, and the scheduler provides
  // the data buffers.
  ggml_init_params ip{kComputeContextBytes, nullptr, true};
  s.compute_ctx = ggml_init(ip);
  if (s.compute_ctx == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet run: ggml_init for compute_ctx failed");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  EncoderGraphOptions options;
  std::vector<int32_t> kept;
  const auto stem_frames = static_cast<int>(encoder_frames(hp, n_frames));
  if (targets != nullptr && targets->mode == 1) {
    options.speaker_injection = 1;
    for (int32_t k : targets->kept) {
      // The caller lists the frames in ascending order, so this cuts only the tail, and positions
      // in the shortened list still match the caller's when times are mapped back.
      if (k >= 0 && k < stem_frames) kept.push_back(k);
    }
    options.kept_frames = static_cast<int32_t>(kept.size());
  }
  ParakeetEncoderGraph g = build_encoder(s.compute_ctx, m.weights, hp, n_frames, nullptr, options);
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  if (options.speaker_injection != 0 && (g.spk_mask == nullptr || g.bg_mask == nullptr)) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  if (s.sched == nullptr) {
    s.sched = new_session_sched(s, m.backends, kGraphNodes);
    if (s.sched == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "parakeet run: ggml_backend_sched_new failed");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }
  if (!graph_supported(s.sched, g.graph, "parakeet run") || !regrouped_weights_fit(g.graph, "parakeet run")) {
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  // Releases the previous graph's allocation, which a reused scheduler may still hold.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet run: ggml_backend_sched_alloc_graph failed");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  // Inputs can be written only now, since the tensors have no buffer before the graph is
  // allocated.
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
  dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  if (options.speaker_injection != 0) {
    // The pads differ: a frame without a diarizer value counts as the target talking and, below,
    // as having no background speaker.
    upload_frame_mask(stem_frames, g.spk_mask, targets->activity, 1.0f, &kept);
    upload_frame_mask(stem_frames, g.bg_mask, targets->background, 0.0f, &kept);
    if (g.kept != nullptr) ggml_backend_tensor_set(g.kept, kept.data(), 0, ggml_nbytes(g.kept));
  }
  fill_positions(hp, g.n_frames, g.n_positions, s.positions);
  ggml_backend_tensor_set(g.pos_emb, s.positions.data(), 0, ggml_nbytes(g.pos_emb));
  if (g.attn_mask != nullptr) {
    if (g.chunked_mask) {
      fill_chunked_mask(g.n_frames, hp.att_context_left, hp.att_context_right, s.attn_mask);
    } else {
      fill_window_mask(g.n_frames, hp.att_context_left, hp.att_context_right, s.attn_mask);
    }
    ggml_backend_tensor_set(g.attn_mask, s.attn_mask.data(), 0, ggml_nbytes(g.attn_mask));
  }
  set_backend_n_threads(s.sched, s.n_threads);
  start = std::chrono::steady_clock::now();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", static_cast<int>(cs));
    return compute_status(cs);
  }
  s.encode_us = micros_since(start);
  // Clears the previous pass's value in case this one ends before decoding.
  s.decode_us = 0;
  dump_tensor("enc.pre_encode.out", g.stem_out, "encoder.pre_encode");
  dump_tensor("enc.final", g.output, "encoder.final");

  // ggml's first dimension is the contiguous one, so the output is t rows of d values, the layout
  // the decoders are given.
  const auto d = static_cast<int>(g.output->ne[0]);
  const auto t = static_cast<int>(g.output->ne[1]);
  if (d < 1 || t < 1) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]", d, t);
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  s.encoder_out.resize(static_cast<size_t>(d) * t);
  ggml_backend_tensor_get(g.output, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
  s.encoder_frames = t;
  // Valid only until the next pass frees compute_ctx.
  s.last_output = g.output;
  return decode_encoder_output(s, m, params, s.encoder_out.data(), t, d);
}

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto* m = static_cast<const ParakeetModel*>(session->model);
  if (m == nullptr || m->backends.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Done after the argument checks, so a rejected call leaves the previous result in place.
  session->clear_result();
  auto& s = *static_cast<ParakeetSession*>(session);
  // A request to diarize falls back to a plain pass if the model has no diarizer.
  if (params.diarize == TRANSCRIBE_CONTROL_ON && m->diarizer) return multitalker_run(s, *m, samples, n_samples, params);
  return run_offline(s, *m, samples, n_samples, params);
}

}  // namespace transcribe::parakeet
