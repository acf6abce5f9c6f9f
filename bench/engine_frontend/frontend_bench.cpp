// Feature extraction speed, reported as seconds of audio per second of wall time
// ("audio_x_realtime"): the log-mel front end for 30 s and 10 min at 1, 2 and 8 threads
// (128 bands, hop 160, n_fft 512), and the filter-bank front end for the same lengths.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/frontend/kaldi_fbank.h"
#include "engine/frontend/mel_frontend.h"

namespace {

constexpr int kRate = 16000;

// Voiced-sounding test audio: a gliding harmonic tone with noise, deterministic.
std::vector<float> audio(std::int64_t seconds) {
  std::vector<float> x(static_cast<std::size_t>(seconds * kRate));
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double f0 = 120.0 + 40.0 * std::sin(0.7 * t);
    double v = 0.0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2.0 * M_PI * f0 * h * t) / h;
    noise = noise * 1664525u + 1013904223u;
    x[i] = static_cast<float>(0.2 * v + 0.02 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5));
  }
  return x;
}

void BM_MelFeatures(benchmark::State& state) {
  const std::vector<float> x = audio(state.range(0));
  transcribe::FrontendConfig config;
  config.pad_mode = "constant";
  const transcribe::MelFrontend frontend(config);
  std::vector<float> out;
  int mels = 0, frames = 0;
  for (auto _ : state) {
    if (frontend.compute(x.data(), x.size(), out, mels, frames, static_cast<int>(state.range(1))) != 0) {
      state.SkipWithError("compute failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["audio_x_realtime"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MelFeatures)
    ->ArgNames({"seconds", "threads"})
    ->ArgsProduct({{30, 600}, {1, 2, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_KaldiFbank(benchmark::State& state) {
  const std::vector<float> x = audio(state.range(0));
  const transcribe::KaldiFbank fbank(transcribe::KaldiFbankConfig{});
  std::vector<float> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fbank.compute(x.data(), x.size(), out));
  }
  state.counters["audio_x_realtime"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KaldiFbank)->ArgName("seconds")->Arg(30)->Arg(600)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
