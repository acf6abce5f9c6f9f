/*
 * Turns a frame of real samples into squared magnitudes by one of two routes, chosen once from the
 * frame size. The constructor fills the tables of the chosen route, and the transforms only read
 * them. Working memory comes from the caller, and its required size differs between the routes.
 */
#include "fft.h"

#include <cmath>
#include <numbers>

namespace transcribe {

// n & (n - 1) clears the lowest set bit: 8 & 7 is 0, while 12 & 11 leaves 8. Zero would pass that
// test, so it is excluded.
bool is_power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

RealPowerSpectrum::RealPowerSpectrum(std::size_t n) : n_(n), pow2_(is_power_of_two(n)) {
  const double two_pi = 2.0 * std::numbers::pi;
  if (pow2_) {
    const std::size_t m = n / 2;
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < m) ++bits;
    reverse_.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
      std::size_t r = 0;
      // Mirrors the index within its bits: for m = 8, index 3 (011) maps to 6 (110).
      for (std::size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
      reverse_[i] = static_cast<std::uint32_t>(r);
    }
    twiddle_.resize(m);  // m/2 complex values
    for (std::size_t j = 0; j < m / 2; ++j) {
      const double a = two_pi * static_cast<double>(j) / static_cast<double>(m);
      twiddle_[2 * j] = std::cos(a);
      twiddle_[2 * j + 1] = -std::sin(a);
    }
    split_.resize(2 * m);
    for (std::size_t k = 0; k < m; ++k) {
      const double a = two_pi * static_cast<double>(k) / static_cast<double>(n);
      split_[2 * k] = std::cos(a);
      split_[2 * k + 1] = -std::sin(a);
    }
  } else {
    cos_table_.resize(n);
    sin_table_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double a = two_pi * static_cast<double>(i) / static_cast<double>(n);
      cos_table_[i] = std::cos(a);
      sin_table_[i] = std::sin(a);
    }
  }
}

// The first route holds n/2 complex values. The second needs 2n for the spectrum plus 2n + n + n/2
// + ... for the recursion, which stays below 6n.
std::size_t RealPowerSpectrum::scratch_size() const { return pow2_ ? n_ : 6 * n_; }

void RealPowerSpectrum::power(const double* frame, double* out, double* scratch) const {
  if (pow2_) {
    power_pow2(frame, out, scratch);
  } else {
    power_mixed(frame, out, scratch);
  }
}

// Even samples as real parts, odd ones as imaginary parts, one complex transform of n/2 points,
// then the two interleaved real spectra are separated.
void RealPowerSpectrum::power_pow2(const double* frame, double* out, double* z) const {
  const std::size_t m = n_ / 2;
  for (std::size_t i = 0; i < m; ++i) {
    // Storing in bit-reversed order lets the butterflies work in place and leave the bins in
    // natural order.
    const std::size_t r = reverse_[i];
    z[2 * r] = frame[2 * i];
    z[2 * r + 1] = frame[2 * i + 1];
  }
  for (std::size_t len = 2; len <= m; len <<= 1) {
    const std::size_t half = len / 2;
    // One table serves every span: with m = 8 and len = 4 the step is 2, so entries 0 and 2 are
    // used.
    const std::size_t step = m / len;
    for (std::size_t base = 0; base < m; base += len) {
      for (std::size_t j = 0; j < half; ++j) {
        const double wr = twiddle_[2 * j * step];
        const double wi = twiddle_[2 * j * step + 1];
        double* u = z + 2 * (base + j);
        double* v = z + 2 * (base + j + half);
        const double tr = v[0] * wr - v[1] * wi;
        const double ti = v[0] * wi + v[1] * wr;
        v[0] = u[0] - tr;
        v[1] = u[1] - ti;
        u[0] += tr;
        u[1] += ti;
      }
    }
  }
  // Bin 0 holds the sum of the even samples and the sum of the odd ones. For {1, 2, 3, 4} these
  // are 4 and 6, so out[0] is 100 and out[2] is 4.
  const double dc = z[0] + z[1];
  const double nyquist = z[0] - z[1];
  out[0] = dc * dc;
  out[m] = nyquist * nyquist;
  for (std::size_t k = 1; k < m; ++k) {
    const double a = z[2 * k], b = z[2 * k + 1];
    const double c = z[2 * (m - k)], d = z[2 * (m - k) + 1];
    // Conjugate symmetry separates the even samples' spectrum (er, ei) from the odd samples' (orr,
    // oi); the split twiddle then joins them. For {1, 2, 3, 4}, bin 1 is -2 + 2i, with power 8.
    const double er = 0.5 * (a + c), ei = 0.5 * (b - d);
    const double orr = 0.5 * (b + d), oi = -0.5 * (a - c);
    const double wr = split_[2 * k], wi = split_[2 * k + 1];
    const double xr = er + wr * orr - wi * oi;
    const double xi = ei + wr * oi + wi * orr;
    out[k] = xr * xr + xi * xi;
  }
}

void RealPowerSpectrum::power_mixed(const double* frame, double* out, double* scratch) const {
  double* spectrum = scratch;
  mixed(frame, 1, n_, spectrum, scratch + 2 * n_);
  for (std::size_t k = 0; k <= n_ / 2; ++k) {
    out[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
  }
}

// Decimation in time: halves while the length is even, a direct transform once it is odd.
void RealPowerSpectrum::mixed(const double* x, std::size_t stride, std::size_t len, double* out,
                              double* scratch) const {
  const std::size_t s = n_ / len;
  if (len % 2 == 1) {
    for (std::size_t k = 0; k < len; ++k) {
      double re = 0.0, im = 0.0;
      for (std::size_t j = 0; j < len; ++j) {
        // Reducing j * k modulo len keeps the index inside the table: with n = 12 and len = 3, j =
        // k = 2 gives 1 * 4 = 4.
        const std::size_t idx = (j * k % len) * s;
        const double v = x[j * stride];
        re += v * cos_table_[idx];
        im -= v * sin_table_[idx];
      }
      out[2 * k] = re;
      out[2 * k + 1] = im;
    }
    return;
  }
  const std::size_t half = len / 2;
  double* even = scratch;
  double* odd = scratch + 2 * half;
  mixed(x, 2 * stride, half, even, scratch + 2 * len);
  // Both halves reuse the same scratch tail, which works because the first has finished with it
  // before the second starts.
  mixed(x + stride, 2 * stride, half, odd, scratch + 2 * len);
  for (std::size_t k = 0; k < half; ++k) {
    const double wr = cos_table_[k * s], wi = -sin_table_[k * s];
    const double tr = odd[2 * k] * wr - odd[2 * k + 1] * wi;
    const double ti = odd[2 * k] * wi + odd[2 * k + 1] * wr;
    out[2 * k] = even[2 * k] + tr;
    out[2 * k + 1] = even[2 * k + 1] + ti;
    out[2 * (k + half)] = even[2 * k] - tr;
    out[2 * (k + half) + 1] = even[2 * k + 1] - ti;
  }
}

}  // namespace transcribe
