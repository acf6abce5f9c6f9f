#pragma once
// The SenseVoice hyper-parameters: the encoder geometry and the front end from the stt.sensevoice.*
// and stt.frontend.* keys, and the rows of the prompt table that stand for each language choice and
// each text-normalisation setting.
#include <cstdint>
#include <string>

struct gguf_context;

namespace transcribe::sensevoice {

// Rows of "enc.embed.weight".
inline constexpr int kPromptRows = 16;

struct SenseVoiceHParams {
  int32_t n_blocks = 0, tp_blocks = 0, d_model = 0, d_input = 0, n_heads = 0, d_ff = 0, kernel_size = 0;
  int32_t sanm_shift = 0;
  std::string attention_type;
  bool normalize_before = true;
  int32_t vocab_size = 0;  // the tokenizer's token count, set by the load
  std::string fe_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, fbank_style;
  float dither = 0.0f;
  bool upscale_samples = true, snip_edges = true;
  int32_t lfr_m = 0, lfr_n = 0;
  int32_t lang_auto = 0, lang_zh = 0, lang_en = 0, lang_yue = 0, lang_ja = 0, lang_ko = 0, lang_nospeech = 0;
  int32_t withitn = 0, woitn = 0;
};

// Reads the keys in table order and validates them: 0, 1 (null context) or 4, with one error line.
int read_hparams(const gguf_context* ctx, SenseVoiceHParams& out);

}  // namespace transcribe::sensevoice
