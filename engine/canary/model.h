#pragma once
// The Canary model and session classes, the family's operations table and its load.
#include <memory>
#include <vector>

#include "canary/graphs.h"
#include "canary/hparams.h"
#include "canary/weights.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "parakeet/hparams.h"
#include "runtime/backends.h"
#include "text/tokenizer.h"

namespace transcribe::canary {

struct CanaryModel : transcribe_model {
  Tokenizer vocab;
  CanaryHParams hparams;
  // The encoder's geometry in the shared FastConformer's terms.
  parakeet::ParakeetHParams encoder_hparams;
  CanaryTensors tensors;
  ggml_context* tensor_ctx = nullptr;
  std::vector<ggml_backend_buffer_t> weights_buffers;
  BackendSet backends;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* promoted_ctx = nullptr;
  ggml_backend_buffer_t promoted_buffer = nullptr;
  std::unique_ptr<MelFrontend> frontend;

  ~CanaryModel() override;
  const Tokenizer* tokenizer() const override { return &vocab; }
};

struct CanarySession : transcribe_session {
  ggml_tensor* last_output = nullptr;
  CanaryKvCache cache;
  std::vector<float> features;
  std::vector<float> positions;
  std::vector<float> encoder_out;  // T rows of E
  bool flash_encoder = true, flash_decoder = true;
  // The GPU step paths (the fixed-shape step graph and the batched decode) on any backend, so that
  // they can be checked against the per-token path where no GPU is.
  bool force_gpu_paths = false;

  ~CanarySession() override;
  void on_run_end() override { last_output = nullptr; }
};

extern const transcribe_arch_ops kCanaryOps;

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);
void set_capabilities(CanaryModel& model);
int fuse_batch_norm(CanaryModel& model);
int promote_pointwise_weights(CanaryModel& model);

}  // namespace transcribe::canary
