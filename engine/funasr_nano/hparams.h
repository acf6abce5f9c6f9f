#pragma once
// The Fun-ASR-Nano hyper-parameters (the stt.funasr_nano.* and stt.frontend.* keys), their reader
// with the checks the graphs rely on, and the longest input the decoder context allows.
#include <cstdint>
#include <string>

struct gguf_context;

namespace transcribe::funasr_nano {

inline constexpr int32_t kMaxNewTokens = 256;
// Positions of the decoder context not given to audio in max_audio_ms.
inline constexpr int32_t kPromptReserve = 304;
// Far above any real model.
inline constexpr int32_t kMaxLayers = 1024;

struct HParams {
  // Encoder.
  int32_t n_blocks = 0, tp_blocks = 0, d_model = 0, d_input = 0, n_heads = 0, d_ff = 0, kernel_size = 0;
  int32_t sanm_shift = 0;
  std::string attention_type;
  bool normalize_before = true;
  // Adaptor.
  int32_t ad_n_blocks = 0, ad_encoder_dim = 0, ad_llm_dim = 0, ad_pre_ffn_dim = 0, ad_block_ffn_dim = 0;
  int32_t ad_n_heads = 0, ad_d_head = 0, ad_downsample_rate = 0;
  float ad_layer_norm_eps = 0.0f;
  std::string ad_activation;
  bool use_low_frame_rate = true;
  // Decoder.
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0, vocab_size = 0, max_position_embeddings = 0;
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  bool tie_word_embeddings = true;
  std::string dec_activation;
  // Front end.
  std::string frontend_type, window, normalize, fbank_style;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0, lfr_m = 0, lfr_n = 0;
  float dither = 0.0f;
  bool upscale_samples = true, snip_edges = true, apply_cmvn = false;
  // From the tokenizer.
  int32_t n_vocab = 0, bos_id = -1, eos_id = -1;
};

// 1 without a file, 4 (logged) for a missing, mistyped or unusable value, else 0.
int read_hparams(const gguf_context* ctx, HParams& hp);

// (max_position_embeddings − 304) audio tokens in milliseconds; 0 when it cannot be computed.
int64_t max_audio_ms(const HParams& hp);

}  // namespace transcribe::funasr_nano
