#pragma once
// The part of a test's dictation host that remembers: a core state of the host's own, so each test
// starts with nothing left from another.
#include <atomic>
#include <cstdint>

#include "src/actions/dictation_host.h"
#include "src/app/app_context.h"

namespace vorsaline::testing {

class DictationMemory : public actions::DictationHost {
 public:
  Slot<actions::LastPaste>& last_paste() override { return core.last_paste; }
  paste_tx::PasteMemory& paste_memory() override { return core.paste_memory; }
  interruption::InterruptionState& interruption_state() override { return core.interruption; }
  keyboard_language::KeyboardLanguage& keyboard_language() override { return core.keyboard_language; }
  transcription_coordinator::SharedPressTimeline& press_timeline() override { return core.press_timeline; }
  std::atomic<std::int64_t>& last_kept_cancelled_take() override { return core.last_kept_cancelled_take; }
  dictation_wrap::StampOverride& stamp_override() override { return core.stamp_override; }
  Slot<hud_settings::RememberedFrontApp>& remembered_front_app() override { return core.remembered_front_app; }

  app::CoreState core;
};

}  // namespace vorsaline::testing
