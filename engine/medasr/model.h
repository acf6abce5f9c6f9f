#pragma once
// The MedASR model and session classes, the family's operations table and its load.
#include <memory>
#include <vector>

#include "core/loader.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "medasr/hparams.h"
#include "medasr/weights.h"
#include "runtime/backends.h"
#include "text/tokenizer.h"

namespace transcribe::medasr {

struct MedAsrModel : transcribe_model {
  Tokenizer vocab;
  MedAsrHParams hparams;
  MedAsrTensors tensors;
  OneBufferWeights weights;
  std::unique_ptr<MelFrontend> frontend;
  // Ids the greedy collapse never emits: the tokenizer's control tokens, or ids 1 to 3 when the
  // file gives no token types.
  std::vector<bool> hidden_ids;

  const Tokenizer* tokenizer() const override { return &vocab; }
};

struct MedAsrSession : transcribe_session {
  ggml_tensor* last_output = nullptr;
  std::vector<float> features;  // num_mels values a frame, frame after frame
  std::vector<float> normalised;  // the output-normalised frames, while dumping
  std::vector<float> logits;      // vocab_size values a frame, utterance after utterance

  void on_run_end() override { last_output = nullptr; }
};

extern const transcribe_arch_ops kMedasrOps;

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);
void set_capabilities(MedAsrModel& model);

}  // namespace transcribe::medasr
