#pragma once
// The chunk encoder of a cache-aware Parakeet stream: per-layer attention and convolution caches
// carry the context of earlier chunks, so each chunk encodes only its own frames; the layers'
// position projections are memoised per position count. Each chunk's frames go on to the RNN-T
// stream decoder.
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "parakeet/encoder.h"
#include "parakeet/model.h"

namespace transcribe::parakeet {

struct CacheIo {
  std::vector<ggml_tensor*> last_channel, last_time, last_k, last_v, pos_proj;
  int32_t memo_positions = -1;
  bool memo_turned = false;
  int32_t kv_start = 0;  // the column of last_k and last_v where their cache begins
  // Where the graph writes each layer's new caches: these tensors when given (one per layer),
  // outputs of the graph otherwise.
  std::vector<ggml_tensor*> next_channel, next_time, next_k, next_v;
  // Filled by the builder, one per layer (empty when not made). In K/V mode (key_value) the keys
  // and values go to k_out and v_out only when the columns after the new cache would not hold
  // another chunk as wide; otherwise they stay in last_k and last_v, from column kv_next_start.
  std::vector<ggml_tensor*> channel_out, time_out, k_out, v_out;
  bool key_value = false;
  int32_t kv_next_start = 0;
};

// 0; 1 for degenerate sizes, 7 or 8 when the caches cannot be made (logged). Once per session.
int init_caches(ParakeetSession& session, const ParakeetModel& model);

// Empties the caches for a new stream: zeros, nothing filled, keys and values from column 0.
void clear_caches(ParakeetSession& session);

// Encodes a window of n_window mel frames (num_mels rows of n_window values), whose last n_new
// frames are new, drops the first `drop` stem frames, updates the caches and decodes the chunk's
// frames into the session's decoded tokens. With both `target` and `background` (n_values each,
// one per encoder frame of the chunk), the speaker kernels single out the target speaker. 0 or a
// status (logged).
int stream_chunk_step(ParakeetSession& session, const ParakeetModel& model, const float* mel, int n_window, int drop,
                      int n_new, const float* target = nullptr, const float* background = nullptr, int n_values = 0);

// The chunk graph; a record with empty fields (logged) when it cannot be built. With `masks` the
// speaker kernels take the target and background masks.
ParakeetEncoderGraph build_streaming_encoder(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                             int n_window, int drop, CacheIo& io, bool masks = false);

// Computes every layer's position projection of the session's positional table (P rows) into the memo.
int fill_pos_proj_cache(ParakeetSession& session, const ParakeetModel& model, int n_positions);

// T rows of K = t_cache + T columns: cache slots oldest first, then the chunk; a query sees the
// filled slots within its own chunk of right + 1 frames and left / (right + 1) chunks before it.
void fill_stream_chunked_mask(int t_cache, int n_frames, int channel_len, int left, int right,
                              std::vector<float>& out);

}  // namespace transcribe::parakeet
