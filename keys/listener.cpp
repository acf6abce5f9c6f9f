#include "keys/listener.h"

#include <algorithm>

namespace keffa_keys {

void BlockingSet::add(const Hotkey& hotkey) {
  std::lock_guard lock(mutex_);
  if (std::find(chords_.begin(), chords_.end(), hotkey) == chords_.end()) chords_.push_back(hotkey);
}

void BlockingSet::remove(const Hotkey& hotkey) {
  std::lock_guard lock(mutex_);
  std::erase(chords_, hotkey);
}

bool BlockingSet::blocks(Modifiers reported, std::optional<Key> key) const {
  std::lock_guard lock(mutex_);
  return std::any_of(chords_.begin(), chords_.end(),
                     [&](const Hotkey& h) { return h.modifiers.matches(reported) && h.key == key; });
}

bool BlockingSet::swallows(const KeyEvent& event) const {
  if (event.changed_modifier) return event.is_key_down && blocks(event.modifiers, std::nullopt);
  if (!event.key || *event.key >= Key::MouseLeft) return false;
  return blocks(event.modifiers, event.key);
}

std::vector<Hotkey> BlockingSet::chords() const {
  std::lock_guard lock(mutex_);
  return chords_;
}

void KeyDelayStats::record(std::uint64_t delay_us) {
  if (delay_us >= 60'000'000) return;
  last_key_delay_us.store(delay_us);
  std::uint64_t seen = max_key_delay_us.load();
  while (delay_us > seen && !max_key_delay_us.compare_exchange_weak(seen, delay_us)) {
  }
}

KeyDelayStats& key_delay_stats() {
  static KeyDelayStats stats;
  return stats;
}

}  // namespace keffa_keys
