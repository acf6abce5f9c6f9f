/*
 * Transcribes clips, singly or as a batch. A clip is padded with silence, turned into mel features
 * and encoded into audio embeddings; a fixed prompt then fills the first rows of the decoder
 * cache, and decoding goes on from there, one position per audio embedding, until eos or the last
 * embedding. The single path can check several drafted tokens in one pass, while the batched path
 * moves its utterances forward together. Both work through the session: its compute context is
 * reset before a graph is built, whereas the caches and the delay-conditioned norm table live
 * outside it and must be ready before a prefill.
 */
#include "voxtral_realtime/run.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/threads.h"
#include "voxtral_realtime/decoder.h"
#include "voxtral_realtime/encoder.h"
#include "voxtral_realtime/model.h"

namespace transcribe::voxtral_realtime {
namespace {

constexpr int kSchedulerNodes = 16384;
constexpr const char* kTag = "voxtral_realtime";
constexpr const char* kComputeContextOom = "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.";

using Clock = std::chrono::steady_clock;

// The graph allocated on the session's scheduler (made on first use) with the session's threads.
transcribe_status allocate(Session& s, const Model& m, ggml_cgraph* graph, const char* oom_message) {
  if (auto st = alloc_graph(s, m.weights.backends, graph, kSchedulerNodes, kTag, oom_message)) return st;
  // The scheduler may not exist until alloc_graph has made it, so the thread count can only be set
  // after the allocation. Setting it for each graph also picks up a changed s.n_threads.
  set_backend_n_threads(s.sched, s.n_threads);
  return TRANSCRIBE_STATUS_OK;
}

// 0, or 4 with `failure` logged.
transcribe_status compute(Session& s, ggml_cgraph* graph, const char* failure) {
  if (ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_OK;
  log(TRANSCRIBE_LOG_ERROR, "%s", failure);
  return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// `rows` rows of n_kv additive mask values, row r open (0) over keys lo(r)..hi(r) and hidden
// elsewhere.
template <class Open>
std::vector<ggml_fp16_t> mask_rows(int n_kv, int rows, Open open) {
  // The mask is added to the attention scores before the softmax, so minus infinity gives a key
  // zero weight and 0 leaves its score as it is.
  const ggml_fp16_t hidden = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  const ggml_fp16_t visible = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv) * static_cast<size_t>(rows), hidden);
  for (int r = 0; r < rows; ++r) {
    const auto [lo, hi] = open(r);
    // Both ends are inclusive and clamped to the row, so a caller may pass a range that reaches
    // past the keys. With n_kv = 4 and the range 0..r, row 1 becomes 0, 0, -inf, -inf, and four
    // such rows form the causal triangle used by a prefill.
    for (int k = std::max(lo, 0); k <= std::min(hi, n_kv - 1); ++k) {
      mask[static_cast<size_t>(r) * static_cast<size_t>(n_kv) + static_cast<size_t>(k)] = visible;
    }
  }
  return mask;
}

// Samples per audio token.
int64_t token_samples(const HParams& hp) { return int64_t{hp.audio_length_per_tok} * hp.hop_length; }

// Steps 2 to 4 of a clip: the padded audio's features and its audio embeddings into the session;
// n_audio gets their count.
transcribe_status encode(Session& s, const Model& m, const float* samples, int n_samples, int delay, int& n_audio) {
  const HParams& hp = m.hparams;
  const int64_t S = token_samples(hp);
  // Rounds up, so a partly filled last token counts whole: with S = 1280, 3000 samples give (3000
  // + 1279) / 1280 = 3 tokens. S is 64-bit, which keeps the sum from overflowing for a clip near
  // the int limit.
  const int64_t n_tok = (n_samples + S - 1) / S;
  std::vector<float> pcm(static_cast<size_t>(S * (n_tok + kLeftPadTokens + delay + kRightPadTokens)), 0.0f);
  // The buffer is zeroed first, so copying the clip behind the left padding leaves silence on both
  // sides: the rest of the last partial token, the delay and the right padding all stay zero.
  std::copy(samples, samples + n_samples, pcm.begin() + kLeftPadTokens * S);
  auto start = Clock::now();
  int bins = 0, frames = 0;
  if (int fs = m.frontend->compute(pcm.data(), pcm.size(), s.mel, bins, frames, s.n_threads)) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: mel compute failed (%s)",
        transcribe_status_string(static_cast<transcribe_status>(fs)));
    return static_cast<transcribe_status>(fs);
  }
  // The encoder input is laid out by hp.num_mel_bins, so features with another bin count would be
  // read with their values shifted; they are refused before a graph is built.
  if (bins != hp.num_mel_bins) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: mel bins %d != %d", bins, hp.num_mel_bins);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  s.frontend_us = micros_since(start);
  const bool dumping = dump_enabled();
  if (dumping) {
    const int64_t shape[] = {bins, frames};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel");
  }
  start = Clock::now();
  if (auto st = fresh_context(s, 64, kComputeContextOom)) return st;
  EncoderGraph g = build_encoder_graph(s.compute_ctx, m.tensors, hp, frames, s.flash_encoder);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph, "voxtral_realtime run: encoder graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // The frontend stores one row of frames per bin, while the graph input wants all bins of a frame
  // together, hence the transposition. With 4 bins and 10 frames, bin 1 of frame 2 moves from
  // index 1 * 10 + 2 = 12 to 2 * 4 + 1 = 9.
  std::vector<float> frame_major(s.mel.size());
  for (size_t f = 0; f < static_cast<size_t>(frames); ++f) {
    for (size_t b = 0; b < static_cast<size_t>(bins); ++b) {
      frame_major[f * static_cast<size_t>(bins) + b] = s.mel[b * static_cast<size_t>(frames) + f];
    }
  }
  // Inputs are written only after allocate, because the graph's tensors have no storage until the
  // scheduler has placed them. The other graphs here follow the same order: build, allocate, set
  // inputs, compute, read back.
  set_tensor(g.mel_in, frame_major.data());
  set_tensor(g.positions, causal_lm::positions_from(0, g.T_enc).data());
  set_tensor(g.attn_mask, encoder_mask(g.T_enc, hp.enc_sliding_window).data());
  if (auto st = compute(s, g.graph, "voxtral_realtime run: encoder compute failed")) return st;
  if (dumping) {
    for (ggml_tensor* b : g.block_outputs) dump_tensor(ggml_get_name(b), b, "enc.block");
    dump_tensor("enc.embedder.out", g.embedder_out, "enc");
    dump_tensor("enc.out", g.enc_out, "enc");
    dump_tensor("proj.out", g.proj_out, "proj");
  }
  n_audio = g.n_tok;
  // The embeddings are copied to host memory because the next fresh_context discards this graph.
  // The resize also drops the K extra rows that verify_all may have appended during an earlier run
  // on the same session.
  s.audio.resize(static_cast<size_t>(ggml_nelements(g.proj_out)));
  ggml_backend_tensor_get(g.proj_out, s.audio.data(), 0, ggml_nbytes(g.proj_out));
  s.encode_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

// The decoder cache holding `needed` positions: the smallest power of two above it from 2048 when
// the session's is smaller, cleared.
transcribe_status ready_cache(Session& s, const Model& m, int needed) {
  const HParams& hp = m.hparams;
  // A cache that is already larger is kept, so it only grows over the session's life. The
  // comparison is strict on purpose: 2047 positions fit in 2048, but 2048 positions lead to a
  // cache of 4096, and 5000 to one of 8192.
  if (s.kv.k == nullptr || needed >= s.kv.n_ctx) {
    int64_t capacity = kSessionCachePositions;
    while (capacity <= needed) capacity *= 2;
    causal_lm::kv_free(s.kv);
    if (!causal_lm::kv_init(s.kv, m.weights.backends.primary, static_cast<int>(capacity), hp.dec_n_kv_heads,
                            hp.dec_head_dim, hp.dec_n_layers, causal_lm::kv_type_for_session(s.kv_type))) {
      log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: KV cache allocation failed \xE2\x80\x94 out of memory.");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }
  // Runs for a kept cache as well as a new one, so no keys or values of the previous clip remain
  // in it.
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Resetting the context invalidates every tensor of the graph built in it before, so results must
// have been read into host memory by then. Whatever the reset reports, the caller gets out of
// memory, with its own message in the log.
transcribe_status fresh_context(Session& s, size_t mib, const char* message) {
  if (reset_compute_context(s, mib) == TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OK;
  log(TRANSCRIBE_LOG_ERROR, "%s", message);
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

// Runs the whole prompt through the decoder in one pass, filling cache positions 0 to P - 1 and
// returning the logits from which the first generated token is chosen. The caller must have
// prepared s.kv and s.ada_scale for the delay in use, and `audio` must hold at least P embeddings,
// one for each prompt token.
transcribe_status prefill(Session& s, const Model& m, const std::vector<int32_t>& prompt, const float* audio,
                          std::vector<float>& logits) {
  const HParams& hp = m.hparams;
  const int P = static_cast<int>(prompt.size());
  if (auto st = fresh_context(s, 64, kComputeContextOom)) return st;
  PrefillGraph g = build_prefill_graph(s.compute_ctx, m.tensors, hp, s.kv, s.ada_scale, P, s.flash_decoder, false);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph, "voxtral_realtime run: prefill graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  set_tensor(g.input_ids, prompt.data());
  set_tensor(g.audio_in, audio);
  set_tensor(g.positions, causal_lm::positions_from(0, P).data());
  // Position r sees keys 0 to r, so although the prompt is computed at once, no position can look
  // at a later one.
  set_tensor(g.attn_mask, mask_rows(P, P, [](int r) { return std::pair{0, r}; }).data());
  if (auto st = compute(s, g.graph, "voxtral_realtime run: prefill compute failed")) return st;
  logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
  return TRANSCRIBE_STATUS_OK;
}

namespace {

// Step 9 with K = 0: one position per step from P until eos or the last audio embedding.
transcribe_status step_all(Session& s, const Model& m, int P, int n_audio, std::vector<int32_t>& ids) {
  const HParams& hp = m.hparams;
  // The first token comes from the prefill and may itself be eos; then there is nothing to step,
  // and no graph is built.
  if (ids.back() == m.eos_id) return TRANSCRIBE_STATUS_OK;
  if (auto st = fresh_context(s, 128, kComputeContextOom)) return st;
  // Built once for the full n_audio keys and computed again for every position. Only the input
  // values change between steps, which saves a build and an allocation per token.
  StepGraph g = build_step_graph(s.compute_ctx, m.tensors, hp, s.kv, s.ada_scale, n_audio, s.flash_decoder);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph, "voxtral_realtime run: step graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  const auto E = static_cast<size_t>(hp.dec_hidden);
  // Starts with the prompt's keys and the first step's own key open. Each step then opens key j,
  // so the mask grows by one key and is never rebuilt; keys not yet written stay hidden.
  std::vector<ggml_fp16_t> mask = mask_rows(n_audio, 1, [P](int) { return std::pair{0, P}; });
  int32_t token = ids.back();
  // Position j takes the latest token and audio embedding j and yields the token after it. With P
  // = 39 and n_audio = 41 the steps run at 39 and 40, so `ids` ends with at most 3 tokens: one
  // from the prefill and two from here.
  for (int j = P;; ++j) {
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    const int64_t row = j;
    mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
    set_tensor(g.input_ids, &token);
    set_tensor(g.audio_in, &s.audio[static_cast<size_t>(j) * E]);
    set_tensor(g.positions, &j);
    set_tensor(g.kv_idx, &row);
    set_tensor(g.mask, mask.data());
    if (auto st = compute(s, g.graph, "voxtral_realtime run: step compute failed")) return st;
    // The result overwrites `token`, which is the next step's input. An eos ends the loop before
    // it is stored, so it does not reach `ids` from here.
    ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
    if (token == m.eos_id) break;
    ids.push_back(token);
    if (j + 1 >= n_audio) break;
  }
  return TRANSCRIBE_STATUS_OK;
}

// Step 9 with K > 0: the last token and K drafts verified in one pass, the agreeing prefix and the
// first correction committed.
transcribe_status verify_all(Session& s, const Model& m, const std::vector<int32_t>& prompt, int n_audio, int K,
                             std::vector<int32_t>& ids) {
  const HParams& hp = m.hparams;
  // A pass takes T inputs: the last committed token, whose successor is still unknown, and K
  // guesses at what follows it. A wrong guess costs only its slot, because tokens are committed
  // from the model's own predictions.
  const int P = static_cast<int>(prompt.size()), T = K + 1;
  if (auto st = fresh_context(s, 128, kComputeContextOom)) return st;
  StepGraph g = build_verify_graph(s.compute_ctx, m.tensors, hp, s.kv, s.ada_scale, T, n_audio, s.flash_decoder);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph, "voxtral_realtime run: verify graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  const auto E = static_cast<size_t>(hp.dec_hidden);
  // A pass starting at the last position, n_audio - 1, still reads T = K + 1 embeddings, up to row
  // n_audio - 1 + K. The K zero rows keep that read inside the vector.
  s.audio.resize(s.audio.size() + static_cast<size_t>(K) * E, 0.0f);
  // seq holds the prompt and the generated tokens, so an index in it is a decoder position. At the
  // top of the loop j equals seq.size() - 1: the last token has been chosen but has not yet gone
  // through the decoder.
  std::vector<int32_t> seq = prompt;
  seq.insert(seq.end(), ids.begin(), ids.end());
  std::unordered_map<int32_t, int> latest;
  for (int i = 0; i < P; ++i) latest[prompt[static_cast<size_t>(i)]] = i;
  std::vector<int32_t> inputs(static_cast<size_t>(T)), predicted(static_cast<size_t>(T));
  std::vector<int64_t> rows(static_cast<size_t>(T));
  int j = P;
  while (seq.back() != m.eos_id && j < n_audio) {
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    const int32_t last = seq.back();
    const auto found = latest.find(last);
    inputs[0] = last;
    for (int i = 0; i < K; ++i) {
      const size_t at = found == latest.end() ? seq.size() : static_cast<size_t>(found->second + 1 + i);
      inputs[static_cast<size_t>(i) + 1] = at < seq.size() ? seq[at] : m.streaming_pad_id;
    }
    // The inputs use cache rows j to j + K, which can pass n_audio near the end; this is why the
    // cache was sized for n_audio + K. Rows left by rejected drafts do no harm: the next pass
    // starts at the first of them and writes over them, and until then no mask opens them.
    for (int r = 0; r < T; ++r) rows[static_cast<size_t>(r)] = j + r;
    set_tensor(g.input_ids, inputs.data());
    set_tensor(g.audio_in, &s.audio[static_cast<size_t>(j) * E]);
    set_tensor(g.positions, causal_lm::positions_from(j, T).data());
    set_tensor(g.kv_idx, rows.data());
    // Input r sees everything up to itself, so each prediction depends only on the tokens before
    // it, as in single stepping. The graph has just n_audio keys, hence the cap for inputs that
    // lie past the last audio position.
    set_tensor(g.mask, mask_rows(n_audio, T, [&](int r) { return std::pair{0, std::min(j + r, n_audio - 1)}; }).data());
    if (auto st = compute(s, g.graph, "voxtral_realtime run: verify compute failed")) return st;
    ggml_backend_tensor_get(g.argmax, predicted.data(), 0, predicted.size() * sizeof(int32_t));
    // predicted[r] is the model's token after inputs[0..r], so it confirms a draft when it equals
    // inputs[r + 1], and the first mismatch makes all later predictions worthless. The bound on
    // n_audio stops drafts from being accepted beyond the audio.
    int accepted = 0;
    while (accepted < K && j + accepted + 1 < n_audio &&
           predicted[static_cast<size_t>(accepted)] == inputs[static_cast<size_t>(accepted) + 1]) {
      ++accepted;
    }
    latest[last] = j;
    const size_t before = seq.size();
    bool eos = false;
    // Commits accepted + 1 tokens, since the prediction after the last agreeing draft rests on
    // correct inputs too. With K = 3, drafts a b c and predictions a b x y, two drafts agree and
    // a, b and x are committed; y followed the wrong c and is dropped. An eos among them ends the
    // clip and is not stored.
    for (int r = 0; r <= accepted && j + 1 + r <= n_audio; ++r) {
      const int32_t token = predicted[static_cast<size_t>(r)];
      if (token == m.eos_id) {
        eos = true;
        break;
      }
      latest[token] = static_cast<int>(seq.size());
      seq.push_back(token);
      ids.push_back(token);
    }
    if (eos) break;
    if (seq.size() == before) {
      log(TRANSCRIBE_LOG_INFO, "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) \xE2\x80\x94 breaking",
          j, n_audio, predicted[0]);
      s.truncated = true;
      return TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
    }
    // Moves j to the token just committed last, which has not been fed to the decoder yet, and so
    // restores the relation the loop relies on.
    j = static_cast<int>(seq.size()) - 1;
  }
  return TRANSCRIBE_STATUS_OK;
}

// The text and raw text of generated tokens, one segment over n_samples.
RunResult clip_result(const Model& m, const std::vector<int32_t>& ids, int64_t n_samples) {
  // raw_text decodes all ids, control tokens included, while text goes through tokens_to_text,
  // which drops them and trims. The caller passes the clip's own sample count rather than the
  // padded one.
  RunResult r;
  r.text = tokens_to_text(m, ids);
  r.raw_text = m.vocab.decode(ids.data(), static_cast<int>(ids.size()));
  SegmentEntry seg;
  seg.text = r.text;
  // The count is 64-bit, so the multiplication cannot overflow for an int-sized clip. At 16000 Hz,
  // 24000 samples give 24000 * 1000 / 16000 = 1500 ms.
  seg.t1_ms = n_samples * 1000 / m.hparams.sample_rate;
  r.segments.push_back(std::move(seg));
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r.result_valid = true;
  return r;
}

}  // namespace

// Replaces the session's previous text and segments as a whole. The batched path does not come
// through here; it builds its results with clip_result and appends them to s.batch_results.
void set_result(Session& s, const Model& m, const std::vector<int32_t>& ids, int64_t n_samples) {
  RunResult r = clip_result(m, ids, n_samples);
  s.text = std::move(r.text);
  s.raw_text = std::move(r.raw_text);
  s.segments = std::move(r.segments);
  s.timestamp_kind = r.timestamp_kind;
  s.result_valid = true;
}

// One bos followed by kLeftPadTokens + delay streaming pads; a delay of 6 gives 1 + 38 = 39
// tokens. Each prompt token is paired with one audio embedding, so the prompt's length is also the
// first position that gets decoded.
std::vector<int32_t> clip_prompt(const Model& m, int delay) {
  std::vector<int32_t> prompt(static_cast<size_t>(kLeftPadTokens + delay) + 1, m.streaming_pad_id);
  prompt[0] = m.bos_id;
  return prompt;
}

int draft_length(const transcribe_run_params& params) {
  // spec_tokens is read only when the caller's struct_size says that the struct reaches that far;
  // a smaller struct counts as -1.
  const int32_t k = params.struct_size >= 68 ? params.spec_tokens : -1;
  if (k == 0) return 0;
  // 0 has already selected plain stepping, so any other value yields at least one draft: -1
  // becomes 1, and values above kMaxDraftTokens are cut down to it.
  return std::clamp(k, 1, kMaxDraftTokens);
}

// Builds the table of per-layer norms that the decoder graphs take as s.ada_scale. It depends only
// on the delay and the weights, so it is kept on the session and later calls with the same delay
// return at once. A rebuild resets the compute context, so no graph that is still needed may be
// pending.
transcribe_status precompute_ada_scale(Session& s, const Model& m, int delay) {
  if (s.ada_scale != nullptr && s.ada_delay == delay) return TRANSCRIBE_STATUS_OK;
  const HParams& hp = m.hparams;
  const Weights& w = m.tensors;
  const auto E = static_cast<size_t>(hp.dec_hidden), L = static_cast<size_t>(hp.dec_n_layers), half = E / 2;
  // The delay is encoded as a sinusoidal vector: cosines in the first half, sines in the second,
  // one frequency for each pair. A delay of 0 would give ones followed by zeros. The product is
  // formed in double and only the result is narrowed to float.
  std::vector<float> freq(half), t(E);
  ggml_backend_tensor_get(w.time_inv_freq, freq.data(), 0, half * sizeof(float));
  for (size_t i = 0; i < half; ++i) {
    t[i] = static_cast<float>(std::cos(static_cast<double>(delay) * freq[i]));
    t[half + i] = static_cast<float>(std::sin(static_cast<double>(delay) * freq[i]));
  }
  safe_backend_buffer_free(s.ada_buffer);
  if (s.ada_ctx != nullptr) ggml_free(s.ada_ctx);
  // Cleared before anything below can fail. Were the old delay kept, a failed rebuild followed by
  // a call with that delay would take the early return with a table that has been freed.
  s.ada_buffer = nullptr;
  s.ada_scale = nullptr;
  s.ada_delay = -1;
  // The last argument keeps the context from allocating tensor data: it holds only the table's
  // description, and the values live in the backend buffer allocated below. Being separate from
  // compute_ctx, the table survives each fresh_context.
  ggml_init_params ip{4 * ggml_tensor_overhead(), nullptr, true};
  s.ada_ctx = ggml_init(ip);
  if (s.ada_ctx == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: ada-scale context allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  ggml_tensor* table = ggml_new_tensor_2d(s.ada_ctx, GGML_TYPE_F32, static_cast<int64_t>(E), static_cast<int64_t>(L));
  ggml_set_name(table, "ada.scale_all");
  s.ada_buffer = ggml_backend_alloc_ctx_tensors(s.ada_ctx, m.weights.backends.primary);
  if (s.ada_buffer == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = fresh_context(s, 16,
                              "voxtral_realtime: ada-scale compute context allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  ggml_context* ctx = s.compute_ctx;
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_tensor* tin = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<int64_t>(E)), "ada.t");
  ggml_tensor* columns = nullptr;
  // Every layer passes the same delay vector through its own two matrices with a GELU between
  // them. The resulting columns are joined along the second dimension, so a single computation
  // gives [hidden, layers] in layer order.
  for (const DecoderLayer& l : w.dec_layers) {
    ggml_tensor* c = ggml_mul_mat(ctx, l.ada_2, ggml_gelu_erf(ctx, ggml_mul_mat(ctx, l.ada_1, tin)));
    c = ggml_reshape_2d(ctx, c, static_cast<int64_t>(E), 1);
    columns = columns == nullptr ? c : ggml_concat(ctx, columns, c, 1);
  }
  ggml_set_output(columns);
  ggml_build_forward_expand(graph, columns);
  if (auto st = allocate(s, m, graph, "voxtral_realtime: ada-scale graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  set_tensor(tin, t.data());
  if (auto st = compute(s, graph, "voxtral_realtime: ada-scale compute failed")) return st;
  std::vector<float> scale(E * L), norm(E);
  ggml_backend_tensor_get(columns, scale.data(), 0, scale.size() * sizeof(float));
  // Folds the modulation into each layer's feed-forward norm on the host: a modulation of 0.25 on
  // a norm weight of 2.0 gives 1.25 * 2.0 = 2.5, and a modulation of 0 leaves the weight
  // unchanged. The read expects norm_ffn to hold hidden_size 32-bit floats.
  for (size_t l = 0; l < L; ++l) {
    ggml_backend_tensor_get(w.dec_layers[l].norm_ffn, norm.data(), 0, E * sizeof(float));
    for (size_t i = 0; i < E; ++i) scale[l * E + i] = (1.0f + scale[l * E + i]) * norm[i];
  }
  ggml_backend_tensor_set(table, scale.data(), 0, scale.size() * sizeof(float));
  // Published only once the values are uploaded, so a non-null ada_scale with a matching ada_delay
  // means a complete table.
  s.ada_scale = table;
  s.ada_delay = delay;
  return TRANSCRIBE_STATUS_OK;
}

// Takes one clip from samples to token ids. The order matters: the encoder fixes n_audio, on which
// the length checks and the cache size depend, and the cache must be cleared before the prefill
// writes to it. On an abort or failure during decoding, `ids` keeps the tokens found so far.
transcribe_status transcribe_clip(Session& s, const Model& m, const float* samples, int n_samples, int delay, int K,
                                  std::vector<int32_t>& ids) {
  ids.clear();
  if (!m.frontend) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: model has no MelFrontend");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  const HParams& hp = m.hparams;
  int n_audio = 0;
  if (auto st = encode(s, m, samples, n_samples, delay, n_audio)) return st;
  const auto start = Clock::now();
  if (auto st = precompute_ada_scale(s, m, delay)) return st;
  const std::vector<int32_t> prompt = clip_prompt(m, delay);
  const int P = static_cast<int>(prompt.size());
  // The prefill consumes P embeddings and decoding starts with embedding P, so at least one more
  // than the prompt is needed. With a prompt of 39 tokens, 39 embeddings are refused and 40 are
  // enough.
  if (P >= n_audio) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", P, n_audio);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  if (n_audio >= hp.dec_max_position_embeddings) {
    log(TRANSCRIBE_LOG_ERROR,
        "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
        "transcribe_capabilities.max_audio_ms.",
        n_audio + 1, hp.dec_max_position_embeddings);
    return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
  }
  // A verification writes K rows past the last audio position.
  if (auto st = ready_cache(s, m, n_audio + K)) return st;
  std::vector<float> logits;
  if (auto st = prefill(s, m, prompt, s.audio.data(), logits)) return st;
  // The index of the largest logit is the token id. Both decoding loops expect `ids` to hold this
  // token when they start, as they call back() on it or on a sequence ending with it.
  ids.push_back(causal_lm::first_max(logits.data(), logits.size()));
  const transcribe_status st = K == 0 ? step_all(s, m, P, n_audio, ids) : verify_all(s, m, prompt, n_audio, K, ids);
  // Set whatever the outcome of the loop, and covers the norm table, the cache and the prefill as
  // well as the decoding itself.
  s.decode_us = micros_since(start);
  return st;
}

// Control tokens such as the pads are removed first and the rest decoded in one call, so that a
// character whose bytes are spread over several tokens comes out whole.
std::string tokens_to_text(const Model& m, const std::vector<int32_t>& ids) {
  std::vector<int32_t> kept;
  for (int32_t id : ids) {
    if (!m.vocab.is_control(id)) kept.push_back(id);
  }
  const std::string text = m.vocab.decode(kept.data(), static_cast<int>(kept.size()));
  // Narrows [a, b) from both ends; text of nothing but spaces ends with a == b and gives an empty
  // string. The cast to unsigned char matters because std::isspace is undefined for the negative
  // values that UTF-8 bytes can have as plain char.
  size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a])) != 0) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1])) != 0) --b;
  return text.substr(a, b - a);
}

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto* m = static_cast<const Model*>(session->model);
  if (m == nullptr || m->weights.backends.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<Session*>(session);
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  dump_init();
  std::vector<int32_t> ids;
  const transcribe_status st =
      transcribe_clip(s, *m, samples, n_samples, m->hparams.default_num_delay_tokens, draft_length(params), ids);
  // A truncated run still publishes the tokens it has, together with its status. After any other
  // failure the session's earlier result is left untouched by this function.
  if (st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) set_result(s, *m, ids, n_samples);
  return st;
}

