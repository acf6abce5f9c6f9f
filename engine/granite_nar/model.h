#pragma once
// The Granite Speech NAR model and session classes, the family's operations table, its load and
// its session creation.
#include <cstdint>
#include <memory>
#include <vector>

#include "blocks/causal_lm.h"
#include "core/loader.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "granite_nar/hparams.h"
#include "granite_nar/weights.h"
#include "text/tokenizer.h"

namespace transcribe::granite_nar {

struct GraniteNarModel : transcribe_model {
  Tokenizer vocab;
  HParams hparams;
  Weights weights;
  OneBufferWeights storage;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  causal_lm::Stack stack;
  std::unique_ptr<MelFrontend> frontend;

  ~GraniteNarModel() override;
  const Tokenizer* tokenizer() const override { return &vocab; }
};

struct GraniteNarSession : transcribe_session {
  std::vector<float> features;     // stacked mel frames, frame-major
  std::vector<float> cat_out;      // "enc.cat_out", T rows
  std::vector<float> ctc_logits;   // "enc.ctc_logits", T rows
  std::vector<float> bpe_logits;   // "enc.ctc_bpe_logits", T rows; empty without a BPE head
  std::vector<float> audio;        // A rows of the decoder's width
  int32_t T = 0, n_audio = 0;
  bool flash_encoder = false, flash_decoder = false;
};

extern const transcribe_arch_ops kGraniteNarOps;

void init_capabilities(GraniteNarModel& model);
transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);

}  // namespace transcribe::granite_nar
