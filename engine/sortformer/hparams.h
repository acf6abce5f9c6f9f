#pragma once
// The Sortformer hyper-parameters (the stt.sortformer.* and stt.frontend.* keys), their reader and
// the FastConformer encoder configuration they give.
#include <cstdint>
#include <string>

#include "parakeet/hparams.h"

struct gguf_context;

namespace transcribe::sortformer {

// Upper bound of the streaming lengths, which size the pass's input and the host buffers.
inline constexpr int32_t kMaxStreamFrames = 10000;
inline constexpr int32_t kMaxSpeakers = 64;

struct SortformerHParams {
  int32_t max_speakers = 0;
  int32_t frame_hop = 0;
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_d_ff = 0;
  int32_t conv_kernel = 0, subsampling_factor = 0, subsampling_channels = 0;
  int32_t feat_in = 0, pos_emb_max_len = 0;
  std::string conv_norm_type;
  int32_t tf_n_layers = 0, tf_d_model = 0, tf_n_heads = 0, tf_d_ff = 0;
  std::string activation;
  bool pre_ln = false;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f;
  int32_t chunk_len = 0, spkcache_len = 0, fifo_len = 0, spkcache_update_period = 0;
};

// The keys in table order: 0, 1 without metadata, 4 (logged) for a missing, mistyped or unusable
// value.
int read_hparams(const gguf_context* ctx, SortformerHParams& hp);

// The encoder configuration of the hyper-parameters: full attention, biased layers, x-scaling and
// batch norm, the front end's numbers; everything else at the record's defaults.
parakeet::ParakeetHParams encoder_config(const SortformerHParams& hp);

// Milliseconds per output frame.
double frame_ms(const SortformerHParams& hp);

}  // namespace transcribe::sortformer
