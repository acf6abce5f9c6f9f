/*
 * Runs the diarizer chunk by chunk while remembering who spoke earlier. For each chunk
 * stream_diarize pre-encodes a feature window, infers over the speaker cache, the FIFO and the new
 * frames together, then updates both stores and appends the chunk's own probabilities to the
 * output. Frames enter the FIFO first, leave it for the speaker cache in batches, and the cache is
 * compressed to a fixed length when it overflows. That order matters: the update finds its rows in
 * the probabilities by the store sizes that the inference saw. Settings come from the model, then
 * a preset, then the environment.
 */
#include "sortformer/stream.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

#include "blocks/conformer.h"
#include "core/log.h"
#include "parakeet/encoder.h"
#include "runtime/dump.h"
#include "runtime/env.h"
#include "runtime/threads.h"
#include "sortformer/network.h"

namespace transcribe::sortformer {
namespace {

// The contexts are created without tensor data, so this bounds only the metadata of one chunk's
// two graphs, pre-encode and inference, which share a context.
constexpr size_t kChunkContextBytes = size_t{32} << 20;
constexpr int kGraphNodes = 8192;
constexpr float kLn2 = 0.6931472f;

struct Preset {
  const char* name;
  int32_t chunk_len, right_context, fifo_len, spkcache_update_period, spkcache_len;
};

// The order is part of the interface: preset number n selects entry n - 1. The fourth entry lies
// beyond the numbers 1 to 3 and is reached only by its name in the environment.
constexpr Preset kPresets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

// Leaves the fields a preset does not carry, such as left_context, as they were.
void apply(const Preset& p, SortformerStreamConfig& c) {
  c.chunk_len = p.chunk_len;
  c.right_context = p.right_context;
  c.fifo_len = p.fifo_len;
  c.spkcache_update_period = p.spkcache_update_period;
  c.spkcache_len = p.spkcache_len;
}

// An override that starts with a base-10 integer replaces its field when it lies in [floor,
// kMaxStreamFrames]; outside, it is ignored with a warning.
void override_from_env(const char* name, int32_t floor, int32_t& field) {
  const auto text = env_string(name);
  if (!text) return;
  const char* start = text->c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good value.
  errno = 0;
  const long v = std::strtol(start, &end, 10);
  // Text without a leading number is ignored silently; "12abc" is read as 12.
  if (end == start) return;
  if (errno == ERANGE || v < floor || v > kMaxStreamFrames) {
    log(TRANSCRIBE_LOG_WARN, "sortformer: %s=%s is outside [%d, %d]; ignored", name, text->c_str(), floor,
        kMaxStreamFrames);
    return;
  }
  // The narrowing is lossless because the range check above has already run on the wider long.
  field = static_cast<int32_t>(v);
}

// A row range of a row-major matrix appended to another.
void append_rows(std::vector<float>& to, const float* from, int first, int count, int width) {
  if (count <= 0) return;
  to.insert(to.end(), from + static_cast<size_t>(first) * width, from + static_cast<size_t>(first + count) * width);
}

// count must not exceed the rows held; there is no check here.
void drop_front_rows(std::vector<float>& v, int count, int width) {
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(count) * width);
}

// Ties the dump prefix to a C++ scope, so that it is popped on every way out of a chunk, including
// early returns and continue.
struct DumpScope {
  explicit DumpScope(const char* prefix) { dump_scope_push(prefix); }
  ~DumpScope() { dump_scope_pop(); }
  DumpScope(const DumpScope&) = delete;
  DumpScope& operator=(const DumpScope&) = delete;
};

ggml_tensor* input_2d(ggml_context* ctx, int64_t a, int64_t b, const char* name) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b);
  if (t == nullptr) return nullptr;
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Prepares a graph but does not run it: the scheduler drops the previous graph's allocation and
// places this one. The caller then writes the input tensors, which have memory only from here on,
// and starts the computation itself.
bool compute(ggml_backend_sched_t sched, ggml_cgraph* graph, int n_threads) {
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, graph)) return false;
  set_backend_n_threads(sched, n_threads);
  return true;
}

