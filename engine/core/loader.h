#pragma once
// Model loading: the magic sniff, the GGUF metadata open and the hand-over to the architecture's
// load through the registry.
#include <functional>

#include "core/model.h"
#include "runtime/backends.h"

namespace transcribe {

using ArchLookup = const transcribe_arch_ops* (*)(const char* name);

// The library's one-time initialisation (the tensor library's timer); safe from any thread.
void init_once();

// Opens `path` as GGUF with metadata only and fills the load context. 0, 1, 3 or 4.
transcribe_status open_gguf_model(transcribe_gguf_file& file, const char* path);

// transcribe_model_load_file with the registry given by `lookup`.
transcribe_status load_model_file(const char* path, const transcribe_model_load_params* params,
                                  transcribe_model** out, ArchLookup lookup);

// The middle of a family's load that keeps every weight in one buffer of the primary backend: the
// weight context from the file (tensor metadata only; 4 when the file cannot be opened again),
// `bind` over it, the backends (the model's primary and its name stored), the buffer ("<tag>:
// ggml_backend_alloc_ctx_tensors failed" and 4) marked as weights, and the tensor data. 0 or the
// failing step's status.
int load_weights_one_buffer(const transcribe_gguf_file& file, const transcribe_model_load_params& params,
                            const char* tag, const std::function<int(ggml_context*)>& bind, ggml_context*& meta,
                            BackendSet& backends, ggml_backend_buffer_t& buffer, transcribe_model& model);

}  // namespace transcribe
