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
#include "src/base/result.h"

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

}  // namespace vorsaline::platform
