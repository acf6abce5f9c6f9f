#pragma once
// The Granite Speech NAR hyper-parameters (the stt.granite_nar.* and stt.frontend.* keys), their
// reader with the checks the graphs rely on, and the longest audio the decoder's positions hold.
#include <cstdint>
#include <string>
#include <vector>

struct gguf_context;

namespace transcribe::granite_nar {

// Positions the decoder keeps for the text.
inline constexpr int32_t kReservedPositions = 256;
inline constexpr int32_t kMaxLayers = 1024;

struct HParams {
  // Encoder.
  int32_t enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0, enc_input_dim = 0;
  int32_t enc_output_dim = 0, bpe_output_dim = 0, bpe_pool_window = 0, bpe_blank_id = 0, self_cond_layer = 0;
  int32_t feedforward_mult = 0, conv_kernel_size = 0, conv_expansion = 0, enc_max_pos_emb = 0, context_size = 0;
  std::vector<int32_t> layer_indices;
  // Projector.
  int32_t prj_n_layers = 0, prj_hidden = 0, prj_mlp_ratio = 0, prj_n_heads = 0, prj_encoder_dim = 0;
  int32_t prj_num_encoder_layers = 0, prj_block_size = 0, prj_downsample_rate = 0, prj_llm_dim = 0;
  float prj_layernorm_eps = 0.0f;
  bool prj_attn_bias = true, prj_mlp_bias = true;
  bool scale_projected_embeddings = true;
  // Text decoder.
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;
  float embedding_multiplier = 0.0f, logits_scaling = 0.0f, attention_multiplier = 0.0f, residual_multiplier = 0.0f;
  int32_t bos_id = 0, eos_id = 0, pad_id = 0;
  // Front end.
  std::string frontend_type;
  int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, pad_mode, mel_norm;
  std::vector<std::string> ctc_chars;
};

// 1 without a file, 4 (logged) for a missing, mistyped or unusable value, else 0.
int read_hparams(const gguf_context* ctx, HParams& hp);

// The zero-based encoder block a layer index names: v ≥ 1 block v − 1, 0 block 0, a negative v
// block n_layers + v.
int32_t capture_block(int32_t index, int32_t n_layers);

// The audio that fits the decoder's positions beside the text's, in milliseconds; 0 when none does.
int64_t max_audio_ms(const HParams& hp);

}  // namespace transcribe::granite_nar
