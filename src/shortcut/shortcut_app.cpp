/*
 * Holds what the keyboard implementations share and guards the two parts created late: the hot-key
 * facility under one mutex, the key backend's state under another.
 */
#include "src/shortcut/shortcut_app.h"

#include "src/shortcut/keffa_keys.h"

namespace vorsaline::shortcut {

ShortcutApp::ShortcutApp(ShortcutHost& host, ipc::EventSink& events, settings::SettingsStore& settings,
                         keffa_keys::ListenerFactory listeners, HotkeysFactory start_hotkeys)
    : host_(host),
      events_(events),
      settings_(settings),
      listeners_(std::move(listeners)),
      start_hotkeys_(std::move(start_hotkeys)) {}

ShortcutApp::~ShortcutApp() {
  std::shared_ptr<KeffaKeysState> state;
  {
    std::lock_guard lock(state_mutex_);
    // Moved out under the lock but released after it, so the backend's teardown runs without the
    // mutex held and while the other members still exist.
    state = std::move(keffa_keys_state_);
  }
  state.reset();
}

Result<platform::GlobalHotkeys*> ShortcutApp::hotkeys() {
  std::lock_guard lock(mutex_);
  if (!hotkeys_) {
    // Starting under the lock keeps two first callers from starting it twice. A failure is not
    // remembered: the next call tries again.
    auto started = start_hotkeys_();
    if (!started) return fail(started.error());
    hotkeys_ = std::move(*started);
  }
  return hotkeys_.get();
}

std::shared_ptr<KeffaKeysState> ShortcutApp::keffa_keys_state() const {
  std::lock_guard lock(state_mutex_);
  return keffa_keys_state_;
}

bool ShortcutApp::manage_keffa_keys_state(std::shared_ptr<KeffaKeysState> state) {
  std::lock_guard lock(state_mutex_);
  if (keffa_keys_state_) return false;
  keffa_keys_state_ = std::move(state);
  return true;
}

}  // namespace vorsaline::shortcut
