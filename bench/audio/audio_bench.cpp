// Cost of the microphone worker's per-take stages: resampling and the level meter per second of
// audio, and the voice detectors per frame on one thread. Each figure is also given as a share
// of the audio's own duration (realtime_share), which is what decides whether capture keeps up.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "src/audio_toolkit/audio/capture_stream.h"
#include "src/audio_toolkit/audio/resampler.h"
#include "src/audio_toolkit/audio/visualizer.h"
#include "src/audio_toolkit/vad/compact_vad.h"
#include "src/audio_toolkit/vad/silero_vad.h"

namespace {

using namespace vorsaline::audio_toolkit;

// Wall time spent per second of audio processed: below 1 the stage keeps up with capture.
class RealtimeShare {
 public:
  explicit RealtimeShare(double audio_seconds_per_iteration) : audio_(audio_seconds_per_iteration) {}
  void report(benchmark::State& state) const {
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    state.counters["realtime_share"] = spent / (audio_ * static_cast<double>(state.iterations()));
  }

 private:
  double audio_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::vector<float> noise(std::size_t n) {
  std::mt19937 gen(1);
  std::normal_distribution<float> dist(0.0f, 0.1f);
  std::vector<float> s(n);
  for (float& x : s) x = dist(gen);
  return s;
}

// One second of device audio in the worker's 50 ms chunks.
void BM_ResamplePerAudioSecond(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  auto input = noise(rate);
  auto r = audio::FrameResampler::create(rate).value();
  std::size_t produced = 0;
  RealtimeShare share(1.0);
  for (auto _ : state) {
    for (std::size_t at = 0; at < input.size(); at += rate / 20) {
      r.push(std::span<const float>(input).subspan(at, std::min<std::size_t>(rate / 20, input.size() - at)),
             [&](std::span<const float> s) { produced += s.size(); });
    }
  }
  benchmark::DoNotOptimize(produced);
  share.report(state);
}
BENCHMARK(BM_ResamplePerAudioSecond)->Arg(44100)->Arg(48000)->Arg(96000)->Unit(benchmark::kMicrosecond);

void BM_LevelMeterPerAudioSecond(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  auto input = noise(rate);
  audio::AudioVisualiser v(rate);
  std::size_t lists = 0;
  RealtimeShare share(1.0);
  for (auto _ : state) {
    for (std::size_t at = 0; at < input.size(); at += rate / 20) {
      if (v.feed(std::span<const float>(input).subspan(at, std::min<std::size_t>(rate / 20, input.size() - at)))) ++lists;
    }
  }
  benchmark::DoNotOptimize(lists);
  share.report(state);
}
BENCHMARK(BM_LevelMeterPerAudioSecond)->Arg(16000)->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond);

// The data callback on a 10 ms stereo 16-bit buffer, averaging the channels into the ring.
void BM_CaptureCallbackPerBuffer(benchmark::State& state) {
  auto [producer, consumer] = audio::make_capture_ring(96000);
  audio::InputCallbackState cb;
  cb.producer = producer;
  cb.control = std::make_shared<audio::CaptureControl>();
  cb.channels = 2;
  std::vector<std::int16_t> buffer(2 * 480, 1234);
  for (auto _ : state) {
    audio::input_callback<std::int16_t>(cb, buffer.data(), buffer.size());
    consumer.skip(consumer.readable());
  }
}
BENCHMARK(BM_CaptureCallbackPerBuffer);

void BM_SileroPerFrame(benchmark::State& state) {
  auto vad = vad::SileroVad::create(std::string(VORSALINE_SOURCE_DIR) + "/resources/models/silero_vad_v4.onnx");
  if (!vad) {
    state.SkipWithError(vad.error().c_str());
    return;
  }
  auto input = noise(480 * 100);
  std::size_t i = 0;
  RealtimeShare share(0.030);
  for (auto _ : state) {
    auto p = (*vad)->probability(std::span<const float>(input).subspan(480 * (i++ % 100), 480));
    benchmark::DoNotOptimize(p);
  }
  share.report(state);
}
BENCHMARK(BM_SileroPerFrame)->Unit(benchmark::kMicrosecond);

void BM_CompactPerFrame(benchmark::State& state) {
  vad::CompactVad vad;
  auto input = noise(256 * 100);
  std::size_t i = 0;
  RealtimeShare share(0.016);
  for (auto _ : state) {
    auto s = vad.score(std::span<const float>(input).subspan(256 * (i++ % 100), 256));
    benchmark::DoNotOptimize(s);
  }
  share.report(state);
}
BENCHMARK(BM_CompactPerFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
