#pragma once
// The Granite Speech hyper-parameters (the stt.granite.* and stt.frontend.* keys), their reader
// with the checks the graphs rely on, and the longest audio the decoder's context holds.
#include <cstdint>
#include <string>
#include <vector>

struct gguf_context;

namespace transcribe::granite {

// Positions the decoder keeps for the prompt and the output.
inline constexpr int32_t kReservedPositions = 320;
inline constexpr int32_t kMaxNewTokens = 256;
// Rows of proj.query: the Q-Former's queries per window come in multiples of them.
inline constexpr int32_t kQueryRows = 3;
// Far above any real model; the layer lists are sized from the counts before any tensor is read.
inline constexpr int32_t kMaxLayers = 1024;

struct HParams {
  std::string variant;
  // Encoder.
  int32_t enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0, enc_input_dim = 0;
  int32_t enc_output_dim = 0, feedforward_mult = 0, conv_kernel_size = 0, conv_expansion = 0;
  int32_t enc_max_pos_emb = 0, context_size = 0;
  std::vector<int32_t> cat_hidden_layers;
  // Projector.
  int32_t prj_n_layers = 0, prj_hidden = 0, prj_intermediate = 0, prj_n_heads = 0, prj_encoder_hidden_size = 0;
  int32_t cross_attn_frequency = 0;
  std::string prj_hidden_act;
  float prj_layer_norm_eps = 0.0f;
  int32_t prj_max_pos_emb = 0;
  std::string position_embedding_type;
  // Decoder.
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  int32_t vocab_size = 0;
  float embedding_multiplier = 0.0f, logits_scaling = 0.0f, attention_multiplier = 0.0f, residual_multiplier = 0.0f;
  int32_t audio_token_id = 0, downsample_rate = 0, window_size = 0;
  // From the tokenizer.
  int32_t bos_id = -1, eos_id = -1, pad_id = -1, n_pieces = 0;
  // Front end.
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  std::string pad_mode, mel_norm;
  bool center = true;
  uint32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;
};

// 1 without a file, 4 (logged) for a missing, mistyped or unusable value, else 0.
int read_hparams(const gguf_context* ctx, HParams& hp);

// Audio embeddings per window of encoder frames.
int32_t queries_per_window(const HParams& hp);

// The audio that fits the decoder's positions beside the reserved ones, in milliseconds; 0 when
// none does.
int64_t max_audio_ms(const HParams& hp);

}  // namespace transcribe::granite
