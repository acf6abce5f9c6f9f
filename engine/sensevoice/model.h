#pragma once
// The SenseVoice model and session classes, the family's operations table and its load.
#include <memory>
#include <vector>

#include "core/model.h"
#include "core/session.h"
#include "frontend/kaldi_fbank.h"
#include "runtime/backends.h"
#include "sensevoice/hparams.h"
#include "sensevoice/weights.h"
#include "text/tokenizer.h"

namespace transcribe::sensevoice {

struct SenseVoiceModel : transcribe_model {
  Tokenizer vocab;
  SenseVoiceHParams hparams;
  SenseVoiceTensors tensors;
  ggml_context* tensor_ctx = nullptr;
  BackendSet backends;
  std::vector<ggml_backend_buffer_t> weights_buffers;
  std::unique_ptr<KaldiFbank> fbank;

  ~SenseVoiceModel() override;
  const Tokenizer* tokenizer() const override { return &vocab; }
};

struct SenseVoiceSession : transcribe_session {
  std::vector<float> features;   // T rows of d_input
  std::vector<float> positions;  // T + 4 rows of d_input
  std::vector<float> log_probs;  // T + 4 rows of vocab_size (B blocks of them after a batch)
  std::vector<int32_t> ids;      // the collapsed ids of the last decode
};

extern const transcribe_arch_ops kSenseVoiceOps;

void set_default_capabilities(SenseVoiceModel& model);
transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);

}  // namespace transcribe::sensevoice
