/*
 * Transcribes audio by padding it with zeros to whole windows, computing mel features, encoding
 * them to audio embeddings, placing those in a prompt and decoding greedily until the end token or
 * a token budget. A single run passes features and embeddings from encode to decode through the
 * session; the prefill must come before the step loop, which continues from the cache it filled. A
 * batch keeps them per utterance and shares one encoder graph, one prefill and one step graph, or
 * falls back to single runs. The graphs take turns in the session's one compute context, so
 * results are copied out before the next reset.
 */
#include "voxtral/run.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "core/log.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/threads.h"
#include "voxtral/decoder.h"
#include "voxtral/encoder.h"
#include "voxtral/model.h"

namespace transcribe::voxtral {
namespace {

constexpr int kSchedulerNodes = 16384;
constexpr const char* kTag = "voxtral";

using Clock = std::chrono::steady_clock;

// A fresh metadata-only compute context of `mib` MiB: 0, or 7 with `message` logged.
transcribe_status fresh_context(VoxtralSession& s, size_t mib, const char* message) {
  // The reset ends the life of the previous graph's tensors, so anything still needed from them
  // must have been read by now. The key/value caches have buffers of their own and carry over.
  if (reset_compute_context(s, mib) == TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OK;
  log(TRANSCRIBE_LOG_ERROR, "%s", message);
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

// The graph allocated on the session's scheduler (made on first use) with the session's threads.
transcribe_status allocate(VoxtralSession& s, const VoxtralModel& m, ggml_cgraph* graph, const char* oom_message) {
  if (auto st = alloc_graph(s, m.weights.backends, graph, kSchedulerNodes, kTag, oom_message)) return st;
  // Set after the allocation, because on first use s.sched does not exist before it.
  set_backend_n_threads(s.sched, s.n_threads);
  return TRANSCRIBE_STATUS_OK;
}

// Whole windows for n samples, at least one.
int64_t windows_for(int64_t n_samples, const Window& w) {
  // Rounds up. With 480000 samples per window, 480000 samples give (480000 + 479999) / 480000 = 1
  // window and 480001 give 2. w.samples must be above zero.
  return std::max<int64_t>(1, (n_samples + w.samples - 1) / w.samples);
}

// The samples of `windows` whole windows: the input, then zeros.
std::vector<float> padded(const float* samples, int n_samples, const Window& w, int64_t windows) {
  // The vector starts as zeros, so only the input has to be copied. The copy fits as long as
  // `windows` came from windows_for with the same n_samples.
  std::vector<float> pcm(static_cast<size_t>(windows * w.samples), 0.0f);
  std::copy(samples, samples + n_samples, pcm.begin());
  return pcm;
}

// Window `i` of a mel matrix (bins rows of `frames` values) into `out` one frame after another.
void frames_of_window(const std::vector<float>& mel, int bins, int frames, const Window& w, int64_t i, float* out) {
  // Transposes while it cuts: the source keeps one row per bin, the encoder input one group of
  // bins per frame. The row stride is `frames`, the matrix's full width, which may exceed the
  // windows' total. With 2 bins, 6 frames and 3 frames per window, window 1 has first = 3, and its
  // frame 0, bin 1 goes from mel[1 * 6 + 3 + 0] = mel[9] to out[1].
  const auto F = static_cast<size_t>(w.frames), first = static_cast<size_t>(i) * F;
  for (size_t f = 0; f < F; ++f) {
    for (size_t b = 0; b < static_cast<size_t>(bins); ++b) {
      out[f * static_cast<size_t>(bins) + b] = mel[b * static_cast<size_t>(frames) + first + f];
    }
  }
}

// The result of the generated ids: one trailing end-of-sequence dropped, the text without the
// white space around it, one segment over the input.
RunResult finish_utterance(const VoxtralModel& m, std::vector<int32_t> ids, int n_samples) {
  // Output cut off by the budget does not end in this id and is left whole.
  if (!ids.empty() && ids.back() == m.hparams.eos_id) ids.pop_back();
  RunResult r;
  r.raw_text = m.vocab.decode(ids.data(), static_cast<int>(ids.size()));
  // [a, b) is the part to keep. The cast to unsigned char is needed because isspace is undefined
  // for negative values, which UTF-8 bytes can be as plain char. Text of white space alone ends
  // with a == b and gives an empty string.
  size_t a = 0, b = r.raw_text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(r.raw_text[a])) != 0) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(r.raw_text[b - 1])) != 0) --b;
  r.text = r.raw_text.substr(a, b - a);
  SegmentEntry seg;
  seg.text = r.text;
  // Uses the input's own length, not the padded one: 24000 samples at 16000 Hz end at 1500 ms. The
  // 64-bit product matters, since a 32-bit one would overflow above 2147483 samples, about 134
  // seconds at that rate.
  seg.t1_ms = int64_t{n_samples} * 1000 / m.hparams.sample_rate;
  r.segments.push_back(std::move(seg));
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r.result_valid = true;
  return r;
}

