#pragma once
// The Parakeet model and session classes, the family's operations table and its load.
#include <memory>
#include <vector>

#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "parakeet/decoder.h"
#include "parakeet/hparams.h"
#include "parakeet/weights.h"
#include "runtime/backends.h"
#include "text/tokenizer.h"

namespace transcribe::parakeet {

struct ParakeetModel : transcribe_model {
  Tokenizer vocab;
  ParakeetHParams hparams;
  ParakeetWeights weights;
  ggml_context* tensor_ctx = nullptr;
  BackendSet backends;
  std::vector<ggml_backend_buffer_t> weights_buffers;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* promoted_ctx = nullptr;
  ggml_backend_buffer_t promoted_buffer = nullptr;
  std::unique_ptr<MelFrontend> frontend;
  ParakeetDecoder decoder;

  ~ParakeetModel() override;
  const Tokenizer* tokenizer() const override { return &vocab; }
};

struct ParakeetSession : transcribe_session {
  ggml_tensor* last_output = nullptr;
  std::vector<float> features;
  std::vector<float> positions;
  std::vector<float> attn_mask;  // the window or chunk mask of the last run
  std::vector<float> encoder_out;  // T rows of D
  int32_t encoder_frames = 0;
  std::vector<DecodedToken> decoded;

  void on_run_end() override { last_output = nullptr; }
};

extern const transcribe_arch_ops kParakeetOps;

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);
bool ext_check(const transcribe_model* model, int kind, uint32_t tag);
void set_capabilities(ParakeetModel& model);
int fuse_batch_norm(ParakeetModel& model);
int promote_pointwise_weights(ParakeetModel& model);

}  // namespace transcribe::parakeet
