#include "src/app/core_init.h"

#include <cmath>

#include <fmt/format.h>

#include "src/app/main_window.h"
#include "src/app/native_menus.h"
#include "src/autostart.h"
#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/commands/record_types.h"
#include "src/dictation_journal.h"
#include "src/settings/portable.h"
#include "src/settings/runtime_state.h"
#include "src/settings/settings_store.h"
#include "src/signal_handle.h"
#include "src/tray/tray.h"

namespace vorsaline::app {
namespace {

constexpr double kCardWidth = 620, kCardHeight = 64;
constexpr double kDetailsWidth = 660, kDetailsHeight = 56;

}  // namespace

platform::WindowOptions overlay_panel_options(const App& app, std::string_view label, std::pair<int, int> position) {
  platform::WindowOptions o;
  o.label = std::string(label);
  bool card = label == overlay_label;
  o.title = card ? "Recording" : "Recording details";
  o.page = app.front_end().page_of(label).value_or("/src/overlay/index.html");
  o.width = card ? kCardWidth : kDetailsWidth;
  o.height = card ? kCardHeight : kDetailsHeight;
  o.position = position;
  o.resizable = false;
  o.visible = false;
  o.panel = true;
  return o;
}

std::pair<int, int> overlay_position(const platform::ScreenSize& screen) {
  double x = std::max(0.0, (screen.width - kCardWidth) / 2);
  double y = std::max(0.0, screen.height - kCardHeight - 96);
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

Status initialize_core(App& app, CoreServices& core) {
  ipc::Dispatcher& dispatcher = app.dispatcher();
  ipc::EventSink& events = app.events();

  commands::add_record_types();
  if (auto st = start_model_commands(dispatcher, events); !st) return st;

  auto data_dir = portable::app_data_dir();
  if (!data_dir) return fail(fmt::format("Failed to resolve the app data directory: {}", data_dir.error()));
  if (auto st = ensure_private_dir(*data_dir); !st)
    return fail(fmt::format("Failed to resolve the app data directory: {}", st.error()));
  if (auto st = ensure_private_dir(*data_dir / dictation_journal::kFolderName); !st)
    return fail(fmt::format("Failed to open the dictation journal: {}", st.error()));
  // The journal's scan of that folder and its report of the last run's takes join here.

  auto settings = settings::get_settings();
  auto recording = start_audio_commands(dispatcher, events, *core.context, settings.always_on_microphone);
  if (!recording) return fail(fmt::format("Failed to initialize recording manager: {}", recording.error()));
  core.recording_manager = std::move(*recording);
  DictationShell dictation_shell;
  dictation_shell.post = [&app](std::function<void()> job) { return app.post_to_main_thread(std::move(job)).has_value(); };
  dictation_shell.show_main_window = [&app] { show_main_window(app); };
  dictation_shell.set_tray_state = [&app](int activity) {
    if (auto tray = app.state().get<tray::Tray>(std::string(tray_state_name)))
      tray->set_tray_state(static_cast<tray::TrayActivity>(activity));
  };
  if (auto st = set_dictation_shell(dispatcher, std::move(dictation_shell)); !st) return st;
  if (auto st = start_transcription_manager(dispatcher, events, *core.context); !st) return st;

  if (auto st = start_history_commands(dispatcher, events, *data_dir); !st) return st;
  if (auto st = start_other_commands(dispatcher, events, *core.context, &app.shell()); !st) return st;
  // No permission guards the keys on this desktop, so they listen from the start.
  if (auto st = start_shortcuts(dispatcher); !st) log::error("keffa_app_lib::shortcut", "The dictation keys could not start: {}", st.error());
  // The media queue and the watched folders join here.

  runtime_state::publish(runtime_state::RuntimeActivity::idle);
  core.tray_shown = start_tray(app, settings);

  signal_handle::Quit quit;
  quit.note_quit_during_dictation = core.exit.note_quit_during_dictation;
  quit.request_exit = [&shell = app.shell()](int code) { shell.request_exit(code); };
  auto signals = signal_handle::start_signal_watchers(app.state(), std::move(quit), core.context->scheduler());
  if (!signals) return fail(signals.error());
  core.signals = std::move(*signals);

  autostart::apply_autostart(settings.autostart_enabled);

  if (auto screen = app.shell().primary_screen()) {
    auto at = overlay_position(*screen);
    if (auto st = app.shell().create_window(overlay_panel_options(app, overlay_label, at)); !st)
      log::error("keffa_app_lib::overlay", "Failed to create recording overlay panel: {}", st.error());
    if (auto st = app.shell().create_window(overlay_panel_options(app, details_label, at)); !st)
      log::error("keffa_app_lib::overlay", "Failed to create recording details panel: {}", st.error());
  }
  // Finishing the dictations interrupted in the last 15 minutes joins here, last.
  return {};
}

}  // namespace vorsaline::app
