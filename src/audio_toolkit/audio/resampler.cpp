#include "src/audio_toolkit/audio/resampler.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

namespace vorsaline::audio_toolkit::audio {

namespace {

// Whether n has no prime factor above 5: the transform sizes kissfft computes fastest.
bool smooth(std::size_t n) {
  for (std::size_t p : {2u, 3u, 5u}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

}  // namespace

// Blocks of n_in input samples become blocks of n_out output samples covering the same time
// span (n_in / rate_in = n_out / rate_out). Each block is zero-padded to twice its length,
// filtered in the frequency domain with a windowed-sinc low-pass whose support fits the padding,
// carried over to the output rate by keeping the bins below both Nyquist limits, and
// overlap-added with the previous block's tail.
struct FftResampler::Impl {
  struct FftrDeleter {
    void operator()(kiss_fftr_cfg cfg) const { kiss_fftr_free(cfg); }
  };
  using FftrPlan = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, FftrDeleter>;

  std::size_t n_in = 0, n_out = 0, delay = 0, bins = 0;
  FftrPlan forward, inverse;
  std::vector<kiss_fft_cpx> filter;  // the low-pass spectrum, scaled for the round trip
  std::vector<float> block;          // input gathered for the next block
  std::size_t filled = 0;
  std::vector<float> time_in;         // 2·n_in
  std::vector<kiss_fft_cpx> spec_in;  // n_in + 1
  std::vector<kiss_fft_cpx> spec_out; // n_out + 1
  std::vector<float> time_out;        // 2·n_out
  std::vector<float> overlap;         // n_out
  std::vector<float> out;
  std::vector<float> zeros;

  void run_block() {
    std::copy(block.begin(), block.end(), time_in.begin());
    std::fill(time_in.begin() + static_cast<std::ptrdiff_t>(n_in), time_in.end(), 0.0f);
    kiss_fftr(forward.get(), time_in.data(), spec_in.data());
    std::fill(spec_out.begin(), spec_out.end(), kiss_fft_cpx{0.0f, 0.0f});
    for (std::size_t k = 0; k < bins; ++k) {
      const kiss_fft_cpx x = spec_in[k], h = filter[k];
      spec_out[k] = kiss_fft_cpx{x.r * h.r - x.i * h.i, x.r * h.i + x.i * h.r};
    }
    kiss_fftri(inverse.get(), spec_out.data(), time_out.data());
    for (std::size_t i = 0; i < n_out; ++i) {
      out.push_back(time_out[i] + overlap[i]);
      overlap[i] = time_out[n_out + i];
    }
  }

  std::span<const float> feed(std::span<const float> samples) {
    out.clear();
    while (!samples.empty()) {
      std::size_t take = std::min(samples.size(), n_in - filled);
      std::copy_n(samples.begin(), take, block.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += take;
      samples = samples.subspan(take);
      if (filled == n_in) {
        run_block();
        filled = 0;
      }
    }
    return out;
  }
};

Result<FftResampler> FftResampler::create(std::uint32_t rate_in, std::uint32_t rate_out) {
  if (rate_in == 0 || rate_out == 0) return fail(fmt::format("cannot resample from {} Hz to {} Hz", rate_in, rate_out));
  auto impl = std::make_unique<Impl>();
  const std::uint32_t g = std::gcd(rate_in, rate_out);
  const std::size_t unit_in = rate_in / g, unit_out = rate_out / g;
  std::size_t units = (kChunk + unit_in - 1) / unit_in;
  while (!smooth(units)) ++units;
  impl->n_in = units * unit_in;
  impl->n_out = units * unit_out;
  impl->delay = impl->n_out / 2;
  impl->bins = std::min(impl->n_in, impl->n_out) + 1;
  if (impl->n_in > (1u << 22) || impl->n_out > (1u << 22)) {
    return fail(fmt::format("cannot resample from {} Hz to {} Hz", rate_in, rate_out));
  }
  impl->forward.reset(kiss_fftr_alloc(static_cast<int>(2 * impl->n_in), 0, nullptr, nullptr));
  impl->inverse.reset(kiss_fftr_alloc(static_cast<int>(2 * impl->n_out), 1, nullptr, nullptr));
  if (!impl->forward || !impl->inverse) return fail("could not plan the resampler's transforms");

  // Low-pass at 95 % of the lower Nyquist limit, Blackman-windowed, centred on the delay.
  const double n_in = static_cast<double>(impl->n_in);
  const double centre = static_cast<double>(impl->delay) * rate_in / rate_out;
  const double half = std::min(centre, n_in - centre);
  const double cutoff = 0.95 * 0.5 * std::min(rate_in, rate_out) / rate_in;  // cycles per input sample
  std::vector<double> taps(2 * impl->n_in, 0.0);
  double sum = 0.0;
  for (std::size_t n = 0; n <= impl->n_in; ++n) {
    const double t = static_cast<double>(n) - centre;
    if (std::abs(t) > half) continue;
    const double x = 2.0 * cutoff * t;
    const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double u = std::numbers::pi * t / half;
    const double window = 0.42 + 0.5 * std::cos(u) + 0.08 * std::cos(2.0 * u);
    taps[n] = 2.0 * cutoff * sinc * window;
    sum += taps[n];
  }
  // Unit gain at DC; the inverse transform is unnormalised and the block lengths differ.
  const double scale = 1.0 / (sum * 2.0 * n_in);
  std::vector<float> taps_f(taps.size());
  std::transform(taps.begin(), taps.end(), taps_f.begin(), [&](double v) { return static_cast<float>(v * scale); });
  std::vector<kiss_fft_cpx> spectrum(impl->n_in + 1);
  kiss_fftr(impl->forward.get(), taps_f.data(), spectrum.data());
  impl->filter.assign(spectrum.begin(), spectrum.begin() + static_cast<std::ptrdiff_t>(impl->bins));

  impl->block.assign(impl->n_in, 0.0f);
  impl->time_in.assign(2 * impl->n_in, 0.0f);
  impl->spec_in.assign(impl->n_in + 1, kiss_fft_cpx{0.0f, 0.0f});
  impl->spec_out.assign(impl->n_out + 1, kiss_fft_cpx{0.0f, 0.0f});
  impl->time_out.assign(2 * impl->n_out, 0.0f);
  impl->overlap.assign(impl->n_out, 0.0f);
  impl->out.reserve(((kChunk + impl->n_in) / impl->n_in + 1) * impl->n_out);
  impl->zeros.assign(kChunk, 0.0f);
  return FftResampler(std::move(impl));
}

FftResampler::FftResampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FftResampler::FftResampler(FftResampler&&) noexcept = default;
FftResampler& FftResampler::operator=(FftResampler&&) noexcept = default;
FftResampler::~FftResampler() = default;

std::span<const float> FftResampler::process(std::span<const float> chunk) { return impl_->feed(chunk); }

std::span<const float> FftResampler::process_partial(std::span<const float> partial) {
  partial = partial.first(std::min(partial.size(), kChunk));
  std::copy(partial.begin(), partial.end(), impl_->zeros.begin());
  auto out = impl_->feed(impl_->zeros);
  std::fill_n(impl_->zeros.begin(), partial.size(), 0.0f);
  return out;
}

void FftResampler::reset() {
  impl_->filled = 0;
  std::fill(impl_->overlap.begin(), impl_->overlap.end(), 0.0f);
  impl_->out.clear();
}

std::size_t FftResampler::output_delay() const { return impl_->delay; }

Result<FrameResampler> FrameResampler::create(std::uint32_t device_rate) {
  auto converter = FftResampler::create(device_rate, kTargetRate);
  if (!converter) return fail(converter.error());
  return FrameResampler(device_rate, std::move(*converter));
}

FrameResampler::FrameResampler(std::uint32_t rate, FftResampler converter)
    : device_rate_(rate), converter_(std::move(converter)), input_(FftResampler::kChunk, 0.0f) {}

void FrameResampler::reset() {
  pending_ = 0;
  input_total_ = 0;
  output_total_ = 0;
  converter_.reset();
}

}  // namespace vorsaline::audio_toolkit::audio
