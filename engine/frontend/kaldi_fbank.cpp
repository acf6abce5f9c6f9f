/*
 * Turns samples into rows of log mel energies, with neighbouring frames stacked and optionally
 * normalised. The constructor validates the configuration and derives the transform size, the
 * filter weights with their non-zero spans, and the window. Each compute call then reads these,
 * conditions and transforms every frame, and gathers the frame features into output rows. Its
 * working buffers are local to the call.
 */
#include "kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace transcribe {
namespace {

// Itself a power of two, so rounding an accepted frame length up for the transform cannot exceed
// it.
constexpr int kMaxFrameLength = 65536;
constexpr int kMaxBands = 1024;
constexpr float kPreEmphasis = 0.97f;
// Keeps the logarithm finite: a band without energy comes out at about -15.94.
constexpr float kEnergyFloor = 1.1920929e-7f;  // the single-precision epsilon

double to_mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }
double to_hz(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

// In-place complex transform of a power-of-two length: bit reversal, then radix-2 butterflies of
// spans 2, 4, ..., with each span's twiddle advanced by complex multiplication, as Kaldi does.
void fft_in_place(std::vector<double>& re, std::vector<double>& im) {
  const std::size_t n = re.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    // j counts in bit-reversed order, carrying from the top bit down: for n = 8 it runs 4, 2, 6, 1
    // and so on. Swapping only when i < j exchanges each pair once instead of undoing it.
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (std::size_t span = 2; span <= n; span <<= 1) {
    const double angle = -2.0 * std::numbers::pi / static_cast<double>(span);
    const double step_re = std::cos(angle), step_im = std::sin(angle);
    for (std::size_t base = 0; base < n; base += span) {
      // The twiddle restarts at 1 for each block, so rounding from the repeated multiplication
      // builds up over one block only.
      double w_re = 1.0, w_im = 0.0;
      for (std::size_t k = 0; k < span / 2; ++k) {
        const std::size_t a = base + k, b = base + k + span / 2;
        const double t_re = re[b] * w_re - im[b] * w_im;
        const double t_im = re[b] * w_im + im[b] * w_re;
        re[b] = re[a] - t_re;
        im[b] = im[a] - t_im;
        re[a] += t_re;
        im[a] += t_im;
        // Held in a temporary because the next line still needs the old w_re.
        const double next = w_re * step_re - w_im * step_im;
        w_im = w_re * step_im + w_im * step_re;
        w_re = next;
      }
    }
  }
}

}  // namespace

// Reports the first broken rule, or nullopt when the configuration is accepted.
std::optional<std::string> validate_kaldi_fbank_config(const KaldiFbankConfig& c) {
  auto bad = [](const std::string& what, long long got) {
    return "filter-bank front end: " + what + " (got " + std::to_string(got) + ")";
  };
  if (c.num_mels < 1 || c.num_mels > kMaxBands) return bad("num_mels must be 1 to 1024", c.num_mels);
  if (c.sample_rate < 1) return bad("sample_rate must be at least 1", c.sample_rate);
  if (c.frame_length < 1 || c.frame_length > kMaxFrameLength)
    return bad("frame_length must be 1 to 65536", c.frame_length);
  // Zero is allowed and makes compute produce a single frame.
  if (c.frame_shift < 0) return bad("frame_shift must not be negative", c.frame_shift);
  if (c.lfr_m < 1 || c.lfr_m > 64) return bad("lfr_m must be 1 to 64", c.lfr_m);
  if (c.lfr_n < 1 || c.lfr_n > 64) return bad("lfr_n must be 1 to 64", c.lfr_n);
  // Both factors were bounded above, so the product is at most 1024 x 64 = 65536.
  const long long stacked = static_cast<long long>(c.num_mels) * c.lfr_m;
  if (c.out_dim < stacked) return bad("out_dim must be at least num_mels x lfr_m = " + std::to_string(stacked), c.out_dim);
  // The tables may be longer than out_dim, and are not looked at when normalisation is off.
  if (c.apply_cmvn) {
    const auto need = static_cast<std::size_t>(c.out_dim);
    if (c.cmvn_shift.size() < need)
      return bad("cmvn_shift must hold out_dim values", static_cast<long long>(c.cmvn_shift.size()));
    if (c.cmvn_scale.size() < need)
      return bad("cmvn_scale must hold out_dim values", static_cast<long long>(c.cmvn_scale.size()));
  }
  return std::nullopt;
}

