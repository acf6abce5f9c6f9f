#pragma once
// The dictation flow's view of this process: the managers in the dispatcher's managed state, the
// shell's main thread (or a thread of our own when no shell runs), the X clipboard and key
// synthesiser for pastes, the focus probes, the shortcuts for the take's cancel chord, the tray's
// activity, the recording overlay.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "keys/listener.h"
#include "platform/accessibility.h"
#include "platform/audio_host.h"
#include "platform/clipboard.h"
#include "platform/frontmost_app.h"
#include "platform/keyboard_grab.h"
#include "platform/keyboard_layout.h"
#include "platform/services.h"
#include "src/actions/dictation_host.h"
#include "src/app/app_context.h"
#include "src/base/scheduler.h"
#include "src/base/runtime.h"
#include "src/clipboard.h"
#include "src/focused_text.h"
#include "src/ipc/dispatcher.h"
#include "src/ipc/event_sink.h"
#include "src/paste_rescue.h"
#include "src/paste_tx/mod.h"
#include "src/paste_tx/watcher.h"
#include "src/transcription_coordinator.h"

namespace vorsaline::shortcut {
class ShortcutApp;
}

namespace vorsaline::secure_input {
class SecureInput;
}

namespace vorsaline::app {

using ipc::Dispatcher;
using ipc::EventSink;
using ipc::ManagedState;

class CoreDictationHost final : public actions::DictationHost,
                                public paste_tx::PasteHost,
                                public paste_tx::WatcherHost,
                                public paste_rescue::RescueHost {
 public:
  struct Parts {
    ManagedState* state = nullptr;
    EventSink* events = nullptr;
    std::function<std::shared_ptr<managers::AudioRecordingManager>()> recording_manager;
    std::function<std::shared_ptr<platform::AudioHost>()> audio_host;
    std::function<transcription_coordinator::TranscriptionCoordinator*()> coordinator;
    platform::PlatformServices platform;
    Scheduler* scheduler = nullptr;
    CoreState* core = nullptr;
  };
  // What the desktop's shell adds: its main thread and its main window.
  struct Shell {
    std::function<bool(std::function<void()>)> post;
    std::function<void()> show_main_window;
    std::function<void(int activity)> set_tray_state;
  };

  explicit CoreDictationHost(Parts parts);
  ~CoreDictationHost() override;

  void set_shell(Shell shell);
  // The shortcut backends and the secure-input watch, once they run; they outlive no take.
  void set_shortcuts(std::weak_ptr<shortcut::ShortcutApp> app, std::weak_ptr<secure_input::SecureInput> secure);
  focused_text::Probes& probes() override { return probes_; }

  // DictationHost
  settings::AppSettings settings() override;
  settings::AppSettings effective_settings() override;
  std::shared_ptr<managers::AudioRecordingManager> recording_manager() override;
  std::shared_ptr<managers::TranscriptionManager> transcription_manager() override;
  std::shared_ptr<HistoryManager> history_manager() override;
  std::shared_ptr<dictation_journal::Journal> journal() override;
  std::shared_ptr<models::ModelManager> model_manager() override;
  void notify_pipeline_drained() override;
  bool post_to_main_thread(std::function<void()> job) override;
  void spawn(std::function<void()> task) override;
  Scheduler& timers() override { return *parts_.scheduler; }
  void send_coordinator_input(shortcut::ShortcutInput input) override;
  bool overlay_enabled() override { return parts_.core->overlay.enabled(); }
  void set_tray_state(actions::TrayState state) override;
  void show_overlay_in_state(std::string_view state) override { parts_.core->overlay.show_overlay_in_state(state); }
  void hide_overlay() override { parts_.core->overlay.hide_overlay(); }
  bool show_notice(std::string_view code, std::optional<std::string> text, std::chrono::milliseconds duration) override;
  void emit_event(std::string_view event, const Json& payload) override;
  void emit_recording_ready() override { parts_.core->overlay.emit_recording_ready(); }
  std::optional<std::string> read_keyboard_language() override;
  std::vector<std::string> enabled_keyboard_languages() override;
  audio_feedback::FeedbackContext feedback() override;
  std::uint64_t chord_counter() override;
  void register_cancel_shortcut(settings::KeyboardImplementation implementation) override;
  shortcut::CancelGuard& cancel_guard() override;
  void secure_input_take_started() override;
  void secure_input_reset_after_take() override;
  std::optional<focused_text::FrontmostApp> frontmost_app() override { return probes_.frontmost_app(); }
  std::optional<focused_text::FrontmostProcess> frontmost_process() override { return probes_.frontmost_process(); }
  focused_text::PasteTarget focus_facts() override { return probes_.focus_facts(); }
  bool activate_app(pid_t pid) override { return parts_.platform.frontmost_app->activate(pid); }
  bool secure_input_enabled() override { return probes_.secure_input_enabled(); }
  std::optional<std::string> field_context_for_prompt(bool read) override {
    return probes_.field_context_for_prompt(read);
  }
  focused_text::SelectedText selected_text() override { return probes_.selected_text(); }
  bool focus_is_terminal() override;
  focused_text::InsertionSelect select_previous_insertion(std::size_t window, const std::string& previous) override {
    return probes_.select_previous_insertion(window, previous);
  }
  bool wait_for_caret_at(long location) override { return probes_.wait_for_caret_at(location); }
  Status paste(const std::string& text, bool may_submit) override;
  void rescue_paste(const std::string& text, paste_rescue::RescueReason reason) override;
  clipboard::KeyInjectorState& key_injector() override;
  // Makes the key injector once; until then every key sender fails and a paste is rescued. A
  // failed attempt leaves none, so the next call tries again.
  Status initialize_key_injector();
  Status write_clipboard_text(std::string_view text) override;
  void show_main_window() override;
  Slot<actions::LastPaste>& last_paste() override { return parts_.core->last_paste; }
  paste_tx::PasteMemory& paste_memory() override { return parts_.core->paste_memory; }
  interruption::InterruptionState& interruption_state() override { return parts_.core->interruption; }
  keyboard_language::KeyboardLanguage& keyboard_language() override { return parts_.core->keyboard_language; }
  transcription_coordinator::SharedPressTimeline& press_timeline() override { return parts_.core->press_timeline; }
  std::atomic<std::int64_t>& last_kept_cancelled_take() override { return parts_.core->last_kept_cancelled_take; }
  dictation_wrap::StampOverride& stamp_override() override { return parts_.core->stamp_override; }
  Slot<hud_settings::RememberedFrontApp>& remembered_front_app() override { return parts_.core->remembered_front_app; }

  // PasteHost
  paste_tx::PasteSettings paste_settings() override;
  platform::Clipboard& clipboard() override;
  bool post_main(std::function<void()> job) override { return post_to_main_thread(std::move(job)); }
  bool start_paste_watcher(std::shared_ptr<paste_tx::PasteTransaction> transaction) override;
  // The key listener's process-wide hook: a paste the person presses while the words are held.
  bool set_key_hook(std::function<void(const paste_tx::KeyHookEvent&)> hook) override {
    return !keffa_keys::set_key_hook(std::move(hook));
  }

  // WatcherHost
  paste_tx::PasteHost& paste_host() override { return *this; }
  paste_rescue::RescueHost& rescue_host() override { return *this; }
  const Clock& clock() override { return system_clock(); }
  bool show_notice(std::string_view code, std::chrono::milliseconds duration) override {
    return show_notice(code, std::nullopt, duration);
  }
  void take_notice_down() override { parts_.core->overlay.take_notice_down(); }
  bool learn_words_from_corrections() override { return false; }
  void start_learned_words(std::string, std::uint64_t) override {}

  // RescueHost
  Status emit(std::string_view event, const OrderedJson& payload) override;

 private:
  Status ensure_clipboard();
  // The keyboard layouts, opened at first use; null without a display. Under x11_mutex_.
  platform::KeyboardLayout* layouts_locked();

  Parts parts_;
  std::mutex shell_mutex_;
  Shell shell_;
  std::weak_ptr<shortcut::ShortcutApp> shortcuts_;
  std::weak_ptr<secure_input::SecureInput> secure_;
  // Runs the main thread's jobs while no shell does.
  TaskPool main_thread_{"vorsaline-main", 1};

  focused_text::Probes probes_;

  std::mutex x11_mutex_;
  std::unique_ptr<platform::Clipboard> clipboard_;
  std::unique_ptr<platform::KeyboardLayout> layout_;
  clipboard::KeyInjectorState injector_;
  // Paste watchers read this host's clipboard; it waits for them (within their own limits) before
  // it goes.
  std::mutex watchers_mutex_;
  std::condition_variable watchers_done_;
  int watchers_ = 0;
};

}  // namespace vorsaline::app
