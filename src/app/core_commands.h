#pragma once
// Start-up of the core's command bodies: each step makes what a landed subsystem needs and registers
// its bodies with the dispatcher. The desktop's core initialisation takes the steps in its own order
// between its other work; the invoke tool takes them all at once.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/app/app_context.h"
#include "src/base/result.h"
#include "src/ipc/dispatcher.h"
#include "src/ipc/event_sink.h"

namespace vorsaline::managers {
class AudioRecordingManager;
}

namespace vorsaline::app {

using ipc::Dispatcher;
using ipc::EventSink;
using ipc::ManagedState;

// A file of the program's resource folder: "resources/..." in the executable's folder, its parent
// (the build tree) or <prefix>/share/vorsaline (an installation).
Result<std::filesystem::path> resolve_resource_path(const std::string& relative);

// The steps, in the order start-up takes them; each makes its manager and registers the
// commands that use it.
// The model manager (its commands come with the transcription manager's); its error reads
// "Failed to initialize model manager: ...".
Status start_model_commands(Dispatcher& dispatcher, EventSink& events);
// The recording manager and the audio commands. The sound server is reached and the manager made
// at the first use, or at once when open_now is set (the always-on microphone).
using RecordingManagerAccess = std::function<Result<std::shared_ptr<managers::AudioRecordingManager>>()>;
Result<RecordingManagerAccess> start_audio_commands(Dispatcher& dispatcher, EventSink& events,
                                                    AppContext& context, bool open_now);
// The engine backends, the accelerator preference and the transcription manager, over the model
// manager and the recording manager's "is recording"; then the model and transcription commands,
// which use both managers.
Status start_transcription_manager(Dispatcher& dispatcher, EventSink& events, AppContext& context);
// The history manager in the data folder; its error reads "Failed to initialize history manager: ...".
Status start_history_commands(Dispatcher& dispatcher, EventSink& events, const std::filesystem::path& data_dir);
// The media queue's name in the managed state.
inline constexpr std::string_view media_queue_state_name = "MediaQueue";
// The media queue, empty, over the media job and the transcription manager, with its commands and
// the watched folders' setter.
Status start_media_queue(Dispatcher& dispatcher, EventSink& events, AppContext& context);
// The watched folders' passes on the core's scheduler, over the media queue and the stored list.
Status start_watched_folders_scanner(Dispatcher& dispatcher, AppContext& context);
// Replacements, language-model providers, the recovery of interrupted dictations, shortcuts and the
// setters; the theme setter draws the desktop's windows when there is a shell.
Status start_other_commands(Dispatcher& dispatcher, EventSink& events, AppContext& context,
                            platform::Shell* shell = nullptr);

// The dictation keys: the chosen keyboard implementation registers every binding. The desktop
// program does this at start-up; the page's later `initialize_shortcuts` then finds them running.
Status start_shortcuts(Dispatcher& dispatcher);

// The desktop's main thread and main window for the dictation flow; without them its main-thread
// jobs run on a thread of the core's own.
// The tray's name in the managed state.
inline constexpr std::string_view tray_state_name = "Tray";

struct DictationShell {
  std::function<bool(std::function<void()>)> post;
  std::function<void()> show_main_window;
  // The tray's activity, numbered idle 0, recording 1, transcribing 2.
  std::function<void(int activity)> set_tray_state;
};
Status set_dictation_shell(Dispatcher& dispatcher, DictationShell shell);
// Starts watching for secret focus once a second (password fields); its changes refresh the tray.
Status start_secure_input_monitor(Dispatcher& dispatcher);

// Start-up: the dictations the last run left behind in its last 15 minutes are finished 1.5 s
// later on the scheduler, their words copied together.
void finish_interrupted_dictations(Dispatcher& dispatcher, Scheduler& scheduler);
// The exit request's and the termination signals' note of a quit while a take records; it never
// opens the sound server for it.
std::function<void()> quit_during_dictation_note(Dispatcher& dispatcher);
// Puts the text on the clipboard the pastes use.
Status write_clipboard_text(Dispatcher& dispatcher, std::string_view text);
// Cancels the take or transcription in progress, as the cancel key does.
void cancel_current_operation(Dispatcher& dispatcher);
// Whether Secure Input blocks the dictation shortcuts now; false before the shortcuts run.
bool shortcuts_blocked(Dispatcher& dispatcher);

// The commands of the table that have a body in this build, in table order.
std::vector<std::string> commands_with_body(const Dispatcher& dispatcher);

// Every step in order, the data folder resolved and made private on the way.
Status start_core_commands(Dispatcher& dispatcher, EventSink& events, AppContext& context);

}  // namespace vorsaline::app
