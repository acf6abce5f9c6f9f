/*
 * Stores hotkey handlers in a map keyed by the chord's string form, so chords with equal strings
 * count as the same. Registration checks chords taken by others first, then its own, and delivery
 * looks up the handler by the same key.
 */
#include <algorithm>

#include "platform/fake/fake_global_hotkeys.h"
#include "platform/global_hotkeys.h"

namespace vorsaline::platform {

Status FakeGlobalHotkeys::register_hotkey(const keffa_keys::Hotkey& chord, Handler handler) {
  std::lock_guard lock(mutex_);
  const std::string key = chord.to_string();
  if (std::find(taken_.begin(), taken_.end(), key) != taken_.end()) {
    return fail("the chord is grabbed by another application");
  }
  if (handlers_.contains(key)) return fail("the chord is registered already");
  // Reached only for a free key, so an existing handler is never replaced.
  handlers_.emplace(key, std::move(handler));
  return {};
}

Status FakeGlobalHotkeys::unregister_hotkey(const keffa_keys::Hotkey& chord) {
  std::lock_guard lock(mutex_);
  if (handlers_.erase(chord.to_string()) == 0) return fail("the chord is not registered");
  return {};
}

bool FakeGlobalHotkeys::is_registered(const keffa_keys::Hotkey& chord) {
  std::lock_guard lock(mutex_);
  return handlers_.contains(chord.to_string());
}

bool FakeGlobalHotkeys::deliver(const keffa_keys::Hotkey& chord, keffa_keys::HotkeyState state) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = handlers_.find(chord.to_string());
    if (it == handlers_.end()) return false;
    handler = it->second;
  }
  // Called on a copy after unlocking, so a handler can unregister its own chord or register
  // another without deadlock.
  handler(chord, state);
  return true;
}

void FakeGlobalHotkeys::take_by_other_client(const keffa_keys::Hotkey& chord) {
  std::lock_guard lock(mutex_);
  // Blocks later registrations only; a handler already registered for the chord stays and still
  // receives deliveries.
  taken_.push_back(chord.to_string());
}

std::vector<std::string> FakeGlobalHotkeys::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, handler] : handlers_) out.push_back(key);
  return out;
}

}  // namespace vorsaline::platform
