/*
 * Builds the table from binding ids to action objects and looks entries up in it. Apart from the
 * test row, which only logs, the actions hold no logic of their own: they forward to one
 * ActionServices object, which they share and keep alive through shared_ptr. The transcribe rows
 * act on both press and release, while cancel, undo, flip_stamp and switch_model act on the press
 * alone.
 */
#include "src/actions/action_table.h"

#include "src/app_info.h"
#include "src/base/logging.h"

namespace vorsaline::actions {

namespace {

// Actions that act on the press only; their release returns at once.
class PressOnlyAction : public ShortcutAction {
 public:
  void stop(ShortcutHost&, std::string_view, std::string_view) override {}
};

class CancelAction final : public PressOnlyAction {
 public:
  explicit CancelAction(std::shared_ptr<ActionServices> s) : services_(std::move(s)) {}
  void start(ShortcutHost& app, std::string_view, std::string_view) override { services_->cancel_current_operation(app); }

 private:
  std::shared_ptr<ActionServices> services_;
};

class UndoAction final : public PressOnlyAction {
 public:
  explicit UndoAction(std::shared_ptr<ActionServices> s) : services_(std::move(s)) {}
  void start(ShortcutHost& app, std::string_view, std::string_view) override { services_->undo_last_insertion(app); }

 private:
  std::shared_ptr<ActionServices> services_;
};

class FlipStampAction final : public PressOnlyAction {
 public:
  explicit FlipStampAction(std::shared_ptr<ActionServices> s) : services_(std::move(s)) {}
  void start(ShortcutHost& app, std::string_view, std::string_view) override { services_->flip_stamp(app); }

 private:
  std::shared_ptr<ActionServices> services_;
};

class SwitchModelAction final : public PressOnlyAction {
 public:
  explicit SwitchModelAction(std::shared_ptr<ActionServices> s) : services_(std::move(s)) {}
  void start(ShortcutHost& app, std::string_view, std::string_view) override { services_->switch_model(app); }

 private:
  std::shared_ptr<ActionServices> services_;
};

// Needs no services, so this row shows in the log that both key edges arrive without starting any
// dictation work.
class TestAction final : public ShortcutAction {
 public:
  void start(ShortcutHost&, std::string_view binding_id, std::string_view shortcut) override {
    log::info(kTarget, "Shortcut ID '{}': Started - {} (App: {})", binding_id, shortcut, app_name());
  }
  void stop(ShortcutHost&, std::string_view binding_id, std::string_view shortcut) override {
    log::info(kTarget, "Shortcut ID '{}': Stopped - {} (App: {})", binding_id, shortcut, app_name());
  }
};

}  // namespace

// The flags are set when the row is made and have no setter, so start and stop hand the services
// the same pair even if the settings change while the key is down.
void TranscribeAction::start(ShortcutHost& app, std::string_view binding_id, std::string_view shortcut) {
  services_->transcribe_start(app, binding_id, shortcut, post_process_, command_);
}

void TranscribeAction::stop(ShortcutHost& app, std::string_view binding_id, std::string_view shortcut) {
  services_->transcribe_stop(app, binding_id, shortcut, post_process_, command_);
}

// The services pointer must not be null: the actions call through it without a check.
ActionMap make_action_map(std::shared_ptr<ActionServices> services) {
  ActionMap map;
  // The two booleans are post_process, then command. No row sets both, and the binding id alone
  // decides which pair a take gets.
  map.emplace("transcribe", std::make_shared<TranscribeAction>(services, false, false));
  map.emplace("transcribe_with_post_process", std::make_shared<TranscribeAction>(services, true, false));
  map.emplace("transcribe_command", std::make_shared<TranscribeAction>(services, false, true));
  map.emplace("cancel", std::make_shared<CancelAction>(services));
  map.emplace("test", std::make_shared<TestAction>());
  map.emplace("undo", std::make_shared<UndoAction>(services));
  map.emplace("flip_stamp", std::make_shared<FlipStampAction>(services));
  map.emplace("switch_model", std::make_shared<SwitchModelAction>(services));
  return map;
}

// The result is borrowed from the map, so it must not be used once the map's entry is gone, unless
// the caller shares ownership some other way.
ShortcutAction* find_action(const ActionMap& map, std::string_view binding_id) {
  // The map is keyed by std::string without a transparent hash, so the view has to be copied for
  // the lookup.
  auto it = map.find(std::string(binding_id));
  return it == map.end() ? nullptr : it->second.get();
}

}  // namespace vorsaline::actions