// Called from the initialiser list, so a bad configuration throws before any table is sized from
// it.
static KaldiFbankConfig checked(KaldiFbankConfig config) {
  if (auto why = validate_kaldi_fbank_config(config)) throw std::invalid_argument(*why);
  return config;
}

// The transform size is the frame length rounded up to a power of two: 400 samples give 512.
KaldiFbank::KaldiFbank(KaldiFbankConfig config) : config_(checked(std::move(config))), fft_size_(1) {
  const KaldiFbankConfig& c = config_;
  while (fft_size_ < c.frame_length) fft_size_ *= 2;

  const std::size_t bins = static_cast<std::size_t>(fft_size_) / 2 + 1;
  const std::size_t mels = static_cast<std::size_t>(c.num_mels);
  filterbank_.assign(mels * bins, 0.0f);
  const double mel_low = to_mel(20.0), mel_high = to_mel(c.sample_rate / 2.0);
  // num_mels + 2 points evenly spaced in mel, from 20 Hz to half the sample rate, bound the bands.
  // Band j spans points j to j + 2, so each neighbour overlaps it by half.
  const double delta = (mel_high - mel_low) / static_cast<double>(c.num_mels + 1);
  for (std::size_t j = 0; j < mels; ++j) {
    const double left = to_hz(mel_low + static_cast<double>(j) * delta);
    const double centre = to_hz(mel_low + static_cast<double>(j + 1) * delta);
    const double right = to_hz(mel_low + static_cast<double>(j + 2) * delta);
    for (std::size_t k = 0; k < bins; ++k) {
      const double v = static_cast<double>(k) * c.sample_rate / fft_size_;
      if (!(v > left && v < right)) continue;
      // The edges are spaced in mel, but the slopes are linear in Hz. At 16000 Hz with 512 points,
      // bin 32 lies at 1000 Hz.
      const double w = v <= centre ? (v - left) / (centre - left) : (right - v) / (right - centre);
      filterbank_[j * bins + k] = static_cast<float>(w);
    }
  }

  band_start_.assign(mels, 0);
  band_end_.assign(mels, 0);
  for (std::size_t j = 0; j < mels; ++j) {
    const float* row = filterbank_.data() + j * bins;
    std::size_t first = 0, last = bins;
    while (first < bins && row[first] == 0.0f) ++first;
    while (last > first && row[last - 1] == 0.0f) --last;
    // A band narrow enough to fall between two bins has an all-zero row. Its span is then empty,
    // and its energy becomes the floor.
    band_start_[j] = first;
    band_end_[j] = last;
  }

  window_.resize(static_cast<std::size_t>(c.frame_length));
  for (int i = 0; i < c.frame_length; ++i) {
    // A length of 1 is handled apart because the formula would divide by zero.
    window_[static_cast<std::size_t>(i)] =
        c.frame_length == 1 ? 1.0f
                            : static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (c.frame_length - 1)));
  }
}

