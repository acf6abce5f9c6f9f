#pragma once
// The level meter: sixteen band levels in 0..1 (band 0 the lowest, 400 Hz to 4 kHz on a square
// scale) from windows of about 33 ms of device-rate audio.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vorsaline::audio_toolkit::audio {

class AudioVisualiser {
 public:
  static constexpr std::size_t kBands = 16;

  explicit AudioVisualiser(std::uint32_t sample_rate);
  AudioVisualiser(AudioVisualiser&&) noexcept;
  AudioVisualiser& operator=(AudioVisualiser&&) noexcept;
  ~AudioVisualiser();

  // Appends the samples; once a window is full, answers its levels and empties the buffer
  // (samples beyond the window are not analysed).
  std::optional<std::vector<float>> feed(std::span<const float> samples);
  // Drops a partial window.
  void reset();

  std::size_t window_size() const { return n_; }
  // The FFT bins [start, end) averaged into each band.
  const std::array<std::pair<std::size_t, std::size_t>, kBands>& bands() const { return bands_; }

 private:
  struct Plan;
  std::uint32_t rate_;
  std::size_t n_;
  std::vector<float> window_;
  std::array<std::pair<std::size_t, std::size_t>, kBands> bands_{};
  std::vector<float> buffer_;
  std::unique_ptr<Plan> plan_;
};

// The window size for a device rate: of 256, 512, 1024 and 2048, the nearest to rate ÷ 30.
std::size_t visualiser_window_size(std::uint32_t sample_rate);

}  // namespace vorsaline::audio_toolkit::audio
