#pragma once
// The MOSS model and session classes, the family's operations table, its load and its session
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
#include "moss/hparams.h"
#include "moss/weights.h"
#include "text/tokenizer.h"

namespace transcribe::moss {

// The single-utterance cache a session starts with, in positions.
inline constexpr int kSessionCachePositions = 2048;

struct MossModel : transcribe_model {
  Tokenizer vocab;
  HParams hparams;
  Tensors tensors;
  OneBufferWeights weights;
  causal_lm::PackedGateUp packed;
  std::unique_ptr<MelFrontend> frontend;
  std::string chat_template;

  ~MossModel() override;
  const Tokenizer* tokenizer() const override { return &vocab; }
};

struct MossSession : transcribe_session {
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  int32_t batched_B = 0, batched_L = 0;  // what kv_batched was made for
  std::vector<float> mel;        // the current window's features, n_mels rows of n_frames
  std::vector<float> audio_emb;  // T_enc rows of dec_hidden, the last run's
  bool encoder_use_flash = true;
  bool decoder_use_flash = true;

  ~MossSession() override;
};

extern const transcribe_arch_ops kMossOps;

void set_default_capabilities(MossModel& model);
transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);

}  // namespace transcribe::moss
