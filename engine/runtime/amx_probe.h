#pragma once
// Whether the CPU backend's AMX buffers can be used in this process. Some virtual machines report
// AMX and grant it, yet lose the tile state of threads: the first matrix product in AMX then ends
// the program with SIGILL. So a small product in AMX is run first in a child process, on several
// threads, exactly as the model's products run.

#include "ggml-backend.h"

namespace transcribe {

// The verdict of one check in a child process: true only when the child computed a Q8_0 product
// with its weights in `amx` and exited normally. TRANSCRIBE_TEST_AMX_PROBE_FAULT makes the child
// fail as such a machine does.
bool probe_amx_tiles(ggml_backend_buffer_type_t amx);

// probe_amx_tiles() once per process; a refusal is logged once.
bool amx_tiles_work(ggml_backend_buffer_type_t amx);

}  // namespace transcribe
