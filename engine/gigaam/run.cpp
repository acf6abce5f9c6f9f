/*
 * Turns audio samples into text and token times, for one utterance or for a batch in a single
 * encoder graph. Both paths compute log-mel features on the host, build and allocate a fresh
 * graph, upload its inputs, compute it, copy the encoded rows back and pass them to decode, which
 * writes the session's result. A batch is padded to its longest utterance, with masks only where
 * lengths differ, and falls back to single runs when the features of an utterance cannot be
 * computed. Feature, encoder and token buffers live in the session and are overwritten by the next
 * run, so a session serves one run at a time.
 */
#include "gigaam/run.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "core/log.h"
#include "gigaam/encoder.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/threads.h"

namespace transcribe::gigaam {
namespace {

constexpr size_t kComputeContextBytes = 0x400000;
constexpr int kGraphNodes = 8192;
constexpr int64_t kTrainedWindowMs = 25000;

// Only warns; the audio is still transcribed in full. The length is compared in whole
// milliseconds, rounded down: at 16000 Hz, 400000 samples give exactly 25000 ms and pass, while
// 400016 give 25001 and warn. A negative index leaves the utterance number out of the message.
void warn_long_audio(const GigaamHParams& hp, int64_t n_samples, int index) {
  if (hp.sample_rate <= 0 || n_samples * 1000 / hp.sample_rate <= kTrainedWindowMs) return;
  const double seconds = static_cast<double>(n_samples) / hp.sample_rate;
  const int limit = static_cast<int>(kTrainedWindowMs / 1000);
  const std::string who = index < 0 ? std::string() : "utterance " + std::to_string(index) + ": ";
  log(TRANSCRIBE_LOG_WARN,
      "gigaam run: %saudio is %.1f s, beyond the ~%d s window this model was trained on; transcription may be "
      "degraded. Split long audio into <=%d s segments. See transcribe_capabilities.max_audio_ms.",
      who.c_str(), seconds, limit, limit);
}

// Writes 0, 1, 2, ... as 32-bit integers, one for each entry of the tensor. A graph without a
// position input passes null and is left alone.
void fill_positions(ggml_tensor* positions) {
  if (positions == nullptr) return;
  std::vector<int32_t> p(static_cast<size_t>(positions->ne[0]));
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<int32_t>(i);
  ggml_backend_tensor_set(positions, p.data(), 0, ggml_nbytes(positions));
}

// Expects arguments already checked by its caller. An abort request is looked at once, before the
// features are computed.
transcribe_status run_single(GigaamSession& s, const GigaamModel& m, const float* samples, int n_samples) {
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  dump_init();
  const GigaamHParams& hp = m.hparams;
  warn_long_audio(hp, n_samples, -1);
  auto start = std::chrono::steady_clock::now();
  int frames = 0;
  if (int st = compute_log_mel(m.host_frontend, samples, n_samples, s.features, frames, s.n_threads)) {
    return static_cast<transcribe_status>(st);
  }
  s.frontend_us = micros_since(start);
  const int64_t shape[] = {hp.num_mels, frames};
  dump_host_f32("frontend.mel.out", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2, "frontend");
  if (frames < 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

  // last_output points into the graph of the previous run, so it is dropped before that run's
  // context is replaced; a failure below then leaves null, not a stale tensor.
  s.last_output = nullptr;
  if (auto st = new_run_context(s, kComputeContextBytes, "gigaam")) return st;
  GigaamEncoderGraph g = build_encoder(s.compute_ctx, m.tensors, hp, frames, m.backend_name.c_str(), 1, false);
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // Input tensors have no memory until the graph is allocated, so the uploads must come after this
  // call.
  if (auto st = alloc_run_graph(s, m.weights.backends, g.graph, kGraphNodes, "gigaam")) return st;
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
  if (g.positions != nullptr) fill_positions(g.positions);
  set_backend_n_threads(s.sched, s.n_threads);
  // The clock restarts after the uploads, so encode_us covers the graph computation alone.
  start = std::chrono::steady_clock::now();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "gigaam: graph_compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  s.encode_us = micros_since(start);
  dump_tensor("enc.subsample.out", g.subsample_out, "encoder.subsample");
  dump_tensor("enc.block.0.after_attn", g.block0_after_attn, "encoder.block0");
  dump_tensor("enc.block.0.after_conv", g.block0_after_conv, "encoder.block0");
  for (ggml_tensor* b : g.block_outputs) dump_tensor(ggml_get_name(b), b, "encoder.block");
  dump_tensor("enc.out", g.output, "encoder.out");
  s.last_output = g.output;
  if (g.encoded == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "gigaam: rnnt.encoded missing");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // ne[0] is the row width and ne[1] the number of frames, so the copied floats lie frame after
  // frame, as decode expects them.
  const auto d = static_cast<int>(g.encoded->ne[0]), t = static_cast<int>(g.encoded->ne[1]);
  s.encoder_out.resize(static_cast<size_t>(d) * static_cast<size_t>(t));
  ggml_backend_tensor_get(g.encoded, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
  if (hp.head_kind == kHeadRnnt) {
    const int64_t enc_shape[] = {t, d};
    dump_host_f32("rnnt.encoded", s.encoder_out.data(), static_cast<int64_t>(s.encoder_out.size()), enc_shape, 2,
                  "encoder.out");
  }
  return decode(s, m, s.encoder_out.data(), t, d, -1);
}

}  // namespace

// Both formulas round up, for lengths of at least 1: 101 mel frames give 51 valid entries at stage
// 1 and 26 at stage 2, and 100 give 50 and 25. The row length is read from ne[0] of the mask and
// the number of utterances from ne[2]. A null mask means the graph does not use one.
void upload_stage_mask(ggml_tensor* mask, const std::vector<int>& mel_frames, int stage) {
  if (mask == nullptr) return;
  std::vector<int> valid;
  valid.reserve(mel_frames.size());
  for (int f : mel_frames) valid.push_back(stage == 1 ? (f - 1) / 2 + 1 : (f - 1) / 4 + 1);
  upload_batch_valid_mask(mask, valid, static_cast<int>(mask->ne[0]), static_cast<int>(mask->ne[2]));
}

// Picks the greedy search by head kind, then turns its tokens into timed entries and joined text.
// Only the first `t` rows are read, which is how a batch keeps padding out of the transcript.
transcribe_status decode(GigaamSession& s, const GigaamModel& m, const float* enc, int t, int d, int index) {
  if (dump_enabled()) {
    const std::string name = index < 0 ? "dec.enc_out" : "dec.enc_out.b" + std::to_string(index);
    const int64_t shape[] = {t, d};
    dump_host_f32(name.c_str(), enc, static_cast<int64_t>(t) * d, shape, 2, "decoder.input");
  }
  const auto start = std::chrono::steady_clock::now();
  s.decoded.clear();
  const int status = m.hparams.head_kind == kHeadCtc
                         ? parakeet::decode_ctc(m.host_decoder, enc, t, d, s.n_threads, s.decoded)
                         : parakeet::decode_rnnt(m.host_decoder, enc, t, d, s.n_threads, s.decoded);
  if (status != 0) return static_cast<transcribe_status>(status);
  const Tokenizer& tok = m.vocab;
  std::vector<int32_t> ids;
  s.tokens.clear();
  for (const parakeet::DecodedToken& dt : s.decoded) {
    ids.push_back(dt.token);
    TokenEntry e;
    e.id = dt.token;
    e.text = tok.token_text(dt.token);
    e.t0_ms = frame_start_ms(m.hparams, dt.frame);
    // A token lasts one encoder frame: one emitted at frame 7 runs from the start of frame 7 to
    // the start of frame 8. The frame is widened to 64 bits before the addition.
    e.t1_ms = frame_start_ms(m.hparams, int64_t{dt.frame} + 1);
    e.word = -1;
    s.tokens.push_back(std::move(e));
  }
  s.raw_text = tok.decode(ids.data(), static_cast<int>(ids.size()));
  // Drops a single leading space, so " hello" becomes "hello"; raw_text keeps the text as the
  // tokenizer joined it.
  s.text = !s.raw_text.empty() && s.raw_text.front() == ' ' ? s.raw_text.substr(1) : s.raw_text;
  s.result_valid = true;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  s.decode_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& /*params*/) {
  if (session == nullptr || samples == nullptr || n_samples <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto* m = static_cast<const GigaamModel*>(session->model);
  if (m == nullptr || m->weights.backends.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Cleared only once the arguments are accepted, so a rejected call leaves the previous result in
  // place.
  session->clear_result();
  return run_single(*static_cast<GigaamSession*>(session), *m, samples, n_samples);
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& /*params*/) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances <= 0) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  auto* m = static_cast<const GigaamModel*>(session->model);
  if (m == nullptr || m->weights.backends.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<GigaamSession*>(session);
  const GigaamHParams& hp = m->hparams;
  s.batch_results.clear();
  dump_init();

  // Threads are shared out between utterances first, then inside each one. With 8 threads, 3
  // utterances get 3 workers of 2 threads each, and 16 utterances get 8 workers of 1 thread. Both
  // counts stay at 1 or more.
  const int threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  const int workers = std::max(1, std::min(threads, n_utterances));
  const int per_item = std::max(1, threads / workers);
  const auto n = static_cast<size_t>(n_utterances);
  std::vector<std::vector<float>> features(n);
  std::vector<int> frames(n, 0);
  auto start = std::chrono::steady_clock::now();
  // Each worker writes only the slots of its own utterance in vectors sized beforehand, so no lock
  // is needed. A null or empty utterance, or one without a single frame, counts as a failure.
  const bool all_ok = parallel_for(n_utterances, workers, [&](int i) {
    const auto u = static_cast<size_t>(i);
    if (samples[u] == nullptr || n_samples[u] <= 0) return false;
    return compute_log_mel(m->host_frontend, samples[u], n_samples[u], features[u], frames[u], per_item) == 0 &&
           frames[u] >= 1;
  });
  const int64_t frontend_us = micros_since(start);

  // The features computed so far are not reused here; run_single computes them again for each
  // utterance.
  if (!all_ok) {
    // One at a time, so that the usable utterances still get their results.
    return run_one_by_one(s, samples, n_samples, n_utterances,
                          [&](const float* x, int count) { return run_single(s, *m, x, count); });
  }

  // Done after the fallback is ruled out, since run_single gives its own warning and the message
  // would otherwise appear twice.
  for (size_t u = 0; u < n; ++u) warn_long_audio(hp, n_samples[u], static_cast<int>(u));
  const int t_max = *std::max_element(frames.begin(), frames.end());
  // With equal lengths nothing is padded, so the graph is built without masks and every row counts
  // as valid.
  const bool masks = std::any_of(frames.begin(), frames.end(), [&](int f) { return f < t_max; });
  std::vector<const float*> ptrs;
  for (const auto& f : features) ptrs.push_back(f.data());
  pack_batch_features(s.features, ptrs, frames, hp.num_mels, t_max);

  s.last_output = nullptr;
  if (auto st = new_run_context(s, kComputeContextBytes, "gigaam")) return st;
  GigaamEncoderGraph g =
      build_encoder(s.compute_ctx, m->tensors, hp, t_max, m->backend_name.c_str(), n_utterances, masks);
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr || g.encoded == nullptr) {
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (auto st = alloc_run_graph(s, m->weights.backends, g.graph, kGraphNodes, "gigaam")) return st;
  const auto d = static_cast<int>(g.encoded->ne[0]), t_enc = static_cast<int>(g.encoded->ne[1]);
  std::vector<int> valid(n, t_enc);
  if (masks) {
    // The same rounding up as stage 2 of the stage masks, capped at the rows the graph really
    // yields: 98 mel frames give 97 / 4 + 1 = 25 rows. Each frame count is at least 1 here, so the
    // subtraction cannot go below zero.
    for (size_t u = 0; u < n; ++u) valid[u] = std::min((frames[u] - 1) / 4 + 1, t_enc);
    upload_batch_attn_bias(g.attn_pad_mask, valid, t_enc, n_utterances);
    upload_batch_valid_mask(g.conv_pad_mask, valid, t_enc, n_utterances);
    upload_stage_mask(g.stage1_mask, frames, 1);
    upload_stage_mask(g.stage2_mask, frames, 2);
  }
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
  fill_positions(g.positions);
  set_backend_n_threads(s.sched, s.n_threads);
  start = std::chrono::steady_clock::now();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "gigaam run_batch: graph_compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const int64_t encode_us = micros_since(start);
  s.last_output = g.output;
  s.encoder_out.resize(static_cast<size_t>(d) * static_cast<size_t>(t_enc) * n);
  ggml_backend_tensor_get(g.encoded, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
  // Utterances lie d * t_enc floats apart, whatever their real length; decode then gets only the
  // valid rows of its own stretch.
  return collect_batch_results(s, n_utterances, s.encoder_out.data(), int64_t{d} * t_enc, encode_us, frontend_us,
                               [&](int i, const float* enc) {
                                 return decode(s, *m, enc, valid[static_cast<size_t>(i)], d, i);
                               });
}

}  // namespace transcribe::gigaam
