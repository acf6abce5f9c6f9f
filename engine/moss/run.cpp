/*
 * Takes audio samples to a finished transcript, for one utterance or a batch. A single run encodes
 * the audio, builds a prompt with a place for each audio row, fills the key-value cache with that
 * prompt, whole or in chunks, and then adds the likeliest token step by step until the end id or
 * the cap. A batch encodes its utterances in turn but decodes them together with shared limits; it
 * is run serially instead when a prompt would need chunks. Graphs are built, allocated, fed and
 * computed in that order, and the cache carries the prompt and earlier tokens from one graph to
 * the next.
 */
#include "moss/run.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "blocks/causal_lm.h"
#include "core/log.h"
#include "moss/decoder.h"
#include "moss/encoder.h"
#include "moss/model.h"
#include "moss/output.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/env.h"
#include "runtime/threads.h"

namespace transcribe::moss {
namespace {

// Kept free for the output in every context.
constexpr int kGenerationReserve = 256;

using Clock = std::chrono::steady_clock;

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// From the steady clock, so only differences between two readings mean anything.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Sets the thread count before computing, so that the session's current number holds for this
// graph. Anything but success gives false, an aborted computation included.
bool compute(MossSession& s, ggml_cgraph* graph) {
  set_backend_n_threads(s.sched, s.n_threads);
  return ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
}

// Holds n_kv · T entries, for T new tokens that see a window of n_kv cache positions, n_past of
// them filled by earlier chunks.
std::vector<ggml_fp16_t> mask(int n_kv, int T, int n_past) {
  std::vector<ggml_fp16_t> m(static_cast<size_t>(n_kv) * static_cast<size_t>(T));
  causal_lm::prefill_mask(m.data(), n_kv, T, n_past);
  return m;
}

// Tokens a run may generate, the last end-of-sequence included.
int generation_cap(int T_enc, int T_prompt, int M) {
  // The two rules meet at 64 audio rows, where both give 256; 100 rows give 328. Callers have
  // already checked that the prompt leaves kGenerationReserve positions free, so the result is at
  // least 256.
  const int n = T_enc <= 64 ? 256 : 2 * T_enc + 128;
  return std::min(n, M - T_prompt);
}

bool usable(const transcribe_session* session) {
  const auto* m = session != nullptr ? static_cast<const MossModel*>(session->model) : nullptr;
  return m != nullptr && !m->weights.backends.backends.empty() && m->frontend != nullptr;
}

// What a run measures for the profile.
struct Profile {
  bool on = false;
  OpProfile encode, decode;
  int64_t prefill_us = 0;
  causal_lm::StepTimes step;
  int steps = 0;
};

void report(const MossSession& s, const Profile& p, int T_prompt, int T_enc) {
  log(TRANSCRIBE_LOG_DEBUG,
      "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
      "encoder_use_flash=%d)",
      ms(s.frontend_us), ms(s.encode_us), ms(s.decode_us), s.decoder_use_flash ? 1 : 0, s.encoder_use_flash ? 1 : 0);
  const int steps = p.steps;
  log(TRANSCRIBE_LOG_DEBUG, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d", ms(p.prefill_us),
      steps, T_prompt, T_enc);
  // The means divide by the step count, which is 0 when the prefill's own token already ended the
  // output.
  if (steps > 0) {
    log(TRANSCRIBE_LOG_DEBUG, "[profile] step compute total=%.1f ms  per-step mean=%.3f ms", ms(p.step.compute_us),
        ms(p.step.compute_us) / steps);
    log(TRANSCRIBE_LOG_DEBUG,
        "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
        ms(p.step.set_us), ms(p.step.set_us) / steps, ms(p.step.get_us), ms(p.step.get_us) / steps);
  }
  print_op_profile("ENCODE", p.encode);
  print_op_profile("DECODE", p.decode);
}

void dump_prefill(const PrefillGraph& g) {
  const struct {
    ggml_tensor* t;
    const char* stage;
  } points[] = {{g.token_emb, "dec.token_emb"},       {g.audio_injected, "dec.audio_injected"},
                {g.block_first, "dec.block.0"},      {g.block_last, "dec.block.last"},
                {g.out_before_head, "dec.out_before_head"}, {g.logits, "dec.logits_raw"}};
  for (const auto& p : points) {
    // A stage the graph did not provide is null and is passed over.
    if (p.t != nullptr) dump_tensor(ggml_get_name(p.t), p.t, p.stage);
  }
}

// The whole prompt in one graph: the last position's logits.
transcribe_status prefill(MossSession& s, const MossModel& m, const std::vector<int32_t>& prompt,
                          const std::vector<float>& audio_dense, const std::vector<float>& keep, bool dumping,
                          std::vector<float>& logits) {
  const HParams& hp = m.hparams;
  const int T = static_cast<int>(prompt.size());
  if (reset_compute_context(s, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  PrefillGraph g = build_prefill_graph(s.compute_ctx, m.tensors, hp, s.kv, T, s.decoder_use_flash, !dumping);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc_graph(s, m, g.graph)) return st;
  // The inputs have memory only after alloc_graph, so they cannot be filled earlier.
  set_tensor(g.input_ids, prompt.data());
  set_tensor(g.audio_dense, audio_dense.data());
  set_tensor(g.keep_mask, keep.data());
  set_tensor(g.positions, causal_lm::positions_from(0, T).data());
  // The cache is empty before a whole-prompt prefill: the window is the prompt itself and nothing
  // is past.
  set_tensor(g.attn_mask, mask(T, T, 0).data());
  if (!compute(s, g.graph)) {
    log(TRANSCRIBE_LOG_ERROR, "moss run: prefill compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (dumping) dump_prefill(g);
  logits.resize(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  return TRANSCRIBE_STATUS_OK;
}

// Greedy steps after the prefill into `ids` (which holds the first token), at most N tokens.
transcribe_status generate(MossSession& s, const MossModel& m, int T_prompt, int N, bool dumping,
                           std::vector<int32_t>& ids, Profile& prof) {
  const HParams& hp = m.hparams;
  // One graph serves all the steps, so its window is asked for the prompt plus the cap, the most
  // this run can fill, rather than for the positions filled so far.
  const int n_kv = causal_lm::step_window(T_prompt + N, s.kv.n_ctx);
  if (reset_compute_context(s, 8) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  StepGraph g = build_step_graph(s.compute_ctx, m.tensors, hp, s.kv, n_kv, s.decoder_use_flash);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc_graph(s, m, g.graph)) return st;
  // The prefill's token is already in the list and took no step, so it is left out of the step
  // count.
  const size_t first = ids.size();
  const auto after_step = causal_lm::dump_eighth_step(g, T_prompt, dumping, "dec.logits_raw.gen");
  if (auto st = causal_lm::generate(s, s.sched, g, s.kv, T_prompt, hp.eos_id, N, ids, "moss step: graph compute failed",
                                    &prof.step, after_step)) {
    return st;
  }
  prof.steps = static_cast<int>(ids.size() - first);
  // A last id other than end-of-sequence means the output was cut short. The text is still used;
  // the flag makes run report the truncation.
  if (ids.back() != hp.eos_id) {
    log(TRANSCRIBE_LOG_WARN, "moss run: output truncated at %d tokens", static_cast<int>(ids.size()));
    s.truncated = true;
  }
  return TRANSCRIBE_STATUS_OK;
}

// Prompt to text: context, cap and cache, the audio rows, the prefill and the steps.
transcribe_status decode(MossSession& s, const MossModel& m, int T_enc, bool dumping, std::string& text,
                         int& T_prompt, Profile& prof) {
  const HParams& hp = m.hparams;
  std::vector<int32_t> prompt, positions;
  build_prompt(hp, T_enc, prompt, positions);
  // Audio row i belongs at positions[i], so a different count would leave rows without a place or
  // places without a row.
  if (positions.size() != static_cast<size_t>(T_enc)) {
    log(TRANSCRIBE_LOG_ERROR, "moss run: audio_positions(%zu) != T_enc(%d)", positions.size(), T_enc);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  T_prompt = static_cast<int>(prompt.size());
  const int M = causal_lm::context_limit(s.n_ctx, hp.max_position_embeddings);
  // Summed in 64 bits, so the test itself cannot overflow. In a context of 2048 tokens the longest
  // accepted prompt is 1792.
  if (int64_t{T_prompt} + kGenerationReserve > M) {
    log(TRANSCRIBE_LOG_ERROR, "moss run: input too long \xE2\x80\x94 %d prompt + %d generation exceed the %d-token context.",
        T_prompt, kGenerationReserve, M);
    return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
  }
  const int N = generation_cap(T_enc, T_prompt, M);
  const int L = causal_lm::kv_ctx_size(T_prompt + N, M);
  // A cache that is large enough is used again, cleared so that nothing from the last run remains;
  // a larger L makes a new one. Its size is therefore at least L, which generate relies on for its
  // window.
  if (s.kv.buffer != nullptr && s.kv.n_ctx >= L) {
    ggml_backend_buffer_clear(s.kv.buffer, 0);
  } else if (!causal_lm::kv_init(s.kv, m.weights.backends.primary, L, hp.dec_n_kv_heads, hp.dec_head_dim,
                                 hp.dec_n_layers, causal_lm::kv_type_for_session(s.kv_type))) {
    log(TRANSCRIBE_LOG_ERROR, "moss run: KV cache allocation failed (n_ctx=%d)", L);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  std::vector<float> audio_dense, keep, logits;
  // Lays the audio out along the prompt: audio_dense has dec_hidden floats for each prompt token
  // and keep has one value per token, which is what lets the chunked prefill cut both at token
  // borders.
  scatter_audio(hp.dec_hidden, T_prompt, s.audio_emb, positions, audio_dense, keep);
  const int P = causal_lm::prefill_chunk();
  const int64_t t0 = now_us();
  transcribe_status st = TRANSCRIBE_STATUS_OK;
  // Both ways fill the cache with the same T_prompt positions and leave the last position's
  // logits, so the code below need not know which one ran.
  if (T_prompt > P) {
    if (dumping) {
      log(TRANSCRIBE_LOG_WARN,
          "moss run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only dec.logits_raw is dumped "
          "(per-chunk hidden states have no single-shot counterpart)",
          T_prompt, P);
    }
    st = prefill_chunked(s, m, prompt, audio_dense, keep, P, logits);
  } else {
    st = prefill(s, m, prompt, audio_dense, keep, dumping, logits);
  }
  if (st != TRANSCRIBE_STATUS_OK) return st;
  prof.prefill_us = now_us() - t0;
  // The prefill already yields the first output token. The steps go on from position T_prompt with
  // this token as their input.
  std::vector<int32_t> ids = {causal_lm::first_max(logits.data(), logits.size())};
  if (auto gs = generate(s, m, T_prompt, N, dumping, ids, prof)) return gs;
  // The end id is not part of the transcript; a truncated output has none to drop.
  if (ids.back() == hp.eos_id) ids.pop_back();
  text = m.vocab.decode(ids.data(), static_cast<int>(ids.size()));
  return TRANSCRIBE_STATUS_OK;
}

// Keeps the results in line with the inputs: a failed utterance still takes its place in
// batch_results, with its status and no text.
void append_empty(transcribe_session& s, int32_t status) {
  RunResult r;
  r.status = status;
  s.batch_results.push_back(std::move(r));
}

// One utterance of a batch.
struct Utterance {
  bool ok = false;
  // The starting status is what a null or empty input reports, since the loop skips such an
  // utterance without setting one.
  int32_t status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  std::vector<float> embeddings;
  int T_enc = 0;
  std::vector<int32_t> prompt, positions;
  int64_t mel_us = 0, encode_us = 0;
};

transcribe_status run_batched(MossSession& s, const MossModel& m, const float* const* samples, const int* n_samples,
                              int B, const transcribe_run_params& params) {
  const HParams& hp = m.hparams;
  const int M = causal_lm::context_limit(s.n_ctx, hp.max_position_embeddings);
  std::vector<Utterance> u(static_cast<size_t>(B));
  int T_max = 0, T_enc_max = 0;
  // Encoding goes one utterance at a time. A failure is noted in that utterance and the others go
  // on, while an abort request ends the whole batch.
  for (int b = 0; b < B; ++b) {
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    Utterance& x = u[static_cast<size_t>(b)];
    if (samples[b] == nullptr || n_samples[b] < 1) continue;
    if (auto st = encode(s, m, samples[b], n_samples[b], false, x.embeddings, x.T_enc, x.mel_us, x.encode_us)) {
      x.status = st;
      continue;
    }
    build_prompt(hp, x.T_enc, x.prompt, x.positions);
    const int E = static_cast<int>(x.prompt.size());
    if (x.positions.size() != static_cast<size_t>(x.T_enc)) {
      log(TRANSCRIBE_LOG_ERROR, "moss run: audio_positions(%zu) != T_enc(%d)", x.positions.size(), x.T_enc);
      x.status = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      continue;
    }
    if (int64_t{E} + kGenerationReserve > M) {
      log(TRANSCRIBE_LOG_ERROR,
          "moss run: input too long \xE2\x80\x94 %d prompt + %d generation exceed the %d-token context.", E,
          kGenerationReserve, M);
      x.status = TRANSCRIBE_STATUS_INPUT_TOO_LONG;
      continue;
    }
    // Set after the last check, so the maxima below take in only utterances that will be decoded.
    x.ok = true;
    T_max = std::max(T_max, E);
    T_enc_max = std::max(T_enc_max, x.T_enc);
  }
  // No utterance got through, so there is nothing to decode; the call itself succeeds and the
  // statuses tell what happened.
  if (T_max == 0) {
    for (const Utterance& x : u) append_empty(s, x.status);
    return TRANSCRIBE_STATUS_OK;
  }
  // One cap for the whole batch, from the most audio rows and the longest prompt, which need not
  // be the same utterance. With 300 rows, a prompt of 400 and a context of 2048 it is 728, so the
  // cache window is asked for 1128 positions.
  const int N = generation_cap(T_enc_max, T_max, M);
  const int L = causal_lm::step_window(T_max + N, M);
  // Must match exactly, unlike the single cache, because the step graph is built for just this B
  // and L.
  if (s.kv_batched.buffer != nullptr && s.batched_B == B && s.batched_L == L) {
    ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
  } else {
    causal_lm::kv_free(s.kv_batched);
    // Forgotten before the new allocation, so that a failure does not leave the old sizes standing
    // for a cache that is gone.
    s.batched_B = s.batched_L = 0;
    if (!causal_lm::kv_init_batched(s.kv_batched, m.weights.backends.primary, L, hp.dec_n_kv_heads, hp.dec_head_dim,
                                    hp.dec_n_layers, B, causal_lm::kv_type_for_session(s.kv_type))) {
      log(TRANSCRIBE_LOG_ERROR, "moss run_batch: batched KV allocation failed");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    s.batched_B = B;
    s.batched_L = L;
  }
  const int64_t decode_start = now_us();
  if (reset_compute_context(s, 32) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  PrefillBatchGraph pg = build_prefill_graph_batched(s.compute_ctx, m.tensors, hp, s.kv_batched, T_max, T_enc_max, B,
                                                     s.decoder_use_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc_graph(s, m, pg.graph)) return st;
  const auto T = static_cast<size_t>(T_max), H = static_cast<size_t>(hp.dec_hidden), NB = static_cast<size_t>(B);
  // The prompts go up as any family's, without audio; the audio rows then go where this family's
  // placeholders are, between the time markers.
  std::vector<const std::vector<int32_t>*> prompts(NB, nullptr);
  std::vector<const float*> audio_rows(NB, nullptr);
  const std::vector<int> n_audio(NB, 0);
  // The audio starts as zeros and keep as ones, the setting for text tokens. Rows beyond a short
  // prompt and those of failed utterances stay that way.
  std::vector<float> audio(T * NB * H, 0.0f), keep(T * NB, 1.0f);
  for (size_t b = 0; b < NB; ++b) {
    const Utterance& x = u[b];
    // A failed utterance keeps its slot with a null prompt, so index b means the same utterance in
    // u, the graph and the outputs.
    if (!x.ok) continue;
    prompts[b] = &x.prompt;
    audio_rows[b] = x.embeddings.data();
    for (size_t i = 0; i < x.positions.size(); ++i) {
      // Slots lie one after another, T_max rows each, whatever their prompt lengths: with T_max =
      // 400, position 15 of utterance 2 is row 815.
      const size_t row = b * T + static_cast<size_t>(x.positions[i]);
      std::copy_n(&x.embeddings[i * H], H, &audio[row * H]);
      keep[row] = 0.0f;
    }
  }
  causal_lm::upload_prefill_batched(pg, prompts, audio_rows, n_audio, 0, hp.dec_hidden);
  // Sent after the shared upload, so that this family's placement is what the graph sees.
  set_tensor(pg.audio_dense, audio.data());
  set_tensor(pg.keep_mask, keep.data());
  if (!compute(s, pg.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  std::vector<int32_t> first(NB);
  // Must be read back before the context is reset for the step graph, after which the prefill
  // graph's tensors are no longer used.
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  causal_lm::BatchState state;
  std::vector<std::vector<int32_t>> outputs(NB);
  for (size_t b = 0; b < NB; ++b) {
    // Each utterance is entered with its own prompt length, not T_max, because the prompts differ
    // in length. Failed ones are entered too, marked as not ok, to keep the indices aligned.
    state.add(u[b].ok, first[b], u[b].prompt.size());
    if (u[b].ok) outputs[b] = {first[b]};
  }
  if (reset_compute_context(s, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  StepBatchGraph sg = build_step_graph_batched(s.compute_ctx, m.tensors, hp, s.kv_batched, L, B, s.decoder_use_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc_graph(s, m, sg.graph)) return st;
  const EncDecStepIO io{sg.input_ids, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph};
  std::vector<bool> truncated;
  if (auto st = causal_lm::generate_batched(s, s.sched, io, B, L, hp.eos_id, N, state, outputs, nullptr, &truncated)) {
    return st;
  }
  const auto decoded = std::count_if(u.begin(), u.end(), [](const Utterance& x) { return x.ok; });
  // The shared decoding time is split evenly among the decoded utterances: 900 ms for three gives
  // 300 ms each.
  const int64_t decode_us = (now_us() - decode_start) / std::max<int64_t>(1, decoded);
  for (size_t b = 0; b < NB; ++b) {
    const Utterance& x = u[b];
    if (!x.ok) {
      append_empty(s, x.status);
      continue;
    }
    RunResult r;
    finish_utterance(r, m, &params, outputs[b], n_samples[b]);
    // The cut text is kept and only its status changes. The batch still returns OK, so a caller
    // has to look at the single results or the session's flag.
    if (truncated[b]) {
      s.truncated = true;
      r.status = TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
    }
    r.frontend_us = x.mel_us;
    r.encode_us = x.encode_us;
    r.decode_us = decode_us;
    s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

bool profile_eval_callback(ggml_tensor* node, bool ask, void* profile) {
  auto* p = static_cast<OpProfile*>(profile);
  if (p == nullptr) return true;
  // The scheduler calls twice per node: first to ask whether the node is to be observed, then
  // again once it has been computed. Answering true both times makes the nodes run one by one, so
  // the time between the calls is that of a single node, and lets the computation go on.
  if (ask) {
    p->start_us = now_us();
  } else if (static_cast<int>(node->op) < OpProfile::kOps) {
    // The operation's number is the index into both arrays, hence the bound tested before it.
    p->time_us[node->op] += now_us() - p->start_us;
    p->count[node->op] += 1;
  }
  return true;
}

void print_op_profile(const char* title, const OpProfile& p) {
  const int64_t total = std::accumulate(std::begin(p.time_us), std::end(p.time_us), int64_t{0});
  log(TRANSCRIBE_LOG_DEBUG, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", title, ms(total));
  std::vector<int> order(OpProfile::kOps);
  std::iota(order.begin(), order.end(), 0);
  // Slowest first; operations with equal times keep their numerical order.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return p.time_us[a] > p.time_us[b]; });
  for (int op : order) {
    // The order is falling, so after the first operation without time there is nothing left to
    // print.
    if (p.time_us[op] <= 0) break;
    log(TRANSCRIBE_LOG_DEBUG, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld", ggml_op_name(static_cast<ggml_op>(op)),
        ms(p.time_us[op]), total > 0 ? 100.0 * static_cast<double>(p.time_us[op]) / static_cast<double>(total) : 0.0,
        static_cast<long long>(p.count[op]));
  }
}

transcribe_status prefill_chunked(MossSession& s, const MossModel& m, const std::vector<int32_t>& prompt,
                                  const std::vector<float>& audio_dense, const std::vector<float>& keep, int P,
                                  std::vector<float>& logits) {
  const HParams& hp = m.hparams;
  const int T = static_cast<int>(prompt.size());
  // Rounded up, so the last chunk may be short: 1000 tokens in chunks of 512 make two, with 512
  // tokens and then 488.
  const int n_chunks = (T + P - 1) / P;
  const bool dumping = dump_enabled();
  log(TRANSCRIBE_LOG_DEBUG, "moss prefill: %d tokens in %d chunks of %d", T, n_chunks, P);
  const auto H = static_cast<size_t>(hp.dec_hidden);
  for (int c = 0; c < n_chunks; ++c) {
    // A chunk sees the cache rows of all the chunks before it as well as its own, so they must run
    // in order on a cache that decode has cleared and sized. In the example the second chunk has
    // n_past = 512 and a window of 1000.
    const int n_past = c * P, T_chunk = std::min(P, T - n_past), max_n_kv = n_past + T_chunk;
    // Earlier chunks are computed just for the cache rows they write; the next token depends on
    // the logits of the prompt's last position, which only the final chunk holds.
    const bool is_last = c == n_chunks - 1;
    if (reset_compute_context(s, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ChunkGraph g = build_chunk_graph(s.compute_ctx, m.tensors, hp, s.kv, T_chunk, max_n_kv, s.decoder_use_flash, is_last);
    if (g.graph == nullptr || (is_last && g.logits == nullptr)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (auto st = alloc_graph(s, m, g.graph)) {
      if (st == TRANSCRIBE_STATUS_OUT_OF_MEMORY) {
        log(TRANSCRIBE_LOG_ERROR, "moss prefill: chunk %d/%d graph alloc failed", c + 1, n_chunks);
      }
      return st;
    }
    const auto from = static_cast<size_t>(n_past);
    // The offset counts tokens, so the audio pointer moves by H floats for each of them while ids
    // and mask move by one.
    set_tensor(g.input_ids, prompt.data() + from);
    set_tensor(g.audio_dense, audio_dense.data() + from * H);
    set_tensor(g.keep_mask, keep.data() + from);
    const std::vector<int32_t> positions = causal_lm::positions_from(n_past, T_chunk);
    // The same numbers in 64 bits for the cache index: the token at position p is written to cache
    // row p.
    const std::vector<int64_t> rows(positions.begin(), positions.end());
    set_tensor(g.positions, positions.data());
    set_tensor(g.kv_idx, rows.data());
    set_tensor(g.attn_mask, mask(max_n_kv, T_chunk, n_past).data());
    if (!compute(s, g.graph)) {
      log(TRANSCRIBE_LOG_ERROR, "moss prefill: chunk %d/%d compute failed", c + 1, n_chunks);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (is_last) {
      if (dumping) dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
      logits.resize(static_cast<size_t>(hp.vocab_size));
      ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    }
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params) {
  if (samples == nullptr || n_samples < 1 || !usable(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<MossSession*>(session);
  const auto& m = *static_cast<const MossModel*>(session->model);
  const HParams& hp = m.hparams;
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  dump_init();
  const bool dumping = dump_enabled();
  Profile prof;
  prof.on = env_flag("TRANSCRIBE_PERF_DEBUG");
  if (prof.on) {
    // The callback is attached to the scheduler, which therefore has to exist before the encoder
    // first uses it.
    if (auto st = ensure_scheduler(s, m)) return st;
    ggml_backend_sched_set_eval_callback(s.sched, &profile_eval_callback, &prof.encode);
  }
  int T_enc = 0;
  // The audio rows go into the session, where decode reads them, and stay there after the run.
  if (auto st = encode(s, m, samples, n_samples, true, s.audio_emb, T_enc, s.frontend_us, s.encode_us)) return st;
  const int64_t decode_start = now_us();
  if (prof.on) ggml_backend_sched_set_eval_callback(s.sched, &profile_eval_callback, &prof.decode);
  std::string text;
  int T_prompt = 0;
  if (auto st = decode(s, m, T_enc, dumping, text, T_prompt, prof)) return st;
  s.decode_us = now_us() - decode_start;
  if (prof.on) {
    ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
    report(s, prof, T_prompt, T_enc);
  }
  fill_result(s, &params, text, duration_ms(n_samples, hp.sample_rate));
  // Set once text and segments are complete, so the error returns above do not mark a result as
  // valid. A truncated run passes here too and differs only in its status.
  s.result_valid = true;
  return s.truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int* n_samples,
                                   int n_utterances, const transcribe_run_params& params) {
  bool truncated = false;
  const transcribe_status st =
      run_one_by_one(*session, samples, n_samples, n_utterances, [&](const float* x, int count) {
        // A run sets this flag but does not clear it; without the reset one cut utterance would
        // mark all the later ones.
        session->truncated = false;
        // Cleared so that an utterance that fails early does not show the times of the one before
        // it.
        session->frontend_us = session->encode_us = session->decode_us = 0;
        const transcribe_status r = run(session, x, count, params);
        truncated = truncated || r == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
        return r;
      });
  // The per-utterance resets have wiped earlier values, so the session gets the collected answer:
  // true if any utterance was cut.
  session->truncated = truncated;
  return st;
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params) {
  if (samples == nullptr || n_samples == nullptr || n_utterances < 1 || !usable(session)) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<MossSession*>(session);
  const auto& m = *static_cast<const MossModel*>(session->model);
  dump_init();
  // Batched decoding needs flash attention and at least two utterances. It writes no dumps, so a
  // run with dumping on goes serially as well.
  if (!s.decoder_use_flash || n_utterances == 1 || dump_enabled()) {
    return run_batch_serial(session, samples, n_samples, n_utterances, params);
  }
  const int P = causal_lm::prefill_chunk();
  std::vector<int32_t> prompt, positions;
  // The prompts are built here just to learn their lengths, from the sample counts alone and
  // before any encoding. The batched prefill is one graph without chunks, so a single prompt
  // longer than P sends the whole batch the serial way.
  for (int b = 0; b < n_utterances; ++b) {
    // Unusable inputs do not affect the choice; the path taken deals with them.
    if (samples[b] == nullptr || n_samples[b] < 1) continue;
    // The count is rounded up: with a hop of 160 and a merge size of 4 a token covers 1280
    // samples, so 16000 samples make 13 tokens.
    build_prompt(m.hparams, audio_token_count(n_samples[b], m.hparams), prompt, positions);
    if (static_cast<int64_t>(prompt.size()) > P) {
      log(TRANSCRIBE_LOG_DEBUG,
          "moss run_batch: utterance %d needs %zu prompt tokens (> %d) \xE2\x80\x94 running the batch serially so "
          "prefill can chunk",
          b, prompt.size(), P);
      return run_batch_serial(session, samples, n_samples, n_utterances, params);
    }
  }
  return run_batched(s, m, samples, n_samples, n_utterances, params);
}

}  // namespace transcribe::moss
