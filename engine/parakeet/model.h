#pragma once
// The Parakeet model and session classes, the family's operations table and its load.
#include <memory>
#include <vector>

#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "parakeet/decoder.h"
#include "parakeet/hparams.h"
#include "parakeet/weights.h"
#include "runtime/backends.h"
#include "sortformer/stream.h"
#include "sortformer/weights.h"
#include "text/tokenizer.h"

namespace transcribe::parakeet {

struct ParakeetModel : transcribe_model {
  Tokenizer vocab;
  ParakeetHParams hparams;
  ParakeetWeights weights;
  ggml_context* tensor_ctx = nullptr;
  BackendSet backends;
  std::vector<ggml_backend_buffer_t> weights_buffers;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* promoted_ctx = nullptr;
  ggml_backend_buffer_t promoted_buffer = nullptr;
  std::unique_ptr<MelFrontend> frontend;
  ParakeetDecoder decoder;
  // The Sortformer diarizer a file may embed for the multi-talker mode (its tensors live in the
  // tensor context with the rest), its fused batch norm and its own front end.
  std::unique_ptr<sortformer::Diarizer> diarizer;
  ggml_context* diar_bn_ctx = nullptr;
  ggml_backend_buffer_t diar_bn_buffer = nullptr;
  std::unique_ptr<MelFrontend> diar_frontend;

  ~ParakeetModel() override;
  const Tokenizer* tokenizer() const override { return &vocab; }
};

// The per-layer caches of a cache-aware stream and the memo of the layers' position projections.
struct StreamCaches {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  // [D, T_cache], [k-1, D]; keys and values [D, 2 T_cache + room]: the cache from column kv_start,
  // then room for a chunk's own frames, written beside the cache rather than copied with it. The
  // next chunk's cache is then the last T_cache of those columns, so the cache moves along them.
  std::vector<ggml_tensor*> last_channel, last_time, last_k, last_v;
  // A second set of the same shapes that a chunk's graph writes its caches into; the two sets trade
  // places once the chunk is computed, so no cache is copied after the graph. Keys and values go
  // there only when the columns after their cache would not hold the next chunk (then from column 0).
  std::vector<ggml_tensor*> next_channel, next_time, next_k, next_v;
  int32_t kv_start = 0;
  ggml_context* memo_ctx = nullptr;
  ggml_backend_buffer_t memo_buffer = nullptr;
  std::vector<ggml_tensor*> pos_proj;  // [D/H, P, H] per layer, or turned: [P, D/H, H]
  int32_t memo_positions = -1;         // P of the memo, -1 when it holds none
  // The memo is kept as the CPU attention kernel reads it, so that no chunk turns it again.
  bool memo_turned = false;

  StreamCaches() = default;
  StreamCaches(const StreamCaches&) = delete;
  StreamCaches& operator=(const StreamCaches&) = delete;
  ~StreamCaches();
  // Exchanges every tensor, buffer and count with `other` (a multi-talker run keeps one set of
  // caches per speaker).
  void swap(StreamCaches& other) noexcept;
  // Frees the caches and the memo.
  void release();
  void free_memo();
};

// Where a buffered stream stands: its window sizes and how far the windows have taken the audio.
struct BufferedWindow {
  int32_t left = 0, chunk = 0, right = 0;                     // encoder frames
  int64_t left_samples = 0, chunk_samples = 0, right_samples = 0;
  int64_t consumed = 0;  // samples the windows have taken in
  int64_t context = 0;   // samples of left context at the start of the current window
  int64_t take = 0;      // samples of the current window after its left context that are decoded
  int64_t carry = 0;     // samples taken in that are still only look-ahead
  bool first_done = false;
  int32_t windows = 0;
};

struct ParakeetSession : transcribe_session {
  ggml_tensor* last_output = nullptr;
  std::vector<float> features;
  std::vector<float> positions;
  std::vector<float> attn_mask;  // the window or chunk mask of the last run
  std::vector<float> encoder_out;  // T rows of D
  int32_t encoder_frames = 0;
  std::vector<DecodedToken> decoded;

  // Cache-aware streaming: the caches, how many of their frames are filled, the contexts the stream
  // chose, and the decoder's state between chunks.
  StreamCaches caches;
  bool caches_ready = false;
  int32_t channel_len = 0;
  int32_t chunk_counter = 0;
  int64_t chunk_decode_us = 0;  // the part of encode_us the chunks spent decoding, for the benchmarks
  int32_t stream_left = 0, stream_right = 0;
  std::vector<float> stream_positions;  // P rows of D
  std::vector<float> stream_mask;       // T rows of K
  LstmState lstm;
  int32_t last_token = -1;
  int32_t frame_offset = 0;
  int64_t consumed_mel_frames = 0;
  std::vector<float> audio;  // the samples the next chunks still need
  transcribe_run_params stream_run{};
  int64_t fed_samples = 0, dropped_samples = 0;
  int32_t first_new = 0, later_new = 0, first_input = 0, later_input = 0, first_drop = 0, later_drop = 0;
  bool first_chunk = true;

  // Buffered streaming: each window is encoded whole, only its chunk decoded.
  BufferedWindow buffered;
  bool buffered_mode = false;
  std::vector<float> window_audio;

  // Multi-talker runs: the embedded diarizer's features and chunked state.
  std::vector<float> diar_features;
  sortformer::SortformerStreamState diar_state;

  void on_run_end() override { last_output = nullptr; }
};

extern const transcribe_arch_ops kParakeetOps;

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);
bool ext_check(const transcribe_model* model, int kind, uint32_t tag);
void set_capabilities(ParakeetModel& model);
int fuse_batch_norm(ParakeetModel& model);
// Each layer's batch norm folded into its bn_scale and bn_shift, two F32 vectors of d_model held in a
// new context and buffer on `backend`. 0, 8 when they cannot be allocated, 4 when a norm cannot be read.
int fold_layer_batch_norms(std::vector<LayerTensors>& layers, int32_t d_model, ggml_backend_t backend,
                           ggml_context*& ctx, ggml_backend_buffer_t& buffer, const char* tag);
int promote_pointwise_weights(ParakeetModel& model);

}  // namespace transcribe::parakeet
