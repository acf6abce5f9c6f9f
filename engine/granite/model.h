#pragma once
// The Granite Speech model and session classes, the family's operations table, its load (with the
// folded batch norms and the packed decoder feed-forward) and its session creation.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/causal_lm.h"
#include "core/loader.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "granite/hparams.h"
#include "granite/prompt.h"
#include "granite/weights.h"
#include "text/tokenizer.h"

namespace transcribe::granite {

struct GraniteModel : transcribe_model {
  Tokenizer vocab;
  HParams hparams;
  Weights weights;
  OneBufferWeights storage;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  causal_lm::PackedGateUp packed;
  causal_lm::Stack stack;
  std::unique_ptr<MelFrontend> frontend;
  std::string chat_template;
  SpecialTokens special;

  ~GraniteModel() override;
  const Tokenizer* tokenizer() const override { return &vocab; }
};

struct GraniteSession : transcribe_session {
  std::vector<float> features;  // stacked mel frames of the last run, frame-major
  std::vector<float> audio;     // A rows of the decoder's width, the last run's
  int32_t n_audio = 0;
  bool flash_encoder = false;
  bool flash_decoder = true;
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  int32_t batched_utterances = 0, batched_n_kv = 0;  // what kv_batched was made for

  ~GraniteSession() override;
};

extern const transcribe_arch_ops kGraniteOps;

void init_capabilities(GraniteModel& model);
// The batch norms of the blocks as one scale and shift per channel, in a context and buffer of
// the backend: 0, or 7 (logged under the tag) when that memory cannot be had.
int fold_batch_norm(std::vector<EncoderLayer>& blocks, ggml_backend_t backend, ggml_context*& ctx,
                    ggml_backend_buffer_t& buffer, const char* tag);
int fold_batch_norm(GraniteModel& model);
transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);

}  // namespace transcribe::granite
