#pragma once
// The model base class every family derives from, the per-architecture operations table and the
// GGUF load context a family's load receives.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "transcribe.h"

struct gguf_context;

namespace transcribe {
class Tokenizer;
}

// Handed to an architecture's load and destroyed when the load returns.
struct transcribe_gguf_file {
  std::string path;
  std::string architecture;
  std::string variant;
  std::map<std::string, std::string> string_kvs;
  gguf_context* gguf = nullptr;  // metadata only, no tensor data

  transcribe_gguf_file() = default;
  transcribe_gguf_file(const transcribe_gguf_file&) = delete;
  transcribe_gguf_file& operator=(const transcribe_gguf_file&) = delete;
  ~transcribe_gguf_file();
};

// One constant table per architecture, written with designated initialisers; a slot left out is
// null, and a null slot means the architecture lacks the operation.
struct transcribe_arch_ops {
  const char* name = nullptr;
  transcribe_status (*load)(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                            transcribe_model** out) = nullptr;
  transcribe_status (*session_init)(transcribe_model* model, const transcribe_session_params& params,
                                    transcribe_session** out) = nullptr;
  transcribe_status (*run)(transcribe_session* session, const float* samples, int n_samples,
                           const transcribe_run_params& params) = nullptr;
  transcribe_status (*run_batch)(transcribe_session* session, const float* const* samples, const int* n_samples,
                                 int n_utterances, const transcribe_run_params& params) = nullptr;
  transcribe_status (*stream_prepare)(transcribe_session* session, const transcribe_run_params& run,
                                      const transcribe_stream_params& stream) = nullptr;
  transcribe_status (*stream_begin)(transcribe_session* session, const transcribe_run_params& run,
                                    const transcribe_stream_params& stream) = nullptr;
  transcribe_status (*stream_feed)(transcribe_session* session, const float* samples, int n_samples,
                                   transcribe_stream_update* update) = nullptr;
  transcribe_status (*stream_finalize)(transcribe_session* session, transcribe_stream_update* update) = nullptr;
  void (*stream_reset)(transcribe_session* session) = nullptr;
  bool (*ext_check)(const transcribe_model* model, int kind, uint32_t tag) = nullptr;
  transcribe_status (*validate_run_params)(transcribe_session* session, const transcribe_run_params& params) = nullptr;
};

struct transcribe_model {
  const transcribe_arch_ops* ops = nullptr;
  std::string variant;
  std::map<std::string, std::string> string_kvs;
  std::string backend_name;
  ggml_backend_t backend = nullptr;  // the primary backend; owned by the family's backend set
  transcribe_capabilities caps{};
  uint64_t features = 0;
  int64_t load_us = 0;
  std::vector<std::string> languages;
  std::vector<const char*> language_ptrs;
  std::vector<std::string> translation_targets;
  std::vector<const char*> translation_target_ptrs;
  std::vector<std::string> translation_pairs;

  transcribe_model();
  transcribe_model(const transcribe_model&) = delete;
  transcribe_model& operator=(const transcribe_model&) = delete;
  virtual ~transcribe_model();
  virtual const transcribe::Tokenizer* tokenizer() const { return nullptr; }

  // Replace a list and keep the capabilities' pointers in step with it.
  void set_languages(std::vector<std::string> list);
  void set_translation_targets(std::vector<std::string> list);
};

namespace transcribe {

// Bit 3 of the feature mask: every family sets it and nothing in the core reads it.
inline constexpr uint64_t kFamilyFeatureBit = uint64_t{1} << 3;

// Optional stt.capability.* bools over the family's defaults: 1 for no context, 4 on a wrong type.
int read_capability_flags(const gguf_context* ctx, transcribe_capabilities& caps);
// general.languages, stt.translation.target_languages, stt.translation.pairs.
int read_language_lists(const gguf_context* ctx, transcribe_model& model);

}  // namespace transcribe
