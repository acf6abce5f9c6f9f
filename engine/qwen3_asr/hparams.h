#pragma once
// The Qwen3-ASR hyper-parameters (the stt.qwen3_asr.* and stt.frontend.* keys), their reader and
// the checks the graphs rely on.
#include <cstdint>
#include <string>

struct gguf_context;

namespace transcribe::qwen3_asr {

// The prompt around the audio rows (fifteen tokens) and the tokens kept free for the output.
inline constexpr int32_t kPromptOverhead = 48;
inline constexpr int32_t kMaxNewTokens = 256;
// Far above any real model.
inline constexpr int32_t kMaxLayers = 1024;

struct HParams {
  // Encoder.
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_ffn_dim = 0, num_mel_bins = 0;
  int32_t downsample_hidden = 0, output_dim = 0, max_source_positions = 0;
  int32_t n_window = 0, n_window_infer = 0, conv_chunksize = 0;
  std::string enc_activation;
  // Decoder.
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  int32_t mrope_section_t = 0, mrope_section_h = 0, mrope_section_w = 0;
  bool mrope_interleaved = true;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;
  int32_t audio_token_id = 0, audio_start_token_id = 0, audio_end_token_id = 0;
  // Front end.
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  std::string pad_mode, mel_norm;
  bool center = true;
  uint32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;
  // From the tokenizer.
  int32_t bos_id = -1, eos_id = -1, n_pieces = 0;
};

// 1 without a file, 4 (logged) for a missing, mistyped or unusable value, else 0.
int read_hparams(const gguf_context* ctx, HParams& hp);
// Length after three stride-2 convolutions of kernel 3 and padding 1.
int64_t conv3(int64_t m);

// (max_position_embeddings − 304) mel frames of eight per audio token, in milliseconds; 0 when the
// context cannot hold the prompt and the output reserve.
int64_t max_audio_ms(const HParams& hp);

}  // namespace transcribe::qwen3_asr
