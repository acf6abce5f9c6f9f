#pragma once
// The running program's own parts, owned in one place: the desktop's facilities, the clock, what
// the core remembers for the run, and the scheduler that runs every task and timer the core starts.
// The desktop program, the headless run and the invoke tool make one each; tests make theirs from
// fakes and a manual clock. The scheduler goes last, after everything that could still give it
// work.
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/services.h"
#include "src/actions/interruption.h"
#include "src/actions/paste_stage.h"
#include "src/app/log_setup.h"
#include "src/base/clock.h"
#include "src/base/scheduler.h"
#include "src/base/slot.h"
#include "src/dictation_wrap.h"
#include "src/engine_switch.h"
#include "src/keyboard_language.h"
#include "src/overlay/overlay.h"
#include "src/paste_tx/mod.h"
#include "src/settings/hud_settings.h"
#include "src/shortcut/handler.h"
#include "src/transcription_coordinator.h"

namespace vorsaline::app {

// What the core remembers from one call to the next for the whole run; the parts that share a
// record are handed the same one.
struct CoreState {
  CoreState() = default;
  // The interruption's times are read on the run's clock, as its microphone watch is.
  explicit CoreState(const Clock& clock) : interruption(clock) {}

  engine_switch::EngineSwitch engine_switch;
  keyboard_language::KeyboardLanguage keyboard_language;
  Slot<actions::LastPaste> last_paste;
  paste_tx::PasteMemory paste_memory;
  interruption::InterruptionState interruption;
  transcription_coordinator::SharedPressTimeline press_timeline;
  shortcut::CancelGuard cancel_guard;
  std::atomic<std::uint64_t> modifier_chord_count{0};
  std::atomic<std::int64_t> last_kept_cancelled_take{0};
  dictation_wrap::StampOverride stamp_override;
  Slot<hud_settings::RememberedFrontApp> remembered_front_app;
  overlay::Overlay overlay;
};

class AppContext {
 public:
  // The log levels are those of the outputs the run's logging set up; none: levels of its own.
  AppContext(platform::PlatformServices platform, const Clock& clock,
             std::shared_ptr<LogOutputLevels> log_levels = std::make_shared<LogOutputLevels>());
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  const platform::PlatformServices& platform() const { return platform_; }
  const Clock& clock() const { return clock_; }
  CoreState& core_state() { return core_state_; }
  // What the log file and the front end's output let through.
  const std::shared_ptr<LogOutputLevels>& log_levels() const { return log_levels_; }
  Scheduler& scheduler() { return scheduler_; }
  // The dispatcher's way to run asynchronous command bodies.
  std::function<void(std::function<void()>)> spawner();
  // Ends the scheduler's work (queued tasks finish, timers are dropped, threads are joined). The
  // owner calls it before the parts that gave it work go; the destructor does it too.
  void shutdown() { scheduler_.shutdown(); }

 private:
  platform::PlatformServices platform_;
  const Clock& clock_;
  std::shared_ptr<LogOutputLevels> log_levels_;
  CoreState core_state_;
  Scheduler scheduler_;
};

}  // namespace vorsaline::app
