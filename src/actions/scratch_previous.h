#pragma once
// "Scratch that": removes the previous dictation from the focused field by selecting it and
// pressing Backspace, after checking that it is still there, unchanged and right before the caret.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vorsaline::actions {
class DictationHost;
}

namespace vorsaline::scratch_previous {

inline constexpr std::string_view kTarget = "keffa_app_lib::scratch_previous";

// A previous dictation is taken back only this soon after its paste (exactly this long still is).
inline constexpr std::chrono::seconds kMaxAge{300};
// Nor when it is longer than this, in UTF-16 code units.
inline constexpr std::size_t kMaxLength = 20000;

// Why nothing was taken back.
enum class ScratchMiss {
  NoPaste,
  TooOld,
  TooLong,
  OtherApp,
  Unreadable,
  HasSelection,
  NotAtCaret,
  NotSelectable,
  KeyFailed,
  Unsupported,
};

std::string_view miss_name(ScratchMiss miss);

struct ScratchOutcome {
  enum class Kind { TakenBack, Unconfirmed, Nothing };
  Kind kind = Kind::Nothing;
  std::size_t removed = 0;  // UTF-16 code units selected and deleted (TakenBack, Unconfirmed)
  ScratchMiss miss = ScratchMiss::NoPaste;  // for Nothing

  static ScratchOutcome taken_back(std::size_t units) { return {Kind::TakenBack, units, ScratchMiss::NoPaste}; }
  static ScratchOutcome unconfirmed(std::size_t units) { return {Kind::Unconfirmed, units, ScratchMiss::NoPaste}; }
  static ScratchOutcome nothing(ScratchMiss why) { return {Kind::Nothing, 0, why}; }
  bool operator==(const ScratchOutcome&) const = default;
  // "TakenBack(12)", "Unconfirmed(12)", "Nothing(TooOld)".
  std::string debug() const;
};

// Length of UTF-8 text in UTF-16 code units: a character outside the Basic Multilingual Plane counts 2.
std::size_t utf16_length(std::string_view utf8);

// Main thread: takes the previous dictation back, hides the overlay, sets the tray idle and says
// what happened.
ScratchOutcome take_back(actions::DictationHost& host);

}  // namespace vorsaline::scratch_previous
