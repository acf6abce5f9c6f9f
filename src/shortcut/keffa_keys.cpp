#include "src/shortcut/keffa_keys.h"

#include "src/logging.h"

namespace vorsaline::shortcut {

std::atomic<std::uint64_t> MODIFIER_CHORD_COUNT{0};

void dispatch_trigger_outcomes(ShortcutHost& app, const std::vector<keffa_keys::TriggerOutcome>& outcomes) {
  using Kind = keffa_keys::TriggerOutcome::Kind;
  for (const auto& outcome : outcomes) {
    switch (outcome.kind) {
      case Kind::Pressed:
      case Kind::Released:
        handle_shortcut_event(app, outcome.binding_id, outcome.hotkey, outcome.kind == Kind::Pressed);
        break;
      case Kind::Chord: {
        if (!is_dictation_binding(outcome.binding_id)) break;
        MODIFIER_CHORD_COUNT.fetch_add(1);
        TranscriptionCoordinator* coordinator = app.coordinator();
        if (!coordinator) {
          log::warn(kKeffaKeysTarget, "TranscriptionCoordinator is not initialized");
        } else if (!coordinator->send_discard(outcome.binding_id)) {
          log::warn(kKeffaKeysTarget, "Transcription coordinator channel closed");
        }
        break;
      }
    }
  }
}

}  // namespace vorsaline::shortcut
