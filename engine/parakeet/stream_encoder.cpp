/*
 * Builds and runs one ggml graph per chunk of a cache-aware stream. A mel window passes through
 * the convolutional stem, loses the stem frames an earlier chunk already encoded, and runs through
 * the conformer layers, which read the `last_*` caches and write the `next_*` ones; the sets are
 * then swapped and the frames go to the RNN-T decoder. init_caches has to succeed before the first
 * stream_chunk_step, and clear_caches starts each new stream on the same tensors. Caches,
 * scheduler, position table and counters live in the session, so a chunk depends on the ones
 * before it having run in order.
 */
#include "parakeet/stream_encoder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#include "blocks/q8_product.h"
#include "blocks/rel_pos_attention.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/threads.h"

namespace transcribe::parakeet {
namespace {

// Both contexts are created without data allocation, so these sizes bound the tensor and graph
// records they hold, not the tensor contents, which live in backend buffers.
constexpr size_t kComputeContextBytes = size_t{16} << 20;
constexpr size_t kMemoContextBytes = size_t{4} << 20;
constexpr int kGraphNodes = 8192;

// A negative left context selects the causal default: a kernel of 9 needs the 8 frames before the
// current one.
int32_t conv_cache_length(const ParakeetHParams& hp) {
  return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

ggml_tensor* named_tensor_2d(ggml_context* ctx, int64_t a, int64_t b, const char* format, int index) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b);
  if (t == nullptr) return nullptr;
  char name[64];
  std::snprintf(name, sizeof name, format, index);
  ggml_set_name(t, name);
  return t;
}

// Where the chunk graph writes a layer's new cache: the given tensor, or an output of the graph
// kept after the computation.
ggml_tensor* cache_output(ggml_context* ctx, const std::vector<ggml_tensor*>& given, int64_t a, int64_t b,
                          const char* format, int index, std::vector<ggml_tensor*>& list) {
  // An index past the end counts as not given, so an empty `given` makes every layer's cache a
  // graph output.
  ggml_tensor* t = static_cast<size_t>(index) < given.size() ? given[static_cast<size_t>(index)] : nullptr;
  if (t == nullptr) {
    t = named_tensor_2d(ctx, a, b, format, index);
    if (t != nullptr) ggml_set_output(t);
  }
  if (t != nullptr) list.push_back(t);
  return t;
}

// n columns of a cache from column `from`.
ggml_tensor* columns(ggml_context* ctx, ggml_tensor* t, int64_t from, int64_t n) {
  // The result is a view, not a copy: writing to it writes the cache itself. Null passes through,
  // so callers can test the final result once.
  if (t == nullptr || (from == 0 && t->ne[1] == n)) return t;
  return ggml_view_2d(ctx, t, t->ne[0], n, t->nb[1], static_cast<size_t>(from) * t->nb[1]);
}

// The input flag makes the allocator give the tensor memory before the graph runs, so its data can
// be set between allocation and computation. Null passes through for the caller to test.
ggml_tensor* graph_input(ggml_tensor* t, const char* name) {
  if (t == nullptr) return nullptr;
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// The layers a chunk's dumps show: the first, the middle and the last.
std::vector<size_t> dumped_layers(size_t n) {
  // Comparing with the last entry drops repeats in small models: 24 layers give 0, 12, 23, two
  // give 0, 1, and one gives only 0.
  std::vector<size_t> layers{0};
  for (size_t l : {n / 2, n - 1}) {
    if (l > layers.back()) layers.push_back(l);
  }
  return layers;
}

// The attention input and convolution caches of the dumped layers, before ("in") or after ("out") a chunk.
void dump_caches(int chunk, const char* side, const std::vector<ggml_tensor*>& channel,
                 const std::vector<ggml_tensor*>& time, const char* stage) {
  // A cache the graph did not allocate has nothing to show.
  const auto present = [](const std::vector<ggml_tensor*>& list, size_t l) {
    return l < list.size() && list[l]->buffer != nullptr;
  };
  for (size_t l : dumped_layers(time.size())) {
    char name[96];
    if (present(channel, l)) {
      std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lc_%s_%zu", chunk, side, l);
      dump_tensor(name, channel[l], stage);
    }
    if (present(time, l)) {
      std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lt_%s_%zu", chunk, side, l);
      dump_tensor(name, time[l], stage);
    }
  }
}

}  // namespace

StreamCaches::~StreamCaches() { release(); }

// The tensor lists are bare pointers into the two contexts, whose data sits in the two buffers, so
// these must change owner together; kv_start goes along because it says where the cache begins
// inside last_k and last_v.
void StreamCaches::swap(StreamCaches& o) noexcept {
  std::swap(ctx, o.ctx);
  std::swap(buffer, o.buffer);
  last_channel.swap(o.last_channel);
  last_time.swap(o.last_time);
  last_k.swap(o.last_k);
  last_v.swap(o.last_v);
  next_channel.swap(o.next_channel);
  next_time.swap(o.next_time);
  next_k.swap(o.next_k);
  next_v.swap(o.next_v);
  std::swap(memo_ctx, o.memo_ctx);
  std::swap(memo_buffer, o.memo_buffer);
  pos_proj.swap(o.pos_proj);
  std::swap(memo_positions, o.memo_positions);
  std::swap(memo_turned, o.memo_turned);
  std::swap(kv_start, o.kv_start);
}

// Clears the lists along with the context, since their pointers would dangle, and nulls what it
// frees so that it can run again from init_caches or the destructor. The session's caches_ready
// flag is not touched here.
void StreamCaches::release() {
  free_memo();
  safe_backend_buffer_free(buffer);
  buffer = nullptr;
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
  last_channel.clear();
  last_time.clear();
  last_k.clear();
  last_v.clear();
  next_channel.clear();
  next_time.clear();
  next_k.clear();
  next_v.clear();
  kv_start = 0;
}

// A position count of -1 matches no graph, so the next chunk takes the positional table as an
// input again and refills the memo.
void StreamCaches::free_memo() {
  safe_backend_buffer_free(memo_buffer);
  memo_buffer = nullptr;
  if (memo_ctx != nullptr) ggml_free(memo_ctx);
  memo_ctx = nullptr;
  pos_proj.clear();
  memo_positions = -1;
  memo_turned = false;
}

int init_caches(ParakeetSession& s, const ParakeetModel& m) {
  if (s.caches_ready) return 0;
  const ParakeetHParams& hp = m.hparams;
  const int32_t n = hp.n_layers, d = hp.d_model, t_cache = hp.att_context_left, k1 = conv_cache_length(hp);
  // Room for the frames of a chunk of the menu's widest right context: right + 1, and one more for
  // a stream's first chunk; and T_cache columns for the cache to move along before it is copied.
  int32_t room = hp.att_context_right + 2;
  // The menu is a flat list of left, right pairs, so odd indices are the right contexts. With
  // rights 0 and 13 the widest needs 15 columns.
  for (size_t i = 1; i < hp.att_context_size_choices.size(); i += 2) {
    room = std::max(room, hp.att_context_size_choices[i] + 2);
  }
  if (n <= 0 || d <= 0 || t_cache <= 0 || k1 <= 0) {
    log(TRANSCRIBE_LOG_ERROR,
        "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", n, d, t_cache,
        k1);
    return 1;
  }
  StreamCaches& c = s.caches;
  c.release();  // what an earlier failed attempt left
  // Eight tensors per layer plus a few spare records; the data itself is allocated in one backend
  // buffer further down.
  ggml_init_params ip{ggml_tensor_overhead() * static_cast<size_t>(8 * n + 8), nullptr, true};
  c.ctx = ggml_init(ip);
  if (c.ctx == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet stream init_caches: ggml_init failed");
    return 7;
  }
  // Each layer gets two full sets, one to read and one to write, so a chunk that fails midway has
  // not overwritten its own input. Attention caches hold one frame per column; convolution caches
  // are turned, with time along the first dimension.
  for (int l = 0; l < n; ++l) {
    ggml_tensor* channel = named_tensor_2d(c.ctx, d, t_cache, "stream.cache.last_channel.%d", l);
    ggml_tensor* time = named_tensor_2d(c.ctx, k1, d, "stream.cache.last_time.%d", l);
    ggml_tensor* key = named_tensor_2d(c.ctx, d, 2 * t_cache + room, "stream.cache.last_k.%d", l);
    ggml_tensor* value = named_tensor_2d(c.ctx, d, 2 * t_cache + room, "stream.cache.last_v.%d", l);
    ggml_tensor* next_channel = named_tensor_2d(c.ctx, d, t_cache, "stream.cache.next_channel.%d", l);
    ggml_tensor* next_time = named_tensor_2d(c.ctx, k1, d, "stream.cache.next_time.%d", l);
    ggml_tensor* next_key = named_tensor_2d(c.ctx, d, 2 * t_cache + room, "stream.cache.next_k.%d", l);
    ggml_tensor* next_value = named_tensor_2d(c.ctx, d, 2 * t_cache + room, "stream.cache.next_v.%d", l);
    if (channel == nullptr || time == nullptr || key == nullptr || value == nullptr || next_channel == nullptr ||
        next_time == nullptr || next_key == nullptr || next_value == nullptr) {
      // caches_ready stays false on this and the other failures, so a later call starts over after
      // releasing the partial set.
      return 7;
    }
    c.last_channel.push_back(channel);
    c.last_time.push_back(time);
    c.last_k.push_back(key);
    c.last_v.push_back(value);
    c.next_channel.push_back(next_channel);
    c.next_time.push_back(next_time);
    c.next_k.push_back(next_key);
    c.next_v.push_back(next_value);
  }
  c.buffer = ggml_backend_alloc_ctx_tensors(c.ctx, m.backends.primary);
  if (c.buffer == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
    return 8;
  }
  // The buffer must exist before it can be cleared, and must be cleared before the caches count as
  // ready, because backend memory starts with undefined contents.
  clear_caches(s);
  s.caches_ready = true;
  return 0;
}

// Needs the buffer init_caches allocated. Zeroes both sets at once. The zero attention columns are
// hidden by the mask while channel_len is 0, whereas the zero convolution columns are the left
// padding of the first chunk. The position memo has its own buffer and survives, as it depends on
// the position count and not on the audio.
void clear_caches(ParakeetSession& s) {
  ggml_backend_buffer_clear(s.caches.buffer, 0);
  s.caches.kv_start = 0;
  s.channel_len = 0;
  s.consumed_mel_frames = 0;
}

// Nothing is computed here; the graph is only described. An early return may hand back a partly
// filled record, so the caller has to test `output` and `graph`, which are both set only on
// success.
ParakeetEncoderGraph build_streaming_encoder(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                             int n_window, int drop, CacheIo& io, bool masks) {
  ParakeetEncoderGraph g;
  if (ctx == nullptr || n_window < 1) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
        static_cast<void*>(ctx), n_window);
    return g;
  }
  if (hp.subsampling_factor != 8) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
        hp.subsampling_factor);
    return g;
  }
  if (hp.att_context_style != kStyleChunkedLimited) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
    return g;
  }
  const auto n = static_cast<size_t>(hp.n_layers);
  // Only these two lists are required. Missing key, value or memo lists merely turn those
  // shortcuts off.
  if (io.last_channel.size() != n || io.last_time.size() != n) {
    log(TRANSCRIBE_LOG_ERROR,
        "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, time=%zu)",
        hp.n_layers, io.last_channel.size(), io.last_time.size());
    return g;
  }
  const bool direct_dw = conv_direct_dw_enabled("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
  // The first dimension is time, so the caller's buffer holds each mel band's n_window values in a
  // row.
  ggml_tensor* mel = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_window, hp.num_mels, 1, 1), "stream.mel.in");
  if (mel == nullptr) return g;
  ggml_tensor* x = encoder_stem(ctx, w, hp, mel, "stream.enc.pre_encode", "parakeet stream", direct_dw, &g.stem_out);
  if (x == nullptr) return g;
  const int64_t t_pre = x->ne[1];
  // The stem also ran over the old mel frames kept for its convolutions, and their outputs were
  // encoded by an earlier chunk. With 4 stem frames and a drop of 2, the view starts at column 2
  // and leaves 2; a drop of 4 would leave nothing to encode and is refused.
  if (drop > 0) {
    if (drop >= t_pre) {
      log(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop,
          static_cast<long long>(t_pre));
      return g;
    }
    x = ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], t_pre - drop, x->ne[2], x->nb[1], x->nb[2],
                                    static_cast<size_t>(drop) * x->nb[1]));
  }
  if (hp.has_spk_kernel) {
    // The masks have one value per frame that remains, so they are sized after the drop. Without
    // them both stay null and the kernels are applied unmasked.
    if (masks) {
      g.spk_mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, x->ne[1]), "stream.spk_mask.in");
      g.bg_mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, x->ne[1]), "stream.bg_mask.in");
      if (g.spk_mask == nullptr || g.bg_mask == nullptr) return ParakeetEncoderGraph{};
    }
    x = inject_speaker_kernels(ctx, x, w.spk_kernels, true, g.spk_mask, g.bg_mask);
  }
  const auto t = static_cast<int32_t>(x->ne[1]);
  const int32_t t_cache = hp.att_context_left, d = hp.d_model;
  // Keys are the cache plus the chunk; relative positions run from the newest query's distance to
  // the oldest key down to the oldest query's distance to the newest. With a cache of 70 and 2 new
  // frames, k is 72 and the positions go from 71 to -1, hence p is 73.
  const int32_t k = t_cache + t, p = t_cache + 2 * t - 1;
  g.n_frames = t;
  g.n_positions = p;

  // Cached keys and values spare each chunk the projection of the cache; with dumps on the
  // normalised inputs are cached instead, so that the caches can be compared.
  const bool key_value = !dump_enabled() && io.last_k.size() == n && io.last_v.size() == n;
  // The chunk's keys go after the cache when the columns hold them; the cache stays in place when
  // they would also hold the next chunk's.
  const int64_t kv_columns = key_value ? io.last_k[0]->ne[1] : 0, start = io.kv_start;
  // With a cache of 70, 155 columns and chunks of 14, starts 0, 14, 28, 42 and 56 stay in place
  // (56 + 70 + 28 = 154). At start 70 the sum is 168, so the chunk's keys still fit after the
  // cache but the new cache is copied to column 0 of the other set.
  const bool kv_stays = key_value && start + t_cache + 2 * int64_t{t} <= kv_columns;
  // The memo serves only the exact position count it was computed for; a chunk of another length
  // falls back to the positional table.
  const bool memo = io.pos_proj.size() == n && io.memo_positions == p;
  if (!memo) {
    g.pos_emb = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, p), "stream.pos_emb.in");
    if (g.pos_emb == nullptr) return ParakeetEncoderGraph{};
  }
  g.attn_mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, k, t, 1, 1), "stream.attn.chunked_mask.in");
  g.chunked_mask = true;
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.attn_mask == nullptr || g.graph == nullptr) return ParakeetEncoderGraph{};

  ConformerOptions o = encoder_options(hp, direct_dw);
  o.attn_mask = g.attn_mask;
  o.graph = g.graph;
  io.channel_out.clear();
  io.time_out.clear();
  io.k_out.clear();
  io.v_out.clear();
  io.key_value = key_value;
  // Advancing by t drops the t oldest columns and takes in the chunk's t new ones, so the cache
  // keeps its width without being moved. A copied cache begins at column 0.
  io.kv_next_start = kv_stays ? static_cast<int32_t>(start + t) : 0;
  const int32_t k1 = conv_cache_length(hp);
  for (size_t l = 0; l < n; ++l) {
    const int li = static_cast<int>(l);
    o.attn_cache = io.last_channel[l];
    o.conv_cache = io.last_time[l];
    o.pos_proj = memo ? io.pos_proj[l] : nullptr;
    o.pos_proj_turned = memo && io.memo_turned;
    o.conv_cache_out = cache_output(ctx, io.next_time, k1, d, "stream.cache_tm_out.%d", li, io.time_out);
    if (key_value) {
      // The room starts at the cache and runs to the last column, so it covers both the cached
      // keys and the space behind them for the chunk's own.
      o.k_room = columns(ctx, io.last_k[l], start, kv_columns - start);
      o.v_room = columns(ctx, io.last_v[l], start, kv_columns - start);
      o.k_cache = columns(ctx, io.last_k[l], start, t_cache);
      o.v_cache = columns(ctx, io.last_v[l], start, t_cache);
      if (!kv_stays) {
        ggml_tensor* next_k = cache_output(ctx, io.next_k, d, t_cache, "stream.cache_k_out.%d", li, io.k_out);
        ggml_tensor* next_v = cache_output(ctx, io.next_v, d, t_cache, "stream.cache_v_out.%d", li, io.v_out);
        // The tensors of the second set are wider than the cache, so the output is narrowed to the
        // first t_cache columns; the rest is room for later chunks.
        o.k_cache_out = columns(ctx, next_k, 0, t_cache);
        o.v_cache_out = columns(ctx, next_v, 0, t_cache);
        if (o.k_cache_out == nullptr || o.v_cache_out == nullptr) return ParakeetEncoderGraph{};
      }
    } else {
      o.attn_cache_out = cache_output(ctx, io.next_channel, d, t_cache, "stream.cache_ch_out.%d", li, io.channel_out);
      if (o.attn_cache_out == nullptr) return ParakeetEncoderGraph{};
    }
    if (o.conv_cache_out == nullptr) return ParakeetEncoderGraph{};
    x = conformer_block(ctx, x, g.pos_emb, layer_weights(w.layers[l], hp), o, -1, -1, nullptr);
    if (x == nullptr) return ParakeetEncoderGraph{};
  }
  // Marking the result as an output keeps the allocator from reusing its memory before it is read
  // back.
  ggml_set_name(x, "enc.final");
  ggml_set_output(x);
  ggml_build_forward_expand(g.graph, x);
  g.mel_in = mel;
  g.output = x;
  return g;
}