int KaldiFbank::compute(const float* pcm, std::size_t n, std::vector<float>& out) const {
  const KaldiFbankConfig& c = config_;
  const std::size_t length = static_cast<std::size_t>(c.frame_length);
  out.clear();
  // Input shorter than one frame gives an empty output and 0 rows, not a padded frame.
  if (pcm == nullptr || n < length) return 0;
  const std::size_t shift = static_cast<std::size_t>(c.frame_shift);
  // Only whole frames count: 1000 samples with length 400 and shift 160 give 600 / 160 + 1 = 4,
  // and the remaining samples are left out.
  const std::size_t frames = shift == 0 ? 1 : (n - length) / shift + 1;
  const std::size_t mels = static_cast<std::size_t>(c.num_mels);
  const std::size_t fft = static_cast<std::size_t>(fft_size_);
  const std::size_t bins = fft / 2 + 1;

  std::vector<float> feats(frames * mels);
  std::vector<float> s(length), power(bins);
  std::vector<double> re(fft), im(fft);
  for (std::size_t t = 0; t < frames; ++t) {
    const float* src = pcm + t * shift;
    for (std::size_t i = 0; i < length; ++i) s[i] = c.upscale_samples ? src[i] * 32768.0f : src[i];
    double sum = 0.0;
    for (float v : s) sum += v;
    const float mean = static_cast<float>(sum / static_cast<double>(length));
    for (float& v : s) v -= mean;
    // Runs from the end so that s[i - 1] is still the unfiltered sample; going forwards would feed
    // filtered values back in. The first sample has no predecessor and uses itself.
    for (std::size_t i = length - 1; i >= 1; --i) s[i] -= kPreEmphasis * s[i - 1];
    s[0] *= 1.0f - kPreEmphasis;
    for (std::size_t i = 0; i < length; ++i) s[i] *= window_[i];

    // The transform overwrote both arrays in the previous frame, so they are cleared again. This
    // also zero-pads the frame from its length to the transform size.
    std::fill(re.begin(), re.end(), 0.0);
    std::fill(im.begin(), im.end(), 0.0);
    std::copy(s.begin(), s.end(), re.begin());
    fft_in_place(re, im);
    for (std::size_t k = 0; k < bins; ++k) power[k] = static_cast<float>(re[k] * re[k] + im[k] * im[k]);

    for (std::size_t j = 0; j < mels; ++j) {
      const float* row = filterbank_.data() + j * bins;
      float e = 0.0f;
      // Only the triangle's span: adding its zero weights would not change the sum.
      for (std::size_t k = band_start_[j]; k < band_end_[j]; ++k) e += row[k] * power[k];
      feats[t * mels + j] = std::log(std::max(e, kEnergyFloor));
    }
  }

  const std::size_t stride = static_cast<std::size_t>(c.lfr_n);
  const std::size_t stack = static_cast<std::size_t>(c.lfr_m);
  const std::size_t width = static_cast<std::size_t>(c.out_dim);
  // Rounds up, so a last, incomplete group still gets a row: 10 frames with lfr_n = 6 give 2 rows.
  const std::size_t rows = (frames + stride - 1) / stride;
  const long long pad = (c.lfr_m - 1) / 2;
  // Columns past num_mels x lfr_m receive no features and stay zero until the normalisation, which
  // covers the full width.
  out.assign(rows * width, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = out.data() + r * width;
    for (std::size_t l = 0; l < stack; ++l) {
      const long long want = static_cast<long long>(r * stride + l) - pad;
      // Frames beyond either end are replaced by the nearest one. With lfr_m = 7, lfr_n = 6 and 10
      // frames, row 0 takes frames 0, 0, 0, 0, 1, 2, 3 and row 1 takes 3 to 9.
      const std::size_t src = static_cast<std::size_t>(std::clamp<long long>(want, 0, static_cast<long long>(frames) - 1));
      std::copy_n(feats.data() + src * mels, mels, row + l * mels);
    }
    // The shift is added, not subtracted, and before scaling, so the tables must be prepared for
    // that order and sign.
    if (c.apply_cmvn)
      for (std::size_t d = 0; d < width; ++d) row[d] = (row[d] + c.cmvn_shift[d]) * c.cmvn_scale[d];
  }
  return static_cast<int>(rows);
}

}  // namespace transcribe
