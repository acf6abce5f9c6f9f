#pragma once
// Sortformer's chunked diarization: the features are cut into chunks, and each inference pass sees
// a speaker cache (a compressed memory of earlier frames that keeps every speaker represented), a
// FIFO of the most recent frames and the chunk. The chunk's predictions become output, frames leave
// the FIFO into the cache, and a cache grown too long is compressed by a scoring rule, so that
// memory and cost stay bounded however long the recording.
#include <cstdint>
#include <vector>

#include "core/session.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "sortformer/weights.h"
#include "transcribe.h"

namespace transcribe::sortformer {

struct SortformerStreamConfig {
  int32_t chunk_len = 188;               // encoder frames of a chunk
  int32_t left_context = 1, right_context = 1;  // encoder frames of context around a chunk (mode A)
  int32_t fifo_len = 0;
  int32_t spkcache_len = 188;
  int32_t spkcache_update_period = 188;  // least frames moved from the FIFO to the cache at once
  int32_t silence_frames_per_speaker = 3;
  float silence_threshold = 0.2f;        // a frame whose predictions sum below this is silence
  float prob_floor = 0.25f;
  float recent_boost = 0.05f;
  float strong_boost_fraction = 0.75f, weak_boost_fraction = 1.5f, min_positive_fraction = 0.5f;
  int32_t disabled_index = -1;           // an unusable selection; never a real index
  // Mode B (first_chunk_frames >= 1): mel frames of the first chunk, of the overlap before each later
  // chunk, and the pre-encoded frames a later chunk drops.
  int32_t first_chunk_frames = 0, chunk_overlap_frames = 0, drop_frames = 0;
};

// The speaker cache, the FIFO, the silence profile and the output of one pass over a buffer. Frames
// are rows: D floats of embedding, S of predictions.
struct SpeakerCacheState {
  std::vector<float> spkcache, spkcache_preds;
  bool spkcache_preds_valid = false;  // the cache's predictions are kept once it has been compressed
  std::vector<float> fifo, fifo_preds;
  std::vector<float> mean_sil_emb;
  int64_t n_sil_frames = 0;
  std::vector<float> output_preds;
  int32_t compressions = 0;  // since the state was made; names the compression dumps

  // Empty cache, FIFO and output; a zero silence profile of width d.
  void reset(int d);
  int32_t spkcache_frames(int d) const { return static_cast<int32_t>(spkcache.size() / static_cast<size_t>(d)); }
  int32_t fifo_frames(int d) const { return static_cast<int32_t>(fifo.size() / static_cast<size_t>(d)); }
  int32_t output_frames(int s) const { return static_cast<int32_t>(output_preds.size() / static_cast<size_t>(s)); }
};

struct SortformerStreamState {
  ggml_context* chunk_ctx = nullptr;  // the current chunk's graphs
  std::vector<float> positions;       // the pass's positional table
  SpeakerCacheState cache;
  std::vector<float> chunk_mel, pre_encoded, pass_input, pass_probs;

  SortformerStreamState() = default;
  SortformerStreamState(const SortformerStreamState&) = delete;
  SortformerStreamState& operator=(const SortformerStreamState&) = delete;
  ~SortformerStreamState();
};

// The model's own stream settings.
SortformerStreamConfig model_stream_config(const SortformerHParams& hp);
// The model's stream settings, the preset (1 "very_high_latency", 2 "high_latency", 3
// "low_latency"; any other number none), then the environment's preset and overrides; an override
// below its floor or above kMaxStreamFrames is ignored with a warning.
SortformerStreamConfig stream_config(const SortformerHParams& hp, int32_t preset);

// Diarizes the features (n_mels rows of n_frames values) chunk by chunk on the scheduler; the state
// then holds the output predictions. 0, 1 (bad arguments or configuration), 4 (logged) or 13.
int stream_diarize(SortformerStreamState& state, const Diarizer& diarizer, ggml_backend_sched_t sched, int n_threads,
                   const SortformerStreamConfig& config, const float* features, int n_mels, int n_frames,
                   transcribe_session& session);

// After a pass: the FIFO takes the chunk's core frames (lc and rc frames of context left out of the
// chunk's c frames), the oldest FIFO frames move to the cache when the FIFO overflows, and a cache
// grown past its length is compressed. probs: the pass's g rows of s predictions.
void update_fifo_and_cache(SpeakerCacheState& cache, const SortformerStreamConfig& config, int s, int d,
                           const float* chunk, int c, const float* probs, int g, int lc, int rc);
// The cache back to spkcache_len slots: per speaker its best-scoring frames and silence slots.
void compress_speaker_cache(SpeakerCacheState& cache, const SortformerStreamConfig& config, int s, int d);
// Per speaker, the min(n, k) best scores (ties to the earlier frame) get scale x ln 2 more.
void boost_top_scores(std::vector<float>& scores, int n, int s, int k, float scale);

}  // namespace transcribe::sortformer
