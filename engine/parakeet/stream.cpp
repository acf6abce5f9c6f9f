/*
 * Turns audio that arrives in pieces into a growing token list, by one of two routes chosen from
 * the model's attention style. The cache-aware route computes mel features over the retained audio
 * and passes successive chunks of new frames through run_chunk; the buffered route re-encodes a
 * window of left context, chunk and look-ahead in buffered_window_step and decodes the chunk's
 * part. stream_begin must come first: it picks the route and resets the positions and predictor
 * state that stream_feed and stream_finalize carry on in the session. Both routes report through
 * s.decoded, from which rebuild_stream_result remakes the text and tokens. stream_finalize flushes
 * what the feeds held back for want of look-ahead.
 */
#include "parakeet/stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "blocks/q8_product.h"
#include "core/log.h"
#include "core/records.h"
#include "ggml-backend.h"
#include "parakeet/encoder.h"
#include "parakeet/run.h"
#include "parakeet/stream_encoder.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/threads.h"

namespace transcribe::parakeet {
namespace {

// A window's graph is the whole-input encoder's: its tensor records and node count.
constexpr size_t kWindowContextBytes = size_t{16} << 20;
constexpr int kWindowGraphNodes = 16384;

// Null for a session without a model or without backends, which the entry points turn into an
// invalid-argument status. The casts are unchecked, so the caller must pass a session that belongs
// to a Parakeet model.
ParakeetSession* parakeet_session(transcribe_session* session) {
  if (session == nullptr || session->model == nullptr) return nullptr;
  auto* m = static_cast<const ParakeetModel*>(session->model);
  if (m->backends.backends.empty()) return nullptr;
  return static_cast<ParakeetSession*>(session);
}

const ParakeetModel& model_of(const ParakeetSession& s) { return *static_cast<const ParakeetModel*>(s.model); }

// The contexts a stream runs with: left and right of a cache-aware stream, all three of a buffered one.
struct StreamChoice {
  // The chunk stays 0 for a cache-aware stream, whose chunk size follows from the right context in
  // chunk_schedule.
  int32_t left = 0, chunk = 0, right = 0;
};

// 0 when the model streams with these contexts, else 2; 1 and the resolvers' refusals pass through.
transcribe_status check_stream(const ParakeetModel& m, const transcribe_stream_params& stream, StreamChoice& c) {
  if (!can_stream(m.hparams)) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  if (m.hparams.att_context_style == kStyleChunkedLimitedWithRc) {
    return resolve_buffered_window(m, stream, c.left, c.chunk, c.right);
  }
  if (const transcribe_status s = resolve_att_context(m, stream, c.left, c.right)) return s;
  // A chunk needs new frames and the caches a left context: anything else would never advance.
  if (c.right < 0 || c.left < 1) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  return TRANSCRIBE_STATUS_OK;
}

// A caller may pass no update. The lag is taken from the microsecond values and then truncated, so
// it can differ from the two reported times: 2000 us fed and 1900 us committed give 2 ms, 1 ms and
// a lag of 0.
void fill_update(const ParakeetSession& s, transcribe_stream_update* u, bool changed) {
  if (u == nullptr) return;
  u->text_changed = changed ? 1 : 0;
  u->revision = s.revision;
  u->audio_ms = s.audio_us / 1000;
  u->committed_ms = s.committed_us / 1000;
  u->lag_ms = (s.audio_us - s.committed_us) / 1000;
}

// One chunk: W - N cache frames before frame E (zeros before the stream's start), then N new ones.
int run_chunk(ParakeetSession& s, const ParakeetModel& m, const std::vector<float>& features, int q, int64_t o,
              int w, int n, int drop) {
  const int bands = m.hparams.num_mels;
  const int64_t e = s.consumed_mel_frames;
  std::vector<float> window(static_cast<size_t>(bands) * w, 0.0f);
  for (int b = 0; b < bands; ++b) {
    const float* row = features.data() + static_cast<size_t>(b) * q;
    for (int i = 0; i < w; ++i) {
      // The window ends just before frame e + n, where e counts the frames consumed so far. With e
      // = 8, w = 17 and n = 8 it starts at frame -1, so column 0 stays zero and column 1 takes
      // frame 0. The feature rows begin at absolute frame o, hence the index frame - o.
      const int64_t frame = e - (w - n) + i;
      if (frame >= 0) window[static_cast<size_t>(b) * w + i] = row[frame - o];
    }
  }
  // The caller picked w, n and drop from this flag beforehand, so it can change here. The
  // consumed-frame count is not changed in this function, yet stream_feed's loop relies on it
  // growing with each step.
  s.first_chunk = false;
  const auto start = std::chrono::steady_clock::now();
  const int status = stream_chunk_step(s, m, window.data(), w, drop, n);
  s.encode_us += micros_since(start);
  return status;
}

// Largest entry of a menu, 0 when it has no positive one.
int32_t largest(const std::vector<int32_t>& menu) {
  int32_t v = 0;
  for (int32_t x : menu) v = std::max(v, x);
  return v;
}

bool on_menu(const std::vector<int32_t>& menu, int32_t v) { return std::find(menu.begin(), menu.end(), v) != menu.end(); }

// Removes the window state's samples that no later window can reach: a window starts at most its
// left context and chunk before the first sample not yet decoded.
void trim_buffered_audio(ParakeetSession& s) {
  const BufferedWindow& b = s.buffered;
  // consumed - carry is the first undecoded sample. The next window's left context is at most the
  // present context plus the samples just taken, so nothing before this point is read again. The
  // value can be negative early in a stream, and then nothing is dropped.
  const int64_t keep = b.consumed - b.carry - b.context - b.take;
  const int64_t drop = std::min<int64_t>(keep - s.dropped_samples, static_cast<int64_t>(s.audio.size()));
  if (drop <= 0) return;
  s.audio.erase(s.audio.begin(), s.audio.begin() + drop);
  s.dropped_samples += drop;
}

// Keeps a dump prefix in force for one scope, on early returns too. Copying is deleted because a
// copy would pop the prefix a second time.
struct DumpScope {
  explicit DumpScope(const char* prefix) { dump_scope_push(prefix); }
  ~DumpScope() { dump_scope_pop(); }
  DumpScope(const DumpScope&) = delete;
  DumpScope& operator=(const DumpScope&) = delete;
};

// The encoder's intermediates a buffered window dumps, with their stages.
constexpr std::pair<const char*, const char*> kWindowDumps[] = {
    {"enc.mel.in", "encoder.mel"},
    {"enc.pre_encode.out", "encoder.pre_encode"},
    {"enc.block.0.after_ff1", "encoder.block0.ff1"},
    {"enc.block.0.after_attn", "encoder.block0.attn"},
    {"enc.block.0.after_conv", "encoder.block0.conv"},
    {"enc.block.0.after_ff2", "encoder.block0.ff2"},
    {"enc.block.0.out", "encoder.block0.out"},
};

void dump_window_intermediates(const ParakeetEncoderGraph& g, const ParakeetHParams& hp) {
  for (const auto& [name, stage] : kWindowDumps) {
    if (ggml_tensor* t = ggml_graph_get_tensor(g.graph, name)) dump_tensor(name, t, stage);
  }
  // With 24 layers this picks blocks 12 and 23. Block 0 is in the table above, so the index test
  // below skips it; a one-layer model thus dumps nothing from this loop, and a two-layer model
  // dumps block 1 under both stages.
  const int32_t middle = hp.n_layers / 2, last = hp.n_layers - 1;
  const std::pair<int32_t, const char*> blocks[] = {{middle, "encoder.block.mid.out"}, {last, "encoder.block.last.out"}};
  for (const auto& [index, stage] : blocks) {
    char name[64];
    std::snprintf(name, sizeof name, "enc.block.%d.out", index);
    // The last block's output is the encoder's.
    ggml_tensor* t = index == last ? g.output : ggml_graph_get_tensor(g.graph, name);
    if (index >= 1 && t != nullptr) dump_tensor(name, t, stage);
  }
  dump_tensor("enc.final", g.output, "encoder.final");
}

// After a feed: when tokens were decoded, the result again, every token of it final.
bool commit_tokens(ParakeetSession& s, const ParakeetModel& m, size_t before) {
  // The caller takes the token count before it runs any window or chunk, so equal sizes mean the
  // result still stands and the revision stays as it is.
  if (s.decoded.size() == before) return false;
  rebuild_stream_result(s, m);
  s.committed_tokens = static_cast<int32_t>(s.tokens.size());
  // The rebuild empties the word and segment lists, so there are none to commit. The committed
  // token count comes from s.tokens, which can be shorter than s.decoded because hidden tokens are
  // left out.
  s.committed_words = s.committed_segments = 0;
  ++s.revision;
  return true;
}

// Runs a window each time a chunk (and, for the first one, its look-ahead) more has been fed.
transcribe_status buffered_feed(ParakeetSession& s, const ParakeetModel& m, transcribe_stream_update* update,
                                size_t before) {
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  BufferedWindow& b = s.buffered;
  bool ran = false;
  for (;;) {
    // The first window waits for its look-ahead as well; later ones find that look-ahead already
    // carried over and need just one more chunk. With chunk and right both 2560 samples, windows
    // run once 5120, 7680 and 10240 samples have been fed. One large feed can run several.
    const int64_t need = b.chunk_samples + (b.first_done ? 0 : b.right_samples);
    if (s.fed_samples < b.consumed + need) break;
    if (const int st = buffered_window_step(s, m, need, false, 0)) return static_cast<transcribe_status>(st);
    ran = true;
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  }
  const bool changed = commit_tokens(s, m, before);
  if (ran) {
    // Look-ahead that was encoded but not decoded does not count as committed. With 7680 samples
    // consumed and 2560 carried, 5120 samples or 320000 us are committed.
    s.committed_us = (b.consumed - b.carry) * 1000000 / 16000;
    trim_buffered_audio(s);
  }
  fill_update(s, update, changed);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Sizes the chunks in mel frames, falling back to values derived from the subsampling factor where
// the model gives none. With a factor of 8, right = 1 and no model values, the cache is 9 frames,
// the first chunk has 16 new frames, and later ones have 16 new plus 9 cached, 25 in all, with (9
// - 1) / 8 + 1 = 2 encoder frames to drop.
ChunkSchedule chunk_schedule(const ParakeetHParams& hp, int32_t right) {
  const int32_t sub = hp.subsampling_factor;
  const int32_t cache = hp.pre_encode_cache_size > 0 ? hp.pre_encode_cache_size : sub + 1;
  const int32_t first = hp.sampling_frames_first > 0 ? hp.sampling_frames_first : sub;
  ChunkSchedule plan;
  plan.first_new = first + sub * right;
  plan.later_new = sub * (right + 1);
  plan.later_input = plan.later_new + cache;
  plan.later_drop = hp.drop_extra_pre_encoded > 0 ? hp.drop_extra_pre_encoded : (cache - 1) / std::max(sub, 1) + 1;
  return plan;
}

bool can_stream(const ParakeetHParams& hp) {
  if (hp.head_kind != kHeadRnnt) return false;
  // A buffered window encodes each window whole, so its features do not depend on the feed sizes;
  // the default window must be on the menus and have a chunk.
  if (hp.att_context_style == kStyleChunkedLimitedWithRc) {
    // An empty menu gives a largest value of 0 that is not on it, so it is refused, while a menu
    // holding just 0 passes.
    const auto usable = [](const std::vector<int32_t>& menu) { return on_menu(menu, largest(menu)); };
    return usable(hp.att_chunk_left_choices) && usable(hp.att_chunk_right_choices) &&
           largest(hp.att_chunk_chunk_choices) >= 1;
  }
  // The cache-aware route recomputes features over whatever audio is retained at each feed.
  // Per-feature normalization takes its statistics from that audio, so the same frame would change
  // value with the feed sizes.
  return hp.att_context_style == kStyleChunkedLimited && hp.att_context_left >= 1 && hp.att_context_right >= 0 &&
         hp.normalize != "per_feature";
}

transcribe_status resolve_buffered_window(const ParakeetModel& m, const transcribe_stream_params& stream,
                                          int32_t& left, int32_t& chunk, int32_t& right) {
  const ParakeetHParams& hp = m.hparams;
  // Without an extension the window is the largest entry of each menu. These defaults go through
  // the same menu check below as requested values do.
  left = largest(hp.att_chunk_left_choices);
  chunk = largest(hp.att_chunk_chunk_choices);
  right = largest(hp.att_chunk_right_choices);
  if (stream.ext != nullptr) {
    if (const transcribe_status s = transcribe_ext_check(stream.ext, make_tag("PKBS"), 32)) return s;
    int32_t ms[3] = {};
    // The three int32 values follow the first 16 bytes and end at byte 28, within the 32 given to
    // the check above. Copying them out avoids reading the struct through a pointer of another
    // type.
    std::memcpy(ms, static_cast<const char*>(stream.ext) + 16, sizeof ms);
    // Length of an encoder frame in whole milliseconds: a factor of 8 and a hop of 160 at 16000 Hz
    // give 80. Both lower bounds of 1 keep a zero out of a divisor, here and in the remainder test
    // below.
    const auto frame_ms = static_cast<int32_t>(std::max<int64_t>(
        1, int64_t{hp.subsampling_factor} * hp.hop_length * 1000 / std::max(hp.sample_rate, 1)));
    for (const int32_t v : ms) {
      // With 80 ms frames, 160 passes and becomes 2 frames below, while 200 leaves a remainder of
      // 40 and is refused rather than rounded.
      if (v != -1 && (v < 0 || v % frame_ms != 0)) {
        log(TRANSCRIBE_LOG_ERROR,
            "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to select the "
            "model default; otherwise the value must be 0 or a positive exact multiple of the %d ms encoder frame.",
            ms[0], ms[1], ms[2], frame_ms);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
      }
    }
    int32_t* out[] = {&left, &chunk, &right};
    for (int i = 0; i < 3; ++i) {
      if (ms[i] != -1) *out[i] = ms[i] / frame_ms;
    }
  }
  if (on_menu(hp.att_chunk_left_choices, left) && on_menu(hp.att_chunk_chunk_choices, chunk) &&
      on_menu(hp.att_chunk_right_choices, right)) {
    // Each value is matched against its own menu, so any combination of listed values is accepted.
    // A chunk of 0 is refused even if listed, because buffered_feed would then need no new audio
    // and its loop would not end.
    return chunk < 1 ? TRANSCRIBE_STATUS_INVALID_ARGUMENT : TRANSCRIBE_STATUS_OK;
  }
  std::string allowed;
  // Builds a list such as "L=70, C=2, R=0,2," for the error message.
  const std::pair<const char*, const std::vector<int32_t>*> menus[] = {
      {"L=", &hp.att_chunk_left_choices}, {" C=", &hp.att_chunk_chunk_choices}, {" R=", &hp.att_chunk_right_choices}};
  for (const auto& [label, menu] : menus) {
    allowed += label;
    for (int32_t v : *menu) allowed += std::to_string(v) + ",";
  }
  log(TRANSCRIBE_LOG_ERROR,
      "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s", left, chunk,
      right, allowed.c_str());
  return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
}

// Encodes one window and decodes its chunk. `a` is the number of newly consumed samples, `final`
// marks the end of the stream, and `e` is the length of the silence appended as look-ahead. The
// decoder state and s.decoded carry over from window to window.
int buffered_window_step(ParakeetSession& s, const ParakeetModel& m, int64_t a, bool final, int64_t e) {
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  if (!m.frontend) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet buffered: model has no MelFrontend");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  const ParakeetHParams& hp = m.hparams;
  const int64_t per_frame = int64_t{hp.subsampling_factor} * hp.hop_length;
  if (per_frame < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  BufferedWindow& b = s.buffered;
  // Samples not yet decoded: the new ones plus the look-ahead carried from the last window. A
  // normal window decodes one chunk of them and carries the rest; the final one decodes them all
  // and carries nothing.
  const int64_t v = a + b.carry;
  const int64_t end = final ? v : b.chunk_samples;
  const int64_t carry = final ? 0 : v - b.chunk_samples;
  // What falls off the front of the left context. In a normal window this reduces to the old
  // context plus the last take, less left_samples, so the context grows by a chunk per window
  // until it reaches that limit. With left 12800 and chunk and right 2560, the second window has
  // cut 0, context 2560 and n = 2560 + 2560 + 2560 = 7680. In the final window fewer remaining
  // samples leave room for more context.
  const int64_t cut =
      std::max<int64_t>(0, b.context + b.take - b.chunk_samples + end + carry - b.left_samples - b.right_samples);
  const int64_t context = b.context + b.take - cut;
  const int64_t take = end + e;
  const int64_t n = carry + end + e + context;
  // Samples of the stream in the window; past the audio fed come the zeros of the final look-ahead.
  const int64_t first = b.consumed + a + e - n;
  s.window_audio.assign(static_cast<size_t>(n), 0.0f);
  // Both bounds are clamped, so samples already trimmed or not yet fed stay zero instead of being
  // read outside s.audio, whose first element is stream sample dropped_samples.
  for (int64_t i = std::max(first, s.dropped_samples); i < std::min(first + n, s.fed_samples); ++i) {
    s.window_audio[static_cast<size_t>(i - first)] = s.audio[static_cast<size_t>(i - s.dropped_samples)];
  }
  // Commits the window's position. The error returns below leave without calling it, so s.buffered
  // keeps describing the last window that completed.
  auto advance = [&] {
    b.consumed += a;
    b.carry = carry;
    b.context = context;
    b.take = take;
    ++b.windows;
    b.first_done = true;
  };

  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "stream.chunk.%d.", b.windows);
  const DumpScope scope(prefix);
  const int64_t audio_shape[] = {n};
  dump_host_f32("audio_in", s.window_audio.data(), n, audio_shape, 1, "buffered_streaming.audio_in");

  int bands = 0, q = 0;
  auto start = std::chrono::steady_clock::now();
  const int fs = m.frontend->compute(s.window_audio.data(), s.window_audio.size(), s.features, bands, q, 0);
  s.frontend_us += micros_since(start);
  if (fs == 1 && final) {
    // Too little audio at the end of the stream for a frame: nothing is left to decode.
    advance();
    return TRANSCRIBE_STATUS_OK;
  }
  if (fs != 0) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)",
        transcribe_status_string(static_cast<transcribe_status>(fs)));
    return fs;
  }

