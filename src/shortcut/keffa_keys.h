#pragma once
// The application side of the own key backend's modifier triggers: what each trigger outcome
// means for dispatch and for the take it began.
#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "keys/modifier_trigger.h"
#include "src/shortcut/handler.h"

namespace vorsaline::shortcut {

inline constexpr std::string_view kKeffaKeysTarget = "keffa_app_lib::shortcut::keffa_keys";

// Dictation triggers that turned into ordinary chords. A take's start reads it before its start
// feedback and stays quiet when it moved.
extern std::atomic<std::uint64_t> MODIFIER_CHORD_COUNT;

// Presses and releases go to dispatch; a dictation trigger that became a chord counts and asks the
// coordinator to discard the take its press began (no release follows it).
void dispatch_trigger_outcomes(ShortcutHost& app, const std::vector<keffa_keys::TriggerOutcome>& outcomes);

}  // namespace vorsaline::shortcut
