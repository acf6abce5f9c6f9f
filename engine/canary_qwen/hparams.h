#pragma once
// The Canary-Qwen hyper-parameters (the stt.canary_qwen.* and stt.frontend.* keys), their reader
// and the checks the graphs rely on, and the FastConformer geometry the shared encoder takes.
#include <cstdint>
#include <string>

#include "parakeet/hparams.h"

struct gguf_context;

namespace transcribe::canary_qwen {

// Tokens kept free for the transcript, and the whole budget of one run's output.
inline constexpr int32_t kMaxNewTokens = 256;
// Positions of the decoder context not given to audio in max_audio_ms: the chat prompt around the
// audio and the output reserve.
inline constexpr int32_t kPromptReserve = 288;

struct HParams {
  // Encoder.
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_d_ff = 0, conv_kernel = 0;
  int32_t subsampling_factor = 0, subsampling_channels = 0, pos_emb_max_len = 0;
  // Projection and the placeholder id of the audio rows.
  int32_t output_dim = 0, audio_locator_id = -1;
  // Decoder.
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0, max_position_embeddings = 0, vocab_size = 0;
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  bool tie_word_embeddings = true;
  // From the tokenizer.
  int32_t n_vocab = 0, bos_id = -1, eos_id = -1;
  // Front end.
  int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  float pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  std::string pad_mode, normalize;
};

// 1 without a file, 4 (logged) for a missing, mistyped or unusable value, else 0.
int read_hparams(const gguf_context* ctx, HParams& hp);

// (max_position_embeddings − 288) encoder frames in milliseconds; 0 when the context holds no
// audio frame or a factor is below 1.
int64_t max_audio_ms(const HParams& hp);

// The encoder in the shared FastConformer's terms: biases everywhere, batch norm, full attention.
parakeet::ParakeetHParams encoder_geometry(const HParams& hp);

}  // namespace transcribe::canary_qwen
