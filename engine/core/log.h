#pragma once
// The engine's one process-wide log sink. Lines begin with the entry point's or the family's tag
// ("parakeet run: ..."); levels are the TRANSCRIBE_LOG_* values of transcribe.h.
#include "transcribe.h"

namespace transcribe {

// printf-style; the text is cut to 1023 bytes.
void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A file the loader refuses: the reason at error level; answers TRANSCRIBE_STATUS_GGUF_LOAD_ERROR.
int load_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace transcribe
