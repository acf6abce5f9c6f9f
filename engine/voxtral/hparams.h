#pragma once
// The Voxtral hyper-parameters (the stt.voxtral.* and stt.frontend.* keys), their reader and checks,
// the window geometry the encoder runs on and the longest input the decoder's context allows.
#include <cstdint>
#include <string>

struct gguf_context;

namespace transcribe::voxtral {

// Decoder positions a run keeps free for its output, and the context the longest input leaves for
// the prompt's own tokens and that reserve.
inline constexpr int32_t kGenerationReserve = 448;
inline constexpr int32_t kContextReserve = 464;
// Far above any real model.
inline constexpr int32_t kMaxLayers = 1024;

struct HParams {
  // Encoder.
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_head_dim = 0, enc_ffn_dim = 0;
  int32_t num_mel_bins = 0, max_source_positions = 0;
  std::string enc_activation;
  // Projector.
  int32_t downsample_factor = 0, proj_input_dim = 0;
  std::string proj_hidden_act;
  // Decoder.
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  int32_t vocab_size = 0;
  int32_t audio_token_id = 0;
  // Front end.
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  std::string pad_mode, mel_norm;
  bool center = true;
  uint32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;
  // From the tokenizer.
  int32_t bos_id = -1, eos_id = -1;
};

// 1 without a file, 4 (logged) for a missing, mistyped or unusable value, else 0.
int read_hparams(const gguf_context* ctx, HParams& hp);
// The encoder's fixed window: samples (stt.frontend.n_samples, else chunk_length seconds, else 30
// seconds), mel frames (nb_max_frames, else samples / hop) and audio tokens.
struct Window {
  int64_t samples = 0, frames = 0, tokens = 0;
};
Window window_geometry(const HParams& hp);
// 0, or 4 (logged) when a window's samples do not make exactly the encoder's 2 x
// max_source_positions frames, or more samples than a run can be handed. Needs hop_length >= 1.
int check_window(const HParams& hp);

// The window's length times the windows the context holds after its reserve, in milliseconds; 0
// when the geometry or the context cannot give one.
int64_t compute_max_audio_ms(const HParams& hp);

}  // namespace transcribe::voxtral
