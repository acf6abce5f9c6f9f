/*
 * Decides when a binding made of modifiers alone counts as pressed, released or turned into an
 * ordinary shortcut. on_event runs each stored trigger through a small state machine: Idle becomes
 * Pressed when its modifiers go down alone, Pressed ends in Idle on release or in Chord when
 * something joins early, and Chord waits for the modifiers to go up. Outcomes are returned as a
 * list for the caller to act on. No lock guards the triggers, so calls must not overlap.
 */
#include "keys/modifier_trigger.h"

#include <ctime>

#include <fmt/format.h>

#include "src/base/logging.h"

namespace keffa_keys {
namespace {

constexpr std::string_view kTarget = "keffa_app_lib::shortcut::keffa_keys";

// The trigger's own modifiers are down: per named pair the named side (or either side when it
// names both), and fn when it names fn.
bool trigger_held(Modifiers trigger, Modifiers held) {
  for (Modifiers pair : kModifierPairs) {
    const Modifiers named = trigger & pair;
    if (named.empty()) continue;
    // A trigger naming only OPT_RIGHT is not held by the left option key, while one naming both
    // sides accepts either.
    if (named == pair ? !held.intersects(pair) : !held.contains(named)) return false;
  }
  return !trigger.contains(Modifiers::FN) || held.contains(Modifiers::FN);
}

// A modifier the trigger does not name is down.
bool extra_held(Modifiers trigger, Modifiers held) {
  for (Modifiers pair : kModifierPairs) {
    // The unnamed side of a named pair is not extra: an OPT_RIGHT trigger still counts as alone
    // while both option keys are down.
    if (!trigger.intersects(pair) && held.intersects(pair)) return true;
  }
  return !trigger.contains(Modifiers::FN) && held.contains(Modifiers::FN);
}

std::string local_time_text(vorsaline::Clock::Wall wall) {
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm tm{};
  localtime_r(&t, &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() % 1000;
  // The remainder is negative for times before the epoch, so -250 is shown as 750.
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms < 0 ? ms + 1000 : ms);
}

}  // namespace

std::string delivery_text(std::uint64_t last_key_delay_us) {
  if (last_key_delay_us == kNoKeyDelay) return "key delivery time unknown";
  // The limit is 250 ms: 12'345 reads as "12.3 ms", while 300'000 takes the late wording with 300
  // ms.
  if (last_key_delay_us < 250'000) {
    return fmt::format("key delivery {:.1f} ms", static_cast<double>(last_key_delay_us) / 1000.0);
  }
  return fmt::format("the key reached Vorsaline {} ms after the keyboard sent it (late)", last_key_delay_us / 1000);
}

void ModifierTriggers::add(std::string binding_id, std::string hotkey, Modifiers modifiers) {
  // Replacing a trigger also resets its phase, so a press in progress gets no Released outcome
  // afterwards.
  triggers_.insert_or_assign(std::move(binding_id), Trigger{std::move(hotkey), modifiers});
}

bool ModifierTriggers::remove(std::string_view binding_id) {
  const auto it = triggers_.find(binding_id);
  if (it == triggers_.end()) return false;
  triggers_.erase(it);
  return true;
}

std::optional<TriggerPhase> ModifierTriggers::phase(std::string_view binding_id) const {
  const auto it = triggers_.find(binding_id);
  if (it == triggers_.end()) return std::nullopt;
  return it->second.phase;
}

std::vector<TriggerOutcome> ModifierTriggers::on_event(const KeyEvent& event, std::uint64_t last_key_delay_us) {
  using Kind = TriggerOutcome::Kind;
  const auto now = clock_.now();
  const bool modifier_down = event.changed_modifier.has_value() && event.is_key_down;
  const bool key_down = !event.changed_modifier && event.key.has_value() && event.is_key_down;
  std::vector<TriggerOutcome> out;

  for (auto& [id, trigger] : triggers_) {
    const bool held = trigger_held(trigger.modifiers, event.modifiers);
    const bool extra = extra_held(trigger.modifiers, event.modifiers);
    switch (trigger.phase) {
      case TriggerPhase::Idle:
        // Only a modifier going down can start a trigger; releases and ordinary keys leave it idle
        // even if the held set happens to fit.
        if (!modifier_down) break;
        if (held && !extra) {
          trigger.phase = TriggerPhase::Pressed;
          trigger.pressed_at = now;
          if (vorsaline::log::enabled(vorsaline::log::Level::debug, kTarget)) {
            vorsaline::log::debug(kTarget, "modifier trigger pressed: {} ({}) at {}; {}", id, trigger.hotkey,
                                  local_time_text(clock_.wall_now()), delivery_text(last_key_delay_us));
          }
          out.push_back({Kind::Pressed, id, trigger.hotkey});
        } else if (event.changed_modifier->intersects(trigger.modifiers) && held &&
                   !trigger.modifiers.matches(event.modifiers)) {
          // The trigger's modifiers are complete, but a foreign modifier was already down, so the
          // phase stays Idle and only the log tells why nothing fired.
          vorsaline::log::debug(kTarget,
                                "modifier trigger ignored: {} ({}) pressed with {} already held: a shortcut, not a "
                                "dictation",
                                id, trigger.hotkey, event.modifiers.display());
        }
        break;
      case TriggerPhase::Pressed:
        // Release is tested first, so an event that leaves the trigger's modifiers incomplete
        // can't also count as a chord.
        if (!held) {
          trigger.phase = TriggerPhase::Idle;
          vorsaline::log::debug(kTarget, "modifier trigger released: {} ({})", id, trigger.hotkey);
          out.push_back({Kind::Released, id, trigger.hotkey});
        } else if (key_down || (modifier_down && extra)) {
          // A clock that reads earlier than the press counts as inside the window.
          if (now < trigger.pressed_at || now - trigger.pressed_at < kChordWindow) {
            // With a press at 1000 ms, a key at 1299 ms makes a chord but one at 1300 ms does not;
            // the trigger then stays Pressed and its release is still reported.
            trigger.phase = TriggerPhase::Chord;
            vorsaline::log::debug(kTarget, "modifier trigger chord: {} ({})", id, trigger.hotkey);
            out.push_back({Kind::Chord, id, trigger.hotkey});
          }
        }
        break;
      case TriggerPhase::Chord:
        // No outcome here, since the Chord outcome already ended the press for the caller.
        if (!held) trigger.phase = TriggerPhase::Idle;
        break;
    }
  }
  return out;
}

}  // namespace keffa_keys
