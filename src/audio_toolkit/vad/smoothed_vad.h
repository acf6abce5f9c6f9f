#pragma once
// Turns a raw detector's per-frame verdicts into stable speech segments: a short ring of recent
// frames is released as lead-in when speech begins (prefill), a few voiced frames in a row are
// needed to begin (onset), speech runs on after the last voiced frame (hangover), and trailing
// non-voiced frames are counted for the silence stop.
#include <deque>
#include <memory>
#include <vector>

#include "src/audio_toolkit/vad/voice_activity_detector.h"

namespace vorsaline::audio_toolkit::vad {

class SmoothedVad : public VoiceActivityDetector {
 public:
  SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, std::size_t prefill_frames, std::size_t hangover_frames,
              std::size_t onset_frames);
  // The standard counts for the inner detector's frame length: 450 ms of prefill and hangover,
  // 60 ms of onset.
  static std::unique_ptr<SmoothedVad> with_standard_counts(std::unique_ptr<VoiceActivityDetector> inner);

  Result<VadFrame> push_frame(std::span<const float> frame) override;
  std::size_t frame_len() const override { return inner_->frame_len(); }
  Result<bool> is_voice(std::span<const float> frame) override;
  void set_hangover(std::size_t frames) override { hangover_frames_ = frames; }
  std::optional<WithheldTail> withheld_tail() const override;
  SpeechStatus speech_status() const override { return {speech_seen_, silent_frames_}; }
  void reset() override;

  std::size_t prefill_frames() const { return prefill_frames_; }
  std::size_t hangover_frames() const { return hangover_frames_; }
  std::size_t onset_frames() const { return onset_frames_; }

 private:
  struct Entry {
    std::vector<float> samples;
    bool emitted = false;
    bool voiced = false;
  };

  std::deque<Entry> ring_;
  std::vector<float> output_;
  std::unique_ptr<VoiceActivityDetector> inner_;
  std::size_t prefill_frames_;
  std::size_t hangover_frames_;
  std::size_t onset_frames_;
  std::size_t hangover_counter_ = 0;
  std::size_t onset_counter_ = 0;
  std::uint32_t silent_frames_ = 0;
  bool in_speech_ = false;
  bool speech_seen_ = false;
};

}  // namespace vorsaline::audio_toolkit::vad
