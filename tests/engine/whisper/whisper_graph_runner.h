/*
 * Runs the encoder, the cross-attention cache fill, whole prompts and single decoder steps, one
 * graph at a time, and hands results back as plain float vectors. Each run takes the same path: a
 * builder lays out the graph, compute() allocates it, a callback writes the inputs, and the output
 * is copied to host memory. The encoder output and the caches stay in the session between calls,
 * so prepare_decoder() has to come before prompt() or step(). A step also reads the cache rows
 * that the prompt and earlier steps filled. Callers check ok() first, because a failed load leaves
 * no session to work on.
 */
#pragma once
// Loads the test models and computes the Whisper graphs on them the way a run does: graph metadata
// in the session's compute context, allocated and computed by a scheduler over the model's backends.
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "runtime/backends.h"
#include "runtime/threads.h"
#include "tests/support/fixtures.h"
#include "transcribe.h"
#include "whisper/decoder.h"
#include "whisper/encoder.h"
#include "whisper/model.h"

namespace whisper_test {

inline std::string model_path(const std::string& name) {
  return vorsaline::testing::fixture_path("engine/whisper/" + name).string();
}

inline std::vector<float> read_f32(const std::string& path) {
  // Opening at the end lets tellg() give the file size in bytes. The division turns that into a
  // count of floats, so up to three trailing bytes are dropped, and the read starts again from
  // offset 0.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::vector<float> v(static_cast<size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

// max |a − b| over max |b|.
inline double relative_error(const std::vector<float>& a, const std::vector<float>& b) {
  // Infinity fails any finite tolerance, so a run that returned an empty vector after an error
  // can't pass as a close match.
  if (a.size() != b.size() || b.empty()) return INFINITY;
  double diff = 0, scale = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = std::max(diff, std::fabs(static_cast<double>(a[i]) - b[i]));
    scale = std::max(scale, std::fabs(static_cast<double>(b[i])));
  }
  // The scale is the largest reference value, not the element's own: a = {1, 2.5} against b = {1,
  // 2} gives 0.5 / 2 = 0.25.
  return diff / scale;
}

class Runner {
 public:
  explicit Runner(const std::string& file, int n_threads = 2) {
    // Each failure returns early and leaves sched_ null, which is what ok() tests. The scheduler
    // is created last, so a non-null one means the model and session exist too.
    if (transcribe_model_load_file(model_path(file).c_str(), nullptr, &model_) != TRANSCRIBE_STATUS_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n_threads;
    transcribe_session* s = nullptr;
    if (transcribe_session_init(model_, &sp, &s) != TRANSCRIBE_STATUS_OK) return;
    session_ = static_cast<transcribe::whisper::WhisperSession*>(s);
    auto& backends = m().backends.backends;
    sched_ = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, false);
  }
  ~Runner() {
    // Teardown runs in reverse order of creation: the scheduler works on the model's backends and
    // the session was made from the model, so the model goes last. The null checks cover a
    // constructor that stopped early.
    if (sched_ != nullptr) ggml_backend_sched_free(sched_);
    if (session_ != nullptr) transcribe_session_free(session_);
    if (model_ != nullptr) transcribe_model_free(model_);
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  bool ok() const { return sched_ != nullptr; }
  transcribe::whisper::WhisperModel& m() const { return *static_cast<transcribe::whisper::WhisperModel*>(model_); }
  transcribe::whisper::WhisperSession& s() const { return *session_; }
  ggml_context* fresh_ctx() {
    EXPECT_TRUE(transcribe::whisper::ensure_compute_ctx(*session_, 16u << 20));
    return session_->compute_ctx;
  }

  // Allocates the graph, lets `upload` fill its inputs, computes it.
  template <typename Upload>
  bool compute(ggml_cgraph* graph, Upload upload) {
    // The scheduler is reused for every graph, so the previous allocation has to be cleared first.
    // Inputs are written after allocation because their tensors have no backend memory before it.
    ggml_backend_sched_reset(sched_);
    if (graph == nullptr || !ggml_backend_sched_alloc_graph(sched_, graph)) return false;
    upload();
    transcribe::set_backend_n_threads(sched_, session_->n_threads);
    return ggml_backend_sched_graph_compute(sched_, graph) == GGML_STATUS_SUCCESS;
  }

  std::vector<float> encode(const std::vector<float>& mel, bool flash) {
    const auto& hp = m().hp;
    // The frame count follows from the data size: 240000 values with 80 mel bins make 3000 frames.
    const int T_mel = static_cast<int>(mel.size()) / hp.num_mel_bins;
    auto g = transcribe::whisper::build_encoder_graph(fresh_ctx(), m().tensors, hp, T_mel, flash);
    if (!compute(g.graph, [&] { ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in)); })) return {};
    std::vector<float> out(ggml_nelements(g.out));
    ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
    return out;
  }

