/*
 * Decodes the short utterances of a call side by side and gathers one result for each input.
 * whisper_run_batch plans the batch, gives each utterance a Route, computes the mels in parallel,
 * encodes window by window, packs the encoder outputs into one cross cache and then calls
 * decode_batch once per temperature tier. BatchDecodeState carries the masks, tokens, logits and
 * attempts between those calls. An utterance keeps its input index as its slot throughout, so idle
 * slots are padded and not removed. Whatever drops out on the way turns serial and is run alone
 * after the batched decode.
 */
#include "whisper/batch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/log.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/env.h"
#include "runtime/threads.h"
#include "whisper/checks.h"
#include "whisper/decode.h"
#include "whisper/decoder.h"
#include "whisper/model.h"
#include "whisper/run.h"
#include "whisper/sampling.h"
#include "whisper/segments.h"

namespace transcribe::whisper {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
// The base of the utterances' generators when the caller gives no seed: batches repeat.
constexpr uint32_t kDefaultSeed = 1463005566u;

// The lock-step decoder's state: one entry per slot of the batched cache.
struct BatchDecodeState {
  WhisperSession* session = nullptr;
  const WhisperModel* model = nullptr;
  // B counts every utterance of the call, also those that are not batched; T_enc is the longest
  // encoder output among the batched ones.
  int B = 0, T_enc = 0;
  int W = 0, cap = 0;  // positions the step graph shows, and the cache's
  DecodeConfig cfg;
  // active marks the slots of the current tier, done those that have stopped within the current
  // attempt.
  std::vector<bool> active, done;
  std::vector<int32_t> next_token;
  std::vector<Attempt> attempts;
  std::vector<int32_t> ts_end;  // the timestamp at each utterance's end of audio
  std::vector<float> no_speech_prob;
  // Every active slot needs at least prompt_len tokens here, since decode_batch indexes them
  // without a check; idle slots stay empty.
  std::vector<std::vector<int32_t>> prompt;
  int prompt_len = 0, start_row = 0;
  // Seeded once before the first tier, so a later tier continues a slot's random sequence and does
  // not repeat it.
  std::vector<std::mt19937> rng;
  std::vector<int32_t> token_ids, pos_ids;
  std::vector<int64_t> rows;
  // Row-major with one row per slot: self_mask has W entries a row, cross_mask T_enc.
  std::vector<ggml_fp16_t> self_mask, cross_mask;
  std::vector<float> logits;  // B rows of V
  StepGraphBatched graph;
  DecodeHooks hooks;
};

// Mask values are added to the attention scores: minus infinity takes a position out of the
// softmax, zero leaves its score as it is.
const ggml_fp16_t kMasked = ggml_fp32_to_fp16(-INFINITY);
const ggml_fp16_t kOpen = ggml_fp32_to_fp16(0.0f);

// The window is part of the graph's shape, so each new W needs a new graph and a new allocation.
// The cached keys and values live in s.kv, outside the graph, and survive the rebuild.
bool rebuild_step_graph_batched(BatchDecodeState& st, int W) {
  WhisperSession& s = *st.session;
  const WhisperModel& m = *st.model;
  if (!ensure_compute_ctx(s, 32 * kMiB)) return false;
  st.graph = build_step_graph_batched(s.compute_ctx, m.tensors, m.hp, s.kv, W, st.T_enc, st.B, s.flash_decoder);
  if (st.graph.graph == nullptr || st.graph.logits_raw == nullptr) return false;
  return allocate_graph(s, st.graph.graph, "alloc_graph failed (batched step)") == TRANSCRIBE_STATUS_OK;
}

// Must run before step_batched for position p. At the cap it returns true without growing, and
// step_batched then refuses the position.
bool grow_window(BatchDecodeState& st, int p) {
  if (p < st.W) return true;
  const int w = grown_window(st.W, p, st.cap);
  if (w == st.W) return true;
  // The window is also the row stride, so the old mask cannot be extended in place. With W 64, p
  // 64 and a cap of 448, each new row has 128 entries: 0 to 63 open, since this attempt has
  // already written them, and the rest masked.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(st.B) * w, kMasked);
  for (int i = 0; i < st.B; ++i) std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(i) * w, p, kOpen);
  st.self_mask = std::move(mask);
  st.W = w;
  return rebuild_step_graph_batched(st, w);
}

