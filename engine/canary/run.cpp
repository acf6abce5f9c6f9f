/*
 * Transcribes one recording or a batch: mel features go through the encoder, its output is copied
 * to the host and fills the cross-attention cache, the prompt goes through the decoder, and tokens
 * are then picked greedily until the end token, the budget or the end of the context. Each stage
 * rebuilds the session's single compute context, so tensors of one graph are gone once the next
 * stage starts, and only host vectors and the KV cache carry data across. `run` steps with a
 * fixed-shape graph on a GPU and with a fresh graph per token elsewhere. `run_batch` encodes
 * utterances one after another but decodes them together, or falls back to `run` for each.
 */
#include "canary/run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/log.h"
#include "ggml-alloc.h"
#include "parakeet/encoder.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/env.h"
#include "runtime/threads.h"

namespace transcribe::canary {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr int kSchedNodes = 16384;
// Counts every generated token, including the first one, which comes from the prompt pass.
constexpr int kMaxNewTokens = 512;
// Added to an attention score before the softmax, so the hidden position's weight becomes
// practically zero. The step masks are half floats, whose range ends at 65504, so they use minus
// infinity instead.
constexpr float kMaskHidden = -1e9f;

using Clock = std::chrono::steady_clock;

// Frees the previous graph along with all its tensor descriptors, which is why last_output, a
// pointer into it, is cleared too. The context is created without data allocation: `bytes` only
// has to hold descriptors, and the scheduler places the tensor data.
bool reset_compute_ctx(CanarySession& s, size_t bytes) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.last_output = nullptr;
  ggml_init_params ip{bytes, nullptr, true};
  s.compute_ctx = ggml_init(ip);
  return s.compute_ctx != nullptr;
}

// The scheduler (made on first use over every backend), reset, with the graph allocated: 0, 4 when
// no scheduler can be made or no backend computes a node, or 7 (logged with `what`).
transcribe_status allocate(CanarySession& s, const CanaryModel& m, ggml_cgraph* graph, const char* what) {
  if (s.sched == nullptr) {
    s.sched = new_session_sched(s, m.backends, kSchedNodes);
    if (s.sched == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "canary run: ggml_backend_sched_new failed");
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
  }
  // Checked before allocation, so a node that no backend computes ends in a status here rather
  // than inside the scheduler.
  if (!graph_supported(s.sched, graph, "canary run")) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // The scheduler still holds the assignments of the previous graph, whose context may already be
  // freed; they must be dropped before a new graph is allocated.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, graph)) {
    if (what != nullptr) log(TRANSCRIBE_LOG_ERROR, "%s", what);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_STATUS_OK;
}

// 0 F32, 1 F16 for the cache; the encoder's key precision (GGML_TYPE_COUNT: automatic) follows it.
int cache_type(int32_t kv_type) { return kv_type == 1 ? 0 : 1; }

