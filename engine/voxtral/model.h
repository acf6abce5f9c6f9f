#pragma once
// The Voxtral model and session classes, the family's operations table, its load and its session
// creation.
#include <cstdint>
#include <memory>
#include <vector>

#include "blocks/causal_lm.h"
#include "core/loader.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "text/tokenizer.h"
#include "voxtral/hparams.h"
#include "voxtral/weights.h"

namespace transcribe::voxtral {

// The single-sequence cache a session starts with, in positions.
inline constexpr int kSessionCachePositions = 4096;

struct VoxtralModel : transcribe_model {
  Tokenizer vocab;
  HParams hparams;
  Tensors tensors;
  ControlTokens control;
  OneBufferWeights weights;
  causal_lm::PackedGateUp packed;
  std::unique_ptr<MelFrontend> frontend;

  ~VoxtralModel() override;
  const Tokenizer* tokenizer() const override { return &vocab; }
};

struct VoxtralSession : transcribe_session {
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;  // its n_batch and n_ctx: what it was made for
  bool flash_encoder = true;
  bool flash_decoder = true;
  std::vector<float> mel;    // num_mel_bins rows of frames, the last run's
  std::vector<float> audio;  // hidden_size values per audio token, the last run's

  ~VoxtralSession() override;
};

extern const transcribe_arch_ops kVoxtralOps;

void set_default_capabilities(VoxtralModel& model);
transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);

}  // namespace transcribe::voxtral
