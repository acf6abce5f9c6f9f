#pragma once
// A lightweight detector on frames of 256 samples (16 ms) that needs no model file. It scores a
// frame from two cues: how far its 300–4000 Hz energy rises above the noise floor (the quietest
// frame of the last 1.5 s), and how far the spectrum in that band is from flat (steady broadband
// noise is flat, voiced speech has harmonics and formants).
#include <array>
#include <memory>

#include "src/audio_toolkit/vad/voice_activity_detector.h"

namespace vorsaline::audio_toolkit::vad {

class CompactVad : public VoiceActivityDetector {
 public:
  static constexpr std::size_t kFrame = 256;
  static constexpr float kThreshold = 0.5f;

  CompactVad();
  ~CompactVad() override;

  Result<VadFrame> push_frame(std::span<const float> frame) override;
  std::size_t frame_len() const override { return kFrame; }
  Result<bool> is_voice(std::span<const float> frame) override;
  void reset() override;

  // The frame's speech score in 0..1, advancing the detector's state.
  Result<float> score(std::span<const float> frame);
  // Speech when the score reaches the threshold; NaN is noise.
  static bool is_speech_score(float s) { return s >= kThreshold; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::array<float, kFrame> clamped_{};
};

}  // namespace vorsaline::audio_toolkit::vad
