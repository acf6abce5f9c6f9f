#pragma once
// No exception leaves an exported function: out-of-memory becomes 7, anything else 8, each with an
// error line naming the entry point.
#include <exception>
#include <new>
#include <utility>

#include "core/log.h"
#include "transcribe.h"

namespace transcribe {

// Logs the contained exception and answers its status. Call only from inside a catch block.
inline transcribe_status contained_status(const char* entry) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    log(TRANSCRIBE_LOG_ERROR, "%s: out of memory", entry);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    const char* what = e.what();
    if (what != nullptr && *what != '\0') {
      log(TRANSCRIBE_LOG_ERROR, "%s: caught backend exception: %s", entry, what);
    } else {
      log(TRANSCRIBE_LOG_ERROR, "%s: caught unknown backend exception", entry);
    }
  } catch (...) {
    log(TRANSCRIBE_LOG_ERROR, "%s: caught unknown backend exception", entry);
  }
  return TRANSCRIBE_STATUS_BACKEND_ERROR;
}

template <typename F>
transcribe_status contain(const char* entry, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    return contained_status(entry);
  }
}

}  // namespace transcribe