// Reads the graph's tensors, so it has to run after the compute and before the context is reset
// for the next window.
void dump_encoder(const EncoderGraph& g) {
  for (ggml_tensor* b : g.block_outputs) dump_tensor(ggml_get_name(b), b, "enc.block");
  dump_tensor("enc.out", g.enc_out, "enc");
  dump_tensor("proj.out", g.proj_out, "proj");
}

// Steps 4 to 7 of a run: the windows' features and the audio embeddings of every window, into the
// session's vectors; N gets the audio tokens.
transcribe_status encode(VoxtralSession& s, const VoxtralModel& m, const float* samples, int n_samples, int& N) {
  const HParams& hp = m.hparams;
  const Window w = window_geometry(hp);
  const int64_t windows = windows_for(n_samples, w);
  auto start = Clock::now();
  // Padding to whole windows comes before the features, so the mel matrix already covers the last
  // window in full.
  const std::vector<float> pcm = padded(samples, n_samples, w, windows);
  int bins = 0, frames = 0;
  if (int fs = m.frontend->compute(pcm.data(), pcm.size(), s.mel, bins, frames, s.n_threads)) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral run: MelFrontend::compute failed (%s)",
        transcribe_status_string(static_cast<transcribe_status>(fs)));
    return static_cast<transcribe_status>(fs);
  }
  s.frontend_us = micros_since(start);
  // The encoder graph is sized from the hyper-parameters but the window buffer below from `bins`;
  // if they differed, the upload would not match the tensor.
  if (bins != hp.num_mel_bins) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral run: mel bins %d != %d", bins, hp.num_mel_bins);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // frames_of_window reads up to windows * w.frames values in a row, so fewer would run into the
  // next bin's row or past the end. Surplus frames pass and are not used.
  if (frames < windows * w.frames) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral run: mel frames %d < %d*%d", frames, static_cast<int>(windows),
        static_cast<int>(w.frames));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (dump_enabled()) {
    const int64_t shape[] = {bins, frames};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel.norm");
  }
  const auto H = static_cast<size_t>(hp.dec_hidden), A = static_cast<size_t>(w.tokens);
  // Sized for all windows at once, so the loop can write each one straight to its place.
  s.audio.assign(H * A * static_cast<size_t>(windows), 0.0f);
  start = Clock::now();
  std::vector<float> window(static_cast<size_t>(w.frames) * static_cast<size_t>(bins));
  for (int64_t i = 0; i < windows; ++i) {
    // Checked between windows, so a long input can be stopped without waiting for the rest of the
    // encoding.
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (auto st = fresh_context(s, 32, "voxtral run: ggml_init (encoder) failed \xE2\x80\x94 out of memory.")) {
      return st;
    }
    EncoderGraph g = build_encoder_graph(s.compute_ctx, m.tensors, hp, static_cast<int>(w.frames), s.flash_encoder);
    if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (auto st = allocate(s, m, g.graph, "voxtral run: encoder graph allocation failed \xE2\x80\x94 out of memory.")) {
      return st;
    }
    // The input is filled only after the allocation, because a tensor in a metadata-only context
    // has no memory before it.
    frames_of_window(s.mel, bins, frames, w, i, window.data());
    set_tensor(g.mel_in, window.data());
    int code = 0;
    if (!compute_graph(s, g.graph, code)) {
      log(TRANSCRIBE_LOG_ERROR, "voxtral run: encoder compute failed (%d)", code);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Only the first window is dumped.
    if (i == 0 && dump_enabled()) dump_encoder(g);
    // One window is A tokens of H floats, so window i starts at i * A * H. With A = 375 and H =
    // 3072, window 1 starts at float 1152000. The windows end up back to back, one continuous run
    // of audio tokens for the prompt.
    ggml_backend_tensor_get(g.proj_out, &s.audio[static_cast<size_t>(i) * A * H], 0, A * H * sizeof(float));
  }
  s.encode_us = micros_since(start);
  // Counts the tokens of the padding too: with 375 tokens per window, one second of input still
  // costs 375, and an input just over one window costs 750.
  N = static_cast<int>(A * static_cast<size_t>(windows));
  return TRANSCRIBE_STATUS_OK;
}

