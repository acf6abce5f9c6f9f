#pragma once
// Model loading: the magic sniff, the GGUF metadata open and the hand-over to the architecture's
// load through the registry.
#include "core/model.h"

namespace transcribe {

using ArchLookup = const transcribe_arch_ops* (*)(const char* name);

// The library's one-time initialisation (the tensor library's timer); safe from any thread.
void init_once();

// Opens `path` as GGUF with metadata only and fills the load context. 0, 1, 3 or 4.
transcribe_status open_gguf_model(transcribe_gguf_file& file, const char* path);

// transcribe_model_load_file with the registry given by `lookup`.
transcribe_status load_model_file(const char* path, const transcribe_model_load_params* params,
                                  transcribe_model** out, ArchLookup lookup);

}  // namespace transcribe
