#pragma once
// Registered chords in memory; tests press and release chords and mark chords as taken by
// another application.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/global_hotkeys.h"

namespace vorsaline::platform {

class FakeGlobalHotkeys final : public GlobalHotkeys {
 public:
  Status register_hotkey(const keffa_keys::Hotkey& chord, Handler handler) override;
  Status unregister_hotkey(const keffa_keys::Hotkey& chord) override;
  bool is_registered(const keffa_keys::Hotkey& chord) override;

  // Delivers an edge to the chord's handler; false when it is not registered.
  bool deliver(const keffa_keys::Hotkey& chord, keffa_keys::HotkeyState state);
  void take_by_other_client(const keffa_keys::Hotkey& chord);
  // The registered chords' binding strings, sorted.
  std::vector<std::string> registered() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> taken_;
};

}  // namespace vorsaline::platform
