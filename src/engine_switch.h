#pragma once
// Where a take is turned into text, and the in-memory switch that lets the next takes run on
// another engine than the settings' default while that default stays what it was. The switch is
// never written to disk.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/shell.h"
#include "src/base/json_util.h"
#include "src/settings/app_settings.h"

namespace vorsaline::engine_switch {

struct LocalEngine {
  std::string model_id;
  bool operator==(const LocalEngine&) const = default;
};
struct ApiEngine {
  std::string provider_id;
  std::string model;
  bool operator==(const ApiEngine&) const = default;
};
// Where a take is turned into text.
using Engine = std::variant<LocalEngine, ApiEngine>;

OrderedJson to_json(const Engine& engine);

// One row of the switcher, as the overlay, the tray and the settings window draw it.
struct EngineOption {
  std::string key;
  Engine engine;
  std::string label;
  std::string group;  // "local", or the provider's label
  std::string mark_id;
  bool is_default = false;
  bool is_active = false;
  bool operator==(const EngineOption&) const = default;
};

// Shows the menu at (x, y) of the window's page, in its logical points. The pop-up is queued on the
// main thread and never waited for, so a caller on the main thread cannot hang; a failure to show
// it is logged there. Fails only when the main loop is gone.
Status popup_menu_at(platform::Shell& shell, std::string_view label, platform::Menu menu, double x, double y);

// "local:<id>" or "api:<provider>:<model>".
std::optional<Engine> parse_engine_key(std::string_view key);
std::string engine_key(const Engine& engine);

Engine default_engine(const settings::AppSettings& settings);

// The switch of one run of the program; every take reads it through its settings.
class EngineSwitch {
 public:
  std::optional<Engine> current_override(const settings::AppSettings& settings) const;
  void set_switch(const Engine& target, const Engine& default_engine);
  // The headless mode's pin: holds whatever the default is, for the rest of the run, with a key for
  // an API engine that has none in the settings.
  void pin_engine(const Engine& engine, std::optional<std::string> api_key);

  // The stored settings with the switch applied; never saved.
  settings::AppSettings effective_settings(settings::AppSettings stored) const;

 private:
  struct Target {
    Engine target;
    Engine base;
  };
  mutable std::mutex mutex_;
  std::optional<Target> engine_switch_;
  std::atomic<bool> pinned_{false};
  mutable std::mutex key_mutex_;
  std::optional<std::string> fallback_api_key_;
};

}  // namespace vorsaline::engine_switch
