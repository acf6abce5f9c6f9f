/*
 * Connects the tray and the menu bar to the application's services. Towards the menus,
 * wanted_tray_content gathers the current state for the tray, and events trigger a refresh or a
 * new menu bar. In the other direction, handle_native_menu_click turns a clicked id into actions
 * on the app. start_tray stores the tray in the app's state, where the other functions look it up
 * and do nothing if it is absent. History reads and model unloading run on spawned tasks, while
 * clipboard and menu bar updates from events are posted to the main thread.
 */
#include "src/app/native_menus.h"

#include <atomic>

#include "src/app/core_commands.h"
#include "src/app/log_target.h"
#include "src/app/main_window.h"
#include "src/app/run.h"
#include "src/app_menu/app_menu.h"
#include "src/base/logging.h"
#include "src/commands/engine.h"
#include "src/managers/history.h"
#include "src/managers/transcription.h"
#include "src/settings/runtime_state.h"
#include "src/settings/settings_store.h"
#include "src/tray/tray.h"

namespace vorsaline::app {
namespace {

constexpr std::string_view kTrayTarget = "keffa_app_lib::tray";

// The panel's appearance, read on the main thread and kept for the requests of every thread.
std::atomic<bool>& panel_light() {
  static std::atomic<bool> light{false};
  return light;
}

// The appearance test: the main window exists and is drawn light. Main thread.
bool menu_bar_is_light(platform::Shell& shell) {
  if (!shell.has_window(main_window_label)) return false;
  auto dark = shell.is_dark(main_window_label);
  // Only a definite "not dark" answer counts as light; a failed query gives false, like a missing
  // window.
  return dark && !*dark;
}

std::shared_ptr<tray::Tray> the_tray(App& app) { return app.state().get<tray::Tray>(std::string(tray_state_name)); }

std::shared_ptr<commands::EngineServices> engines(App& app) {
  return app.state().get<commands::EngineServices>(commands::engine_services_state);
}

runtime_state::RuntimeActivity runtime_activity(tray::TrayActivity a) {
  switch (a) {
    case tray::TrayActivity::recording: return runtime_state::RuntimeActivity::recording;
    case tray::TrayActivity::transcribing: return runtime_state::RuntimeActivity::transcribing;
    case tray::TrayActivity::idle: break;
  }
  return runtime_state::RuntimeActivity::idle;
}

// Reads everything afresh on each call. A service that is not registered leaves its fields at
// their defaults, so this also works early in start-up.
tray::TrayContent wanted_tray_content(App& app, tray::TrayActivity activity) {
  auto settings = settings::get_settings();
  tray::TrayContent c;
  c.menu.language = settings.app_language;
  c.menu.busy = activity != tray::TrayActivity::idle;
  c.menu.shortcuts_blocked = shortcuts_blocked(app.dispatcher());
  // A model that is still loading already counts as loaded here.
  if (auto manager = app.state().get<managers::TranscriptionManager>("transcriptionManager"))
    c.menu.model_loaded = manager->is_model_loaded() || manager->is_loading();
  if (auto e = engines(app)) c.menu.options = engine_switch::current_options(e->env);
  // The lock that is_update_checks_locked answers; with it the item is left out altogether.
  c.menu.update_checks_locked = updater_disabled_by_env();
  // Needs shortcuts_blocked from above, since the icon depends on the activity, the blocked state
  // and the panel's appearance together.
  c.icon = tray::icon_path(activity, c.menu.shortcuts_blocked, panel_light().load());
  return c;
}

Result<tray::TrayImage> resolve_icon(std::string_view path) {
  auto file = resolve_resource_path(std::string(path));
  if (!file) return fail(file.error());
  return tray::load_icon(file->string());
}

// Takes two hops: the history is read on a spawned task, then the text is posted to the main
// thread for the clipboard write. The text is moved into the job because the callback's parameter
// is gone by the time the job runs.
void copy_last_transcript(App& app) {
  app.spawn([&app] {
    auto history = app.state().get<HistoryManager>("historyManager");
    if (!history) {
      log::error(kTrayTarget, "Failed to fetch last completed transcription entry: {}", "the history is not running");
      return;
    }
    tray::copy_last_transcript(*history, [&app](std::string text) {
      auto posted = app.post_to_main_thread([&app, text = std::move(text)] {
        if (auto st = write_clipboard_text(app.dispatcher(), text); !st)
          log::error(kTrayTarget, "Failed to copy last transcript to clipboard: {}", st.error());
        else
          log::info(kTrayTarget, "Copied last transcript to clipboard via tray.");
      });
      if (!posted) log::error(kTrayTarget, "Failed to copy last transcript to clipboard: {}", posted.error());
    });
  });
}

void unload_model(App& app) {
  // The unload waits for a run that holds the engine; the main thread must not.
  app.spawn([&app] {
    auto manager = app.state().get<managers::TranscriptionManager>("transcriptionManager");
    if (!manager) {
      log::warn(kTarget, "No model is currently loaded.");
      return;
    }
    tray::unload_model_via_tray(*manager);
  });
}

// The failure text is the start of the warning, which tells the first build from a later rebuild.
// An error goes no further than the log.
void rebuild_menu_bar(App& app, const std::vector<app_menu::SectionItem>& sections, const app_menu::MenuStrings& strings,
                      std::string_view failure) {
  auto menu = app_menu::app_menu_model(sections, strings, updater_disabled_by_env());
  if (auto st = app.shell().set_menu_bar(main_window_label, menu); !st) log::warn(kTarget, "{}: {}", failure, st.error());
}

}  // namespace

// Answers whether a tray host is present, not whether the icon is shown: an icon hidden by the
// settings or by no_tray still gives true with a host. A failed creation gives false.
bool start_tray(App& app, const settings::AppSettings& settings) {
  // Must come first, because the starting icon and wanted_tray_content both choose their image by
  // this flag.
  panel_light() = menu_bar_is_light(app.shell());
  tray::Tray::Deps deps;
  deps.wanted_content = [&app](tray::TrayActivity a) { return wanted_tray_content(app, a); };
  deps.load_icon = resolve_icon;
  deps.post = [&app](std::function<void()> job) { return app.post_to_main_thread(std::move(job)); };
  deps.publish = [](tray::TrayActivity a) { runtime_state::publish(runtime_activity(a)); };
  deps.updater_disabled = updater_disabled_by_env();
  auto tray = std::make_shared<tray::Tray>(std::move(deps));
  // Registered before the icon exists, so the_tray finds the object even if creating the icon
  // fails below.
  app.state().manage(std::string(tray_state_name), tray);

  const auto idle = tray::icon_path(tray::TrayActivity::idle, false, panel_light().load());
  auto icon_file = resolve_resource_path(std::string(idle));
  // If the resource cannot be resolved, the unresolved path is passed on, so a missing file alone
  // does not stop the creation here.
  auto icon = app.shell().create_tray(icon_file ? icon_file->string() : std::string(idle), tray::version_line());
  if (!icon) {
    log::error(kTrayTarget, "Failed to create the tray icon: {}", icon.error());
    return false;
  }
  // Asked now because the next line moves the icon into the tray.
  const bool host = (*icon)->host_present();
  tray->attach_icon(std::move(*icon));
  tray->refresh_tray();
  if (!settings.show_tray_icon || app.args().no_tray) tray->set_tray_visibility(false);
  if (!host) log::warn(kTrayTarget, "No StatusNotifier host shows tray icons on this desktop; the tray icon is not visible");
  return host;
}

void recreate_tray_on_relaunch(App& app) {
  // The settings are read again here, so a change made since start-up counts. The tray itself is
  // looked up only when the posted job runs.
  if (app.args().no_tray || !settings::get_settings().show_tray_icon) return;
  (void)app.post_to_main_thread([&app] {
    if (auto tray = the_tray(app)) tray->recreate_tray_on_relaunch();
  });
}

void start_app_menu(App& app) {
  // Builds a bar without sections, which stands until the first readable "app-menu-sections"
  // event.
  rebuild_menu_bar(app, {}, app_menu::default_menu_strings(), "could not build the menu bar");
  app.listen("app-menu-sections", [&app](const Json& payload) {
    auto parsed = app_menu::parse_menu_payload(payload.dump());
    // An unreadable payload leaves the present menu bar in place.
    if (!parsed) {
      log::warn(kTarget, "menu payload was not readable: {}", parsed.error());
      return;
    }
    (void)app.post_to_main_thread([&app, parsed = std::move(*parsed)] {
      rebuild_menu_bar(app, parsed.sections, parsed.strings, "could not rebuild the menu bar");
    });
  });
  // The tray's model line and unload item follow the model; its submenu follows the engines.
  for (const char* event : {"model-state-changed", "engine-changed"})
    app.listen(event, [&app](const Json&) {
      // Looked up at each event, so one that arrives without a registered tray is ignored.
      if (auto tray = the_tray(app)) tray->refresh_tray();
    });
}

// Passes each id to the tray's handler and then to the menu bar's, with no sorting here. An id
// that both recognise would therefore act twice, so the two sets of ids need to stay distinct.
void handle_native_menu_click(App& app, std::string_view id) {
  // Read once so that both action tables agree on it for this click.
  const bool updater_disabled = updater_disabled_by_env();
  tray::TrayActions t;
  t.exit = [&app](int code) { app.shell().request_exit(code); };
  t.cancel = [&app] { cancel_current_operation(app.dispatcher()); };
  t.show_main_window = [&app] { show_main_window(app); };
  t.emit_check_for_updates = [&app] { app.events().emit("check-for-updates", Json(nullptr)); };
  // Goes through the spawning helper, so a click does not hold up this thread while the engine is
  // busy.
  t.unload_model = [&app] { unload_model(app); };
  t.copy_last_transcript = [&app] { copy_last_transcript(app); };
  t.updater_disabled = updater_disabled;
  tray::handle_tray_menu_event(t, id);

  app_menu::MenuActions m;
  m.show_main_window = t.show_main_window;
  m.emit = [&app](std::string_view event, const Json& payload) { app.events().emit(event, payload); };
  m.updater_disabled = updater_disabled;
  // An empty device is stored as it is and clears the selected microphone.
  m.save_microphone = [](std::optional<std::string> device) {
    return settings::process_settings().update([&](settings::AppSettings& s) { s.selected_microphone = device; });
  };
  // Without engine services these two actions stay unset. Each lambda holds its own shared
  // pointer, which keeps the services alive as long as the action exists.
  if (auto e = engines(app)) {
    m.reopen_microphone_when_idle = [e] { commands::reopen_microphone_when_idle(*e); };
    m.apply_switch = [e](const engine_switch::Engine& engine) { engine_switch::apply_switch(e->env, engine); };
  }
  app_menu::handle_menu_event(m, id);
}

void follow_theme_in_tray(App& app) {
  // Stored before the refresh, so that content gathered from then on picks the icon for the new
  // appearance.
  panel_light() = menu_bar_is_light(app.shell());
  if (auto tray = the_tray(app)) tray->refresh_tray();
}

}  // namespace vorsaline::app
