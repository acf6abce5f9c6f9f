#pragma once
// The Moonshine model and session classes, the family's operations table, its load and its
// session creation.
#include <cstdint>
#include <vector>

#include "core/loader.h"
#include "core/model.h"
#include "core/session.h"
#include "moonshine/graphs.h"
#include "moonshine/hparams.h"
#include "moonshine/weights.h"
#include "runtime/tensors.h"
#include "text/tokenizer.h"

namespace transcribe::moonshine {

struct MoonshineModel : transcribe_model {
  Tokenizer vocab;
  MoonshineHParams hparams;
  MoonshineTensors tensors;
  OneBufferWeights weights;
  DerivedWeights packed;  // after `weights`, so freed before its backends

  const Tokenizer* tokenizer() const override { return &vocab; }
};

struct MoonshineSession : transcribe_session {
  std::vector<float> enc_out;  // T_enc rows of the decoder width
  int32_t t_enc = 0;
  MoonshineKvCache cache;
  bool flash_encoder = true;
  bool flash_decoder = true;
  // Decode with the cached step graph and batch the decoder whatever the backend, as GPU backends
  // do; lets the tests check those paths on the CPU.
  bool gpu_paths = false;

  ~MoonshineSession() override;
};

extern const transcribe_arch_ops kMoonshineOps;

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);
void set_default_capabilities(MoonshineModel& model);

}  // namespace transcribe::moonshine
