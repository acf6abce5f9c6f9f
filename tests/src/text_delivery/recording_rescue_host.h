/*
 * Implements RescueHost in memory: the overrides keep what they are given in public fields for a
 * test to read afterwards, and flags set beforehand decide which calls report failure.
 */
#pragma once
// A rescue host that records what a paste rescue did.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "src/paste_rescue.h"

namespace vorsaline::testing {

class RecordingRescueHost final : public paste_rescue::RescueHost {
 public:
  Status write_clipboard_text(std::string_view text) override {
    // A failed write leaves the optional as it was, so empty means nothing was written.
    if (clipboard_fails) return fail("no clipboard");
    clipboard = std::string(text);
    return {};
  }
  bool show_notice(std::string_view notice, std::chrono::milliseconds d) override {
    notices.push_back(std::string(notice));
    duration = d;
    return overlay_available;
  }
  void show_main_window() override { ++main_window_shown; }
  Status emit(std::string_view event, const OrderedJson& payload) override {
    // Recorded before the failure check, so a failed emit still counts.
    events.push_back(std::string(event) + " " + payload.dump());
    if (emit_fails) return fail("no window");
    return {};
  }
  std::optional<std::string> clipboard;
  std::vector<std::string> notices, events;
  std::chrono::milliseconds duration{};
  bool overlay_available = true, clipboard_fails = false, emit_fails = false;
  int main_window_shown = 0;
};

}  // namespace vorsaline::testing
