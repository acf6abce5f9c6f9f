/*
 * Smooths the frame-by-frame verdicts of another detector into speech segments. push_frame keeps
 * recent frames in a ring, waits for a run of voiced frames before it opens a segment, and then
 * emits the whole ring so that the start of the speech is included. Unvoiced frames inside a
 * segment still pass until the hangover count runs out. is_voice goes through push_frame, so
 * calling both for one frame would count it twice.
 */
#include "src/audio_toolkit/vad/smoothed_vad.h"

#include <limits>

namespace vorsaline::audio_toolkit::vad {

SmoothedVad::SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, std::size_t prefill_frames,
                         std::size_t hangover_frames, std::size_t onset_frames)
    : inner_(std::move(inner)), prefill_frames_(prefill_frames), hangover_frames_(hangover_frames),
      onset_frames_(onset_frames) {}

std::unique_ptr<SmoothedVad> SmoothedVad::with_standard_counts(std::unique_ptr<VoiceActivityDetector> inner) {
  // Read while inner still holds the detector, since the next statement hands it over.
  const std::size_t len = inner->frame_len();
  return std::make_unique<SmoothedVad>(std::move(inner), frames_for_ms(450, len), frames_for_ms(450, len),
                                       frames_for_ms(60, len));
}

Result<VadFrame> SmoothedVad::push_frame(std::span<const float> frame) {
  // The oldest entry's storage is reused for the new frame once the ring is full.
  Entry entry;
  // The ring holds the prefill frames plus the current one. Only the sample buffer is taken over,
  // not the old entry's flags.
  if (ring_.size() >= prefill_frames_ + 1) {
    entry.samples = std::move(ring_.front().samples);
    ring_.pop_front();
  }
  entry.samples.assign(frame.begin(), frame.end());
  ring_.push_back(std::move(entry));
  while (ring_.size() > prefill_frames_ + 1) ring_.pop_front();

  auto verdict = inner_->is_voice(frame);
  // The frame is already in the ring at this point, but the counters stay as they were.
  if (!verdict) return fail(verdict.error());
  Entry& newest = ring_.back();
  newest.voiced = *verdict;

  if (*verdict) {
    silent_frames_ = 0;
    if (in_speech_) {
      hangover_counter_ = hangover_frames_;
      newest.emitted = true;
      return VadFrame::speech(frame);
    }
    // With onset_frames_ at 2, the first voiced frame is withheld as noise and the second opens
    // the segment.
    if (++onset_counter_ < onset_frames_) return VadFrame::noise();
    in_speech_ = true;
    speech_seen_ = true;
    hangover_counter_ = hangover_frames_;
    onset_counter_ = 0;
    output_.clear();
    for (Entry& e : ring_) {
      output_.insert(output_.end(), e.samples.begin(), e.samples.end());
      e.emitted = true;
    }
    return VadFrame::speech(output_);
  }

  // Stops at the maximum instead of wrapping to zero.
  if (silent_frames_ < std::numeric_limits<std::uint32_t>::max()) ++silent_frames_;
  // With a hangover of 15, the 15 unvoiced frames after the last voiced one are still speech and
  // the 16th ends the segment.
  if (in_speech_ && hangover_counter_ > 0) {
    --hangover_counter_;
    newest.emitted = true;
    return VadFrame::speech(frame);
  }
  if (in_speech_) {
    in_speech_ = false;
    return VadFrame::noise();
  }
  // An onset needs consecutive voiced frames, so one unvoiced frame starts the count again.
  onset_counter_ = 0;
  return VadFrame::noise();
}

Result<bool> SmoothedVad::is_voice(std::span<const float> frame) {
  auto r = push_frame(frame);
  if (!r) return fail(r.error());
  return r->is_speech();
}

std::optional<WithheldTail> SmoothedVad::withheld_tail() const {
  WithheldTail tail;
  // Walks back from the newest frame to the last one emitted; an empty ring gives zero counts.
  for (auto it = ring_.rbegin(); it != ring_.rend() && !it->emitted; ++it) {
    ++tail.frames;
    if (it->voiced) ++tail.voiced;
  }
  tail.onset_counter = onset_counter_;
  tail.hangover_counter = hangover_counter_;
  tail.in_speech = in_speech_;
  return tail;
}

void SmoothedVad::reset() {
  inner_->reset();
  ring_.clear();
  output_.clear();
  hangover_counter_ = 0;
  onset_counter_ = 0;
  silent_frames_ = 0;
  in_speech_ = false;
  speech_seen_ = false;
}

}  // namespace vorsaline::audio_toolkit::vad
