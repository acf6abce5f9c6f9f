#pragma once
// The Canary hyper-parameters and their reader (the stt.canary.* and stt.frontend.* keys), the
// language table and the translation pairs.
#include <cstdint>
#include <string>
#include <vector>

struct gguf_context;

namespace transcribe::canary {

// Upper bounds on values that size buffers, graphs or loops; far above any real model.
inline constexpr int32_t kMaxLayers = 1024;
inline constexpr int32_t kMaxWidth = 16384;
inline constexpr int32_t kMaxKernel = 1023;
inline constexpr int32_t kMaxVocab = 1 << 20;
inline constexpr int32_t kMaxPositions = 1 << 16;
inline constexpr int32_t kMaxEncoderFrames = 10000;
// The longest prompt ("canary2" with its leading piece) and one generated token.
inline constexpr int32_t kMinPositions = 11;

struct EncoderHParams {
  int32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0;
  int32_t subsampling_factor = 0, subsampling_channels = 0, pos_emb_max_len = 0;
  bool use_bias = false;
};

struct DecoderHParams {
  int32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, max_position = 0, vocab_size = 0;
  std::string activation;
  bool pre_ln = true, learn_positional_encodings = false, encoder_decoder_proj = false, single_sp = false;
};

struct CanaryHParams {
  EncoderHParams enc;
  DecoderHParams dec;
  int32_t eos_id = -1;
  std::string prompt_format;
  int32_t startoftranscript = -1, startofcontext = -1, endoftext = -1, pad = -1, nospeech = -1;
  int32_t pnc = -1, nopnc = -1, itn = -1, noitn = -1, timestamp = -1, notimestamp = -1;
  int32_t diarize = -1, nodiarize = -1, spkchange = -1, audioseparator = -1, transcribe = -1, translate = -1;
  std::vector<std::string> lang_codes;
  std::vector<int32_t> lang_ids;
  std::vector<std::string> pairs;  // "src>tgt"
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  std::string pad_mode = "reflect";
};

// 0, 1 without metadata, 4 (logged) for a missing, mistyped or unusable value.
int read_hparams(const gguf_context* ctx, CanaryHParams& hp);
// pos_emb_max_len x subsampling_factor x hop_length x 1000 / sample_rate; 0 when any is below 1.
int64_t compute_max_audio_ms(const CanaryHParams& hp);
// The token of a language tag, -1 for a null code or one not in the table.
int32_t lang_token_id(const CanaryHParams& hp, const char* code);
// True when the model lists no pairs, false for a null or empty code, else whether "src>tgt" is listed.
bool pair_advertised(const CanaryHParams& hp, const char* source, const char* target);

}  // namespace transcribe::canary
