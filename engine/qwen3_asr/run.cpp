/*
 * Turns audio samples into text, either one utterance at a time or as a batch sharing one graph
 * per phase. A run computes mel features, encodes them, copies the embeddings to host memory,
 * builds a prompt with room for them, prefills the key/value cache and then generates tokens
 * greedily until the end token or the token limit. Each phase builds its graph in the session's
 * compute context and must read its results back before the next phase renews that context. Single
 * runs store their result in the session itself, while batches append one RunResult per utterance
 * to batch_results.
 */
#include "qwen3_asr/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "core/log.h"
#include "qwen3_asr/decoder.h"
#include "qwen3_asr/encoder.h"
#include "qwen3_asr/model.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/env.h"
#include "runtime/threads.h"

namespace transcribe::qwen3_asr {
namespace {

// The encoder, prefill and step allocations and the batched decoder all receive this same node
// limit.
constexpr int kSchedulerNodes = 16384;
constexpr const char* kTag = "qwen3_asr";

using Clock = std::chrono::steady_clock;

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

transcribe_status alloc_graph(transcribe_session& s, const QwenAsrModel& m, ggml_cgraph* graph, const char* message) {
  return transcribe::alloc_graph(s, m.weights.backends, graph, kSchedulerNodes, kTag, message);
}

std::vector<ggml_fp16_t> causal_mask(int T) {
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
  causal_lm::prefill_mask(mask.data(), T, T, 0);
  return mask;
}

// Times of the phases of one run, for the perf line.
struct Phases {
  // All values are microseconds. graph_build, tensor_set, step_compute and tensor_get are parts of
  // step_loop, which is why log_phases leaves them out of its sum.
  int64_t mel = 0, enc_build = 0, enc_compute = 0, enc_d2h = 0, prefill_build = 0, prefill_compute = 0;
  int64_t prefill_logits = 0, step_loop = 0, graph_build = 0, tensor_set = 0, step_compute = 0, tensor_get = 0;
};

void log_phases(const Phases& p, int enc_floats, int T_prompt, int vocab, int tokens) {
  // The prefill already yields the first token, so 11 tokens mean 10 steps, and a 500 ms loop is
  // shown as 50 ms per step. Below two tokens no step ran, and per returns 0 rather than dividing
  // by zero.
  const int steps = std::max(0, tokens - 1);
  auto per = [&](int64_t us) { return tokens < 2 ? 0.0 : ms(us) / steps; };
  const int64_t sum = p.mel + p.enc_build + p.enc_compute + p.enc_d2h + p.prefill_build + p.prefill_compute +
                      p.prefill_logits + p.step_loop;
  log(TRANSCRIBE_LOG_DEBUG,
      "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + sched + uploads)\n"
      "  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  prefill_build    %8.2f ms  (kv_init + "
      "prompt + graph + sched + uploads)\n  prefill_compute  %8.2f ms  (T_prompt=%d)\n  prefill_logits   %8.2f ms  "
      "(readback + argmax, vocab=%d)\n  step_loop        %8.2f ms  (%d steps, %.2f ms/step)\n    ctx_reset    %8.2f ms "
      " (%.3f ms/step)\n    graph_build  %8.2f ms  (%.3f ms/step)\n    sched_alloc  %8.2f ms  (%.3f ms/step)\n    "
      "tensor_set   %8.2f ms  (%.3f ms/step)\n    compute      %8.2f ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  "
      "(%.3f ms/step)\n  ---\n  sum              %8.2f ms",
      ms(p.mel), ms(p.enc_build), ms(p.enc_compute), ms(p.enc_d2h), enc_floats, ms(p.prefill_build),
      ms(p.prefill_compute), T_prompt, ms(p.prefill_logits), vocab, ms(p.step_loop), steps, per(p.step_loop), 0.0, 0.0,
      ms(p.graph_build), per(p.graph_build), 0.0, 0.0, ms(p.tensor_set), per(p.tensor_set), ms(p.step_compute),
      per(p.step_compute), ms(p.tensor_get), per(p.tensor_get), ms(sum));
}

// Has to follow a successful compute, because it reads tensor contents. Points the graph builder
// left null are skipped.
void dump_encoder(const EncoderGraph& g) {
  const struct {
    ggml_tensor* t;
    const char* stage;
  } points[] = {{g.subsample, "enc.subsample"}, {g.pos_add, "enc.pos_add"}, {g.block_first, "enc.block.0"},
                {g.block_last, "enc.block.last"}, {g.ln_post, "enc.ln_post"}, {g.output, "enc.proj"}};
  for (const auto& p : points) {
    if (p.t != nullptr) dump_tensor(ggml_get_name(p.t), p.t, p.stage);
  }
}

void dump_prefill(const PrefillGraph& g) {
  const struct {
    ggml_tensor* t;
    const char* stage;
  } points[] = {{g.token_emb, "dec.token_emb"},       {g.audio_injected, "dec.audio_injected"},
                {g.block_first, "dec.block.0"},      {g.block_last, "dec.block.last"},
                {g.out_before_head, "dec.out_before_head"}, {g.logits, "dec.logits_raw"}};
  for (const auto& p : points) {
    if (p.t != nullptr) dump_tensor(ggml_get_name(p.t), p.t, p.stage);
  }
}

// Steps 5 to 11 of a run: features, the encoder and its output in the session's vector.
transcribe_status encode(QwenAsrSession& s, const QwenAsrModel& m, const float* samples, int n_samples, int& T_enc,
                         Phases& ph) {
  const HParams& hp = m.hparams;
  auto start = Clock::now();
  int rows = 0, frames = 0;
  // Fills s.mel along with the row and frame counts. s.mel stays in the session, so its storage
  // carries over from run to run.
  if (int fs = m.frontend->compute(samples, static_cast<size_t>(n_samples), s.mel, rows, frames, s.n_threads)) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: MelFrontend::compute failed (%s)",
        transcribe_status_string(static_cast<transcribe_status>(fs)));
    return static_cast<transcribe_status>(fs);
  }
  s.frontend_us = ph.mel = micros_since(start);
  if (dump_enabled()) {
    const int64_t shape[] = {rows, frames};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel.norm");
  }
  const ChunkPlan plan = plan_chunks(frames, hp);
  // plan_chunks reports zero chunks for a frame count or window that is not positive. Stopping
  // here keeps a graph with an empty dimension from being built.
  if (plan.n_chunks < 1) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", frames);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  start = Clock::now();
  if (reset_compute_context(s, 16) != TRANSCRIBE_STATUS_OK) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: ggml_init for compute_ctx failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  EncoderGraph g = build_encoder_graph(s.compute_ctx, m.tensors, hp, plan, s.flash_encoder);
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // Allocation has to come before the set_tensor calls below, since the input tensors have no
  // storage until the scheduler has placed them.
  if (auto st = alloc_graph(s, m, g.graph, "qwen3_asr run: encoder graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // The buffer is sized from the input tensor, chunk_len × num_mel_bins × n_chunks, which is
  // exactly what pack_mel_chunks writes when rows equals num_mel_bins. The check in read_hparams
  // that num_mels matches num_mel_bins is what upholds this.
  std::vector<float> packed(static_cast<size_t>(ggml_nelements(g.mel_in)));
  pack_mel_chunks(s.mel.data(), rows, plan, packed.data());
  set_tensor(g.mel_in, packed.data());
  std::vector<float> positions;
  // One chunk's worth of rows is enough, because positions start again at zero in each chunk.
  chunk_positions(hp.enc_d_model, plan.tokens_per_chunk, positions);
  set_tensor(g.pos_emb, positions.data());
  const std::vector<float> mask = encoder_mask(plan.valid_tokens);
  // The mask tensor's type follows the flash flag. Half floats are needed with flash, and
  // uploading the F32 vector there would have its bytes read as the wrong type.
  if (s.flash_encoder) {
    std::vector<ggml_fp16_t> half(mask.size());
    ggml_fp32_to_fp16_row(mask.data(), half.data(), static_cast<int64_t>(mask.size()));
    set_tensor(g.attn_mask, half.data());
  } else {
    set_tensor(g.attn_mask, mask.data());
  }
  set_backend_n_threads(s.sched, s.n_threads);
  ph.enc_build = micros_since(start);
  start = Clock::now();
  int code = 0;
  if (!compute_graph(s, g.graph, code)) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", code);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  s.encode_us = ph.enc_compute = micros_since(start);
  dump_encoder(g);
  start = Clock::now();
  // ne[1] counts the audio rows. The prompt reserves that many places and the prefill graph is
  // built with the same number, so T_enc must come from the encoder that actually ran.
  T_enc = static_cast<int>(g.output->ne[1]);
  s.encoder_out.resize(static_cast<size_t>(ggml_nelements(g.output)));
  // The rows go to host memory because the prefill uses a graph of its own, into which they are
  // uploaded again as an input.
  ggml_backend_tensor_get(g.output, s.encoder_out.data(), 0, ggml_nbytes(g.output));
  ph.enc_d2h = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

// Steps 14 to 16: the cache for the prompt and its prefill; the first token.
transcribe_status prefill(QwenAsrSession& s, const QwenAsrModel& m, const std::vector<int32_t>& prompt, int T_enc,
                          int C, int32_t& first, Phases& ph) {
  const HParams& hp = m.hparams;
  const int T = static_cast<int>(prompt.size());
  auto start = Clock::now();
  // The cache is prepared before the graph is built, since the graph is built over its tensors. S
  // depends on both the prompt length and the context limit C.
  const int S = step_window(T, C);
  if (!causal_lm::prepare_cache(s.kv, m.weights.backends.primary, S, 1, hp.dec_n_kv_heads, hp.dec_head_dim,
                                hp.dec_n_layers, s.kv_type, kTag)) {
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  const bool dumping = dump_enabled();
  // What follows the audio is whatever remains after the prefix and the audio rows. With 100 audio
  // rows in a prompt of 115 tokens, prefix and suffix share the other 15. The dumping choice is
  // taken once, so that the graph and the later dump_prefill call agree on it.
  PrefillGraph g = build_prefill_graph(s.compute_ctx, m.tensors, hp, s.kv, T, T_enc, kPromptPrefix,
                                       T - kPromptPrefix - T_enc, s.flash_decoder, !dumping);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = causal_lm::alloc_prefill_graph(s, m.weights.backends, g.graph, kSchedulerNodes, kTag, T)) return st;
  set_tensor(g.input_ids, prompt.data());
  set_tensor(g.enc_out, s.encoder_out.data());
  // Here and for the mask, the temporary vector lives until the end of the statement, so
  // set_tensor must be finished with the data when it returns.
  set_tensor(g.positions, causal_lm::positions_from(0, T).data());
  set_tensor(g.attn_mask, causal_mask(T).data());
  ph.prefill_build = micros_since(start);
  start = Clock::now();
  int code = 0;
  if (!compute_graph(s, g.graph, code)) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: prefill graph compute failed (%d)", code);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  ph.prefill_compute = micros_since(start);
  // The cache is marked as holding T positions after the compute has succeeded. Generation carries
  // on from there, so setting this earlier would claim entries that a failed compute never wrote.
  s.kv.n_past = s.kv.n_filled = T;
  if (dumping) dump_prefill(g);
  start = Clock::now();
  // A single row of vocab_size floats is read, from which the first output token is picked.
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  first = causal_lm::first_max(logits.data(), logits.size());
  ph.prefill_logits = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

// Greedy steps after the prefill, into `ids` (which holds the first token); 0, 4, 7 or 13.
transcribe_status generate(QwenAsrSession& s, const QwenAsrModel& m, int T_prompt, std::vector<int32_t>& ids,
                           Phases& ph) {
  const HParams& hp = m.hparams;
  auto start = Clock::now();
  if (reset_compute_context(s, 8) != TRANSCRIBE_STATUS_OK) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: compute context allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  // The window is taken against the capacity the cache really has, not against the session's
  // context limit, so the step graph cannot be planned for more than was allocated.
  const int n_kv = step_window(T_prompt, s.kv.n_ctx);
  // Built and allocated once, then handed to the loop, which reuses it for its steps instead of
  // building a graph per token.
  StepGraph g = build_step_graph(s.compute_ctx, m.tensors, hp, s.kv, n_kv, s.flash_decoder);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = causal_lm::alloc_step_graph(s, m.weights.backends, g.graph, kSchedulerNodes, kTag)) return st;
  ph.graph_build = micros_since(start);
  const auto loop_start = Clock::now();
  causal_lm::StepTimes times;
  const transcribe_status st = causal_lm::generate(s, s.sched, g, s.kv, T_prompt, hp.eos_id, kMaxNewTokens, ids,
                                                   "qwen3_asr step: graph compute failed", &times, nullptr);
  ph.tensor_set = times.set_us;
  ph.step_compute = times.compute_us;
  ph.tensor_get = times.get_us;
  // Graph building happened before loop_start, so it is added back to make step_loop the full cost
  // of generation.
  ph.step_loop = micros_since(loop_start) + ph.graph_build;
  return st;
}

transcribe_status run_single(QwenAsrSession& s, const QwenAsrModel& m, const float* samples, int n_samples,
                             const transcribe_run_params& params) {
  const HParams& hp = m.hparams;
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  const bool forced = params.language != nullptr && params.language[0] != '\0';
  std::vector<int32_t> hint;
  // The hint is resolved before any audio work, so a language that cannot be turned into tokens
  // fails without paying for the encoder.
  if (forced) {
    if (int st = language_hint_tokens(m.vocab, params.language, hint)) return static_cast<transcribe_status>(st);
  }
  dump_init();
  if (!m.frontend) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: model has no MelFrontend");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  Phases ph;
  int T_enc = 0;
  if (auto st = encode(s, m, samples, n_samples, T_enc, ph)) return st;
  const auto decode_start = Clock::now();
  std::vector<int32_t> prompt;
  std::vector<int64_t> audio_positions;
  build_prompt(hp, m.chat, T_enc, forced ? &hint : nullptr, prompt, audio_positions);
  const int T_prompt = static_cast<int>(prompt.size());
  const int C = causal_lm::context_limit(s.n_ctx, hp.max_position_embeddings);
  // The full output reserve must fit up front, not just the prompt. With C = 4096 the longest
  // accepted prompt is 3840 tokens; one of 3841 needs 4097 and is refused before the cache is
  // touched.
  const int need = T_prompt + kMaxNewTokens;
  if (need > C) {
    causal_lm::log_input_too_long(kTag, -1, T_enc, T_prompt, C, kMaxNewTokens);
    return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
  }
  // The vector starts with one slot for the prefill's token, and generate appends to it, so
  // ids.back() below is valid even if no step adds a token.
  std::vector<int32_t> ids(1);
  if (auto st = prefill(s, m, prompt, T_enc, C, ids[0], ph)) return st;
  if (auto st = generate(s, m, T_prompt, ids, ph)) return st;
  // An output that does not finish with the end token is taken as cut short. Both this test and
  // the token count must come before ids is moved into finish_utterance.
  const bool truncated = ids.back() != hp.eos_id;
  if (truncated) causal_lm::log_output_truncated(kTag, ids.size());
  const int tokens = static_cast<int>(ids.size());
  RunResult r = finish_utterance(m.vocab, hp, std::move(ids), n_samples, forced);
  // The result fields are written here, after each step that can fail, so an early return above
  // leaves text and segments as they were.
  s.text = std::move(r.text);
  s.raw_text = std::move(r.raw_text);
  s.detected_language = std::move(r.detected_language);
  s.segments = std::move(r.segments);
  s.timestamp_kind = r.timestamp_kind;
  s.result_valid = true;
  s.truncated = truncated;
  s.decode_us = micros_since(decode_start);
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    log_phases(ph, static_cast<int>(s.encoder_out.size()), T_prompt, hp.vocab_size, tokens);
  }
  // Truncation is reported as a status of its own, yet the text is stored and result_valid is set,
  // so the caller can still use the partial output.
  return truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

// One utterance of a batch.
struct Utterance {
  // Being a whole byte, the flag can be written by a worker for its own utterance without touching
  // a neighbour's.
  uint8_t active = 0;
  // This default is what the caller sees for an utterance with no samples, a failed mel
  // computation or an empty chunk plan, since those paths clear or never set active and leave
  // status alone.
  int32_t status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  std::vector<float> mel;
  int frames = 0;
  ChunkPlan plan;
  std::vector<float> embeddings;
  int T_enc = 0;
  std::vector<int32_t> prompt;
  bool truncated = false;
};

transcribe_status encode_all_batched(QwenAsrSession& s, const QwenAsrModel& m, const float* const* samples,
                                     const int* n_samples, std::vector<Utterance>& u, int64_t& mel_us,
                                     int64_t& enc_us) {
  const HParams& hp = m.hparams;
  const int n = static_cast<int>(u.size());
  auto start = Clock::now();
  // Work is spread over utterances, so each compute call gets one thread. If the session gives no
  // thread count, the hardware's is used, up to 8. The callback returns true even for a bad
  // utterance, whose failure is recorded in active alone.
  parallel_for(n, s.n_threads >= 1 ? s.n_threads : std::min(8, hardware_threads()), [&](int i) {
    Utterance& x = u[static_cast<size_t>(i)];
    int rows = 0;
    if (samples[i] == nullptr || n_samples[i] <= 0) return true;
    x.active = m.frontend->compute(samples[i], static_cast<size_t>(n_samples[i]), x.mel, rows, x.frames, 1) == 0;
    return true;
  });
  mel_us += micros_since(start);
  int chunks_max = 1;
  bool any = false;
  for (Utterance& x : u) {
    if (x.active == 0) continue;
    x.plan = plan_chunks(x.frames, hp);
    if (x.plan.n_chunks < 1) {
      x.active = 0;
      continue;
    }
    x.T_enc = x.plan.valid_tokens;
    chunks_max = std::max(chunks_max, x.plan.n_chunks);
    any = true;
  }
  // With nothing to encode no graph is built. Returning OK lets run_batched find zero active
  // utterances and report a status for each.
  if (!any) return TRANSCRIBE_STATUS_OK;
  if (reset_compute_context(s, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // The batch dimension is n, not the number of active utterances, so slot b belongs to utterance
  // b throughout and inactive ones simply occupy padding.
  BatchedEncoderGraph g = build_encoder_graph_batched(s.compute_ctx, m.tensors, hp, chunks_max, n, s.flash_encoder);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (alloc_graph(s, m, g.graph, nullptr) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const size_t L = static_cast<size_t>(2) * hp.n_window, mels = static_cast<size_t>(hp.num_mel_bins);
  // Slots all have the size of the longest utterance. Three chunks of 128 mel bins and 200 frames
  // make 76800 floats per slot, and shorter utterances leave zeros in their unused chunks.
  const size_t per_utt = static_cast<size_t>(chunks_max) * mels * L;
  const auto E = static_cast<size_t>(g.rows);
  std::vector<float> mel(per_utt * static_cast<size_t>(n), 0.0f);
  std::vector<float> mask(E * E * static_cast<size_t>(n), -INFINITY);
  for (size_t b = 0; b < u.size(); ++b) {
    const Utterance& x = u[b];
    if (x.active != 0) pack_mel_chunks(x.mel.data(), hp.num_mel_bins, x.plan, &mel[b * per_utt]);
    // Each row opens the first T_enc columns, so with E = 4 and T_enc = 3 it reads 0, 0, 0, −inf,
    // and padding is hidden from real rows. Padding rows and inactive slots still get at least one
    // open column, because a softmax over nothing but −inf gives NaN.
    const size_t open = x.active != 0 ? static_cast<size_t>(std::max(1, x.T_enc)) : 1;
    for (size_t r = 0; r < E; ++r) std::fill_n(&mask[(b * E + r) * E], open, 0.0f);
  }
  set_tensor(g.mel_in, mel.data());
  std::vector<float> positions;
  chunk_positions(hp.enc_d_model, g.tokens_per_chunk, positions);
  set_tensor(g.pos_emb, positions.data());
  if (s.flash_encoder) {
    std::vector<ggml_fp16_t> half(mask.size());
    ggml_fp32_to_fp16_row(mask.data(), half.data(), static_cast<int64_t>(mask.size()));
    set_tensor(g.attn_mask, half.data());
  } else {
    set_tensor(g.attn_mask, mask.data());
  }
  set_backend_n_threads(s.sched, s.n_threads);
  start = Clock::now();
  int code = 0;
  if (!compute_graph(s, g.graph, code)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  enc_us += micros_since(start);
  const auto D = static_cast<size_t>(hp.output_dim);
  std::vector<float> out(static_cast<size_t>(ggml_nelements(g.output)));
  ggml_backend_tensor_get(g.output, out.data(), 0, ggml_nbytes(g.output));
  for (size_t b = 0; b < u.size(); ++b) {
    Utterance& x = u[b];
    if (x.active == 0) continue;
    // The output is laid out as batch, then E rows, then D floats, so slot b starts at b·E·D. Just
    // the first T_enc rows are kept; the rest come from padding.
    const float* block = &out[b * E * D];
    x.embeddings.assign(block, block + static_cast<size_t>(x.T_enc) * D);
  }
  return TRANSCRIBE_STATUS_OK;
}

// Fills the place of an utterance that produced no text, which keeps batch_results in step with
// the caller's input order.
void append_empty(QwenAsrSession& s, int32_t status) {
  RunResult r;
  r.status = status;
  s.batch_results.push_back(std::move(r));
}

transcribe_status run_batched(QwenAsrSession& s, const QwenAsrModel& m, const float* const* samples,
                              const int* n_samples, int n, const transcribe_run_params& params) {
  const HParams& hp = m.hparams;
  const bool forced = params.language != nullptr && params.language[0] != '\0';
  std::vector<int32_t> hint;
  if (forced) {
    if (int st = language_hint_tokens(m.vocab, params.language, hint)) return static_cast<transcribe_status>(st);
  }
  std::vector<Utterance> u(static_cast<size_t>(n));
  int64_t mel_us = 0, enc_us = 0;
  const auto enc_start = Clock::now();
  if (auto st = encode_all_batched(s, m, samples, n_samples, u, mel_us, enc_us)) return st;
  const int64_t enc_pass_us = micros_since(enc_start);
  const int C = causal_lm::context_limit(s.n_ctx, hp.max_position_embeddings);
  int longest = 0, active = 0;
  std::vector<int64_t> audio_positions;
  for (int i = 0; i < n; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (x.active == 0) continue;
    build_prompt(hp, m.chat, x.T_enc, forced ? &hint : nullptr, x.prompt, audio_positions);
    const int len = static_cast<int>(x.prompt.size());
    // The limit is the one run_single applies, but here a prompt that is too long drops out alone
    // and the others go on.
    if (len + kMaxNewTokens > C) {
      log(TRANSCRIBE_LOG_ERROR,
          "qwen3_asr run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens exceed the "
          "%d-token context. See transcribe_capabilities.max_audio_ms.",
          i, x.T_enc, len - x.T_enc, C);
      x.active = 0;
      x.status = TRANSCRIBE_STATUS_INPUT_TOO_LONG;
      continue;
    }
    longest = std::max(longest, len);
    ++active;
  }
  if (active == 0) {
    for (const Utterance& x : u) append_empty(s, x.status);
    return TRANSCRIBE_STATUS_OK;
  }
  // All slots share one window, so it is chosen from the longest prompt still active.
  const int n_kv = step_window(longest, C);
  // The cache is reused when both the batch size and the window match the last batch. Its contents
  // are cleared and its counters reset, so that nothing from the earlier utterances remains.
  if (s.kv_batched.buffer != nullptr && s.batched_utterances == n && s.batched_n_kv == n_kv) {
    ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
    s.kv_batched.n_past = s.kv_batched.n_filled = 0;
  } else {
    causal_lm::kv_free(s.kv_batched);
    // The recorded shape is reset before allocating and set again after success, so a failed
    // allocation cannot be mistaken for a usable cache by the next batch.
    s.batched_utterances = s.batched_n_kv = 0;
    if (!causal_lm::kv_init_batched(s.kv_batched, m.weights.backends.primary, n_kv, hp.dec_n_kv_heads,
                                    hp.dec_head_dim, hp.dec_n_layers, n, causal_lm::kv_type_for_session(s.kv_type))) {
      log(TRANSCRIBE_LOG_ERROR,
          "qwen3_asr run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 out of "
          "memory. Lower transcribe_session_params.n_ctx or the batch size.",
          n_kv, n);
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    s.batched_utterances = n;
    s.batched_n_kv = n_kv;
  }
  std::vector<causal_lm::BatchedUtterance> batch;
  // Entries hold pointers into u, to the prompts and embeddings, so u must not be resized or
  // changed until generation is done. Inactive utterances are pushed as well, keeping indices
  // equal to slots.
  for (const Utterance& x : u) batch.push_back({x.active != 0, x.status, &x.prompt, x.embeddings.data(), x.T_enc, 0});
  const causal_lm::Stack decoder = stack(m.tensors, hp);
  const causal_lm::BatchedDecoder d{s, m.weights.backends, kSchedulerNodes, kTag, decoder, s.kv_batched,
                                    s.flash_decoder, hp.dec_hidden};
  const auto prefill_start = Clock::now();
  std::vector<int32_t> first;
  if (auto st = causal_lm::prefill_batched(d, batch, longest, kPromptPrefix, first)) return st;
  const int64_t prefill_us = micros_since(prefill_start);
  std::vector<std::vector<int32_t>> outputs;
  causal_lm::GenerateStats stats;
  std::vector<bool> truncated;
  if (auto st =
          causal_lm::generate_prefilled(d, batch, first, n_kv, hp.eos_id, kMaxNewTokens, outputs, truncated, stats)) {
    return st;
  }
  // Batched phases have no time per utterance, so the totals are split evenly over the active
  // ones: 90000 µs of mel work for three gives each 30000.
  const int64_t count = std::max(1, active);
  for (size_t b = 0; b < u.size(); ++b) {
    const Utterance& x = u[b];
    if (x.active == 0) {
      append_empty(s, x.status);
      continue;
    }
    RunResult r = finish_utterance(m.vocab, hp, outputs[b], n_samples[b], forced);
    // One truncated utterance marks the whole session, while the call itself still returns OK. The
    // individual status tells which one it was.
    if (truncated[b]) s.truncated = true;
    r.status = truncated[b] ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
    r.frontend_us = mel_us / count;
    r.encode_us = enc_us / count;
    r.decode_us = stats.elapsed_us / count;
    s.batch_results.push_back(std::move(r));
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    log(TRANSCRIBE_LOG_DEBUG,
        "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  enc_pass=%.1fms "
        "(mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched graph: "
        "build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
        n, active, n_kv, stats.steps, active, ms(enc_pass_us), ms(mel_us), ms(enc_us), ms(prefill_us),
        ms(stats.elapsed_us), stats.steps > 0 ? ms(stats.elapsed_us) / stats.steps : 0.0);
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params) {
  // The arguments and the backend list are checked before the session is cast to this family's
  // type and used.
  if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto* m = static_cast<const QwenAsrModel*>(session->model);
  if (m == nullptr || m->weights.backends.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  return run_single(*static_cast<QwenAsrSession*>(session), *m, samples, n_samples, params);
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances < 1) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  auto* m = static_cast<const QwenAsrModel*>(session->model);
  if (m == nullptr || m->weights.backends.backends.empty() || !m->frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<QwenAsrSession*>(session);
  // Batching needs flash attention in the decoder and at least two utterances. Otherwise, and
  // whenever dumping is on, each utterance goes through run, the path that writes the tensor
  // dumps.
  if (!s.flash_decoder || n_utterances < 2 || dump_enabled()) {
    return run_one_by_one(s, samples, n_samples, n_utterances,
                          [&](const float* x, int count) { return run(&s, x, count, params); });
  }
  dump_init();
  return run_batched(s, *m, samples, n_samples, n_utterances, params);
}

}  // namespace transcribe::qwen3_asr