// The pre-encoded frames of the window [first, first + n) of the features: C rows of D in
// state.pre_encoded. 0 or 4.
int pre_encode(SortformerStreamState& st, const Diarizer& dz, ggml_backend_sched_t sched, int n_threads,
               const float* features, int n_mels, int n_frames, int first, int n, int& c) {
  st.chunk_mel.resize(static_cast<size_t>(n) * n_mels);
  // Each mel bin is a row of n_frames values, so the window has to be cut out of every row. With
  // n_frames = 1000 and first = 80, bin 2 is copied from offset 2080 to offset 2n.
  for (int b = 0; b < n_mels; ++b) {
    std::copy_n(features + static_cast<size_t>(b) * n_frames + first, n, st.chunk_mel.data() + static_cast<size_t>(b) * n);
  }
  ggml_context* ctx = st.chunk_ctx;
  ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, n_mels, 1, 1);
  if (mel == nullptr) return 4;
  ggml_set_name(mel, "chunk.mel.in");
  ggml_set_input(mel);
  const bool direct_dw = conv_direct_dw_enabled("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
  const PreEncodeSwitches sw{direct_dw, false};
  ggml_tensor* x = conformer_pre_encode(ctx, dz.encoder_weights.stem, mel, sw, "chunk.pre_encode", "sortformer");
  ggml_cgraph* graph = x != nullptr ? ggml_new_graph_custom(ctx, kGraphNodes, false) : nullptr;
  if (graph == nullptr) return 4;
  ggml_set_output(x);
  ggml_build_forward_expand(graph, x);
  if (!graph_supported(sched, graph, "sortformer streaming") || !compute(sched, graph, n_threads)) return 4;
  ggml_backend_tensor_set(mel, st.chunk_mel.data(), 0, ggml_nbytes(mel));
  if (ggml_backend_sched_graph_compute(sched, graph) != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "sortformer streaming: pre_encode compute failed");
    return 4;
  }
  // The frame count is taken from the built tensor, so callers depend on what the pre-encoder
  // really yields and not on n divided by the subsampling factor.
  c = static_cast<int>(x->ne[1]);
  st.pre_encoded.resize(static_cast<size_t>(x->ne[0]) * c);
  ggml_backend_tensor_get(x, st.pre_encoded.data(), 0, st.pre_encoded.size() * sizeof(float));
  return 0;
}

// One pass over the cache, the FIFO and `c` chunk frames from `chunk`: G rows of S probabilities in
// state.pass_probs. 0 or 4.
int infer(SortformerStreamState& st, const Diarizer& dz, ggml_backend_sched_t sched, int n_threads, const float* chunk,
          int c, int& g) {
  const int d = dz.encoder.d_model, s = dz.hparams.max_speakers;
  SpeakerCacheState& cache = st.cache;
  // The order cache, FIFO, chunk is a contract with update_fifo_and_cache, which finds each part's
  // probabilities by its row offset.
  st.pass_input.assign(cache.spkcache.begin(), cache.spkcache.end());
  st.pass_input.insert(st.pass_input.end(), cache.fifo.begin(), cache.fifo.end());
  st.pass_input.insert(st.pass_input.end(), chunk, chunk + static_cast<size_t>(c) * d);
  g = static_cast<int>(st.pass_input.size() / static_cast<size_t>(d));
  ggml_context* ctx = st.chunk_ctx;
  ggml_tensor* x = input_2d(ctx, d, g, "stream.concat.in");
  // One row for each relative offset between two of the g frames: g = 3 needs 5 rows, for
  // distances from 2 down to -2.
  ggml_tensor* pos = input_2d(ctx, d, 2 * g - 1, "stream.pos_emb.in");
  if (x == nullptr || pos == nullptr) return 4;
  ggml_tensor* probs = diarization_network(ctx, dz, x, pos);
  ggml_cgraph* graph = probs != nullptr ? ggml_new_graph_custom(ctx, kGraphNodes, false) : nullptr;
  if (graph == nullptr) return 4;
  ggml_set_output(probs);
  ggml_build_forward_expand(graph, probs);
  if (!graph_supported(sched, graph, "sortformer streaming") || !compute(sched, graph, n_threads)) return 4;
  parakeet::fill_relative_positions(d, g - 1, 2 * g - 1, st.positions);
  ggml_backend_tensor_set(x, st.pass_input.data(), 0, ggml_nbytes(x));
  ggml_backend_tensor_set(pos, st.positions.data(), 0, ggml_nbytes(pos));
  if (ggml_backend_sched_graph_compute(sched, graph) != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "sortformer streaming: infer compute failed");
    return 4;
  }
  st.pass_probs.resize(static_cast<size_t>(g) * s);
  ggml_backend_tensor_get(probs, st.pass_probs.data(), 0, st.pass_probs.size() * sizeof(float));
  return 0;
}

