/*
 * Turns audio samples into text: mel features, an encoder pass with its projection, a prompt with
 * one placeholder per audio row, a prefill that yields the first token, then greedy steps. A
 * single utterance keeps its features, audio rows and cache in the session; a batch keeps features
 * and rows per utterance and uses a cache of its own. The stages share the session's compute
 * context and reset it before building a graph, so results must be copied out before the next
 * stage. Both paths test the prompt plus the token budget against the context limit before any
 * decoding.
 */
#include "canary_qwen/run.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "canary_qwen/graphs.h"
#include "canary_qwen/model.h"
#include "core/log.h"
#include "parakeet/encoder.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/threads.h"

namespace transcribe::canary_qwen {
namespace {

constexpr int kSchedulerNodes = 16384;
constexpr const char* kTag = "canary_qwen";

using Clock = std::chrono::steady_clock;

transcribe_status alloc_graph(transcribe_session& s, const CanaryQwenModel& m, ggml_cgraph* graph,
                              const char* message) {
  return transcribe::alloc_graph(s, m.storage.backends, graph, kSchedulerNodes, kTag, message);
}

// Features of one utterance into `mel` (frames in `frames`); the front end's status.
transcribe_status features(const CanaryQwenModel& m, const float* samples, int n_samples, std::vector<float>& mel,
                           int& frames, int threads) {
  // The row count is dropped because callers take it from hp.num_mels; only the frame count varies
  // with the audio.
  int rows = 0;
  return static_cast<transcribe_status>(
      m.frontend->compute(samples, static_cast<size_t>(n_samples), mel, rows, frames, threads));
}

// The encoder and the projection over the session's features: T_audio rows of output_dim in
// `audio`. 0, 4 or 7.
transcribe_status encode(CanaryQwenSession& s, const CanaryQwenModel& m, int frames, std::vector<float>& audio,
                         int& T_audio, int64_t& encode_us) {
  const HParams& hp = m.hparams;
  // The reset discards the previous graph, so tensor pointers from an earlier pass must not be
  // used after this point.
  if (reset_compute_context(s, 32) != TRANSCRIBE_STATUS_OK) {
    log(TRANSCRIBE_LOG_ERROR, "canary_qwen run: ggml_init failed (encoder)");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, m.encoder_hparams, frames);
  if (g.graph == nullptr || g.proj_out == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc_graph(s, m, g.graph, "canary_qwen run: encoder graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // Inputs can be filled only after alloc_graph, since a graph tensor has no memory behind it
  // until then.
  set_tensor(g.mel_in, s.mel.data());
  if (dump_enabled()) {
    const int64_t shape[] = {hp.num_mels, frames};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel.norm");
  }
  if (g.pos_emb != nullptr) {
    // The table starts at offset n_frames - 1, the farthest distance between two frames, and holds
    // n_positions rows of enc_d_model values.
    parakeet::fill_relative_positions(hp.enc_d_model, g.n_frames - 1, g.n_positions, s.positions);
    set_tensor(g.pos_emb, s.positions.data());
    dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
  }
  set_backend_n_threads(s.sched, s.n_threads);
  const auto start = Clock::now();
  int code = 0;
  if (!compute_graph(s, g.graph, code)) {
    log(TRANSCRIBE_LOG_ERROR, "canary_qwen run: encoder compute failed (%d)", code);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Added to rather than assigned, so a batch can sum its passes in one counter. A pass that
  // failed has returned before this and adds nothing.
  encode_us += micros_since(start);
  dump_tensor("enc.pre_encode.out", g.stem_out, "encoder.pre_encode");
  dump_tensor("enc.final", g.final, "encoder.final");
  dump_tensor("perception.proj.out", g.proj_out, "perception.proj.out");
  T_audio = static_cast<int>(g.proj_out->ne[1]);
  // The rows are copied to host memory because the prefill resets the context that holds proj_out.
  // The float count and the byte count agree for an F32 tensor: 1024 values by 50 rows make 51200
  // floats and 204800 bytes.
  audio.resize(static_cast<size_t>(ggml_nelements(g.proj_out)));
  ggml_backend_tensor_get(g.proj_out, audio.data(), 0, ggml_nbytes(g.proj_out));
  return TRANSCRIBE_STATUS_OK;
}

void dump_prefill(const causal_lm::PrefillGraph& g) {
  const struct {
    ggml_tensor* t;
    const char* stage;
  } points[] = {{g.token_emb, "decoder.token_emb"},     {g.audio_injected, "decoder.audio_injected"},
                {g.block_first, "decoder.block0"},      {g.block_middle, "decoder.block_mid"},
                {g.block_last, "decoder.block_last"},   {g.out_before_head, "decoder.out_before_head"},
                {g.logits, "decoder.logits.gen0"}};
  for (const auto& p : points) {
    // Tensors the builder left null are skipped; the rest are dumped under the name they carry in
    // the graph.
    if (p.t != nullptr) dump_tensor(ggml_get_name(p.t), p.t, p.stage);
  }
}

// Steps 13 to 15: the prefill of the prompt and its first token.
transcribe_status prefill(CanaryQwenSession& s, const CanaryQwenModel& m, const std::vector<int32_t>& prompt,
                          int T_audio, int32_t& first) {
  const HParams& hp = m.hparams;
  const int T = static_cast<int>(prompt.size());
  if (reset_compute_context(s, 32) != TRANSCRIBE_STATUS_OK) {
    log(TRANSCRIBE_LOG_ERROR, "canary_qwen run: prefill compute context allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  const bool dumping = dump_enabled();
  const int prefix = static_cast<int>(m.prompt_prefix.size()), suffix = static_cast<int>(m.prompt_suffix.size());
  causal_lm::PrefillGraph g =
      build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, T, T_audio, prefix, suffix, s.flash_decoder, !dumping);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = causal_lm::alloc_prefill_graph(s, m.storage.backends, g.graph, kSchedulerNodes, kTag, T)) return st;
  // The audio rows come from s.audio, not from a parameter, so encode must have written there for
  // this same utterance; T_audio and the prompt's placeholder run have to match it. The pass also
  // fills s.kv with the prompt, which the steps build on.
  if (auto st = causal_lm::prefill_first(s, g, prompt, s.audio.data(), s.kv,
                                         "canary_qwen run: prefill compute failed", first)) {
    return st;
  }
  // The values exist only once prefill_first has computed the graph, and generate's reset would
  // discard them.
  if (dumping) dump_prefill(g);
  return TRANSCRIBE_STATUS_OK;
}

// Steps 16 and 17: the step graph over n_kv positions and the greedy loop into `ids`.
transcribe_status generate(CanaryQwenSession& s, const CanaryQwenModel& m, int T, int n_kv,
                           std::vector<int32_t>& ids) {
  const HParams& hp = m.hparams;
  // ids must already hold the prefill's token. If that token is the end mark, the text is empty
  // and no step graph is built.
  if (ids.back() == hp.eos_id) return TRANSCRIBE_STATUS_OK;
  if (reset_compute_context(s, 16) != TRANSCRIBE_STATUS_OK) {
    log(TRANSCRIBE_LOG_ERROR, "canary_qwen step: compute context allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  // One graph of n_kv positions serves the whole loop, so the caller has to size it for the prompt
  // and the new tokens together.
  causal_lm::StepGraph g = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, n_kv, s.flash_decoder);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = causal_lm::alloc_step_graph(s, m.storage.backends, g.graph, kSchedulerNodes, kTag)) return st;
  return causal_lm::generate(s, s.sched, g, s.kv, T, hp.eos_id, kMaxNewTokens, ids,
                             "canary_qwen run: step compute failed", nullptr,
                             causal_lm::dump_eighth_step(g, T, dump_enabled(), "decoder.logits.gen8"));
}

transcribe_status run_single(CanaryQwenSession& s, const CanaryQwenModel& m, const float* samples, int n_samples) {
  const HParams& hp = m.hparams;
  // Tested before any work, so an aborted run leaves the session's last results alone.
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  dump_init();
  auto start = Clock::now();
  int frames = 0;
  if (auto fs = features(m, samples, n_samples, s.mel, frames, s.n_threads)) {
    log(TRANSCRIBE_LOG_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)", transcribe_status_string(fs));
    return fs;
  }
  s.frontend_us = micros_since(start);
  int T_audio = 0;
  int64_t encode_us = 0;
  if (auto st = encode(s, m, frames, s.audio, T_audio, encode_us)) return st;
  s.encode_us = encode_us;
  const std::vector<int32_t> prompt = prompt_ids(m, T_audio);
  const int T = static_cast<int>(prompt.size());
  const int L = causal_lm::context_limit(s.n_ctx, hp.max_position_embeddings);
  // The full token budget is reserved up front. If it were 256 with L = 2048, a prompt of 1792 ids
  // would pass, since equality is allowed, and one of 1793 would be refused.
  if (T + kMaxNewTokens > L) {
    causal_lm::log_input_too_long(kTag, -1, T_audio, T, L, kMaxNewTokens);
    return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
  }
  if (!causal_lm::prepare_cache(s.kv, m.storage.backends.primary, causal_lm::step_window(T + kMaxNewTokens, L), 1,
                                hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, s.kv_type, kTag)) {
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  // The clock restarts here, so the time given to finish_text_run covers decoding without the
  // front end or the encoder.
  start = Clock::now();
  std::vector<int32_t> ids(1);
  if (auto st = prefill(s, m, prompt, T_audio, ids[0])) return st;
  // The window is bounded by the positions the prepared cache really has, not by L, because the
  // step graph views that cache directly.
  if (auto st = generate(s, m, T, causal_lm::step_window(T + kMaxNewTokens, s.kv.n_ctx), ids)) return st;
  return causal_lm::finish_text_run(s, m.vocab, std::move(ids), hp.eos_id, n_samples, hp.sample_rate, kTag, start);
}

// One utterance of a batch.
struct Utterance {
  uint8_t active = 0;
  // An utterance that drops out reports this value unless a later check replaces it; in
  // run_batched only the length check does.
  int32_t status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  std::vector<float> mel, audio;
  int frames = 0, T_audio = 0;
  std::vector<int32_t> prompt;
};

transcribe_status run_batched(CanaryQwenSession& s, const CanaryQwenModel& m, const float* const* samples,
                              const int* n_samples, int n) {
  const HParams& hp = m.hparams;
  std::vector<Utterance> u(static_cast<size_t>(n));
  auto start = Clock::now();
  const int threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  // Each worker writes only to its own element of u, so no lock is needed. The features run on one
  // thread apiece because the parallelism is already across utterances.
  parallel_for(n, threads, [&](int i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (samples[i] != nullptr && n_samples[i] > 0) {
      x.active = features(m, samples[i], n_samples[i], x.mel, x.frames, 1) == TRANSCRIBE_STATUS_OK;
    }
    return true;
  });
  const int64_t mel_us = micros_since(start);
  int64_t enc_us = 0;
  const int L = causal_lm::context_limit(s.n_ctx, hp.max_position_embeddings);
  int P = 0;
  // Encoding goes one utterance at a time, since the passes share the session's compute context
  // and scheduler. An abort ends the whole batch, while a failed encode drops just that utterance.
  for (int i = 0; i < n; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (x.active == 0) continue;
    // encode reads its features from s.mel, so they are swapped in without a copy. The swap back
    // comes before the status check, so it happens on failure too.
    s.mel.swap(x.mel);
    const transcribe_status st = encode(s, m, x.frames, x.audio, x.T_audio, enc_us);
    s.mel.swap(x.mel);
    if (st != TRANSCRIBE_STATUS_OK) {
      x.active = 0;
      continue;
    }
    x.prompt = prompt_ids(m, x.T_audio);
    const int T = static_cast<int>(x.prompt.size());
    if (T + kMaxNewTokens > L) {
      causal_lm::log_input_too_long(kTag, i, x.T_audio, T, L, kMaxNewTokens);
      x.active = 0;
      x.status = TRANSCRIBE_STATUS_INPUT_TOO_LONG;
      continue;
    }
    // P is the longest prompt still in the batch. With lengths 120, 300 and 180, where 300 was
    // refused above, it ends as 180; it stays 0 if no utterance is left.
    P = std::max(P, T);
  }
  std::vector<causal_lm::BatchedUtterance> batch;
  for (size_t b = 0; b < u.size(); ++b) {
    const Utterance& x = u[b];
    // Dropped utterances get an entry as well, which keeps batch indices equal to the caller's.
    // The entries point into u, so u must stay unchanged until run_text_batch returns.
    batch.push_back({x.active != 0, x.status, &x.prompt, x.audio.data(), x.T_audio, n_samples[b]});
  }
  const causal_lm::Stack decoder = stack(m.weights, hp);
  const causal_lm::BatchedDecoder d{s, m.storage.backends, kSchedulerNodes, kTag, decoder, s.kv_batched,
                                    s.flash_decoder, hp.dec_hidden};
  return causal_lm::run_text_batch(d, batch, P, static_cast<int>(m.prompt_prefix.size()), L, kMaxNewTokens, hp.eos_id,
                                   m.vocab, hp.sample_rate, s.kv_type, mel_us, enc_us);
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& /*params*/) {
  if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto* m = static_cast<const CanaryQwenModel*>(session->model);
  // A model without backends or a front end cannot run, so it is refused before either is
  // dereferenced.
  if (m == nullptr || m->storage.backends.backends.empty() || !m->frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  return run_single(*static_cast<CanaryQwenSession*>(session), *m, samples, n_samples);
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances < 1) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  auto* m = static_cast<const CanaryQwenModel*>(session->model);
  if (m == nullptr || m->storage.backends.backends.empty() || !m->frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<CanaryQwenSession*>(session);
  // The shared batch needs decoder flash attention and at least two utterances. Dumping also goes
  // one by one, because the stage dumps of the prefill belong to the single path.
  if (!s.flash_decoder || n_utterances < 2 || dump_enabled()) {
    return run_one_by_one(s, samples, n_samples, n_utterances,
                          [&](const float* x, int count) { return run(&s, x, count, params); });
  }
  dump_init();
  return run_batched(s, *m, samples, n_samples, n_utterances);
}

}  // namespace transcribe::canary_qwen
