#pragma once
// The switch's neighbours for tests: settings with a provider, a model list as the model manager
// reports it, and a switch environment that records loads, events, tray refreshes and notices.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/engine_switch.h"
#include "src/ipc/event_sink.h"
#include "src/managers/model/model_info.h"
#include "src/settings/app_settings.h"

namespace transcription_test {

using vorsaline::engine_switch::EngineSwitch;
using vorsaline::engine_switch::SwitchEnv;
using vorsaline::models::ModelInfo;
using vorsaline::settings::AppSettings;
using vorsaline::settings::TranscriptionProvider;

inline AppSettings local_settings(std::string model) {
  AppSettings s = vorsaline::settings::get_default_settings();
  s.transcription_mode = vorsaline::settings::TranscriptionMode::local;
  s.selected_model = std::move(model);
  s.transcription_models.clear();
  return s;
}

// A model list as the model manager reports it: two downloaded models of equal name, one whose name
// is a prefix of another's, one not downloaded.
inline std::vector<ModelInfo> catalog() {
  auto model = [](std::string id, std::string name, bool downloaded) {
    ModelInfo m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.is_downloaded = downloaded;
    return m;
  };
  return {model("parakeet-v3", "Parakeet TDT 0.6B v3", true), model("whisper-small", "Whisper Small", false),
          model("alpha-b", "Alpha", true), model("alpha-a", "Alpha", true), model("alp", "Alp", true)};
}

inline TranscriptionProvider provider(std::string id, std::string label, bool requires_key, std::vector<std::string> models,
                               std::string default_model = "") {
  return {std::move(id), std::move(label), "https://api.example/v1", false, requires_key,
          std::move(default_model), std::move(models)};
}

// The neighbours of a switch, recorded.
struct World {
  AppSettings settings = [] {
    AppSettings s = local_settings("parakeet-v3");
    s.transcription_providers = {provider("groq", "Groq", false, {"whisper-large-v3"})};
    return s;
  }();
  std::vector<ModelInfo> models = catalog();
  EngineSwitch engine_switch;
  std::optional<std::string> current;
  std::vector<std::string> loads;
  vorsaline::ipc::RecordingEventSink events;
  int tray_refreshes = 0;
  bool recording = false;
  std::vector<std::string> notices;

  SwitchEnv env() {
    SwitchEnv e;
    e.get_settings = [this] { return settings; };
    e.available_models = [this] { return models; };
    e.engine_switch = &engine_switch;
    e.current_model = [this] { return current; };
    e.load_in_background = [this](const std::string& id) { loads.push_back(id); };
    e.events = &events;
    e.refresh_tray = [this] { ++tray_refreshes; };
    e.is_recording = [this] { return recording; };
    e.show_notice = [this](std::string_view code, std::chrono::milliseconds d) {
      notices.push_back(fmt::format("{} {}ms", code, d.count()));
    };
    return e;
  }
  std::string active_key() {
    auto state = vorsaline::engine_switch::engine_state(env());
    return state.active ? state.active->key : "none";
  }
};

}  // namespace transcription_test
