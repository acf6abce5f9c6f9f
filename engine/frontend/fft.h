// Double-precision discrete Fourier transforms for the feature front ends.
//
// Debian's kissfft is built for single precision only, and the front ends need the weak upper mel
// bands of speech to keep their value to well below 1e-4 of the log energy, so the transforms are
// our own, in double precision, with the twiddles computed once per size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe {

// Power spectrum |X_k|^2, k = 0 .. n/2, of the unnormalised DFT of n real samples.
// A power of two goes through a complex radix-2 transform of n/2 points and the real-input split;
// any other even size is decomposed into halves down to an odd size, which is transformed directly.
// Immutable after construction; `power` may be called from several threads at once, each with its
// own scratch.
class RealPowerSpectrum {
 public:
  // n must be even and at least 2 (the front ends refuse other sizes before building one).
  explicit RealPowerSpectrum(std::size_t n);

  std::size_t size() const { return n_; }
  // Scratch values `power` needs, per calling thread.
  std::size_t scratch_size() const;
  // frame: n samples; out: n/2 + 1 values; scratch: scratch_size() values.
  void power(const double* frame, double* out, double* scratch) const;

 private:
  void power_pow2(const double* frame, double* out, double* scratch) const;
  void power_mixed(const double* frame, double* out, double* scratch) const;
  void mixed(const double* x, std::size_t stride, std::size_t len, double* out, double* scratch) const;

  std::size_t n_;
  bool pow2_;
  // Power of two: bit reversal of the n/2-point transform, its twiddles e^(-2 pi i j/(n/2)) and the
  // split twiddles e^(-2 pi i k/n), interleaved re, im.
  std::vector<std::uint32_t> reverse_;
  std::vector<double> twiddle_;
  std::vector<double> split_;
  // Other sizes: cos and sin of 2 pi i / n.
  std::vector<double> cos_table_;
  std::vector<double> sin_table_;
};

bool is_power_of_two(std::size_t n);

}  // namespace transcribe
