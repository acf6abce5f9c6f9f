#pragma once
// The Cohere ASR model and session classes, the family's operations table, its load and its
// session creation.
#include <cstdint>
#include <memory>
#include <vector>

#include "cohere/graphs.h"
#include "cohere/hparams.h"
#include "cohere/weights.h"
#include "core/loader.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "text/tokenizer.h"

namespace transcribe::cohere {

// What an encoder-decoder model tells its callers about how far it decodes.
struct DecodingLimits {
  bool has_positions = false, has_budget = false;
  int32_t max_decoder_positions = 0;
  int32_t prompt_tokens = 0, max_new_tokens = 0;
  double encoder_frame_ms = 0.0;
  int64_t kv_elements_per_token = 0;
};

struct CohereModel : transcribe_model {
  Tokenizer vocab;
  CohereHParams hparams;
  CohereWeights weights;
  OneBufferWeights weight_buffer;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* promoted_ctx = nullptr;
  ggml_backend_buffer_t promoted_buffer = nullptr;
  std::unique_ptr<MelFrontend> frontend;
  DecodingLimits limits;

  ~CohereModel() override;
  const Tokenizer* tokenizer() const override { return &vocab; }
};

struct CohereSession : transcribe_session {
  CohereKvCache kv;
  std::vector<float> mel;          // num_mels rows of frames
  std::vector<float> positions;    // the encoder's relative-position table
  std::vector<float> encoder_out;  // T_enc rows of the decoder width
  bool flash_encoder = true;
  bool flash_decoder = true;
  // Decode with the fixed step graph and batch the decoder whatever the backend, as GPU backends
  // do; lets the tests check those paths on the CPU.
  bool gpu_paths = false;

  ~CohereSession() override;
};

extern const transcribe_arch_ops kCohereOps;

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);
void set_fixed_capabilities(CohereModel& model);
// The three rewrites of the weights made once at load time.
int fold_batch_norm(CohereModel& model);
void fuse_q_bias(CohereModel& model);
int promote_pointwise_weights(CohereModel& model);

}  // namespace transcribe::cohere
