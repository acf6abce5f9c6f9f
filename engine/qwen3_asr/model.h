#pragma once
// The Qwen3-ASR model and session classes, the family's operations table, its load and its session
// creation.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/causal_lm.h"
#include "core/loader.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "qwen3_asr/hparams.h"
#include "qwen3_asr/weights.h"
#include "text/tokenizer.h"

namespace transcribe::qwen3_asr {

// The single-utterance cache a session starts with, in positions.
inline constexpr int kSessionCachePositions = 2048;

struct QwenAsrModel : transcribe_model {
  Tokenizer vocab;
  HParams hparams;
  Tensors tensors;
  OneBufferWeights weights;
  causal_lm::PackedGateUp packed;
  std::unique_ptr<MelFrontend> frontend;
  std::string chat_template;
  ChatTokens chat;

  ~QwenAsrModel() override;
  const Tokenizer* tokenizer() const override { return &vocab; }
};

struct QwenAsrSession : transcribe_session {
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  int32_t batched_utterances = 0, batched_n_kv = 0;  // what kv_batched was made for
  std::vector<float> mel;          // mel rows of frames, the last run's
  std::vector<float> encoder_out;  // T_enc rows of output_dim, the last run's
  bool flash_encoder = false;
  bool flash_decoder = true;

  ~QwenAsrSession() override;
};

extern const transcribe_arch_ops kQwen3AsrOps;

void set_default_capabilities(QwenAsrModel& model);
transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);

}  // namespace transcribe::qwen3_asr
