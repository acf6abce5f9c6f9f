/*
 * Turns samples into text, for one utterance or a batch. Samples padded to whole frames go through
 * the encoder, then the adapter, then the decoder's cross projections into the key/value cache,
 * and a greedy loop decodes tokens from there. The single path decodes with one graph per token,
 * while the batched path encodes serially and decodes the utterances together. The session carries
 * the state between the steps: its compute context is reset for every graph, so outputs are copied
 * to host vectors before the next one is built. The cache must exist and hold the cross keys and
 * values before a token is decoded.
 */
#include "moonshine_streaming/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "blocks/causal_lm.h"
#include "core/log.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/env.h"
#include "runtime/threads.h"

namespace transcribe::moonshine_streaming {
namespace {

// Handed to the scheduler with every graph allocated here, whichever stage it belongs to.
constexpr int kSchedulerNodes = 16384;
// Bounds the self-attention length of the batched cache, which is multiplied by the number of
// utterances; the single cache takes the full position table.
constexpr int kBatchWindowCap = 2048;
constexpr const char* kTag = "moonshine_streaming";

using Clock = std::chrono::steady_clock;

// Folds every status other than success into false, so the callers choose the status they return.
bool computed(MoonshineStreamingSession& s, ggml_cgraph* graph) {
  return ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
}

// Used for both the single and the batched cache, so the two paths store keys and values in the
// same type.
int cache_type(const MoonshineStreamingSession& s) { return s.kv_type == 2 ? 1 : 0; }

// The per-utterance runs on the CPU and accelerators (and while dumping); the batched decoder
// elsewhere.
bool one_by_one(const MoonshineStreamingSession& s, const MoonshineStreamingModel& m) {
  // Dumping forces the single path because the batched one passes dump = false to the encoder and
  // the adapter and writes no decoder tensors.
  return (!s.gpu_paths && !gpu_backend_kind(m.weights.backends.primary_kind)) || dump_enabled();
}

// The samples with zeros after them up to a multiple of frame_len.
std::vector<float> padded(const MoonshineStreamingHParams& hp, const float* samples, int n) {
  // A 64-bit L makes the rounding 64-bit too. With L = 80, 161 samples become (161 + 79) / 80 * 80
  // = 240, and 160 stay 160.
  const int64_t L = hp.frame_len;
  std::vector<float> out(static_cast<size_t>((n + L - 1) / L * L), 0.0f);
  std::copy(samples, samples + n, out.begin());
  return out;
}

// Beyond the adapter's table the position rows would be read past its end.
transcribe_status check_positions(const MoonshineStreamingHParams& hp, int64_t frames, const char* where) {
  // Equality passes: positions count from 0, so the last frame then uses the last row.
  if (frames <= hp.max_position_embeddings) return TRANSCRIBE_STATUS_OK;
  log(TRANSCRIBE_LOG_ERROR,
      "%s: input of %lld encoder frames exceeds the %d adapter positions; see transcribe_capabilities.max_audio_ms.",
      where, static_cast<long long>(frames), hp.max_position_embeddings);
  return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
}

// The decoded tokens as the session's result: the text without its one leading space, every token
// with its own piece, one segment over all of them. `always`: also for no tokens.
void set_text(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const std::vector<int32_t>& ids,
              bool always) {
  // With `always` false, an empty decode returns before result_valid is set and leaves the
  // session's result as it was.
  if (ids.empty() && !always) return;
  std::string text = m.vocab.decode(ids.data(), static_cast<int>(ids.size()));
  // raw_text keeps the leading space; the segment and the session text lose it.
  s.raw_text = text;
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  for (int32_t id : ids) {
    TokenEntry e;
    e.id = id;
    e.text = m.vocab.decode(&id, 1);
    // -1 ties the token to no word, as no words are built here.
    e.word = -1;
    s.tokens.push_back(std::move(e));
  }
  SegmentEntry seg;
  // A copy, because text is moved into the session further down.
  seg.text = text;
  seg.n_tokens = static_cast<int32_t>(ids.size());
  s.segments.push_back(std::move(seg));
  s.text = std::move(text);
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.result_valid = true;
}

// The adapted frames through every decoder layer's cross projections into the cache.
transcribe_status fill_cross(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                             const std::vector<float>& adapted) {
  // Needs s.t_enc set and a cache with room for that many frames. `adapted` must hold t_enc rows
  // of dec_d_model floats, since the upload takes its size from the graph's input.
  if (auto st = context(s, 4, "moonshine_streaming decode: compute context allocation failed (cross_kv) \xE2\x80\x94 "
                              "out of memory.")) {
    return st;
  }
  moonshine::CrossKvGraph g = moonshine::build_cross_kv_graph(s.compute_ctx, decoder_view(m.tensors, m.hparams),
                                                              s.cache, s.t_enc);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph,
                         "moonshine_streaming decode: cross_kv graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // Inputs are written after the allocation, as the graph's tensors have no storage before it.
  set_tensor(g.encoder_out, adapted.data());
  if (!computed(s, g.graph)) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming decode: cross_kv compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // greedy_decode refuses to start until this is set, so a failed projection can't be decoded
  // from.
  s.cache.cross_ready = true;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status run_single(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* samples,
                             int n_samples) {
  const MoonshineStreamingHParams& hp = m.hparams;
  // set_text appends tokens and segments, so the previous result has to go first.
  s.clear_result();
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  dump_init();
  // The stages below add their time to these counters, hence the reset for each run.
  s.frontend_us = s.encode_us = s.decode_us = 0;
  s.truncated = false;
  s.cap_warned = false;
  const std::vector<float> audio = padded(hp, samples, n_samples);
  const int n = static_cast<int>(audio.size());
  // Checked before encoding, so input that is too long costs no graph.
  if (auto st = check_positions(hp, encoder_frames(hp, n), "moonshine_streaming run")) return st;
  std::vector<float> frames, adapted;
  int t_enc = 0;
  if (auto st = encode_window(s, m, audio.data(), n, true, frames, t_enc)) return st;
  if (t_enc < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (auto st = run_adapter(s, m, frames.data(), t_enc, 0, true, adapted)) return st;
  // fill_cross and decode_token read the cross length from the session, so it is set before either
  // runs.
  s.t_enc = t_enc;
  // May keep a cache with more cross frames than t_enc; the graphs are given t_enc as the length
  // to use.
  if (auto st = ensure_kv_cache(s, m, t_enc)) return st;
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  // Times the cross projection alone: run_adapter and greedy_decode add their own time to
  // decode_us.
  const auto start = Clock::now();
  if (auto st = fill_cross(s, m, adapted)) return st;
  s.decode_us += micros_since(start);
  if (auto st = greedy_decode(s, m, t_enc, true)) return st;
  // A truncated decode still leaves its text in the session; the status just tells the caller that
  // it was cut.
  return s.truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

// One utterance of a batch: its adapted frames once encoded.
struct Utterance {
  // Stays false for a null, empty, overlong or failing input. Such an utterance keeps its place in
  // the batch but is marked inactive for decoding and reported as an invalid argument.
  bool usable = false;
  std::vector<float> adapted;
  int t_enc = 0;
};

// Appends one result per utterance, in input order, to batch_results. A bad utterance doesn't fail
// the batch, while an abort seen here or an error in a shared step returns without results for
// anyone.
transcribe_status run_batched(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                              const float* const* samples, const int* n_samples, int n) {
  const MoonshineStreamingHParams& hp = m.hparams;
  std::vector<Utterance> u(static_cast<size_t>(n));
  const auto enc_start = Clock::now();
  int t_max = 0;
  for (int i = 0; i < n; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    Utterance& x = u[static_cast<size_t>(i)];
    if (samples[i] == nullptr || n_samples[i] < 1) continue;
    const std::vector<float> audio = padded(hp, samples[i], n_samples[i]);
    const int count = static_cast<int>(audio.size());
    std::vector<float> frames;
    // The chain stops at the first failing step, so the adapter never sees frames that were not
    // encoded.
    x.usable = check_positions(hp, encoder_frames(hp, count), "moonshine_streaming run_batch") == 0 &&
               encode_window(s, m, audio.data(), count, false, frames, x.t_enc) == 0 && x.t_enc >= 1 &&
               run_adapter(s, m, frames.data(), x.t_enc, 0, false, x.adapted) == 0;
    // Unusable utterances don't widen the batch: t_max is the cross length of the longest one that
    // will be decoded.
    if (x.usable) t_max = std::max(t_max, x.t_enc);
  }
  // Wall time of the encoder and adapter together. The single run counts the adapter under
  // decode_us instead.
  const int64_t enc_us = micros_since(enc_start);
  // With nothing to decode, every utterance gets its own error and the call itself succeeds.
  if (t_max < 1) {
    for (int i = 0; i < n; ++i) {
      RunResult r;
      r.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_STATUS_OK;
  }

  const auto start = Clock::now();
  // A table of 4096 positions gives a cap of 2048, one of 1024 gives 1024.
  const int D = hp.dec_d_model, cap = std::min(hp.max_position_embeddings, kBatchWindowCap);
  MoonshineStreamingKvCache& c = s.cache;
  // Reuse takes an exact match, including n_cross, because t_max is the row stride of the packed
  // frames and the cross mask below. The contents are zeroed and the counters reset, so nothing of
  // the previous batch remains.
  if (c.buffer != nullptr && c.n_batch == n && c.n_cross == t_max && c.n_ctx == cap) {
    ggml_backend_buffer_clear(c.buffer, 0);
    c.n_past = c.n_past_copy = 0;
    c.cross_ready = false;
  } else if (!moonshine::kv_cache_init_batched(c, m.backend, cap, t_max, D, hp.dec_n_layers, n, cache_type(s), kTag)) {
    log(TRANSCRIBE_LOG_ERROR,
        "moonshine_streaming run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  if (auto st = context(s, 8, "moonshine_streaming run_batch: compute context allocation failed (cross_kv) "
                              "\xE2\x80\x94 out of memory.")) {
    return st;
  }
  const moonshine::DecoderView view = decoder_view(m.tensors, hp);
  moonshine::CrossKvGraph cg = moonshine::build_cross_kv_graph_batched(s.compute_ctx, view, c, t_max, n);
  if (cg.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, cg.graph,
                         "moonshine_streaming run_batch: cross_kv graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // Floats per utterance: with t_max = 50 and D = 320 a slot is 16000, so utterance 2 starts at
  // 32000. Shorter utterances leave zeros at the end of their slot.
  const size_t slot = static_cast<size_t>(t_max) * D;
  std::vector<float> packed(slot * static_cast<size_t>(n), 0.0f);
  // Every frame starts closed; the loop opens the ones that hold audio, so the padding gets no
  // attention.
  std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(t_max) * n, ggml_fp32_to_fp16(-INFINITY));
  std::vector<bool> active(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Utterance& x = u[static_cast<size_t>(i)];
    active[static_cast<size_t>(i)] = x.usable;
    if (x.usable) std::copy(x.adapted.begin(), x.adapted.end(), packed.begin() + static_cast<std::ptrdiff_t>(slot * i));
    // An unusable utterance still opens one frame: a softmax over a row of nothing but -infinity
    // would yield NaN. Its output is dropped later.
    const int open = x.usable ? x.t_enc : 1;
    for (int t = 0; t < open; ++t) cross_mask[static_cast<size_t>(i) * t_max + t] = ggml_fp32_to_fp16(0.0f);
  }
  set_tensor(cg.encoder_out, packed.data());
  if (!computed(s, cg.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  c.cross_ready = true;
  // The mask is a tensor of the cache and not of the projection graph, so it outlives the context
  // reset that each step graph brings.
  set_tensor(c.cross_mask, cross_mask.data());

  // Builds the step graph for a given self-attention window. It resets the compute context, so
  // tensors of an earlier graph must not be used after a call. False reports a failed allocation
  // or build.
  const StepBuilder build = [&](int max_n_kv, EncDecStepIO& io) {
    if (context(s, 16, "moonshine_streaming run_batch: compute context allocation failed (step) \xE2\x80\x94 out of "
                       "memory.") != TRANSCRIBE_STATUS_OK) {
      return false;
    }
    moonshine::BatchedStepGraph g = moonshine::build_step_graph_batched(s.compute_ctx, view, c, max_n_kv, t_max, n, true);
    if (g.graph == nullptr || g.argmax == nullptr) return false;
    io = EncDecStepIO{g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
    return true;
  };
  // The self-attention window starts at the largest of 64, 32, 16, ... within the cap.
  int window = 64;
  while (window > cap) window /= 2;
  // Each utterance keeps its own generation cap, as its run would: the batch decodes up to the
  // largest and cuts every output at its own.
  int longest = 1;
  for (const Utterance& x : u) {
    // For caps of 30 and 89 the batch decodes up to 89 tokens, and the first output is cut to 30
    // afterwards.
    if (x.usable) longest = std::max(longest, generation_cap(hp, x.t_enc));
  }
  // The prompt is the start token alone, as in the single run, where it is decoded at position 0.
  const int32_t prompt[] = {hp.decoder_start_token_id};
  std::vector<std::vector<int32_t>> outputs;
  std::vector<bool> truncated;
  set_backend_n_threads(s.sched, s.n_threads);
  if (auto st = batched_greedy_decode(s, s.sched, build, prompt, 1, window, std::min(longest, cap), cap,
                                      hp.eos_token_id, n, active, outputs, nullptr, &truncated)) {
    // An abort keeps its status so that the caller can tell it from a failure; other errors are
    // merged into one.
    return st == TRANSCRIBE_STATUS_ABORTED ? st : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  for (int i = 0; i < n; ++i) {
    const auto at = static_cast<size_t>(i);
    if (!active[at]) continue;
    const auto own = static_cast<size_t>(generation_cap(hp, u[at].t_enc));
    // Reaching the cap exactly also counts as truncated: a single run that gets to its cap without
    // the end token stops with that many tokens and the same flag.
    if (outputs[at].size() >= own) {
      outputs[at].resize(own);
      truncated[at] = true;
    }
  }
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
  // Times are shared evenly over the decoded utterances: 900 us over 3 gives 300 each. The lower
  // bound of 1 keeps the divisions defined.
  const int64_t k = std::max<int64_t>(1, std::count(active.begin(), active.end(), true));
  for (int i = 0; i < n; ++i) {
    if (!active[static_cast<size_t>(i)]) {
      RunResult r;
      r.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(r));
      continue;
    }
    // The session serves as scratch space for one result at a time, so it is cleared before each
    // set_text, which appends.
    s.clear_result();
    // `always` is true here, so an utterance without tokens still yields a valid, empty result.
    set_text(s, m, outputs[static_cast<size_t>(i)], true);
    // The encoder graph takes raw samples, so there is no separate front-end time to report.
    s.frontend_us = 0;
    // Assigned, not added: this replaces what encode_window and run_adapter accumulated in the
    // session while the batch was encoded.
    s.encode_us = enc_us / k;
    s.decode_us = dec_us / k;
    const bool cut = truncated[static_cast<size_t>(i)];
    s.batch_results.push_back(s.snapshot_result(cut ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK));
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    log(TRANSCRIBE_LOG_DEBUG,
        "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial x%d)  "
        "decode=%.1fms (batched)",
        n, t_max, window, cap, static_cast<double>(enc_us) / 1000.0, n, static_cast<double>(dec_us) / 1000.0);
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Resets the session's compute context, which ends the life of the graph built in it before.
// Results needed later must be read back first.
transcribe_status context(MoonshineStreamingSession& s, size_t mib, const char* message) {
  if (reset_compute_context(s, mib) == TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OK;
  log(TRANSCRIBE_LOG_ERROR, "%s", message);
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

// Comes after the graph is built and before its inputs are written.
transcribe_status allocate(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, ggml_cgraph* graph,
                           const char* message) {
  return sched_alloc_graph(s, m.weights.backends, graph, kSchedulerNodes, kTag, message);
}

// Encodes whole frames: n must be a positive multiple of frame_len, which `padded` ensures for the
// runs. On success `frames` holds the encoder output row after row and t_enc its number of rows;
// time is added to encode_us.
transcribe_status encode_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* samples,
                                int n, bool dump, std::vector<float>& frames, int& t_enc) {
  const MoonshineStreamingHParams& hp = m.hparams;
  if (n < 1 || n % hp.frame_len != 0) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n, hp.frame_len);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  const auto start = Clock::now();
  if (auto st = context(s, 16, "moonshine_streaming encode_window: compute context allocation failed \xE2\x80\x94 out "
                               "of memory.")) {
    return st;
  }
  EncoderGraph g = build_encoder_graph(s.compute_ctx, m.tensors, hp, n, s.flash_encoder);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph,
                         "moonshine_streaming encode_window: encoder graph allocation failed \xE2\x80\x94 out of "
                         "memory.")) {
    return st;
  }
  set_tensor(g.audio_in, samples);
  const int T = g.t_enc;
  // One T x T buffer serves all masks and is refilled for each, as the layers can have different
  // windows. It grows with the square of the length: T = 200 takes 40000 floats.
  std::vector<float> mask(static_cast<size_t>(T) * T);
  for (size_t i = 0; i < g.masks.size(); ++i) {
    fill_sliding_window_mask(T, hp.sliding_windows[2 * i], hp.sliding_windows[2 * i + 1], mask.data());
    set_tensor(g.masks[i], mask.data());
  }
  set_backend_n_threads(s.sched, s.n_threads);
  if (!computed(s, g.graph)) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encode_window: encoder compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Dumped before anything else resets the context these tensors live in.
  if (dump) {
    const struct {
      const char* name;
      ggml_tensor* t;
      const char* stage;
    } dumps[] = {{"enc.audio.in", g.audio_in, "encoder.audio.in"},
                 {"enc.embedder.cmvn.out", g.cmvn_out, "encoder.embedder.cmvn"},
                 {"enc.embedder.comp.out", g.comp_out, "encoder.embedder.comp"},
                 {"enc.embedder.linear.out", g.linear_out, "encoder.embedder.linear"},
                 {"enc.embedder.conv1.out", g.conv1_out, "encoder.embedder.conv1"},
                 {"enc.embedder.conv2.out", g.conv2_out, "encoder.embedder.conv2"}};
    for (const auto& d : dumps) dump_tensor(d.name, d.t, d.stage);
    char name[64], stage[64];
    for (size_t i = 0; i < g.block_outputs.size(); ++i) {
      // Blocks whose output the graph didn't keep are null and skipped; the index in the name
      // remains that of the block.
      if (g.block_outputs[i] == nullptr) continue;
      std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
      std::snprintf(stage, sizeof stage, "encoder.block%zu.out", i);
      dump_tensor(name, g.block_outputs[i], stage);
    }
    dump_tensor("enc.final", g.final_out, "encoder.final");
  }
  // Copied to the host because the adapter's graph reuses the compute context.
  frames.resize(static_cast<size_t>(ggml_nelements(g.final_out)));
  ggml_backend_tensor_get(g.final_out, frames.data(), 0, frames.size() * sizeof(float));
  t_enc = T;
  s.encode_us += micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

// Adds positions and maps encoder frames to the decoder's width. The T frames take positions
// first_position onwards, so 4 frames from 100 use 100 to 103; the caller must keep the last one
// inside the position table. The runs pass 0 after check_positions.
transcribe_status run_adapter(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* frames,
                              int T, int first_position, bool dump, std::vector<float>& adapted) {
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  if (T < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto start = Clock::now();
  if (auto st = context(s, 4, "moonshine_streaming adapter: compute context allocation failed \xE2\x80\x94 out of "
                              "memory.")) {
    return st;
  }
  AdapterGraph g = build_adapter_graph(s.compute_ctx, m.tensors, m.hparams, T);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph,
                         "moonshine_streaming adapter: graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  set_tensor(g.encoder_in, frames);
  // The temporary vector lives until the end of this statement, so the upload has to be finished
  // with it on return.
  set_tensor(g.pos_ids, causal_lm::positions_from(first_position, T).data());
  if (!computed(s, g.graph)) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (dump) {
    dump_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
    dump_tensor("adapter.out", g.out, "adapter.out");
  }
  adapted.resize(static_cast<size_t>(ggml_nelements(g.out)));
  ggml_backend_tensor_get(g.out, adapted.data(), 0, adapted.size() * sizeof(float));
  // Adapter time counts as decoding, although it runs before the decoder.
  s.decode_us += micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

// Leaves a single-utterance cache with room for at least T cross frames and nothing decoded. The
// caller must fill the cross keys and values afterwards, as cross_ready is false when an existing
// cache is reused.
transcribe_status ensure_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T) {
  const MoonshineStreamingHParams& hp = m.hparams;
  MoonshineStreamingKvCache& c = s.cache;
  const int n_ctx = hp.max_position_embeddings;
  // A cache left by a batch has n_batch of 2 or more, since run_batch sends single utterances down
  // the other path, so it is never mistaken for this one.
  const bool single = c.buffer != nullptr && c.n_batch == 1 && c.n_ctx == n_ctx;
  // A larger cache is kept. Old keys and values stay in it, but n_past = 0 makes decoding start
  // over and overwrite them.
  if (single && c.n_cross >= T) {
    c.n_past = c.n_past_copy = 0;
    c.cross_ready = false;
    return TRANSCRIBE_STATUS_OK;
  }
  // A stream decodes over a few more frames each time: a cache that has to grow doubles (within the
  // position table), so that its decodes rebuild it a few times instead of every time.
  const int n_cross = single ? std::max(T, std::min(2 * c.n_cross, n_ctx)) : T;
  // Freed after n_cross is computed, which reads the old size. Growing from 100 to 101 frames asks
  // for 200 if the table allows, while a jump from 100 to 250 asks for 250.
  moonshine::kv_cache_free(c);
  // The new cache holds none of the stream's cross rows, so every committed frame has to be
  // uploaded again.
  s.cross_cached = 0;
  if (!moonshine::kv_cache_init(c, m.backend, n_ctx, n_cross, hp.dec_d_model, hp.dec_n_layers, cache_type(s), kTag)) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming: KV cache allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_STATUS_OK;
}

// The token budget for T encoder frames: 13 / 32000 per sample, which is 6.5 tokens per second at
// 16 kHz, plus 24 so that short audio has room. With frame_len 80, 500 frames are 160000 samples
// (10 s) and give 65 + 24 = 89.
int generation_cap(const MoonshineStreamingHParams& hp, int T) {
  const int64_t cap = int64_t{T} * 4 * hp.frame_len * 13 / 32000 + 24;
  // The budget never exceeds the position table, which also bounds the self-attention cache.
  return cap < 1 || cap >= hp.max_position_embeddings ? hp.max_position_embeddings : static_cast<int>(cap);
}

// Decodes from position 0 until the end token or the generation cap, then stores the text. Needs
// the cross keys and values in the cache and s.t_enc set. `dump` affects the first step alone.
transcribe_status greedy_decode(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T, bool dump) {
  const MoonshineStreamingHParams& hp = m.hparams;
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  if (!s.cache.cross_ready) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto start = Clock::now();
  const int cap = generation_cap(hp, T);
  const int32_t eos = hp.eos_token_id;
  std::vector<int32_t> tokens;
  int32_t last = 0;
  if (auto st = decode_token(s, m, 0, hp.decoder_start_token_id, dump, nullptr, last)) return st;
  // The end token is never stored, so an immediate end leaves the list empty.
  if (last != eos) tokens.push_back(last);
  // n_past counts the decoded steps. With a cap of 30 the loop ends after at most 30 steps, the
  // first one included, and so with at most 30 tokens.
  while (last != eos && s.cache.n_past < cap) {
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    const int n_past = s.cache.n_past;
    // `last` is both input and output: the token is passed by value, so overwriting it through the
    // reference is harmless.
    if (auto st = decode_token(s, m, n_past, last, false, n_past == 20 ? "dec.logits_raw.gen20" : nullptr, last)) {
      return st;
    }
    if (last != eos) tokens.push_back(last);
  }
  // No end token means that the cap stopped the loop. The flag is set each time, the warning
  // logged once until cap_warned is reset.
  if (last != eos) {
    s.truncated = true;
    if (!s.cap_warned) {
      s.cap_warned = true;
      log(TRANSCRIBE_LOG_WARN,
          "moonshine run: output truncated at %d tokens \xE2\x80\x94 decode reached the %s (%d) before end-of-stream; "
          "the transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
          static_cast<int>(tokens.size()), cap < hp.max_position_embeddings ? "generation budget" : "position cap",
          cap);
    }
  }
  s.decode_us += micros_since(start);
  set_text(s, m, tokens, false);
  return TRANSCRIBE_STATUS_OK;
}

// Runs one token at position n_past and returns the best next token in `next`. Earlier tokens come
// from the cache, so calls must go in order of position, starting at 0. A new graph is built for
// every call.
transcribe_status decode_token(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int n_past,
                               int32_t token, bool first, const char* dump_label, int32_t& next) {
  if (auto st = context(s, 4, "moonshine_streaming decode: compute context allocation failed (step) \xE2\x80\x94 out "
                              "of memory.")) {
    return st;
  }
  moonshine::DecoderGraph g = moonshine::build_decoder_kv_graph(s.compute_ctx, decoder_view(m.tensors, m.hparams),
                                                                s.cache, 1, n_past, s.t_enc, !first, s.flash_decoder);
  if (g.graph == nullptr || g.logits_raw == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph,
                         "moonshine_streaming decode: step graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // Both inputs are single values, as the graph is built for one token.
  set_tensor(g.token_ids, &token);
  set_tensor(g.pos_ids, &n_past);
  if (!computed(s, g.graph)) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming decode: decoder compute failed (n_past=%d)", n_past);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Dumping must precede the next call, which resets the context that holds these tensors.
  if (first) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    char name[64], stage[64];
    for (size_t i = 0; i < g.block_outputs.size(); ++i) {
      if (!dump_block_selected(i, g.block_outputs.size())) continue;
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
  // The first of equal maxima on every step (ggml's arg-max takes the last), so that ties are broken
  // alike whichever graph ran.
  ggml_tensor* z = g.logits != nullptr ? g.logits : g.logits_raw;
  // With one token in the graph, ne[0] values are the whole row of scores.
  std::vector<float> row(static_cast<size_t>(z->ne[0]));
  ggml_backend_tensor_get(z, row.data(), 0, row.size() * sizeof(float));
  // max_element returns the first maximum: scores of 1, 5, 5 select index 1.
  next = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
  // Advanced after the token has been computed and read, so a failed step leaves the position
  // unchanged. The two counters are kept equal.
  s.cache.n_past = s.cache.n_past_copy = n_past + 1;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params) {
  (void)params;
  if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto* m = static_cast<const MoonshineStreamingModel*>(session->model);
  // A model without backends has nothing to compute on, so it is refused before any graph is
  // built.
  if (m == nullptr || m->weights.backends.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  return run_single(*static_cast<MoonshineStreamingSession*>(session), *m, samples, n_samples);
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances < 1) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  auto* m = static_cast<const MoonshineStreamingModel*>(session->model);
  if (m == nullptr || m->weights.backends.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<MoonshineStreamingSession*>(session);
  // Comes before one_by_one, which asks whether dumping is enabled.
  dump_init();
  if (n_utterances == 1 || one_by_one(s, *m)) {
    // Each utterance goes through the public run, with its argument checks and its own cache
    // set-up.
    return run_one_by_one(s, samples, n_samples, n_utterances,
                          [&](const float* x, int count) { return run(&s, x, count, params); });
  }
  return run_batched(s, *m, samples, n_samples, n_utterances);
}

}  // namespace transcribe::moonshine_streaming
