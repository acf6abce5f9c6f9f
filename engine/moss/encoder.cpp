/*
 * Turns raw samples into rows of audio embeddings for the decoder. encode drives the work in two
 * stages: the encoder runs once per window and its kept frames are gathered in host memory, then
 * one adaptor graph runs over all of them. Both stages use the session's compute context and
 * scheduler in turn, so the results of one graph must be copied out before the next graph is
 * built. For each graph the order is reset, build, allocate, set the input, compute, read.
 */
#include "moss/encoder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "blocks/conformer.h"
#include "core/log.h"
#include "moss/model.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/threads.h"
#include "whisper/encoder.h"
#include "whisper/layers.h"

namespace transcribe::moss {
namespace {

constexpr int kEncoderNodes = 8192;
constexpr int kAdaptorNodes = 2048;
// Capacity of the scheduler, above that of either graph built here. The same value goes to
// ensure_scheduler and alloc_graph, so the scheduler has the same size whichever of them makes it.
constexpr int kSchedulerNodes = 16384;

using Clock = std::chrono::steady_clock;

// The thread count is set before each compute because the scheduler outlives a single run, while
// the count is read from the session.
bool compute(MossSession& s, ggml_cgraph* graph) {
  set_backend_n_threads(s.sched, s.n_threads);
  return ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
}

// Skips points the graph did not produce. It reads the tensors' data, so it must run after the
// compute and before the context is reset for the next graph.
void dump_points(std::initializer_list<std::pair<ggml_tensor*, const char*>> points) {
  for (const auto& [t, stage] : points) {
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, stage);
  }
}

}  // namespace

// The encoder turns two mel frames into one position, hence the even count: 3000 mel frames give T
// = 1500, which must not exceed max_source_positions.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, int n_mel_frames,
                                 bool encoder_use_flash) {
  EncoderGraph g;
  if (n_mel_frames <= 0 || n_mel_frames % 2 != 0) {
    log(TRANSCRIBE_LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", n_mel_frames);
    return g;
  }
  const int T = n_mel_frames / 2;
  if (T > hp.max_source_positions) {
    log(TRANSCRIBE_LOG_ERROR, "moss encoder: T_enc=%d exceeds max_source_positions=%d", T, hp.max_source_positions);
    return g;
  }
  g.mel_in = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mel_bins), "enc.mel.in");
  // The values are matched by place, and the blocks are passed by pointer.
  const whisper::EncoderWeights w{t.conv0_w,      t.conv0_b,      t.conv1_w,     t.conv1_b,     t.pos_emb,
                                  t.final_norm_w, t.final_norm_b, &t.enc_blocks, hp.enc_n_heads};
  whisper::EncoderTaps taps;
  // The front end's bands are time-major; the encoder takes one frame per column.
  ggml_tensor* frames = ggml_transpose(ctx, g.mel_in);
  g.out = g.ln_post = mark(whisper::encoder_forward(ctx, w, frames, encoder_use_flash, &taps), "enc.ln_post.out");
  ggml_set_output(g.out);
  g.pos_add = taps.embed_out;
  // front and back need a block to point at; without one both pointers stay null and the loop
  // below skips them.
  if (!taps.block_outputs.empty()) {
    g.block_first = taps.block_outputs.front();
    g.block_last = taps.block_outputs.back();
  }
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "moss encoder: ggml_new_graph_custom failed");
    return g;
  }
  // The intermediate points are listed beside the output so that they are part of the graph for
  // dumping. A node already reached through the output is not added twice.
  for (ggml_tensor* n : {g.out, g.pos_add, g.block_first, g.block_last}) {
    if (n != nullptr) ggml_build_forward_expand(g.graph, n);
  }
  return g;
}

// The merge is a pure reshape, so it needs a T_trim that divides evenly. With enc_d_model = 1024,
// a merge of 4 and T_trim = 8, the input of 8 columns of 1024 becomes 2 columns of 4096, and
// n_tokens is 2.
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, int T_trim) {
  AdaptorGraph g;
  const int m = hp.audio_merge_size;
  if (T_trim < 1 || m < 1 || T_trim % m != 0) {
    log(TRANSCRIBE_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", T_trim, m);
    return g;
  }
  g.n_tokens = T_trim / m;
  g.merge_in = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, T_trim), "enc.merge.in");
  // Each column: m consecutive frames laid end to end, the earliest first.
  ggml_tensor* x = g.merge_out =
      mark(ggml_reshape_2d(ctx, g.merge_in, int64_t{m} * hp.enc_d_model, g.n_tokens), "enc.merge.out");
  x = ggml_silu(ctx, whisper::linear(ctx, x, t.fc1_w, t.fc1_b));
  x = whisper::linear(ctx, x, t.fc2_w, t.fc2_b);
  // The layer norm takes its epsilon from the decoder's rms_norm_eps.
  x = layer_norm(ctx, x, t.norm_out_w, t.norm_out_b, hp.rms_norm_eps);
  g.out = g.adaptor_out = mark(x, "enc.adaptor.out");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, kAdaptorNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "moss adaptor: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  ggml_build_forward_expand(g.graph, g.merge_out);
  return g;
}

