#pragma once
// The action table: every binding id of the settings names one shared action with a start (key
// press) and a stop (key release). The shortcut handler runs it for every binding but the three
// dictation ones; the transcription coordinator runs it for those once it has judged the edge.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/shortcut/handler.h"

namespace vorsaline::actions {

inline constexpr std::string_view kTarget = "keffa_app_lib::actions";

using shortcut::ShortcutAction;
using shortcut::ShortcutHost;

// What the actions run in the rest of the dictation flow. The application fills it with the
// subsystems it has; each call runs on the caller's thread.
class ActionServices {
 public:
  virtual ~ActionServices() = default;
  // The take's start and stop, with the flags of the binding's row.
  virtual void transcribe_start(ShortcutHost& app, std::string_view binding_id, std::string_view shortcut,
                                bool post_process, bool command) = 0;
  virtual void transcribe_stop(ShortcutHost& app, std::string_view binding_id, std::string_view shortcut,
                               bool post_process, bool command) = 0;
  virtual void cancel_current_operation(ShortcutHost& app) = 0;
  // Takes back the last insertion.
  virtual void undo_last_insertion(ShortcutHost& app) = 0;
  // Flips the dictation stamp of the current take.
  virtual void flip_stamp(ShortcutHost& app) = 0;
  // Switches to the target model, or back.
  virtual void switch_model(ShortcutHost& app) = 0;
};

class TranscribeAction final : public ShortcutAction {
 public:
  TranscribeAction(std::shared_ptr<ActionServices> services, bool post_process, bool command)
      : services_(std::move(services)), post_process_(post_process), command_(command) {}
  void start(ShortcutHost& app, std::string_view binding_id, std::string_view shortcut) override;
  void stop(ShortcutHost& app, std::string_view binding_id, std::string_view shortcut) override;
  bool post_process() const { return post_process_; }
  bool command() const { return command_; }

 private:
  std::shared_ptr<ActionServices> services_;
  bool post_process_;
  bool command_;
};

// Binding id → action. Read-only once made.
using ActionMap = std::unordered_map<std::string, std::shared_ptr<ShortcutAction>>;

// The eight rows: transcribe, transcribe_with_post_process, transcribe_command, cancel, test,
// undo, flip_stamp, switch_model.
ActionMap make_action_map(std::shared_ptr<ActionServices> services);

// The table's entry for a binding id, or null.
ShortcutAction* find_action(const ActionMap& map, std::string_view binding_id);

}  // namespace vorsaline::actions
