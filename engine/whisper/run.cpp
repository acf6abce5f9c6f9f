/*
 * Turns a buffer of audio samples into timed text with an encoder-decoder speech model. The whole
 * input becomes one mel spectrogram and the caller's options become a plan; a loop then takes a
 * window of frames, encodes it, fills the cross-attention cache, decodes, splits the tokens into
 * segments and moves on. The passes share the session's compute context, scheduler and KV cache,
 * so each graph is built, allocated, fed, computed and read back before the next one. Encoding
 * comes first in each window: it leaves its output in a session tensor for the later passes and
 * creates the scheduler they allocate on. Token history, language and random generator carry over
 * from window to window.
 */
#include "whisper/run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.h"
#include "ggml-alloc.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/threads.h"
#include "whisper/decode.h"
#include "whisper/decoder.h"
#include "whisper/encoder.h"
#include "whisper/sampling.h"
#include "whisper/segments.h"

namespace transcribe::whisper {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
// The letters go in lowest byte first, so in little-endian memory the tag reads W, H, R, N.
// plan_run checks the caller's extension struct against it.
constexpr uint32_t kRunTag = uint32_t{'W'} | uint32_t{'H'} << 8 | uint32_t{'R'} << 16 | uint32_t{'N'} << 24;
// Size given to the session's scheduler, which is created once and then serves the encoder,
// cross-attention and decoder graphs alike, so it has to cover the largest of them.
constexpr int kSchedGraphNodes = 16384;

// Splits a pass into consecutive stages. Each lap charges the time since the last lap, or since
// construction, to one stage and restarts from that same clock reading, so no time is lost between
// stages. A pass that returns early leaves its current stage uncounted.
struct Timer {
  PerfCounters& perf;
  int64_t start = ggml_time_us();
  int64_t lap(PerfStage stage) {
    const int64_t now = ggml_time_us();
    const int64_t elapsed = now - start;
    perf.add(stage, elapsed);
    start = now;
    return elapsed;
  }
};

// Opens the first T_enc columns of each row and hides the rest, which matters when the mask is
// wider than the encoder output: with T_enc 1500 and 1504 columns, the last four are hidden. A
// null mask is accepted and means there is nothing to fill.
void fill_cross_mask(ggml_tensor* mask, int T_enc) {
  if (mask == nullptr) return;
  std::vector<float> v(static_cast<size_t>(ggml_nelements(mask)));
  for (int64_t r = 0; r < mask->ne[1]; ++r) {
    for (int64_t c = 0; c < mask->ne[0]; ++c) v[static_cast<size_t>(r * mask->ne[0] + c)] = c < T_enc ? 0.0f : kMaskHidden;
  }
  ggml_backend_tensor_set(mask, v.data(), 0, ggml_nbytes(mask));
}

// Additive mask of `rows` query rows at positions first..first+rows-1 over the mask's columns.
void fill_causal_mask(ggml_tensor* mask, int first, int rows, int n_kv) {
  if (mask == nullptr) return;
  const int64_t A = mask->ne[0];
  std::vector<float> v(static_cast<size_t>(A * rows));
  for (int r = 0; r < rows; ++r) {
    // A cell is open when its column is not after the row's own position and lies below n_kv. With
    // first 5, one row and n_kv 6, columns 0 to 5 are open and any padding from 6 on is hidden.
    for (int64_t c = 0; c < A; ++c) v[static_cast<size_t>(r * A + c)] = c <= first + r && c < n_kv ? 0.0f : kMaskHidden;
  }
  // The vector holds A * rows floats but the byte count comes from the tensor, so the mask must be
  // F32 with exactly `rows` rows, or the upload would read past the vector.
  ggml_backend_tensor_set(mask, v.data(), 0, ggml_nbytes(mask));
}

// Each block's output as "<prefix>.block.N.out", stage "<stage>.blockN.out".
void dump_block_outputs(const char* prefix, const char* stage_prefix, const std::vector<ggml_tensor*>& outputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    char name[64], stage[64];
    std::snprintf(name, sizeof name, "%s.block.%zu.out", prefix, i);
    std::snprintf(stage, sizeof stage, "%s.block%zu.out", stage_prefix, i);
    dump_tensor(name, outputs[i], stage);
  }
}

}  // namespace