// Takes the predictions from before the compression as `before`, because the cache already holds
// the new ones when this is called. It must run before the counter goes up, so that the four dumps
// carry this compression's number.
void dump_compression(const SpeakerCacheState& cache, const std::vector<float>& before, int x, int s,
                      const std::vector<float>& frames, const std::vector<float>& disabled) {
  if (!dump_enabled() || !env_string("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP")) return;
  char name[64];
  const auto l = static_cast<int64_t>(frames.size());
  const int64_t in_shape[] = {x, s}, idx_shape[] = {l}, out_shape[] = {l, s};
  std::snprintf(name, sizeof name, "compress.%03d.input_preds", cache.compressions);
  dump_host_f32(name, before.data(), int64_t{x} * s, in_shape, 2, "compress");
  std::snprintf(name, sizeof name, "compress.%03d.frame_idx", cache.compressions);
  dump_host_f32(name, frames.data(), l, idx_shape, 1, "compress");
  std::snprintf(name, sizeof name, "compress.%03d.is_disabled", cache.compressions);
  dump_host_f32(name, disabled.data(), l, idx_shape, 1, "compress");
  std::snprintf(name, sizeof name, "compress.%03d.spkcache_preds", cache.compressions);
  dump_host_f32(name, cache.spkcache_preds.data(), l * s, out_shape, 2, "compress");
}

}  // namespace

// Forgets all speakers and silence statistics, so numbering starts afresh for the next input. The
// compression counter is not cleared here.
void SpeakerCacheState::reset(int d) {
  spkcache.clear();
  spkcache_preds.clear();
  spkcache_preds_valid = false;
  fifo.clear();
  fifo_preds.clear();
  mean_sil_emb.assign(static_cast<size_t>(std::max(d, 0)), 0.0f);
  n_sil_frames = 0;
  output_preds.clear();
}

// The state owns the context of its last chunk, which stays alive after the stream ends.
SortformerStreamState::~SortformerStreamState() {
  if (chunk_ctx != nullptr) ggml_free(chunk_ctx);
}

// Missing or non-positive lengths fall back to 188, while fifo_len is taken as it is. Fields not
// set here keep the defaults of SortformerStreamConfig.
SortformerStreamConfig model_stream_config(const SortformerHParams& hp) {
  SortformerStreamConfig c;
  c.chunk_len = hp.chunk_len < 1 ? 188 : hp.chunk_len;
  c.fifo_len = hp.fifo_len;
  c.spkcache_len = hp.spkcache_len <= 0 ? 188 : hp.spkcache_len;
  c.spkcache_update_period = hp.spkcache_update_period <= 0 ? 188 : hp.spkcache_update_period;
  return c;
}

// Later sources win: the model's values, the numbered preset, a preset named in the environment,
// then single fields from the environment. Preset 3 with a chunk length override of 12 gives
// chunks of 12 frames and keeps the preset's right context of 7. An unknown preset name changes
// nothing.
SortformerStreamConfig stream_config(const SortformerHParams& hp, int32_t preset) {
  SortformerStreamConfig c = model_stream_config(hp);
  if (preset >= 1 && preset <= 3) apply(kPresets[preset - 1], c);
  if (const auto name = env_string("TRANSCRIBE_SORTFORMER_STREAM_PRESET")) {
    for (const Preset& p : kPresets) {
      if (*name == p.name) apply(p, c);
    }
  }
  override_from_env("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", 1, c.chunk_len);
  override_from_env("TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", 0, c.fifo_len);
  override_from_env("TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", 1, c.spkcache_len);
  override_from_env("TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", 1, c.spkcache_update_period);
  override_from_env("TRANSCRIBE_SORTFORMER_STREAM_RC", 0, c.right_context);
  override_from_env("TRANSCRIBE_SORTFORMER_STREAM_LC", 0, c.left_context);
  return c;
}

