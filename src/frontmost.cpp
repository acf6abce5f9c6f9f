/*
 * Lists the running applications, finds the one in front and fetches their icons, all by asking
 * the platform objects that the caller passes in. Both lookups yield FrontApp values, and where
 * the platform gives no name the bundle identifier takes its place. The only state kept between
 * calls is the icon map, which IconCache guards with its mutex.
 */
#include "src/frontmost.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "src/base/base64.h"

namespace vorsaline::frontmost {
namespace {

// The root locale keeps the sort keys the same whatever language the desktop runs in.
std::string unicode_lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

Json to_json(const FrontApp& app) { return Json{{"bundle_id", app.bundle_id}, {"name", app.name}}; }

std::vector<FrontApp> list_running_apps(platform::RunningApps& apps) {
  struct Keyed {
    FrontApp app;
    std::string key;
  };
  std::vector<Keyed> keyed;
  for (auto& a : apps.running_apps()) {
    if (a.bundle_id.empty()) continue;
    FrontApp app{a.bundle_id, a.name.value_or(a.bundle_id)};
    std::string key = unicode_lower(app.name);
    keyed.push_back({std::move(app), std::move(key)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<FrontApp> out;
  for (auto& k : keyed)
    if (out.empty() || out.back().bundle_id != k.app.bundle_id) out.push_back(std::move(k.app));
  return out;
}

std::optional<FrontApp> frontmost_app(platform::FrontmostApp& front, platform::RunningApps* apps) {
  auto process = front.frontmost_process();
  if (!process || !process->bundle_id || process->bundle_id->empty()) return std::nullopt;
  // `apps` may be null; then no name is looked up and the bundle identifier is shown instead.
  std::optional<std::string> name = apps ? apps->app_name(*process->bundle_id) : std::nullopt;
  return FrontApp{*process->bundle_id, name.value_or(*process->bundle_id)};
}

std::optional<std::string> IconCache::get_app_icon(platform::RunningApps& apps, const std::string& bundle_id) {
  if (bundle_id.empty() || bundle_id.find('/') != std::string::npos || bundle_id.find("..") != std::string::npos)
    return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    // A hit may hold nullopt: an identifier known to have no icon is answered here and not drawn
    // again.
    if (auto it = icons_.find(bundle_id); it != icons_.end()) return it->second;
  }
  // Drawn outside the lock: two first calls for one identifier may both draw; the later one stays.
  std::optional<std::string> url;
  if (auto png = apps.icon_png(bundle_id, icon_size)) url = "data:image/png;base64," + base64_encode(*png);
  std::lock_guard lock(mutex_);
  icons_[bundle_id] = url;
  return url;
}

}  // namespace vorsaline::frontmost
