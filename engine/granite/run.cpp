/*
 * Carries a transcription from samples to result, for one utterance or a batch. Samples become
 * stacked mel features, encode_features takes them through encoder and projector to audio rows,
 * the prompt ids are laid around those rows, and a prefill followed by greedy steps yields the
 * tokens whose text becomes the result. Each graph is built in the session's one compute context,
 * which is reset in between, so results are copied to host vectors before the next stage.
 * run_batch encodes utterances one after another and then shares prefill and steps among them, or
 * falls back to run for each.
 */
#include "granite/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "core/log.h"
#include "granite/decoder.h"
#include "granite/encoder.h"
#include "granite/model.h"
#include "granite/output.h"
#include "moss/output.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/env.h"
#include "runtime/threads.h"

namespace transcribe::granite {
namespace {

// Passed to alloc_graph for every graph here, from the encoder to the batched steps, so it has to
// cover the largest of them.
constexpr int kSchedulerNodes = 32768;
constexpr const char* kTag = "granite";

using Clock = std::chrono::steady_clock;

transcribe_status alloc(GraniteSession& s, const GraniteModel& m, ggml_cgraph* graph, const char* message) {
  return alloc_graph(s, m.storage.backends, graph, kSchedulerNodes, kTag, message);
}

// Gives the next graph a fresh compute context. Tensors of the previous graph must not be used
// afterwards. Whatever status the reset fails with, the caller sees out of memory.
transcribe_status fresh_context(GraniteSession& s, size_t mib, const char* message) {
  if (reset_compute_context(s, mib) == TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OK;
  log(TRANSCRIBE_LOG_ERROR, "%s", message);
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

void dump_all(std::initializer_list<ggml_tensor*> tensors, const char* stage) {
  for (ggml_tensor* t : tensors) {
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, stage);
  }
}

// Messages of the audio side, which the single run and the batch word differently.
struct EncodeMessages {
  // Only context and allocation failures have two wordings; a failed compute is logged as "granite
  // run" in both cases.
  const char *context, *encoder_alloc, *projector_context, *projector_alloc;
};

constexpr EncodeMessages kRunMessages{
    "granite run: compute context allocation failed \xE2\x80\x94 out of memory.",
    "granite run: encoder graph allocation failed \xE2\x80\x94 out of memory.",
    "granite run: projector compute context allocation failed \xE2\x80\x94 out of memory.",
    "granite run: projector graph allocation failed \xE2\x80\x94 out of memory."};
constexpr EncodeMessages kBatchMessages{
    "granite encode_one: compute context allocation failed \xE2\x80\x94 out of memory.",
    "granite encode_one: encoder graph allocation failed \xE2\x80\x94 out of memory.",
    "granite encode_one: projector compute context allocation failed \xE2\x80\x94 out of memory.",
    "granite encode_one: projector graph allocation failed \xE2\x80\x94 out of memory."};

// Stacked features (T rows) to audio rows: the encoder, then the projector. 0, 4 or 7.
transcribe_status encode_features(GraniteSession& s, const GraniteModel& m, const std::vector<float>& features, int T,
                                  const EncodeMessages& msg, std::vector<float>& audio, int32_t& n_audio) {
  const HParams& hp = m.hparams;
  // The `if (auto st = ...)` form used from here on treats every non-zero status as a failure,
  // which depends on TRANSCRIBE_STATUS_OK being 0.
  if (auto st = fresh_context(s, 32, msg.context)) return st;
  EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, T);
  if (eg.graph == nullptr || eg.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc(s, m, eg.graph, msg.encoder_alloc)) return st;
  // The input tensors get their memory from the allocation above, so the upload cannot move ahead
  // of it.
  upload_encoder_inputs(eg.in, features.data(), block_shape(hp));
  set_backend_n_threads(s.sched, s.n_threads);
  const auto start = Clock::now();
  int code = 0;
  if (!compute_graph(s, eg.graph, code)) {
    log(TRANSCRIBE_LOG_ERROR, "granite run: encoder graph compute failed (%d)", code);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Covers the encoder's compute alone, without graph building, allocation or the projector.
  s.encode_us = micros_since(start);
  dump_all({eg.input_linear, eg.block_first, eg.block_middle, eg.block_last, eg.output}, "encoder");
  // The output goes to host memory here because the context reset below gives up the encoder
  // graph. The projector then receives it as an ordinary input.
  std::vector<float> enc(static_cast<size_t>(ggml_nelements(eg.output)));
  ggml_backend_tensor_get(eg.output, enc.data(), 0, ggml_nbytes(eg.output));

  if (auto st = fresh_context(s, 16, msg.projector_context)) return st;
  ProjectorGraph pg = build_projector_graph(s.compute_ctx, m.weights, hp, T);
  if (pg.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc(s, m, pg.graph, msg.projector_alloc)) return st;
  set_tensor(pg.enc_in, enc.data());
  // The padding tensor may be absent. When present it is an input like the others, with no defined
  // contents until set, so it is filled with zeros.
  if (pg.enc_pad != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.enc_pad)), 0.0f);
    set_tensor(pg.enc_pad, zeros.data());
  }
  set_backend_n_threads(s.sched, s.n_threads);
  if (!compute_graph(s, pg.graph, code)) {
    log(TRANSCRIBE_LOG_ERROR, "granite run: projector graph compute failed (%d)", code);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  dump_all({pg.qformer_out, pg.output}, "projector");
  // The projector graph determines the number of audio rows, and the prompt must reserve exactly
  // that many places.
  n_audio = pg.n_audio;
  audio.resize(static_cast<size_t>(ggml_nelements(pg.output)));
  ggml_backend_tensor_get(pg.output, audio.data(), 0, ggml_nbytes(pg.output));
  return TRANSCRIBE_STATUS_OK;
}

// Joins the prompt, with n_audio placeholders of id 0 where the audio rows belong. A prefix of 10
// ids, 30 rows and a suffix of 12 give 52 ids with the audio at indices 10 to 39. The prefill
// graph is told the prefix length and the row count separately, so both must agree with the ids
// built here.
std::vector<int32_t> prompt_ids(const std::vector<int32_t>& prefix, int n_audio, const std::vector<int32_t>& suffix) {
  std::vector<int32_t> ids(prefix);
  ids.insert(ids.end(), static_cast<size_t>(n_audio), 0);
  ids.insert(ids.end(), suffix.begin(), suffix.end());
  return ids;
}

// A cache for the prompt and the output, the prefill, the first token.
transcribe_status prefill(GraniteSession& s, const GraniteModel& m, const std::vector<int32_t>& ids, int prefix,
                          int32_t& first) {
  const HParams& hp = m.hparams;
  const int T = static_cast<int>(ids.size()), A = s.n_audio;
  // Room for the prompt and at least 256 more tokens, rounded up to a multiple of 256: T = 300
  // gives 811 / 256 = 3, so K = 768. A new cache thus has 256 to 511 entries past the prompt, and
  // decode limits its output to them.
  const int K = (T + 511) / 256 * 256;
  // A cache from an earlier run is kept when it has at least K entries. Otherwise it is freed
  // before the new one is allocated, so the two do not occupy memory together.
  if (s.kv.buffer == nullptr || s.kv.n_ctx < K) {
    causal_lm::kv_free(s.kv);
    if (!causal_lm::kv_init(s.kv, m.storage.backends.primary, K, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                            causal_lm::kv_type_for_session(s.kv_type))) {
      log(TRANSCRIBE_LOG_ERROR,
          "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) \xE2\x80\x94 out of "
          "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
          K, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }
  if (s.kv.n_ctx < T) {
    log(TRANSCRIBE_LOG_ERROR, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", T, s.kv.n_ctx);
    return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
  }
  if (auto st = fresh_context(s, 64, "granite run: decoder compute context allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  const bool dumping = dump_enabled();
  causal_lm::PrefillGraph g = build_prefill_graph(s.compute_ctx, m.stack, s.kv, T, A, prefix, T - prefix - A,
                                                  s.flash_decoder, !dumping);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc(s, m, g.graph, "granite run: decoder prefill graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // One row and one column per prompt token, so the size grows with the square of the prompt: T =
  // 1000 takes a million half floats, or 2 MB.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * static_cast<size_t>(T));
  causal_lm::prefill_mask(mask.data(), T, T, 0);
  set_tensor(g.input_ids, ids.data());
  set_tensor(g.enc_out, s.audio.data());
  set_tensor(g.positions, causal_lm::positions_from(0, T).data());
  set_tensor(g.attn_mask, mask.data());
  set_backend_n_threads(s.sched, s.n_threads);
  int code = 0;
  if (!compute_graph(s, g.graph, code)) {
    log(TRANSCRIBE_LOG_ERROR, "granite run: decoder prefill compute failed (%d)", code);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Set only after the compute has succeeded. The cache now holds the whole prompt, and decode
  // continues from position T.
  s.kv.n_past = s.kv.n_filled = T;
  dump_all({g.token_emb, g.audio_injected, g.block_first, g.block_middle, g.block_last, g.out_before_head, g.logits},
           "decoder");
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  first = causal_lm::first_max(logits.data(), logits.size());
  return TRANSCRIBE_STATUS_OK;
}

// Greedy steps after the prefill; `tokens` gets what the transcript is made of.
transcribe_status decode(GraniteSession& s, const GraniteModel& m, int T, int L, int32_t first,
                         std::vector<int32_t>& tokens, bool& truncated) {
  const HParams& hp = m.hparams;
  // The output budget is the tightest of the room in the cache, the room in the context and the
  // fixed maximum. With T = 300, a cache of 768 and L = 2048, the first two are 468 and 1748, so G
  // is the smaller of 468 and kMaxNewTokens.
  const int G = std::min({s.kv.n_ctx - T, L - T, kMaxNewTokens});
  std::vector<int32_t> ids{first};
  // No step graph is built when the prefill already produced the end token. The list then holds
  // just that token, and the transcript comes out empty.
  if (G >= 1 && first != hp.eos_id) {
    if (auto st = fresh_context(s, 32, "granite run: decoder compute context allocation failed \xE2\x80\x94 out of memory.")) {
      return st;
    }
    causal_lm::StepGraph g = build_step_graph(s.compute_ctx, m.stack, s.kv, s.kv.n_ctx, s.flash_decoder);
    if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (auto st = alloc(s, m, g.graph, "granite run: decode step graph allocation failed \xE2\x80\x94 out of memory.")) {
      return st;
    }
    set_backend_n_threads(s.sched, s.n_threads);
    // G tokens are kept; the one computed after the last of them tells whether the text ended.
    if (auto st = causal_lm::generate(s, s.sched, g, s.kv, T, hp.eos_id, G + 1, ids, "granite run: step compute failed",
                                      nullptr, nullptr)) {
      return st;
    }
  }
  // With G = 3, the ids a, b, c, end were finished in time and lose only the end token. The ids a,
  // b, c, d were not, and d is cut so that G tokens remain.
  truncated = ids.back() != hp.eos_id;
  if (!truncated) {
    ids.pop_back();
  } else if (static_cast<int>(ids.size()) > std::max(G, 0)) {
    // A negative budget counts as zero, since the cast to size_t would turn it into a huge length.
    ids.resize(static_cast<size_t>(std::max(G, 0)));
  }
  tokens = std::move(ids);
  return TRANSCRIBE_STATUS_OK;
}

void log_truncated(int tokens) {
  log(TRANSCRIBE_LOG_WARN,
      "granite run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before end-of-stream; "
      "the transcript may be incomplete.",
      tokens);
}

// Leaves its outcome in the session: features, audio rows, times, text and the truncated flag. The
// caller has to have checked the pointers, the sample count and the backends.
transcribe_status run_single(GraniteSession& s, const GraniteModel& m, const float* samples, int n_samples,
                             const transcribe_run_params& params) {
  const HParams& hp = m.hparams;
  // run does not test the frontend, so this has to stay ahead of the dereference below.
  if (!m.frontend) {
    log(TRANSCRIBE_LOG_ERROR, "granite run: model has no MelFrontend");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  dump_init();
  auto start = Clock::now();
  int T = 0;
  if (int st = stack_mel_frames(*m.frontend, samples, n_samples, s.n_threads, s.features, T)) {
    log(TRANSCRIBE_LOG_ERROR, "granite run: mel/stack failed (%s)",
        transcribe_status_string(static_cast<transcribe_status>(st)));
    return static_cast<transcribe_status>(st);
  }
  s.frontend_us = micros_since(start);
  if (dump_enabled()) {
    const int64_t shape[] = {T, hp.enc_input_dim};
    dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2, "encoder");
  }
  if (auto st = encode_features(s, m, s.features, T, kRunMessages, s.audio, s.n_audio)) return st;
  // Restarted after the encoding, so decode_us covers building the prompt, the prefill, the steps
  // and reading the text.
  start = Clock::now();
  std::vector<int32_t> prefix, suffix;
  if (auto st = build_prompt_tokens(m, &params, prefix, suffix)) return st;
  const std::vector<int32_t> ids = prompt_ids(prefix, s.n_audio, suffix);
  const int T_prompt = static_cast<int>(ids.size()), L = causal_lm::context_limit(s.n_ctx, hp.max_position_embeddings);
  // The full output budget must fit beside the prompt, not just one token. Passing this check also
  // means that L - T is at least kMaxNewTokens in decode, so there only the cache can lower the
  // budget further.
  if (L < T_prompt + kMaxNewTokens) {
    log(TRANSCRIBE_LOG_ERROR,
        "granite run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output within the "
        "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
        "segments.",
        s.n_audio, T_prompt - s.n_audio, L, T_prompt + kMaxNewTokens);
    return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
  }
  int32_t first = 0;
  if (auto st = prefill(s, m, ids, static_cast<int>(prefix.size()), first)) return st;
  std::vector<int32_t> tokens;
  bool truncated = false;
  if (auto st = decode(s, m, T_prompt, L, first, tokens, truncated)) return st;
  if (truncated) {
    s.truncated = true;
    log_truncated(static_cast<int>(tokens.size()));
  }
  const std::string text = m.vocab.decode(tokens.data(), static_cast<int>(tokens.size()));
  // A truncated run still stores its partial transcript as a valid result; the returned status and
  // the truncated flag tell it apart.
  s.result_valid = true;
  finish_result(m, &params, text, moss::duration_ms(n_samples, hp.sample_rate), s);
  s.decode_us = micros_since(start);
  return truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

// One utterance of a batch.
struct Utterance {
  // Read only for an utterance that is not usable. The initial value stays for a failed frontend
  // or encoder, and an over-long prompt replaces it.
  int32_t status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  bool usable = false;
  std::vector<float> features;
  int T = 0;
  std::vector<float> audio;
  int32_t n_audio = 0;
  std::vector<int32_t> ids;
};

// Fills the place of a dropped utterance, so that the batch adds one entry per input, in input
// order.
void append_empty(GraniteSession& s, int32_t status) {
  RunResult r;
  r.status = status;
  s.batch_results.push_back(std::move(r));
}

transcribe_status run_batched(GraniteSession& s, const GraniteModel& m, const float* const* samples,
                              const int* n_samples, int n, const transcribe_run_params& params) {
  const HParams& hp = m.hparams;
  std::vector<int32_t> prefix, suffix;
  // One prompt serves the whole batch because the parameters are shared. Building it first lets a
  // refused instruction end the call before any audio is processed.
  if (auto st = build_prompt_tokens(m, &params, prefix, suffix)) return st;
  std::vector<Utterance> u(static_cast<size_t>(n));
  auto start = Clock::now();
  // The loop itself is spread over threads, so the frontend gets just one per utterance. Each call
  // writes only its own element of u, which is why there is no lock. A failure is noted in
  // `usable`, while the callback returns true either way. A thread count below 1 means the
  // hardware's count, at most 8.
  parallel_for(n, s.n_threads >= 1 ? s.n_threads : std::min(8, hardware_threads()), [&](int i) {
    Utterance& x = u[static_cast<size_t>(i)];
    x.usable = stack_mel_frames(*m.frontend, samples[i], n_samples[i], 1, x.features, x.T) == 0;
    return true;
  });
  const int64_t mel_us = micros_since(start);
  start = Clock::now();
  const int L = causal_lm::context_limit(s.n_ctx, hp.max_position_embeddings);
  int longest = 0, usable = 0;
  for (int i = 0; i < n; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (!x.usable) continue;
    // Asked before each encoding, since these run one after another. Results are appended only at
    // the end, so an abort here adds none.
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    // A failing utterance is dropped without ending the batch. Its entry keeps the initial status
    // rather than the one returned here.
    if (encode_features(s, m, x.features, x.T, kBatchMessages, x.audio, x.n_audio) != TRANSCRIBE_STATUS_OK) {
      x.usable = false;
      continue;
    }
    x.ids = prompt_ids(prefix, x.n_audio, suffix);
    const int T = static_cast<int>(x.ids.size());
    // The same room rule as in run_single, applied to each utterance. It also keeps longest +
    // kMaxNewTokens within L for the window chosen below.
    if (L < T + kMaxNewTokens) {
      log(TRANSCRIBE_LOG_ERROR,
          "granite run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for "
          "output within the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
          "or split it.",
          i, x.n_audio, T - x.n_audio, L, T + kMaxNewTokens);
      x.usable = false;
      x.status = TRANSCRIBE_STATUS_INPUT_TOO_LONG;
      continue;
    }
    longest = std::max(longest, T);
    ++usable;
  }
  const int64_t enc_us = micros_since(start);
  // With no utterance left the call still succeeds, and the failures are found in the single
  // entries. Returning here also keeps the divisions by `usable` further down from dividing by
  // zero.
  if (usable == 0) {
    for (const Utterance& x : u) append_empty(s, x.status);
    return TRANSCRIBE_STATUS_OK;
  }
  // One window serves all utterances, so it is sized by the longest prompt plus the full output
  // budget.
  const int n_kv = causal_lm::step_window(longest + kMaxNewTokens, L);
  // The cache is laid out for a fixed utterance count and window, so both must match for it to be
  // reused. A reused one is zeroed to drop the previous batch's entries.
  if (s.kv_batched.buffer != nullptr && s.batched_utterances == n && s.batched_n_kv == n_kv) {
    ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
  } else {
    causal_lm::kv_free(s.kv_batched);
    // Forgotten before the allocation, so that a failed one cannot leave sizes behind that look
    // reusable.
    s.batched_utterances = s.batched_n_kv = 0;
    if (!causal_lm::kv_init_batched(s.kv_batched, m.storage.backends.primary, n_kv, hp.dec_n_kv_heads, hp.dec_head_dim,
                                    hp.dec_n_layers, n, causal_lm::kv_type_for_session(s.kv_type))) {
      log(TRANSCRIBE_LOG_ERROR,
          "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) \xE2\x80\x94 out of memory.", n_kv,
          n);
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    s.batched_utterances = n;
    s.batched_n_kv = n_kv;
  }
  start = Clock::now();
  if (auto st = fresh_context(s, 64,
                              "granite run_batch: prefill compute context allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // Starts at 1 so that the audio dimension of the graph is never zero; dropped utterances count
  // as 0 rows.
  int a_max = 1;
  for (const Utterance& x : u) a_max = std::max(a_max, x.usable ? x.n_audio : 0);
  causal_lm::BatchedPrefillGraph pg =
      build_prefill_graph_batched(s.compute_ctx, m.stack, s.kv_batched, longest, a_max, n, s.flash_decoder);
  if (pg.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc(s, m, pg.graph, "granite run_batch: batched prefill graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // Dropped utterances keep their slot, with a null prompt and zero rows, so slot b stays input b
  // throughout. The lists hold pointers into u, which must not be resized before the upload is
  // done.
  std::vector<const std::vector<int32_t>*> prompts;
  std::vector<const float*> audio;
  std::vector<int> rows;
  for (const Utterance& x : u) {
    prompts.push_back(x.usable ? &x.ids : nullptr);
    audio.push_back(x.audio.data());
    rows.push_back(x.usable ? x.n_audio : 0);
  }
  causal_lm::upload_prefill_batched(pg, prompts, audio, rows, static_cast<int>(prefix.size()), hp.dec_hidden);
  set_backend_n_threads(s.sched, s.n_threads);
  int code = 0;
  if (!compute_graph(s, pg.graph, code)) {
    log(TRANSCRIBE_LOG_ERROR, "granite run_batch: batched prefill compute failed (%d)", code);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  std::vector<int32_t> first(static_cast<size_t>(n));
  // The graph picks the tokens itself, so one id per utterance is read instead of rows of logits.
  // This has to happen before the context reset below.
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  const int64_t prefill_us = micros_since(start);
  if (auto st = fresh_context(s, 32, "granite run_batch: step compute context allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  causal_lm::BatchedStepGraph sg = build_step_graph_batched(s.compute_ctx, m.stack, s.kv_batched, n_kv, n, s.flash_decoder);
  if (sg.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc(s, m, sg.graph, "granite run_batch: batched step graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // Every slot is added, usable or not, because state, outputs and first are all indexed by input
  // number. The length passed is the utterance's own prompt, not `longest`. The token from the
  // prefill is already the first output.
  causal_lm::BatchState state;
  std::vector<std::vector<int32_t>> outputs(static_cast<size_t>(n));
  for (size_t b = 0; b < u.size(); ++b) {
    state.add(u[b].usable, first[b], u[b].ids.size());
    if (u[b].usable) outputs[b] = {first[b]};
  }
  const EncDecStepIO io{sg.input_ids, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph};
  causal_lm::GenerateStats stats;
  std::vector<bool> truncated;
  // The budget is the plain maximum, with no reduction as in decode, because the window was
  // requested for the longest prompt plus kMaxNewTokens.
  if (auto st = causal_lm::generate_batched(s, s.sched, io, n, n_kv, hp.eos_id, kMaxNewTokens, state, outputs, &stats,
                                            &truncated)) {
    return st;
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
    log(TRANSCRIBE_LOG_DEBUG,
        "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms enc+proj=%.1fms "
        "(serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
        n, n_kv, stats.steps, longest, a_max, ms(mel_us), ms(enc_us), usable, ms(prefill_us), ms(stats.elapsed_us),
        stats.steps > 0 ? ms(stats.elapsed_us) / stats.steps : 0.0);
  }
  for (size_t b = 0; b < u.size(); ++b) {
    if (!u[b].usable) {
      append_empty(s, u[b].status);
      continue;
    }
    std::vector<int32_t>& ids = outputs[b];
    // The end token is not part of the transcript and must not reach the vocabulary's decode.
    if (!ids.empty() && ids.back() == hp.eos_id) ids.pop_back();
    RunResult r;
    finish_run_result(m, &params, m.vocab.decode(ids.data(), static_cast<int>(ids.size())),
                      moss::duration_ms(n_samples[b], hp.sample_rate), r);
    r.result_valid = true;
    // The session flag says that some utterance was cut, and the status of each entry says which.
    // The call itself still returns OK.
    if (truncated[b]) s.truncated = true;
    r.status = truncated[b] ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
    // Stage times are measured over the whole batch and split evenly among the usable utterances:
    // 90000 us for 3 of them gives 30000 each. decode_us takes the step loop alone.
    r.frontend_us = mel_us / usable;
    r.encode_us = enc_us / usable;
    r.decode_us = stats.elapsed_us / usable;
    s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Both callees return status codes as int, with 0 for success, so a cast passes them on. A refused
// instruction leaves prefix and suffix untouched.
transcribe_status build_prompt_tokens(const GraniteModel& m, const transcribe_run_params* params,
                                      std::vector<int32_t>& prefix, std::vector<int32_t>& suffix) {
  std::string instruction;
  if (int st = instruction_text(m.hparams.variant, params, diarization_requested(m, params), instruction)) {
    return static_cast<transcribe_status>(st);
  }
  const PromptLayout layout = prompt_layout(m.hparams.variant, m.chat_template, m.special, instruction);
  return static_cast<transcribe_status>(encode_layout(m.vocab, layout, prefix, suffix));
}

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // The casts to GraniteModel and GraniteSession are unchecked, so the session must belong to this
  // model family.
  auto* m = static_cast<const GraniteModel*>(session->model);
  if (m == nullptr || m->storage.backends.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  return run_single(*static_cast<GraniteSession*>(session), *m, samples, n_samples, params);
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances < 1) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  auto* m = static_cast<const GraniteModel*>(session->model);
  // The frontend is tested here because run_batched dereferences it without a check.
  if (m == nullptr || m->storage.backends.backends.empty() || !m->frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<GraniteSession*>(session);
  // Has to come before dump_enabled is asked just below.
  dump_init();
  // The batched prefill and steps have no dump calls, so dumping goes through run, which has them.
  // On this path each utterance also passes run's own checks for null samples and an empty length.
  if (!s.flash_decoder || n_utterances == 1 || dump_enabled()) {
    return run_one_by_one(s, samples, n_samples, n_utterances,
                          [&](const float* x, int count) { return run(&s, x, count, params); });
  }
  return run_batched(s, *m, samples, n_samples, n_utterances, params);
}

}  // namespace transcribe::granite
