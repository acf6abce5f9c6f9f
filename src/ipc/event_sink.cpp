/*
 * Keeps emitted events in memory behind one mutex, and sends a typed payload to a sink once the
 * event name for its type is found.
 */
#include "src/ipc/event_sink.h"

#include "src/ipc/command_table.h"

namespace vorsaline::ipc {

void RecordingEventSink::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::nullopt, std::string(event), payload});
}

void RecordingEventSink::emit_to(std::string_view window_label, std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(window_label), std::string(event), payload});
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock, so the caller can walk the result while other threads emit.
  return events_;
}

std::vector<RecordingEventSink::Event> RecordingEventSink::take() {
  std::lock_guard lock(mutex_);
  // Swapped under the lock, so a concurrent event lands either in this batch or in the next.
  return std::exchange(events_, {});
}

std::optional<std::string_view> typed_event_name(std::string_view payload_type) {
  for (const auto& e : typed_events())
    if (e.payload_type == payload_type) return e.name;
  return std::nullopt;
}

bool emit_typed(EventSink& sink, std::string_view payload_type, const Json& payload) {
  auto name = typed_event_name(payload_type);
  if (!name) return false;
  sink.emit(*name, payload);
  return true;
}

}  // namespace vorsaline::ipc
