#pragma once
// Running applications as a test sets them; counts the icon lookups.
#include <map>
#include <mutex>

#include "platform/running_apps.h"

namespace vorsaline::platform {

class FakeRunningApps final : public RunningApps {
 public:
  std::vector<RunningApp> apps;
  std::map<std::string, std::string, std::less<>> icons;  // bundle id -> PNG bytes
  int icon_lookups = 0;

  std::vector<RunningApp> running_apps() override { return apps; }
  std::optional<std::string> app_name(std::string_view bundle_id) override {
    for (const auto& a : apps)
      if (a.bundle_id == bundle_id) return a.name;
    return std::nullopt;
  }
  std::optional<std::string> icon_png(std::string_view bundle_id, int) override {
    std::lock_guard lock(mutex_);
    ++icon_lookups;
    auto it = icons.find(bundle_id);
    if (it == icons.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mutex_;
};

}  // namespace vorsaline::platform
