/*
 * Turns an error's kind and payload into the sentence shown to the user. The sentence is built on
 * each call to message() and is not stored, so wording can change here without affecting equality
 * or the payload.
 */
#include "keys/error.h"

#include <fmt/format.h>

namespace keffa_keys {

// For id 7 the payload is "HotkeyId(7)", and message() then yields "Hotkey with id HotkeyId(7) not
// found".
Error Error::hotkey_not_found(std::uint32_t id) {
  return Error(Kind::HotkeyNotFound, fmt::format("HotkeyId({})", id));
}

// The switch has no default, so a compiler with switch warnings on can point out a kind added
// without its text.
std::string Error::message() const {
  switch (kind_) {
    case Kind::AccessibilityNotGranted:
      // No system-wide permission switch guards key listening on an X11 desktop; the listener
      // needs the display and the accessibility bus.
      return "Accessibility permission not granted. Please enable it in your desktop's settings > Accessibility";
    case Kind::EventTapCreationFailed: return fmt::format("Failed to create event tap: {}", payload_);
    case Kind::RunLoopSourceCreationFailed: return "Failed to create run loop source";
    case Kind::HotkeyNotFound: return fmt::format("Hotkey with id {} not found", payload_);
    case Kind::HotkeyAlreadyRegistered: return fmt::format("Hotkey already registered: {}", payload_);
    case Kind::EventLoopNotRunning: return "Event loop not running";
    case Kind::Timeout: return "Operation timed out";
    case Kind::RecordingFailed: return "Failed to start recording";
    case Kind::PlatformError: return fmt::format("Platform error: {}", payload_);
    case Kind::EmptyHotkey: return "Hotkey cannot be empty (must have at least a key or modifiers)";
    case Kind::InvalidHotkeyFormat: return fmt::format("Invalid hotkey format: {}", payload_);
    case Kind::UnrecognisedKey: return fmt::format("Unknown key: {}", payload_);
    case Kind::UnrecognisedModifier: return fmt::format("Unknown modifier: {}", payload_);
    case Kind::MutexPoisoned: return "Internal error: Mutex poisoned";
    case Kind::IoError: return fmt::format("IO error: {}", payload_);
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return {};
}

}  // namespace keffa_keys
