#pragma once
// The settings window's information rows and direct actions: the program's folders and shell
// command, opening them, the stored and default settings, the privacy summary, the log level, the
// update check, the main window, cancelling; the dictation keys other programs claim, the battery;
// the running applications, their icons and the per-application rules.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/frontmost_app.h"
#include "platform/running_apps.h"
#include "src/base/result.h"
#include "src/engine_switch.h"
#include "src/ipc/dispatcher.h"
#include "src/ipc/event_sink.h"
#include "src/key_conflicts.h"

namespace vorsaline::commands {

struct AppInfoServices {
  ipc::EventSink* events = nullptr;
  std::function<bool()> updater_disabled;
  std::function<void()> show_main_window;
  std::function<void()> cancel_operation;
  // The folder of the running executable; this build's `vorsaline` sits there.
  std::function<Result<std::filesystem::path>()> executable_dir;
  std::function<std::optional<std::filesystem::path>()> log_dir;
  // The filter of the log outputs: 1 error ... 5 trace.
  std::function<void(std::uint8_t)> set_log_filter;
  std::function<Result<std::filesystem::path>(const std::string& relative)> resolve_resource;
  // Opens a file:// address with the desktop's default application; empty without a desktop shell.
  std::function<Status(const std::string& uri)> open_uri;
  const engine_switch::EngineSwitch* engine_switch = nullptr;
  std::shared_ptr<platform::RunningApps> running_apps;
  std::shared_ptr<platform::FrontmostApp> frontmost;
  key_conflicts::ClaimSources claim_sources;
  std::filesystem::path power_supply_root = "/sys/class/power_supply";
};

// "file://" and the path with every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// The settings for the window that asked: the main window gets the mask for each key that is set,
// any other window empty key maps.
Json settings_for_window(const settings::AppSettings& settings, std::string_view window_label);

Status register_app_info_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<AppInfoServices> services);

}  // namespace vorsaline::commands