// Raises the k best scores of each speaker by scale * ln 2, about 1.39 for a scale of 2. A score
// of minus infinity stays there even when it is among the top k, so unusable frames cannot come
// back.
void boost_top_scores(std::vector<float>& scores, int n, int s, int k, float scale) {
  if (k <= 0 || n <= 0) return;
  const int take = std::min(n, k);
  std::vector<int> order(static_cast<size_t>(n));
  for (int spk = 0; spk < s; ++spk) {
    std::iota(order.begin(), order.end(), 0);
    auto score = [&](int t) { return scores[static_cast<size_t>(t) * s + spk]; };
    std::partial_sort(order.begin(), order.begin() + take, order.end(), [&](int a, int b) {
      // Equal scores go to the earlier frame, which makes the choice deterministic.
      return score(a) > score(b) || (score(a) == score(b) && a < b);
    });
    for (int i = 0; i < take; ++i) scores[static_cast<size_t>(order[static_cast<size_t>(i)]) * s + spk] += scale * kLn2;
  }
}

// Shrinks the cache to exactly spkcache_len rows. Every frame gets a score per speaker, the best
// pairs of speaker and frame are kept together with some silence slots, and places left over are
// filled with the silence profile. spkcache_preds must hold one row for each cached frame on
// entry.
void compress_speaker_cache(SpeakerCacheState& cache, const SortformerStreamConfig& cfg, int s, int d) {
  const int x = cache.spkcache_frames(d), l = cfg.spkcache_len, s0 = cfg.silence_frames_per_speaker;
  const std::vector<float>& p = cache.spkcache_preds;
  // The share of frames for each speaker after its silence slots, by integer division: l = 188, s
  // = 4 and s0 = 3 give 47 - 3 = 44.
  const float per = static_cast<float>(l / s - s0);
  const auto min_pos = static_cast<int>(std::floor(cfg.min_positive_fraction * per));
  const auto strong = static_cast<int>(std::floor(cfg.strong_boost_fraction * per));
  const auto weak = static_cast<int>(std::floor(cfg.weak_boost_fraction * per));
  const float q = cfg.prob_floor, inf = std::numeric_limits<float>::infinity();

  std::vector<float> scores(static_cast<size_t>(x) * s);
  for (int t = 0; t < x; ++t) {
    const float* row = p.data() + static_cast<size_t>(t) * s;
    float base = 0.0f;
    for (int spk = 0; spk < s; ++spk) base += std::log(std::max(1.0f - row[spk], q));
    for (int spk = 0; spk < s; ++spk) {
      const float v = row[spk];
      // The speaker's own log(1 - v) cancels out, leaving log v plus log(1 - p) of the others plus
      // ln 2, so a clear single voice scores high and overlap scores low. With v = 0.9 and the
      // others at 0 the score is about 0.59; a second speaker at 0.9 brings it to about -1.71.
      // prob_floor keeps the logarithms finite.
      const float score = base + (std::log(std::max(v, q)) - std::log(std::max(1.0f - v, q))) + kLn2;
      scores[static_cast<size_t>(t) * s + spk] = v > 0.5f ? score : -inf;
    }
  }
  for (int spk = 0; spk < s; ++spk) {
    int positive = 0;
    for (int t = 0; t < x; ++t) positive += scores[static_cast<size_t>(t) * s + spk] > 0.0f ? 1 : 0;
    // A speaker with too few positive scores keeps its overlapped frames, since dropping them
    // could leave it with hardly any. Others lose every frame that does not score above 0.
    if (positive < min_pos) continue;
    for (int t = 0; t < x; ++t) {
      float& v = scores[static_cast<size_t>(t) * s + spk];
      if (p[static_cast<size_t>(t) * s + spk] > 0.5f && v <= 0.0f) v = -inf;
    }
  }
  // After an earlier compression the first l rows are the old cache, so the rows from l on are the
  // newly arrived frames, and these are favoured.
  if (cfg.recent_boost > 0.0f && l < x) {
    for (size_t i = static_cast<size_t>(l) * s; i < scores.size(); ++i) scores[i] += cfg.recent_boost;
  }
  boost_top_scores(scores, x, s, strong, 2.0f);
  // Works on the scores already boosted above, so a frame picked both times gains 3 * ln 2, about
  // 2.08.
  boost_top_scores(scores, x, s, weak, 1.0f);

  // Speaker by speaker: its X frames, then its silence slots.
  const int span = x + s0;
  // The silence slots keep a score of plus infinity and so are taken before any frame: with l =
  // 188, s = 4 and s0 = 3 they use 12 places and leave 176.
  std::vector<float> flat(static_cast<size_t>(s) * span, inf);
  for (int spk = 0; spk < s; ++spk) {
    for (int t = 0; t < x; ++t) flat[static_cast<size_t>(spk) * span + t] = scores[static_cast<size_t>(t) * s + spk];
  }
  const int n = static_cast<int>(flat.size()), take = std::min(n, l);
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + take, order.end(), [&](int a, int b) {
    return flat[static_cast<size_t>(a)] > flat[static_cast<size_t>(b)] ||
           (flat[static_cast<size_t>(a)] == flat[static_cast<size_t>(b)] && a < b);
  });
  std::vector<int> chosen;
  for (int i = 0; i < take; ++i) {
    const int index = order[static_cast<size_t>(i)];
    if (flat[static_cast<size_t>(index)] != -inf) chosen.push_back(index);
  }
  // Sorting by flat index puts the selection back in speaker order and in time order within a
  // speaker, with that speaker's silence slots after its frames. One frame can be chosen for
  // several speakers and then appears more than once.
  std::sort(chosen.begin(), chosen.end());
  chosen.resize(static_cast<size_t>(l), cfg.disabled_index);  // the unusable selections last

  std::vector<float> embs(static_cast<size_t>(l) * d), preds(static_cast<size_t>(l) * s, 0.0f);
  std::vector<float> frames(static_cast<size_t>(l), 0.0f), disabled(static_cast<size_t>(l), 0.0f);
  for (int slot = 0; slot < l; ++slot) {
    const int index = chosen[static_cast<size_t>(slot)];
    // Undoes the flat layout. With x = 488 and s0 = 3 the span is 491, so index 1000 is frame 18
    // of the speaker with index 2, while index 489 gives t = 489, beyond the frames, and is a
    // silence slot.
    const int t = index == cfg.disabled_index ? -1 : index % span;
    float* emb = embs.data() + static_cast<size_t>(slot) * d;
    if (t < 0 || t >= x) {
      // Silence and unused slots get the mean silence embedding, and their predictions stay 0.
      std::copy_n(cache.mean_sil_emb.data(), d, emb);
      disabled[static_cast<size_t>(slot)] = 1.0f;
      frames[static_cast<size_t>(slot)] = static_cast<float>(std::max(t, 0));
      continue;
    }
    std::copy_n(cache.spkcache.data() + static_cast<size_t>(t) * d, d, emb);
    std::copy_n(p.data() + static_cast<size_t>(t) * s, s, preds.data() + static_cast<size_t>(slot) * s);
    frames[static_cast<size_t>(slot)] = static_cast<float>(t);
  }
  // Copied only for the dump, since the next lines replace the predictions.
  const std::vector<float> before = dump_enabled() ? cache.spkcache_preds : std::vector<float>{};
  // The new rows are built apart and moved in at the end because they are copied out of the old
  // cache. p refers to spkcache_preds, so from here on it no longer shows the old values.
  cache.spkcache = std::move(embs);
  cache.spkcache_preds = std::move(preds);
  dump_compression(cache, before, x, s, frames, disabled);
  ++cache.compressions;
}

