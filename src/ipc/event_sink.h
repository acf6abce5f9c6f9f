#pragma once
// Events to the page: kebab-case names with JSON payloads, to every window or to one window by
// its label. The shell's web views implement the sink; tests use the recorder.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json_util.h"

namespace vorsaline::ipc {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // To every window.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // To the window with this label only.
  virtual void emit_to(std::string_view window_label, std::string_view event, const Json& payload) = 0;
};

// Keeps every event in order, for tests and the invoke tool.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::optional<std::string> window_label;  // none: to every window
    std::string name;
    Json payload;
  };
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view window_label, std::string_view event, const Json& payload) override;
  std::vector<Event> events() const;
  std::vector<Event> take();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// The typed events: the event name of a payload type, as the page's bindings know it.
std::optional<std::string_view> typed_event_name(std::string_view payload_type);

// Emits a typed event under the name registered for its payload type; false for an unknown type.
bool emit_typed(EventSink& sink, std::string_view payload_type, const Json& payload);

}  // namespace vorsaline::ipc
