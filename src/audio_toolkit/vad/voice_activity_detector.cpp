/*
 * Words the message for a frame of the wrong length, naming the expected count first.
 */
#include "src/audio_toolkit/vad/voice_activity_detector.h"

#include <fmt/format.h>

namespace vorsaline::audio_toolkit::vad {

std::string frame_length_error(std::size_t expected, std::size_t got) {
  return fmt::format("expected {} samples, got {}", expected, got);
}

}  // namespace vorsaline::audio_toolkit::vad
