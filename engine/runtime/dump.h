#pragma once
// Tensor dumps for debugging: when TRANSCRIBE_DUMP_DIR names a folder (read once, at the first
// dump_init), the families write intermediate tensors there as <name>.f32 (raw floats) and
// <name>.json (shape and statistics). Messages go to standard error, never to the log sink.
#include <cstdint>

#include "ggml.h"

namespace transcribe {

void debug_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool dump_init();
bool dump_enabled();
const char* dump_scope_push(const char* prefix);
void dump_scope_pop();
ggml_tensor* dump_mark_output(ggml_tensor* tensor);
void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage);
// `shape` is outermost first.
void dump_host_f32(const char* name, const float* data, int64_t n_elem, const int64_t* shape, int n_dims,
                   const char* stage);
ggml_tensor* name_tensor(ggml_tensor* tensor, const char* name);
// Names a tensor and marks it for dumping.
ggml_tensor* mark(ggml_tensor* tensor, const char* name);
// Names a tensor and marks it as a graph input.
ggml_tensor* named_input(ggml_tensor* tensor, const char* name);
// Names a tensor and marks it as a graph output.
ggml_tensor* named_output(ggml_tensor* tensor, const char* name);

}  // namespace transcribe