// Position k for every utterance, with the tokens already in token_ids; the logits downloaded. The
// masks go up with every step: the allocator may reuse an input's memory once the last node that
// reads it has run.
transcribe_status step_batched(BatchDecodeState& st, int k) {
  // Beyond the window the mask write below would land in the next slot's row.
  if (k >= st.W) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  for (int i = 0; i < st.B; ++i) {
    st.pos_ids[static_cast<size_t>(i)] = k;
    st.rows[static_cast<size_t>(i)] = k;
    // Opened before the compute, so that the new token also attends to itself; earlier positions
    // were opened by their own steps.
    st.self_mask[static_cast<size_t>(i) * st.W + k] = kOpen;
  }
  const StepGraphBatched& g = st.graph;
  ggml_backend_tensor_set(g.token_ids, st.token_ids.data(), 0, ggml_nbytes(g.token_ids));
  ggml_backend_tensor_set(g.pos_ids, st.pos_ids.data(), 0, ggml_nbytes(g.pos_ids));
  ggml_backend_tensor_set(g.kv_idx, st.rows.data(), 0, ggml_nbytes(g.kv_idx));
  ggml_backend_tensor_set(g.self_mask, st.self_mask.data(), 0, ggml_nbytes(g.self_mask));
  ggml_backend_tensor_set(g.cross_mask, st.cross_mask.data(), 0, ggml_nbytes(g.cross_mask));
  if (ggml_backend_sched_graph_compute(st.session->sched, g.graph) != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "whisper run_batch: step compute failed (k=%d)", k);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  ggml_backend_tensor_get(g.logits_raw, st.logits.data(), 0, st.logits.size() * sizeof(float));
  return TRANSCRIBE_STATUS_OK;
}

// Utterance i's next token from its row of the last step's logits, its log-probability added.
int32_t choose(BatchDecodeState& st, int i, bool first, float T) {
  // Slot i's row starts at V times i: with V 1000, slot 2 reads 2000 to 2999. The row is copied,
  // so st.logits keeps the values as downloaded.
  const auto V = static_cast<size_t>(st.cfg.vocab);
  const auto row = st.logits.begin() + static_cast<std::ptrdiff_t>(V * static_cast<size_t>(i));
  std::vector<float> logits(row, row + static_cast<std::ptrdiff_t>(V));
  Attempt& a = st.attempts[static_cast<size_t>(i)];
  double lp = 0.0;
  const int32_t id = choose_token(logits, st.cfg, a.tokens, first, T, st.rng[static_cast<size_t>(i)], st.hooks, lp);
  a.logprob_sum += lp;
  // The end-of-text token is counted too when it is the one chosen, so the average log-probability
  // covers the decision to stop.
  a.logprob_count += 1;
  return id;
}

