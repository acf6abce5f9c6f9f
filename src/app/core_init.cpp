/*
 * Registers the command groups and managers on the App's one dispatcher, in order, and fills
 * CoreServices along the way. A step that answers a failed Status ends the start there, and what
 * earlier steps set up stays in place; shortcuts that cannot start are only logged. One copy of
 * the settings, read near the top, feeds the microphone, tray and autostart steps. The overlay is
 * wired late through a bundle of pointers and callbacks that borrow from the App and the context,
 * so both must outlive it.
 */
#include "src/app/core_init.h"

#include <fmt/format.h>

#include "src/app/main_window.h"
#include "src/app/native_menus.h"
#include "src/autostart.h"
#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/commands/record_types.h"
#include "src/dictation_journal.h"
#include "src/focused_text.h"
#include "src/managers/transcription/devices.h"
#include "src/settings/portable.h"
#include "src/settings/runtime_state.h"
#include "src/settings/settings_store.h"
#include "src/signal_handle.h"
#include "src/tray/tray.h"

namespace vorsaline::app {
namespace {

overlay::OverlayHost overlay_host(App& app, AppContext& context) {
  const platform::PlatformServices& platform = context.platform();
  overlay::OverlayHost host;
  host.shell = &app.shell();
  host.events = &app.events();
  host.scheduler = &context.scheduler();
  // A callback rather than a copy, so a call reads the settings as they are then, not as they were
  // when the overlay was connected.
  host.settings = [] { return settings::get_settings(); };
  host.placement.displays = platform.displays.get();
  host.placement.pointer = platform.pointer.get();
  host.placement.screen_edges_only = platform.screen_edges_only;
  // Without both services the callback stays unset, as do paste_target and focus below.
  if (platform.frontmost_app && platform.accessibility) {
    host.placement.facts = [front = platform.frontmost_app, accessibility = platform.accessibility] {
      return overlay::read_focused_element_facts(*front, *accessibility);
    };
  }
  host.page_of = [&app](std::string_view label) {
    return app.front_end().page_of(label).value_or("/src/overlay/index.html");
  };
  host.accessibility = platform.accessibility.get();
  if (platform.frontmost_app && platform.accessibility) {
    // The probes are built on the objects behind the two service pointers, so the closure carries
    // those pointers along with the probes it calls.
    auto probes = std::make_shared<focused_text::Probes>(*platform.frontmost_app, *platform.accessibility,
                                                         platform.keyboard_grab.get(), context.clock());
    host.paste_target = [probes, front = platform.frontmost_app, accessibility = platform.accessibility] {
      return probes->focus_facts();
    };
    host.focus = [front = platform.frontmost_app, accessibility = platform.accessibility] {
      return overlay::look_at_focus(*front, *accessibility);
    };
  }
  // Set even without the service. None can mean no service, no process in front, or a process
  // without a bundle id.
  host.frontmost_class = [front = platform.frontmost_app]() -> std::optional<std::string> {
    if (!front) return std::nullopt;
    auto process = front->frontmost_process();
    return process ? process->bundle_id : std::nullopt;
  };
  return host;
}

}  // namespace

Status initialize_core(App& app, CoreServices& core) {
  ipc::Dispatcher& dispatcher = app.dispatcher();
  ipc::EventSink& events = app.events();

  commands::add_record_types();
  if (auto st = start_model_commands(dispatcher, events); !st) return st;

  auto data_dir = portable::app_data_dir();
  if (!data_dir) return fail(fmt::format("Failed to resolve the app data directory: {}", data_dir.error()));
  // This folder comes first because the journal folder lies inside it, and the history commands
  // are started on it further down.
  if (auto st = ensure_private_dir(*data_dir); !st)
    return fail(fmt::format("Failed to resolve the app data directory: {}", st.error()));
  if (auto st = ensure_private_dir(*data_dir / dictation_journal::kFolderName); !st)
    return fail(fmt::format("Failed to open the dictation journal: {}", st.error()));
  // The audio commands open the journal on this folder for the recording manager; the last run's
  // takes are finished as the last step below.

  auto settings = settings::get_settings();
  auto recording = start_audio_commands(dispatcher, events, *core.context, settings.always_on_microphone);
  if (!recording) return fail(fmt::format("Failed to initialize recording manager: {}", recording.error()));
  core.recording_manager = std::move(*recording);
  DictationShell dictation_shell;
  // The answer tells only whether the job was queued, not that it has run.
  dictation_shell.post = [&app](std::function<void()> job) { return app.post_to_main_thread(std::move(job)).has_value(); };
  dictation_shell.show_main_window = [&app] { show_main_window(app); };
  // The tray is looked up at the call because it starts later than this shell is handed over; with
  // no tray registered the state change is dropped.
  dictation_shell.set_tray_state = [&app](int activity) {
    if (auto tray = app.state().get<tray::Tray>(std::string(tray_state_name)))
      tray->set_tray_state(static_cast<tray::TrayActivity>(activity));
  };
  if (auto st = set_dictation_shell(dispatcher, std::move(dictation_shell)); !st) return st;
  if (auto st = start_transcription_manager(dispatcher, events, *core.context); !st) return st;
  // The settings window's accelerator choices find the engine's GPUs listed already.
  core.context->scheduler().spawn(managers::warm_accelerator_options);

  if (auto st = start_history_commands(dispatcher, events, *data_dir); !st) return st;
  if (auto st = start_other_commands(dispatcher, events, *core.context, &app.shell()); !st) return st;
  // Must be set before the signal watchers are built below, since they take a copy of this hook.
  core.exit.note_quit_during_dictation = quit_during_dictation_note(dispatcher);
  // No permission guards the keys on this desktop, so they listen from the start.
  if (auto st = start_shortcuts(dispatcher); !st) log::error("keffa_app_lib::shortcut", "The dictation keys could not start: {}", st.error());
  if (auto st = start_media_queue(dispatcher, events, *core.context); !st) return st;
  if (auto st = start_watched_folders_scanner(dispatcher, *core.context); !st) return st;

  runtime_state::publish(runtime_state::RuntimeActivity::idle);
  core.tray_shown = start_tray(app, settings);

  signal_handle::Quit quit;
  quit.note_quit_during_dictation = core.exit.note_quit_during_dictation;
  // The closure holds a reference to the shell, and the watchers kept in core may call it for as
  // long as they run.
  quit.request_exit = [&shell = app.shell()](int code) { shell.request_exit(code); };
  auto signals = signal_handle::start_signal_watchers(app.state(), std::move(quit), core.context->scheduler());
  if (!signals) return fail(signals.error());
  core.signals = std::move(*signals);

  autostart::apply_autostart(settings.autostart_enabled);

  overlay::Overlay& overlay = core.context->core_state().overlay;
  // create_overlay_panels takes no arguments, so the host that carries the shell, pages and
  // placement has to be connected before it.
  overlay.connect(overlay_host(app, *core.context));
  overlay.create_overlay_panels();
  finish_interrupted_dictations(dispatcher, core.context->scheduler());
  return {};
}

}  // namespace vorsaline::app
