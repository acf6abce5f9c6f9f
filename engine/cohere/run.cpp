/*
 * Turns audio samples into text with an encoder and a greedy decoder. The samples become mel
 * features, the encoder output is copied to host memory, the cross-attention cache is filled from
 * it, and the fixed prompt starts a loop that feeds each predicted token back in. Several
 * utterances share one batched decoder where the backend allows it, and otherwise run one after
 * another. All stages share the session's compute context, scheduler and key/value cache: starting
 * a new graph frees the previous one, so anything needed later must be read out first.
 */
#include "cohere/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "cohere/model.h"
#include "core/log.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/env.h"
#include "runtime/threads.h"

namespace transcribe::cohere {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr int kSchedulerNodes = 16384;
// Used as the cache length when the model states none, and as the first size when a length is
// found by doubling.
constexpr int kDefaultCapacity = 1024;
// Added to an attention score before softmax, this drives the weight of a hidden position to zero.
constexpr float kHidden = -1e9f;

using Clock = std::chrono::steady_clock;

bool new_compute_ctx(CohereSession& s, size_t bytes) {
  // Tensor and graph pointers taken from the old context dangle after this, so no caller may keep
  // one across a call.
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  // The last field is no_alloc: the context holds only tensor and graph descriptions, and their
  // data gets memory when the scheduler allocates the graph.
  ggml_init_params p{bytes, nullptr, true};
  s.compute_ctx = ggml_init(p);
  return s.compute_ctx != nullptr;
}

// The session's scheduler (made on first use), reset, with the graph allocated: 0, 4 when it cannot
// be made or no backend computes a node of the graph, 7 when the graph cannot be allocated.
transcribe_status alloc_graph(CohereSession& s, const CohereModel& m, ggml_cgraph* graph, const char* alloc_message) {
  return sched_alloc_graph(s, m.weight_buffer.backends, graph, kSchedulerNodes, "cohere run", alloc_message);
}

bool cpu_like(const CohereSession& s, const CohereModel& m) {
  // Decides between a fresh graph per token and one fixed step graph, and whether a batch may
  // share the decoder.
  return !s.gpu_paths && !gpu_backend_kind(m.weight_buffer.backends.primary_kind);
}

// Single and batched caches both take their type from here, so the two paths agree for a given
// session.
int kv_type(const CohereSession& s) { return s.kv_type == 1 ? 0 : 1; }

// Self-attention capacity of a single run: the session's context when it is shorter than the
// model's, but never below the prompt and one decoded token (the prompt would be written past a
// shorter cache).
int self_capacity(const CohereSession& s, const CohereHParams& hp) {
  const int p = hp.max_seq_len > 0 ? hp.max_seq_len : kDefaultCapacity;
  // A session context longer than the model's limit is ignored, as is zero or less.
  const int n = s.n_ctx > 0 && s.n_ctx < p ? s.n_ctx : p;
  // With a ten-token prompt, an n_ctx of 4 still yields 11 positions.
  return std::max(n, kPromptLength + 1);
}

// The ten prompt ids; false with the piece that the vocabulary lacks.
bool prompt_ids(const Tokenizer& tok, const transcribe_run_params& params, std::vector<int32_t>& ids,
                std::string& missing) {
  // A null or empty language falls back to English; "de" becomes "<|de|>". A language the
  // vocabulary lacks is caught by the lookup below.
  const std::string lang =
      std::string("<|") + (params.language != nullptr && params.language[0] != '\0' ? params.language : "en") + "|>";
  // The order is part of the prompt, because each id's index becomes its decoder position.
  const std::string pieces[kPromptLength] = {"\xE2\x96\x81",       "<|startofcontext|>", "<|startoftranscript|>",
                                             "<|emo:undefined|>", lang,                 lang,
                                             "<|pnc|>",           "<|noitn|>",          "<|notimestamp|>",
                                             "<|nodiarize|>"};
  ids.clear();
  for (const std::string& piece : pieces) {
    const int id = tok.find_token(piece);
    if (id < 0) {
      missing = piece;
      return false;
    }
    ids.push_back(id);
  }
  return true;
}

void warn_truncated(size_t n_tokens) {
  log(TRANSCRIBE_LOG_WARN,
      "cohere run: output truncated at %d tokens \xE2\x80\x94 decode reached the context/budget before end-of-stream; "
      "transcript may be incomplete.",
      static_cast<int>(n_tokens));
}

// The decoded text into the session's result; nothing for an empty list.
void set_text(CohereSession& s, const CohereModel& m, const std::vector<int32_t>& ids) {
  // Returning here leaves result_valid and the segment list as they were.
  if (ids.empty()) return;
  std::string text = m.vocab.decode(ids.data(), static_cast<int>(ids.size()));
  s.raw_text = text;
  // One leading space is dropped from the text and its segment, while raw_text keeps the decoder's
  // exact output.
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  SegmentEntry seg;
  seg.text = text;
  s.segments.push_back(std::move(seg));
  s.text = std::move(text);
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.result_valid = true;
}

// The encoder and its bridge over num_mels rows of `frames` mel values, into `out` (T_enc rows of
// the decoder width). The batch's messages name its encoder step, and its compute failures are
// left unlogged.
transcribe_status encode_to_host(CohereSession& s, const CohereModel& m, const float* mel, int frames, bool batch,
                                 std::vector<float>& out, int& t_enc, int64_t& compute_us) {
  const CohereHParams& hp = m.hparams;
  if (!new_compute_ctx(s, 8 * kMiB)) {
    log(TRANSCRIBE_LOG_ERROR, batch ? "cohere encode_one_to_host: ggml_init failed \xE2\x80\x94 out of memory."
                                    : "cohere run: ggml_init for compute_ctx failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, frames, m.backend_name.c_str());
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // Input tensors have no memory until the graph is allocated, so every upload comes after this
  // call.
  if (auto st = alloc_graph(s, m, g.graph,
                            batch ? "cohere encode_one_to_host: encoder graph allocation failed \xE2\x80\x94 out of memory."
                                  : "cohere run: encoder graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // The byte count comes from the tensor, so `mel` must hold at least that many bytes.
  ggml_backend_tensor_set(g.mel_in, mel, 0, ggml_nbytes(g.mel_in));
  dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  if (g.pos_emb != nullptr) {
    // The table is sized by the stem's output length, which is the frame count after subsampling,
    // not by the mel frames.
    fill_positions(hp.enc_d_model, static_cast<int>(g.stem_out->ne[1]), s.positions);
    set_tensor(g.pos_emb, s.positions.data());
    dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
  }
  // The scheduler may have been created by the allocation above, so the thread count can only be
  // set now.
  set_backend_n_threads(s.sched, s.n_threads);
  const auto start = Clock::now();
  int code = 0;
  if (!compute_graph(s, g.graph, code)) {
    if (!batch) log(TRANSCRIBE_LOG_ERROR, "cohere run: encoder graph compute failed (%d)", code);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Measures the graph computation alone; on an earlier return the caller's value stays unchanged.
  compute_us = micros_since(start);
  // The middle and last blocks have no fixed dump name here, so the loop uses the name stored in
  // the tensor.
  const struct {
    const char* name;
    ggml_tensor* t;
  } dumps[] = {{"enc.pre_encode.out", g.stem_out}, {"enc.block.0.out", g.block_first},
               {nullptr, g.block_middle},          {nullptr, g.block_last},
               {"enc.final", g.final_state},       {"enc_dec_proj.out", g.output}};
  for (const auto& d : dumps) {
    if (d.t != nullptr) dump_tensor(d.name != nullptr ? d.name : ggml_get_name(d.t), d.t, "encoder");
  }
  const auto h = static_cast<int>(g.output->ne[0]);
  const auto t = static_cast<int>(g.output->ne[1]);
  // Checked before the sizes are used to resize the host vector and to report t_enc.
  if (h < 1 || t < 1) {
    if (!batch) log(TRANSCRIBE_LOG_ERROR, "cohere run: encoder output has degenerate shape [%d, %d]", h, t);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  out.resize(static_cast<size_t>(h) * t);
  // The host copy is what outlives this graph, since building the next one frees the context that
  // describes the output.
  ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
  t_enc = t;
  return TRANSCRIBE_STATUS_OK;
}

// Encoder frames past the model's limit: 0 when there is none or the input fits.
int64_t frames_over_limit(const CohereHParams& hp, int mel_frames) {
  const int64_t frames = encoder_frames(mel_frames, hp.subsampling_factor);
  // Returns the full frame count, not the excess, for use in the error message: with a limit of
  // 5000, an input of 5200 frames gives 5200. A limit of zero or less means no limit.
  return hp.pos_emb_max_len > 0 && frames > hp.pos_emb_max_len ? frames : 0;
}

transcribe_status fill_cross(CohereSession& s, const CohereModel& m, int t_enc) {
  if (!new_compute_ctx(s, 4 * kMiB)) {
    log(TRANSCRIBE_LOG_ERROR, "cohere run: ggml_init for cross_kv failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  // The decoder's cross-attention keys and values depend only on the encoder output, so they are
  // computed once here and reused for every token.
  CrossKvGraph g = build_cross_kv_graph(s.compute_ctx, m.weights, m.hparams, s.kv, t_enc);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "cohere run: build_cross_kv_graph failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (auto st = alloc_graph(s, m, g.graph, "cohere run: cross_kv graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  set_tensor(g.encoder_out, s.encoder_out.data());
  int code = 0;
  if (!compute_graph(s, g.graph, code)) {
    log(TRANSCRIBE_LOG_ERROR, "cohere run: cross_kv compute failed (%d)", code);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Set only after the computation succeeded, so a failed fill leaves the cache marked as
  // unusable.
  s.kv.cross_valid = true;
  return TRANSCRIBE_STATUS_OK;
}

// The prompt through the decoder; `first` gets the token it predicts.
transcribe_status run_prompt(CohereSession& s, const CohereModel& m, const std::vector<int32_t>& prompt, int t_enc,
                             int32_t& first) {
  const int p = static_cast<int>(prompt.size());
  if (!new_compute_ctx(s, 4 * kMiB)) {
    log(TRANSCRIBE_LOG_ERROR, "cohere run: ggml_init for decoder prompt failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  // While dumping, the graph is asked for its logits instead of the predicted id alone, so that
  // they can be written out.
  const bool dumping = dump_enabled();
  DecoderGraph g =
      build_decoder_graph_kv(s.compute_ctx, m.weights, m.hparams, s.kv, p, 0, t_enc, !dumping, s.flash_decoder);
  if (g.graph == nullptr || g.logits_raw == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "cohere run: build_decoder_graph_kv (prompt) failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (auto st = alloc_graph(s, m, g.graph,
                            "cohere run: decoder prompt graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  std::vector<int32_t> positions(static_cast<size_t>(p));
  // The prompt starts an empty cache, hence positions 0 to p - 1.
  for (int i = 0; i < p; ++i) positions[static_cast<size_t>(i)] = i;
  set_tensor(g.token_ids, prompt.data());
  set_tensor(g.pos_ids, positions.data());
  if (g.causal_mask != nullptr) {
    std::vector<float> mask(static_cast<size_t>(p) * p, 0.0f);
    for (int i = 0; i < p; ++i) {
      // Row i hides every later column, so a token cannot see what follows it: with p = 3, row 0
      // hides columns 1 and 2, row 1 hides column 2 and row 2 hides nothing.
      for (int j = i + 1; j < p; ++j) mask[static_cast<size_t>(i) * p + j] = kHidden;
    }
    set_tensor(g.causal_mask, mask.data());
  }
  int code = 0;
  if (!compute_graph(s, g.graph, code)) {
    log(TRANSCRIBE_LOG_ERROR, "cohere run: decoder prompt compute failed (%d)", code);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  dump_tensor("dec.token_emb", g.token_emb, "decoder.embed");
  dump_tensor("dec.pos_emb", g.pos_emb, "decoder.embed");
  dump_tensor("dec.embed_norm", g.embed_norm, "decoder.embed");
  for (ggml_tensor* t : g.block_outputs) dump_tensor(ggml_get_name(t), t, "decoder.block");
  dump_tensor("dec.out_before_head", g.out_before_head, "decoder.head");
  dump_tensor("dec.logits_raw", g.logits_raw, "decoder.head");
  if (g.argmax != nullptr) {
    // The graph has already picked the token, so one integer is copied instead of a row of logits.
    ggml_backend_tensor_get(g.argmax, &first, 0, sizeof first);
    return TRANSCRIBE_STATUS_OK;
  }
  dump_tensor("dec.logits", g.logits, "decoder.head");
  const auto v = static_cast<size_t>(g.logits->ne[0]);
  std::vector<float> last(v);
  // Only the last prompt position predicts the next token, so the read starts at row p - 1, which
  // is row 9 for ten prompt tokens.
  ggml_backend_tensor_get(g.logits, last.data(), static_cast<size_t>(p - 1) * g.logits->nb[1], v * sizeof(float));
  // On equal scores max_element returns the first, so the lowest id wins.
  first = static_cast<int32_t>(std::max_element(last.begin(), last.end()) - last.begin());
  return TRANSCRIBE_STATUS_OK;
}

// Progress of one decode. `out` holds the tokens to be shown and never the end token, while `last`
// is the newest prediction and may be the end token, which is how run_single tells a finished
// decode from one that was cut.
struct Decode {
  std::vector<int32_t> out;
  int32_t last = 0;
  bool truncated = false;
};

// One token through a fresh one-token graph; false when any part of the step fails.
bool cpu_step(CohereSession& s, const CohereModel& m, int t_enc, int n_past, int32_t token, int32_t& next) {
  if (!new_compute_ctx(s, 4 * kMiB)) return false;
  DecoderGraph g = build_decoder_graph_kv(s.compute_ctx, m.weights, m.hparams, s.kv, 1, n_past, t_enc, true,
                                          s.flash_decoder);
  // The allocation passes no message of its own, because decode_cpu logs a failed step with its
  // position.
  if (g.graph == nullptr || g.argmax == nullptr || alloc_graph(s, m, g.graph, nullptr) != TRANSCRIBE_STATUS_OK) {
    return false;
  }
  set_tensor(g.token_ids, &token);
  set_tensor(g.pos_ids, &n_past);
  int code = 0;
  if (!compute_graph(s, g.graph, code)) return false;
  ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
  return true;
}

transcribe_status decode_cpu(CohereSession& s, const CohereModel& m, int t_enc, int p, int max_new, Decode& d) {
  const int32_t eot = m.hparams.eos_id;
  const int n_self = s.kv.n_self;
  // Reserve once for the largest step so that the steps do not grow the scheduler's buffers.
  if (new_compute_ctx(s, 4 * kMiB)) {
    // The largest step is the one that writes the last cache row, hence n_self - 1 past tokens.
    // The reserve is only a preparation: its result is not checked and the loop runs either way.
    DecoderGraph g = build_decoder_graph_kv(s.compute_ctx, m.weights, m.hparams, s.kv, 1, n_self - 1, t_enc, true,
                                            s.flash_decoder);
    if (g.graph != nullptr) ggml_backend_sched_reserve(s.sched, g.graph);
  }
  // `i` counts generated tokens including the one about to be made. The prompt already gave the
  // first, so the loop starts at 2, and with p = 10 its first step is at position 10, right after
  // the prompt.
  for (int i = 2;; ++i) {
    const int n_past = p + i - 2;
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    // The token would need a cache row past the end, so the decode stops and keeps what it has.
    if (n_past >= n_self) {
      d.truncated = true;
      warn_truncated(d.out.size());
      return TRANSCRIBE_STATUS_OK;
    }
    int32_t next = 0;
    // A failed step keeps the tokens so far and returns OK. d.last is then not the end token, so
    // run_single reports the text as truncated.
    if (!cpu_step(s, m, t_enc, n_past, d.last, next)) {
      log(TRANSCRIBE_LOG_ERROR, "cohere run: decoder step at position %d failed", n_past);
      return TRANSCRIBE_STATUS_OK;
    }
    // The counter moves on only once the step has succeeded and its row is filled.
    s.kv.n_past = s.kv.n_past_copy = n_past + 1;
    d.last = next;
    if (next == eot) return TRANSCRIBE_STATUS_OK;
    d.out.push_back(next);
    // The budget includes the prompt's token: a max_new of 3 allows two steps here.
    if (i >= max_new) return TRANSCRIBE_STATUS_OK;
  }
}

transcribe_status decode_gpu(CohereSession& s, const CohereModel& m, int t_enc, int p, int max_new, Decode& d) {
  const int32_t eot = m.hparams.eos_id;
  int cap = kDefaultCapacity;
  while (cap < p + max_new) cap *= 2;
  // Doubling from 1024 turns a need of 1100 into 2048, and the cache length then bounds it.
  // run_single keeps p + max_new within n_self, so the clamp never cuts below what the loop needs.
  cap = std::min(cap, s.kv.n_self);
  if (!new_compute_ctx(s, 8 * kMiB)) {
    log(TRANSCRIBE_LOG_ERROR, "cohere run: new_compute_ctx failed (step) \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  // Built and allocated once: its shape does not depend on the step, so each token only changes
  // the inputs.
  StepGraph g = build_step_graph(s.compute_ctx, m.weights, m.hparams, s.kv, cap, t_enc, s.flash_decoder);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "cohere run: build_step_graph failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (auto st = alloc_graph(s, m, g.graph, "cohere run: step graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // The fixed graph attends over all `cap` rows, so rows not yet written must be masked with minus
  // infinity. The prompt's rows are opened next.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(cap), ggml_fp32_to_fp16(-INFINITY));
  for (int i = 0; i < p && i < cap; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  for (int i = 2;; ++i) {
    const int n_past = p + i - 2;
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (n_past == std::max(cap, p)) {
      d.truncated = true;
      warn_truncated(d.out.size());
      return TRANSCRIBE_STATUS_OK;
    }
    // The row index is passed as a 64-bit integer and the position as a 32-bit one, though both
    // have the same value.
    const int64_t row = n_past;
    set_tensor(g.token_id, &d.last);
    set_tensor(g.pos_id, &n_past);
    set_tensor(g.kv_idx, &row);
    // The token's own row is opened before the step so that it can attend to itself; it stays open
    // for later tokens.
    mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
    set_tensor(g.mask, mask.data());
    int code = 0;
    // Unlike a failed step in decode_cpu, this passes an error up, though run_single still stores
    // the tokens gathered so far.
    if (!compute_graph(s, g.graph, code)) {
      log(TRANSCRIBE_LOG_ERROR, "cohere run: step compute failed (%d, n_past=%d)", code, n_past);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    s.kv.n_past = s.kv.n_past_copy = n_past + 1;
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    d.last = next;
    if (next == eot) return TRANSCRIBE_STATUS_OK;
    d.out.push_back(next);
    if (i >= max_new) return TRANSCRIBE_STATUS_OK;
  }
}

transcribe_status run_single(CohereSession& s, const CohereModel& m, const float* samples, int n_samples,
                             const transcribe_run_params& params) {
  const CohereHParams& hp = m.hparams;
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  dump_init();
  if (!m.frontend) {
    log(TRANSCRIBE_LOG_ERROR, "cohere run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  auto start = Clock::now();
  int n_mels = 0, n_frames = 0;
  if (int fs = m.frontend->compute(samples, static_cast<size_t>(n_samples), s.mel, n_mels, n_frames, 0)) {
    log(TRANSCRIBE_LOG_ERROR, "cohere run: MelFrontend::compute failed (%s)",
        transcribe_status_string(static_cast<transcribe_status>(fs)));
    return static_cast<transcribe_status>(fs);
  }
  s.frontend_us = micros_since(start);
  // Checked before the encoder graph is built, so an overlong input costs only its features.
  if (const int64_t over = frames_over_limit(hp, n_frames)) {
    log(TRANSCRIBE_LOG_ERROR,
        "cohere run: input too long \xE2\x80\x94 %d encoder frames exceed the %d the model supports (~%.0f s max). See "
        "transcribe_capabilities.max_audio_ms.",
        static_cast<int>(over), hp.pos_emb_max_len, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
    return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
  }
  int t_enc = 0;
  if (auto st = encode_to_host(s, m, s.mel.data(), n_frames, false, s.encoder_out, t_enc, s.encode_us)) return st;

  std::vector<int32_t> prompt;
  std::string missing;
  if (!prompt_ids(m.vocab, params, prompt, missing)) {
    log(TRANSCRIBE_LOG_ERROR, "cohere run: unknown prompt token '%s'", missing.c_str());
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  const int p = static_cast<int>(prompt.size());
  const int n_self = self_capacity(s, hp);
  // A cache of exactly the same shape is reused with its counters reset. The cross length follows
  // the audio, so a clip with a different number of encoder frames gets a new cache.
  if (s.kv.buffer != nullptr && s.kv.n_batch == 1 && s.kv.n_cross == t_enc && s.kv.n_self == n_self) {
    s.kv.n_past = s.kv.n_past_copy = 0;
    s.kv.cross_valid = false;
  } else {
    kv_cache_free(s.kv);
    if (!kv_cache_init(s.kv, m.backend, n_self, t_enc, hp.dec_hidden, hp.dec_n_layers, kv_type(s))) {
      log(TRANSCRIBE_LOG_ERROR,
          "cohere run: KV cache allocation failed \xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or "
          "shorten the audio.");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }

  start = Clock::now();
  Decode d;
  // Every exit from here on goes through this, so an aborted or failed decode still records its
  // time and the text of the tokens it produced.
  auto finish = [&](transcribe_status status) {
    s.decode_us = micros_since(start);
    set_text(s, m, d.out);
    return status;
  };
  if (auto st = fill_cross(s, m, t_enc)) return finish(st);
  int32_t first = 0;
  if (auto st = run_prompt(s, m, prompt, t_enc, first)) return finish(st);
  s.kv.n_past = s.kv.n_past_copy = p;
  s.clear_result();
  const int remaining = s.kv.n_self - p;
  // The budget is bounded by the free cache rows: with 1024 rows and a ten-token prompt, at most
  // 1014 new tokens.
  const int max_new = std::min(remaining, kMaxNewTokens);
  d.last = first;
  if (first != hp.eos_id) d.out.push_back(first);
  // With one row remaining the budget is a single token, which the prompt has already produced, so
  // no step is run.
  if (remaining >= 2 && first != hp.eos_id) {
    const transcribe_status st =
        cpu_like(s, m) ? decode_cpu(s, m, t_enc, p, max_new, d) : decode_gpu(s, m, t_enc, p, max_new, d);
    if (st != TRANSCRIBE_STATUS_OK) return finish(st);
  }
  // Catches a spent budget, a cache with no room for a step and a failed CPU step. The flag test
  // avoids a second warning when the loop has already given one.
  if (!d.truncated && d.last != hp.eos_id) {
    d.truncated = true;
    warn_truncated(d.out.size());
  }
  s.truncated = d.truncated;
  return finish(d.truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK);
}

// One utterance of a batch: its features, and its encoder output once encoded.
struct Utterance {
  bool valid = false;
  std::vector<float> mel;
  int frames = 0;
  // This default is what a null, empty or otherwise unusable utterance reports; the code below
  // replaces it only for input that is too long.
  int32_t status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  std::vector<float> encoded;
  int t_enc = 0;
};

transcribe_status run_batched(CohereSession& s, const CohereModel& m, const float* const* samples, const int* n_samples,
                              int n, const transcribe_run_params& params) {
  const CohereHParams& hp = m.hparams;
  std::vector<int32_t> prompt;
  std::string missing;
  // One prompt serves the whole batch, so all utterances share its language and it is resolved
  // before any audio work.
  if (!prompt_ids(m.vocab, params, prompt, missing)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const int p = static_cast<int>(prompt.size());
  std::vector<Utterance> u(static_cast<size_t>(n));

  auto start = Clock::now();
  // Each worker writes only to its own entry of `u`, which was sized beforehand, so no locking is
  // needed.
  parallel_for(n, s.n_threads > 0 ? s.n_threads : resolve_n_threads(8), [&](int i) {
    Utterance& x = u[static_cast<size_t>(i)];
    int mels = 0;
    if (samples[i] == nullptr || n_samples[i] < 1) return true;
    x.valid = m.frontend->compute(samples[i], static_cast<size_t>(n_samples[i]), x.mel, mels, x.frames, 1) == 0 &&
              x.frames >= 1;
    return true;
  });
  const int64_t mel_us = micros_since(start);

  int64_t enc_us = 0;
  int t_max = 0;
  // Encoding is serial because each call rebuilds the session's one compute context and uses its
  // one scheduler.
  for (int i = 0; i < n; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (!x.valid) continue;
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (const int64_t over = frames_over_limit(hp, x.frames)) {
      log(TRANSCRIBE_LOG_ERROR,
          "cohere run_batch: utterance %d too long \xE2\x80\x94 %d encoder frames exceed the %d the model supports (~%.0f "
          "s max). See transcribe_capabilities.max_audio_ms.",
          i, static_cast<int>(over), hp.pos_emb_max_len, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
      x.status = TRANSCRIBE_STATUS_INPUT_TOO_LONG;
      x.valid = false;
      continue;
    }
    int64_t us = 0;
    // A failed encoding only drops this utterance from the batch; the others go on.
    x.valid = encode_to_host(s, m, x.mel.data(), x.frames, true, x.encoded, x.t_enc, us) == TRANSCRIBE_STATUS_OK;
    enc_us += us;
    if (x.valid) t_max = std::max(t_max, x.t_enc);
  }
  // No utterance was encoded. The call itself still succeeds, and each result carries its own
  // status.
  if (t_max < 1) {
    for (const Utterance& x : u) {
      RunResult r;
      r.status = x.status;
      s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_STATUS_OK;
  }

  int n0 = kDefaultCapacity;
  while (n0 < p + kMaxNewTokens) n0 *= 2;
  // n0 is at least p + kMaxNewTokens, so this limit shortens the budget only where the session's
  // own capacity does.
  const int cap = std::min(n0, self_capacity(s, hp));
  const int H = hp.dec_hidden;
  // The batch dimension is n, counting unusable utterances too, so that slot i stays with input i.
  if (s.kv.buffer != nullptr && s.kv.n_batch == n && s.kv.n_cross == t_max && s.kv.n_self == cap) {
    // Rows from the previous batch are zeroed before the cross-attention part is filled again.
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_past = s.kv.n_past_copy = 0;
    s.kv.cross_valid = false;
  } else {
    kv_cache_free(s.kv);
    if (!kv_cache_init_batched(s.kv, m.backend, cap, t_max, H, hp.dec_n_layers, n, kv_type(s))) {
      log(TRANSCRIBE_LOG_ERROR, "cohere run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }

  start = Clock::now();
  if (!new_compute_ctx(s, 8 * kMiB)) {
    log(TRANSCRIBE_LOG_ERROR, "cohere run_batch: ggml_init for cross_kv failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  CrossKvGraph cg = build_cross_kv_graph_batched(s.compute_ctx, m.weights, hp, s.kv, t_max, n);
  if (cg.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc_graph(s, m, cg.graph,
                            "cohere run_batch: cross_kv graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // Number of floats in one utterance's padded encoder output; dividing by H below gives back its
  // number of frames.
  const size_t slot = static_cast<size_t>(t_max) * H;
  std::vector<float> host(slot * static_cast<size_t>(n), 0.0f);
  std::vector<ggml_fp16_t> cross_mask(slot / H * static_cast<size_t>(n), ggml_fp32_to_fp16(-INFINITY));
  std::vector<bool> valid(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Utterance& x = u[static_cast<size_t>(i)];
    valid[static_cast<size_t>(i)] = x.valid;
    // Shorter outputs fill the start of their slot and the rest stays zero: with t_max = 100 and
    // 60 encoded frames, 60 rows are copied, 40 are padding and the mask opens only the first 60.
    if (x.valid) std::copy(x.encoded.begin(), x.encoded.end(), host.begin() + static_cast<std::ptrdiff_t>(slot * i));
    // An unusable utterance still gets one open position, because softmax over a row of only minus
    // infinity gives NaN.
    const int open = std::min(t_max, x.valid ? x.t_enc : 1);
    for (int t = 0; t < open; ++t) cross_mask[static_cast<size_t>(i) * t_max + t] = ggml_fp32_to_fp16(0.0f);
  }
  set_tensor(cg.encoder_out, host.data());
  int code = 0;
  if (!compute_graph(s, cg.graph, code)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  s.kv.cross_valid = true;
  // The mask belongs to the cache, not to the graph just computed, so it survives the new contexts
  // made by `build`.
  set_tensor(s.kv.cross_mask, cross_mask.data());

  // Halved from 64 until it fits the cache: a capacity of 11 gives 8.
  int g = 64;
  while (g > cap) g /= 2;
  const StepBuilder build = [&](int n_kv, EncDecStepIO& io) {
    // Each call frees the graph of the call before, including the cross-attention graph on the
    // first, so tensors from an earlier `io` must not be used afterwards.
    if (!new_compute_ctx(s, 16 * kMiB)) return false;
    BatchedStepGraph sg = build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv, n_kv, t_max, n, s.flash_decoder);
    if (sg.graph == nullptr || sg.argmax == nullptr) return false;
    io = EncDecStepIO{sg.token_ids, sg.pos_ids, sg.kv_idx, sg.self_mask, sg.argmax, sg.graph};
    return true;
  };
  std::vector<std::vector<int32_t>> outputs;
  std::vector<bool> truncated;
  set_backend_n_threads(s.sched, s.n_threads);
  // The single run's budget: a batch decodes each utterance as far as the same utterance alone.
  const int budget = std::min(kMaxNewTokens, cap - p);
  if (auto st = batched_greedy_decode(s, s.sched, build, prompt.data(), p, g, budget, cap, hp.eos_id, n, valid,
                                      outputs, nullptr, &truncated)) {
    return st;
  }
  const int64_t dec_us = micros_since(start);
  // The lower bound of 1 protects the divisions below.
  const int64_t count = std::max<int64_t>(1, std::count(valid.begin(), valid.end(), true));
  // Results are appended in input order, with an entry for unusable utterances too, so callers can
  // match them by index.
  for (int i = 0; i < n; ++i) {
    const Utterance& x = u[static_cast<size_t>(i)];
    if (!x.valid) {
      RunResult r;
      r.status = x.status;
      s.batch_results.push_back(std::move(r));
      continue;
    }
    // The session's result fields serve as scratch space for each utterance, so they are cleared,
    // filled and then captured by the snapshot.
    s.clear_result();
    set_text(s, m, outputs[static_cast<size_t>(i)]);
    const bool cut = truncated[static_cast<size_t>(i)];
    if (cut) s.truncated = true;
    // Stage times were measured for the whole batch and are split evenly: 900 us over three valid
    // utterances is reported as 300 us each.
    s.frontend_us = mel_us / count;
    s.encode_us = enc_us / count;
    s.decode_us = dec_us / count;
    s.batch_results.push_back(s.snapshot_result(cut ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK));
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    log(TRANSCRIBE_LOG_DEBUG,
        "cohere run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  "
        "decode=%.1fms (batched)",
        n, t_max, cap, p, static_cast<double>(mel_us) / 1000.0, static_cast<double>(enc_us) / 1000.0, n,
        static_cast<double>(dec_us) / 1000.0);
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params) {
  // Checked before the session is dereferenced; run_single relies on there being at least one
  // sample.
  if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto* m = static_cast<const CohereModel*>(session->model);
  if (m == nullptr || m->weight_buffer.backends.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // The casts are unchecked, so the session must be one that session_init created for a model of
  // this family.
  return run_single(*static_cast<CohereSession*>(session), *m, samples, n_samples, params);
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances < 1) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  auto* m = static_cast<const CohereModel*>(session->model);
  // The feature extractor is tested here because the batch workers use it directly, whereas
  // run_single makes its own test.
  if (m == nullptr || m->weight_buffer.backends.backends.empty() || !m->frontend) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<CohereSession*>(session);
  // Sharing the decoder needs more than one utterance, a GPU backend or gpu_paths, and flash
  // attention in the decoder. Dumping forces single runs, since the dumps are written there.
  const bool batched = n_utterances > 1 && !cpu_like(s, *m) && s.flash_decoder && !dump_enabled();
  if (!batched) {
    // Going through `run` gives each utterance its own argument checks and status.
    return run_one_by_one(s, samples, n_samples, n_utterances,
                          [&](const float* x, int count) { return run(&s, x, count, params); });
  }
  return run_batched(s, *m, samples, n_samples, n_utterances, params);
}

}  // namespace transcribe::cohere
