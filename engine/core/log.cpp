#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "ggml.h"

namespace transcribe {
namespace {

// The callback and its user data are published together as one immutable pair, so a thread that
// logs while another swaps the sink never pairs a new callback with old data. Retired pairs are
// kept (a few bytes per swap) because a logging thread may still hold one.
struct Sink {
  transcribe_log_callback callback;  // null: the silent sink
  void* user_data;
};

std::atomic<const Sink*> g_sink{nullptr};  // null: no sink was ever installed

std::mutex& sinks_mutex() {
  static std::mutex m;
  return m;
}

std::vector<const Sink*>& all_sinks() {
  static auto* sinks = new std::vector<const Sink*>();  // never destroyed: loggers may outlive statics
  return *sinks;
}

void emit(int level, const char* text) {
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  if (sink->callback == nullptr) return;
  try {
    sink->callback(level, text, sink->user_data);
  } catch (...) {
    std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", text);
  }
}

int map_ggml_level(int level) {
  switch (level) {
    case GGML_LOG_LEVEL_NONE: return TRANSCRIBE_LOG_NONE;
    case GGML_LOG_LEVEL_DEBUG: return TRANSCRIBE_LOG_DEBUG;
    case GGML_LOG_LEVEL_INFO: return TRANSCRIBE_LOG_INFO;
    case GGML_LOG_LEVEL_WARN: return TRANSCRIBE_LOG_WARN;
    case GGML_LOG_LEVEL_ERROR: return TRANSCRIBE_LOG_ERROR;
    case GGML_LOG_LEVEL_CONT: return TRANSCRIBE_LOG_CONT;
    default: return TRANSCRIBE_LOG_INFO;
  }
}

void ggml_bridge(enum ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s", text);
  size_t n = std::strlen(buf);
  if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
  emit(map_ggml_level(static_cast<int>(level)), buf);
}

}  // namespace

void log(int level, const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  emit(level, buf);
}

int load_error(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  emit(TRANSCRIBE_LOG_ERROR, buf);
  return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace transcribe

extern "C" void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
  using namespace transcribe;
  {
    std::lock_guard lock(sinks_mutex());
    auto& sinks = all_sinks();
    const Sink* sink = nullptr;
    try {
      sinks.reserve(sinks.size() + 1);
      sink = new Sink{callback, user_data};
      sinks.push_back(sink);
    } catch (...) {
      // Out of memory: keep the current sink rather than fail a void call.
      delete sink;
      return;
    }
    g_sink.store(sink, std::memory_order_release);
  }
  ggml_log_set(ggml_bridge, nullptr);
}
