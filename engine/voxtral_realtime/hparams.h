#pragma once
// The realtime Voxtral hyper-parameters (the stt.voxtral_realtime.* and stt.frontend.* keys) and
// their reader with the consistency checks.
#include <cstdint>
#include <string>

struct gguf_context;

namespace transcribe::voxtral_realtime {

// Far above any real model; the layer lists are sized from the counts before any tensor is bound.
inline constexpr int32_t kMaxLayers = 1024;
// The delay values the time conditioning was trained for lie in 0..30.
inline constexpr int32_t kMaxDelayTokens = 30;

struct HParams {
  // Encoder.
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_head_dim = 0;
  int32_t enc_ffn_dim = 0, num_mel_bins = 0, enc_max_position_embeddings = 0, enc_sliding_window = 0;
  float enc_rope_theta = 0.0f, enc_rms_norm_eps = 0.0f;
  std::string enc_hidden_act;
  // Projector.
  int32_t downsample_factor = 0, proj_input_dim = 0, audio_length_per_tok = 0;
  std::string proj_hidden_act;
  // Decoder.
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0.0f, dec_rope_theta = 0.0f;
  int32_t dec_sliding_window = 0, dec_max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;
  // Time conditioning.
  int32_t default_num_delay_tokens = 0;
  float time_embed_theta = 0.0f;
  int32_t time_embed_dim = 0, ada_hidden = 0;
  int32_t streaming_pad_token_id = 32;
  // Front end.
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float global_log_mel_max = 1.5f;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 8000.0f;
  std::string pad_mode, mel_norm;
  bool center = true;
  uint32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;
};

// 1 without a file, 4 (logged) for a missing or mistyped key or a failed check, else 0.
int read_hparams(const gguf_context* ctx, HParams& hp);

}  // namespace transcribe::voxtral_realtime
