#pragma once
// The Sortformer model and session classes, the family's operations table and its load. A
// Sortformer file diarizes: its runs give speaker segments and no text.
#include <memory>
#include <vector>

#include "core/loader.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "sortformer/stream.h"
#include "sortformer/weights.h"

namespace transcribe::sortformer {

struct SortformerModel : transcribe_model {
  Diarizer diarizer;
  OneBufferWeights weights;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  std::unique_ptr<MelFrontend> frontend;

  ~SortformerModel() override;
};

struct SortformerSession : transcribe_session {
  std::vector<float> features;  // mel bin by mel bin, each row all frames
  SortformerStreamState state;
};

extern const transcribe_arch_ops kSortformerOps;

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);
// Only an "SFST" run extension.
bool ext_check(const transcribe_model* model, int kind, uint32_t tag);
// The "SFST" record when there is one: its size, and a preset number 0 to 3.
transcribe_status validate_run_params(transcribe_session* session, const transcribe_run_params& params);

// The front end of a diarizer's hyper-parameters, or a refusal (logged) when they cannot make one.
std::unique_ptr<MelFrontend> make_frontend(const SortformerHParams& hp);

}  // namespace transcribe::sortformer