// Calling it again is cheap: an existing scheduler is kept.
transcribe_status ensure_scheduler(MossSession& s, const MossModel& m) {
  if (s.sched != nullptr) return TRANSCRIBE_STATUS_OK;
  s.sched = new_session_sched(s, m.weights.backends, kSchedulerNodes);
  return s.sched != nullptr ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status alloc_graph(MossSession& s, const MossModel& m, ggml_cgraph* graph) {
  return transcribe::alloc_graph(s, m.weights.backends, graph, kSchedulerNodes, "moss",
                                 "moss run: graph allocation failed \xE2\x80\x94 out of memory");
}

transcribe_status encode(MossSession& s, const MossModel& m, const float* samples, int n_samples, bool dump,
                         std::vector<float>& out, int& T_enc, int64_t& mel_us, int64_t& encode_us) {
  const HParams& hp = m.hparams;
  const int64_t W = window_samples(hp);
  // A window longer than the position table is refused before its samples are laid out: the file
  // sets its length.
  const auto window_positions = static_cast<int64_t>(m.frontend->frame_count(static_cast<size_t>(W)) / 2);
  if (window_positions > hp.max_source_positions) {
    log(TRANSCRIBE_LOG_ERROR, "moss encoder: T_enc=%lld exceeds max_source_positions=%d",
        static_cast<long long>(window_positions), hp.max_source_positions);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const auto d = static_cast<size_t>(hp.enc_d_model);
  std::vector<float> frames, window, enc;
  int T_trim = 0;
  // The last window may be short. With W = 480000 and 500000 samples there are two windows, with
  // 480000 and 20000 real samples. With no samples the loop does not run, and the T_trim check
  // after it refuses the input.
  for (int64_t start = 0; start < n_samples; start += W) {
    const bool first = start == 0;
    const int64_t real_len = std::min<int64_t>(n_samples - start, W);
    const int32_t tokens = audio_token_count(real_len, hp);
    // real_len is at least 1 here, so the count falls below 1 when the hparams give no positive
    // step, for example with a hop_length of 0.
    if (tokens < 1) {
      log(TRANSCRIBE_LOG_ERROR, "moss encode: degenerate token_len for chunk (real_len=%d)", static_cast<int>(real_len));
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The whole window is cleared each time, so a short last window is followed by zeros and not
    // by samples of the window before it.
    window.assign(static_cast<size_t>(W), 0.0f);
    std::copy_n(samples + start, real_len, window.begin());
    auto t0 = Clock::now();
    int n_mels = 0, n_frames = 0;
    if (int st = m.frontend->compute(window.data(), window.size(), s.mel, n_mels, n_frames, s.n_threads)) {
      log(TRANSCRIBE_LOG_ERROR, "moss encode: mel compute failed (%s)",
          transcribe_status_string(static_cast<transcribe_status>(st)));
      return static_cast<transcribe_status>(st);
    }
    mel_us += micros_since(t0);
    if (first && dump && dump_enabled()) {
      const int64_t shape[] = {n_mels, n_frames};
      dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel.norm");
    }
    t0 = Clock::now();
    // Drops the previous window's graph. Its output has already been copied into frames.
    if (reset_compute_context(s, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    EncoderGraph g = build_encoder_graph(s.compute_ctx, m.tensors, hp, n_frames, s.encoder_use_flash);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // The input tensor has no memory until the graph is allocated, so the mel data can be set only
    // afterwards.
    if (auto st = alloc_graph(s, m, g.graph)) return st;
    set_tensor(g.mel_in, s.mel.data());
    if (!compute(s, g.graph)) {
      log(TRANSCRIBE_LOG_ERROR, "moss encode: encoder graph compute failed");
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    encode_us += micros_since(t0);
    if (first && dump) {
      dump_points({{g.pos_add, "enc.pos_add"},
                   {g.block_first, "enc.block.0"},
                   {g.block_last, "enc.block.last"},
                   {g.ln_post, "enc.ln_post"}});
    }
    const int T_whisper = static_cast<int>(g.out->ne[1]);
    // Frames that come only from the padding are dropped, in whole tokens. With a hop of 160 and a
    // merge of 4 a token covers 1280 samples, so 20000 real samples give 16 tokens and 64 kept
    // frames.
    const int keep_cols = tokens * hp.audio_merge_size;
    // The token count is rounded up, so it is checked against what the encoder produced; the
    // insert below would otherwise read past enc.
    if (keep_cols > T_whisper) {
      log(TRANSCRIBE_LOG_ERROR, "moss encode: keep_cols=%d > T_whisper=%d", keep_cols, T_whisper);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    enc.resize(static_cast<size_t>(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, enc.data(), 0, ggml_nbytes(g.out));
    // A frame is d consecutive floats, so the first keep_cols * d floats are the earliest frames
    // of the window.
    frames.insert(frames.end(), enc.begin(), enc.begin() + static_cast<std::ptrdiff_t>(keep_cols * d));
    T_trim += keep_cols;
  }
  // Each window added a multiple of the merge, so the sum is one too; this check mainly catches
  // input that had no window at all.
  if (T_trim < 1 || T_trim % hp.audio_merge_size != 0) {
    log(TRANSCRIBE_LOG_ERROR, "moss encode: bad T_trim_total=%d", T_trim);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const auto t0 = Clock::now();
  if (reset_compute_context(s, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // One pass covers all the windows. As each window kept whole tokens, no merged token mixes
  // frames of two windows.
  AdaptorGraph g = build_adaptor_graph(s.compute_ctx, m.tensors, hp, T_trim);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc_graph(s, m, g.graph)) return st;
  set_tensor(g.merge_in, frames.data());
  if (!compute(s, g.graph)) {
    log(TRANSCRIBE_LOG_ERROR, "moss encode: adaptor graph compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  encode_us += micros_since(t0);
  if (dump) dump_points({{g.merge_out, "enc.merge"}, {g.adaptor_out, "enc.adaptor"}});
  // T_enc and out are written only here, after every step that can return an error.
  T_enc = g.n_tokens;
  // One row of dec_hidden floats per token, the shape of the adaptor's output; the byte count of
  // the read is taken from this size.
  out.resize(static_cast<size_t>(T_enc) * static_cast<size_t>(hp.dec_hidden));
  ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moss
