/*
 * Takes samples to text: the front end makes low-frame-rate rows, the encoder and adaptor turn
 * them into rows as wide as the decoder's embeddings, and the decoder reads these inside the chat
 * prompt and picks tokens greedily. A single utterance goes through one graph after another, built
 * in the session's one compute context, so results are copied to host vectors before the next
 * graph replaces them. A batch spreads the front end over threads, embeds its utterances in turn
 * and decodes them together over a cache of its own. The session holds the buffers and caches,
 * while the model is read as const.
 */
#include "funasr_nano/run.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "blocks/sanm.h"
#include "core/log.h"
#include "funasr_nano/graphs.h"
#include "funasr_nano/model.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/threads.h"

namespace transcribe::funasr_nano {
namespace {

constexpr int kSchedulerNodes = 16384;
constexpr const char* kTag = "funasr_nano";

using Clock = std::chrono::steady_clock;

// The qualified call reaches the shared function of the same name; this one fills in the model's
// backends, the node count and the tag.
transcribe_status alloc_graph(transcribe_session& s, const FunAsrNanoModel& m, ggml_cgraph* graph,
                              const char* message) {
  return transcribe::alloc_graph(s, m.storage.backends, graph, kSchedulerNodes, kTag, message);
}

void dump_named(const std::vector<std::pair<ggml_tensor*, const char*>>& named) {
  for (const auto& [t, stage] : named) dump_tensor(ggml_get_name(t), t, stage);
}

// The encoder and the adaptor over T_lfr rows of features: T_lfr rows of llm_dim in `audio`.
// 0, 4 or 7.
transcribe_status embed(FunAsrNanoSession& s, const FunAsrNanoModel& m, const std::vector<float>& features, int T_lfr,
                        std::vector<float>& audio, int64_t& encode_us) {
  const HParams& hp = m.hparams;
  if (reset_compute_context(s, 32) != TRANSCRIBE_STATUS_OK) {
    log(TRANSCRIBE_LOG_ERROR, "funasr_nano run: ggml_init for compute_ctx failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  EncoderGraph e = build_encoder_graph(s.compute_ctx, m.weights, hp, T_lfr);
  if (e.graph == nullptr || e.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc_graph(s, m, e.graph, "funasr_nano run: encoder graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // The tensors get their memory in alloc_graph, so the inputs are written here and not while the
  // graph is built.
  set_tensor(e.feats, features.data());
  sinusoidal_positions(s.positions, hp.d_input, T_lfr);
  set_tensor(e.pe, s.positions.data());
  set_backend_n_threads(s.sched, s.n_threads);
  auto start = Clock::now();
  int code = 0;
  if (!compute_graph(s, e.graph, code)) {
    log(TRANSCRIBE_LOG_ERROR, "funasr_nano run: encoder graph compute failed (%d)", code);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Added, not assigned, so that a batch sums over its utterances. The adaptor's compute below is
  // not part of this figure.
  encode_us += micros_since(start);
  if (dump_enabled()) dump_named(e.named);
  // e.output belongs to the compute context that the next reset discards, so the rows move to the
  // host first. The dump above has to come before that reset for the same reason.
  s.encoder_out.resize(static_cast<size_t>(ggml_nelements(e.output)));
  ggml_backend_tensor_get(e.output, s.encoder_out.data(), 0, ggml_nbytes(e.output));

  if (reset_compute_context(s, 8) != TRANSCRIBE_STATUS_OK) {
    log(TRANSCRIBE_LOG_ERROR, "funasr_nano run: ggml_init for compute_ctx failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // The adaptor gives one output row per input row. Under use_low_frame_rate the prompt has fewer
  // places than that: 13 for 100 rows, the count n_audio_tokens gives.
  AdaptorGraph a = build_adaptor_graph(s.compute_ctx, m.weights, hp, T_lfr);
  if (a.graph == nullptr || a.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc_graph(s, m, a.graph, "funasr_nano run: adaptor graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  set_tensor(a.input, s.encoder_out.data());
  set_backend_n_threads(s.sched, s.n_threads);
  if (!compute_graph(s, a.graph, code)) {
    log(TRANSCRIBE_LOG_ERROR, "funasr_nano run: adaptor graph compute failed (%d)", code);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (dump_enabled()) dump_named(a.named);
  audio.resize(static_cast<size_t>(ggml_nelements(a.output)));
  ggml_backend_tensor_get(a.output, audio.data(), 0, ggml_nbytes(a.output));
  return TRANSCRIBE_STATUS_OK;
}

void dump_prefill(const causal_lm::PrefillGraph& g) {
  const struct {
    ggml_tensor* t;
    const char* stage;
  } points[] = {{g.token_emb, "dec.token_emb"},         {g.audio_injected, "dec.audio_injected"},
                {g.block_first, "dec.block.0"},         {g.block_last, "dec.block.last"},
                {g.out_before_head, "dec.out_before_head"}, {g.logits, "decoder.logits.prefill"}};
  for (const auto& p : points) {
    if (p.t != nullptr) dump_tensor(ggml_get_name(p.t), p.t, p.stage);
  }
}

// The prefill of the prompt (its audio rows from s.audio) and its first token.
transcribe_status prefill(FunAsrNanoSession& s, const FunAsrNanoModel& m, const std::vector<int32_t>& prompt,
                          int n_audio, int prefix, int32_t& first) {
  const HParams& hp = m.hparams;
  const int T = static_cast<int>(prompt.size());
  if (reset_compute_context(s, 16) != TRANSCRIBE_STATUS_OK) {
    log(TRANSCRIBE_LOG_ERROR, "funasr_nano run: ggml_init for compute_ctx failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const bool dumping = dump_enabled();
  // The suffix is what remains of the prompt after the audio: with T 60, prefix 25 and 13 audio
  // tokens it is 22. While dumping, last_only is false, so the tensors that dump_prefill reads are
  // not cut to the last position.
  causal_lm::PrefillGraph g = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, T, n_audio, prefix,
                                                  T - prefix - n_audio, s.flash_decoder, !dumping);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = causal_lm::alloc_prefill_graph(s, m.storage.backends, g.graph, kSchedulerNodes, kTag, T)) return st;
  if (auto st = causal_lm::prefill_first(s, g, prompt, s.audio.data(), s.kv,
                                         "funasr_nano run: prefill graph compute failed", first)) {
    return st;
  }
  if (dumping) dump_prefill(g);
  return TRANSCRIBE_STATUS_OK;
}

// The step graph over n_kv positions and the greedy loop into `ids`.
transcribe_status generate(FunAsrNanoSession& s, const FunAsrNanoModel& m, int T, int n_kv, std::vector<int32_t>& ids) {
  const HParams& hp = m.hparams;
  // ids already holds the prefill's token, so back() is valid. An end token there means that
  // nothing was said, and no step graph is needed.
  if (ids.back() == hp.eos_id) return TRANSCRIBE_STATUS_OK;
  if (reset_compute_context(s, 8) != TRANSCRIBE_STATUS_OK) {
    log(TRANSCRIBE_LOG_ERROR, "funasr_nano run: ggml_init for compute_ctx failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Built once for a fixed window of n_kv positions and reused by the loop, so n_kv has to cover
  // the prompt and the new tokens.
  causal_lm::StepGraph g = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, n_kv, s.flash_decoder);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = causal_lm::alloc_step_graph(s, m.storage.backends, g.graph, kSchedulerNodes, kTag)) return st;
  return causal_lm::generate(s, s.sched, g, s.kv, T, hp.eos_id, kMaxNewTokens, ids,
                             "funasr_nano run: step graph compute failed", nullptr,
                             causal_lm::dump_eighth_step(g, T, dump_enabled(), "decoder.logits.gen8"));
}

// The low-frame-rate features of one utterance; their row count.
int features(const FunAsrNanoModel& m, const float* samples, int n_samples, std::vector<float>& out) {
  return m.frontend->compute(samples, static_cast<size_t>(n_samples), out);
}

// Any value other than ON counts as off, and the prompt then asks for no text normalisation.
bool itn_on(const transcribe_run_params& p) { return p.itn == TRANSCRIBE_CONTROL_ON; }

transcribe_status run_single(FunAsrNanoSession& s, const FunAsrNanoModel& m, const float* samples, int n_samples,
                             const transcribe_run_params& params) {
  const HParams& hp = m.hparams;
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  dump_init();
  auto start = Clock::now();
  const int T_lfr = features(m, samples, n_samples, s.features);
  s.frontend_us = micros_since(start);
  if (T_lfr < 1) {
    log(TRANSCRIBE_LOG_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  if (dump_enabled()) {
    const int64_t shape[] = {T_lfr, hp.d_input};
    dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                  "frontend.lfr.cmvn");
  }
  int64_t encode_us = 0;
  if (auto st = embed(s, m, s.features, T_lfr, s.audio, encode_us)) return st;
  s.encode_us = encode_us;
  const int n_audio = n_audio_tokens(T_lfr, hp.use_low_frame_rate);
  std::vector<int32_t> prompt;
  int prefix = 0;
  if (int st = build_prompt_tokens(m.vocab, m.chat.im_start, m.chat.im_end, params.language, itn_on(params), n_audio,
                                   prompt, prefix)) {
    return static_cast<transcribe_status>(st);
  }
  const int T = static_cast<int>(prompt.size());
  const int L = causal_lm::context_limit(s.n_ctx, hp.max_position_embeddings);
  // Room for all kMaxNewTokens is required up front, so that decoding does not run out of
  // positions midway. With a limit of 2048, a prompt of 1792 tokens passes and one of 1793 is
  // refused.
  if (T + kMaxNewTokens > L) {
    causal_lm::log_input_too_long(kTag, -1, n_audio, T, L, kMaxNewTokens);
    return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
  }
  // Has to precede prefill, because the prefill and step graphs are built on s.kv and would be
  // left with stale tensors if the cache were replaced afterwards.
  if (!causal_lm::prepare_cache(s.kv, m.storage.backends.primary, causal_lm::step_window(T + kMaxNewTokens, L), 1,
                                hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, s.kv_type, kTag)) {
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  start = Clock::now();
  std::vector<int32_t> ids(1);
  if (auto st = prefill(s, m, prompt, n_audio, prefix, ids[0])) return st;
  // The window is now limited by the positions the cache really has, since the step graph cannot
  // look past them.
  if (auto st = generate(s, m, T, causal_lm::step_window(T + kMaxNewTokens, s.kv.n_ctx), ids)) return st;
  return causal_lm::finish_text_run(s, m.vocab, std::move(ids), hp.eos_id, n_samples, hp.sample_rate, kTag, start);
}

// One utterance of a batch.
struct Utterance {
  uint8_t active = 0;
  // What a null, empty or too short input reports, as it does not become active and nothing else
  // sets its status.
  int32_t status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  std::vector<float> features, audio;
  int T_lfr = 0, n_audio = 0;
  std::vector<int32_t> prompt;
};

transcribe_status run_batched(FunAsrNanoSession& s, const FunAsrNanoModel& m, const float* const* samples,
                              const int* n_samples, int n, const transcribe_run_params& params) {
  const HParams& hp = m.hparams;
  std::vector<Utterance> u(static_cast<size_t>(n));
  auto start = Clock::now();
  const int threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  // Each task writes to its own element of u, which was sized beforehand, so no lock is needed.
  // The front end object is shared, so its compute must bear concurrent calls.
  parallel_for(n, threads, [&](int i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (samples[i] != nullptr && n_samples[i] > 0) {
      x.T_lfr = features(m, samples[i], n_samples[i], x.features);
      x.active = x.T_lfr >= 1;
    }
    return true;
  });
  const int64_t fe_us = micros_since(start);
  int64_t enc_us = 0;
  const int L = causal_lm::context_limit(s.n_ctx, hp.max_position_embeddings);
  int P = 0, prefix = 0;
  for (int i = 0; i < n; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (x.active == 0) continue;
    // The utterances are embedded one by one because they share the session's compute context,
    // scheduler and scratch vectors. A failure drops this utterance and the rest go on.
    if (embed(s, m, x.features, x.T_lfr, x.audio, enc_us) != TRANSCRIBE_STATUS_OK) {
      x.active = 0;
      continue;
    }
    x.n_audio = n_audio_tokens(x.T_lfr, hp.use_low_frame_rate);
    // prefix is overwritten on each pass with the same value, since language and itn are common to
    // the batch and the audio comes after it. The text to encode is the same for all utterances
    // too, so a failure here ends the whole batch.
    if (int st = build_prompt_tokens(m.vocab, m.chat.im_start, m.chat.im_end, params.language, itn_on(params),
                                     x.n_audio, x.prompt, prefix)) {
      return static_cast<transcribe_status>(st);
    }
    const int T = static_cast<int>(x.prompt.size());
    if (T + kMaxNewTokens > L) {
      causal_lm::log_input_too_long(kTag, i, x.n_audio, T, L, kMaxNewTokens);
      x.active = 0;
      x.status = TRANSCRIBE_STATUS_INPUT_TOO_LONG;
      continue;
    }
    // The longest prompt among the utterances kept; it stays 0 when there is none.
    P = std::max(P, T);
  }
  std::vector<causal_lm::BatchedUtterance> batch;
  for (size_t b = 0; b < u.size(); ++b) {
    const Utterance& x = u[b];
    // Dropped utterances stay in the list, so its indexes match the caller's. The entry holds
    // pointers into u, which must therefore stay alive and unmoved until run_text_batch returns.
    batch.push_back({x.active != 0, x.status, &x.prompt, x.audio.data(), x.n_audio, n_samples[b]});
  }
  const causal_lm::Stack decoder = stack(m.weights, hp);
  const causal_lm::BatchedDecoder d{s, m.storage.backends, kSchedulerNodes, kTag, decoder, s.kv_batched,
                                    s.flash_decoder, hp.dec_hidden};
  return causal_lm::run_text_batch(d, batch, P, prefix, L, kMaxNewTokens, hp.eos_id, m.vocab, hp.sample_rate, s.kv_type,
                                   fe_us, enc_us);
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto* m = static_cast<const FunAsrNanoModel*>(session->model);
  // load builds the front end last, so a null one means a model that was not loaded to the end.
  if (m == nullptr || m->storage.backends.backends.empty() || !m->frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  return run_single(*static_cast<FunAsrNanoSession*>(session), *m, samples, n_samples, params);
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances < 1) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  auto* m = static_cast<const FunAsrNanoModel*>(session->model);
  if (m == nullptr || m->storage.backends.backends.empty() || !m->frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<FunAsrNanoSession*>(session);
  // Decoding together needs flash attention in the decoder and at least two utterances. Dumping
  // also takes the single path, which is where the prefill and step dumps are made.
  if (!s.flash_decoder || n_utterances < 2 || dump_enabled()) {
    // Going through run gives each utterance the same argument checks as a single call.
    return run_one_by_one(s, samples, n_samples, n_utterances,
                          [&](const float* x, int count) { return run(&s, x, count, params); });
  }
  dump_init();
  return run_batched(s, *m, samples, n_samples, n_utterances, params);
}

}  // namespace transcribe::funasr_nano
