#pragma once
// The applications that run now, as the per-application rules see them: one entry per application
// window in the window manager's client list, the WM_CLASS class standing for the bundle
// identifier, the name and icon of the desktop entry that matches that class.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorsaline::platform {

struct RunningApp {
  std::string bundle_id;            // WM_CLASS class
  std::optional<std::string> name;  // the matching desktop entry's name
  bool operator==(const RunningApp&) const = default;
};

class RunningApps {
 public:
  virtual ~RunningApps() = default;
  // In the client list's order, one entry per window (several windows of one application repeat).
  // Docks, desktops, notifications, utility windows, splash screens and windows kept off the task
  // bar are left out. Empty without a window manager.
  virtual std::vector<RunningApp> running_apps() = 0;
  // The name of the desktop entry that matches the class, if any.
  virtual std::optional<std::string> app_name(std::string_view bundle_id) = 0;
  // The matching desktop entry's icon drawn at size by size pixels, as PNG bytes; none when there
  // is no entry, no icon or it cannot be drawn.
  virtual std::optional<std::string> icon_png(std::string_view bundle_id, int size) = 0;
};

}  // namespace vorsaline::platform