// Takes off one space at most, so a text that starts with two keeps the second.
std::string without_leading_blank(std::string text) {
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

// The code strings are borrowed from the run parameters or from a literal, so they must not
// outlive the parameters. An id of -1 means the language has no token.
struct Languages {
  const char* source = nullptr;
  const char* target = nullptr;
  int32_t source_id = -1, target_id = -1;
};

// 0, or 10 (logged unless quiet) for a language without a token or a pair the model does not list.
transcribe_status pick_languages(const CanaryHParams& hp, const transcribe_run_params& p, bool quiet, Languages& out) {
  const bool translate = p.task == 1;
  out.source = p.language != nullptr ? p.language : "en";
  // The target counts only when translating. Task 1 with "de" and "en" gives de>en; with no target
  // it gives de>de, which must then itself be listed if the model lists pairs. For other tasks a
  // target_language is ignored and both ids are the same.
  out.target = translate && p.target_language != nullptr ? p.target_language : out.source;
  out.source_id = lang_token_id(hp, out.source);
  out.target_id = lang_token_id(hp, out.target);
  if (out.source_id < 0 || out.target_id < 0) {
    if (!quiet) {
      log(TRANSCRIBE_LOG_ERROR, "canary run: %s language '%s' has no token id (model supports %zu langs)",
          out.source_id < 0 ? "source" : "target", out.source_id < 0 ? out.source : out.target, hp.lang_codes.size());
    }
    return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
  }
  if (translate && !pair_advertised(hp, out.source, out.target)) {
    if (!quiet) log(TRANSCRIBE_LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised", out.source, out.target);
    return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
  }
  return TRANSCRIBE_STATUS_OK;
}

// An unknown prompt format gives an empty prompt, as does a format whose tokens are not all
// present; both callers turn that into an invalid-argument status.
std::vector<int32_t> build_prompt(const CanaryModel& m, const Languages& l, const transcribe_run_params& p) {
  const bool pnc = p.pnc != TRANSCRIBE_CONTROL_OFF;
  if (m.hparams.prompt_format == "canary2") return build_prompt_canary2(m, m.hparams, l.source_id, l.target_id, pnc);
  if (m.hparams.prompt_format == "canary") {
    return build_prompt_canary(m.hparams, l.source_id, l.target_id, p.task == 1 ? "translate" : "asr", pnc);
  }
  return {};
}

// Row q is the querying position and column k the one it looks at. For n = 3, row 0 sees only
// itself, row 1 sees 0 and 1, and row 2 sees all three.
void fill_causal_mask(std::vector<float>& mask, int n) {
  mask.assign(static_cast<size_t>(n) * n, 0.0f);
  for (int q = 0; q < n; ++q)
    for (int k = q + 1; k < n; ++k) mask[static_cast<size_t>(q) * n + k] = kMaskHidden;
}

// Doubles from 1024 until `need` fits, then applies the cap: need 522 gives 1024, and need 1500
// with cap 1800 reaches 2048 and returns 1800. A cap below `need` gives a window smaller than
// asked for, so callers must still check for its end. The 64-bit counter keeps the doubling from
// overflowing.
int32_t smallest_window(int32_t need, int32_t cap) {
  int64_t w = 1024;
  while (w < need) w *= 2;
  return static_cast<int32_t>(std::min<int64_t>(w, cap));
}

// Runs the encoder over the session's features (n_frames frames) and leaves its output, T rows of
// E, in `out`. 0 or the failing step's status (logged with `who`).
transcribe_status encode(CanarySession& s, const CanaryModel& m, int n_frames, const char* who,
                         std::vector<float>& out, int& t_enc, int64_t& encode_us) {
  const CanaryHParams& hp = m.hparams;
  if (!reset_compute_ctx(s, 8 * kMiB)) {
    log(TRANSCRIBE_LOG_ERROR, "%s: compute context allocation failed — out of memory.", who);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  EncoderGraph g = build_encoder_graph(s.compute_ctx, m.tensors, hp, m.encoder_hparams, n_frames);
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const std::string oom = std::string(who) + ": encoder graph allocation failed — out of memory.";
  if (transcribe_status st = allocate(s, m, g.graph, oom.c_str())) return st;
  // Inputs have storage only after `allocate`. The copy takes its length from the graph's tensor,
  // so s.features must hold the very n_frames the graph was built for.
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
  dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  // The position input is optional. Its content depends on the frame count, so it is computed anew
  // for each encode, into a session vector that keeps its capacity.
  if (g.pos_emb != nullptr) {
    parakeet::fill_positions(m.encoder_hparams, g.n_frames, g.n_positions, s.positions);
    ggml_backend_tensor_set(g.pos_emb, s.positions.data(), 0, ggml_nbytes(g.pos_emb));
    dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
  }
  set_backend_n_threads(s.sched, s.n_threads);
  const auto start = Clock::now();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "%s: encoder compute failed (%d)", who, static_cast<int>(cs));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Added rather than assigned: `run` passes a field it has zeroed, while `run_batch` sums over
  // its utterances. Graph building and uploads are not included.
  encode_us += micros_since(start);
  dump_tensor("enc.pre_encode.out", g.stem_out, "encoder.pre_encode");
  dump_tensor("enc.native", g.native, "encoder.native_out");
  dump_tensor("enc.final", g.output, "encoder.final");
  const auto e = static_cast<int>(g.output->ne[0]);
  // The frame count is taken from the real output and replaces the caller's estimate; the cache
  // sizes and masks that follow depend on it.
  t_enc = static_cast<int>(g.output->ne[1]);
  if (e < 1 || t_enc < 1) {
    log(TRANSCRIBE_LOG_ERROR, "%s: encoder output has degenerate shape [%d, %d]", who, e, t_enc);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  s.last_output = g.output;
  // The host copy is needed because the next stage's reset_compute_ctx frees this graph and its
  // scheduler memory is reused.
  out.resize(static_cast<size_t>(e) * t_enc);
  ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
  return TRANSCRIBE_STATUS_OK;
}

// Fills the cross-attention cache from the encoder output on the host (batched: B utterances of
// T_max frames each).
transcribe_status fill_cross_cache(CanarySession& s, const CanaryModel& m, const std::vector<float>& enc, int t,
                                   int n_batch, const char* who) {
  if (!reset_compute_ctx(s, (n_batch > 1 ? 8 : 4) * kMiB)) {
    log(TRANSCRIBE_LOG_ERROR, "%s: cross-KV compute context allocation failed — out of memory.", who);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  // Both graphs write their result straight into s.cache, so nothing is read back after the
  // compute. The cache must therefore already have been initialised for this `t` and `n_batch`. In
  // the batched case `enc` holds n_batch blocks, each padded to `t` frames.
  CrossKvGraph g = n_batch > 1 ? build_cross_kv_graph_batched(s.compute_ctx, m.tensors, m.hparams, s.cache, t, n_batch)
                               : build_cross_kv_graph(s.compute_ctx, m.tensors, m.hparams, s.cache, t);
  if (g.graph == nullptr) {
    if (n_batch <= 1) log(TRANSCRIBE_LOG_ERROR, "canary run: build_cross_kv_graph failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const std::string oom = std::string(who) + ": cross-KV graph allocation failed — out of memory.";
  if (transcribe_status st = allocate(s, m, g.graph, oom.c_str())) return st;
  ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, ggml_nbytes(g.encoder_out));
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "canary run: cross_kv compute failed (%d)", static_cast<int>(cs));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  return TRANSCRIBE_STATUS_OK;
}

// The prompt through the decoder; `first` receives the first generated token.
transcribe_status run_prompt(CanarySession& s, const CanaryModel& m, const std::vector<int32_t>& prompt, int t,
                             int32_t& first) {
  const CanaryHParams& hp = m.hparams;
  // The prompt must not be empty, since the last row read below is w - 1; `run` refuses an empty
  // prompt earlier.
  const int w = static_cast<int>(prompt.size());
  if (!reset_compute_ctx(s, 4 * kMiB)) {
    log(TRANSCRIBE_LOG_ERROR, "canary run: decoder-prompt compute context allocation failed — out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  const bool dumping = dump_enabled();
  // The w and 0 put the prompt at cache positions 0 to w - 1, with nothing before it. The flag is
  // off while dumping, and the token is then picked on the host from the logits.
  DecoderGraph g = build_decoder_graph_kv(s.compute_ctx, m.tensors, hp, s.cache, w, 0, t, !dumping, s.flash_decoder);
  if (g.logits == nullptr || g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "canary run: build_decoder_graph_kv (prompt) failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (transcribe_status st =
          allocate(s, m, g.graph, "canary run: decoder-prompt graph allocation failed — out of memory.")) {
    return st;
  }
  std::vector<int32_t> positions(static_cast<size_t>(w));
  for (int i = 0; i < w; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
  // The graph may come without a mask input, in which case there is nothing to upload.
  if (g.causal_mask != nullptr) {
    std::vector<float> mask;
    fill_causal_mask(mask, w);
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  }
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "canary run: decoder prompt compute failed (%d)", static_cast<int>(cs));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const int n_layers = hp.dec.n_layers;
  // Samples the first, middle and last layer: 0, 6 and 11 of 12. Small models repeat an index, and
  // names that the graph does not contain are passed over.
  for (int layer : {0, n_layers / 2, n_layers - 1}) {
    if (layer >= 64) continue;
    const char* parts[][2] = {{"self_attn", "decoder.layer%d.self_attn"}, {"cross_attn", "decoder.layer%d.cross_attn"},
                              {"ffn", "decoder.layer%d.ffn"}};
    for (const auto& part : parts) {
      char name[64], stage[64];
      std::snprintf(name, sizeof name, "dec.layer.%d.%s.out", layer, part[0]);
      std::snprintf(stage, sizeof stage, part[1], layer);
      if (ggml_tensor* tensor = ggml_graph_get_tensor(g.graph, name)) dump_tensor(name, tensor, stage);
    }
  }
  // With an argmax node a single integer is copied back instead of whole rows of logits.
  if (g.argmax != nullptr) {
    ggml_backend_tensor_get(g.argmax, &first, 0, sizeof first);
    return TRANSCRIBE_STATUS_OK;
  }
  dump_tensor("dec.logits", g.logits, "decoder.logits");
  const auto v = static_cast<size_t>(g.logits->ne[0]);
  std::vector<float> last(v);
  // The logits hold one row of v floats per prompt position, and only the last row predicts the
  // next token: with w = 5 the read starts at 4 x v floats. Among equal maxima the lowest token id
  // wins.
  ggml_backend_tensor_get(g.logits, last.data(), (static_cast<size_t>(w) - 1) * v * sizeof(float), v * sizeof(float));
  first = static_cast<int32_t>(std::max_element(last.begin(), last.end()) - last.begin());
  return TRANSCRIBE_STATUS_OK;
}

// The per-token path: one decoder graph over the last token per step. `ended` when end-of-stream came.
transcribe_status decode_per_token(CanarySession& s, const CanaryModel& m, int w, int t, int budget,
                                   std::vector<int32_t>& out, bool& ended, Clock::time_point start,
                                   const transcribe_run_params& params) {
  const CanaryHParams& hp = m.hparams;
  const int n_ctx = s.cache.n_ctx;
  // Reserves the scheduler for the largest step, one token with n_ctx - 1 positions before it, so
  // that the growing step graphs fit without reallocation. This is only a preparation: if it
  // fails, the loop still allocates each graph by itself.
  if (reset_compute_ctx(s, 4 * kMiB)) {
    DecoderGraph worst = build_decoder_graph_kv(s.compute_ctx, m.tensors, hp, s.cache, 1, n_ctx - 1, t, true,
                                                s.flash_decoder);
    if (worst.graph != nullptr) ggml_backend_sched_reserve(s.sched, worst.graph);
  }
  // `out` must already hold the token from the prompt pass, which is the first input here. The
  // loop counter starts at 2 because it numbers the token being generated.
  int32_t last = out.back();
  for (int i = 2;; ++i) {
    if (abort_requested(s)) {
      // An aborted run still publishes the tokens decoded so far before it returns.
      finish_result(s, start, out, m, params);
      return TRANSCRIBE_STATUS_ABORTED;
    }
    // The cache slot of `last`. After a prompt of 5 tokens in slots 0 to 4, i = 2 gives slot 5.
    // With the budget from `run`, at most n_ctx - w, p peaks at n_ctx - 2, so the check below is a
    // backstop.
    const int32_t p = w + i - 2;
    if (p >= n_ctx) {
      log(TRANSCRIBE_LOG_WARN, "canary run: KV cache full at n_past=%d", p);
      break;
    }
    // A step that cannot be built, allocated or computed leaves the loop instead of returning an
    // error. `ended` stays false, so `run` keeps the tokens so far and reports the output as
    // truncated.
    if (!reset_compute_ctx(s, 4 * kMiB)) break;
    DecoderGraph g = build_decoder_graph_kv(s.compute_ctx, m.tensors, hp, s.cache, 1, p, t, true, s.flash_decoder);
    if (g.argmax == nullptr || g.graph == nullptr || allocate(s, m, g.graph, nullptr) != TRANSCRIBE_STATUS_OK) break;
    ggml_backend_tensor_set(g.token_ids, &last, 0, sizeof last);
    ggml_backend_tensor_set(g.pos_ids, &p, 0, sizeof p);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) break;
    ggml_backend_tensor_get(g.argmax, &last, 0, sizeof last);
    // The end token is noted but not stored, so it does not reach the text or the raw text.
    if (last == hp.eos_id) {
      ended = true;
      break;
    }
    out.push_back(last);
    // At this point `out` holds exactly i tokens, so the loop stops with `budget` of them.
    if (i >= budget) break;
  }
  return TRANSCRIBE_STATUS_OK;
}

// The fixed-shape path: one step graph allocated once, only its inputs changing.
transcribe_status decode_fixed_step(CanarySession& s, const CanaryModel& m, int w, int t, int budget,
                                    std::vector<int32_t>& out, bool& ended, Clock::time_point start,
                                    const transcribe_run_params& params) {
  // Sized once for everything this run can write: a prompt of 10 with a budget of 512 needs 522
  // slots and gets 1024, or n_ctx if that is smaller.
  const int32_t max_n_kv = smallest_window(w + budget, s.cache.n_ctx);
  // Failures before the first step still publish the token that the prompt pass produced, then
  // return the error.
  auto fail = [&](transcribe_status st, const char* message) {
    log(TRANSCRIBE_LOG_ERROR, "%s", message);
    finish_result(s, start, out, m, params);
    return st;
  };
  if (!reset_compute_ctx(s, 8 * kMiB)) {
    return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "canary run: step compute context allocation failed — out of memory.");
  }
  // The graph spans all max_n_kv slots at every step and the mask hides the unwritten ones. Its
  // shape therefore never changes, and one build and one allocation serve the whole decode.
  StepGraph g = build_step_graph(s.compute_ctx, m.tensors, m.hparams, s.cache, max_n_kv, t, s.flash_decoder);
  if (g.graph == nullptr || g.argmax == nullptr) return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "canary run: build_step_graph failed");
  if (transcribe_status st = allocate(s, m, g.graph, nullptr)) {
    return fail(st, "canary run: step graph allocation failed — out of memory.");
  }
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  // Starts with everything hidden, then opens the slots the prompt has filled.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  std::fill(mask.begin(), mask.begin() + std::min(w, max_n_kv), open);
  int32_t last = out.back();
  for (int j = 2;; ++j) {
    if (abort_requested(s)) {
      finish_result(s, start, out, m, params);
      return TRANSCRIBE_STATUS_ABORTED;
    }
    // The slot that receives `last`; j counts generated tokens as in decode_per_token, so the
    // first step after a prompt of 10 uses slot 10.
    const int32_t k = w + j - 2;
    if (k >= max_n_kv) {
      log(TRANSCRIBE_LOG_WARN, "canary run: hit max_n_kv=%d at n_past=%d", max_n_kv, k);
      break;
    }
    // The same number is uploaded twice in different widths, 32 bits for the position and 64 for
    // the cache row, because the uploads copy raw bytes.
    const int64_t row = k;
    // Opened before the step so that the token can attend to itself. Slots opened earlier stay
    // open: after a prompt of 10 the first step sees 11.
    mask[static_cast<size_t>(k)] = open;
    ggml_backend_tensor_set(g.token_id, &last, 0, sizeof last);
    ggml_backend_tensor_set(g.pos_id, &k, 0, sizeof k);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    // As in the per-token path, a failed step ends the loop with the tokens kept and `ended`
    // false.
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) break;
    ggml_backend_tensor_get(g.argmax, &last, 0, sizeof last);
    if (last == m.hparams.eos_id) {
      ended = true;
      break;
    }
    out.push_back(last);
    if (j >= budget) break;
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status compute_features(CanarySession& s, const CanaryModel& m, const float* pcm, int n, int n_threads,
                                   std::vector<float>& out, int& n_frames, bool quiet) {
  int n_mels = 0;
  const int fs = m.frontend->compute(pcm, static_cast<size_t>(n), out, n_mels, n_frames, n_threads);
  if (fs != 0 && !quiet) {
    log(TRANSCRIBE_LOG_ERROR, "canary run: MelFrontend::compute failed (%s)",
        transcribe_status_string(static_cast<transcribe_status>(fs)));
  }
  (void)s;
  return static_cast<transcribe_status>(fs);
}

// `t` is set whatever the answer. A pos_emb_max_len below 1 means no limit; otherwise the limit
// itself still passes: with 5000, t = 5000 is accepted and 5001 refused.
bool too_long(const CanaryHParams& hp, int n_frames, int& t) {
  t = encoder_frames(n_frames, hp.enc.subsampling_factor);
  return hp.enc.pos_emb_max_len >= 1 && t > hp.enc.pos_emb_max_len;
}

}  // namespace

std::vector<int32_t> build_prompt_canary(const CanaryHParams& hp, int32_t source, int32_t target, const char* task,
                                         bool pnc) {
  // Two different languages select translation even when the task says otherwise. A model without
  // a translate token falls back to the transcribe token.
  const bool translate = (std::strcmp(task, "translate") == 0 || source != target) && hp.translate >= 0;
  const int32_t task_id = translate ? hp.translate : hp.transcribe;
  const int32_t pnc_id = pnc ? hp.pnc : hp.nopnc;
  std::vector<int32_t> p = {hp.startoftranscript, source, task_id, target, pnc_id};
  // A missing token is an id below 0. One is enough to give up the whole prompt, since dropping it
  // would shift the fixed order the decoder expects.
  if (std::any_of(p.begin(), p.end(), [](int32_t id) { return id < 0; })) return {};
  return p;
}

std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, const CanaryHParams& hp, int32_t source,
                                          int32_t target, bool pnc) {
  // This format has no task token: a target that differs from the source is what asks for
  // translation. It comes to 9 tokens, or 10 with the leading piece, which together with one
  // generated token makes kMinPositions.
  std::vector<int32_t> p;
  if (hp.dec.single_sp) p.push_back(m.vocab.find_token("\xE2\x96\x81"));
  p.insert(p.end(), {hp.startofcontext, hp.startoftranscript, m.vocab.find_token("<|emo:undefined|>"), source, target,
                     pnc ? hp.pnc : hp.nopnc, hp.noitn, hp.notimestamp, hp.nodiarize});
  if (std::any_of(p.begin(), p.end(), [](int32_t id) { return id < 0; })) return {};
  return p;
}

int32_t decoder_context(const CanaryHParams& hp, int32_t session_n_ctx, int32_t prompt_len) {
  const int32_t limit = hp.dec.max_position > 0 ? hp.dec.max_position : 1024;
  // A session may lower the model's limit but not raise it: with limit 1024, a session value of
  // 256 gives 256 and 4096 gives 1024. The prompt still wins at the end: a session value of 4 with
  // a prompt of 10 gives 11.
  const int32_t n_ctx = session_n_ctx > 0 && session_n_ctx < limit ? session_n_ctx : limit;
  // The prompt graph writes every prompt position into the cache.
  return std::max(n_ctx, prompt_len + 1);
}

// Expects a result cleared beforehand, since it appends its segment. The decode time is set even
// without tokens, but then nothing else is: an utterance whose first token is the end token leaves
// the result as clear_result made it.
void finish_result(CanarySession& s, Clock::time_point decode_start, const std::vector<int32_t>& tokens,
                   const CanaryModel& m, const transcribe_run_params& params) {
  s.decode_us = micros_since(decode_start);
  if (tokens.empty()) return;
  const Tokenizer& tok = m.vocab;
  std::vector<int32_t> text_ids;
  // Bit 0 keeps control tokens in the text. raw_text below is decoded from all tokens in either
  // case and keeps its leading space.
  const bool keep = (params.keep_special_tokens & 1) != 0;
  for (int32_t id : tokens)
    if (keep || !tok.is_control(id)) text_ids.push_back(id);
  s.text = without_leading_blank(tok.decode(text_ids.data(), static_cast<int>(text_ids.size())));
  SegmentEntry seg;
  seg.text = s.text;
  s.segments.push_back(std::move(seg));
  s.raw_text = tok.decode(tokens.data(), static_cast<int>(tokens.size()));
  s.timestamp_kind = 0;
  s.result_valid = true;
}

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<CanarySession*>(session);
  const auto* mp = static_cast<const CanaryModel*>(session->model);
  if (mp == nullptr || mp->backends.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const CanaryModel& m = *mp;
  const CanaryHParams& hp = m.hparams;
  // Checked before the previous result is cleared, so a run aborted here leaves that result in
  // place.
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  dump_init();
  if (!m.frontend) {
    log(TRANSCRIBE_LOG_ERROR, "canary run: model has no MelFrontend");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  s.clear_result();
  s.truncated = false;
  s.frontend_us = s.encode_us = s.decode_us = 0;

  auto start = Clock::now();
  int n_frames = 0;
  if (transcribe_status st = compute_features(s, m, samples, n_samples, 0, s.features, n_frames, false)) return st;
  s.frontend_us = micros_since(start);
  int t = 0;
  // Tested before the encoder runs, using the frame count expected after subsampling.
  if (too_long(hp, n_frames, t)) {
    log(TRANSCRIBE_LOG_ERROR,
        "canary run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
        "transcribe_capabilities.max_audio_ms.",
        t, hp.enc.pos_emb_max_len, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
    return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
  }
  if (transcribe_status st = encode(s, m, n_frames, "canary run", s.encoder_out, t, s.encode_us)) return st;

  Languages langs;
  if (transcribe_status st = pick_languages(hp, params, false, langs)) return st;
  const std::vector<int32_t> prompt = build_prompt(m, langs, params);
  if (prompt.empty()) {
    log(TRANSCRIBE_LOG_ERROR, "canary run: failed to build prompt for format='%s'", hp.prompt_format.c_str());
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  const int w = static_cast<int>(prompt.size());
  const int32_t n_ctx = decoder_context(hp, s.n_ctx, w);
  // The cache is reused only for exactly the same shape, so one left by a batch is replaced. It is
  // not cleared on reuse: fill_cross_cache rewrites the encoder part and run_prompt writes the
  // decoder part from slot 0.
  if (s.cache.buffer == nullptr || s.cache.T_enc != t || s.cache.n_batch != 1 || s.cache.n_ctx != n_ctx) {
    if (!kv_cache_init(s.cache, m.backends.primary, n_ctx, t, hp.dec.d_model, hp.dec.n_layers, cache_type(s.kv_type))) {
      log(TRANSCRIBE_LOG_ERROR,
          "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of memory. "
          "Lower transcribe_session_params.n_ctx or shorten the audio.",
          n_ctx, t, hp.dec.d_model, hp.dec.n_layers);
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }
  const auto decode_start = Clock::now();
  if (transcribe_status st = fill_cross_cache(s, m, s.encoder_out, t, 1, "canary run")) return st;
  int32_t first = -1;
  if (transcribe_status st = run_prompt(s, m, prompt, t, first)) return st;

  s.clear_result();
  std::vector<int32_t> out;
  bool ended = first == hp.eos_id;
  // An immediate end token leaves `out` empty, and the run then succeeds with no text.
  if (!ended) out.push_back(first);
  // Both limits include the first token: n_ctx 1024 and a prompt of 10 leave 1014, cut to 512,
  // while n_ctx 100 leaves 90.
  const int budget = std::min(n_ctx - w, kMaxNewTokens);
  // With only one slot left after the prompt, the first token already uses up the budget. It is
  // then the whole output, and the run counts as truncated.
  if (!ended && n_ctx - w >= 2) {
    const bool fixed = s.force_gpu_paths || gpu_backend_kind(m.backends.primary_kind);
    const transcribe_status st = fixed ? decode_fixed_step(s, m, w, t, budget, out, ended, decode_start, params)
                                       : decode_per_token(s, m, w, t, budget, out, ended, decode_start, params);
    // Both decoders publish the tokens they have before returning an error, so nothing needs
    // finishing here.
    if (st != TRANSCRIBE_STATUS_OK) return st;
  }
  // Covers every way of stopping without the end token: the budget, a full cache and a failed
  // step. The transcript is still published and only the status differs.
  if (!ended) {
    s.truncated = true;
    log(TRANSCRIBE_LOG_WARN,
        "canary run: output truncated at %d tokens — decode reached the generation budget / decoder context (%d) "
        "before end-of-stream; the transcript may be incomplete.",
        static_cast<int>(out.size()), n_ctx);
  }
  finish_result(s, decode_start, out, m, params);
  return s.truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances < 1) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<CanarySession*>(session);
  const auto* mp = static_cast<const CanaryModel*>(session->model);
  if (mp == nullptr || mp->backends.backends.empty() || !mp->frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const CanaryModel& m = *mp;
  const CanaryHParams& hp = m.hparams;
  // Batching needs more than one utterance, a GPU or forced GPU paths, and flash attention in the
  // decoder. Dumping turns it off, as the dumps are made along the single-utterance path.
  const bool batched = n_utterances > 1 && (s.force_gpu_paths || gpu_backend_kind(m.backends.primary_kind)) &&
                       s.flash_decoder && !dump_enabled();
  if (!batched) {
    return run_one_by_one(s, samples, n_samples, n_utterances,
                          [&](const float* one, int n_one) { return run(session, one, n_one, params); });
  }
  dump_init();
  Languages langs;
  // All utterances share the languages and the prompt, so a failure here ends the whole call
  // rather than a single utterance.
  if (transcribe_status st = pick_languages(hp, params, true, langs)) return st;
  const std::vector<int32_t> prompt = build_prompt(m, langs, params);
  if (prompt.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const int w = static_cast<int>(prompt.size());

  const auto n = static_cast<size_t>(n_utterances);
  std::vector<std::vector<float>> feats(n), enc(n);
  std::vector<int> frames(n, 0), t_enc(n, 0);
  // The default for utterances that are null, empty or fail in the frontend. They stay inactive
  // and report this status, while the others go on.
  std::vector<int32_t> status(n, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  std::vector<bool> active(n, false);
  auto start = Clock::now();
  // The utterances are spread over the session's threads, so each feature computation is given one
  // thread of its own.
  parallel_for(n_utterances, s.n_threads, [&](int i) {
    const auto u = static_cast<size_t>(i);
    if (samples[u] == nullptr || n_samples[u] < 1) return true;
    if (compute_features(s, m, samples[u], n_samples[u], 1, feats[u], frames[u], true) == 0 && frames[u] > 0) {
      active[u] = true;
    }
    return true;
  });
  const int64_t frontend_us = micros_since(start);
  int64_t encode_us = 0;
  int t_max = 0;
  for (size_t u = 0; u < n; ++u) {
    if (!active[u]) continue;
    // Encoding is serial, which makes the gap between two utterances the place to stop; no batch
    // results have been stored by then.
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    int t = 0;
    if (too_long(hp, frames[u], t)) {
      log(TRANSCRIBE_LOG_ERROR,
          "canary run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports (~%.0f s "
          "max). See transcribe_capabilities.max_audio_ms.",
          static_cast<int>(u), t, hp.enc.pos_emb_max_len, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
      status[u] = TRANSCRIBE_STATUS_INPUT_TOO_LONG;
      active[u] = false;
      continue;
    }
    // `encode` reads its input from the session, and moving avoids copying the features.
    s.features = std::move(feats[u]);
    const transcribe_status st = encode(s, m, frames[u], "canary encode_one_to_host", enc[u], t_enc[u], encode_us);
    // A failed encode costs only its own utterance, which keeps the status for its result.
    if (st != TRANSCRIBE_STATUS_OK) {
      status[u] = st;
      active[u] = false;
      continue;
    }
    t_max = std::max(t_max, t_enc[u]);
  }
  auto inactive_results = [&] {
    for (size_t u = 0; u < n; ++u) {
      RunResult r;
      r.status = status[u];
      s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_STATUS_OK;
  };
  // A successful encode gives at least one frame, so 0 means that no utterance got through. The
  // call itself still returns OK and the reasons are in the individual results.
  if (t_max == 0) return inactive_results();

  // With a prompt of 10, the 522 slots needed round up to 1024, and a session limited to 256
  // brings that down to 256. INT32_MAX leaves the rounding uncapped, since decoder_context
  // supplies the real limit.
  const int32_t kv_cap = std::min(smallest_window(w + kMaxNewTokens, INT32_MAX), decoder_context(hp, s.n_ctx, w));
  if (s.cache.buffer != nullptr && s.cache.n_batch == n_utterances && s.cache.T_enc == t_max && s.cache.n_ctx == kv_cap) {
    // A cache of the same shape is kept but zeroed, so nothing of the previous batch remains in
    // it.
    ggml_backend_buffer_clear(s.cache.buffer, 0);
  } else if (!kv_cache_init_batched(s.cache, m.backends.primary, kv_cap, t_max, hp.dec.d_model, hp.dec.n_layers,
                                    cache_type(s.kv_type), n_utterances)) {
    log(TRANSCRIBE_LOG_ERROR,
        "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x %d batch) "
        "— out of memory.",
        kv_cap, t_max, hp.dec.d_model, hp.dec.n_layers, n_utterances);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  const auto decode_start = Clock::now();
  // Utterance u starts at u x stride, and shorter ones are padded with zeros. With 100 and 80
  // frames, t_max is 100 and the second block ends in 20 zero rows, which the cross mask hides.
  // The encoder's output width must equal the decoder's d_model for the blocks to fit.
  const size_t e = static_cast<size_t>(hp.dec.d_model), stride = e * static_cast<size_t>(t_max);
  std::vector<float> packed(stride * n, 0.0f);
  std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(t_max) * n, ggml_fp32_to_fp16(-INFINITY));
  for (size_t u = 0; u < n; ++u) {
    if (active[u]) std::copy(enc[u].begin(), enc[u].end(), packed.begin() + static_cast<ptrdiff_t>(u * stride));
    // An inactive utterance keeps one frame open, because a softmax over a row of nothing but
    // minus infinity yields NaN.
    const int open = active[u] ? std::min(t_max, t_enc[u]) : 1;
    std::fill_n(cross_mask.begin() + static_cast<ptrdiff_t>(u * static_cast<size_t>(t_max)), open,
                ggml_fp32_to_fp16(0.0f));
  }
  if (transcribe_status st = fill_cross_cache(s, m, packed, t_max, n_utterances, "canary run_batch")) return st;
  // The cross mask belongs to the cache and not to a step graph, so one upload serves every step,
  // even after the graph is rebuilt.
  ggml_backend_tensor_set(s.cache.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));

  // Each call frees the graph of the call before, so tensors from an earlier EncDecStepIO must not
  // be used afterwards. Everything is captured by reference, which is fine while the decode below
  // runs within this function.
  const StepBuilder build = [&](int n_kv, EncDecStepIO& io) {
    if (!reset_compute_ctx(s, 16 * kMiB)) return false;
    StepGraph g = build_step_graph_batched(s.compute_ctx, m.tensors, hp, s.cache, n_kv, t_max, n_utterances,
                                           s.flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr || allocate(s, m, g.graph, nullptr) != TRANSCRIBE_STATUS_OK) {
      return false;
    }
    io = EncDecStepIO{g.token_id, g.pos_id, g.kv_idx, g.mask, g.argmax, g.graph};
    return true;
  };
  // A power of two, 64 where the cache allows it and otherwise the largest that fits: a kv_cap of
  // 50 gives 32.
  int window = 64;
  if (kv_cap < window) {
    window = 1;
    while (window * 2 <= kv_cap) window *= 2;
  }
  std::vector<std::vector<int32_t>> outputs;
  std::vector<bool> truncated;
  // run_prompt is not used for a batch: the prompt is handed over here along with the step
  // builder. Inactive utterances keep their place, so outputs[u] still belongs to input u.
  if (transcribe_status st = batched_greedy_decode(s, s.sched, build, prompt.data(), w, window, kMaxNewTokens, kv_cap,
                                                   hp.eos_id, n_utterances, active, outputs, nullptr, &truncated)) {
    return st;
  }
  const int64_t decode_us = micros_since(decode_start);
  // Shared time is split evenly among the active utterances: 300 ms over 3 gives 100 ms each. The
  // minimum of 1 keeps the divisions below valid.
  const int64_t n_active = std::max<int64_t>(1, std::count(active.begin(), active.end(), true));
  for (size_t u = 0; u < n; ++u) {
    // Cleared for every utterance, or the segments of one would carry over into the next. One
    // result is pushed per utterance in input order, inactive ones included, so positions match
    // the caller's arrays.
    s.clear_result();
    if (!active[u]) {
      RunResult r;
      r.status = status[u];
      s.batch_results.push_back(std::move(r));
      continue;
    }
    finish_result(s, decode_start, outputs[u], m, params);
    // Must follow finish_result, which sets decode_us to the time of the whole batch, and precede
    // the snapshot, which is what the caller gets.
    s.frontend_us = frontend_us / n_active;
    s.encode_us = encode_us / n_active;
    s.decode_us = decode_us / n_active;
    s.batch_results.push_back(s.snapshot_result(truncated[u] ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK));
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    log(TRANSCRIBE_LOG_DEBUG,
        "canary run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  "
        "decode=%.1fms (batched)",
        n_utterances, t_max, kv_cap, w, frontend_us / 1000.0, encode_us / 1000.0, static_cast<int>(n_active),
        decode_us / 1000.0);
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::canary