void dump_prefill(const PrefillGraph& g) {
  const struct {
    ggml_tensor* t;
    const char* stage;
  } points[] = {{g.token_emb, "dec.token_emb"},   {g.audio_injected, "dec.audio_injected"},
                {g.block_first, "dec.block.0"},   {g.block_middle, "dec.block.mid"},
                {g.block_last, "dec.block.last"}, {g.out_before_head, "dec.out_before_head"},
                {g.logits, "dec.logits_raw"}};
  // Points whose tensor the graph does not have are skipped.
  for (const auto& p : points) {
    if (p.t != nullptr) dump_tensor(ggml_get_name(p.t), p.t, p.stage);
  }
}

// Runs the whole prompt through one graph. The caller must already have made the compute context
// and a cleared cache that holds T positions, and it sets the cache's counts afterwards.
transcribe_status prefill_single(VoxtralSession& s, const VoxtralModel& m, const std::vector<int32_t>& prompt, int N,
                                 std::vector<float>& logits) {
  const HParams& hp = m.hparams;
  const int T = static_cast<int>(prompt.size());
  const bool dumping = dump_enabled();
  // The prompt has three parts: kAudioStart tokens, N audio positions and the remaining text. For
  // a start of 3, N = 375 and T = 385, that text is 385 - 3 - 375 = 7 tokens.
  PrefillGraph g = build_prefill_graph(s.compute_ctx, m.tensors, hp, s.kv, T, N, kAudioStart, T - kAudioStart - N,
                                       (s.flash_decoder ? 1 : 0) | (dumping ? 0 : kLastRowOnly));
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph,
                         "voxtral run: prefill graph allocation failed \xE2\x80\x94 out of memory. Lower "
                         "transcribe_session_params.n_ctx or shorten the audio.")) {
    return st;
  }
  // One row per prompt token and one column per position. The prompt starts at position 0, so the
  // mask is square; the chunked prefill needs a wider one.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * static_cast<size_t>(T));
  causal_lm::prefill_mask(mask.data(), T, T, 0);
  set_tensor(g.input_ids, prompt.data());
  set_tensor(g.enc_out, s.audio.data());
  // The temporary vector lives until the end of this statement, so its values have to be taken
  // during the call.
  set_tensor(g.positions, causal_lm::positions_from(0, T).data());
  set_tensor(g.attn_mask, mask.data());
  int code = 0;
  if (!compute_graph(s, g.graph, code)) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral run: prefill compute failed (%d)", code);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (dumping) dump_prefill(g);
  logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
  return TRANSCRIBE_STATUS_OK;
}