// Takes over one inference pass. Only the chunk's core, without its lc left and rc right context
// frames, enters the FIFO and the output; context frames just inform the pass. probs must come
// from an infer call made on the cache as it stands on entry.
void update_fifo_and_cache(SpeakerCacheState& cache, const SortformerStreamConfig& cfg, int s, int d,
                           const float* chunk, int c, const float* probs, int g, int lc, int rc) {
  const int cached = cache.spkcache_frames(d), queued = cache.fifo_frames(d);
  // lc is clamped first so that the upper bound for rc cannot be negative.
  lc = std::clamp(lc, 0, c);
  rc = std::clamp(rc, 0, c - lc);
  // Also limited by the rows that probs really has after the cache, the FIFO and the left context.
  const int core = std::max(0, std::min(c - lc - rc, g - cached - queued - lc));
  // The FIFO's frames get this pass's predictions.
  cache.fifo_preds.assign(probs + static_cast<size_t>(cached) * s, probs + static_cast<size_t>(cached + queued) * s);
  const float* chunk_preds = probs + static_cast<size_t>(cached + queued + lc) * s;
  append_rows(cache.fifo, chunk, lc, core, d);
  append_rows(cache.fifo_preds, chunk_preds, 0, core, s);
  const int f = queued + core;
  if (f > cfg.fifo_len) {
    // Removes at least the excess and normally a whole update period, so that the cache changes
    // seldom. With fifo_len = 188 and a period of 144, f = 194 is 6 over, yet 144 frames leave and
    // 50 stay; at 6 frames a chunk the next removal comes 24 chunks later.
    const int m = std::min(f, std::max(f - cfg.fifo_len, cfg.spkcache_update_period));
    // Silence among the frames leaving the FIFO refines the silence profile.
    std::vector<double> sum(static_cast<size_t>(d), 0.0);
    int64_t silent = 0;
    for (int t = 0; t < m; ++t) {
      const float* row = cache.fifo_preds.data() + static_cast<size_t>(t) * s;
      float total = 0.0f;
      for (int spk = 0; spk < s; ++spk) total += row[spk];
      // A frame is silent when its probabilities over all speakers sum to less than the threshold;
      // written this way, a NaN sum does not count as silence.
      if (!(total < cfg.silence_threshold)) continue;
      ++silent;
      for (int i = 0; i < d; ++i) sum[static_cast<size_t>(i)] += cache.fifo[static_cast<size_t>(t) * d + i];
    }
    if (silent > 0) {
      const int64_t count = cache.n_sil_frames + silent;
      for (int i = 0; i < d; ++i) {
        // Turns the stored mean back into a sum to weight old and new frames alike: a mean of 0.2
        // over 3 frames and one new value of 0.6 give (0.6 + 0.6) / 4 = 0.3.
        const double old = static_cast<double>(cache.mean_sil_emb[static_cast<size_t>(i)]) * cache.n_sil_frames;
        cache.mean_sil_emb[static_cast<size_t>(i)] =
            static_cast<float>((sum[static_cast<size_t>(i)] + old) / static_cast<double>(count < 2 ? 1 : count));
      }
      cache.n_sil_frames = count;
    }
    append_rows(cache.spkcache, cache.fifo.data(), 0, m, d);
    // Copied before the front rows are dropped, because the first overflow below still needs them.
    std::vector<float> popped(cache.fifo_preds.begin(), cache.fifo_preds.begin() + static_cast<std::ptrdiff_t>(m) * s);
    if (cache.spkcache_preds_valid) append_rows(cache.spkcache_preds, popped.data(), 0, m, s);
    drop_front_rows(cache.fifo, m, d);
    drop_front_rows(cache.fifo_preds, m, s);
    if (cached + m > cfg.spkcache_len) {
      // Until the cache first overflows, its predictions are not stored. They are then taken from
      // this pass, whose first rows belong to the cached frames, followed by the rows that just
      // left the FIFO. From then on the stored predictions move with their frames and are not
      // refreshed by later passes.
      if (!cache.spkcache_preds_valid) {
        cache.spkcache_preds.assign(probs, probs + static_cast<size_t>(cached) * s);
        append_rows(cache.spkcache_preds, popped.data(), 0, m, s);
        cache.spkcache_preds_valid = true;
      }
      compress_speaker_cache(cache, cfg, s, d);
    }
  }
  append_rows(cache.output_preds, chunk_preds, 0, core, s);
}

