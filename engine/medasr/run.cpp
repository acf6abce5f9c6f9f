/*
 * Takes audio through the front end, one encoder graph and a greedy collapse on the host, for a
 * single utterance or a padded batch. Both paths share prepare, upload_inputs and write_result,
 * and run_batch falls back to run_single when an utterance cannot join the shared graph. Inputs
 * can be uploaded only after prepare has allocated the graph, and logits read only after the
 * compute has succeeded. Features and logits live in the session, so a later run overwrites them.
 */
#include "medasr/run.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "core/log.h"
#include "medasr/encoder.h"
#include "parakeet/decoder.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/threads.h"

namespace transcribe::medasr {
namespace {

constexpr size_t kComputeContextBytes = size_t{4} << 20;
constexpr int kGraphNodes = 8192;

// Band-major features (num_mels rows of n frames) frame after frame.
void to_frame_major(const std::vector<float>& bands, int mels, int frames, std::vector<float>& out) {
  out.resize(static_cast<size_t>(mels) * static_cast<size_t>(frames));
  for (int f = 0; f < frames; ++f) {
    for (int m = 0; m < mels; ++m) {
      // The value of band m at frame f moves from m * frames + f to f * mels + m. With 2 bands and
      // 3 frames, band 1 of frame 0 moves from index 3 to index 1.
      out[static_cast<size_t>(f) * mels + m] = bands[static_cast<size_t>(m) * frames + f];
    }
  }
}

// The front end's features of one utterance, frame-major; 0 or the front end's status.
int features_of(const MedAsrModel& m, const float* samples, int n, int threads, std::vector<float>& out, int& frames) {
  std::vector<float> bands;
  int mels = 0;
  if (int st = m.frontend->compute(samples, static_cast<size_t>(n), bands, mels, frames, threads)) return st;
  to_frame_major(bands, mels, frames, out);
  return 0;
}

// Only logs; the run goes on. An index of -1 stands for a single run and drops the utterance
// prefix. With 40 ms frames and max_pos_emb 1500, 1500 encoder frames pass in silence and 1501
// warn.
void warn_past_trained_range(const MedAsrHParams& hp, int64_t t_enc, int index) {
  if (t_enc <= hp.max_pos_emb) return;
  const double seconds = static_cast<double>(t_enc) * static_cast<double>(encoder_frame_ms(hp)) / 1000.0;
  const std::string who = index < 0 ? std::string() : "utterance " + std::to_string(index) + ": ";
  log(TRANSCRIBE_LOG_WARN,
      "medasr run: %saudio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was trained on; "
      "transcription may be degraded past this point. See transcribe_capabilities.max_audio_ms.",
      who.c_str(), seconds, static_cast<int>(t_enc), hp.max_pos_emb);
}

// Copies host data into tensors that alloc_run_graph has already placed. The first upload reads as
// many bytes as mel_in holds, so features must be at least that long; this is why run_batch pads
// every utterance to the longest one.
void upload_inputs(const MedAsrModel& m, const MedAsrEncoderGraph& g, const std::vector<float>& features) {
  ggml_backend_tensor_set(g.mel_in, features.data(), 0, ggml_nbytes(g.mel_in));
  std::vector<int32_t> p(static_cast<size_t>(g.positions->ne[0]));
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<int32_t>(i);
  ggml_backend_tensor_set(g.positions, p.data(), 0, ggml_nbytes(g.positions));
  // The folded batch norms are inputs of the graph, not weights in the model's buffer, so they are
  // uploaded again for every new graph. The graph's layer i takes the model's layer i.
  for (size_t i = 0; i < g.bn_scale.size(); ++i) {
    ggml_backend_tensor_set(g.bn_scale[i], m.tensors.bn_scale[i].data(), 0, ggml_nbytes(g.bn_scale[i]));
    ggml_backend_tensor_set(g.bn_shift[i], m.tensors.bn_shift[i].data(), 0, ggml_nbytes(g.bn_shift[i]));
  }
}

// The greedy collapse of `frames` frames of logits into the session's result.
void write_result(MedAsrSession& s, const MedAsrModel& m, const float* logits, int frames) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<int32_t> ids, at;
  ctc_greedy(logits, m.hparams.vocab_size, frames, m.hparams.blank_id, m.hidden_ids, ids, at);
  const int64_t frame_ms = encoder_frame_ms(m.hparams);
  s.tokens.clear();
  for (size_t i = 0; i < ids.size(); ++i) {
    TokenEntry e;
    e.id = ids[i];
    e.text = m.vocab.token_text(ids[i]);
    // A token spans just the frame on which it was emitted, however long its repeats went on. With
    // 40 ms frames, a token at frame 12 runs from 480 to 520 ms.
    e.t0_ms = frame_ms * at[i];
    e.t1_ms = e.t0_ms + frame_ms;
    e.word = -1;
    s.tokens.push_back(std::move(e));
  }
  s.raw_text = m.vocab.decode(ids.data(), static_cast<int>(ids.size()));
  // text loses one leading space at most, while raw_text keeps the decoded string as it came. The
  // empty test must come first, since front() needs a character.
  s.text = !s.raw_text.empty() && s.raw_text.front() == ' ' ? s.raw_text.substr(1) : s.raw_text;
  s.result_valid = true;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  s.decode_us = micros_since(start);
}

// Builds and allocates the graph; 0, 1 for input too short for one encoder frame, 4, 7 or 8.
transcribe_status prepare(MedAsrSession& s, const MedAsrModel& m, int mel_frames, int batch, bool masks,
                          MedAsrEncoderGraph& g) {
  // Tested before the context is renewed, because an input this short leaves the encoder no time
  // axis to build on.
  if (encoder_frames(m.hparams, mel_frames) < 1) {
    log(TRANSCRIBE_LOG_ERROR, "medasr run: %d mel frames are too few for one encoder frame (sub_kernel %d)", mel_frames,
        m.hparams.sub_kernel);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  // last_output points at a tensor of an earlier run's graph, so it is cleared before the
  // session's context is set up anew.
  s.last_output = nullptr;
  if (auto st = new_run_context(s, kComputeContextBytes, "medasr")) return st;
  g = build_encoder(s.compute_ctx, m.tensors, m.hparams, mel_frames, batch, masks);
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  return alloc_run_graph(s, m.weights.backends, g.graph, kGraphNodes, "medasr");
}

void dump_intermediates(const MedAsrEncoderGraph& g) {
  for (ggml_tensor* t : {g.stem_dense0, g.stem_conv0, g.stem_conv1, g.subsampling_out, g.block0_post_ff1,
                         g.block0_post_attn, g.block0_post_conv, g.block0_post_ff2, g.normalised, g.logits_raw,
                         g.logits}) {
    dump_tensor(ggml_get_name(t), t, "encoder");
  }
  for (ggml_tensor* t : g.block_outputs) dump_tensor(ggml_get_name(t), t, "encoder.block");
}

transcribe_status run_single(MedAsrSession& s, const MedAsrModel& m, const float* samples, int n_samples) {
  // An abort requested beforehand ends the run before any features are computed.
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  dump_init();
  const MedAsrHParams& hp = m.hparams;
  auto start = std::chrono::steady_clock::now();
  int frames = 0;
  if (int st = features_of(m, samples, n_samples, s.n_threads, s.features, frames)) {
    return static_cast<transcribe_status>(st);
  }
  s.frontend_us = micros_since(start);
  if (frames < 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  warn_past_trained_range(hp, encoder_frames(hp, frames), -1);
  MedAsrEncoderGraph g;
  if (auto st = prepare(s, m, frames, 1, false, g)) return st;
  upload_inputs(m, g, s.features);
  set_backend_n_threads(s.sched, s.n_threads);
  start = std::chrono::steady_clock::now();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "medasr: graph_compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  s.encode_us = micros_since(start);
  dump_intermediates(g);
  if (dump_enabled()) {
    s.normalised.resize(ggml_nelements(g.normalised));
    ggml_backend_tensor_get(g.normalised, s.normalised.data(), 0, ggml_nbytes(g.normalised));
    // ggml lists the innermost dimension first, so the sizes are swapped to give the dump frames
    // by hidden.
    const int64_t shape[] = {g.normalised->ne[1], g.normalised->ne[0]};
    dump_host_f32("dec.enc_out", s.normalised.data(), static_cast<int64_t>(s.normalised.size()), shape, 2, "decoder");
  }
  s.last_output = g.logits_raw;
  const auto v = static_cast<int>(g.logits_raw->ne[0]), t_enc = static_cast<int>(g.logits_raw->ne[1]);
  // The collapse steps through the logits in rows of vocab_size, so a graph with another row width
  // must be refused before they are copied out.
  if (v != hp.vocab_size || t_enc < 1) {
    log(TRANSCRIBE_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", v, t_enc);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  s.logits.resize(static_cast<size_t>(v) * static_cast<size_t>(t_enc));
  ggml_backend_tensor_get(g.logits_raw, s.logits.data(), 0, s.logits.size() * sizeof(float));
  write_result(s, m, s.logits.data(), t_enc);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// With blank 0 and id 2 hidden, the choices 5 5 0 5 2 5 give the ids 5, 5, 5 at frames 0, 3 and 5.
// The repeat at frame 1 is dropped, the blank at frame 2 lets the next 5 through, and the hidden 2
// is not emitted but still separates its neighbours.
void ctc_greedy(const float* logits, int v, int frames, int blank, const std::vector<bool>& hidden,
                std::vector<int32_t>& ids, std::vector<int32_t>& frame_index) {
  ids.clear();
  frame_index.clear();
  int previous = -1;
  for (int t = 0; t < frames; ++t) {
    const int k = parakeet::argmax(logits + static_cast<size_t>(t) * v, v);
    if (k == blank) {
      previous = -1;
      continue;
    }
    // An id beyond the end of hidden counts as visible; the size test keeps the lookup in range.
    const bool is_hidden = static_cast<size_t>(k) < hidden.size() && hidden[static_cast<size_t>(k)];
    if (k != previous && !is_hidden) {
      ids.push_back(k);
      frame_index.push_back(t);
    }
    previous = k;
  }
}

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& /*params*/) {
  if (session == nullptr || samples == nullptr || n_samples <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // The casts here and below are unchecked, so the session and its model must be the ones this
  // family's session_init and load created.
  auto* m = static_cast<const MedAsrModel*>(session->model);
  if (m == nullptr || m->weights.backends.backends.empty() || !m->frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  session->clear_result();
  return run_single(*static_cast<MedAsrSession*>(session), *m, samples, n_samples);
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& /*params*/) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances <= 0) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  auto* m = static_cast<const MedAsrModel*>(session->model);
  if (m == nullptr || m->weights.backends.backends.empty() || !m->frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<MedAsrSession*>(session);
  const MedAsrHParams& hp = m->hparams;
  s.batch_results.clear();
  dump_init();

  const auto n = static_cast<size_t>(n_utterances);
  std::vector<std::vector<float>> features(n);
  std::vector<int> frames(n, 0);
  auto start = std::chrono::steady_clock::now();
  // The threads are spent across utterances, so each front-end pass gets just one. A worker writes
  // only the slots of its own utterance in features and frames, which is why no lock is needed.
  const bool all_ok = parallel_for(n_utterances, s.n_threads, [&](int i) {
    const auto u = static_cast<size_t>(i);
    if (samples[u] == nullptr || n_samples[u] <= 0) return false;
    return features_of(*m, samples[u], n_samples[u], 1, features[u], frames[u]) == 0 && frames[u] >= 1 &&
           encoder_frames(hp, frames[u]) >= 1;
  });
  const int64_t frontend_us = micros_since(start);
  // One utterance with null or empty samples, a front-end failure or too few frames for an encoder
  // frame is enough to give up the shared graph; the batch then goes through run_single, one
  // utterance at a time.
  if (!all_ok) {
    return run_one_by_one(s, samples, n_samples, n_utterances,
                          [&](const float* x, int count) { return run_single(s, *m, x, count); });
  }

  const int t_max = *std::max_element(frames.begin(), frames.end());
  // Utterances of equal length have no padding to hide, so the graph is then built without masks.
  const bool masks = std::any_of(frames.begin(), frames.end(), [&](int f) { return f < t_max; });
  const size_t block = static_cast<size_t>(t_max) * static_cast<size_t>(hp.num_mels);
  // Zeros fill the tail of each shorter utterance. With 128 bands and lengths of 100 and 80
  // frames, a block is 12800 floats; the second utterance copies 10240 of them and leaves 2560
  // zeros.
  s.features.assign(block * n, 0.0f);
  for (size_t u = 0; u < n; ++u) std::copy(features[u].begin(), features[u].end(), s.features.begin() + u * block);
  MedAsrEncoderGraph g;
  if (auto st = prepare(s, *m, t_max, n_utterances, masks, g)) return st;
  upload_inputs(*m, g, s.features);
  const auto t_enc = static_cast<int>(g.logits_raw->ne[1]), v = static_cast<int>(g.logits_raw->ne[0]);
  std::vector<int> valid(n);
  for (size_t u = 0; u < n; ++u) {
    // The encoder length of the utterance without its padding; the masks, the dump and the
    // collapse all use it.
    valid[u] = static_cast<int>(encoder_frames(hp, frames[u]));
    warn_past_trained_range(hp, valid[u], static_cast<int>(u));
  }
  if (masks) {
    upload_batch_attn_bias(g.attn_pad_mask, valid, t_enc, n_utterances);
    upload_batch_valid_mask(g.conv_pad_mask, valid, t_enc, n_utterances);
  }
  set_backend_n_threads(s.sched, s.n_threads);
  start = std::chrono::steady_clock::now();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "medasr run_batch: graph_compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const int64_t encode_us = micros_since(start);
  if (dump_enabled()) {
    s.normalised.resize(ggml_nelements(g.normalised));
    ggml_backend_tensor_get(g.normalised, s.normalised.data(), 0, ggml_nbytes(g.normalised));
    const auto h = static_cast<size_t>(hp.hidden);
    for (size_t u = 0; u < n; ++u) {
      const std::string name = "dec.enc_out.b" + std::to_string(u);
      const int64_t shape[] = {valid[u], hp.hidden};
      // Utterances lie t_enc frames apart, padding included, but only the valid frames of each are
      // dumped.
      dump_host_f32(name.c_str(), s.normalised.data() + u * h * t_enc, valid[u] * int64_t{hp.hidden}, shape, 2,
                    "decoder");
    }
  }
  s.last_output = g.logits_raw;
  if (v != hp.vocab_size || t_enc < 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  s.logits.resize(static_cast<size_t>(v) * static_cast<size_t>(t_enc) * n);
  ggml_backend_tensor_get(g.logits_raw, s.logits.data(), 0, s.logits.size() * sizeof(float));
  return collect_batch_results(s, n_utterances, s.logits.data(), int64_t{v} * t_enc, encode_us, frontend_us,
                               [&](int i, const float* logits) {
                                 // Stopping at the utterance's own length keeps frames made from
                                 // padding from turning into tokens, and the minimum keeps the
                                 // read inside its slice of t_enc frames.
                                 write_result(s, *m, logits, std::min(valid[static_cast<size_t>(i)], t_enc));
                                 return TRANSCRIBE_STATUS_OK;
                               });
}

}  // namespace transcribe::medasr
