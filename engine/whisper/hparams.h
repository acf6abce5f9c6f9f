#pragma once
// Whisper geometry, special tokens, suppression lists and front-end settings, read from the GGUF
// keys and validated; the log-mel front end built from them; a Whisper model's capability defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontend/mel_frontend.h"

struct gguf_context;
struct transcribe_model;

namespace transcribe::whisper {

struct WhisperHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_ffn_dim = 0;
  int32_t num_mel_bins = 0;
  int32_t max_source_positions = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_ffn_dim = 0;
  int32_t max_target_positions = 0;
  int32_t vocab_size = 0;
  std::string dec_activation;
  bool tie_word_embeddings = true;
  bool scale_embedding = false;
  int32_t decoder_start_token_id = -1;
  int32_t no_timestamps_token_id = -1;
  int32_t sot_token_id = -1;
  int32_t transcribe_token_id = -1;
  int32_t translate_token_id = -1;
  int32_t prev_sot_token_id = -1;
  std::vector<int32_t> suppress_tokens;
  std::vector<int32_t> begin_suppress_tokens;
  std::string fe_type;
  int32_t fe_num_mels = 0;
  int32_t fe_sample_rate = 0;
  int32_t fe_n_fft = 0;
  int32_t fe_win_length = 0;
  int32_t fe_hop_length = 0;
  std::string fe_window;
  std::string fe_normalize;
  float fe_dither = 0.0f;
  float fe_pre_emphasis = 0.0f;
  float fe_f_min = 0.0f;
  float fe_f_max = 8000.0f;
  std::string fe_pad_mode = "reflect";
  bool fe_center = true;
  std::string fe_mel_norm = "slaney";
  int32_t fe_chunk_length = 0;
  int32_t fe_n_samples = 0;
  int32_t fe_nb_max_frames = 0;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
};

// The 1501 timestamp tokens <|0.00|> .. <|30.00|> follow the no-timestamps token.
constexpr int32_t kTimestampTokens = 1501;

// 1 for a null context, else 0 or 4 (one error line naming the key or the rule).
int read_hparams(const gguf_context* ctx, WhisperHParams& hp);
// Every token id the decoder will index with lies inside the vocabulary. 0 or 4.
int check_token_ids(const WhisperHParams& hp);

int read_optional_u32(const gguf_context* ctx, const char* key, int32_t& out);
int read_optional_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);
int read_f32_or(const gguf_context* ctx, const char* key, float& out, float fallback);

// Builds (or rebuilds) the model's front end from the file's own filterbank and window. 0 or 4.
int build_mel_frontend(const WhisperHParams& hp, std::vector<float> filterbank, std::vector<float> window,
                       std::optional<MelFrontend>& slot);

void set_default_capabilities(transcribe_model& model);

}  // namespace transcribe::whisper