// Steps 8 to 16 of a run after the audio embeddings: the prompt, the context check, the budget and
// the cache, the prefill, the greedy steps and the result.
transcribe_status decode(VoxtralSession& s, const VoxtralModel& m, int N, int n_samples,
                         const transcribe_run_params& params) {
  const HParams& hp = m.hparams;
  // The decode time covers the prompt, any cache growth and the prefill as well as the steps.
  const auto start = Clock::now();
  std::vector<int32_t> prompt;
  if (int st = build_prompt(m.vocab, hp, m.control, N, params, prompt)) return static_cast<transcribe_status>(st);
  const int T_prompt = static_cast<int>(prompt.size());
  const int n_ctx = causal_lm::context_limit(s.n_ctx, hp.max_position_embeddings);
  // Also protects the subtraction below: past this check, n_ctx - T_prompt is at least
  // kGenerationReserve.
  if (n_ctx < T_prompt + kGenerationReserve) {
    log(TRANSCRIBE_LOG_ERROR,
        "voxtral run: input too long \xE2\x80\x94 %d audio tokens + %d prompt exceed the %d-token context (need %d "
        "incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
        "segments.",
        N, T_prompt - N, n_ctx, T_prompt + kGenerationReserve);
    return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
  }
  // The budget grows with the audio, is at least the reserve and stays inside the context. With
  // n_ctx = 4096, N = 375 and T_prompt = 385 give max(375, 448) = 448. N = 3000 and T_prompt =
  // 3010 leave 4096 - 3010 = 1086 positions, so G is 1086.
  const int G = std::min(std::max(N, kGenerationReserve), n_ctx - T_prompt);
  const int needed = causal_lm::kv_ctx_size(T_prompt + G, n_ctx);
  // The cache only grows: a larger one from an earlier run is kept. The old one is freed first, so
  // the two do not need memory at the same time.
  if (s.kv.buffer == nullptr || s.kv.n_ctx < needed) {
    causal_lm::kv_free(s.kv);
    if (!causal_lm::kv_init(s.kv, m.weights.backends.primary, needed, hp.dec_n_kv_heads, hp.dec_head_dim,
                            hp.dec_n_layers, causal_lm::kv_type_for_session(s.kv_type))) {
      log(TRANSCRIBE_LOG_ERROR,
          "voxtral run: KV cache allocation failed (grow to n_ctx=%d) \xE2\x80\x94 out of memory. Lower "
          "transcribe_session_params.n_ctx or shorten the audio.",
          needed);
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }
  // A kept cache still holds the last run's rows, so contents and counts are both reset before the
  // prefill writes from position 0.
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_past = s.kv.n_filled = 0;
  std::vector<float> logits;
  if (auto st = prefill(s, m, prompt, N, logits)) return st;
  // The prefill already yields the first output token. This also keeps ids non-empty, which the
  // ids.back() below relies on.
  std::vector<int32_t> ids = {causal_lm::first_max(logits.data(), logits.size())};

  if (auto st = fresh_context(s, 16, "voxtral run: ggml_init (step) failed \xE2\x80\x94 out of memory.")) return st;
  // Bounded by the cache's real size, which may be larger than this run needs.
  const int max_n_kv = causal_lm::step_window(T_prompt + G, s.kv.n_ctx);
  StepGraph g = build_step_graph(s.compute_ctx, m.tensors, hp, s.kv, max_n_kv, s.flash_decoder);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = allocate(s, m, g.graph,
                         "voxtral run: step graph allocation failed \xE2\x80\x94 out of memory. Lower "
                         "transcribe_session_params.n_ctx or shorten the audio.")) {
    return st;
  }
  const auto after_step = causal_lm::dump_eighth_step(g, T_prompt, dump_enabled(), "dec.step");
  // The single step graph built above serves the whole loop, which extends ids within the budget G
  // and stops at eos_id. after_step is the hook for dumping one of the steps.
  if (auto st = causal_lm::generate(s, s.sched, g, s.kv, T_prompt, hp.eos_id, G, ids,
                                    "voxtral run: step compute failed", nullptr, after_step)) {
    return st;
  }
  s.decode_us = micros_since(start);
  // The last id tells how generation ended: anything but the end token means the budget ran out.
  const bool truncated = ids.back() != hp.eos_id;
  if (truncated) {
    s.truncated = true;
    log(TRANSCRIBE_LOG_WARN,
        "voxtral run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before "
        "end-of-stream; the transcript may be incomplete.",
        static_cast<int>(ids.size()));
  }
  // Moves ids away, so the truncation test and the log must come before it. The session's text and
  // segments are replaced only from here on; the error returns above leave them as they were.
  RunResult r = finish_utterance(m, std::move(ids), n_samples);
  s.text = std::move(r.text);
  s.raw_text = std::move(r.raw_text);
  s.segments = std::move(r.segments);
  s.timestamp_kind = r.timestamp_kind;
  s.result_valid = true;
  // A truncated run still stores its text, so this status comes with a usable partial result.
  return truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

// One utterance of a batch.
struct Utterance {
  // Set once the features are good and cleared again if the prompt cannot be built or does not
  // fit. The later stages skip an inactive utterance but still report its status.
  bool active = false;
  // What is reported for null or empty input, failed features or a prompt that cannot be built;
  // too long an input replaces it.
  int32_t status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  int64_t windows = 0;
  int frames = 0;
  std::vector<float> mel, audio;
  int N = 0;
  std::vector<int32_t> prompt;
};

// Gives an undecoded utterance its entry, so results keep the order of the inputs.
void append_status(VoxtralSession& s, int32_t status) {
  RunResult r;
  r.status = status;
  s.batch_results.push_back(std::move(r));
}

// Step 3 of a batch: each utterance's windows of features, on worker threads.
void run_batch_mel(VoxtralSession& s, const VoxtralModel& m, const float* const* samples, const int* n_samples,
                   std::vector<Utterance>& u) {
  const HParams& hp = m.hparams;
  const Window w = window_geometry(hp);
  // A worker writes only to its own utterance, so no lock is needed. The threads are spent across
  // utterances, and the front end is therefore given just one for each.
  parallel_for(static_cast<int>(u.size()), s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8), [&](int i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (samples[i] == nullptr || n_samples[i] <= 0) return true;
    x.windows = windows_for(n_samples[i], w);
    const std::vector<float> pcm = padded(samples[i], n_samples[i], w, x.windows);
    int bins = 0;
    // The tests run left to right, so bins and x.frames are looked at only after compute has
    // succeeded. They are the two checks encode makes, but here a failure drops one utterance
    // instead of ending the run.
    x.active = m.frontend->compute(pcm.data(), pcm.size(), x.mel, bins, x.frames, 1) == 0 && bins == hp.num_mel_bins &&
               x.frames >= x.windows * w.frames;
    return true;
  });
}

