#pragma once
// The transcript of one take, as the engines and the cloud service produce it and as the dictation
// flow and history read it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorsaline {

struct TimedSegment {
  std::uint64_t start_ms = 0;  // from the start of the take
  std::uint64_t end_ms = 0;
  std::optional<std::string> speaker;
  std::string text;
};

struct TakeTranscript {
  std::string text;
  std::vector<TimedSegment> segments;
};

}  // namespace vorsaline
