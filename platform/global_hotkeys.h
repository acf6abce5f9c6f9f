#pragma once
// The desktop's global hot keys: a chord registered here reaches its handler whatever window has
// the focus, and the focused application no longer gets it. On X11 a passive key grab on the root
// window. It cannot tell left from right modifiers and cannot express fn, mouse buttons or chords
// without a main key. Calls never wait for the program's main loop.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "keys/hotkey.h"
#include "keys/hotkey_manager.h"
#include "src/result.h"

namespace vorsaline::platform {

class GlobalHotkeys {
 public:
  // Called on the facility's own thread with the chord as registered.
  using Handler = std::function<void(const keffa_keys::Hotkey&, keffa_keys::HotkeyState)>;

  virtual ~GlobalHotkeys() = default;
  // Fails when the chord cannot be grabbed on this keyboard or another client holds it.
  virtual Status register_hotkey(const keffa_keys::Hotkey& chord, Handler handler) = 0;
  virtual Status unregister_hotkey(const keffa_keys::Hotkey& chord) = 0;
  virtual bool is_registered(const keffa_keys::Hotkey& chord) = 0;
};

// On the X server named by DISPLAY, with its own connection and thread; fails without a server.
Result<std::unique_ptr<GlobalHotkeys>> make_x11_global_hotkeys();

// Holds registrations in memory; tests press and release chords and mark chords as taken by
// another application.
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