  // Encoder output into the session's device copy and the caches for n_ctx positions.
  bool prepare_decoder(const std::vector<float>& enc, int n_ctx, int kv_type) {
    const int D = m().hp.dec_d_model;
    const int T_enc = static_cast<int>(enc.size()) / D;
    if (!transcribe::whisper::enc_out_init(s().enc_out, m().backend, D, T_enc)) return false;
    // The encoder output must be on the device before the cross-attention graph runs. That graph
    // reads this tensor directly, which is why compute() below gets an empty upload callback.
    ggml_backend_tensor_set(s().enc_out.tensor, enc.data(), 0, enc.size() * sizeof(float));
    if (!transcribe::whisper::kv_cache_init(s().kv, m().backend, n_ctx, T_enc, D, m().hp.dec_n_layers, kv_type)) {
      return false;
    }
    auto g = transcribe::whisper::build_cross_kv_graph(fresh_ctx(), m().tensors, m().hp, s().kv, s().enc_out.tensor,
                                                       T_enc);
    return compute(g.graph, [] {});
  }

  static void fill_cross_mask(ggml_tensor* mask, int T_enc) {
    if (mask == nullptr) return;
    std::vector<float> v(static_cast<size_t>(ggml_nelements(mask)));
    for (int64_t r = 0; r < mask->ne[1]; ++r) {
      // Columns past the real encoder frames are hidden in every row. With T_enc = 3 and a width
      // of 4, a row is 0, 0, 0, kMaskHidden.
      for (int64_t c = 0; c < mask->ne[0]; ++c) v[r * mask->ne[0] + c] = c < T_enc ? 0.0f : transcribe::whisper::kMaskHidden;
    }
    ggml_backend_tensor_set(mask, v.data(), 0, ggml_nbytes(mask));
  }

  // Raw logits of every prompt token, [n][V].
  std::vector<float> prompt(const std::vector<int32_t>& tokens, int pad, bool flash) {
    const int n = static_cast<int>(tokens.size());
    const int T_enc = s().enc_out.n_frames;
    auto g = transcribe::whisper::build_decoder_kv_graph(fresh_ctx(), m().tensors, m().hp, s().kv, n, 0, T_enc, pad,
                                                         true, flash);
    const bool ok = compute(g.graph, [&] {
      ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
      std::vector<int32_t> pos(tokens.size());
      for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
      ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
      if (g.causal_mask != nullptr) {
        // The row width comes from the tensor and can exceed n. For n = 3 and A = 5, row 1 opens
        // columns 0 and 1 and hides 2 to 4, so a token sees itself and what came before.
        const int A = static_cast<int>(g.causal_mask->ne[0]);
        std::vector<float> mask(static_cast<size_t>(A) * n);
        for (int t = 0; t < n; ++t)
          for (int j = 0; j < A; ++j) mask[static_cast<size_t>(t) * A + j] = j <= t ? 0.0f : transcribe::whisper::kMaskHidden;
        ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
      }
      fill_cross_mask(g.cross_mask, T_enc);
    });
    if (!ok) return {};
    std::vector<float> out(ggml_nelements(g.out));
    ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
    return out;
  }

  // Raw logits of one more token at position `pos`, attending max_n_kv cache rows.
  std::vector<float> step(int32_t token, int pos, int max_n_kv, bool flash) {
    const int T_enc = s().enc_out.n_frames;
    auto g = transcribe::whisper::build_step_graph(fresh_ctx(), m().tensors, m().hp, s().kv, max_n_kv, T_enc, flash);
    const bool ok = compute(g.graph, [&] {
      ggml_backend_tensor_set(g.token_id, &token, 0, sizeof token);
      ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof pos);
      // The token's position is also its cache row, passed as a 64-bit index.
      const int64_t row = pos;
      ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
      std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv));
      // This mask is half precision, unlike the prompt's. Rows 0 to pos are open, including the
      // token's own: pos = 2 with four rows gives 0, 0, 0, -inf, which keeps unfilled rows out of
      // the attention.
      for (int j = 0; j < max_n_kv; ++j) mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(j <= pos ? 0.0f : -INFINITY);
      ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      fill_cross_mask(g.cross_mask, T_enc);
    });
    if (!ok) return {};
    std::vector<float> out(ggml_nelements(g.logits_raw));
    ggml_backend_tensor_get(g.logits_raw, out.data(), 0, ggml_nbytes(g.logits_raw));
    return out;
  }

 private:
  transcribe_model* model_ = nullptr;
  transcribe::whisper::WhisperSession* session_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
};

}  // namespace whisper_test
