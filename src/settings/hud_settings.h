#pragma once
// Opening the settings from the recording overlay: remember the application in front (the take's
// text stage reads it), then show the main window at the General section, scrolled to
// "this-dictation".
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/frontmost_app.h"
#include "src/base/result.h"
#include "src/base/slot.h"

namespace vorsaline::hud_settings {

struct RememberedFrontApp {
  std::optional<std::string> bundle_id;
  std::chrono::steady_clock::time_point remembered_at;
  pid_t pid = 0;
  bool operator==(const RememberedFrontApp&) const = default;
};

// What the command needs of the application shell.
class Shell {
 public:
  virtual ~Shell() = default;
  // Shows, de-minimises and focuses the main window; logs its own failures.
  virtual void show_main_window() = 0;
  // Emits an event with a JSON string payload to every window.
  virtual Status emit(std::string_view event, std::string_view payload) = 0;
};

// The command open_settings_from_hud: never fails. Another application in front is remembered in
// `remembered`.
void open_settings_from_hud(platform::FrontmostApp& frontmost, Shell& shell, Slot<RememberedFrontApp>& remembered);

}  // namespace vorsaline::hud_settings