  // The graph is rebuilt for each window because its length varies. The old context is freed here
  // and not at the end of the step, so the last window's records live until the next one. The new
  // context holds tensor records without data, as no_alloc is true.
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  ggml_init_params ip{kWindowContextBytes, nullptr, true};
  s.compute_ctx = ggml_init(ip);
  if (s.compute_ctx == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet buffered: ggml_init for compute_ctx failed");
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  // The last field is the number of whole encoder frames the window's samples cover, 7680 / 1280 =
  // 6 in the example above. The encoder may return more, and the masks and the decoding below use
  // this count to leave those out.
  const BufferedWindowShape shape{b.left, b.chunk, b.right, static_cast<int32_t>(n / per_frame)};
  const ParakeetEncoderGraph g = build_encoder(s.compute_ctx, m.weights, hp, q, &shape);
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  // Created at the first window and kept for later ones.
  if (s.sched == nullptr) {
    s.sched = new_session_sched(s, m.backends, kWindowGraphNodes);
    if (s.sched == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  if (!graph_supported(s.sched, g.graph, "parakeet buffered") || !regrouped_weights_fit(g.graph, "parakeet buffered")) {
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  // The scheduler still holds the last window's allocation, for tensors whose context is gone, so
  // it is reset before the new graph is allocated. The input tensors have no memory until that
  // allocation, which is why they are filled after it.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
  const int32_t t = g.n_frames;
  fill_relative_positions(hp.d_model, t - 1, g.n_positions, s.positions);
  ggml_backend_tensor_set(g.pos_emb, s.positions.data(), 0, ggml_nbytes(g.pos_emb));
  if (g.conv_pad_mask != nullptr) {
    std::vector<float> pad(static_cast<size_t>(t), 0.0f);
    // Ones for frames backed by window samples, zeros for the rest: t = 7 with 6 valid frames
    // gives six ones and a zero.
    std::fill_n(pad.begin(), std::min(t, shape.valid), 1.0f);
    ggml_backend_tensor_set(g.conv_pad_mask, pad.data(), 0, ggml_nbytes(g.conv_pad_mask));
    const int64_t pad_shape[] = {t};
    dump_host_f32("enc.conv.pad_mask", pad.data(), t, pad_shape, 1, "encoder.conv.pad_mask");
  }
  build_buffered_attention_mask(s.attn_mask, t, b.left, b.chunk, b.right, shape.valid);
  ggml_backend_tensor_set(g.attn_mask, s.attn_mask.data(), 0, ggml_nbytes(g.attn_mask));
  set_backend_n_threads(s.sched, s.n_threads);
  start = std::chrono::steady_clock::now();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(cs));
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  s.encode_us += micros_since(start);
  dump_window_intermediates(g, hp);

  const auto frames = static_cast<int32_t>(g.output->ne[1]);
  const int32_t d = hp.d_model;
  if (frames < 1) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet buffered: encoder produced %d frames", frames);
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  s.encoder_out.resize(static_cast<size_t>(d) * frames);
  ggml_backend_tensor_get(g.output, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
  s.encoder_frames = frames;

  // The chunk's frames after the left context; frames past the audio's are padding, never decoded.
  const auto skip = static_cast<int32_t>(context / per_frame);
  const int32_t usable = std::min(frames, shape.valid);
  if (skip < usable) {
    // A normal window stops after the chunk and leaves the look-ahead frames to the next window,
    // which sees them with more audio to their right. With context 2560, 6 valid frames and take
    // 2560, it skips 2 and decodes min(4, 2) = 2. The final window has no successor and decodes
    // everything that remains, including the frames of the appended silence.
    const int32_t count = final ? usable - skip : std::min<int32_t>(usable - skip, static_cast<int32_t>(take / per_frame));
    if (count >= 1) {
      const float* chunk = s.encoder_out.data() + static_cast<size_t>(skip) * d;
      const int64_t enc_shape[] = {count, d};
      dump_host_f32("enc_out", chunk, int64_t{count} * d, enc_shape, 2, "buffered_streaming.enc_out");
      start = std::chrono::steady_clock::now();
      const int status = decode_rnnt_stream(m.decoder, chunk, count, d, s.lstm, s.last_token, s.frame_offset,
                                            s.n_threads, s.decoded);
      s.decode_us += micros_since(start);
      if (status != 0) return status;
      // Counts decoded frames from the start of the stream, also when they gave no token. In the
      // example the second window is decoded with offset 2 and leaves 4.
      s.frame_offset += count;
    }
  }
  advance();
  return TRANSCRIBE_STATUS_OK;
}

// Starts from the model's default pair and lets the extension pick another by its right context
// alone; the left one follows from the menu. A value of -1 keeps the default without consulting
// the menu.
transcribe_status resolve_att_context(const ParakeetModel& m, const transcribe_stream_params& stream, int32_t& left,
                                      int32_t& right) {
  const ParakeetHParams& hp = m.hparams;
  left = hp.att_context_left;
  right = hp.att_context_right;
  if (stream.ext == nullptr) return TRANSCRIBE_STATUS_OK;
  if (const transcribe_status s = transcribe_ext_check(stream.ext, make_tag("PKST"), 24)) return s;
  int32_t r = 0;
  std::memcpy(&r, static_cast<const char*>(stream.ext) + 16, sizeof r);
  if (r < -1) {
    log(TRANSCRIBE_LOG_ERROR,
        "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry from the "
        "model's training menu",
        r);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  if (r == -1) return TRANSCRIBE_STATUS_OK;
  const std::vector<int32_t>& menu = hp.att_context_size_choices;
  std::string available;
  // The menu is a flat list of left and right pairs. With 70, 13, 70, 6 a request for 6 matches at
  // i = 2 and gives left 70, right 6. If a right value occurs twice, the first pair wins, and an
  // unpaired last entry is ignored.
  for (size_t i = 0; i + 1 < menu.size(); i += 2) {
    if (menu[i + 1] == r) {
      left = menu[i];
      right = r;
      return TRANSCRIBE_STATUS_OK;
    }
    available += std::to_string(menu[i + 1]) + " ";
  }
  log(TRANSCRIBE_LOG_ERROR, "parakeet: requested att_context_right=%d not in model's training menu; available: %s", r,
      available.c_str());
  return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
}

// Makes the same check as stream_begin and discards the resolved contexts, so a caller learns
// whether the stream would be accepted without changing the session.
transcribe_status stream_prepare(transcribe_session* session, const transcribe_run_params&,
                                 const transcribe_stream_params& stream) {
  ParakeetSession* s = parakeet_session(session);
  if (s == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  StreamChoice choice;
  return check_stream(model_of(*s), stream, choice);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params& run,
                               const transcribe_stream_params& stream) {
  ParakeetSession* sp = parakeet_session(session);
  if (sp == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  ParakeetSession& s = *sp;
  const ParakeetModel& m = model_of(s);
  StreamChoice choice;
  // Checked before any state is touched, so a refused request leaves the session's earlier stream
  // data in place.
  if (const transcribe_status st = check_stream(m, stream, choice)) return st;
  dump_init();
  s.fed_samples = 0;
  s.dropped_samples = 0;
  s.audio.clear();
  s.decoded.clear();
  // Kept for later calls, since rebuild_stream_result needs its keep_special_tokens setting.
  s.stream_run = run;
  reset_predictor_state(s, m);
  const ParakeetHParams& hp = m.hparams;
  if (hp.att_context_style == kStyleChunkedLimitedWithRc) {
    const int64_t per_frame = int64_t{hp.subsampling_factor} * hp.hop_length;
    BufferedWindow& b = s.buffered;
    // Assigning a fresh value clears the positions, the carried look-ahead and the window count of
    // an earlier stream before the sizes are filled in.
    b = BufferedWindow{};
    b.left = choice.left;
    b.chunk = choice.chunk;
    b.right = choice.right;
    b.left_samples = b.left * per_frame;
    b.chunk_samples = b.chunk * per_frame;
    b.right_samples = b.right * per_frame;
    s.buffered_mode = true;
    return TRANSCRIBE_STATUS_OK;
  }
  s.buffered_mode = false;
  const int32_t left = choice.left, right = choice.right;
  if (const int st = init_caches(s, m)) return static_cast<transcribe_status>(st);
  clear_caches(s);
  s.stream_left = left;
  s.stream_right = right;
  const ChunkSchedule plan = chunk_schedule(hp, right);
  // The first chunk has no earlier frames to prepend, so its input equals its new frames and
  // nothing is dropped from its output.
  s.first_new = s.first_input = plan.first_new;
  s.first_drop = 0;
  s.later_new = plan.later_new;
  s.later_input = plan.later_input;
  s.later_drop = plan.later_drop;
  s.first_chunk = true;
  s.chunk_counter = 0;
  s.chunk_decode_us = 0;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status stream_feed(transcribe_session* session, const float* samples, int n_samples,
                              transcribe_stream_update* update) {
  ParakeetSession* sp = parakeet_session(session);
  if (sp == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  ParakeetSession& s = *sp;
  // Tested before the samples are appended, so a feed aborted here leaves the audio buffer and the
  // sample count unchanged.
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  s.audio.insert(s.audio.end(), samples, samples + n_samples);
  s.fed_samples += n_samples;
  s.audio_us = s.fed_samples * 1000000 / 16000;
  const ParakeetModel& m = model_of(s);
  if (!m.frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const size_t before = s.decoded.size();
  if (s.buffered_mode) return buffered_feed(s, m, update, before);
  const ParakeetHParams& hp = m.hparams;
  // Audio is dropped in whole hops on this route, so this is the exact absolute index of the
  // buffer's first frame.
  const int64_t o = s.dropped_samples / hp.hop_length;
  // Half an analysis window in hops, rounded up: 512 / 2 = 256 samples at a hop of 160 give 2
  // frames. The newest frames reach past the audio fed so far, so they wait for a later feed or
  // for stream_finalize.
  const int64_t lookahead = (hp.n_fft / 2 + hp.hop_length - 1) / hp.hop_length;
  // Until the next chunk's last frame has its whole window, features would be computed for nothing.
  const auto buffered_frames = static_cast<int64_t>(m.frontend->frame_count(s.audio.size()));
  if (o + buffered_frames - s.consumed_mel_frames < (s.first_chunk ? s.first_new : s.later_new) + lookahead) {
    fill_update(s, update, false);
    return TRANSCRIBE_STATUS_OK;
  }
  int bands = 0, q = 0;
  const auto start = std::chrono::steady_clock::now();
  const int fs = m.frontend->compute(s.audio.data(), s.audio.size(), s.features, bands, q, s.n_threads);
  s.frontend_us += micros_since(start);
  if (fs == 1) {
    fill_update(s, update, false);
    return TRANSCRIBE_STATUS_OK;
  }
  if (fs != 0) return static_cast<transcribe_status>(fs);
  for (;;) {
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    const int n = s.first_chunk ? s.first_new : s.later_new;
    const int w = s.first_chunk ? s.first_input : s.later_input;
    const int drop = s.first_chunk ? s.first_drop : s.later_drop;
    if (o + q - s.consumed_mel_frames < n + lookahead) break;
    if (const int st = run_chunk(s, m, s.features, q, o, w, n, drop)) return static_cast<transcribe_status>(st);
  }
  const bool changed = commit_tokens(s, m, before);
  // Keep from the first sample the next chunk's cache frames need.
  const int64_t keep = int64_t{hp.hop_length} * (s.consumed_mel_frames + s.later_new - s.later_input) - hp.n_fft / 2;
  if (keep > s.dropped_samples) {
    const int64_t more = hp.hop_length * ((keep - s.dropped_samples) / hp.hop_length);
    if (more > 0 && static_cast<int64_t>(s.audio.size()) >= more) {
      s.audio.erase(s.audio.begin(), s.audio.begin() + more);
      s.dropped_samples += more;
    }
  }
  s.committed_us = s.consumed_mel_frames * hp.hop_length * 1000000 / hp.sample_rate;
  fill_update(s, update, changed);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  ParakeetSession* sp = parakeet_session(session);
  if (sp == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  ParakeetSession& s = *sp;
  const ParakeetModel& m = model_of(s);
  if (!m.frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const size_t before = s.decoded.size();
  const BufferedWindow& b = s.buffered;
  if (s.buffered_mode) {
    // Carried look-ahead counts as pending even if no new audio came, because it was encoded but
    // not decoded. The window takes the remaining samples and as much silence as the right context
    // is long.
    if (b.consumed < s.fed_samples || b.carry > 0) {
      if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
      const int st = buffered_window_step(s, m, s.fed_samples - b.consumed, true, b.right_samples);
      if (st != 0) return static_cast<transcribe_status>(st);
    }
  } else if (!s.audio.empty()) {
    int bands = 0, q = 0;
    const auto start = std::chrono::steady_clock::now();
    const int fs = m.frontend->compute(s.audio.data(), s.audio.size(), s.features, bands, q, s.n_threads);
    s.frontend_us += micros_since(start);
    // Status 1 means too little audio for a frame, which is no failure here: the result is then
    // completed from the tokens already decoded.
    if (fs > 1) return static_cast<transcribe_status>(fs);
    if (fs == 0) {
      const int64_t o = s.dropped_samples / m.hparams.hop_length;
      // Unlike stream_feed, this holds back no look-ahead frames. The feed loop can leave up to n
      // + lookahead - 1 frames, for example 16 + 2 - 1 = 17, so this last chunk may be longer than
      // a regular one.
      const auto rest = static_cast<int>(o + q - s.consumed_mel_frames);
      if (rest > 0) {
        // Cache frames and drop count stay those of a regular chunk, and just the number of new
        // frames differs. If no chunk has run yet, the cache is 0.
        const int cache = s.first_chunk ? s.first_input - s.first_new : s.later_input - s.later_new;
        const int drop = s.first_chunk ? s.first_drop : s.later_drop;
        if (const int st = run_chunk(s, m, s.features, q, o, cache + rest, rest, drop)) {
          return static_cast<transcribe_status>(st);
        }
      }
    }
  }
  // Also rebuilds when no valid result exists, which clears leftovers of an earlier result if this
  // stream decoded nothing.
  if (s.decoded.size() != before || !s.result_valid) rebuild_stream_result(s, m);
  s.committed_us = s.audio_us;
  s.committed_tokens = static_cast<int32_t>(s.tokens.size());
  s.committed_words = static_cast<int32_t>(s.words.size());
  s.committed_segments = static_cast<int32_t>(s.segments.size());
  ++s.revision;
  if (update != nullptr) {
    fill_update(s, update, s.result_valid);
    update->lag_ms = 0;
  }
  return TRANSCRIBE_STATUS_OK;
}

// Releases the stream's audio and its sample count; stream_begin resets the other positions. It
// does not ask for a model or backends, unlike the other entry points.
void stream_reset(transcribe_session* session) {
  if (session == nullptr) return;
  auto& s = *static_cast<ParakeetSession*>(session);
  s.audio.clear();
  s.fed_samples = 0;
}

// Remakes the whole result from s.decoded instead of appending to it, so token indices and text
// agree after each call. Words and segments are left empty, and with no decoded token the result
// is marked invalid.
void rebuild_stream_result(ParakeetSession& s, const ParakeetModel& m) {
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.raw_text.clear();
  if (s.decoded.empty()) {
    s.result_valid = false;
    s.timestamp_kind = 0;
    return;
  }
  const Tokenizer& tok = m.vocab;
  const double x = encoder_frame_ms(m.hparams);
  // Two lists, because the visible text and token entries omit hidden tokens unless the run asked
  // to keep them, while raw_text is decoded from the full list.
  std::vector<int32_t> kept, all;
  for (const DecodedToken& d : s.decoded) {
    all.push_back(d.token);
    if (!s.stream_run.keep_special_tokens && is_hidden_token(tok, d.token)) continue;
    kept.push_back(d.token);
    TokenEntry e;
    e.id = d.token;
    e.text = tok.decode(&d.token, 1);
    e.confidence = d.confidence;
    // With 80 ms encoder frames, a token at frame 3 lasting 2 frames runs from 240 to 400 ms.
    e.t0_ms = std::llround(x * d.frame);
    e.t1_ms = std::llround(x * (static_cast<double>(d.frame) + d.duration));
    // A buffered stream's last window decodes look-ahead padding past the audio fed.
    if (s.buffered_mode) {
      // The end is clamped first and the start to that end, so a start cannot pass its end. With
      // 350 ms fed, a token at 400 to 480 ms becomes 350 to 350.
      e.t1_ms = std::min<int64_t>(e.t1_ms, s.audio_us / 1000);
      e.t0_ms = std::min(e.t0_ms, e.t1_ms);
    }
    e.segment = 0;
    e.word = -1;
    s.tokens.push_back(std::move(e));
  }
  // The kept tokens are decoded together, not joined from the entries' texts, and the extra spaces
  // are then collapsed; raw_text below keeps its spacing as decoded.
  s.text = collapse_spaces(tok.decode(kept.data(), static_cast<int>(kept.size())));
  s.raw_text = tok.decode(all.data(), static_cast<int>(all.size()));
  s.result_valid = true;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

}  // namespace transcribe::parakeet
