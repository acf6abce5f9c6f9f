#pragma once
// Where a take is turned into text, and the in-memory switch that lets the next takes run on
// another engine than the settings' default while that default stays what it was. The switch is
// never written to disk. Beside it: the switcher's rows as the overlay, the tray and the settings
// window draw them, the change of the switch with its model load and announcement, the switch-model
// key, and what the picks of the engine and microphone menus need.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/shell.h"
#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/managers/model/model_info.h"
#include "src/settings/app_settings.h"

namespace vorsaline {
class Scheduler;
namespace ipc {
class EventSink;
}
namespace managers {
class AudioRecordingManager;
}
}  // namespace vorsaline

namespace vorsaline::engine_switch {

inline constexpr std::string_view kTarget = "keffa_app_lib::engine_switch";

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
OrderedJson to_json(const EngineOption& option);

// What the overlay and the settings window need to say which engine a take runs on.
struct EngineState {
  std::optional<EngineOption> active;
  std::optional<EngineOption> default_option;
  // True while a switch holds, i.e. the take will not run on the default.
  bool switched = false;
  std::vector<EngineOption> options;
  bool operator==(const EngineState&) const = default;
};
// {"active", "default", "switched", "options"}; a missing row is null.
OrderedJson serialize_engine_state(const EngineState& state);

// Shows the menu at (x, y) of the window's page, in its logical points, through a job on the main
// thread, and waits at most `wait` for the shell's answer; a menu given up on is not opened later.
// "No window {}" when the window is not there. Never called on the main thread, which the wait
// would hold up.
Status popup_menu_at(platform::Shell& shell, std::string_view label, platform::Menu menu, double x, double y,
                     std::chrono::milliseconds wait = std::chrono::seconds(5));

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

// The display name of a cloud model ("gpt-4o-transcribe" is "GPT-4o Transcribe"); an unknown
// model is named by itself.
std::string api_model_label(std::string_view model);

// A downloaded model as the switcher lists it.
struct LocalModel {
  std::string id;
  std::string name;
  bool operator==(const LocalModel&) const = default;
};
// The downloaded models of the model list, by name (byte order), models of equal name in list order.
std::vector<LocalModel> local_models(const std::vector<models::ModelInfo>& available);

// The switcher's rows: the downloaded models, the offered models of each provider that has its key,
// then the default and the switched-to engine when neither has a row yet. One row per engine.
std::vector<EngineOption> engine_options(const settings::AppSettings& settings, const std::vector<LocalModel>& local,
                                         const EngineSwitch& engine_switch);
EngineState engine_state(const settings::AppSettings& settings, const std::vector<LocalModel>& local,
                         const EngineSwitch& engine_switch);

// The program as a switch reaches it; the application fills it with its managers. Every member is
// set, but the tray's and the overlay's, which a program without them leaves empty.
struct SwitchEnv {
  // The stored settings, read afresh at every use.
  std::function<settings::AppSettings()> get_settings;
  // The model manager's list, in its order.
  std::function<std::vector<models::ModelInfo>()> available_models;
  EngineSwitch* engine_switch = nullptr;
  // The id of the model in memory, if any.
  std::function<std::optional<std::string>()> current_model;
  // Starts loading the model on a worker, holding the loading flag, and returns at once.
  std::function<void(const std::string& model_id)> load_in_background;
  ipc::EventSink* events = nullptr;
  // Brings the tray's model submenu up to date.
  std::function<void()> refresh_tray;
  // Whether a take is recording.
  std::function<bool()> is_recording;
  // An overlay notice without text.
  std::function<void(std::string_view code, std::chrono::milliseconds duration)> show_notice;
};

// The rows and the state for the settings as stored now.
std::vector<EngineOption> current_options(const SwitchEnv& env);
EngineState engine_state(const SwitchEnv& env);

// The next takes run on `target` (switching to the default ends the switch). A local model that is
// not in memory starts loading unless models are unloaded after every take; `engine-changed` goes
// to every window and the tray follows. Returns without waiting for the load.
void apply_switch(const SwitchEnv& env, const Engine& target);

// The switch-model key's press: back to the default while a switch holds, else to the chosen
// target or the first other row; a notice tells what happened unless a take records.
void switch_model(const SwitchEnv& env);

// Puts a microphone chosen in the settings into effect once no take records (after an hour of one
// regardless): the recording manager forgets the device it resolved and reopens an open stream.
// Polls on the scheduler every 250 ms of its clock; returns at once.
void wait_and_reopen_microphone(std::shared_ptr<managers::AudioRecordingManager> manager, Scheduler& scheduler);

}  // namespace vorsaline::engine_switch
