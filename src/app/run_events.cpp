/*
 * Maps what the shell reports about windows and the end of the program to actions on the
 * application. Resizes and file drags count for the main window only, while close requests and
 * theme changes are handled whichever window sent them. The exit functions work through the hooks
 * alone, and each hook is tested first because an empty std::function throws when called.
 */
#include "src/app/run_events.h"

#include "src/app/log_target.h"
#include "src/app/main_window.h"
#include "src/app/native_menus.h"
#include "src/base/logging.h"
#include "src/base/runtime.h"
#include "src/main_window_size.h"
#include "src/settings/portable.h"
#include "src/settings/runtime_state.h"

namespace vorsaline::app {
namespace {

// A query that fails counts as no, so an unknown window state does not keep a size from being
// saved.
bool yes(const Result<bool>& answer) { return answer.value_or(false); }

void handle_resize(App& app, const platform::WindowEvent& event) {
  platform::Shell& shell = app.shell();
  // These sizes come from the window's state, not from the user's choice of a normal size, so they
  // are not kept.
  if (yes(shell.is_maximized(main_window_label)) || yes(shell.is_fullscreen(main_window_label)) ||
      yes(shell.is_minimized(main_window_label)))
    return;
  double scale = shell.scale_factor(main_window_label).value_or(1.0);
  // Written as a negation so that NaN is caught along with zero and negative scales. At scale 2 an
  // event of 1600 by 1200 becomes 800 by 600.
  if (!(scale > 0)) scale = 1.0;
  main_window_size::WindowSize logical{event.width / scale, event.height / scale};
  auto generation = app.window_size().accept_resize(logical);
  if (!generation) return;
  // The task holds a reference into the application, which must therefore outlive it; the size and
  // its generation are copied.
  app.spawn([&kept = app.window_size(), gen = *generation, logical] {
    main_window_size::save_main_window_size(kept, gen, logical, [] { return portable::app_data_dir(); });
  });
}

// A drag of files over the main window, told to its page as "over", "leave" or "drop" with the
// dropped paths.
void tell_page_of_drag(App& app, std::string_view type, const std::vector<std::string>& paths) {
  app.events().emit_to(main_window_label, "drag-drop", Json{{"type", type}, {"paths", paths}});
}

}  // namespace

void handle_window_event(App& app, std::string_view label, const platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEvent::Kind::resized:
      if (label == main_window_label) handle_resize(app, event);
      return;
    case platform::WindowEvent::Kind::close_requested:
      // Closing never quits: the window only hides.
      (void)app.shell().hide(label);
      return;
    case platform::WindowEvent::Kind::theme_changed:
      log::info(kTarget, "Theme changed to: {}", event.dark ? "Dark" : "Light");
      follow_theme_in_tray(app);
      return;
    case platform::WindowEvent::Kind::drag_over:
      if (label == main_window_label) tell_page_of_drag(app, "over", {});
      return;
    case platform::WindowEvent::Kind::drag_left:
      if (label == main_window_label) tell_page_of_drag(app, "leave", {});
      return;
    case platform::WindowEvent::Kind::dropped:
      if (label == main_window_label) tell_page_of_drag(app, "drop", event.paths);
      return;
  }
}

void handle_exit_requested(const ExitHooks& hooks) {
  if (hooks.note_quit_during_dictation) hooks.note_quit_during_dictation();
}

void handle_exit(const ExitHooks& hooks) {
  if (hooks.note_quit_during_dictation) hooks.note_quit_during_dictation();
  runtime_state::remove_at_exit();
  if (hooks.unload_model) hooks.unload_model();
}

}  // namespace vorsaline::app
