#pragma once
// The Whisper family on the engine core: the model (hyper-parameters, tokenizer, weights, front
// end, language table), the session (caches, encoder output, compute context, flash switches) and
// the operations table registered as "whisper".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "runtime/backends.h"
#include "text/tokenizer.h"
#include "whisper/caches.h"
#include "whisper/checks.h"
#include "whisper/hparams.h"
#include "whisper/tensors.h"

namespace transcribe::whisper {

struct WhisperModel : transcribe_model {
  Tokenizer tok;
  WhisperHParams hp;
  WhisperTensors tensors;
  ggml_context* meta = nullptr;  // weight tensor metadata, no data
  BackendSet backends;
  std::vector<ggml_backend_buffer_t> weights;
  std::vector<std::string> lang_codes;
  std::vector<int32_t> lang_token_ids;  // parallel to lang_codes when the model detects languages
  std::optional<MelFrontend> frontend;

  WhisperModel();
  ~WhisperModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }
};

struct WhisperSession : transcribe_session {
  WhisperEncoderOutput enc_out;
  std::vector<float> enc_out_host;
  int32_t n_enc_frames = 0;
  std::vector<float> mel;  // frames × n_mels, frame-major
  WhisperKvCache kv;
  bool flash_encoder = true;
  bool flash_decoder = true;
  // Batch the decoder whatever the backend, as GPU backends do; lets the tests check that path on
  // the CPU.
  bool gpu_paths = false;
  size_t compute_ctx_size = 0;
  std::vector<double> sampling_scratch;
  std::vector<transcribe_whisper_chunk_trace> chunk_traces;  // one per decoded window of the last run
  PerfCounters perf;

  ~WhisperSession() override;
};

extern const transcribe_arch_ops kOps;

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);
bool ext_check(const transcribe_model* model, int kind, uint32_t tag);
transcribe_status validate_run_params(transcribe_session* session, const transcribe_run_params& params);

// A no-allocation context of at least `bytes`, reset when the existing one is large enough.
bool ensure_compute_ctx(WhisperSession& session, size_t bytes);
// F32 or F16 for the single cache: the session's precision, or (automatic) F32 only for an F32 model.
int choose_kv_type(const WhisperSession& session);

// The weights the graphs only multiply by activations: the blocks' projections and feed-forward
// matrices (the token embedding is also looked up by row, so it stays out).
std::vector<const ggml_tensor*> multiplied_weights(const WhisperTensors& tensors);

// Fills the language table from the model's language list; 4 when a code has no "<|code|>" token.
int build_language_table(WhisperModel& model);

}  // namespace transcribe::whisper
