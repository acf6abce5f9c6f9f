#pragma once
// Conversion of the device rate to 16 kHz. FftResampler converts fixed chunks of 1024 input
// samples with one FFT overlap-add pass per block of its own size; FrameResampler is the
// microphone worker's stage around it: it gathers device samples into chunks, keeps the totals,
// and at the end of a take flushes exactly the output the take's input accounts for.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "src/base/result.h"

namespace vorsaline::audio_toolkit::audio {

class FftResampler {
 public:
  static constexpr std::size_t kChunk = 1024;

  // One channel from `rate_in` to `rate_out`; fails for a rate of 0.
  static Result<FftResampler> create(std::uint32_t rate_in, std::uint32_t rate_out);

  FftResampler(FftResampler&&) noexcept;
  FftResampler& operator=(FftResampler&&) noexcept;
  ~FftResampler();

  // Converts exactly kChunk samples. The answer stays valid until the next call.
  std::span<const float> process(std::span<const float> chunk);
  // Converts fewer samples than a chunk, padded with zeros; with no samples, a chunk of silence.
  std::span<const float> process_partial(std::span<const float> partial);
  // Back to the freshly created state.
  void reset();
  // Output sample m carries the input at time (m - output_delay()) / rate_out.
  std::size_t output_delay() const;

 private:
  struct Impl;
  explicit FftResampler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class FrameResampler {
 public:
  static constexpr std::uint32_t kTargetRate = 16000;

  static Result<FrameResampler> create(std::uint32_t device_rate);

  // Takes device-rate samples; `emit` receives each converted run of 16 kHz samples.
  template <typename Emit>
  void push(std::span<const float> samples, Emit&& emit) {
    input_total_ += samples.size();
    while (!samples.empty()) {
      std::size_t take = std::min(samples.size(), FftResampler::kChunk - pending_);
      std::copy_n(samples.begin(), take, input_.begin() + static_cast<std::ptrdiff_t>(pending_));
      pending_ += take;
      samples = samples.subspan(take);
      if (pending_ == FftResampler::kChunk) {
        auto out = converter_.process(input_);
        output_total_ += out.size();
        pending_ = 0;
        if (!out.empty()) emit(out);
      }
    }
  }

  // Converts what is buffered, then silence (at most 8 chunks of it) until the output covers
  // input × 16000 ÷ device rate samples plus the converter's delay.
  template <typename Emit>
  void flush(Emit&& emit) {
    if (pending_ > 0) {
      auto out = converter_.process_partial(std::span<const float>(input_).first(pending_));
      output_total_ += out.size();
      pending_ = 0;
      if (!out.empty()) emit(out);
    }
    if (input_total_ == 0) return;
    const std::uint64_t expected = input_total_ * kTargetRate / device_rate_ + converter_.output_delay();
    for (int i = 0; i < 8 && output_total_ < expected; ++i) {
      auto out = converter_.process_partial({});
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), expected - output_total_));
      output_total_ += take;
      if (take > 0) emit(out.first(take));
    }
  }

  // Empties the input and sets both totals to 0 (the start of a take).
  void reset();

  std::uint64_t input_total() const { return input_total_; }
  std::uint64_t output_total() const { return output_total_; }
  std::size_t output_delay() const { return converter_.output_delay(); }

 private:
  FrameResampler(std::uint32_t rate, FftResampler converter);
  std::uint32_t device_rate_;
  FftResampler converter_;
  std::vector<float> input_;
  std::size_t pending_ = 0;
  std::uint64_t input_total_ = 0;
  std::uint64_t output_total_ = 0;
};

}  // namespace vorsaline::audio_toolkit::audio