// The values are added to attention scores: 0 keeps a key, minus infinity removes it. Take a cache
// of 4, 2 frames, left 4 and right 1: chunks are 2 wide and 2 of them are visible on the left.
// With 2 filled slots both rows open columns 2 to 5; once all 4 are filled they open columns 0 to
// 5.
void fill_stream_chunked_mask(int t_cache, int n_frames, int channel_len, int left, int right,
                              std::vector<float>& out) {
  const int keys = t_cache + n_frames;
  out.assign(static_cast<size_t>(keys) * n_frames, -std::numeric_limits<float>::infinity());
  const int chunk = right + 1, left_chunks = left / chunk, first_filled = t_cache - channel_len;
  for (int r = 0; r < n_frames; ++r) {
    // `keys - n_frames + r` is the query's own column, so m is its chunk counted from the oldest
    // cache slot.
    const int m = (keys - n_frames + r) / chunk;
    // The start is the later of the first filled slot and the left edge of the oldest visible
    // chunk, so zeros from an unfilled cache never enter the attention.
    const int first = std::max({first_filled, std::max(m - left_chunks, 0) * chunk, 0});
    const int end = std::min((m + 1) * chunk, keys);
    for (int j = first; j < end; ++j) out[static_cast<size_t>(r) * keys + j] = 0.0f;
  }
}

