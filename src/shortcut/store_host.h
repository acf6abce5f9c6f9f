#pragma once
// Dispatch's view of the application before the dictation flow manages a coordinator and an
// action table: settings from the store, no coordinator, no actions, nothing recording.
#include "src/settings/settings_store.h"
#include "src/shortcut/handler.h"

namespace vorsaline::shortcut {

class StoreShortcutHost final : public ShortcutHost {
 public:
  explicit StoreShortcutHost(settings::SettingsStore& store) : store_(store) {}
  settings::AppSettings shortcut_settings() override { return store_.get(); }
  TranscriptionCoordinator* coordinator() override { return nullptr; }
  ShortcutAction* action(std::string_view) override { return nullptr; }
  bool is_recording() override { return false; }
  bool overlay_available() override { return false; }
  bool post_to_main_thread(std::function<void()>) override { return false; }
  void emit_cancel_armed(const std::string&) override {}
  CancelGuard& cancel_guard() override { return process_cancel_guard(); }
  const Clock& clock() override { return system_clock(); }

 private:
  settings::SettingsStore& store_;
};

}  // namespace vorsaline::shortcut
