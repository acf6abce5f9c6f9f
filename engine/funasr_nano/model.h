#pragma once
// The Fun-ASR-Nano model and session classes, the family's operations table, its load, its session
// creation and the chat prompt around the audio rows.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/causal_lm.h"
#include "core/loader.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/kaldi_fbank.h"
#include "funasr_nano/hparams.h"
#include "funasr_nano/weights.h"
#include "text/tokenizer.h"

namespace transcribe::funasr_nano {

// The single-utterance cache a session starts with, in positions.
inline constexpr int kSessionCachePositions = 2048;

// <|im_start|>, <|im_end|>, the line feed's piece, system, user, assistant.
struct ChatTokens {
  int32_t im_start = -1, im_end = -1, newline = -1, system = -1, user = -1, assistant = -1;
};

struct FunAsrNanoModel : transcribe_model {
  Tokenizer vocab;
  HParams hparams;
  std::string chat_template;
  ChatTokens chat;
  Weights weights;
  OneBufferWeights storage;  // the weight context, the backends and the weight buffer
  causal_lm::PackedGateUp packed;
  std::unique_ptr<KaldiFbank> frontend;

  ~FunAsrNanoModel() override;
  const Tokenizer* tokenizer() const override { return &vocab; }
};

struct FunAsrNanoSession : transcribe_session {
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  std::vector<float> features;     // T_lfr rows of d_input, the last run's
  std::vector<float> positions;    // "pe.in"
  std::vector<float> encoder_out;  // T_lfr rows of d_model
  std::vector<float> audio;        // T_lfr rows of llm_dim, the adaptor's output
  bool flash_encoder = true;
  bool flash_decoder = true;

  ~FunAsrNanoSession() override;
};

extern const transcribe_arch_ops kFunAsrNanoOps;

void init_capabilities(FunAsrNanoModel& model);
transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);

// The text's pieces between "<|im_start|>" and "<|im_end|>" encoded, the markers as their ids, in
// text order, appended to `ids`; the first encode failure's status.
int encode_text(const Tokenizer& tokenizer, int32_t im_start, int32_t im_end, const std::string& text,
                std::vector<int32_t>& ids);
// The chat prompt: system turn, the user turn's instruction (for `language`, or none when null or
// empty; "no text normalisation" unless itn_on), n_audio placeholder ids of 0, the assistant turn.
// The encoder's status.
int build_prompt_tokens(const Tokenizer& tokenizer, int32_t im_start, int32_t im_end, const char* language,
                        bool itn_on, int n_audio, std::vector<int32_t>& ids, int& prefix_len);
// Audio tokens of T_lfr low-frame-rate frames: one per eight of them with use_low_frame_rate.
int n_audio_tokens(int T_lfr, bool use_low_frame_rate);

}  // namespace transcribe::funasr_nano
