#pragma once
// Voice activity detection on frames of 16 kHz mono samples: the detector interface shared by
// the raw detectors and the smoothing wrapper around them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "src/base/result.h"

namespace vorsaline::audio_toolkit::vad {

// What push_frame decided: Speech carries samples that belong to the take (the frame itself, or a
// longer run held back until speech began), valid until the next call on the detector.
class VadFrame {
 public:
  static VadFrame speech(std::span<const float> samples) { return VadFrame(true, samples); }
  static VadFrame noise() { return VadFrame(false, {}); }
  bool is_speech() const { return speech_; }
  std::span<const float> samples() const { return samples_; }

 private:
  VadFrame(bool speech, std::span<const float> samples) : speech_(speech), samples_(samples) {}
  bool speech_;
  std::span<const float> samples_;
};

// Frames at the end of a smoothing ring that were never handed out.
struct WithheldTail {
  std::size_t frames = 0;
  std::size_t voiced = 0;
  std::size_t onset_counter = 0;
  std::size_t hangover_counter = 0;
  bool in_speech = false;
};

struct SpeechStatus {
  bool speech_seen = false;
  std::uint32_t silent_frames = 0;  // meaningful only when speech was seen
};

class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;
  virtual Result<VadFrame> push_frame(std::span<const float> frame) = 0;
  virtual std::size_t frame_len() const = 0;
  virtual Result<bool> is_voice(std::span<const float> frame) = 0;
  virtual void set_hangover(std::size_t /*frames*/) {}
  virtual std::optional<WithheldTail> withheld_tail() const { return std::nullopt; }
  virtual SpeechStatus speech_status() const { return {}; }
  virtual void reset() = 0;
};

// Frames of `frame_len` 16 kHz samples that cover `ms` milliseconds, the last possibly partial.
constexpr std::size_t frames_for_ms(std::size_t ms, std::size_t frame_len) {
  return (ms * 16000 + frame_len * 1000 - 1) / (frame_len * 1000);
}

// The length check every detector makes: "expected {} samples, got {}".
std::string frame_length_error(std::size_t expected, std::size_t got);

}  // namespace vorsaline::audio_toolkit::vad
