#pragma once
// The own key backend: one manager thread owns the hot-key manager (blocking chords) and the
// trigger listener (bare-modifier bindings), serves register and unregister requests from its
// command channel and hands every press and release to dispatch. Key capture for the settings
// window lives here too.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "keys/event_queue.h"
#include "keys/hotkey_manager.h"
#include "keys/listener.h"
#include "keys/modifier_trigger.h"
#include "src/shortcut/handler.h"
#include "src/shortcut/shortcut_app.h"

namespace vorsaline::shortcut {

inline constexpr std::string_view kKeffaKeysTarget = "keffa_app_lib::shortcut::keffa_keys";

// Presses and releases go to dispatch; a dictation trigger that became a chord counts and asks the
// coordinator to discard the take its press began (no release follows it).
void dispatch_trigger_outcomes(ShortcutHost& app, const std::vector<keffa_keys::TriggerOutcome>& outcomes);

using Reply = std::shared_ptr<std::promise<Status>>;
struct RegisterCommand {
  std::string binding_id;
  std::string hotkey;
  Reply reply;
};
struct UnregisterCommand {
  std::string binding_id;
  Reply reply;
};
struct ShutdownCommand {};
using KeysCommand = std::variant<RegisterCommand, UnregisterCommand, ShutdownCommand>;

// The backend's managed state, one per process. Dropping it stops the capture and the manager.
struct KeffaKeysState {
  // How long a request waits for the manager before it gives up.
  static constexpr std::chrono::seconds kReplyTimeout{2};
  // Key capture ends by itself after this long: it relays every key typed anywhere.
  static constexpr std::chrono::seconds kCaptureLimit{30};

  explicit KeffaKeysState(ShortcutApp& app) : app(app) {}
  ~KeffaKeysState();

  ShortcutApp& app;
  std::shared_ptr<keffa_keys::EventQueue<KeysCommand>> command_sender =
      std::make_shared<keffa_keys::EventQueue<KeysCommand>>();
  std::mutex manager_mutex;
  std::thread manager_thread;

  std::mutex recording_mutex;
  std::unique_ptr<keffa_keys::KeyboardListener> recording_listener;
  std::optional<std::string> recording_binding_id;
  std::thread recording_thread;
  std::atomic<bool> recording_active{false};
  std::atomic<bool> recording_loop_running{false};
};

// Starts the manager and registers every binding. Fails (starting nothing) when the desktop's key
// listener cannot start, so that start-up can fall back to global shortcuts.
Status initialize_keffa_keys(ShortcutApp& app);
Status register_keffa_keys_shortcut(KeffaKeysState& state, const ShortcutBinding& binding);
Status unregister_keffa_keys_shortcut(KeffaKeysState& state, std::string_view binding_id);
// Through the managed state; "KeffaKeysState not initialized" without one.
Status register_keffa_keys_binding(ShortcutApp& app, const ShortcutBinding& binding);
Status unregister_keffa_keys_binding(ShortcutApp& app, const ShortcutBinding& binding);

// The settings window's key capture.
Status start_keffa_keys_recording(ShortcutApp& app, const std::string& binding_id);
Status stop_keffa_keys_recording(ShortcutApp& app);
// The payload of keffa-keys-event for one raw key event.
Json keffa_keys_event_payload(const keffa_keys::KeyEvent& event);

}  // namespace vorsaline::shortcut
