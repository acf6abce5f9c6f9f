#pragma once
// What a dictation take needs of the application around it: the managers it drives, the shell
// (main thread, tray, overlay, events), feedback sounds, the cancel key and the focused
// application. The desktop and the headless core fill it with the real parts; tests with fakes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/actions/interruption.h"
#include "src/audio_feedback.h"
#include "src/base/clock.h"
#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/base/slot.h"
#include "src/dictation_wrap.h"
#include "src/focused_text.h"
#include "src/keyboard_language.h"
#include "src/paste_rescue.h"
#include "src/paste_tx/mod.h"
#include "src/settings/app_settings.h"
#include "src/settings/hud_settings.h"
#include "src/shortcut/handler.h"
#include "src/transcription_coordinator.h"

namespace vorsaline {
class HistoryManager;
class Scheduler;
}

namespace vorsaline::managers {
class AudioRecordingManager;
class TranscriptionManager;
}  // namespace vorsaline::managers
namespace vorsaline::dictation_journal {
class Journal;
}

namespace vorsaline::models {
class ModelManager;
}

namespace vorsaline::clipboard {
class KeyInjectorState;
}

namespace vorsaline::actions {

// The tray icon's states, numbered as the tray reads them.
enum class TrayState { idle = 0, recording = 1, transcribing = 2 };

struct LastPaste;

class DictationHost {
 public:
  virtual ~DictationHost() = default;

  // The clock of every monotonic time a take carries (post times, paste ages).
  virtual const Clock& clock() = 0;

  // The stored settings, and the same with the temporary engine switch applied.
  virtual settings::AppSettings settings() = 0;
  virtual settings::AppSettings effective_settings() = 0;

  // The managed state; null when a part is not running.
  virtual std::shared_ptr<managers::AudioRecordingManager> recording_manager() = 0;
  virtual std::shared_ptr<managers::TranscriptionManager> transcription_manager() = 0;
  virtual std::shared_ptr<HistoryManager> history_manager() = 0;
  virtual std::shared_ptr<dictation_journal::Journal> journal() = 0;
  virtual std::shared_ptr<models::ModelManager> model_manager() = 0;
  // Tells the coordinator, when one runs, that the take's pipeline drained.
  virtual void notify_pipeline_drained() = 0;

  // Queues a job on the main thread without waiting; false when it could not be queued.
  virtual bool post_to_main_thread(std::function<void()> job) = 0;
  // Runs a task on the async runtime (or the blocking pool) without waiting for it.
  virtual void spawn(std::function<void()> task) = 0;
  // Timed work of a take (the microphone watch), on the same clock as the interruption state.
  virtual Scheduler& timers() = 0;
  // An edge for the coordinator as if a key had made it; without a coordinator it is dropped with
  // the warning "TranscriptionCoordinator not initialized".
  virtual void send_coordinator_input(shortcut::ShortcutInput input) = 0;

  // The overlay flag set at start-up: overlay emitters run only when it is on.
  virtual bool overlay_enabled() = 0;
  virtual void set_tray_state(TrayState state) = 0;
  // Main thread: shows the overlay in "recording", "streaming", "transcribing" or "processing".
  virtual void show_overlay_in_state(std::string_view state) = 0;
  // Hides the recording overlay (from any thread).
  virtual void hide_overlay() = 0;
  // Shows a notice on the overlay from any thread; false when the overlay cannot show notices.
  virtual bool show_notice(std::string_view code, std::optional<std::string> text,
                           std::chrono::milliseconds duration) = 0;
  // An event with a JSON payload to every window.
  virtual void emit_event(std::string_view event, const Json& payload) = 0;
  // Main thread: `recording-ready` to the overlay windows.
  virtual void emit_recording_ready() = 0;

  // Main thread: the language of the current keyboard layout.
  virtual std::optional<std::string> read_keyboard_language() = 0;
  // Main thread: the languages of every configured keyboard layout, each once; empty without a
  // display.
  virtual std::vector<std::string> enabled_keyboard_languages() = 0;

  // The start, stop and interrupted sounds.
  virtual audio_feedback::FeedbackContext feedback() = 0;

  // Keys: the count of dictation triggers that became ordinary chords, the cancel chord of a
  // take, the cancel binding's long-take guard and the secure-input state around a take.
  virtual std::uint64_t chord_counter() = 0;
  virtual void register_cancel_shortcut(settings::KeyboardImplementation implementation) = 0;
  virtual shortcut::CancelGuard& cancel_guard() = 0;
  // Sets the take-active flag; reconciles the shortcuts' fallback when the focus is secret.
  virtual void secure_input_take_started() = 0;
  // Clears the take-active flag, reconciles when needed and removes the take's cancel chord.
  virtual void secure_input_reset_after_take() = 0;

  // The focused application and field.
  virtual std::optional<focused_text::FrontmostApp> frontmost_app() = 0;
  virtual std::optional<focused_text::FrontmostProcess> frontmost_process() = 0;
  virtual focused_text::PasteTarget focus_facts() = 0;
  // Asks for the application of this process to come to the front; false when it cannot be asked.
  virtual bool activate_app(pid_t pid) = 0;
  // Whether the focus is secret (a password field, or another client grabbing the keyboard).
  virtual bool secure_input_enabled() = 0;
  // The text before the caret for a language model (see focused_text::Probes); nothing unless
  // read, nothing while the focus is secret.
  virtual std::optional<std::string> field_context_for_prompt(bool read) = 0;
  // The focused field's selection (see focused_text::Probes).
  virtual focused_text::SelectedText selected_text() = 0;
  // Whether the focused window belongs to a terminal emulator.
  virtual bool focus_is_terminal() = 0;
  // Selects the previous insertion right before the caret (see focused_text::Probes).
  virtual focused_text::InsertionSelect select_previous_insertion(std::size_t window,
                                                                  const std::string& previous) = 0;
  virtual bool wait_for_caret_at(long location) = 0;

  // Text delivery: the configured paste (without the auto-submit key unless may_submit), the rescue
  // to the clipboard, the key synthesiser.
  virtual Status paste(const std::string& text, bool may_submit) = 0;
  virtual void rescue_paste(const std::string& text, paste_rescue::RescueReason reason) = 0;
  virtual clipboard::KeyInjectorState& key_injector() = 0;
  // Puts text on the clipboard.
  virtual Status write_clipboard_text(std::string_view text) = 0;
  // Shows, unminimises and focuses the main window.
  virtual void show_main_window() = 0;

  // What the flow remembers from one step of a take to the next and from take to take: the last
  // paste (for the undo key), the pastes' own memory (for "scratch that"), the take's interruption,
  // its keyboard language and key edge times, and the history id of the last kept cancelled take
  // (0 before any); the stamp override of the take in progress, and the application that was in
  // front when the settings were opened from the overlay.
  virtual Slot<LastPaste>& last_paste() = 0;
  virtual paste_tx::PasteMemory& paste_memory() = 0;
  virtual interruption::InterruptionState& interruption_state() = 0;
  virtual keyboard_language::KeyboardLanguage& keyboard_language() = 0;
  virtual transcription_coordinator::SharedPressTimeline& press_timeline() = 0;
  virtual std::atomic<std::int64_t>& last_kept_cancelled_take() = 0;
  virtual dictation_wrap::StampOverride& stamp_override() = 0;
  virtual Slot<hud_settings::RememberedFrontApp>& remembered_front_app() = 0;
};

}  // namespace vorsaline::actions