namespace {

// One utterance of a batch.
struct Utterance {
  // The default is what an utterance with null or empty samples ends up with, since encode_batched
  // skips it. Such an entry keeps its slot in the batch, so the results stay in input order.
  int32_t status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  std::vector<float> mel;  // num_mel_bins rows of `frames`
  int frames = 0, n_audio = 0;
  std::vector<int32_t> ids;
};

// Steps of a batch before its decoding: each utterance padded and turned into features, all of them
// through one encoder graph (the encoder is causal, so a clip padded at its end to the longest keeps
// its own embeddings), the audio embeddings in `audio` ([hidden, n_tok, B]).
transcribe_status encode_batched(Session& s, const Model& m, const float* const* samples, const int* n_samples,
                                 std::vector<Utterance>& u, int delay, std::vector<float>& audio, int& n_tok) {
  const HParams& hp = m.hparams;
  const int64_t S = token_samples(hp);
  int longest = 0;
  for (size_t i = 0; i < u.size(); ++i) {
    Utterance& x = u[i];
    if (samples[i] == nullptr || n_samples[i] <= 0) continue;
    const int64_t tokens = (n_samples[i] + S - 1) / S;
    std::vector<float> pcm(static_cast<size_t>(S * (tokens + kLeftPadTokens + delay + kRightPadTokens)), 0.0f);
    std::copy(samples[i], samples[i] + n_samples[i], pcm.begin() + kLeftPadTokens * S);
    int bins = 0;
    // A frontend failure marks only this utterance; the others go on. Its slot later takes part in
    // the graphs with zero input, and its output is ignored.
    if (m.frontend->compute(pcm.data(), pcm.size(), x.mel, bins, x.frames, s.n_threads) != 0 ||
        bins != hp.num_mel_bins) {
      x.status = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      continue;
    }
    x.status = TRANSCRIBE_STATUS_OK;
    longest = std::max(longest, x.frames);
  }
  n_tok = 0;
  // n_tok is then 0 and each n_audio stays 0, so run_batch marks the remaining utterances as too
  // short and skips decoding.
  if (longest <= 4) return TRANSCRIBE_STATUS_OK;
  const auto B = static_cast<int>(u.size());
  if (auto st = fresh_context(s, 64, kComputeContextOom)) return st;
  BatchedEncoderGraph g = build_encoder_graph_batched(s.compute_ctx, m.tensors, hp, longest, B, s.flash_encoder);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph,
                         "voxtral_realtime run_batch: encoder graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  const auto M = static_cast<size_t>(hp.num_mel_bins), F = static_cast<size_t>(longest);
  // Each utterance gets a block of `longest` frames, zero behind its own, with the bins of a frame
  // together. With F = 10 and M = 4, bin 3 of frame 2 in utterance 1 lands at (1 * 10 + 2) * 4 + 3
  // = 51.
  std::vector<float> mel(M * F * u.size(), 0.0f);
  for (size_t b = 0; b < u.size(); ++b) {
    const Utterance& x = u[b];
    if (x.status != TRANSCRIBE_STATUS_OK) continue;
    const auto frames = static_cast<size_t>(x.frames);
    for (size_t f = 0; f < frames; ++f) {
      for (size_t k = 0; k < M; ++k) mel[(b * F + f) * M + k] = x.mel[k * frames + f];
    }
  }
  set_tensor(g.mel_in, mel.data());
  set_tensor(g.positions, causal_lm::positions_from(0, g.T_enc).data());
  set_tensor(g.attn_mask, encoder_mask(g.T_enc, hp.enc_sliding_window).data());
  if (auto st = compute(s, g.graph, "voxtral_realtime run_batch: encoder compute failed")) return st;
  n_tok = g.n_tok;
  audio.resize(static_cast<size_t>(ggml_nelements(g.proj_out)));
  ggml_backend_tensor_get(g.proj_out, audio.data(), 0, ggml_nbytes(g.proj_out));
  for (Utterance& x : u) {
    // Derived from the utterance's own frames and not from the padded length, so decoding stops
    // before the embeddings that come from padding. n_tok remains the stride between utterances in
    // `audio`.
    if (x.status == TRANSCRIBE_STATUS_OK) x.n_audio = encoder_frames(x.frames) / hp.downsample_factor;
  }
  return TRANSCRIBE_STATUS_OK;
}

// The batched cache for `needed` positions in B slots: the smallest power of two above from 1024,
// kept when it has that size already; cleared.
transcribe_status ready_batched_cache(Session& s, const Model& m, int needed, int B) {
  const HParams& hp = m.hparams;
  int64_t capacity = 1024;
  while (capacity <= needed) capacity *= 2;
  // Unlike ready_cache, this asks for an exact match in size as well as slots: after a batch
  // needing 1500 positions (2048), one needing 500 replaces the cache with a smaller one of 1024.
  if (s.kv_batched.k == nullptr || s.kv_batched.n_batch != B || s.kv_batched.n_ctx != capacity) {
    causal_lm::kv_free(s.kv_batched);
    if (!causal_lm::kv_init_batched(s.kv_batched, m.weights.backends.primary, static_cast<int>(capacity),
                                    hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, B,
                                    causal_lm::kv_type_for_session(s.kv_type))) {
      log(TRANSCRIBE_LOG_ERROR,
          "voxtral_realtime run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }
  ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
  return TRANSCRIBE_STATUS_OK;
}

// The prompts of every utterance through one batched prefill; each decodable one's first token.
transcribe_status prefill_batched(Session& s, const Model& m, std::vector<Utterance>& u, const std::vector<int32_t>& prompt,
                                  const std::vector<float>& audio, int n_tok) {
  const HParams& hp = m.hparams;
  const auto B = static_cast<int>(u.size()), P = static_cast<int>(prompt.size());
  const auto E = static_cast<size_t>(hp.dec_hidden);
  if (auto st = fresh_context(s, 64, kComputeContextOom)) return st;
  BatchedPrefillGraph g = build_prefill_graph_batched(s.compute_ctx, m.tensors, hp, s.kv_batched, s.ada_scale, P, B,
                                                      s.flash_decoder);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph,
                         "voxtral_realtime run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // Every prompt has the same length, so the graph reads each utterance's prediction at position P
  // - 1.
  std::vector<int32_t> ids, last(static_cast<size_t>(B), P - 1);
  std::vector<int64_t> rows;
  // Slots that cannot be decoded keep zero embeddings but still receive the prompt and cache rows,
  // because the graph always computes B of them. For the others run_batch has checked that n_audio
  // exceeds P, so the copy stays within their own embeddings.
  std::vector<float> dense(static_cast<size_t>(P) * static_cast<size_t>(B) * E, 0.0f);
  for (int b = 0; b < B; ++b) {
    ids.insert(ids.end(), prompt.begin(), prompt.end());
    for (int t = 0; t < P; ++t) rows.push_back(t);
    if (u[static_cast<size_t>(b)].status != TRANSCRIBE_STATUS_OK) continue;
    const float* first = &audio[static_cast<size_t>(b) * static_cast<size_t>(n_tok) * E];
    std::copy(first, first + static_cast<size_t>(P) * E, &dense[static_cast<size_t>(b) * static_cast<size_t>(P) * E]);
  }
  set_tensor(g.input_ids, ids.data());
  set_tensor(g.audio_dense, dense.data());
  // Positions and mask are given once for all utterances, as their prompts match, whereas the
  // cache rows are listed per utterance.
  set_tensor(g.positions, causal_lm::positions_from(0, P).data());
  set_tensor(g.mask, mask_rows(P, P, [](int r) { return std::pair{0, r}; }).data());
  set_tensor(g.kv_idx, rows.data());
  set_tensor(g.last_idx, last.data());
  if (auto st = compute(s, g.graph, "voxtral_realtime run_batch: prefill compute failed")) return st;
  std::vector<int32_t> first(static_cast<size_t>(B));
  ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  for (int b = 0; b < B; ++b) {
    if (u[static_cast<size_t>(b)].status == TRANSCRIBE_STATUS_OK) u[static_cast<size_t>(b)].ids = {first[static_cast<size_t>(b)]};
  }
  return TRANSCRIBE_STATUS_OK;
}

// Every live utterance one position further per computation, until each met eos or its last audio
// embedding.
transcribe_status batched_decode(Session& s, const Model& m, std::vector<Utterance>& u, int P,
                                 const std::vector<float>& audio, int n_tok) {
  const HParams& hp = m.hparams;
  const auto B = static_cast<int>(u.size());
  const auto E = static_cast<size_t>(hp.dec_hidden);
  std::vector<uint8_t> live(static_cast<size_t>(B), 0);
  std::vector<int32_t> pos(static_cast<size_t>(B), P);
  int n_kv = 1;
  for (int b = 0; b < B; ++b) {
    const Utterance& x = u[static_cast<size_t>(b)];
    // Relies on prefill_batched having stored one token for each utterance whose status is still
    // OK; one whose first token is eos never becomes live. n_kv covers just the live utterances,
    // which keeps attention no wider than the longest of them.
    live[static_cast<size_t>(b)] = x.status == TRANSCRIBE_STATUS_OK && x.ids.back() != m.eos_id ? 1 : 0;
    if (live[static_cast<size_t>(b)] != 0) n_kv = std::max(n_kv, x.n_audio);
  }
  if (std::find(live.begin(), live.end(), 1) == live.end()) return TRANSCRIBE_STATUS_OK;
  if (auto st = fresh_context(s, 32, kComputeContextOom)) return st;
  BatchedStepGraph g = build_step_graph_batched(s.compute_ctx, m.tensors, hp, s.kv_batched, s.ada_scale, n_kv, B,
                                                s.flash_decoder);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph,
                         "voxtral_realtime run_batch: step graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  std::vector<int32_t> tokens(static_cast<size_t>(B)), at(static_cast<size_t>(B)), next(static_cast<size_t>(B));
  std::vector<int64_t> rows(static_cast<size_t>(B));
  std::vector<float> rows_in(static_cast<size_t>(B) * E);
  while (std::find(live.begin(), live.end(), 1) != live.end()) {
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    std::vector<ggml_fp16_t> mask;
    for (int b = 0; b < B; ++b) {
      const auto i = static_cast<size_t>(b);
      const Utterance& x = u[i];
      const bool ok = x.status == TRANSCRIBE_STATUS_OK;
      // A finished utterance stays in the graph until the last one ends, so its indices must
      // remain valid although its output is ignored. With n_kv = 60, an utterance of 50 embeddings
      // stops at pos 50 and from then on repeats cache row 50 with embedding 49; one that stops at
      // pos 60 is held at row 59.
      at[i] = std::min(pos[i], n_kv - 1);
      tokens[i] = ok ? x.ids.back() : 0;
      rows[i] = at[i];
      float* dst = &rows_in[i * E];
      if (ok) {
        const int row = std::min(pos[i], x.n_audio - 1);
        const float* src = &audio[(i * static_cast<size_t>(n_tok) + static_cast<size_t>(row)) * E];
        std::copy(src, src + E, dst);
      } else {
        std::fill(dst, dst + E, 0.0f);
      }
      // Utterances can stand at different positions once some have finished, so each gets its own
      // mask row over its own cache slot.
      const std::vector<ggml_fp16_t> one = mask_rows(n_kv, 1, [&](int) { return std::pair{0, at[i]}; });
      mask.insert(mask.end(), one.begin(), one.end());
    }
    set_tensor(g.input_ids, tokens.data());
    set_tensor(g.audio_in, rows_in.data());
    set_tensor(g.positions, at.data());
    set_tensor(g.kv_idx, rows.data());
    set_tensor(g.mask, mask.data());
    if (auto st = compute(s, g.graph, "voxtral_realtime run_batch: step compute failed")) return st;
    ggml_backend_tensor_get(g.argmax, next.data(), 0, next.size() * sizeof(int32_t));
    for (int b = 0; b < B; ++b) {
      const auto i = static_cast<size_t>(b);
      // Finished and unusable slots also produce a prediction; skipping them here keeps it out of
      // their ids and stops their position from advancing.
      if (live[i] == 0) continue;
      Utterance& x = u[i];
      if (next[i] == m.eos_id) {
        live[i] = 0;
        continue;
      }
      x.ids.push_back(next[i]);
      // The token just stored belongs to the next position, which needs an embedding of its own.
      // This is the same stopping rule as in step_all, so an utterance gets at most n_audio - P +
      // 1 tokens.
      if (++pos[i] >= x.n_audio) live[i] = 0;
    }
  }
  return TRANSCRIBE_STATUS_OK;
}

// Sends each utterance through run, so the draft count in params takes effect here; the batched
// path steps one position at a time and does not read params.
transcribe_status run_batch_serial(Session& s, const float* const* samples, const int* n_samples, int n,
                                   const transcribe_run_params& params) {
  return run_one_by_one(s, samples, n_samples, n, [&](const float* x, int count) { return run(&s, x, count, params); });
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances <= 0) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  const auto* m = static_cast<const Model*>(session->model);
  if (m == nullptr || m->weights.backends.backends.empty() || !m->frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<Session*>(session);
  dump_init();
  // One utterance gains nothing from batching, and the batched functions write no dumps, so a
  // dumping run has to take the serial path.
  if (!s.flash_decoder || dump_enabled() || n_utterances == 1) {
    return run_batch_serial(s, samples, n_samples, n_utterances, params);
  }
  const HParams& hp = m->hparams;
  const int delay = hp.default_num_delay_tokens;
  std::vector<Utterance> u(static_cast<size_t>(n_utterances));
  std::vector<float> audio;
  int n_tok = 0;
  // From here on an error that concerns a shared graph or cache ends the whole call before any
  // result is appended, while a problem with one utterance is recorded in its status only.
  if (auto st = encode_batched(s, *m, samples, n_samples, u, delay, audio, n_tok)) return st;
  if (auto st = precompute_ada_scale(s, *m, delay)) return st;
  const std::vector<int32_t> prompt = clip_prompt(*m, delay);
  const int P = static_cast<int>(prompt.size());
  int longest = 0;
  for (int i = 0; i < n_utterances; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (x.status != TRANSCRIBE_STATUS_OK) continue;
    // The same limits as in transcribe_clip, applied per utterance. A rejected one loses its OK
    // status, which is how the prefill and the decoding know to ignore it, and it does not count
    // towards the cache size.
    if (P >= x.n_audio) {
      log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run_batch: utterance %d prompt %d >= n_audio %d (clip too short)", i,
          P, x.n_audio);
      x.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    } else if (x.n_audio >= hp.dec_max_position_embeddings) {
      log(TRANSCRIBE_LOG_ERROR,
          "voxtral_realtime run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens exceed the model's "
          "%d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
          "transcribe_capabilities.max_audio_ms.",
          i, x.n_audio, hp.dec_max_position_embeddings);
      x.status = TRANSCRIBE_STATUS_INPUT_TOO_LONG;
    } else {
      longest = std::max(longest, x.n_audio);
    }
  }
  if (longest > 0) {
    if (auto st = ready_batched_cache(s, *m, longest, n_utterances)) return st;
    if (auto st = prefill_batched(s, *m, u, prompt, audio, n_tok)) return st;
    if (auto st = batched_decode(s, *m, u, P, audio, n_tok)) return st;
  }
  // Appends one result per utterance in input order, failed ones as empty results carrying their
  // status. The call itself returns OK even then, so a caller has to look at each entry's status.
  for (int i = 0; i < n_utterances; ++i) {
    const Utterance& x = u[static_cast<size_t>(i)];
    RunResult r = x.status == TRANSCRIBE_STATUS_OK ? clip_result(*m, x.ids, n_samples[i]) : RunResult{};
    r.status = x.status;
    s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::voxtral_realtime
