#pragma once
// The Silero voice-activity model (version 4, ONNX) on frames of 480 samples (30 ms), through
// ONNX Runtime on one thread, carrying its two recurrent states from frame to frame.
#include <array>
#include <filesystem>
#include <memory>

#include "src/audio_toolkit/vad/voice_activity_detector.h"

namespace vorsaline::audio_toolkit::vad {

class SileroVad : public VoiceActivityDetector {
 public:
  static constexpr std::size_t kFrame = 480;
  static constexpr float kThreshold = 0.3f;

  static Result<std::unique_ptr<SileroVad>> create(const std::filesystem::path& model);
  ~SileroVad() override;

  Result<VadFrame> push_frame(std::span<const float> frame) override;
  std::size_t frame_len() const override { return kFrame; }
  Result<bool> is_voice(std::span<const float> frame) override;
  void reset() override;

  // The model's speech probability for the frame, advancing the recurrent state.
  Result<float> probability(std::span<const float> frame);
  // Speech when the probability is above the threshold; NaN is noise.
  static bool is_speech_probability(float p) { return p > kThreshold; }

 private:
  struct Impl;
  explicit SileroVad(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorsaline::audio_toolkit::vad