// Expects stream_positions to hold the table for n_positions, as the chunk that just ran left it,
// and the session's scheduler to exist. It resets that scheduler, so whatever the chunk's graph
// holds in scheduler memory must have been read out before the call.
int fill_pos_proj_cache(ParakeetSession& s, const ParakeetModel& m, int n_positions) {
  const ParakeetHParams& hp = m.hparams;
  const int d = hp.d_model, h = hp.n_heads;
  if (s.stream_positions.size() < static_cast<size_t>(d) * n_positions) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
        s.stream_positions.size(), d, n_positions);
    return 8;
  }
  StreamCaches& c = s.caches;
  // This also invalidates the old memo. If a later step fails, memo_positions stays -1 and the
  // half-made tensors are not used.
  c.free_memo();
  const auto n = static_cast<size_t>(hp.n_layers);
  ggml_init_params ip{ggml_tensor_overhead() * (n + 2), nullptr, true};
  c.memo_ctx = ggml_init(ip);
  if (c.memo_ctx == nullptr) return 7;
  // On the CPU the attention kernel reads the positions turned, [P, D/H, H].
  const auto& first = m.weights.layers[0];
  // The first layer decides the layout for all layers, and memo_turned later tells the graph
  // builder which one was stored.
  const bool turned = on_host(first.q_w) && rel_pos_attention_fits(d / h) &&
                      rel_pos_biases_fit(first.pos_bias_u, d / h, h) && rel_pos_biases_fit(first.pos_bias_v, d / h, h);
  for (size_t l = 0; l < n; ++l) {
    ggml_tensor* t = turned ? ggml_new_tensor_3d(c.memo_ctx, GGML_TYPE_F32, n_positions, d / h, h)
                            : ggml_new_tensor_3d(c.memo_ctx, GGML_TYPE_F32, d / h, n_positions, h);
    if (t == nullptr) return 7;
    char name[64];
    std::snprintf(name, sizeof name, "stream.pos_proj.%zu", l);
    ggml_set_name(t, name);
    c.pos_proj.push_back(t);
  }
  c.memo_buffer = ggml_backend_alloc_ctx_tensors(c.memo_ctx, m.backends.primary);
  if (c.memo_buffer == nullptr) return 7;

  // A second, short-lived context holds the graph. The projections are copied into the memo's own
  // buffer, so they outlast it.
  ggml_init_params tp{kMemoContextBytes, nullptr, true};
  ggml_context* ctx = ggml_init(tp);
  if (ctx == nullptr) return 7;
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 512, false);
  ggml_tensor* pos = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, n_positions), "pos_proj.pos_emb.in");
  for (size_t l = 0; l < n; ++l) {
    ggml_tensor* proj = product(ctx, m.weights.layers[l].pos_w, pos);
    // Splits each projected position into heads, giving [D/H, H, P]. The permute arguments name
    // where each of these dimensions goes, so 1, 2, 0 puts the positions first.
    proj = ggml_reshape_3d(ctx, proj, d / h, h, n_positions);
    proj = turned ? ggml_permute(ctx, proj, 1, 2, 0, 3)   // [P, D/H, H]
                  : ggml_permute(ctx, proj, 0, 2, 1, 3);  // [D/H, P, H]
    ggml_build_forward_expand(graph, ggml_cpy(ctx, proj, c.pos_proj[l]));
  }
  ggml_backend_sched_reset(s.sched);
  bool ok = regrouped_weights_fit(graph, "parakeet stream") && ggml_backend_sched_alloc_graph(s.sched, graph);
  if (ok) {
    ggml_backend_tensor_set(pos, s.stream_positions.data(), 0, ggml_nbytes(pos));
    ok = ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
  }
  ggml_backend_sched_reset(s.sched);
  ggml_free(ctx);
  if (!ok) return 8;
  // Set only after the computation succeeded, as this count is what makes the memo valid.
  c.memo_positions = n_positions;
  c.memo_turned = turned;
  return 0;
}