// Readies the shared scheduler for one graph. Inputs can be uploaded only after this succeeds,
// because the graph's tensors have no memory before it. A graph the backends can't run and one
// that doesn't fit give different statuses, and `failure` is the text logged for the second case.
transcribe_status allocate_graph(WhisperSession& s, ggml_cgraph* graph, const char* failure) {
  if (!graph_supported(s.sched, graph, "whisper run")) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  // The default count follows the machine's load graph by graph, as a run can outlast the load it
  // started in.
  set_backend_n_threads(s.sched, s.n_threads);
  // The scheduler still holds the previous graph's allocation. Resetting drops it, so anything
  // wanted from that graph must have been copied out by now.
  ggml_backend_sched_reset(s.sched);
  if (ggml_backend_sched_alloc_graph(s.sched, graph)) return TRANSCRIBE_STATUS_OK;
  log(TRANSCRIBE_LOG_ERROR, "whisper run: %s", failure);
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

namespace {

transcribe_status compute_graph(WhisperSession& s, ggml_cgraph* graph) {
  return compute_status(ggml_backend_sched_graph_compute(s.sched, graph));
}

// The decoder graphs over the session's caches: one prompt pass per attempt, then one freshly
// built one-token graph per step.
class GraphLogitsSource final : public LogitsSource {
 public:
  GraphLogitsSource(WhisperSession& s, const WhisperModel& m, int T_enc, bool dump_first)
      : s_(s), m_(m), T_enc_(T_enc), dump_(dump_first) {
    // Only Metal with flash attention pads, to 32; a pad of 1 changes nothing. Padding can make
    // the mask wider than the positions in use, which is why fill_causal_mask also takes n_kv.
    pad_ = m.backends.primary_kind == BackendKind::metal && s.flash_decoder ? 32 : 1;
  }

  // Starts an attempt: runs all prompt tokens in one graph at positions 0 to n - 1, then reads
  // back the logits of the last row and, if `start` is given, of start_row. The tokens must not be
  // empty and start_row must be below n. step may follow only after this returns 0, since it
  // extends the cache filled here.
  int prompt(const std::vector<int32_t>& tokens, int start_row, std::vector<float>& last,
             std::vector<float>* start) override {
    const int n = static_cast<int>(tokens.size());
    const int V = m_.hp.vocab_size;
    Timer t{s_.perf};
    if (!ensure_compute_ctx(s_, 16 * kMiB)) {
      log(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_init for prompt failed");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Each attempt begins with an empty self-attention cache. The cross-attention part is left
    // alone, so a retry on the same window reuses what cross_attention_pass computed.
    s_.kv.n_past = 0;
    DecoderGraph g = build_decoder_kv_graph(s_.compute_ctx, m_.tensors, m_.hp, s_.kv, n, 0, T_enc_, pad_, true,
                                            s_.flash_decoder);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    t.lap(kPerfPromptBuild);
    if (transcribe_status as = allocate_graph(s_, g.graph, "alloc_graph failed (prompt)")) return as;
    ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    std::vector<int32_t> pos(tokens.size());
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    fill_causal_mask(g.causal_mask, 0, n, n);
    fill_cross_mask(g.cross_mask, T_enc_);
    t.lap(kPerfPromptAlloc);
    if (transcribe_status cs = compute_graph(s_, g.graph)) {
      log(TRANSCRIBE_LOG_ERROR, "whisper run: prompt compute failed");
      return cs;
    }
    t.lap(kPerfPromptCompute);
    // The counts move only after the compute succeeded, so a failed prompt leaves the cache marked
    // as empty.
    s_.kv.n_past = n;
    s_.kv.n_past_copy = n;
    if (dump_) dump_prompt(g);
    const size_t row = static_cast<size_t>(V) * sizeof(float);
    last.resize(static_cast<size_t>(V));
    // The output has one row of V floats per prompt token, so row i starts at byte i * V * 4. For
    // a prompt of 4 tokens the last row starts at 3 * V * 4.
    ggml_backend_tensor_get(g.out, last.data(), static_cast<size_t>(n - 1) * row, row);
    if (start != nullptr) {
      start->resize(static_cast<size_t>(V));
      ggml_backend_tensor_get(g.out, start->data(), static_cast<size_t>(start_row) * row, row);
    }
    t.lap(kPerfPromptTget);
    steps_ = 0;
    return 0;
  }

  // Feeds one token at position n_past and returns the logits for the token after it. The cache
  // must already hold positions 0 to n_past - 1, so calls have to count up by one from the
  // prompt's length. The graph is rebuilt for each step because n_past is built into it.
  int step(int32_t token, int n_past, std::vector<float>& logits) override {
    const int V = m_.hp.vocab_size;
    Timer t{s_.perf};
    if (!ensure_compute_ctx(s_, 4 * kMiB)) {
      log(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_init for step failed");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    DecoderGraph g = build_decoder_kv_graph(s_.compute_ctx, m_.tensors, m_.hp, s_.kv, 1, n_past, T_enc_, pad_, true,
                                            s_.flash_decoder);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    t.lap(kPerfStepBuild);
    if (transcribe_status as = allocate_graph(s_, g.graph, "alloc_graph failed (step)")) return as;
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
    fill_causal_mask(g.causal_mask, n_past, 1, n_past + 1);
    fill_cross_mask(g.cross_mask, T_enc_);
    t.lap(kPerfStepAlloc);
    if (transcribe_status cs = compute_graph(s_, g.graph)) {
      log(TRANSCRIBE_LOG_ERROR, "whisper run: step compute failed");
      return cs;
    }
    t.lap(kPerfStepCompute);
    s_.kv.n_past = n_past + 1;
    s_.kv.n_past_copy = s_.kv.n_past;
    // The counter moves only while dumping and prompt sets it back to zero, so this picks the
    // twentieth step after a prompt and no other.
    if (dump_ && ++steps_ == 20) dump_tensor("dec.logits_raw.gen20", g.logits_raw, "decoder.logits_raw.gen20");
    logits.resize(static_cast<size_t>(V));
    ggml_backend_tensor_get(g.out, logits.data(), 0, static_cast<size_t>(V) * sizeof(float));
    t.lap(kPerfStepTget);
    return 0;
  }

  // Dumps belong to the first attempt of the first window only.
  void stop_dumping() { dump_ = false; }

 private:
  // Reads tensors of the graph just computed, so it has to run before the next allocate_graph
  // takes their memory away.
  void dump_prompt(const DecoderGraph& g) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    dump_block_outputs("dec", "decoder", g.block_outputs);
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    if (g.logits != nullptr) dump_tensor("dec.logits", g.logits, "decoder.logits");
  }

  // Borrowed, not owned: run_whisper makes one source per window on its stack, and the session and
  // model outlive it.
  WhisperSession& s_;
  const WhisperModel& m_;
  int T_enc_;
  bool dump_;
  int pad_ = 1;
  int steps_ = 0;
};

// Wraps the source so the dumps stop after the first attempt.
class FirstAttemptDumps final : public LogitsSource {
 public:
  explicit FirstAttemptDumps(GraphLogitsSource& inner) : inner_(inner) {}
  int prompt(const std::vector<int32_t>& tokens, int start_row, std::vector<float>& last,
             std::vector<float>* start) override {
    // The counter is still 0 at the first prompt, so that attempt and its steps keep dumping. The
    // second prompt, a retry, switches dumping off before its graph is built.
    if (prompts_++ > 0) inner_.stop_dumping();
    return inner_.prompt(tokens, start_row, last, start);
  }
  int step(int32_t token, int n_past, std::vector<float>& logits) override { return inner_.step(token, n_past, logits); }

 private:
  GraphLogitsSource& inner_;
  int prompts_ = 0;
};

}  // namespace

// Decodes the start token alone and picks the language whose token scores highest. It uses the
// graph without a KV cache, as it runs before the window's cross-attention cache is filled. The
// result is a position in lang_token_ids, not a token id, and is -1 if none of those ids lies in
// the vocabulary.
transcribe_status detect_language(WhisperSession& s, const WhisperModel& m, int T_enc, int& index) {
  const int D = m.hp.dec_d_model;
  const int V = m.hp.vocab_size;
  // This graph takes the encoder output as an input of its own, so the data goes through a host
  // copy: read from the session tensor here, uploaded to g.encoder_out after allocation.
  s.enc_out_host.resize(static_cast<size_t>(D) * T_enc);
  ggml_backend_tensor_get(s.enc_out.tensor, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
  if (!ensure_compute_ctx(s, 16 * kMiB)) {
    log(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_init for language detection failed");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  DecoderGraph g = build_decoder_graph(s.compute_ctx, m.tensors, m.hp, 1, T_enc, s.flash_decoder);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  if (transcribe_status as = allocate_graph(s, g.graph, "alloc_graph failed (lang_detect)")) return as;
  const int32_t start = m.hp.decoder_start_token_id;
  ggml_backend_tensor_set(g.token_ids, &start, 0, sizeof start);
  ggml_backend_tensor_set(g.encoder_out, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
  if (transcribe_status cs = compute_graph(s, g.graph)) {
    log(TRANSCRIBE_LOG_ERROR, "whisper run: lang_detect compute failed");
    return cs;
  }
  std::vector<float> logits(static_cast<size_t>(V));
  ggml_backend_tensor_get(g.out, logits.data(), 0, logits.size() * sizeof(float));
  index = -1;
  // The first id inside the vocabulary is taken as it comes; later ones replace it only with a
  // strictly greater logit, so a tie keeps the earlier language. Logits 1.0, 3.0, 3.0 give index
  // 1. No softmax is needed, as it would not change the order.
  for (size_t i = 0; i < m.lang_token_ids.size(); ++i) {
    const int32_t id = m.lang_token_ids[i];
    if (id < 0 || id >= V) continue;
    if (index < 0 || logits[static_cast<size_t>(id)] > logits[static_cast<size_t>(m.lang_token_ids[static_cast<size_t>(index)])]) {
      index = static_cast<int>(i);
    }
  }
  return 0;
}

namespace {

// Computes the cross-attention keys and values from the encoder output once per window, so the
// prompt and steps of every attempt can read them from the cache. The cache must already be set up
// for this T_enc, and s.enc_out must hold the current window.
transcribe_status cross_attention_pass(WhisperSession& s, const WhisperModel& m, int T_enc) {
  Timer t{s.perf};
  if (!ensure_compute_ctx(s, 8 * kMiB)) {
    log(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_init for cross_kv failed");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  CrossKvGraph g = build_cross_kv_graph(s.compute_ctx, m.tensors, m.hp, s.kv, s.enc_out.tensor, T_enc);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  t.lap(kPerfCrossBuild);
  if (transcribe_status as = allocate_graph(s, g.graph, "alloc_graph failed (cross_kv)")) return as;
  t.lap(kPerfCrossAlloc);
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "whisper run: cross_kv compute failed (%d)", static_cast<int>(cs));
    return compute_status(cs);
  }
  t.lap(kPerfCrossCompute);
  // Set only after success. run_whisper clears it before the pass, so a failed pass leaves it
  // false.
  s.kv.cross_filled = true;
  return 0;
}

// Null, empty and all-blank text give an empty string, so callers need a single test for "no
// prompt". For "  hi \n" the first kept index is 2 and the last is 3, which gives a length of 2.
std::string trim_spaces(const char* text) {
  std::string s = text != nullptr ? text : "";
  const char* ws = " \t\n\r";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The caller's prompt as token ids: the given ids, or the encoded initial prompt. 0, or 1 with the
// refusal logged when `report`.
int prompt_tokens(const transcribe_whisper_run_ext& ext, const WhisperModel& m, int32_t marker, int32_t eot,
                  bool report, std::vector<int32_t>& out) {
  out.clear();
  const int V = m.hp.vocab_size;
  // Ids win over text: when they are given, initial_prompt is not looked at. With neither, `out`
  // stays empty and the result is 0.
  if (ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0) {
    out.assign(ext.prompt_tokens, ext.prompt_tokens + ext.n_prompt_tokens);
    if (out.front() == marker) {
      if (report) {
        log(TRANSCRIBE_LOG_ERROR,
            "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library prepends it. "
            "See transcribe_whisper_run_ext docs.",
            marker);
      }
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // Each id selects a row of the token embedding.
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] < 0 || out[i] >= V) {
        if (report) {
          log(TRANSCRIBE_LOG_ERROR, "whisper run: prompt_tokens[%zu]=%d is outside the vocabulary (vocab_size=%d)", i,
              out[i], V);
        }
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
      }
    }
    return 0;
  }
  const std::string trimmed = trim_spaces(ext.initial_prompt);
  if (trimmed.empty()) return 0;
  // The text gets exactly one leading space however the caller spaced it, so its first word is
  // encoded like a word in mid-sentence.
  const std::string text = " " + trimmed;
  // Looks for spelled-out special tokens before encoding, so the refusal can name the piece. An
  // unknown piece moves the scan only past its "<|", because a real one may start inside it: in
  // "<|a<|endoftext|>" the first piece runs to the end and is no token, then the scan resumes at
  // "a" and finds "<|endoftext|>".
  for (size_t at = text.find("<|"); at != std::string::npos; at = text.find("<|", at)) {
    const size_t close = text.find("|>", at + 2);
    if (close == std::string::npos) break;
    const std::string piece = text.substr(at, close + 2 - at);
    const int id = m.tok.find_token(piece);
    if (id >= 0 && id >= eot) {
      if (report) {
        log(TRANSCRIBE_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
            piece.c_str(), id);
      }
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    at = id >= 0 ? close + 2 : at + 2;
  }
  int status = 0;
  // The tokenizer can fail by status or by throwing invalid_argument. Both become one status here,
  // so the caller sees a single kind of refusal.
  try {
    status = m.tok.encode(text, out);
  } catch (const std::invalid_argument&) {
    status = 1;
  }
  if (status != 0) {
    if (report) log(TRANSCRIBE_LOG_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  // The scan above judged the spelling; this judges the ids the tokenizer really produced. They
  // must be ordinary text, below eot, and must fit the embedding table.
  for (int32_t id : out) {
    if (id >= eot || id < 0 || id >= V) {
      if (report) log(TRANSCRIBE_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token id %d", id);
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
  }
  return 0;
}

// Drops from the front so that the newest n stay: with n 3, {1, 2, 3, 4, 5} becomes {3, 4, 5}. A
// shorter vector is left as it is.
void keep_last(std::vector<int32_t>& v, size_t n) {
  if (v.size() > n) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
}

// What finish needs to build a result at any point of the run. decode_start_us stays -1 until the
// first window has been encoded, so an abort before that reports a decode time of 0.
struct RunState {
  bool want_ts = false;
  int32_t ts_begin = 0;
  int vocab = 0;
  std::vector<int32_t> all_tokens, text_tokens;
  int64_t decode_start_us = -1;
};

// Both a completed run and one aborted in the window loop end here, so an abort still gives a
// result from the windows accepted so far. Error returns don't come through here.
void finish(WhisperSession& s, const WhisperModel& m, const RunState& st) {
  s.decode_us = st.decode_start_us >= 0 ? ggml_time_us() - st.decode_start_us : 0;
  assemble_result(s, m.tok, st.want_ts, st.ts_begin, st.vocab, st.all_tokens, st.text_tokens);
  print_timing_trace(s.perf);
}

}  // namespace

transcribe_status compute_mel(const WhisperModel& m, const float* samples, int n, int n_threads,
                              std::vector<float>& mel, int& n_mels, int& n_frames) {
  const WhisperHParams& hp = m.hp;
  // Values below 1 fall back to sizes that fit together at a hop of 160: 480000 / 160 = 3000.
  // run_whisper repeats the frame fallback for its window buffer, so the two must stay equal.
  const int n_window_samples = hp.fe_n_samples < 1 ? 480000 : hp.fe_n_samples;
  const int nb_max_frames = hp.fe_nb_max_frames < 1 ? 3000 : hp.fe_nb_max_frames;
  const int hop = std::max(1, hp.fe_hop_length);
  // Short input counts as padded with silence to one full window, but only the take and a tail of
  // silence long enough for every frame that reaches into it are computed: the frames after that
  // hold nothing but silence, whose value is the smallest one.
  const bool short_form = n <= n_window_samples;
  std::vector<float> padded;
  const float* pcm = samples;
  size_t count = static_cast<size_t>(n);
  if (short_form) {
    const size_t tail = 2 * static_cast<size_t>(std::max(1, hp.fe_n_fft)) + static_cast<size_t>(hop);
    // With an FFT size of 400 and a hop of 160 the tail is 960 samples, so a take of 16000 is
    // computed as 16960 instead of 480000. The cap stops a take close to the full window from
    // growing past it.
    padded.assign(std::min(static_cast<size_t>(n) + tail, static_cast<size_t>(n_window_samples)), 0.0f);
    std::copy(samples, samples + n, padded.begin());
    pcm = padded.data();
    count = padded.size();
  }
  std::vector<float> bands;
  const int fs = m.frontend->compute(pcm, count, bands, n_mels, n_frames, n_threads);
  if (fs != 0) {
    log(TRANSCRIBE_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", fs);
    return static_cast<transcribe_status>(fs);
  }
  if (n_mels != hp.num_mel_bins) {
    log(TRANSCRIBE_LOG_ERROR, "whisper run: mel n_mels %d != expected %d", n_mels, hp.num_mel_bins);
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  const int computed = n_frames;
  if (short_form) n_frames = nb_max_frames;
  // For long input n_frames still equals `computed`, so only the lower bound can fail there. That
  // bound also matters below, where the minimum of an empty vector would be read through its end.
  if (computed < 1 || computed > n_frames) {
    log(TRANSCRIBE_LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", computed, nb_max_frames);
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  const float silence = *std::min_element(bands.begin(), bands.end());
  mel.assign(static_cast<size_t>(n_frames) * n_mels, silence);
  for (int b = 0; b < n_mels; ++b) {
    const float* row = bands.data() + static_cast<size_t>(b) * computed;
    // Turns rows of bands into rows of frames, so a run of frames is one contiguous block that
    // run_whisper can copy in a single step. With 80 bands, band 2 of frame 5 lands at 5 * 80 + 2
    // = 402.
    for (int t = 0; t < computed; ++t) mel[static_cast<size_t>(t) * n_mels + b] = row[t];
  }
  return TRANSCRIBE_STATUS_OK;
}

// Resolves and checks the options before any window is encoded, using the model but no session.
// `report` decides only whether this code logs a refusal; the status is the same either way. Null
// params mean the defaults. After a refusal the plan is only partly filled and must not be used.
transcribe_status plan_run(const WhisperModel& m, const transcribe_run_params* params, bool report, RunPlan& plan) {
  const WhisperHParams& hp = m.hp;
  const int V = hp.vocab_size;
  plan = RunPlan{};
  const int granularity = params != nullptr ? params->timestamps : 0;
  if (granularity == TRANSCRIBE_TIMESTAMPS_WORD) return TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS;
  plan.want_ts = granularity == TRANSCRIBE_TIMESTAMPS_MODEL_DEFAULT || granularity == TRANSCRIBE_TIMESTAMPS_SEGMENT;
  // Timestamp ids are taken to begin right after the no-timestamps id, so 50363 there gives 50364
  // here.
  plan.ts_begin = hp.no_timestamps_token_id + 1;

  plan.multilingual = m.caps.lang_detect != 0;
  const int task = params != nullptr ? params->task : 0;
  const char* language = params != nullptr && params->language != nullptr && *params->language != '\0'
                             ? params->language : nullptr;
  plan.task_token = task == 1 ? hp.translate_token_id : hp.transcribe_token_id;
  // Task and language tokens enter the prompt of multilingual models only, so they are resolved
  // only here. The other branch accepts just transcription, with no language or "en".
  if (plan.multilingual) {
    if (plan.task_token < 0 || plan.task_token >= V) {
      if (report) log(TRANSCRIBE_LOG_ERROR, "whisper run: model has no %s token", task == 1 ? "translate" : "transcribe");
      return TRANSCRIBE_STATUS_UNSUPPORTED_TASK;
    }
    // Codes and ids are parallel tables, read up to the shorter one's end. The first match with a
    // non-negative id wins, and a code whose id is negative counts as not found. With no language
    // given the token stays unset, and run_whisper detects it in the first window.
    if (language != nullptr) {
      for (size_t i = 0; i < m.lang_codes.size() && i < m.lang_token_ids.size() && plan.language_token < 0; ++i) {
        if (m.lang_codes[i] == language) plan.language_token = m.lang_token_ids[i];
      }
      if (plan.language_token < 0) {
        if (report) {
          log(TRANSCRIBE_LOG_ERROR,
              "whisper run: language '%s' not in model's language table — cannot build decoder prompt", language);
        }
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
      }
    }
  } else {
    if (task == 1) {
      if (report) {
        log(TRANSCRIBE_LOG_ERROR, "whisper run: this model does not support translate (non-multilingual variant)");
      }
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    if (language != nullptr && std::strcmp(language, "en") != 0) {
      if (report) {
        log(TRANSCRIBE_LOG_ERROR,
            "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')", language);
      }
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
  }

  transcribe_whisper_run_ext& ext = plan.ext;
  transcribe_whisper_run_ext_init(&ext);
  if (params != nullptr && params->ext != nullptr) {
    // Checked before the copy, because memcpy reads sizeof ext bytes through a pointer that merely
    // claims to be this struct. The copy is shallow: the prompt pointers in plan.ext still lead to
    // the caller's memory.
    if (transcribe_status c = transcribe_ext_check(params->ext, kRunTag, sizeof ext)) return c;
    std::memcpy(&ext, params->ext, sizeof ext);
  }
  if (ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens) {
    if (report) {
      log(TRANSCRIBE_LOG_ERROR,
          "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
    }
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  plan.eot = m.tok.eos_token_id >= 0 ? m.tok.eos_token_id : 50257;
  plan.marker = hp.prev_sot_token_id >= 0 ? hp.prev_sot_token_id : m.tok.find_token("<|startofprev|>");
  // An id beyond the vocabulary has no embedding row, so it is treated as if the model had no
  // marker.
  if (plan.marker >= V) plan.marker = -1;
  const bool wants_prompt = (ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0) ||
                            !trim_spaces(ext.initial_prompt).empty() || ext.condition_on_prev_tokens;
  // Has to come before the prompt is stored: from here on a non-empty plan.P implies a valid
  // marker, and window_prompt relies on that when it pushes the marker untested.
  if (plan.marker < 0 && wants_prompt) {
    if (report) {
      log(TRANSCRIBE_LOG_ERROR,
          "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable");
    }
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  if (int ps = prompt_tokens(ext, m, plan.marker, plan.eot, report, plan.P)) return static_cast<transcribe_status>(ps);
  const int n_text_ctx = hp.max_target_positions;
  // Limit for earlier text: the caller's value if it is at least 1, else half the decoder context
  // less one, so a context of 448 gives 223. The outer max keeps it at 1 or more even for a tiny
  // context.
  plan.max_prompt =
      static_cast<size_t>(std::max(1, ext.max_prompt_tokens >= 1 ? ext.max_prompt_tokens : n_text_ctx / 2 - 1));
  keep_last(plan.P, plan.max_prompt);
  plan.all_segments = ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;

  // These settings hold for the whole run. ts_end depends on the window, so run_whisper sets it on
  // a copy of its own.
  DecodeConfig& cfg = plan.cfg;
  cfg.vocab = V;
  cfg.eot = plan.eot;
  cfg.no_timestamps_token_id = hp.no_timestamps_token_id;
  cfg.ts_begin = plan.ts_begin;
  cfg.n_text_ctx = n_text_ctx;
  cfg.suppress = hp.suppress_tokens;
  cfg.begin_suppress = hp.begin_suppress_tokens;
  cfg.want_ts = plan.want_ts;
  cfg.max_initial = max_initial_index(ext.max_initial_timestamp);
  cfg.logprob_threshold = ext.logprob_threshold;
  cfg.no_speech_threshold = ext.no_speech_threshold;
  cfg.compression_ratio_threshold = ext.compression_ratio_threshold;
  plan.temperatures = temperature_list(ext.temperature, ext.temperature_increment);
  return TRANSCRIBE_STATUS_OK;
}

// Builds the decoder's prefix: optional earlier text behind the marker, then the start, language
// and task tokens, and the no-timestamps token if timestamps are off. start_row gets the index of
// the start token, whose logits the prompt pass can return separately. A marker and 10 text tokens
// give start_row 11; without earlier text it is 0. For a multilingual model the language token
// must be resolved by now.
std::vector<int32_t> window_prompt(const RunPlan& plan, const WhisperHParams& hp,
                                   const std::vector<std::vector<int32_t>>& history, bool condition, bool first,
                                   int32_t language_token, int& start_row) {
  std::vector<int32_t> prompt;
  if (condition && !history.empty() && plan.marker >= 0) {
    prompt.push_back(plan.marker);
    // Only with all_segments is the caller's prompt added here. Otherwise run_whisper has already
    // put it at the front of the history, and adding it would repeat it.
    if (plan.all_segments) prompt.insert(prompt.end(), plan.P.begin(), plan.P.end());
    std::vector<int32_t> joined;
    for (const auto& entry : history) {
      size_t keep = entry.size();
      // If the last token but one is a timestamp, the final token is left out: an entry of a
      // timestamp, two words and two closing timestamps keeps its first four. Entries of one or
      // two tokens stay whole.
      if (entry.size() > 2 && is_timestamp(entry[entry.size() - 2], plan.ts_begin, hp.vocab_size)) keep -= 1;
      joined.insert(joined.end(), entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(keep));
    }
    keep_last(joined, plan.max_prompt);
    prompt.insert(prompt.end(), joined.begin(), joined.end());
  } else if (!plan.P.empty() && (first || plan.all_segments)) {
    // With no history in use, the caller's prompt applies to the first window, or to each such
    // window when all_segments is set.
    prompt.push_back(plan.marker);
    prompt.insert(prompt.end(), plan.P.begin(), plan.P.end());
  }
  start_row = static_cast<int>(prompt.size());
  prompt.push_back(hp.decoder_start_token_id);
  if (plan.multilingual) {
    prompt.push_back(language_token);
    prompt.push_back(plan.task_token);
  }
  if (!plan.want_ts) prompt.push_back(hp.no_timestamps_token_id);
  return prompt;
}

namespace {

// Takes one input through all stages. Failures up to the mel return before clear_result, later
// ones after it. An error inside a window returns at once, while an abort there goes through
// abort_run and still builds a result.
transcribe_status run_whisper(WhisperSession& s, const WhisperModel& m, const float* samples, int n,
                              const transcribe_run_params* params) {
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  dump_init();
  s.perf.clear();
  const WhisperHParams& hp = m.hp;
  const int nb_max_frames = hp.fe_nb_max_frames < 1 ? 3000 : hp.fe_nb_max_frames;
  if (!m.frontend) {
    log(TRANSCRIBE_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }

  // A sample that is not a number would turn every mel value of its window into garbage.
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(samples[i])) {
      log(TRANSCRIBE_LOG_ERROR, "whisper run: sample %d is not a finite number", i);
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
  }
  // The mel of the whole input, once.
  int n_mels = 0, n_frames = 0;
  const int64_t mel_start = ggml_time_us();
  if (transcribe_status ms = compute_mel(m, samples, n, s.n_threads, s.mel, n_mels, n_frames)) return ms;
  s.frontend_us = ggml_time_us() - mel_start;
  // Windows seek over the frames that hold the take, never over the padding after it.
  const int hop = std::max(1, hp.fe_hop_length);
  // Rounded up so that a partial last hop counts: 16100 samples at a hop of 160 give (16100 + 159)
  // / 160 = 101 frames. The sum is 64-bit because it could overflow for an n near the int limit.
  const int content_frames = std::min(n_frames, static_cast<int>((static_cast<int64_t>(n) + hop - 1) / hop));
  // In 32 bits n * 1000 would overflow beyond 2147483 samples, about 134 seconds at 16 kHz.
  const int64_t audio_end_ms = static_cast<int64_t>(n) * 1000 / std::max(1, hp.fe_sample_rate);

  s.clear_result();
  s.chunk_traces.clear();
  RunPlan plan;
  if (transcribe_status ps = plan_run(m, params, true, plan)) return ps;
  RunState st;
  st.want_ts = plan.want_ts;
  st.ts_begin = plan.ts_begin;
  st.vocab = hp.vocab_size;
  const int V = hp.vocab_size;
  const int n_text_ctx = hp.max_target_positions;
  int32_t language_token = plan.language_token;
  // One generator serves all windows and their attempts, so the draws in a window depend on how
  // many were made before it.
  std::mt19937 gen = make_generator(plan.ext.seed);
  std::vector<std::vector<int32_t>> history;
  // As the oldest history entry, the caller's prompt is trimmed together with the decoded text and
  // drops out as that text grows.
  if (!plan.all_segments && !plan.P.empty()) history.push_back(plan.P);
  DecodeConfig cfg = plan.cfg;
  DecodeHooks hooks;
  hooks.abort = [&s] { return s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0; };
  hooks.perf = &s.perf;
  hooks.scratch = &s.sampling_scratch;
  st.all_tokens.reserve(256);
  st.text_tokens.reserve(256);

  auto abort_run = [&] {
    s.aborted = true;
    finish(s, m, st);
    return TRANSCRIBE_STATUS_ABORTED;
  };
  std::vector<float> window(static_cast<size_t>(nb_max_frames) * n_mels);
  bool condition = plan.ext.condition_on_prev_tokens != 0;
  int seek = 0;
  for (bool first = true; seek < content_frames; first = false) {
    if (hooks.abort()) return abort_run();
    s.perf.windows += 1;
    // `frames` counts frames of the take, `copied` what the mel can supply, which for short input
    // includes the silence after it. A take of 500 frames gives 500 and 3000. Near the end of long
    // input the mel runs out as well, and the rest of the window stays zero.
    const int frames = std::min(content_frames - seek, nb_max_frames);
    const int copied = std::min(n_frames - seek, nb_max_frames);
    std::fill(window.begin(), window.end(), 0.0f);
    std::copy(s.mel.begin() + static_cast<std::ptrdiff_t>(seek) * n_mels,
              s.mel.begin() + static_cast<std::ptrdiff_t>(seek + copied) * n_mels, window.begin());
    int T_enc = 0;
    const int64_t enc_start = ggml_time_us();
    if (transcribe_status es = encode_window(s, m, window.data(), n_mels, nb_max_frames, first, T_enc)) return es;
    if (first) {
      s.encode_us = ggml_time_us() - enc_start;
      // encode_us holds the first window's encoding alone. The decode time runs from here to
      // finish, so it also covers language detection and the encoding of later windows.
      st.decode_start_us = ggml_time_us();
      // The language is detected once, from the first window's encoder output, and then kept for
      // the rest of the run. It must be known before window_prompt puts it into the prefix.
      if (plan.multilingual && language_token < 0 && !m.lang_token_ids.empty()) {
        int index = -1;
        if (int ds = detect_language(s, m, T_enc, index)) return static_cast<transcribe_status>(ds);
        if (index >= 0) {
          language_token = m.lang_token_ids[static_cast<size_t>(index)];
          s.detected_language = m.lang_codes[static_cast<size_t>(index)];
        }
      }
      if (plan.multilingual && language_token < 0) {
        log(TRANSCRIBE_LOG_ERROR, "whisper run: could not resolve a decoder language token");
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
      }
    }

    int start_row = 0;
    const std::vector<int32_t> prompt = window_prompt(plan, hp, history, condition, first, language_token, start_row);
    // At least one position must remain for a generated token: with a context of 448 the longest
    // accepted prefix is 447.
    if (static_cast<int>(prompt.size()) >= n_text_ctx) {
      log(TRANSCRIBE_LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld",
          static_cast<int>(prompt.size()), static_cast<long long>(n_text_ctx));
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }

    // The cache is kept across windows and runs as long as its shape fits, and is freed and
    // rebuilt when the batch, context or encoder length differs. Its old contents need no
    // clearing, as both parts are filled anew before they are used.
    if (s.kv.buffer == nullptr || s.kv.n_batch != 1 || s.kv.n_ctx != n_text_ctx || s.kv.n_cross != T_enc) {
      kv_cache_free(s.kv);
      if (!kv_cache_init(s.kv, m.backend, n_text_ctx, T_enc, hp.dec_d_model, hp.dec_n_layers, choose_kv_type(s))) {
        log(TRANSCRIBE_LOG_ERROR, "whisper run: KV cache init failed");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
      }
    }
    s.kv.cross_filled = false;
    if (transcribe_status cs = cross_attention_pass(s, m, T_enc)) return cs;

    // In the window that holds the end of the take, a timestamp at or past that end ends an attempt:
    // nothing after it can be in the audio.
    cfg.ts_end = seek + nb_max_frames >= content_frames ? st.ts_begin + (frames + 1) / 2 : -1;
    GraphLogitsSource graphs(s, m, T_enc, first && dump_enabled());
    FirstAttemptDumps source(graphs);
    WindowResult w;
    const int ws = decode_window(source, cfg, prompt, start_row, plan.temperatures, gen, hooks, w);
    if (ws == TRANSCRIBE_STATUS_ABORTED) return abort_run();
    if (ws != 0) return static_cast<transcribe_status>(ws);

    transcribe_whisper_chunk_trace trace;
    transcribe_whisper_chunk_trace_init(&trace);
    // A frame counts as 10 ms, which is a hop of 160 at 16 kHz, so seek 3000 starts at 30000 ms.
    trace.start_ms = static_cast<int64_t>(seek) * 10;
    trace.end_ms = static_cast<int64_t>(seek + frames) * 10;
    trace.temperature = w.temperature;
    trace.compression_ratio = w.attempt.compression_ratio;
    trace.avg_logprob = w.attempt.avg_logprob;
    trace.no_speech_prob = w.no_speech_prob;
    trace.skipped = w.skipped ? 1 : 0;
    trace.temperature_index = w.temperature_index;
    // Stored before the skip is acted on, so skipped windows have a trace too.
    s.chunk_traces.push_back(trace);
    // Text drawn at a temperature of 0.5 or more is too random to steer the next window, so that
    // window is decoded without history. The tokens are still recorded, and a later window
    // accepted at a lower temperature turns conditioning on again.
    condition = plan.ext.condition_on_prev_tokens != 0 && w.temperature < 0.5f;

    static const std::vector<int32_t> kNone;
    // A skipped window goes through the split as an empty token list. kNone is static so that both
    // arms are lasting objects and the reference binds without copying the tokens.
    const std::vector<int32_t>& accepted = w.skipped ? kNone : w.attempt.tokens;
    SegmentSplit split = split_segments(accepted, m.tok, static_cast<int64_t>(seek) * 10, frames, st.want_ts,
                                        st.ts_begin, V);
    // The window can reach past the take, and so can a predicted time. With 5000 ms of audio, an
    // end at 5200 becomes 5000.
    for (SegmentEntry& seg : split.segments) {
      seg.t0_ms = std::min(seg.t0_ms, audio_end_ms);
      seg.t1_ms = std::min(seg.t1_ms, audio_end_ms);
      s.segments.push_back(std::move(seg));
    }
    if (!w.skipped) {
      for (auto& entry : split.history) history.push_back(std::move(entry));
      st.all_tokens.insert(st.all_tokens.end(), accepted.begin(), accepted.end());
      st.text_tokens.insert(st.text_tokens.end(), w.attempt.text_tokens.begin(), w.attempt.text_tokens.end());
    }
    // Uses the split's own advance if there is one, else skips the whole window: from seek 3000,
    // an advance of 2600 starts the next window at 5600. The loop condition makes `frames` at
    // least 1, so seek grows on each pass and the loop ends.
    seek += split.advance > 0 && !w.skipped ? split.advance : frames;
  }
  finish(s, m, st);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Encodes one window into s.enc_out, which outlives the graph. `mel` must hold n_mels * n_frames
// floats in the frame-by-frame layout that compute_mel writes. The encoder's length comes back
// both in n_enc_frames and in the session.
transcribe_status encode_window(WhisperSession& s, const WhisperModel& m, const float* mel, int n_mels, int n_frames,
                                bool first_window, int& n_enc_frames) {
  Timer t{s.perf};
  if (!ensure_compute_ctx(s, 8 * kMiB)) {
    log(TRANSCRIBE_LOG_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  EncoderGraph g = build_encoder_graph(s.compute_ctx, m.tensors, m.hp, n_frames, s.flash_encoder);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  const int D = static_cast<int>(g.out->ne[0]);
  const int T = static_cast<int>(g.out->ne[1]);
  // The output's size is known only from the built graph, so this check follows the build. The
  // tensor is reused while width and length stay the same.
  if (s.enc_out.tensor == nullptr || s.enc_out.d_model != D || s.enc_out.n_frames != T) {
    if (!enc_out_init(s.enc_out, m.backend, D, T)) {
      log(TRANSCRIBE_LOG_ERROR, "whisper run: enc_out_init failed");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }
  // g.out lives in scheduler memory that the next reset gives up, so the graph itself ends by
  // copying it to the session's tensor. The copy must be added before allocation, or it would have
  // no place in the allocated graph.
  ggml_build_forward_expand(g.graph, ggml_cpy(s.compute_ctx, g.out, s.enc_out.tensor));
  t.lap(kPerfEncBuild);
  if (s.sched == nullptr) {
    s.sched = new_session_sched(s, m.backends, kSchedGraphNodes);
    if (s.sched == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_backend_sched_new failed");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }
  if (transcribe_status as = allocate_graph(s, g.graph, "ggml_backend_sched_alloc_graph failed (encoder)")) return as;
  ggml_backend_tensor_set(g.mel_in, mel, 0, static_cast<size_t>(n_mels) * n_frames * sizeof(float));
  t.lap(kPerfEncAlloc);
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "whisper run: encoder graph compute failed (%d)", static_cast<int>(cs));
    return compute_status(cs);
  }
  t.lap(kPerfEncCompute);
  if (first_window && dump_enabled()) {
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    dump_tensor("enc.conv1.out", g.conv1_out, "encoder.conv1");
    dump_tensor("enc.conv2.out", g.conv2_out, "encoder.conv2");
    dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
    dump_tensor("enc.embed.out", g.embed_out, "encoder.embed");
    dump_block_outputs("enc", "encoder", g.block_outputs);
    dump_tensor("enc.final", g.out, "encoder.final");
  }
  n_enc_frames = T;
  s.n_enc_frames = T;
  return 0;
}

// Refuses null pointers, empty input and a model without backends, so run_whisper can count on a
// model and at least one sample. The casts are unchecked: the session and its model must really be
// of the types named here.
transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto* m = static_cast<const WhisperModel*>(session->model);
  if (m == nullptr || m->backends.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  return run_whisper(*static_cast<WhisperSession*>(session), *m, samples, n_samples, &params);
}

}  // namespace transcribe::whisper
