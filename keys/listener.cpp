/*
 * Keeps the state that listeners share with the rest of the process: the key hook, the blocked
 * chords and the delay figures. The hook and each chord set have their own mutex, while the delays
 * are atomics. A listener can ask swallows about an event and pass let-through presses to
 * call_key_hook.
 */
#include "keys/listener.h"

#include <algorithm>

namespace keffa_keys {
namespace {

std::mutex g_hook_mutex;
std::shared_ptr<const KeyHook> g_hook;

}  // namespace

std::optional<KeyHook> set_key_hook(KeyHook hook) {
  std::lock_guard lock(g_hook_mutex);
  if (g_hook) return hook;
  g_hook = std::make_shared<const KeyHook>(std::move(hook));
  return std::nullopt;
}

void call_key_hook(const KeyHookEvent& event) {
  std::shared_ptr<const KeyHook> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    // Copying the pointer lets the hook run unlocked, so it may call set_key_hook without
    // deadlock.
    hook = g_hook;
  }
  if (hook && *hook) (*hook)(event);
}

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
  // Relies on Key listing the mouse buttons last, from MouseLeft on.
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
  // A failed exchange reloads seen, so the loop ends once the stored maximum is at least delay_us.
  while (delay_us > seen && !max_key_delay_us.compare_exchange_weak(seen, delay_us)) {
  }
}

KeyDelayStats& key_delay_stats() {
  static KeyDelayStats stats;
  return stats;
}

}  // namespace keffa_keys