// One attempt for every active utterance at temperature T, each decoded as the single run decodes
// its window: the forced prompt, then up to max_steps tokens, an utterance ending at the end of
// text, a timestamp at or past the end of its audio, or the last position. 0, 4 or 13.
transcribe_status decode_batch(BatchDecodeState& st, bool skip_no_speech, float T) {
  const DecodeConfig& cfg = st.cfg;
  const int B = st.B, V = cfg.vocab;
  // The cache is not cleared between tiers. Masking everything hides the rows of the previous
  // attempt until step_batched reopens each position in the step that rewrites it.
  std::fill(st.self_mask.begin(), st.self_mask.end(), kMasked);
  for (int i = 0; i < B; ++i) {
    const auto u = static_cast<size_t>(i);
    // Only active slots lose their attempt; a slot that finished in an earlier tier keeps the
    // tokens it was accepted with.
    if (st.active[u]) st.attempts[u] = Attempt{};
    st.next_token[u] = cfg.eot;
    st.done[u] = !st.active[u];
  }
  // The graph takes one token per slot, so the prompt is fed position by position; the logits of
  // its last step feed the first choice below.
  for (int j = 0; j < st.prompt_len; ++j) {
    if (abort_requested(*st.session)) return TRANSCRIBE_STATUS_ABORTED;
    if (!grow_window(st, j)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    for (int i = 0; i < B; ++i) {
      const auto u = static_cast<size_t>(i);
      st.token_ids[u] = st.active[u] ? st.prompt[u][static_cast<size_t>(j)] : cfg.eot;
    }
    if (transcribe_status s = step_batched(st, j)) return s;
    // The prompt's logits do not depend on the temperature, so the first tier's value holds for
    // the later ones. It must be read at this very step, because the next one overwrites the
    // logits.
    if (!skip_no_speech && j == st.start_row) {
      for (int i = 0; i < B; ++i) {
        if (!st.active[static_cast<size_t>(i)]) continue;
        st.no_speech_prob[static_cast<size_t>(i)] =
            no_speech_probability(st.logits.data() + static_cast<size_t>(i) * V, V, cfg.no_timestamps_token_id);
      }
    }
  }
  for (int i = 0; i < B; ++i) {
    if (st.active[static_cast<size_t>(i)]) st.next_token[static_cast<size_t>(i)] = choose(st, i, true, T);
  }
  // The cache position the next token goes to, shared by all slots because they move in lock step.
  int n_past = st.prompt_len;
  // Each pass first settles the tokens chosen last, then feeds those of the slots still running
  // and chooses again.
  for (int step = 0; step < cfg.max_steps; ++step) {
    bool any = false;
    for (int i = 0; i < B; ++i) {
      const auto u = static_cast<size_t>(i);
      if (st.done[u]) continue;
      const int32_t current = st.next_token[u];
      Attempt& a = st.attempts[u];
      // Taken as finished until the token has passed every check below; each continue therefore
      // ends this utterance.
      st.done[u] = true;
      // End of text is recorded as a flag and not stored among the tokens.
      if (current == cfg.eot) {
        a.ended_with_eot = true;
        continue;
      }
      append_token(a.tokens, a.text_tokens, cfg.ts_begin, V, current);
      // The closing timestamp has already been appended, so it stays in the result, but it is not
      // fed back.
      if (cfg.want_ts && st.ts_end[u] >= 0 && current >= st.ts_end[u] && current < V) continue;
      // No position is left to feed this token to; it is kept as the last one.
      if (n_past >= cfg.n_text_ctx || n_past >= st.cap) continue;
      st.done[u] = false;
      any = true;
    }
    if (!any) break;
    if (abort_requested(*st.session)) return TRANSCRIBE_STATUS_ABORTED;
    if (!grow_window(st, n_past)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    for (int i = 0; i < B; ++i) {
      const auto u = static_cast<size_t>(i);
      // Finished slots are fed end of text just to keep the batch's shape; their logits are not
      // looked at again in this attempt.
      st.token_ids[u] = st.done[u] ? cfg.eot : st.next_token[u];
    }
    if (transcribe_status s = step_batched(st, n_past)) return s;
    ++n_past;
    for (int i = 0; i < B; ++i) {
      if (!st.done[static_cast<size_t>(i)]) st.next_token[static_cast<size_t>(i)] = choose(st, i, false, T);
    }
  }
  for (int i = 0; i < B; ++i) {
    if (!st.active[static_cast<size_t>(i)]) continue;
    Attempt& a = st.attempts[static_cast<size_t>(i)];
    a.avg_logprob = average_logprob(a.logprob_sum, a.logprob_count);
    // The ratio is measured with the end-of-text token included, on a copy, so that a.tokens stays
    // without it.
    std::vector<int32_t> measured = a.tokens;
    if (a.ended_with_eot) measured.push_back(cfg.eot);
    a.compression_ratio = compression_ratio(measured, V);
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status run_batch_serial(WhisperSession& s, const float* const* samples, const int* n_samples, int n,
                                   const transcribe_run_params& params) {
  return run_one_by_one(s, samples, n_samples, n, [&](const float* x, int count) { return run(&s, x, count, params); });
}

// A batched utterance may still turn serial at any later stage, never the other way round. An
// invalid one is neither decoded nor run.
enum class Route : uint8_t { invalid, serial, batched };

// Per utterance of a batch.
struct Item {
  Route route = Route::invalid;
  std::vector<float> mel, encoded;
  int T_enc = 0;
  int frames = 0;           // mel frames that hold its audio
  int64_t audio_end_ms = 0;
  std::string language;     // detected
  std::vector<int32_t> prompt;
};

}  // namespace

// A prompt of 4 needs 260 positions, so 256 doubles to 512; with n_text_ctx 448 the result is 448.
// The limit wins even when fewer than 256 positions then follow the prompt.
int batch_kv_cap(int prompt_len, int n_text_ctx) {
  int cap = 256;
  while (cap < prompt_len + 256) cap *= 2;
  return std::min(cap, n_text_ctx);
}

// A cap of 40 gives 32, because 64 would pass it; a cap below 1 still gives 1.
int batch_first_window(int cap) {
  if (cap >= 64) return 64;
  int w = 1;
  while (w * 2 <= cap) w *= 2;
  return w;
}

// From 64, position 64 gives 128. From 256 with a cap of 448, position 256 doubles to 512 and is
// cut to 448. A result equal to the window it was given means there is no more room.
int grown_window(int window, int p, int cap) {
  if (p < window) return window;
  // Doubling from zero would never end.
  int w = std::max(window, 1);
  while (w <= p && w < cap) w *= 2;
  return std::min(w, cap);
}

transcribe_status whisper_run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                                    int n, const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  const auto* mp = static_cast<const WhisperModel*>(session->model);
  if (mp == nullptr || mp->backends.backends.empty() || !mp->frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (transcribe_status c = validate_run_params(session, params)) return c;
  auto& s = *static_cast<WhisperSession*>(session);
  const WhisperModel& m = *mp;
  const WhisperHParams& hp = m.hp;
  dump_init();

  // Every batched utterance is one window without history, so conditioning on earlier text changes
  // nothing and needs no marker; asking for it in a form the run refuses is left to the runs.
  transcribe_whisper_run_ext ext;
  // Works on a local copy, so the caller's extension stays unchanged and the serial runs still see
  // the original through params.
  transcribe_whisper_run_ext_init(&ext);
  if (params.ext != nullptr) std::memcpy(&ext, params.ext, sizeof ext);
  // Has to be worked out before the next two assignments overwrite the fields it reads.
  const bool refused_form =
      ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens;
  ext.condition_on_prev_tokens = 0;
  ext.prompt_condition = TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT;
  transcribe_run_params planned = params;
  planned.ext = &ext;
  RunPlan plan;
  const int n_text_ctx = hp.max_target_positions;
  // plan_run comes last, so it is tried only when all else allows a batch. If it fails, the
  // utterances go to the serial runs, which are given the caller's own parameters.
  bool batchable = n > 1 && (s.gpu_paths || gpu_backend_kind(m.backends.primary_kind)) && s.flash_decoder &&
                   !dump_enabled() && !refused_form && plan_run(m, &planned, false, plan) == TRANSCRIBE_STATUS_OK;
  int start_row = 0;
  // Gives the prompt length that sizes the cache. The language token may still be negative here,
  // in which case each utterance gets its own prompt after detection.
  const std::vector<int32_t> common =
      batchable ? window_prompt(plan, hp, {}, false, true, plan.language_token, start_row) : std::vector<int32_t>{};
  // The prompt must leave at least one position to decode into, and detection needs language
  // tokens to choose from.
  if (batchable && (static_cast<int>(common.size()) >= n_text_ctx ||
                    (plan.multilingual && plan.language_token < 0 && m.lang_token_ids.empty()))) {
    batchable = false;
  }
  if (!batchable) return run_batch_serial(s, samples, n_samples, n, params);

  const int V = hp.vocab_size, D = hp.dec_d_model;
  const int n_window_samples = hp.fe_n_samples < 1 ? 480000 : hp.fe_n_samples;
  const int nb_max_frames = hp.fe_nb_max_frames < 1 ? 3000 : hp.fe_nb_max_frames;
  const int hop = std::max(1, hp.fe_hop_length);
  std::vector<Item> items(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Item& it = items[static_cast<size_t>(i)];
    // The route stays invalid, and the result keeps the invalid-argument status set below.
    if (samples[i] == nullptr || n_samples[i] < 1) continue;
    // Samples that are not numbers are the single run's to refuse.
    const bool finite = std::all_of(samples[i], samples[i] + n_samples[i], [](float x) { return std::isfinite(x); });
    it.route = n_samples[i] <= n_window_samples && finite ? Route::batched : Route::serial;
    // Rounded up, so a partial hop counts as a frame: 16100 samples at a hop of 160 give 101
    // frames. The sum is taken in 64 bits so that a long input cannot overflow it.
    it.frames = std::min(nb_max_frames, static_cast<int>((static_cast<int64_t>(n_samples[i]) + hop - 1) / hop));
    it.audio_end_ms = static_cast<int64_t>(n_samples[i]) * 1000 / std::max(1, hp.fe_sample_rate);
  }

  const auto mel_start = std::chrono::steady_clock::now();
  const int threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  parallel_for(n, threads, [&](int i) {
    Item& it = items[static_cast<size_t>(i)];
    if (it.route != Route::batched) return true;
    int n_mels = 0, n_frames = 0;
    // Each worker touches only its own item. The frame count must match because the encoder loop
    // below passes nb_max_frames for every mel.
    if (compute_mel(m, samples[i], n_samples[i], 1, it.mel, n_mels, n_frames) != TRANSCRIBE_STATUS_OK ||
        n_frames != nb_max_frames) {
      it.route = Route::serial;
    }
    return true;
  });
  const int64_t mel_us = micros_since(mel_start);

  int64_t enc_us = 0;
  int T_max = 0;
  for (int i = 0; i < n; ++i) {
    Item& it = items[static_cast<size_t>(i)];
    if (it.route != Route::batched) continue;
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    const auto enc_start = std::chrono::steady_clock::now();
    // A window that fails to encode costs only this utterance its place in the batch; the others
    // go on.
    if (encode_window(s, m, it.mel.data(), hp.num_mel_bins, nb_max_frames, false, it.T_enc) != TRANSCRIBE_STATUS_OK ||
        it.T_enc <= 0) {
      it.route = Route::serial;
      continue;
    }
    // The session holds a single encoder output, which the next window replaces, so this one is
    // copied to the host first.
    it.encoded.resize(static_cast<size_t>(D) * it.T_enc);
    ggml_backend_tensor_get(s.enc_out.tensor, it.encoded.data(), 0, it.encoded.size() * sizeof(float));
    enc_us += micros_since(enc_start);
    int32_t language_token = plan.language_token;
    // Runs only when the plan names no language. A failed detection ends the whole batch, while
    // one that finds no language sends just this utterance to the serial run.
    if (plan.multilingual && language_token < 0) {
      int index = -1;
      if (detect_language(s, m, it.T_enc, index) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      if (index >= 0) {
        language_token = m.lang_token_ids[static_cast<size_t>(index)];
        it.language = m.lang_codes[static_cast<size_t>(index)];
      }
      if (language_token < 0) {
        it.route = Route::serial;
        continue;
      }
    }
    it.prompt = window_prompt(plan, hp, {}, false, true, language_token, start_row);
    T_max = std::max(T_max, it.T_enc);
  }
  const int batched = static_cast<int>(
      std::count_if(items.begin(), items.end(), [](const Item& it) { return it.route == Route::batched; }));

  std::vector<RunResult> results(static_cast<size_t>(n));
  // Stands for invalid inputs; batched and serial utterances overwrite it.
  for (RunResult& r : results) r.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const int prompt_len = static_cast<int>(common.size());
  const int cap = batch_kv_cap(prompt_len, n_text_ctx);
  const int first_window = batch_first_window(cap);
  int64_t dec_us = 0;
  if (batched > 0 && T_max > 0) {
    const auto dec_start = std::chrono::steady_clock::now();
    WhisperKvCache& kv = s.kv;
    // A cache of the same shape is cleared and reused to spare a new allocation. Its batch size is
    // n and not the batched count, because idle slots hold a place too.
    if (kv.buffer != nullptr && kv.n_batch == n && kv.n_cross == T_max && kv.n_ctx == cap) {
      ggml_backend_buffer_clear(kv.buffer, 0);
      kv.n_past = kv.n_past_copy = 0;
      kv.cross_filled = false;
    } else {
      kv_cache_free(kv);
      if (!kv_cache_init_batched(kv, m.backend, cap, T_max, D, hp.dec_n_layers, n, choose_kv_type(s))) {
        log(TRANSCRIBE_LOG_ERROR, "whisper run_batch: kv_cache_init_batched failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
      }
    }

    if (!ensure_compute_ctx(s, 16 * kMiB)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    CrossKvGraph cross = build_cross_kv_graph_batched(s.compute_ctx, m.tensors, hp, kv, T_max, n);
    if (cross.graph == nullptr ||
        allocate_graph(s, cross.graph, "alloc_graph failed (batched cross_kv)") != TRANSCRIBE_STATUS_OK) {
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t slot = static_cast<size_t>(D) * T_max;
    // Slot u starts at D times T_max times u: with D 384 and T_max 1500, slot 2 starts at 1152000.
    // Idle slots and the tail of shorter outputs stay zero.
    std::vector<float> packed(slot * static_cast<size_t>(n), 0.0f);
    BatchDecodeState st;
    st.session = &s;
    st.model = &m;
    st.B = n;
    st.T_enc = T_max;
    st.cap = cap;
    st.W = first_window;
    st.cfg = plan.cfg;
    st.prompt_len = prompt_len;
    st.start_row = start_row;
    st.active.assign(static_cast<size_t>(n), false);
    st.done.assign(static_cast<size_t>(n), true);
    st.next_token.assign(static_cast<size_t>(n), plan.eot);
    st.attempts.assign(static_cast<size_t>(n), Attempt{});
    st.ts_end.assign(static_cast<size_t>(n), -1);
    st.no_speech_prob.assign(static_cast<size_t>(n), 0.0f);
    st.prompt.assign(static_cast<size_t>(n), {});
    st.rng.resize(static_cast<size_t>(n));
    st.token_ids.assign(static_cast<size_t>(n), plan.eot);
    st.pos_ids.assign(static_cast<size_t>(n), 0);
    st.rows.assign(static_cast<size_t>(n), 0);
    st.self_mask.assign(static_cast<size_t>(n) * first_window, kMasked);
    st.cross_mask.assign(slot / static_cast<size_t>(D) * static_cast<size_t>(n), kMasked);
    st.logits.assign(static_cast<size_t>(V) * static_cast<size_t>(n), 0.0f);
    st.hooks.perf = &s.perf;
    st.hooks.scratch = &s.sampling_scratch;
    // A seed of 0 counts as none given.
    const uint32_t base_seed = plan.ext.seed != 0 ? plan.ext.seed : kDefaultSeed;
    for (int i = 0; i < n; ++i) {
      const auto u = static_cast<size_t>(i);
      const Item& it = items[u];
      // Each slot has its own generator, so what one utterance draws does not shift the random
      // numbers of another.
      st.rng[u].seed(base_seed + static_cast<uint32_t>(i));
      const bool in = it.route == Route::batched;
      // An idle slot keeps one open position, because a softmax over nothing but minus infinity
      // gives NaN.
      const int open = in ? std::min(it.T_enc, T_max) : 1;
      std::fill_n(st.cross_mask.begin() + static_cast<std::ptrdiff_t>(u * static_cast<size_t>(T_max)), open, kOpen);
      if (!in) continue;
      std::copy(it.encoded.begin(), it.encoded.end(), packed.begin() + static_cast<std::ptrdiff_t>(slot * u));
      st.active[u] = true;
      st.prompt[u] = it.prompt;
      // One timestamp token spans two mel frames, rounded up: 101 frames end at ts_begin + 51, 100
      // frames at ts_begin + 50.
      st.ts_end[u] = plan.ts_begin + (it.frames + 1) / 2;
    }
    // The cross keys and values are computed once and serve every tier, since the encoder outputs
    // do not change with the temperature.
    ggml_backend_tensor_set(cross.encoder_out, packed.data(), 0, packed.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(s.sched, cross.graph) != GGML_STATUS_SUCCESS) {
      log(TRANSCRIBE_LOG_ERROR, "whisper run_batch: cross_kv compute failed");
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    kv.cross_filled = true;
    // Only after the cross graph has run, because both graphs are built in the session's one
    // compute context.
    if (!rebuild_step_graph_batched(st, first_window)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    // Temperature tiers, as the single run's attempts: an utterance is done once an attempt is
    // accepted or judged silent; after the last tier it keeps its last attempt.
    std::vector<bool> finished(static_cast<size_t>(n), false), silent(static_cast<size_t>(n), false);
    // Remembers who was batched at all, as st.active is narrowed with every tier.
    std::vector<bool> batched_slot = st.active;
    for (size_t tier = 0; tier < plan.temperatures.size(); ++tier) {
      for (size_t u = 0; u < static_cast<size_t>(n); ++u) st.active[u] = batched_slot[u] && !finished[u];
      if (std::none_of(st.active.begin(), st.active.end(), [](bool a) { return a; })) break;
      if (transcribe_status ds = decode_batch(st, tier > 0, plan.temperatures[tier])) return ds;
      for (size_t u = 0; u < static_cast<size_t>(n); ++u) {
        if (!st.active[u]) continue;
        const Attempt& a = st.attempts[u];
        // Silence is tested first, so it is not retried at higher temperatures. With thresholds of
        // -1.0 for the log-probability, 0.6 for no speech and 2.4 for compression, an average of
        // -1.3 with no speech at 0.8 is silent and at 0.2 is retried; -0.5 with a ratio of 1.8 is
        // accepted.
        if (a.avg_logprob < st.cfg.logprob_threshold && st.no_speech_prob[u] > st.cfg.no_speech_threshold) {
          finished[u] = silent[u] = true;
        } else if (a.avg_logprob >= st.cfg.logprob_threshold &&
                   a.compression_ratio <= st.cfg.compression_ratio_threshold) {
          finished[u] = true;
        }
      }
    }
    dec_us = micros_since(dec_start);

    const int64_t k = batched;
    // A named empty vector lets the choices below bind a reference without copying the tokens.
    static const std::vector<int32_t> kNone;
    for (size_t u = 0; u < static_cast<size_t>(n); ++u) {
      if (!batched_slot[u]) continue;
      Item& it = items[u];
      const Attempt& a = st.attempts[u];
      const std::vector<int32_t>& tokens = silent[u] ? kNone : a.tokens;
      SegmentSplit split = split_segments(tokens, m.tok, 0, it.frames, plan.want_ts, plan.ts_begin, V);
      // Timestamps that end before the audio does leave the rest of it to a second window, which
      // only the single run decodes.
      if (!silent[u] && split.advance > 0 && split.advance < it.frames) {
        it.route = Route::serial;
        continue;
      }
      // The session's result fields serve as a workspace: cleared, filled for this utterance and
      // captured by the snapshot before the next one.
      s.clear_result();
      for (SegmentEntry& seg : split.segments) {
        // Timestamps can point past the last sample, so both ends are held to the audio's length.
        seg.t0_ms = std::min(seg.t0_ms, it.audio_end_ms);
        seg.t1_ms = std::min(seg.t1_ms, it.audio_end_ms);
        s.segments.push_back(std::move(seg));
      }
      assemble_result(s, m.tok, plan.want_ts, plan.ts_begin, V, tokens, silent[u] ? kNone : a.text_tokens);
      s.detected_language = it.language;
      // The batch's times are shared out evenly, so each utterance reports the mean and not its
      // own cost.
      s.frontend_us = mel_us / k;
      s.encode_us = enc_us / k;
      s.decode_us = dec_us / k;
      results[u] = s.snapshot_result(TRANSCRIBE_STATUS_OK);
    }
  }

  int serial = 0;
  for (int i = 0; i < n; ++i) {
    if (items[static_cast<size_t>(i)].route != Route::serial) continue;
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    ++serial;
    s.clear_result();
    const transcribe_status status = run(&s, samples[i], n_samples[i], params);
    // A failed run is stored as this utterance's status and does not stop the others.
    results[static_cast<size_t>(i)] = s.snapshot_result(status);
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    // An utterance sent back after the batched decode counts under both batched and serial, so the
    // two may add up to more than n.
    log(TRANSCRIBE_LOG_DEBUG,
        "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
        "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
        n, batched, serial, static_cast<int>(plan.temperatures.size()), plan.want_ts ? 1 : 0, T_max,
        first_window, cap, prompt_len, static_cast<double>(mel_us) / 1000.0, static_cast<double>(enc_us) / 1000.0,
        batched, static_cast<double>(dec_us) / 1000.0);
  }
  // Added only now, so an abort or device failure in the batched path returns before any of its
  // results is handed over.
  for (RunResult& r : results) s.batch_results.push_back(std::move(r));
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