// Stages run in a fixed order: build, allocate, set inputs, compute, read back, swap caches,
// refresh the memo, decode. `mel` must hold num_mels * n_window values.
int stream_chunk_step(ParakeetSession& s, const ParakeetModel& m, const float* mel, int n_window, int drop,
                      int n_new, const float* target, const float* background, int n_values) {
  const ParakeetHParams& hp = m.hparams;
  // The previous chunk's graph is kept until here. Each chunk gets a new one, because the window
  // length, the start of the key cache and the use of the memo can differ.
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  ggml_init_params ip{kComputeContextBytes, nullptr, true};
  s.compute_ctx = ggml_init(ip);
  if (s.compute_ctx == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet stream: ggml_init compute_ctx failed");
    return 7;
  }
  StreamCaches& c = s.caches;
  const bool dumping = dump_enabled();
  char name[96];
  if (dumping) {
    std::snprintf(name, sizeof name, "stream.chunk.%d.mel_in", s.chunk_counter);
    const int64_t shape[] = {hp.num_mels, n_window};
    dump_host_f32(name, mel, int64_t{hp.num_mels} * n_window, shape, 2, "streaming.mel_in");
    dump_caches(s.chunk_counter, "in", c.last_channel, c.last_time, "streaming.cache_in");
  }
  // Copies only the lists of pointers; the tensors are the session's own, so what the graph writes
  // to the next_* tensors lands in the session's second set.
  CacheIo io;
  io.last_channel = c.last_channel;
  io.last_time = c.last_time;
  io.last_k = c.last_k;
  io.last_v = c.last_v;
  io.next_channel = c.next_channel;
  io.next_time = c.next_time;
  io.next_k = c.next_k;
  io.next_v = c.next_v;
  io.kv_start = c.kv_start;
  io.pos_proj = c.pos_proj;
  io.memo_positions = c.memo_positions;
  io.memo_turned = c.memo_turned;
  const bool masks = target != nullptr && background != nullptr;
  ParakeetEncoderGraph g = build_streaming_encoder(s.compute_ctx, m.weights, hp, n_window, drop, io, masks);
  if (g.output == nullptr || g.graph == nullptr) return 4;
  // Made on the first chunk and kept for later ones; the memo fill uses it too.
  if (s.sched == nullptr) {
    s.sched = new_session_sched(s, m.backends, kGraphNodes);
    if (s.sched == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "parakeet stream: sched_new failed");
      return 8;
    }
  }
  if (!graph_supported(s.sched, g.graph, "parakeet stream") || !regrouped_weights_fit(g.graph, "parakeet stream")) {
    return 4;
  }
  // The allocation of the previous graph has to be dropped first. Inputs can be set only after the
  // new allocation, since until then they have no memory.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet stream: alloc_graph failed");
    return 8;
  }
  ggml_backend_tensor_set(g.mel_in, mel, 0, ggml_nbytes(g.mel_in));
  const int32_t t = g.n_frames, t_cache = hp.att_context_left, k = t_cache + t, d = hp.d_model;
  if (masks && g.spk_mask != nullptr && g.bg_mask != nullptr) {
    // Frames without a given value count fully as target and not as background. With 2 frames and
    // n_values 1, the second frame gets 1 and 0; surplus values are ignored and a negative count
    // acts as 0.
    std::vector<float> speaker(static_cast<size_t>(t), 1.0f), other(static_cast<size_t>(t), 0.0f);
    const int given = std::min(std::max(n_values, 0), t);
    std::copy_n(target, given, speaker.begin());
    std::copy_n(background, given, other.begin());
    ggml_backend_tensor_set(g.spk_mask, speaker.data(), 0, ggml_nbytes(g.spk_mask));
    // Without a background kernel nothing reads the background mask.
    if (g.bg_mask->buffer != nullptr) ggml_backend_tensor_set(g.bg_mask, other.data(), 0, ggml_nbytes(g.bg_mask));
  }
  // With a memo the graph has no such input. Otherwise the table is kept in the session, where the
  // memo fill below reads it.
  if (g.pos_emb != nullptr) {
    fill_relative_positions(d, k - 1, g.n_positions, s.stream_positions);
    ggml_backend_tensor_set(g.pos_emb, s.stream_positions.data(), 0, ggml_nbytes(g.pos_emb));
  }
  // channel_len still counts the slots filled before this chunk, which is what the cache holds
  // during the computation; it is raised only after the swap.
  fill_stream_chunked_mask(t_cache, t, s.channel_len, s.stream_left, s.stream_right, s.stream_mask);
  ggml_backend_tensor_set(g.attn_mask, s.stream_mask.data(), 0, ggml_nbytes(g.attn_mask));
  set_backend_n_threads(s.sched, s.n_threads);
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet stream: graph_compute failed (%d)", static_cast<int>(cs));
    return 4;
  }
  // Copied to the host before the memo fill resets the scheduler, which would give up the graph's
  // memory.
  s.encoder_out.resize(static_cast<size_t>(d) * t);
  ggml_backend_tensor_get(g.output, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
  s.encoder_frames = t;
  if (dumping) {
    std::snprintf(name, sizeof name, "stream.chunk.%d.enc_out", s.chunk_counter);
    const int64_t shape[] = {t, d};
    // A single frame is dumped as a one-dimensional array of d values, by skipping the first entry
    // of the shape.
    dump_host_f32(name, s.encoder_out.data(), int64_t{t} * d, t == 1 ? shape + 1 : shape, t == 1 ? 1 : 2,
                  "streaming.enc_out");
    dump_caches(s.chunk_counter, "out", io.channel_out, io.time_out, "streaming.cache_out");
  }

  // The graph wrote every layer's new caches into the second set: the sets trade places. A chunk
  // that fails before this leaves the caches as they were.
  if (io.key_value) {
    // An empty k_out means the new cache already lies in last_k and last_v, so a swap would bring
    // in stale columns; only the start moves.
    if (!io.k_out.empty()) {
      c.last_k.swap(c.next_k);
      c.last_v.swap(c.next_v);
    }
    c.kv_start = io.kv_next_start;
  } else {
    c.last_channel.swap(c.next_channel);
  }
  c.last_time.swap(c.next_time);
  // Saturates at the cache size: with 70 slots, 69 filled and 2 new frames, the count becomes 70
  // and the oldest frame is gone.
  s.channel_len = std::min(s.channel_len + t, t_cache);
  // Runs after a chunk that needed the positional table, so that following chunks of the same
  // length can skip it. A failure costs only speed, as the next chunk takes the table as an input
  // again.
  if (g.pos_emb != nullptr && c.memo_positions != g.n_positions) {
    const int fs = fill_pos_proj_cache(s, m, g.n_positions);
    if (fs != 0) {
      log(TRANSCRIBE_LOG_ERROR, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
          transcribe_status_string(static_cast<transcribe_status>(fs)));
    }
  }
  if (dumping) {
    std::snprintf(name, sizeof name, "stream.chunk.%d.channel_len", s.chunk_counter);
    const auto filled = static_cast<float>(s.channel_len);
    const int64_t one[] = {1};
    dump_host_f32(name, &filled, 1, one, 1, "streaming.channel_len");
  }
  ++s.chunk_counter;
  const auto decode_start = std::chrono::steady_clock::now();
  const int status = decode_rnnt_stream(m.decoder, s.encoder_out.data(), t, d, s.lstm, s.last_token, s.frame_offset,
                                        s.n_threads, s.decoded);
  s.chunk_decode_us += micros_since(decode_start);
  // The two counters use different units: encoder frames for the position in the stream, mel
  // frames for the input consumed. When decoding fails they stay put although the caches have
  // already taken in the chunk, so feeding the same window again would not repeat the step.
  if (status == 0) {
    s.frame_offset += t;
    s.consumed_mel_frames += n_new;
  }
  return status;
}

}  // namespace transcribe::parakeet
