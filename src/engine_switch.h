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
