/*
 * Shows which transcription engine is in use, switches it, and opens the native menus for engine
 * and microphone. A switch runs through an environment of callbacks, one of which starts the model
 * load as a background task, so that the command can answer without waiting for it. Because such a
 * task may wait for minutes, it checks the settings again before it loads. The menus are built
 * from current settings and shown at the position the page gives, and their entries carry ids by
 * which a later pick can be recognised.
 */
#include "src/commands/engine.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "src/audio_toolkit/audio/devices.h"
#include "src/base/logging.h"
#include "src/qos.h"
#include "src/tray/tray.h"
#include "src/tray_i18n/tray_i18n.h"

namespace vorsaline::commands {
namespace {

// A take's load of a large model can take a while; the switch's load waits for it rather than
// leave the next take on the model it replaced.
constexpr auto kLoadWait = std::chrono::minutes(5);

using EngineServicesPtr = std::shared_ptr<EngineServices>;

// Built afresh from the environment on each call, then converted to the JSON type that commands
// answer with.
Json state_answer(const EngineServices& s) {
  return to_unordered(engine_switch::serialize_engine_state(engine_switch::engine_state(s.env)));
}

// Runs as a background task with no caller left to answer, so failures are only logged. It first
// obtains the right to load, then decides whether the load is still wanted, and only then loads.
void load_for_switch(managers::TranscriptionManager& transcription, const std::function<settings::AppSettings()>& get_settings,
                     const engine_switch::EngineSwitch& engine_switch, const std::string& model_id) {
  auto loading = transcription.begin_loading(kLoadWait);
  if (!loading) {
    log::error(engine_switch::kTarget, "[engine-switch] could not load {}: {}", model_id, loading.error());
    return;
  }
  // Meanwhile a take may have loaded the model, or a later switch chosen another engine.
  const auto next = engine_switch.effective_settings(get_settings());
  // Three reasons to stop: the model is already loaded, the mode is no longer local, or another
  // model is selected. If the user picks A and then B while the task for A is waiting, the
  // selected model is B when it wakes, so it leaves without loading A. This check must stay after
  // the wait, or it would judge by outdated settings.
  if (transcription.get_current_model() == model_id || next.transcription_mode != settings::TranscriptionMode::local ||
      next.selected_model != model_id)
    return;
  // The thread's priority is raised for the load alone. A failed load is logged and does not
  // return early, so the restore below is reached in both cases.
  qos::QosGuard priority = qos::raise_to_user_initiated(transcription.thread_priority());
  if (auto st = transcription.load_model(*loading, model_id); !st)
    log::error(engine_switch::kTarget, "[engine-switch] could not load {}: {}", model_id, st.error());
  qos::restore(priority, transcription.thread_priority());
}

struct MenuRequest {
  std::string label;
  double x = 0;
  double y = 0;
};

MenuRequest menu_request(const ipc::CommandContext& c) {
  return {c.get<std::string>("label"), c.get<double>("x"), c.get<double>("y")};
}

Result<Json> open_engine_menu(const EngineServicesPtr& s, const MenuRequest& at) {
  // Without a desktop shell there is no window to attach a menu to, so the error is the one for an
  // unknown window.
  if (!s->shell) return fail(fmt::format("No window {}", at.label));
  const auto strings = tray_i18n::tray_strings(s->env.get_settings().app_language);
  auto menu = tray::engine_menu(tray::engine_menu_items(engine_switch::current_options(s->env), strings));
  if (auto st = engine_switch::popup_menu_at(*s->shell, at.label, std::move(menu), at.x, at.y); !st) return fail(st.error());
  return Json(nullptr);
}

Result<Json> open_microphone_menu(const EngineServicesPtr& s, const MenuRequest& at) {
  if (!s->shell) return fail(fmt::format("No window {}", at.label));
  // The devices are listed on every opening, so one plugged in since the last time appears. Any
  // failure up to here returns before a menu is shown.
  auto host = s->audio_host();
  if (!host) return fail(host.error());
  auto devices = audio_toolkit::audio::list_input_devices(**host);
  if (!devices) return fail(devices.error());
  std::vector<std::string> names;
  for (const auto& d : *devices) names.push_back(d.name);
  auto menu = microphone_menu(names, s->env.get_settings(), s->env.is_recording());
  if (auto st = engine_switch::popup_menu_at(*s->shell, at.label, std::move(menu), at.x, at.y); !st) return fail(st.error());
  return Json(nullptr);
}

}  // namespace

// The callbacks share ownership of the transcription manager, but the engine switch, the events
// and the scheduler are held by address or reference and must outlive the environment and each
// task it has spawned.
engine_switch::SwitchEnv switch_env(std::shared_ptr<managers::TranscriptionManager> transcription,
                                    std::function<settings::AppSettings()> get_settings,
                                    engine_switch::EngineSwitch& engine_switch, ipc::EventSink& events,
                                    Scheduler& scheduler) {
  engine_switch::SwitchEnv env;
  env.get_settings = get_settings;
  env.available_models = [transcription] { return transcription->model_manager()->get_available_models(); };
  env.engine_switch = &engine_switch;
  env.current_model = [transcription] { return transcription->get_current_model(); };
  env.load_in_background = [transcription, get_settings, &engine_switch, &scheduler](const std::string& model_id) {
    // The id is captured by copy, because the parameter is a reference that may be gone by the
    // time the task runs.
    scheduler.spawn([transcription, get_settings, &engine_switch, model_id] {
      load_for_switch(*transcription, get_settings, engine_switch, model_id);
    });
  };
  env.events = &events;
  return env;
}

// The id of a device entry is "mic_pick:" and the device's name, so "USB Mic" gives "mic_pick:USB
// Mic"; whatever handles a pick must cut off the same prefix.
platform::Menu microphone_menu(const std::vector<std::string>& device_names, const settings::AppSettings& s,
                               bool recording) {
  const auto strings = tray_i18n::tray_strings(s.app_language);
  std::vector<tray::EngineMenuEntry> entries;
  // Ticked when no microphone is selected. A selected device that is not in the list leaves every
  // entry unticked, which shows that the choice is currently not available.
  entries.emplace_back(tray::CheckItem{"mic_pick:default", strings.system_default_microphone, !s.selected_microphone});
  for (const auto& name : device_names)
    entries.emplace_back(tray::CheckItem{"mic_pick:" + name, name, s.selected_microphone == name});
  entries.emplace_back(tray::Separator{});
  // Shown during a recording only, to explain that a pick does not affect the take in progress.
  if (recording) entries.emplace_back(tray::Note{strings.microphone_next_take});
  entries.emplace_back(tray::Action{"mic_settings", strings.sound_settings});
  return tray::engine_menu(entries);
}

void reopen_microphone_when_idle(const EngineServices& services) {
  auto manager = services.recording_manager ? services.recording_manager() : nullptr;
  // Without a manager or a scheduler there is nothing to reopen or nowhere to wait, and the call
  // quietly does nothing.
  if (!manager || !services.scheduler) return;
  engine_switch::wait_and_reopen_microphone(std::move(manager), *services.scheduler);
}

Status register_engine_commands(ipc::Dispatcher& dispatcher, EngineServicesPtr services) {
  // The services are put into the dispatcher's state before the next line moves from `services`;
  // in the opposite order a null pointer would be stored.
  dispatcher.state().manage(engine_services_state, services);
  const EngineServicesPtr s = std::move(services);
  if (auto st = dispatcher.register_body("get_engine_state", {}, "EngineState",
                                         [s](const ipc::CommandContext&) -> Result<Json> { return state_answer(*s); });
      !st)
    return st;
  if (auto st = dispatcher.register_body("switch_engine", {"string"}, "EngineState",
                                         [s](const ipc::CommandContext& c) -> Result<Json> {
                                           const auto key = c.get<std::string>("key");
                                           // An unknown key is refused before anything is
                                           // switched, and the message repeats it.
                                           auto engine = engine_switch::parse_engine_key(key);
                                           if (!engine) return fail(fmt::format("No engine is called {}", key));
                                           engine_switch::apply_switch(s->env, *engine);
                                           // The state is read after the switch, so the page can
                                           // redraw from this answer without asking again.
                                           return state_answer(*s);
                                         });
      !st)
    return st;
  if (auto st = dispatcher.register_body(
          "open_engine_menu", {"string", "f64", "f64"}, "null",
          [s](const ipc::CommandContext& c) -> Result<Json> { return open_engine_menu(s, menu_request(c)); });
      !st)
    return st;
  return dispatcher.register_body(
      "open_microphone_menu", {"string", "f64", "f64"}, "null",
      [s](const ipc::CommandContext& c) -> Result<Json> { return open_microphone_menu(s, menu_request(c)); });
}

}  // namespace vorsaline::commands
