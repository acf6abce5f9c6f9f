#pragma once
// The window events and the run events of the desktop program: the main window's size kept for
// the next launch, closing a window hides it, the theme change, and the exit handling.
#include <functional>

#include "src/app/shell_app.h"

namespace vorsaline::app {

// Where a dictation in progress is noted at quit and the model unloaded at exit; empty until the
// dictation journal and the transcription manager take part.
struct ExitHooks {
  std::function<void()> note_quit_during_dictation;
  std::function<void()> unload_model;
};

// On the main thread. The main window's accepted sizes are saved on the blocking pool.
void handle_window_event(App& app, std::string_view label, const platform::WindowEvent& event);

// The exit was asked for: a dictation in progress is noted. The exit goes on.
void handle_exit_requested(const ExitHooks& hooks);
// The event loop has ended: the note again (it acts once), runtime-state.json removed, the model
// unloaded.
void handle_exit(const ExitHooks& hooks);

}  // namespace vorsaline::app
