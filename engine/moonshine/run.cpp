/*
 * Turns audio samples into text: the encoder runs over them, its output fills the cross-attention
 * part of the key/value cache, and a greedy decoder feeds its last token back until end-of-stream
 * or the position cap. run does this for one utterance; run_batch either repeats run or encodes
 * one by one and decodes together. The graphs share the session's compute context, so starting one
 * frees the one before, and its outputs must be copied out first. The cross part must be filled
 * before the first decoder step, and cache.n_past says how many positions are decoded.
 */
#include "moonshine/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/env.h"
#include "runtime/threads.h"

namespace transcribe::moonshine {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr int kSchedulerNodes = 16384;
constexpr int kDefaultPositions = 512;

using Clock = std::chrono::steady_clock;

// Blocks until the graph is done, so outputs can be read as soon as it returns true.
bool computed(MoonshineSession& s, ggml_cgraph* graph) {
  return ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
}

// Belongs between building a graph and setting its inputs, since the input tensors have no memory
// until the scheduler has allocated the graph.
transcribe_status allocate(MoonshineSession& s, const MoonshineModel& m, ggml_cgraph* graph, const char* message) {
  return sched_alloc_graph(s, m.weights.backends, graph, kSchedulerNodes, "moonshine run", message);
}

// 1 F16 for kv_type 2, else 0 F32.
int cache_type(const MoonshineSession& s) { return s.kv_type == 2 ? 1 : 0; }

// The per-token graphs on the CPU and accelerators (and while dumping); the cached step graph and
// the batched decoder elsewhere.
bool per_token(const MoonshineSession& s, const MoonshineModel& m) {
  // Dumping wins over gpu_paths, because of the decoders here only decode_token writes dumps.
  return (!s.gpu_paths && !gpu_backend_kind(m.weights.backends.primary_kind)) || dump_enabled();
}

// The smallest of 64, 128, 256, ... that holds n.
int window_for(int n) {
  // 64 or less gives 64, 65 gives 128 and 194 gives 256. check keeps the position count at 65536
  // or below, so the doubling cannot overflow for it.
  int w = 64;
  while (w < n) w *= 2;
  return w;
}

// The decoded tokens into the session's result: the text without its one leading space, as the
// single segment. `always`: also for no tokens (an empty text and segment).
void set_text(MoonshineSession& s, const MoonshineModel& m, const std::vector<int32_t>& ids, bool always) {
  // A single run passes false, so that no tokens leave the result as clear_result made it; a batch
  // passes true and reports an empty text as a valid result.
  if (ids.empty() && !always) return;
  std::string text = m.vocab.decode(ids.data(), static_cast<int>(ids.size()));
  // Copied before the space is cut, so raw_text keeps it. Just one is removed: two leading spaces
  // leave one.
  s.raw_text = text;
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  SegmentEntry seg;
  seg.text = text;
  s.segments.push_back(std::move(seg));
  s.text = std::move(text);
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.result_valid = true;
}

// The encoder over the samples into `out` (T_enc rows of D); `compute_us` gets its compute time.
// The batch's failures are its own messages (and leave compute failures unlogged).
transcribe_status encode(MoonshineSession& s, const MoonshineModel& m, const float* samples, int n_samples, bool batch,
                         std::vector<float>& out, int& t_enc, int64_t& compute_us) {
  if (!reset_compute_context(s, 8 * kMiB)) {
    log(TRANSCRIBE_LOG_ERROR, batch ? "moonshine encode: compute context allocation failed \xE2\x80\x94 out of memory."
                                    : "moonshine run: compute context allocation failed (encoder) \xE2\x80\x94 out of "
                                      "memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  EncoderGraph g = build_encoder_graph(s.compute_ctx, m.tensors, m.hparams, n_samples, s.flash_encoder);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph,
                         batch ? "moonshine encode: encoder graph allocation failed \xE2\x80\x94 out of memory."
                               : "moonshine run: encoder graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  ggml_backend_tensor_set(g.audio_in, samples, 0, ggml_nbytes(g.audio_in));
  std::vector<int32_t> positions(static_cast<size_t>(g.t_enc));
  for (int i = 0; i < g.t_enc; ++i) positions[static_cast<size_t>(i)] = i;
  set_tensor(g.pos_ids, positions.data());
  set_backend_n_threads(s.sched, s.n_threads);
  // Times only the compute, without building and allocation. The batch sums this value; a single
  // run measures its encode time itself.
  const auto start = Clock::now();
  if (!computed(s, g.graph)) {
    if (!batch) log(TRANSCRIBE_LOG_ERROR, "moonshine run: encoder compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  compute_us = micros_since(start);
  const struct {
    const char* name;
    ggml_tensor* t;
    const char* stage;
  } dumps[] = {{"enc.audio.in", g.audio_in, "encoder.audio.in"},
               {"enc.conv1.out", g.conv1_out, "encoder.conv1"},
               {"enc.groupnorm.out", g.groupnorm_out, "encoder.groupnorm"},
               {"enc.conv2.out", g.conv2_out, "encoder.conv2"},
               {"enc.conv3.out", g.conv3_out, "encoder.conv3"}};
  for (const auto& d : dumps) dump_tensor(d.name, d.t, d.stage);
  char name[64], stage[64];
  for (size_t i = 0; i < g.block_outputs.size(); ++i) {
    std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
    std::snprintf(stage, sizeof stage, "encoder.block%zu.out", i);
    dump_tensor(name, g.block_outputs[i], stage);
  }
  dump_tensor("enc.final", g.final_out, "encoder.final");
  // Copies the output to host memory, as the next graph frees this one: 40 frames of width 288
  // make 11520 floats. out and t_enc change only on success.
  out.resize(static_cast<size_t>(ggml_nelements(g.final_out)));
  ggml_backend_tensor_get(g.final_out, out.data(), 0, out.size() * sizeof(float));
  t_enc = g.t_enc;
  return TRANSCRIBE_STATUS_OK;
}

// Needs s.enc_out and s.t_enc from encode and a cache made for that many frames. The decoder steps
// then read the result from the cache, so this work is done once per utterance, not once per
// token. cross_ready is set only after the compute has succeeded.
transcribe_status fill_cross(MoonshineSession& s, const MoonshineModel& m) {
  if (!reset_compute_context(s, 4 * kMiB)) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine run: compute context allocation failed (cross_kv) \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  CrossKvGraph g = build_cross_kv_graph(s.compute_ctx, m.tensors, m.hparams, s.cache, s.t_enc);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph, "moonshine run: cross_kv graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  set_tensor(g.encoder_out, s.enc_out.data());
  if (!computed(s, g.graph)) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine run: cross_kv compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  s.cache.cross_ready = true;
  return TRANSCRIBE_STATUS_OK;
}

// The tokens after the first from the cached step graph, built and allocated once; the loop ends at
// the end-of-stream token, the position cap or the graph's window.
transcribe_status decode_steps(MoonshineSession& s, const MoonshineModel& m, int cap, std::vector<int32_t>& tokens,
                               int32_t& last) {
  const int32_t eos = m.hparams.eos_token_id;
  // With 194 positions the window would be 256, but the mask cannot cover more rows than the cache
  // has, so 194 remain.
  const int max_n_kv = std::min(window_for(cap), s.cache.n_ctx);
  if (!reset_compute_context(s, 8 * kMiB)) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine run: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  StepGraph g = build_step_graph(s.compute_ctx, m.tensors, m.hparams, s.cache, max_n_kv, s.t_enc, s.flash_decoder);
  if (g.graph == nullptr || g.token_id == nullptr || g.argmax == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine run: build_step_graph failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (auto st = allocate(s, m, g.graph, "moonshine run: step graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // decode_token has already stored the start token's row, so this begins at 1.
  int n_past = s.cache.n_past;
  // Closed rows hold -inf, open ones 0. run_single reuses a cache without clearing it, so rows
  // past n_past can hold keys and values of an earlier utterance, and the mask keeps them out.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  for (int i = 0; i < n_past && i < max_n_kv; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  // With a cap of 4 and n_past at 1, at most three steps run, which makes at most four tokens with
  // the first one.
  while (last != eos && n_past < cap) {
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (n_past >= max_n_kv) {
      log(TRANSCRIBE_LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", max_n_kv, n_past);
      break;
    }
    // The same number goes in twice, as the 32-bit position and as the 64-bit cache row;
    // set_tensor is given only an address, so the widths must match the tensors.
    const int64_t row = n_past;
    set_tensor(g.token_id, &last);
    set_tensor(g.pos_id, &n_past);
    set_tensor(g.kv_idx, &row);
    // Opened before the compute so that the token attends to its own row as well. Earlier rows
    // stay open.
    mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
    set_tensor(g.mask, mask.data());
    if (!computed(s, g.graph)) {
      log(TRANSCRIBE_LOG_ERROR, "moonshine run: step compute failed (n_past=%d)", n_past);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    n_past += 1;
    s.cache.n_past = s.cache.n_past_copy = n_past;
    ggml_backend_tensor_get(g.argmax, &last, 0, sizeof last);
    if (last != eos) tokens.push_back(last);
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status run_single(MoonshineSession& s, const MoonshineModel& m, const float* samples, int n_samples) {
  const MoonshineHParams& hp = m.hparams;
  // Tested before clear_result, so an abort here leaves the previous result in place.
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  dump_init();
  s.clear_result();
  s.frontend_us = s.encode_us = s.decode_us = 0;
  s.truncated = false;
  const auto t0 = Clock::now();
  int64_t compute_us = 0;
  if (auto st = encode(s, m, samples, n_samples, false, s.enc_out, s.t_enc, compute_us)) return st;

  MoonshineKvCache& c = s.cache;
  const int n_ctx = hp.max_position_embeddings < 1 ? kDefaultPositions : hp.max_position_embeddings;
  // Reuse needs the same frame count and context size and a batch of one, as these fix the tensor
  // shapes. Only the counters are reset: fill_cross rewrites the cross part, and the self rows are
  // written again from position 0.
  if (c.buffer != nullptr && c.n_batch == 1 && c.n_cross == s.t_enc && c.n_ctx == n_ctx) {
    c.n_past = c.n_past_copy = 0;
    c.cross_ready = false;
  } else {
    kv_cache_free(c);
    if (!kv_cache_init(c, m.backend, n_ctx, s.t_enc, hp.dec_d_model, hp.dec_n_layers, cache_type(s))) {
      log(TRANSCRIBE_LOG_ERROR, "moonshine run: KV cache allocation failed \xE2\x80\x94 out of memory.");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }
  if (auto st = fill_cross(s, m)) return st;
  s.encode_us = micros_since(t0);

  const auto t1 = Clock::now();
  const int32_t eos = hp.eos_token_id;
  const int cap = hp.max_position_embeddings;
  std::vector<int32_t> tokens;
  int32_t last = 0;
  // The start token at position 0 yields the first real token, whichever decoder follows, and
  // leaves n_past at 1.
  if (auto st = decode_token(s, m, 0, hp.decoder_start_token_id, true, nullptr, last)) return st;
  if (last != eos) tokens.push_back(last);
  if (per_token(s, m)) {
    while (last != eos && c.n_past < cap) {
      if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
      const int n_past = c.n_past;
      // last is both input and output here; that works because decode_token takes the token by
      // value.
      if (auto st = decode_token(s, m, n_past, last, false, n_past == 20 ? "dec.logits_raw.gen20" : nullptr, last)) {
        return st;
      }
      if (last != eos) tokens.push_back(last);
    }
  } else if (auto st = decode_steps(s, m, cap, tokens, last)) {
    return st;
  }
  // Aborts and errors have returned by now, so a last token other than end-of-stream means the
  // decoder ran out of positions. The text is still kept, and the status reports the cut.
  if (last != eos) {
    s.truncated = true;
    log(TRANSCRIBE_LOG_WARN,
        "moonshine run: output truncated at %d tokens \xE2\x80\x94 decode reached the position cap (%d) before "
        "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
        "transcribe_capabilities.max_audio_ms.",
        static_cast<int>(tokens.size()), cap);
  }
  s.decode_us = micros_since(t1);
  set_text(s, m, tokens, false);
  return s.truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

// One utterance of a batch: its encoder output once encoded.
struct Utterance {
  bool usable = false;
  std::vector<float> encoded;
  int t_enc = 0;
};

// Input i keeps slot i in the arrays below, usable or not, so that a call returning OK adds
// exactly one entry per input to batch_results, in input order. An unusable input costs a slot but
// does not fail the batch.
transcribe_status run_batched(MoonshineSession& s, const MoonshineModel& m, const float* const* samples,
                              const int* n_samples, int n) {
  const MoonshineHParams& hp = m.hparams;
  std::vector<Utterance> u(static_cast<size_t>(n));
  int64_t enc_us = 0;
  int t_max = 0;
  for (int i = 0; i < n; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    Utterance& x = u[static_cast<size_t>(i)];
    if (samples[i] == nullptr || n_samples[i] < 1) continue;
    int64_t us = 0;
    // A failed encode only marks this utterance; us stays 0 then, so enc_us sums the successful
    // ones.
    x.usable = encode(s, m, samples[i], n_samples[i], true, x.encoded, x.t_enc, us) == TRANSCRIBE_STATUS_OK;
    enc_us += us;
    if (x.usable) t_max = std::max(t_max, x.t_enc);
  }
  if (t_max < 1) {
    for (int i = 0; i < n; ++i) {
      RunResult r;
      r.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_STATUS_OK;
  }

  const auto start = Clock::now();
  const int D = hp.dec_d_model, cap = hp.max_position_embeddings, n_ctx = window_for(cap);
  MoonshineKvCache& c = s.cache;
  if (c.buffer != nullptr && c.n_batch == n && c.n_cross == t_max && c.n_ctx == n_ctx) {
    // Has to come before the cross graph runs, or it would wipe what that graph writes.
    ggml_backend_buffer_clear(c.buffer, 0);
    c.n_past = c.n_past_copy = 0;
    c.cross_ready = false;
  } else {
    kv_cache_free(c);
    if (!kv_cache_init_batched(c, m.backend, n_ctx, t_max, D, hp.dec_n_layers, n, cache_type(s))) {
      log(TRANSCRIBE_LOG_ERROR, "moonshine run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }

  if (!reset_compute_context(s, 8 * kMiB)) {
    log(TRANSCRIBE_LOG_ERROR,
        "moonshine run_batch: compute context allocation failed (cross_kv) \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  CrossKvGraph cg = build_cross_kv_graph_batched(s.compute_ctx, m.tensors, hp, c, t_max, n);
  if (cg.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = sched_alloc_graph(s, m.weights.backends, cg.graph, kSchedulerNodes, "moonshine run_batch",
                                  "moonshine run_batch: cross_kv graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // With t_max 40 and D 288 a slot has 11520 floats, so utterance 2 starts at 23040. A shorter
  // output fills the front of its slot and leaves zeros behind it.
  const size_t slot = static_cast<size_t>(t_max) * D;
  std::vector<float> packed(slot * static_cast<size_t>(n), 0.0f);
  std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(t_max) * n, ggml_fp32_to_fp16(-INFINITY));
  std::vector<bool> active(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Utterance& x = u[static_cast<size_t>(i)];
    active[static_cast<size_t>(i)] = x.usable;
    if (x.usable) std::copy(x.encoded.begin(), x.encoded.end(), packed.begin() + static_cast<std::ptrdiff_t>(slot * i));
    // With t_max 40, an utterance of 25 frames opens 0 to 24 and keeps its padding shut. An
    // unusable slot opens one frame of zeros, because softmax over nothing but -inf gives NaN.
    const int open = x.usable ? x.t_enc : 1;
    for (int t = 0; t < open; ++t) cross_mask[static_cast<size_t>(i) * t_max + t] = ggml_fp32_to_fp16(0.0f);
  }
  set_tensor(cg.encoder_out, packed.data());
  if (!computed(s, cg.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  c.cross_ready = true;
  set_tensor(c.cross_mask, cross_mask.data());

  // Handed to batched_greedy_decode, which supplies the window. Each call frees the context, the
  // cross graph's tensors included, so that graph must have been computed before, and an io from
  // an earlier call is void.
  const StepBuilder build = [&](int max_n_kv, EncDecStepIO& io) {
    if (!reset_compute_context(s, 16 * kMiB)) {
      log(TRANSCRIBE_LOG_ERROR,
          "moonshine run_batch: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
      return false;
    }
    BatchedStepGraph g = build_step_graph_batched(s.compute_ctx, m.tensors, hp, c, max_n_kv, t_max, n, true);
    if (g.graph == nullptr || g.argmax == nullptr) return false;
    io = EncDecStepIO{g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
    return true;
  };
  const int32_t prompt[] = {hp.decoder_start_token_id};
  std::vector<std::vector<int32_t>> outputs;
  std::vector<bool> truncated;
  set_backend_n_threads(s.sched, s.n_threads);
  if (auto st = batched_greedy_decode(s, s.sched, build, prompt, 1, n_ctx, cap, n_ctx, hp.eos_token_id, n, active,
                                      outputs, nullptr, &truncated)) {
    return st;
  }
  // Counts from the cache setup on, so the cross fill is part of the decode time here, unlike in a
  // single run.
  const int64_t dec_us = micros_since(start);
  const int n_cut = static_cast<int>(std::count(truncated.begin(), truncated.end(), true));
  if (n_cut > 0) {
    s.truncated = true;
    log(TRANSCRIBE_LOG_WARN,
        "moonshine run_batch: %d of %d utterances truncated \xE2\x80\x94 decode reached the position cap (%d) before "
        "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. See "
        "transcribe_capabilities.max_audio_ms.",
        n_cut, n, cap);
  }
  // Shares the batch's times evenly among usable utterances: 90000 us over 3 is 30000 each. The
  // lower bound of 1 keeps the division defined.
  const int64_t k = std::max<int64_t>(1, std::count(active.begin(), active.end(), true));
  for (int i = 0; i < n; ++i) {
    if (!active[static_cast<size_t>(i)]) {
      RunResult r;
      r.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(r));
      continue;
    }
    // The session serves as scratch space: cleared, filled and copied out per utterance. Without
    // the clear, segments would pile up, as set_text appends. Afterwards the session holds the
    // last usable utterance.
    s.clear_result();
    set_text(s, m, outputs[static_cast<size_t>(i)], true);
    s.frontend_us = 0;
    s.encode_us = enc_us / k;
    s.decode_us = dec_us / k;
    const bool cut = truncated[static_cast<size_t>(i)];
    s.batch_results.push_back(s.snapshot_result(cut ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK));
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    log(TRANSCRIBE_LOG_DEBUG,
        "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)", n,
        t_max, n_ctx, static_cast<double>(enc_us) / 1000.0, n, static_cast<double>(dec_us) / 1000.0);
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// The third field turns off data allocation, so bytes limits only tensor and graph descriptors,
// while data lives in backend buffers. Pointers into the old context are invalid after the call,
// even when it returns false.
bool reset_compute_context(MoonshineSession& s, size_t bytes) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  ggml_init_params p{bytes, nullptr, true};
  s.compute_ctx = ggml_init(p);
  return s.compute_ctx != nullptr;
}

// Builds, allocates and computes a new graph for one token at position n_past and leaves the
// greedy choice in next. first selects the full set of dumps and is passed on, negated, to the
// graph builder.
transcribe_status decode_token(MoonshineSession& s, const MoonshineModel& m, int n_past, int32_t token, bool first,
                               const char* dump_label, int32_t& next) {
  if (!reset_compute_context(s, 4 * kMiB)) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine run: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  DecoderGraph g =
      build_decoder_kv_graph(s.compute_ctx, m.tensors, m.hparams, s.cache, 1, n_past, s.t_enc, !first, s.flash_decoder);
  if (g.graph == nullptr || g.logits_raw == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph, "moonshine run: step graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  set_tensor(g.token_ids, &token);
  set_tensor(g.pos_ids, &n_past);
  if (!computed(s, g.graph)) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine run: decoder compute failed (n_past=%d)", n_past);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (first) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    char name[64], stage[64];
    for (size_t i = 0; i < g.block_outputs.size(); ++i) {
      std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
      std::snprintf(stage, sizeof stage, "decoder.block%zu.out", i);
      dump_tensor(name, g.block_outputs[i], stage);
    }
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", g.logits, "decoder.logits");
  } else if (dump_label != nullptr) {
    dump_tensor(dump_label, g.logits_raw, "decoder.logits_raw.gen");
  }
  if (g.argmax != nullptr) {
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
  } else {
    ggml_tensor* z = g.logits != nullptr ? g.logits : g.logits_raw;
    std::vector<float> row(static_cast<size_t>(z->ne[0]));
    // Skips to the last row: for one token the offset is 0, for three it would be 2 * nb[1].
    ggml_backend_tensor_get(z, row.data(), static_cast<size_t>(z->ne[1] - 1) * z->nb[1], row.size() * sizeof(float));
    // On a tie max_element returns the first, so the lower id wins: 0.1, 0.7, 0.7 gives 1.
    next = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
  }
  // Advances only after the token was computed and read, so a failed call leaves the counters
  // unchanged.
  s.cache.n_past = s.cache.n_past_copy = n_past + 1;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params) {
  (void)params;
  if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto* m = static_cast<const MoonshineModel*>(session->model);
  if (m == nullptr || m->weights.backends.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  return run_single(*static_cast<MoonshineSession*>(session), *m, samples, n_samples);
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances < 1) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  auto* m = static_cast<const MoonshineModel*>(session->model);
  if (m == nullptr || m->weights.backends.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<MoonshineSession*>(session);
  dump_init();
  if (n_utterances == 1 || per_token(s, *m)) {
    // run checks its own arguments, so a null or empty utterance gets its own status without
    // reaching the encoder.
    return run_one_by_one(s, samples, n_samples, n_utterances,
                          [&](const float* x, int count) { return run(&s, x, count, params); });
  }
  return run_batched(s, *m, samples, n_samples, n_utterances);
}

}  // namespace transcribe::moonshine
