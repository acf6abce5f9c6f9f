#pragma once
// The applications the per-application rules list is built from: those that run now, the one in
// front, and each one's icon.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/frontmost_app.h"
#include "platform/running_apps.h"
#include "src/base/json_util.h"

namespace vorsaline::frontmost {

struct FrontApp {
  std::string bundle_id;
  std::string name;
  bool operator==(const FrontApp&) const = default;
};

// {"bundle_id", "name"}.
Json to_json(const FrontApp& app);

// One entry per application, by the lower-case forms of the names (stable); an application
// without a name goes under its bundle identifier.
std::vector<FrontApp> list_running_apps(platform::RunningApps& apps);

// The application in front; none when there is none or it has no bundle identifier.
std::optional<FrontApp> frontmost_app(platform::FrontmostApp& front, platform::RunningApps* apps);

inline constexpr int icon_size = 48;

// Icons as "data:image/png;base64,..." texts, drawn once per bundle identifier for the life of the
// process; an identifier that has none is remembered as none too.
class IconCache {
 public:
  // None for an identifier with "/" or "..", which names no desktop entry.
  std::optional<std::string> get_app_icon(platform::RunningApps& apps, const std::string& bundle_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> icons_;
};

}  // namespace vorsaline::frontmost
