#pragma once
// An offline run of a loaded model over noise, and the counters the family benchmarks report for it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <vector>

#include "bench/parakeet_session.h"
#include "transcribe.h"

namespace offline_run {

// A model loaded from `path` with one session of `threads` threads and `seconds` of noise to run on.
class NoiseRun {
 public:
  NoiseRun(const std::filesystem::path& path, int seconds, int threads) : audio_(static_cast<size_t>(seconds) * 16000) {
    parakeet_model_file::load_session(path, threads, &model_, &session_);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (float& s : audio_) s = noise(rng);
  }
  ~NoiseRun() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  NoiseRun(const NoiseRun&) = delete;
  NoiseRun& operator=(const NoiseRun&) = delete;

  bool ok() const { return session_ != nullptr; }
  transcribe_session* session() const { return session_; }
  bool run() { return transcribe_run(session_, audio_.data(), static_cast<int>(audio_.size()), nullptr) == TRANSCRIBE_STATUS_OK; }

 private:
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
  std::vector<float> audio_;
};

// Runs `loaded` for every iteration of `state` and sets x_realtime, the stage split in ms, the load
// time and the peak RSS; with `encoder_flops`, also the encoder's GFLOP/s and, when `mulmat_gflops`
// is above 0, that as a share of ggml's own matrix products (encoder_of_mulmat).
inline void count_runs(benchmark::State& state, NoiseRun& loaded, int seconds, double encoder_flops,
                       double mulmat_gflops) {
  transcribe_timings t{};
  double frontend = 0, encode = 0, decode = 0;
  for (auto _ : state) {
    if (!loaded.run()) {
      state.SkipWithError("run failed");
      return;
    }
    t.struct_size = sizeof t;
    transcribe_get_timings(loaded.session(), &t);
    frontend += t.frontend_ms;
    encode += t.encode_ms;
    decode += t.decode_ms;
  }
  const double n = static_cast<double>(state.iterations());
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["x_realtime"] = benchmark::Counter(seconds * n, benchmark::Counter::kIsRate);
  state.counters["frontend_ms"] = frontend / n;
  state.counters["encoder_ms"] = encode / n;
  state.counters["decoder_ms"] = decode / n;
  state.counters["load_ms"] = t.load_ms;
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  const double encoder_gflops = encoder_flops / (encode / n / 1000.0) / 1e9;
  state.counters["encoder_gflops"] = encoder_gflops;
  if (mulmat_gflops > 0.0) state.counters["encoder_of_mulmat"] = encoder_gflops / mulmat_gflops;
}

}  // namespace offline_run
