/*
 * Keeps the registered chords and reports when each is pressed and released. A listener fills a
 * queue of key events; the matcher thread takes them out, runs them through ChordMatcher and
 * pushes the results to an output queue that the owner polls. The registry mutex is shared by the
 * matcher and by callers that register or unregister, since ChordMatcher has no locking.
 */
#include "keys/hotkey_manager.h"

#include <chrono>

#include <fmt/format.h>

#include "src/base/logging.h"

namespace keffa_keys {

std::string HotkeyId::debug() const { return fmt::format("HotkeyId({})", value); }

Result<HotkeyId> ChordMatcher::register_hotkey(const Hotkey& hotkey) {
  for (const auto& [id, existing] : registered_) {
    if (existing == hotkey) {
      return std::unexpected(
          Error::hotkey_already_registered(fmt::format("{} (id: {})", hotkey.display(), id.debug())));
    }
  }
  // A refused chord uses up no id. Ids count up from 0 and are not handed out again after
  // unregister.
  const HotkeyId id{next_id_++};
  registered_.emplace(id, hotkey);
  return id;
}

Result<Hotkey> ChordMatcher::unregister(HotkeyId id) {
  const auto it = registered_.find(id);
  if (it == registered_.end()) return std::unexpected(Error::hotkey_not_found(id.value));
  Hotkey hotkey = it->second;
  registered_.erase(it);
  return hotkey;
}

std::vector<HotkeyEvent> ChordMatcher::on_event(const KeyEvent& event) {
  std::vector<HotkeyEvent> out;
  if (event.is_key_down) {
    for (const auto& [id, hotkey] : registered_) {
      // Two empty keys compare equal, so a modifier press can trigger a chord without a main key.
      // The active check stops key repeat from reporting a second press.
      if (hotkey.modifiers.matches(event.modifiers) && hotkey.key == event.key && !active_.contains(id)) {
        active_.insert(id);
        out.push_back({id, HotkeyState::Pressed});
      }
    }
    return out;
  }
  if (active_.empty()) return out;
  for (const auto& [id, hotkey] : registered_) {
    if (!active_.contains(id)) continue;
    // A key release ignores the modifiers. For a modifier release, event.modifiers must already
    // lack the key that went up: with ctrl+k active, letting go of Ctrl releases the chord, and
    // the later release of K reports nothing.
    const bool released = event.key ? hotkey.key == event.key : !hotkey.modifiers.matches(event.modifiers);
    if (released) {
      active_.erase(id);
      out.push_back({id, HotkeyState::Released});
    }
  }
  return out;
}

Result<std::unique_ptr<HotkeyManager>> HotkeyManager::create(const ListenerFactory& start_listener) {
  std::unique_ptr<HotkeyManager> manager(new HotkeyManager());
  auto listener = start_listener(manager->blocking_);
  // The manager is destroyed here without a listener or a thread, which is why its destructor
  // checks for both.
  if (!listener) return std::unexpected(listener.error());
  manager->listener_ = std::move(*listener);
  manager->matcher_ = std::thread(&HotkeyManager::run_matcher, manager.get(), manager->listener_->events());
  return manager;
}

// The join comes last, after both queues are closed, and must finish before the members that the
// thread uses are destroyed.
HotkeyManager::~HotkeyManager() {
  running_ = false;
  // The matcher also holds the listener's queue; closing it wakes the matcher at once.
  if (listener_) listener_->events()->close();
  listener_.reset();
  output_->close();
  if (matcher_.joinable()) matcher_.join();
}

Result<HotkeyId> HotkeyManager::register_hotkey(const Hotkey& hotkey) {
  std::lock_guard lock(registry_mutex_);
  auto id = registry_.register_hotkey(hotkey);
  // Only an accepted chord is blocked; both steps share one lock so the registry and the blocking
  // set change together.
  if (id) blocking_->add(hotkey);
  return id;
}

Result<void> HotkeyManager::unregister(HotkeyId id) {
  std::lock_guard lock(registry_mutex_);
  auto hotkey = registry_.unregister(id);
  if (!hotkey) return std::unexpected(hotkey.error());
  blocking_->remove(*hotkey);
  return {};
}

std::optional<HotkeyEvent> HotkeyManager::try_recv() { return output_->try_pop(); }

void HotkeyManager::run_matcher(std::shared_ptr<EventQueue<KeyEvent>> input) {
  // An exception leaving a thread's function would end the whole program.
  try {
    match_events(*input);
  } catch (const std::exception& e) {
    vorsaline::log::error("keffa_keys::hotkey_manager", "hotkey matcher stopped: {}", e.what());
  }
  // Owners polling try_recv see no more events; nothing waits on the matcher.
}

void HotkeyManager::match_events(EventQueue<KeyEvent>& input) {
  using namespace std::chrono_literals;
  while (running_) {
    KeyEvent event;
    const auto wait = input.pop_for(100ms, event);
    if (wait == EventQueue<KeyEvent>::Wait::Closed) return;
    if (wait == EventQueue<KeyEvent>::Wait::TimedOut) continue;
    // Locked only after the wait, so callers can register chords while the matcher is idle.
    std::lock_guard lock(registry_mutex_);
    for (const HotkeyEvent& e : registry_.on_event(event)) {
      if (!output_->push(e)) return;
    }
  }
}

}  // namespace keffa_keys
