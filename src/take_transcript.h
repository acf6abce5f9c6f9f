#pragma once
// The transcript of one take, as the engines and the cloud service produce it and as the dictation
// flow and history read it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorsaline {

// One stretch of speech, in milliseconds from the start of the take.
struct TimedSegment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  std::optional<std::string> speaker;  // none when the engine does not tell voices apart

  bool operator==(const TimedSegment&) const = default;
};

struct TakeTranscript {
  std::string text;
  std::vector<TimedSegment> segments;
};

}  // namespace vorsaline
