#pragma once
// The application as the keyboard implementations see it: dispatch, the page's events, the
// settings store, the desktop's key listener and hot-key facility, and the managed state of the
// own key backend.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "keys/listener.h"
#include "platform/global_hotkeys.h"
#include "src/base/result.h"
#include "src/ipc/event_sink.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/handler.h"

namespace vorsaline::shortcut {

struct KeffaKeysState;

class ShortcutApp {
 public:
  using HotkeysFactory = std::function<Result<std::unique_ptr<platform::GlobalHotkeys>>()>;

  ShortcutApp(ShortcutHost& host, ipc::EventSink& events, settings::SettingsStore& settings,
              keffa_keys::ListenerFactory listeners, HotkeysFactory start_hotkeys);
  // Shuts the own key backend down before anything it uses goes away.
  ~ShortcutApp();
  ShortcutApp(const ShortcutApp&) = delete;
  ShortcutApp& operator=(const ShortcutApp&) = delete;

  ShortcutHost& host() { return host_; }
  ipc::EventSink& events() { return events_; }
  settings::SettingsStore& settings() { return settings_; }
  const keffa_keys::ListenerFactory& listener_factory() const { return listeners_; }

  // The desktop's hot-key facility, started on first use; the error when it cannot start.
  Result<platform::GlobalHotkeys*> hotkeys();

  std::shared_ptr<KeffaKeysState> keffa_keys_state() const;
  // Keeps a state managed already (the new one is then dropped); answers whether it was taken.
  bool manage_keffa_keys_state(std::shared_ptr<KeffaKeysState> state);

  // The start-up marker: false when the shortcuts were initialised already.
  bool mark_shortcuts_initialized() { return !shortcuts_initialized_.exchange(true); }
  bool shortcuts_initialized() const { return shortcuts_initialized_.load(); }

  // Runs after the bindings, the keyboard implementation or the start-up registrations changed:
  // the shortcut fallback of secret focus follows them.
  void set_after_binding_change(std::function<void()> reconcile) {
    std::lock_guard lock(mutex_);
    after_binding_change_ = std::move(reconcile);
  }
  void after_binding_change() {
    std::function<void()> reconcile;
    {
      std::lock_guard lock(mutex_);
      reconcile = after_binding_change_;
    }
    if (reconcile) reconcile();
  }

 private:
  ShortcutHost& host_;
  ipc::EventSink& events_;
  settings::SettingsStore& settings_;
  keffa_keys::ListenerFactory listeners_;
  HotkeysFactory start_hotkeys_;
  std::mutex mutex_;
  std::unique_ptr<platform::GlobalHotkeys> hotkeys_;
  mutable std::mutex state_mutex_;
  std::shared_ptr<KeffaKeysState> keffa_keys_state_;
  std::atomic<bool> shortcuts_initialized_{false};
  std::function<void()> after_binding_change_;
};

}  // namespace vorsaline::shortcut