// Step 4 of a batch: every window of every utterance through one encoder graph.
transcribe_status encode_batched(VoxtralSession& s, const VoxtralModel& m, std::vector<Utterance>& u) {
  const HParams& hp = m.hparams;
  const Window w = window_geometry(hp);
  int64_t total = 0;
  for (const Utterance& x : u) total += x.active ? x.windows : 0;
  // Not an error: decode_batched still has to run to append the statuses of the inactive
  // utterances.
  if (total == 0) return TRANSCRIBE_STATUS_OK;
  if (auto st = fresh_context(s, 64, "voxtral run_batch: ggml_init (encoder) failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  BatchedEncoderGraph g = build_encoder_graph_batched(s.compute_ctx, m.tensors, hp, static_cast<int>(w.frames),
                                                      static_cast<int>(total), s.flash_encoder);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st =
          allocate(s, m, g.graph, "voxtral run_batch: encoder graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  const size_t per_window = static_cast<size_t>(w.frames) * static_cast<size_t>(hp.num_mel_bins);
  std::vector<float> mel(per_window * static_cast<size_t>(total));
  // Counts windows across the whole batch. If the utterances have 2 windows, none (inactive) and
  // 1, the first takes slots 0 and 1 and the third slot 2.
  size_t at = 0;
  for (const Utterance& x : u) {
    if (!x.active) continue;
    for (int64_t i = 0; i < x.windows; ++i, ++at) {
      frames_of_window(x.mel, hp.num_mel_bins, x.frames, w, i, &mel[at * per_window]);
    }
  }
  set_tensor(g.mel_in, mel.data());
  int code = 0;
  if (!compute_graph(s, g.graph, code)) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: encoder compute failed (%d)", code);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  std::vector<float> out(static_cast<size_t>(ggml_nelements(g.proj_out)));
  ggml_backend_tensor_get(g.proj_out, out.data(), 0, ggml_nbytes(g.proj_out));
  const size_t per_tokens = static_cast<size_t>(w.tokens) * static_cast<size_t>(hp.dec_hidden);
  // Walks the output in the same order and with the same skips as the upload loop. If the two
  // loops differed, utterances would receive each other's audio.
  at = 0;
  for (Utterance& x : u) {
    if (!x.active) continue;
    const float* first = &out[at * per_tokens];
    x.audio.assign(first, first + static_cast<size_t>(x.windows) * per_tokens);
    x.N = static_cast<int>(w.tokens * x.windows);
    at += static_cast<size_t>(x.windows);
  }
  return TRANSCRIBE_STATUS_OK;
}

// Steps 5 to 8 of a batch after the encoder.
transcribe_status decode_batched(VoxtralSession& s, const VoxtralModel& m, std::vector<Utterance>& u,
                                 const int* n_samples, const transcribe_run_params& params, int64_t mel_us,
                                 int64_t enc_us) {
  const HParams& hp = m.hparams;
  const int n = static_cast<int>(u.size());
  const int n_ctx = causal_lm::context_limit(s.n_ctx, hp.max_position_embeddings);
  int longest_N = 0, longest_T = 0, decoded = 0;
  for (int i = 0; i < n; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (!x.active) continue;
    // The code build_prompt returns is not passed on; the utterance keeps its default status and
    // the others continue.
    if (build_prompt(m.vocab, hp, m.control, x.N, params, x.prompt) != 0) {
      x.active = false;
      continue;
    }
    const int T = static_cast<int>(x.prompt.size());
    // The same limit as in decode, tested with this utterance's own prompt, so one long input does
    // not fail the rest.
    if (n_ctx < T + kGenerationReserve) {
      log(TRANSCRIBE_LOG_ERROR,
          "voxtral run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens + %d prompt exceed the "
          "%d-token context (need %d incl. generation reserve). Shorten the audio (see "
          "transcribe_capabilities.max_audio_ms) or split it into segments.",
          i, x.N, T - x.N, n_ctx, T + kGenerationReserve);
      x.active = false;
      x.status = TRANSCRIBE_STATUS_INPUT_TOO_LONG;
      continue;
    }
    // Taken after both checks, so dropped utterances do not enlarge the shared graphs.
    longest_N = std::max(longest_N, x.N);
    longest_T = std::max(longest_T, T);
    ++decoded;
  }
  // Also keeps the divisions by `decoded` further down from dividing by zero.
  if (decoded == 0) {
    for (const Utterance& x : u) append_status(s, x.status);
    return TRANSCRIBE_STATUS_OK;
  }
  const auto start = Clock::now();
  // One budget for all rows, from the longest audio and the longest prompt. With N of 375 and
  // 1500, prompts of 385 and 1510 and n_ctx = 4096, G is min(1500, 2586) = 1500; alone, the short
  // one would get 448. Since each prompt passed the check above, G is at least kGenerationReserve.
  const int G = std::min(std::max(longest_N, kGenerationReserve), n_ctx - longest_T);
  const int n_kv = causal_lm::step_window(longest_T + G, n_ctx);
  // Unlike the single cache, this one is kept only on an exact match, because the graphs below are
  // built for n rows of n_kv positions. A kept cache is cleared of the last batch's rows.
  if (s.kv_batched.buffer != nullptr && s.kv_batched.n_batch == n && s.kv_batched.n_ctx == n_kv) {
    ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
  } else {
    causal_lm::kv_free(s.kv_batched);
    if (!causal_lm::kv_init_batched(s.kv_batched, m.weights.backends.primary, n_kv, hp.dec_n_kv_heads, hp.dec_head_dim,
                                    hp.dec_n_layers, n, causal_lm::kv_type_for_session(s.kv_type))) {
      log(TRANSCRIBE_LOG_ERROR,
          "voxtral run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory. Lower "
          "transcribe_session_params.n_ctx or shorten the audio.");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }
  if (auto st = fresh_context(s, 64, "voxtral run_batch: ggml_init (prefill) failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  BatchedPrefillGraph pg = build_prefill_graph_batched(s.compute_ctx, m.tensors, hp, s.kv_batched, longest_T,
                                                       std::max(1, longest_N), n, s.flash_decoder);
  if (pg.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st =
          allocate(s, m, pg.graph, "voxtral run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  std::vector<const std::vector<int32_t>*> prompts;
  std::vector<const float*> audio;
  std::vector<int> rows;
  // Inactive utterances get a row too, with a null prompt, so row b stays utterance b in the
  // cache, the outputs and the results. The pointers refer into u, which must not be resized
  // before the upload.
  for (const Utterance& x : u) {
    prompts.push_back(x.active ? &x.prompt : nullptr);
    audio.push_back(x.audio.data());
    rows.push_back(x.N);
  }
  causal_lm::upload_prefill_batched(pg, prompts, audio, rows, kAudioStart, hp.dec_hidden);
  int code = 0;
  if (!compute_graph(s, pg.graph, code)) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: prefill compute failed (%d)", code);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // The graph itself picks the largest logit, so one id per row is copied back instead of whole
  // rows of logits. It has to be read before the next context reset.
  std::vector<int32_t> first(static_cast<size_t>(n));
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));

  if (auto st = fresh_context(s, 32, "voxtral run_batch: ggml_init (step) failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  BatchedStepGraph g = build_step_graph_batched(s.compute_ctx, m.tensors, hp, s.kv_batched, n_kv, n, s.flash_decoder);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st =
          allocate(s, m, g.graph, "voxtral run_batch: step graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  causal_lm::BatchState state;
  std::vector<std::vector<int32_t>> outputs(static_cast<size_t>(n));
  for (size_t b = 0; b < u.size(); ++b) {
    // All rows are added in order, active or not, which keeps the state aligned with the rows of
    // the graph. An inactive row's first id is not recorded as output.
    state.add(u[b].active, first[b], u[b].prompt.size());
    if (u[b].active) outputs[b] = {first[b]};
  }
  const EncDecStepIO io{g.input_ids, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
  causal_lm::GenerateStats stats;
  std::vector<bool> truncated;
  if (auto st =
          causal_lm::generate_batched(s, s.sched, io, n, n_kv, hp.eos_id, G, state, outputs, &stats, &truncated)) {
    return st;
  }
  const int64_t decode_us = micros_since(start);
  // The session receives results only after the whole batch has been generated, one per utterance
  // in input order.
  for (size_t b = 0; b < u.size(); ++b) {
    const Utterance& x = u[b];
    if (!x.active) {
      append_status(s, x.status);
      continue;
    }
    RunResult r = finish_utterance(m, outputs[b], n_samples[b]);
    if (truncated[b]) s.truncated = true;
    r.status = truncated[b] ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
    // The stages ran for the batch as a whole, so their times are split evenly over the decoded
    // utterances: 900 over 3 gives 300 each, whatever their lengths.
    r.frontend_us = mel_us / decoded;
    r.encode_us = enc_us / decoded;
    r.decode_us = decode_us / decoded;
    s.batch_results.push_back(std::move(r));
  }
  // The batch succeeds even when single utterances were dropped or truncated; their own status
  // says so.
  return TRANSCRIBE_STATUS_OK;
}

// A batch one utterance at a time, each a whole run.
transcribe_status run_batch_serial(VoxtralSession& s, const float* const* samples, const int* n_samples, int n,
                                   const transcribe_run_params& params) {
  return run_one_by_one(s, samples, n_samples, n, [&](const float* x, int count) { return run(&s, x, count, params); });
}

}  // namespace

transcribe_status prefill_chunked(VoxtralSession& s, const VoxtralModel& m, const std::vector<int32_t>& prompt, int N,
                                  int C, std::vector<float>& logits) {
  const HParams& hp = m.hparams;
  const int T = static_cast<int>(prompt.size());
  // Rounds up, so the last chunk may be shorter: T = 1000 with C = 512 gives 2 chunks, of 512 and
  // 488 tokens.
  const int chunks = (T + C - 1) / C;
  log(TRANSCRIBE_LOG_DEBUG, "voxtral prefill: %d tokens in %d chunks of %d", T, chunks, C);
  const auto H = static_cast<size_t>(hp.dec_hidden);
  for (int i = 0; i < chunks; ++i) {
    const int start = i * C, L = std::min(C, T - start), end = start + L;
    // The overlap of [start, end) with the text before the audio, the audio and the text after it.
    // For T = 1000, C = 512, N = 900 and an audio start of 3, chunk 0 gets 3, 509 and 0, and chunk
    // 1 gets 0, 391 and 97. The audio parts sum to 900.
    const int prefix = std::max(0, std::min(kAudioStart, end) - start);
    const int audio = std::max(0, std::min(kAudioStart + N, end) - std::max(kAudioStart, start));
    const int suffix = L - prefix - audio;
    const bool last = i == chunks - 1;
    // Each chunk has its own graph in a fresh context; what earlier chunks computed reaches it
    // through the cache in s.kv.
    if (auto st = fresh_context(s, 64, "voxtral prefill: ggml_init failed \xE2\x80\x94 out of memory.")) return st;
    PrefillChunkGraph g = build_prefill_chunk_graph(s.compute_ctx, m.tensors, hp, s.kv, L, end, prefix, audio, suffix,
                                                    s.flash_decoder, last);
    if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    char message[128];
    std::snprintf(message, sizeof message,
                  "voxtral prefill: chunk %d/%d graph alloc failed \xE2\x80\x94 out of memory.", i + 1, chunks);
    if (auto st = allocate(s, m, g.graph, message)) return st;
    if (g.input_ids != nullptr) set_tensor(g.input_ids, &prompt[static_cast<size_t>(start)]);
    if (g.enc_out != nullptr) {
      // Skips the audio rows used by earlier chunks: in the example above, chunk 1 starts at row
      // 512 - 3 = 509, just where chunk 0 stopped.
      set_tensor(g.enc_out, &s.audio[static_cast<size_t>(std::max(kAudioStart, start) - kAudioStart) * H]);
    }
    const std::vector<int32_t> pos = causal_lm::positions_from(start, L);
    // A token is stored in the cache row equal to its position, so the 64-bit row indices are the
    // positions again.
    std::vector<int64_t> rows(pos.begin(), pos.end());
    // L rows of `end` columns, because a chunk's tokens attend to the earlier chunks' cache rows
    // as well as their own. In the example, chunk 1 has 488 rows of 1000.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(end) * static_cast<size_t>(L));
    causal_lm::prefill_mask(mask.data(), end, L, start);
    set_tensor(g.positions, pos.data());
    set_tensor(g.kv_idx, rows.data());
    set_tensor(g.attn_mask, mask.data());
    int code = 0;
    if (!compute_graph(s, g.graph, code)) {
      log(TRANSCRIBE_LOG_ERROR, "voxtral prefill: chunk %d/%d compute failed (%d)", i + 1, chunks, code);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Only the last prompt token's successor is wanted, so logits are fetched from the last chunk
    // alone.
    if (last) {
      if (dump_enabled()) dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
      logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
      ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    }
  }
  // Set once all chunks are in the cache; a failing chunk returns earlier and leaves the counts
  // untouched.
  s.kv.n_past = s.kv.n_filled = T;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status prefill(VoxtralSession& s, const VoxtralModel& m, const std::vector<int32_t>& prompt, int N,
                          std::vector<float>& logits) {
  if (auto st = fresh_context(s, 64, "voxtral run: ggml_init (prefill) failed \xE2\x80\x94 out of memory.")) return st;
  const int T = static_cast<int>(prompt.size());
  const int C = causal_lm::prefill_chunk();
  // A prompt of exactly C tokens still goes through one graph. The chunked path resets the context
  // again for its own graphs.
  if (C < T) {
    if (dump_enabled()) {
      log(TRANSCRIBE_LOG_WARN,
          "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only dec.logits_raw is dumped "
          "(per-chunk hidden states have no single-shot counterpart)",
          T, C);
    }
    return prefill_chunked(s, m, prompt, N, C, logits);
  }
  if (auto st = prefill_single(s, m, prompt, N, logits)) return st;
  s.kv.n_past = s.kv.n_filled = T;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto* m = static_cast<const VoxtralModel*>(session->model);
  if (m == nullptr || m->weights.backends.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<VoxtralSession*>(session);
  // Checked before any work, so an abort already requested does not cost the feature computation.
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  dump_init();
  if (!m->frontend) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral run: model has no MelFrontend");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  int N = 0;
  // Leaves the embeddings in s.audio, where decode's prefill picks them up; N tells how many
  // tokens of them are valid.
  if (auto st = encode(s, *m, samples, n_samples, N)) return st;
  return decode(s, *m, N, n_samples, params);
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances <= 0) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  auto* m = static_cast<const VoxtralModel*>(session->model);
  if (m == nullptr || m->weights.backends.backends.empty() || !m->frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<VoxtralSession*>(session);
  dump_init();
  // Dumps are made by the single-run code, and a batch of one gains nothing from sharing graphs.
  // Flash attention switched off for either part also leads to the serial path.
  if (!s.flash_encoder || !s.flash_decoder || dump_enabled() || n_utterances == 1) {
    return run_batch_serial(s, samples, n_samples, n_utterances, params);
  }
  const Window w = window_geometry(m->hparams);
  const int C = causal_lm::prefill_chunk();
  for (int i = 0; i < n_utterances; ++i) {
    // A lower bound, since just the audio tokens are known before the prompt is built. With 375
    // tokens per window and C = 512, a two-window input needs 750 and sends the whole batch to the
    // serial path. A prompt that passes C only through its text stays in the batch. Null or empty
    // input counts as 0 and is dealt with later.
    const int64_t needed = samples[i] != nullptr && n_samples[i] > 0 ? w.tokens * windows_for(n_samples[i], w) : 0;
    if (needed > C) {
      log(TRANSCRIBE_LOG_DEBUG,
          "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) \xE2\x80\x94 running the batch serially "
          "so prefill can chunk",
          i, static_cast<long long>(needed), C);
      return run_batch_serial(s, samples, n_samples, n_utterances, params);
    }
  }
  std::vector<Utterance> u(static_cast<size_t>(n_utterances));
  auto start = Clock::now();
  run_batch_mel(s, *m, samples, n_samples, u);
  const int64_t mel_us = micros_since(start);
  start = Clock::now();
  // An encoder failure ends the whole batch before any result has been appended.
  if (auto st = encode_batched(s, *m, u)) return st;
  const int64_t enc_us = micros_since(start);
  return decode_batched(s, *m, u, n_samples, params, mel_us, enc_us);
}

}  // namespace transcribe::voxtral
