/*
 * Defines a value type that pairs a kind with an optional text payload, and the result alias that
 * carries it. Errors are made through the named factories, which fix which kinds take a text,
 * since the constructor is private. Callers branch on kind() and display message(), which works
 * the payload into its sentence for the kinds that have one.
 */
#pragma once
// The key-listener library's error: what went wrong, with the text a caller shows the user.
#include <cstdint>
#include <expected>
#include <string>

namespace keffa_keys {

class Error {
 public:
  // A new kind needs a factory below and a case in message().
  enum class Kind {
    AccessibilityNotGranted,
    EventTapCreationFailed,
    RunLoopSourceCreationFailed,
    HotkeyNotFound,
    HotkeyAlreadyRegistered,
    EventLoopNotRunning,
    Timeout,
    RecordingFailed,
    PlatformError,
    EmptyHotkey,
    InvalidHotkeyFormat,
    UnrecognisedKey,
    UnrecognisedModifier,
    MutexPoisoned,
    IoError,
  };

  static Error accessibility_not_granted() { return Error(Kind::AccessibilityNotGranted); }
  static Error event_tap_creation_failed(std::string text) { return Error(Kind::EventTapCreationFailed, std::move(text)); }
  static Error run_loop_source_creation_failed() { return Error(Kind::RunLoopSourceCreationFailed); }
  // The payload is the id's debug form, so the message names it the way logs do.
  static Error hotkey_not_found(std::uint32_t id);
  static Error hotkey_already_registered(std::string text) { return Error(Kind::HotkeyAlreadyRegistered, std::move(text)); }
  static Error event_loop_not_running() { return Error(Kind::EventLoopNotRunning); }
  static Error timeout() { return Error(Kind::Timeout); }
  static Error recording_failed() { return Error(Kind::RecordingFailed); }
  static Error platform_error(std::string text) { return Error(Kind::PlatformError, std::move(text)); }
  static Error empty_hotkey() { return Error(Kind::EmptyHotkey); }
  static Error invalid_hotkey_format(std::string text) { return Error(Kind::InvalidHotkeyFormat, std::move(text)); }
  static Error unrecognised_key(std::string text) { return Error(Kind::UnrecognisedKey, std::move(text)); }
  static Error unrecognised_modifier(std::string text) { return Error(Kind::UnrecognisedModifier, std::move(text)); }
  static Error mutex_poisoned() { return Error(Kind::MutexPoisoned); }
  static Error io_error(std::string system_error) { return Error(Kind::IoError, std::move(system_error)); }

  Kind kind() const { return kind_; }
  // Empty for kinds whose factory takes no argument. The reference is valid only as long as this
  // Error.
  const std::string& payload() const { return payload_; }
  // The display text, for instance "Unknown key: foo".
  std::string message() const;

  // Compares kind and payload, so two UnrecognisedKey errors for "foo" and "bar" differ; compare
  // kind() to test the category alone.
  bool operator==(const Error&) const = default;

 private:
  explicit Error(Kind kind, std::string payload = {}) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

// A failing function returns std::unexpected with an Error; Result<void> suits operations with no
// value.
template <typename T>
using Result = std::expected<T, Error>;

}  // namespace keffa_keys
