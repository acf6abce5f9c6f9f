/*
 * Turns samples that arrive in pieces into text. stream_begin checks the parameters and sets up
 * both caches, stream_feed gathers samples and calls stream_process once enough are new, and
 * stream_finalize calls it with silence appended. A pass goes from mel frames through
 * encode_new_frames, which appends embeddings to a queue, to decode_queued, which takes them off
 * its front. StreamState links the passes: its counts of samples, frames and positions are
 * absolute, and separate counts tell how much was dropped from the front of a buffer.
 */
#include "voxtral_realtime/stream.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "core/log.h"
#include "core/records.h"
#include "runtime/backends.h"
#include "runtime/env.h"
#include "runtime/threads.h"
#include "voxtral_realtime/decoder.h"
#include "voxtral_realtime/encoder.h"
#include "voxtral_realtime/model.h"
#include "voxtral_realtime/run.h"

namespace transcribe::voxtral_realtime {
namespace {

constexpr int kSchedulerNodes = 16384;
constexpr const char* kTag = "voxtral_realtime";
constexpr const char* kComputeContextOom = "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.";
constexpr int32_t kDefaultIntervalMs = 1000;

// The record is read by byte offset and its size checked against a literal 24, so a changed layout
// must stop the build here.
static_assert(sizeof(transcribe_voxtral_realtime_stream_ext) == 24);
static_assert(offsetof(transcribe_voxtral_realtime_stream_ext, delay_tokens) == 16);
static_assert(offsetof(transcribe_voxtral_realtime_stream_ext, interval_ms) == 20);

// The stream record's delay and interval (a record checked to hold them): -1 each without one.
struct StreamExt {
  int32_t delay_tokens = -1, interval_ms = -1;
};

// Copies the fields with memcpy, so the caller's pointer need not be aligned for the record type.
// Without a record both fields stay -1, which stream_begin replaces by its defaults.
StreamExt read_ext(const transcribe_stream_params& stream) {
  StreamExt e;
  if (stream.ext == nullptr) return e;
  const auto* bytes = static_cast<const char*>(stream.ext);
  std::memcpy(&e.delay_tokens, bytes + offsetof(transcribe_voxtral_realtime_stream_ext, delay_tokens),
              sizeof e.delay_tokens);
  std::memcpy(&e.interval_ms, bytes + offsetof(transcribe_voxtral_realtime_stream_ext, interval_ms),
              sizeof e.interval_ms);
  return e;
}

// -1 asks for the model's default; otherwise 1 to 15 or exactly 30 tokens, so 0 and 16 are
// refused.
bool valid_delay(int32_t d) { return d == -1 || d == 30 || (d >= 1 && d <= 15); }

// The entry points test this before casting the session to the Voxtral type: false for a null
// session, a null model or an empty backend list.
bool has_backends(const transcribe_session* session) {
  const auto* m = session != nullptr ? static_cast<const Model*>(session->model) : nullptr;
  return m != nullptr && !m->weights.backends.backends.empty();
}

// The graph allocated on the session's scheduler, its inputs filled by `fill`, computed; the
// computing time is added to `compute_us` when given.
template <class Fill>
transcribe_status run_stream_graph(Session& s, const Model& m, ggml_cgraph* graph, Fill fill,
                                   int64_t* compute_us = nullptr) {
  // The input tensors have no memory until the scheduler has placed the graph, so allocation must
  // come before `fill`.
  if (auto st = alloc_graph(s, m.weights.backends, graph, kSchedulerNodes, kTag,
                            "voxtral_realtime: stream graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  fill();
  set_backend_n_threads(s.sched, s.n_threads);
  // The clock starts after allocation and upload, so `compute_us` holds graph time alone;
  // log_timing shows the rest of the encoder time as overhead.
  const auto start = std::chrono::steady_clock::now();
  if (ggml_backend_sched_graph_compute(s.sched, graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (compute_us != nullptr) *compute_us += micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

double percent(int64_t part, int64_t sum) { return sum > 0 ? 100.0 * static_cast<double>(part) / sum : 0.0; }

// Where the stream's time went and what it holds, at debug level.
void log_timing(const Session& s, const Model& m) {
  const StreamState& st = s.stream;
  const int64_t sum = st.mel_us + st.conv_us + st.enc_us + st.dec_us;
  auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
  log(TRANSCRIBE_LOG_DEBUG,
      "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f overhead=%.0f]  "
      "dec=%.0fms (%.1f%%)  sum=%.0fms",
      ms(st.mel_us), percent(st.mel_us, sum), ms(st.conv_us), percent(st.conv_us, sum), ms(st.enc_us),
      percent(st.enc_us, sum), ms(st.enc_compute_us), ms(st.enc_us - st.enc_compute_us), ms(st.dec_us),
      percent(st.dec_us, sum), ms(sum));
  log(TRANSCRIBE_LOG_DEBUG, "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
      st.pcm.size(), static_cast<double>(st.pcm.size()) / std::max(1, m.hparams.sample_rate),
      st.queue.size() / static_cast<size_t>(m.hparams.dec_hidden), static_cast<int>(st.produced));
}

// Every layer's `keep` rows before the write slot moved to the front of the encoder cache.
void compact_encoder_kv(StreamState& st, const HParams& hp, int keep) {
  // The float row size fits the cache type 0 (GGML_TYPE_F32) that stream_begin passes to kv_init;
  // the two must change together.
  const size_t row = static_cast<size_t>(hp.enc_n_heads) * static_cast<size_t>(hp.enc_head_dim) * sizeof(float);
  const auto n_ctx = static_cast<size_t>(st.enc_kv.n_ctx);
  // The rows pass through host memory because source and target can overlap: with 1536 rows
  // written and 1000 kept, rows 536 to 1535 of a layer move to 0 to 999.
  std::vector<char> rows(static_cast<size_t>(keep) * row);
  for (ggml_tensor* t : {st.enc_kv.k, st.enc_kv.v}) {
    for (size_t il = 0; il < static_cast<size_t>(hp.enc_n_layers); ++il) {
      const size_t first = (il * n_ctx + static_cast<size_t>(st.write_slot - keep)) * row;
      ggml_backend_tensor_get(t, rows.data(), first, rows.size());
      ggml_backend_tensor_set(t, rows.data(), il * n_ctx * row, rows.size());
    }
  }
}

// Mask values added to attention scores: minus infinity leaves a key no weight after the softmax,
// zero leaves its score as it is.
const ggml_fp16_t kHidden = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
const ggml_fp16_t kVisible = ggml_fp32_to_fp16(0.0f);

// Step 6: the stem and the encoder over the usable mel frames not consumed yet; the mel matrix
// starts at absolute frame r.
transcribe_status encode_new_frames(Session& s, const Model& m, int64_t usable, int64_t r, int frames) {
  const HParams& hp = m.hparams;
  StreamState& st = s.stream;
  // Two mel frames make one encoder frame and downsample_factor encoder frames make one embedding,
  // so whole groups are taken and the rest waits for a later pass. With a factor of 4, usable 29
  // and consumed 16, 13 frames are new and n is 8.
  const int64_t group = 2 * int64_t{hp.downsample_factor};
  const int64_t n = (usable - st.consumed) / group * group;
  if (n < 1) return TRANSCRIBE_STATUS_OK;
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  const auto M = static_cast<size_t>(hp.num_mel_bins), D = static_cast<size_t>(hp.enc_d_model);
  const auto E = static_cast<size_t>(hp.dec_hidden);
  // The new frames a frame per column.
  std::vector<float> chunk(static_cast<size_t>(n) * M);
  // s.mel holds one bin after another and its column 0 is frame r, so the columns before `first`
  // are recomputed frames to skip. With consumed 16 and r 12, copying starts at column 4.
  const auto first = static_cast<size_t>(st.consumed - r);
  for (size_t f = 0; f < static_cast<size_t>(n); ++f) {
    for (size_t b = 0; b < M; ++b) chunk[f * M + b] = s.mel[b * static_cast<size_t>(frames) + first + f];
  }
  auto start = std::chrono::steady_clock::now();
  if (auto e = fresh_context(s, 64, kComputeContextOom)) return e;
  EmbedderChunkGraph eg = build_embedder_chunk_graph(s.compute_ctx, m.tensors, hp, static_cast<int>(n));
  if (eg.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto e = run_stream_graph(s, m, eg.graph, [&] {
        set_tensor(eg.mel_in, chunk.data());
        set_tensor(eg.conv0_cache, st.conv0.data());
        set_tensor(eg.conv1_cache, st.conv1.data());
      })) {
    return e;
  }
  std::vector<float> stem(static_cast<size_t>(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, stem.data(), 0, ggml_nbytes(eg.out));
  // The last two mel frames are the first convolution's left context in the next pass. The second
  // one's context is read from the graph, which has to happen before fresh_context replaces the
  // context below.
  st.conv0.assign(chunk.end() - static_cast<std::ptrdiff_t>(2 * M), chunk.end());
  ggml_backend_tensor_get(eg.conv1_cache_next, st.conv1.data(), 0, D * sizeof(float));
  st.consumed += n;
  st.conv_us += micros_since(start);

  start = std::chrono::steady_clock::now();
  const int window = hp.enc_sliding_window;
  // The largest multiple of the downsample factor within the chunk limit. As n / 2 is a multiple
  // too, a chunk never ends in the middle of an embedding.
  const int most = kEncoderChunkFrames - kEncoderChunkFrames % hp.downsample_factor;
  for (int done = 0; done < static_cast<int>(n / 2);) {
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    const int count = std::min(most, static_cast<int>(n / 2) - done);
    // When the chunk does not fit behind the write slot, the newest rows move to the front, and
    // enc_dropped grows by the rows given up, so that slot + enc_dropped is still the absolute
    // frame. With 1536 full rows and a window of 750, 786 rows go and writing resumes at slot 750.
    if (st.write_slot + count > st.enc_kv.n_ctx) {
      const int keep = std::min(window, st.write_slot);
      compact_encoder_kv(st, hp, keep);
      st.enc_dropped += st.write_slot - keep;
      st.write_slot = keep;
    }
    // The first query needs the window - 1 rows before it, later ones need no older row. With a
    // window of 750 and write slot 1000 reading starts at 251.
    const int read_start = st.write_slot >= window - 1 ? st.write_slot - window + 1 : 0;
    const int read_len = st.write_slot + count - read_start;
    if (auto e = fresh_context(s, 256, kComputeContextOom)) return e;
    EncoderChunkGraph g = build_encoder_chunk_graph(s.compute_ctx, m.tensors, hp, st.enc_kv, count, st.write_slot,
                                                    read_start, read_len, s.flash_encoder);
    if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    std::vector<int32_t> pos(static_cast<size_t>(count));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(read_len) * static_cast<size_t>(count), kHidden);
    for (int q = 0; q < count; ++q) {
      // Positions are absolute encoder frames, so compaction does not change them.
      const int64_t query = st.enc_frames + q;
      pos[static_cast<size_t>(q)] = static_cast<int32_t>(query);
      for (int k = 0; k < read_len; ++k) {
        // The absolute frame of column k. A query sees itself and the window - 1 frames before it:
        // with a window of 750, frame 1000 sees 251 to 1000, and later frames of its own chunk
        // stay hidden.
        const int64_t key = read_start + st.enc_dropped + k;
        if (key <= query && query - key < window) mask[static_cast<size_t>(q) * read_len + k] = kVisible;
      }
    }
    if (auto e = run_stream_graph(s, m, g.graph, [&] {
          set_tensor(g.embed_in, &stem[static_cast<size_t>(done) * D]);
          set_tensor(g.positions, pos.data());
          set_tensor(g.mask, mask.data());
        }, &st.enc_compute_us)) {
      return e;
    }
    const size_t before = st.queue.size();
    st.queue.resize(before + static_cast<size_t>(g.n_tok) * E);
    ggml_backend_tensor_get(g.proj_out, &st.queue[before], 0, ggml_nbytes(g.proj_out));
    // Slot and frame count advance together, which keeps enc_frames equal to write_slot +
    // enc_dropped.
    st.write_slot += count;
    st.enc_frames += count;
    st.produced += g.n_tok;
    done += count;
  }
  st.enc_us += micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

// The queued embedding of decoder position p.
const float* queued(const StreamState& st, const HParams& hp, int64_t p) {
  // p must lie from queue_dropped to produced - 1, and the pointer holds until the queue grows or
  // is trimmed. With queue_dropped 40, position 42 starts two embeddings in.
  return &st.queue[static_cast<size_t>(p - st.queue_dropped) * static_cast<size_t>(hp.dec_hidden)];
}

// Steps 7 to 9: the prefill once the prompt's embeddings exist, then one step per queued one.
transcribe_status decode_queued(Session& s, const Model& m, bool flush) {
  const HParams& hp = m.hparams;
  StreamState& st = s.stream;
  const std::vector<int32_t> prompt = clip_prompt(m, st.delay);
  const int P = static_cast<int>(prompt.size());
  // Nothing is trimmed from the queue before the prefill, so position 0 is still at its front. The
  // prompt takes positions 0 to P-1, and the logits of the last one give the first generated
  // token.
  if (!st.prefilled && st.produced >= P) {
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    std::vector<float> logits;
    if (auto e = prefill(s, m, prompt, queued(st, hp, 0), logits)) return e;
    st.last_token = causal_lm::first_max(logits.data(), logits.size());
    st.generated.push_back(st.last_token);
    st.finished = st.last_token == m.eos_id;
    st.next_position = P;
    st.prefilled = true;
  }
  int64_t available = st.produced;
  // On the last pass decoding stops at the token count of the whole padded clip.
  if (flush && st.final_total >= 0) available = std::min(st.final_total, st.produced);
  const int64_t limit = std::min<int64_t>(hp.dec_max_position_embeddings, available);
  if (st.prefilled && !st.finished && st.next_position < limit) {
    if (auto e = fresh_context(s, 64, kComputeContextOom)) return e;
    const int capacity = s.kv.n_ctx;
    // One graph serves the whole loop: it is built for the full cache capacity, and what differs
    // between steps enters through its inputs.
    StepGraph g = build_step_graph(s.compute_ctx, m.tensors, hp, s.kv, s.ada_scale, capacity, s.flash_decoder);
    if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(capacity));
    while (st.next_position < limit) {
      if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
      const int32_t p = st.next_position;
      // The cache is a ring. stream_begin makes it at least as long as the decoder window, so the
      // visible positions never share a slot. With capacity 8, window 4 and p 9, the step writes
      // slot 1 and sees positions 6 to 9 in slots 6, 7, 0 and 1.
      const int64_t slot = p % capacity;
      std::fill(mask.begin(), mask.end(), kHidden);
      for (int64_t q = std::max(p - hp.dec_sliding_window + 1, 0); q <= p; ++q) {
        mask[static_cast<size_t>(q % capacity)] = kVisible;
      }
      // A step joins the token chosen last with the audio embedding of p. Position and slot are
      // separate inputs because p keeps growing while the slot wraps round.
      if (auto e = run_stream_graph(s, m, g.graph, [&] {
            set_tensor(g.input_ids, &st.last_token);
            set_tensor(g.audio_in, queued(st, hp, p));
            set_tensor(g.positions, &p);
            set_tensor(g.kv_idx, &slot);
            set_tensor(g.mask, mask.data());
          })) {
        return e;
      }
      int32_t token = 0;
      ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
      st.last_token = token;
      st.next_position = p + 1;
      // The end token is not added to the generated ones here. `finished` stays set, so later
      // passes still encode but decode nothing more.
      if (token == m.eos_id) {
        st.finished = true;
        break;
      }
      st.generated.push_back(token);
    }
  }
  // Reaching the cap counts as truncation when embeddings lie beyond it and no end token came;
  // s.truncated keeps the warning from being repeated in later passes.
  if (hp.dec_max_position_embeddings < available && !st.finished &&
      st.next_position >= hp.dec_max_position_embeddings && !s.truncated) {
    s.truncated = true;
    log(TRANSCRIBE_LOG_WARN,
        "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may be "
        "incomplete.",
        hp.dec_max_position_embeddings);
  }
  // Embeddings before the next position are no longer needed, and none once decoding finished.
  const int64_t upto = st.finished ? st.produced : std::min<int64_t>(st.next_position, st.produced);
  // With next_position 50, produced 53 and queue_dropped 40, ten embeddings go and three stay.
  const int64_t used = upto - st.queue_dropped;
  if (st.prefilled && used > 0) {
    st.queue.erase(st.queue.begin(), st.queue.begin() + static_cast<std::ptrdiff_t>(used * hp.dec_hidden));
    st.queue_dropped += used;
  }
  return TRANSCRIBE_STATUS_OK;
}

// Session times are in microseconds, the update's in milliseconds; a null update is skipped.
void write_update(const Session& s, transcribe_stream_update* u, bool changed) {
  if (u == nullptr) return;
  u->text_changed = changed ? 1 : 0;
  u->revision = s.revision;
  u->audio_ms = s.audio_us / 1000;
  u->committed_ms = s.committed_us / 1000;
  u->lag_ms = 0;
}

}  // namespace

// The pass shared by feeding and finalizing. It rebuilds a stretch of the padded clip, computes
// its mel frames, then encodes and decodes what is new. An early OK leaves `changed` false and the
// session's text as it was.
transcribe_status stream_process(Session& s, const Model& m, bool flush, bool& changed) {
  changed = false;
  const std::string before = s.text;
  if (!m.frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  StreamState& st = s.stream;
  if (!flush && st.pcm.empty()) return TRANSCRIBE_STATUS_OK;
  const HParams& hp = m.hparams;
  const int64_t S = int64_t{hp.audio_length_per_tok} * hp.hop_length, L = int64_t{kLeftPadTokens} * S;
  // Up to four consumed frames are computed again as left context of the new ones: with consumed
  // 16, r is 12 and the window starts 12 hops in.
  const int64_t r = st.consumed >= 5 ? st.consumed - 4 : 0;
  const int64_t Y = hp.hop_length * r;
  const int64_t total = st.dropped + static_cast<int64_t>(st.pcm.size());
  // The flushed clip ends on a whole token, with the audio rounded up: if S is 1280, 3000 samples
  // count as 3 tokens between the pads. Before the flush the window ends with the audio received.
  const int64_t e = flush ? S * (kLeftPadTokens + st.delay + kRightPadTokens + (total + S - 1) / S) : total + L;
  if (Y >= e) return TRANSCRIBE_STATUS_OK;
  // The window [Y, e) of the padded audio: silence, the audio from L on, silence.
  std::vector<float> buffer(static_cast<size_t>(e - Y), 0.0f);
  // Indices here count samples of the padded clip, in which pcm[0] stands at L + dropped.
  const int64_t from = std::max(Y, L + st.dropped), to = std::min(e, L + total);
  for (int64_t i = from; i < to; ++i) {
    buffer[static_cast<size_t>(i - Y)] = st.pcm[static_cast<size_t>(i - L - st.dropped)];
  }
  // Samples before Y can go, since `consumed` never shrinks and so no later window starts earlier.
  // The window was copied first because the erase shifts the indices.
  const int64_t drop = std::clamp<int64_t>(Y - L - st.dropped, 0, static_cast<int64_t>(st.pcm.size()));
  st.pcm.erase(st.pcm.begin(), st.pcm.begin() + static_cast<std::ptrdiff_t>(drop));
  st.dropped += drop;
  int bins = 0, frames = 0;
  const auto start = std::chrono::steady_clock::now();
  if (int fs = m.frontend->compute(buffer.data(), buffer.size(), s.mel, bins, frames, s.n_threads)) {
    return static_cast<transcribe_status>(fs);
  }
  st.mel_us += micros_since(start);
  if (bins != hp.num_mel_bins) return TRANSCRIBE_STATUS_OK;
  int64_t usable = frames + r;
  if (flush) {
    // Set by the flush alone, when the length of the whole clip is known; decode_queued takes it
    // as its limit.
    if (usable > 4) st.final_total = encoder_frames(static_cast<int>(usable)) / hp.downsample_factor;
  } else {
    // Counts the analysis windows that fit whole before e, and later frames wait for more audio.
    // With e 4000, a window of 400 and a hop of 160, 22 + 1 = 23 frames are complete.
    const int64_t complete = std::max<int64_t>((e - hp.win_length) / hp.hop_length, -1) + 1;
    usable = std::min(usable, complete);
  }
  if (usable <= 4) return TRANSCRIBE_STATUS_OK;
  if (auto e2 = encode_new_frames(s, m, usable, r, frames)) return e2;
  const auto decode_start = std::chrono::steady_clock::now();
  if (auto e2 = decode_queued(s, m, flush)) return e2;
  st.dec_us += micros_since(decode_start);
  if (flush && env_flag("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING")) log_timing(s, m);
  // `total` includes the samples already dropped, so the segment spans the whole stream.
  set_result(s, m, st.generated, total);
  changed = flush || s.text != before;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status stream_prepare(transcribe_session* session, const transcribe_run_params&,
                                 const transcribe_stream_params& stream) {
  if (!has_backends(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (stream.ext == nullptr) return TRANSCRIBE_STATUS_OK;
  // Tag and size are checked before read_ext touches the fields.
  if (const transcribe_status st = transcribe_ext_check(stream.ext, make_tag("VRST"), 24)) return st;
  const StreamExt e = read_ext(stream);
  // An interval of -1 means the default, and 0 is valid: stream_feed then runs a pass at each
  // call.
  if (!valid_delay(e.delay_tokens) || e.interval_ms <= -2) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params& run,
                               const transcribe_stream_params& stream) {
  if (auto e = stream_prepare(session, run, stream)) return e;
  auto& s = *static_cast<Session*>(session);
  const auto& m = *static_cast<const Model*>(session->model);
  const HParams& hp = m.hparams;
  const StreamExt e = read_ext(stream);
  StreamState& st = s.stream;
  // The old encoder cache has to be freed before the state is overwritten, or its handle would be
  // lost.
  causal_lm::kv_free(st.enc_kv);
  st = StreamState{};
  st.delay = e.delay_tokens >= 0 ? e.delay_tokens : hp.default_num_delay_tokens;
  st.interval_ms = e.interval_ms == -1 ? kDefaultIntervalMs : e.interval_ms;
  // Zeros stand for the frames before the start: two mel frames for the first convolution, one
  // d_model frame for the second.
  st.conv0.assign(static_cast<size_t>(2) * static_cast<size_t>(hp.num_mel_bins), 0.0f);
  st.conv1.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
  // The window and one whole chunk after compaction.
  const int rows = std::max(kEncoderCacheRows, hp.enc_sliding_window + kEncoderChunkFrames);
  if (!causal_lm::kv_init(st.enc_kv, m.weights.backends.primary, rows, hp.enc_n_heads, hp.enc_head_dim,
                          hp.enc_n_layers, 0)) {
    log(TRANSCRIBE_LOG_ERROR,
        "voxtral_realtime stream_begin: encoder KV cache allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  // A decoder cache that is long enough is kept, even if longer than the window; decode_queued
  // therefore wraps at n_ctx and not at the window.
  if (s.kv.n_ctx < hp.dec_sliding_window) {
    causal_lm::kv_free(s.kv);
    if (!causal_lm::kv_init(s.kv, m.weights.backends.primary, hp.dec_sliding_window, hp.dec_n_kv_heads,
                            hp.dec_head_dim, hp.dec_n_layers, causal_lm::kv_type_for_session(s.kv_type))) {
      log(TRANSCRIBE_LOG_ERROR,
          "voxtral_realtime stream_begin: decoder KV cache allocation failed \xE2\x80\x94 out of memory.");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  return precompute_ada_scale(s, m, st.delay);
}

transcribe_status stream_feed(transcribe_session* session, const float* samples, int n_samples,
                              transcribe_stream_update* update) {
  if (!has_backends(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<Session*>(session);
  const auto& m = *static_cast<const Model*>(session->model);
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  StreamState& st = s.stream;
  if (samples != nullptr && n_samples > 0) st.pcm.insert(st.pcm.end(), samples, samples + n_samples);
  const int64_t rate = std::max(1, m.hparams.sample_rate);
  const auto retained = static_cast<int64_t>(st.pcm.size());
  s.audio_us = retained * 1000000 / rate;
  bool changed = false;
  // The buffer shrinks only inside a pass, so the growth since the last one is the count of new
  // samples. At 16000 Hz and 1000 ms a pass waits for 16000 of them.
  if (retained - st.retained_at_pass >= rate * st.interval_ms / 1000) {
    if (auto e = stream_process(s, m, false, changed)) return e;
    st.retained_at_pass = static_cast<int64_t>(st.pcm.size());
  }
  write_update(s, update, changed);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  if (!has_backends(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<Session*>(session);
  const auto& m = *static_cast<const Model*>(session->model);
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  bool changed = false;
  // The flush runs whatever the interval says, even if no sample came since the last pass.
  if (auto e = stream_process(s, m, true, changed)) return e;
  write_update(s, update, true);
  if (update != nullptr) {
    const int64_t ms = static_cast<int64_t>(s.stream.pcm.size()) * 1000 / std::max(1, m.hparams.sample_rate);
    update->audio_ms = update->committed_ms = ms;
  }
  return TRANSCRIBE_STATUS_OK;
}

// Frees the encoder cache and clears the stream's progress; the decoder cache stays with the
// session for the next stream_begin. A null session is ignored.
void stream_reset(transcribe_session* session) {
  if (session == nullptr) return;
  auto& s = *static_cast<Session*>(session);
  causal_lm::kv_free(s.stream.enc_kv);
  s.stream = StreamState{};
}

}  // namespace transcribe::voxtral_realtime
