/*
 * Diarizes a whole sample buffer into speaker segments. run checks the optional extension record,
 * computes mel features into the session, streams them through the speaker cache and turns the
 * collected probabilities into segments. The session holds the feature buffer, the stream state
 * and the scheduler, which is created on first use and kept for later runs. When dumps ask for it,
 * the same features first go through one unchunked graph for comparison.
 */
#include "sortformer/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "core/records.h"
#include "parakeet/encoder.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/env.h"
#include "runtime/threads.h"
#include "sortformer/model.h"
#include "sortformer/network.h"

namespace transcribe::sortformer {
namespace {

constexpr int kGraphNodes = 8192;
constexpr size_t kOfflineContextBytes = size_t{16} << 20;

// The debug check of the whole input without chunks: the encoder graph over every feature frame,
// then the head, with the intermediates dumped. 0 or 4.
int offline_check(SortformerSession& s, const SortformerModel& m, int n_frames) {
  const Diarizer& dz = m.diarizer;
  ggml_context* ctx = ggml_init({kOfflineContextBytes, nullptr, true});
  if (ctx == nullptr) return 4;
  int status = 4;
  const parakeet::ParakeetEncoderGraph g = parakeet::build_encoder(ctx, dz.encoder_weights, dz.encoder, n_frames);
  ggml_tensor *projected = nullptr, *transformed = nullptr;
  ggml_tensor* probs = g.output != nullptr ? speaker_head(ctx, dz, g.output, &projected, &transformed) : nullptr;
  if (probs != nullptr && g.graph != nullptr) {
    // Marked as outputs so that the allocator does not reuse their memory before the dumps below
    // read them.
    for (ggml_tensor* t : {projected, transformed, probs}) ggml_set_output(t);
    ggml_build_forward_expand(g.graph, probs);
    if (s.sched == nullptr) s.sched = new_session_sched(s, m.weights.backends, kGraphNodes);
    if (s.sched != nullptr && graph_supported(s.sched, g.graph, "sortformer offline forward")) {
      ggml_backend_sched_reset(s.sched);
      if (ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        // Inputs are written only after the allocation, since the context is created without
        // tensor data and they have no memory before it.
        ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
        std::vector<float> positions;
        parakeet::fill_relative_positions(dz.encoder.d_model, g.n_frames - 1, g.n_positions, positions);
        ggml_backend_tensor_set(g.pos_emb, positions.data(), 0, ggml_nbytes(g.pos_emb));
        set_backend_n_threads(s.sched, s.n_threads);
        if (ggml_backend_sched_graph_compute(s.sched, g.graph) == GGML_STATUS_SUCCESS) {
          dump_tensor("enc.mel.in", g.mel_in, "frontend");
          dump_tensor("enc.final", g.output, "encoder");
          dump_tensor("diar.encoder_proj", projected, "encoder");
          dump_tensor("diar.transformer", transformed, "encoder");
          dump_tensor("diar.offline.probs", probs, "encoder");
          status = 0;
        } else {
          log(TRANSCRIBE_LOG_ERROR, "sortformer offline forward: graph_compute failed");
        }
      }
    }
  }
  ggml_free(ctx);
  return status;
}

}  // namespace

void speaker_segments_from_probs(transcribe_session& session, const float* probs, int n_frames, int n_speakers,
                                 double frame_ms, float threshold) {
  if (n_speakers < 1 || n_frames < 0) return;
  for (int spk = 0; spk < n_speakers; ++spk) {
    int open = -1;
    // The loop runs one step past the last frame, where active is false, so a segment still open
    // at the end is closed. With 80 ms frames, activity in frames 3 to 5 opens at t = 3, closes at
    // t = 6 and gives 240 to 480 ms.
    for (int t = 0; t <= n_frames; ++t) {
      const bool active = t < n_frames && probs[static_cast<size_t>(t) * n_speakers + spk] > threshold;
      if (active && open < 0) open = t;
      if (!active && open >= 0) {
        SpeakerSegmentEntry e;
        e.t0_ms = std::llround(frame_ms * open);
        e.t1_ms = std::llround(frame_ms * t);
        e.speaker = spk + 1;
        // NaN marks that no confidence is computed for the segment.
        e.confidence = std::numeric_limits<float>::quiet_NaN();
        session.speaker_segments.push_back(e);
        open = -1;
      }
    }
  }
}

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params) {
  auto& s = *static_cast<SortformerSession*>(session);
  const auto& m = *static_cast<const SortformerModel*>(s.model);
  // An abort or a bad extension record returns before clear_result, so the session's earlier
  // result is not touched in those cases.
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  int32_t preset = 0;
  if (params.ext != nullptr) {
    if (const transcribe_status st = transcribe_ext_check(params.ext, make_tag("SFST"), 24)) return st;
    // The preset is read at byte 16 of the record; stream.cpp asserts that offset and the 24-byte
    // size at compile time. Without a record the preset stays 0, which keeps the model's own
    // stream settings.
    std::memcpy(&preset, static_cast<const char*>(params.ext) + 16, sizeof preset);
  }
  s.clear_result();
  dump_init();
  if (!m.frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const Diarizer& dz = m.diarizer;
  int n_mels = 0, n_frames = 0;
  if (int fs = m.frontend->compute(samples, static_cast<size_t>(n_samples), s.features, n_mels, n_frames, 0)) {
    return static_cast<transcribe_status>(fs);
  }
  if (dump_enabled() && env_string("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP")) {
    if (offline_check(s, m, n_frames) != 0) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const SortformerStreamConfig config = stream_config(dz.hparams, preset);
  if (s.sched == nullptr) s.sched = new_session_sched(s, m.weights.backends, kGraphNodes);
  if (s.sched == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const auto start = std::chrono::steady_clock::now();
  // The stream returns plain integers that are cast to the public status, so its codes must keep
  // matching that enum.
  if (int st = stream_diarize(s.state, dz, s.sched, s.n_threads, config, s.features.data(), n_mels, n_frames, s)) {
    return static_cast<transcribe_status>(st);
  }
  s.encode_us = micros_since(start);
  const int speakers = dz.hparams.max_speakers, sf = dz.hparams.subsampling_factor;
  // Rounds the frame count up and never reads past the rows the stream has stored: 1001 feature
  // frames at a factor of 8 allow at most 126 output frames.
  const int n = std::min((n_frames + sf - 1) / sf, s.state.cache.output_frames(speakers));
  const float* probs = s.state.cache.output_preds.data();
  const int64_t shape[] = {n, speakers};
  dump_host_f32("diar.probs", probs, int64_t{n} * speakers, shape, 2, "diarize");
  speaker_segments_from_probs(s, probs, n, speakers, frame_ms(dz.hparams), 0.5f);
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  // Set last, so no failing return above marks the result as valid.
  s.result_valid = true;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::sortformer
