/*
 * Turns audio samples into log-mel features on the CPU. init_host_frontend has to run first: it
 * copies the sizes, window and filter bank into the record and creates the spectrum last, so a
 * fresh record whose setup failed is refused by compute_log_mel. After that the record is only
 * read, which lets the workers share it.
 */
#include "gigaam/frontend.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "runtime/tensors.h"
#include "runtime/threads.h"

namespace transcribe::gigaam {

int init_host_frontend(GigaamHostFrontend& fe, const GigaamHParams& hp, const GigaamTensors& t) {
  fe.num_mels = hp.num_mels;
  fe.n_fft = hp.n_fft;
  fe.win_length = hp.win_length;
  fe.hop_length = hp.hop_length;
  fe.bins = hp.n_fft / 2 + 1;
  if (!read_tensor_to_f32(t.window, fe.window, "gigaam") || !read_tensor_to_f32(t.mel_filterbank, fe.filterbank, "gigaam")) {
    return 4;
  }
  // A NaN weight would pass through the later clamp and end up in the features, so it is refused
  // at load.
  for (const std::vector<float>* v : {&fe.window, &fe.filterbank}) {
    if (!std::all_of(v->begin(), v->end(), [](float x) { return std::isfinite(x); })) {
      log(TRANSCRIBE_LOG_ERROR, "gigaam: frontend.window and frontend.mel_filterbank must hold finite values");
      return 4;
    }
  }
  fe.spectrum.emplace(static_cast<size_t>(hp.n_fft));
  return 0;
}

int compute_log_mel(const GigaamHostFrontend& fe, const float* samples, int64_t n, std::vector<float>& out,
                    int& n_frames, int n_threads) {
  if (samples == nullptr || n < fe.win_length || !fe.spectrum) return 1;
  // Only whole windows count and left-over samples are dropped: 16000 samples with a window of 320
  // and a hop of 160 give 15680 / 160 + 1 = 99 frames.
  const int64_t frames = (n - fe.win_length) / fe.hop_length + 1;
  n_frames = static_cast<int>(frames);
  const auto bins = static_cast<size_t>(fe.bins), mels = static_cast<size_t>(fe.num_mels);
  out.assign(mels * static_cast<size_t>(frames), 0.0f);
  const int threads = n_threads >= 1 ? n_threads : resolve_n_threads(8);
  // No more workers than frames, so each has at least one to do.
  const int workers = static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(threads, frames), 1, 1 << 10));
  // Frames are dealt round-robin; each worker writes only its own frames' columns.
  parallel_for(workers, workers, [&](int w) {
    const RealPowerSpectrum& spectrum = *fe.spectrum;
    // These buffers belong to one worker and are reused for all its frames; the shared spectrum
    // keeps its working memory in scratch.
    std::vector<double> frame(static_cast<size_t>(fe.n_fft)), power(bins), scratch(spectrum.scratch_size());
    for (int64_t f = w; f < frames; f += workers) {
      const float* x = samples + f * fe.hop_length;
      std::fill(frame.begin(), frame.end(), 0.0);
      // Entries from win_length up to n_fft keep the zeros just written, which pads a window
      // shorter than the transform.
      for (int32_t k = 0; k < fe.win_length; ++k) frame[static_cast<size_t>(k)] = double{x[k]} * fe.window[static_cast<size_t>(k)];
      spectrum.power(frame.data(), power.data(), scratch.data());
      for (size_t m = 0; m < mels; ++m) {
        const float* row = fe.filterbank.data() + m * bins;
        double e = 0.0;
        for (size_t k = 0; k < bins; ++k) e += row[k] * power[k];
        // The lower limit keeps the logarithm finite for silence: an energy of 0 becomes
        // log(1e-9), about -20.7.
        out[m * static_cast<size_t>(frames) + static_cast<size_t>(f)] = static_cast<float>(std::log(std::clamp(e, 1e-9, 1e9)));
      }
    }
    return true;
  });
  return 0;
}

}  // namespace transcribe::gigaam