// Processes the features from start to end with a freshly reset cache, so each call is an input of
// its own. Returns 0, 1 for unusable arguments, 4 for a failed graph or allocation, or the abort
// status; after a failure the output holds only the chunks finished so far.
int stream_diarize(SortformerStreamState& st, const Diarizer& dz, ggml_backend_sched_t sched, int n_threads,
                   const SortformerStreamConfig& cfg, const float* features, int n_mels, int n_frames,
                   transcribe_session& session) {
  const int sf = dz.hparams.subsampling_factor, d = dz.encoder.d_model, s = dz.hparams.max_speakers;
  if (sf <= 0 || features == nullptr || sched == nullptr || cfg.chunk_len <= 0 || n_mels < 1) return 1;
  // A positive first_chunk_frames selects the second way of windowing, with overlap and dropped
  // frames in place of context, so the two context lengths must then be 0.
  const bool mode_b = cfg.first_chunk_frames >= 1;
  if (mode_b && (cfg.left_context != 0 || cfg.right_context != 0)) return 1;
  st.cache.reset(d);
  const int64_t chunk_mel = int64_t{sf} * cfg.chunk_len;
  bool first = true;
  for (int64_t h = 0; h < n_frames;) {
    if (abort_requested(session)) return TRANSCRIBE_STATUS_ABORTED;
    int64_t begin = 0, end = 0;
    int lc = 0, rc = 0, drop = 0;
    if (!mode_b) {
      // The window is the chunk plus context, cut at both ends of the input, and h moves on by the
      // chunk alone. With sf = 8, chunk_len = 6, right_context = 7 and h = 48, the window is 48 to
      // 152, rc is 7 and the next chunk starts at 96.
      const int64_t a = std::min<int64_t>(h, int64_t{sf} * cfg.left_context);
      const int64_t e = std::min<int64_t>(n_frames, h + chunk_mel);
      const int64_t r = std::min<int64_t>(n_frames - e, int64_t{sf} * cfg.right_context);
      // Context is converted to encoder frames, the left part rounded to the nearest and the right
      // part rounded up: r = 50 at a factor of 8 gives 7.
      lc = static_cast<int>((sf / 2 + a) / sf);
      rc = static_cast<int>((r + sf - 1) / sf);
      begin = h - a;
      end = e + r;
      h = e;
    } else if (first) {
      end = std::min<int64_t>(n_frames, cfg.first_chunk_frames);
      h = end;
    } else {
      // Later windows reach back over features already seen, and the first drop_frames encoder
      // frames of the result are discarded below.
      begin = std::max<int64_t>(0, h - cfg.chunk_overlap_frames);
      end = std::min<int64_t>(n_frames, h + chunk_mel);
      drop = cfg.drop_frames;
      h = end;
    }
    first = false;
    // Each chunk gets a new context because the shapes change as the cache and FIFO grow; the old
    // one is freed first, so no tensor of an earlier chunk may be used after this.
    if (st.chunk_ctx != nullptr) ggml_free(st.chunk_ctx);
    st.chunk_ctx = ggml_init({kChunkContextBytes, nullptr, true});
    if (st.chunk_ctx == nullptr) return 4;
    const DumpScope scope("stream.chunk");
    int c = 0;
    if (int status = pre_encode(st, dz, sched, n_threads, features, n_mels, n_frames, static_cast<int>(begin),
                                static_cast<int>(end - begin), c)) {
      return status;
    }
    if (drop > 0) {
      // Nothing is left of this chunk, so it adds no output; h has already moved on, so the loop
      // still ends.
      if (drop >= c) continue;
      c -= drop;
    }
    int g = 0;
    if (int status = infer(st, dz, sched, n_threads, st.pre_encoded.data() + static_cast<size_t>(drop) * d, c, g)) {
      return status;
    }
    // Uses the same start and count as the infer call, so that embeddings and probabilities
    // describe the same frames.
    update_fifo_and_cache(st.cache, cfg, s, d, st.pre_encoded.data() + static_cast<size_t>(drop) * d, c,
                          st.pass_probs.data(), g, lc, rc);
  }
  return 0;
}

}  // namespace transcribe::sortformer

// run checks and reads this record by fixed numbers, a size of 24 and the preset at byte 16, so a
// change of layout must stop the build.
static_assert(sizeof(transcribe_sortformer_stream_ext) == 24);
static_assert(offsetof(transcribe_sortformer_stream_ext, preset) == 16);

// Makes a record that asks for preset 0, the model's own settings, by zeroing it before the size
// and tag are filled in. A null pointer is ignored.
extern "C" void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* ext) {
  if (ext == nullptr) return;
  std::memset(ext, 0, sizeof *ext);
  ext->struct_size = sizeof *ext;
  std::memcpy(&ext->tag, "SFST", 4);
}
