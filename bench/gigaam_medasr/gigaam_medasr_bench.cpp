// GigaAM (RNN-T and CTC heads) and MedASR offline runs on random F16 files of the published sizes
// (model_files.h), for 5, 25 and 60 s of audio on 1, 2, 4 and 8 threads. Counters: audio seconds
// per wall second (x_realtime), the stage split in ms (the front end's own), the load time and the
// peak RSS; and the encoder's GFLOP/s against ggml's F16 matrix products on the encoder's own
// weight shapes, measured first in the same run (encoder_of_mulmat).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <optional>
#include <tuple>

#include "bench/engine_run_counters.h"
#include "bench/gigaam_medasr/model_files.h"
#include "transcribe.h"

namespace {

enum Model : int { kGigaamRnnt = 0, kGigaamCtc = 1, kMedasr = 2 };

const char* name_of(int model) {
  return model == kGigaamRnnt ? "gigaam-v3-rnnt" : model == kGigaamCtc ? "gigaam-v3-ctc" : "medasr";
}

// Mel frames, frames after the first stride-2 convolution and encoder frames of `seconds` of audio.
struct Frames {
  int64_t mel, first, encoder;
};

Frames frames_of(int model, int seconds) {
  const int64_t n = static_cast<int64_t>(seconds) * 16000;
  if (model == kMedasr) {
    const int64_t k = rotary_bench::medasr::kSubK, t = (n - 400) / 160 + 1, t1 = (t - k) / 2 + 1;
    return {t, t1, (t1 - k) / 2 + 1};
  }
  const int64_t t = (n - rotary_bench::gigaam::kFft) / 160 + 1, t1 = (t - 1) / 2 + 1;
  return {t, t1, (t1 - 1) / 2 + 1};
}

// Multiply-adds of the encoder, two operations each: the stem's dense layers and convolutions, per
// block both feed-forward modules, the four attention projections, scores and weighted values, the
// pointwise and depthwise convolutions, and MedASR's CTC projection. Norms and rotations are left out.
double encoder_flops(int model, int seconds) {
  const Frames f = frames_of(model, seconds);
  const double T = static_cast<double>(f.encoder), T1 = static_cast<double>(f.first), M = static_cast<double>(f.mel);
  double d, ff, k, layers, stem;
  if (model == kMedasr) {
    using namespace rotary_bench::medasr;
    d = kD, ff = kFf, k = kK, layers = kLayers;
    stem = 2.0 * M * kMels * d + 2.0 * T1 * kSubK * d * d + 2.0 * T * kSubK * d * kSubC + 2.0 * T * kSubC * d +
           2.0 * T * d * kVocab;
  } else {
    using namespace rotary_bench::gigaam;
    d = kD, ff = kFf, k = kK, layers = kLayers;
    stem = 2.0 * T1 * kSubK * kMels * d + 2.0 * T * kSubK * d * d;
  }
  const double block = 8.0 * T * d * ff + 8.0 * T * d * d + 4.0 * T * T * d + 6.0 * T * d * d + 2.0 * T * d * k;
  return stem + layers * block;
}

std::map<std::tuple<int, int, int>, double>& mulmat_gflops() {
  static std::map<std::tuple<int, int, int>, double> m;
  return m;
}

// The blocks' weight products, [D x D], [D x FF], [FF x D] and [D x 2D], times the encoder frames.
void BM_EncoderMatMul(benchmark::State& state) {
  const int model = static_cast<int>(state.range(0)), seconds = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const int64_t d = model == kMedasr ? rotary_bench::medasr::kD : rotary_bench::gigaam::kD;
  const int64_t ff = model == kMedasr ? rotary_bench::medasr::kFf : rotary_bench::gigaam::kFf;
  const int64_t t = frames_of(model, seconds).encoder;
  mulmat_gflops()[{model == kGigaamCtc ? kGigaamRnnt : model, seconds, threads}] =
      engine_bench::weight_products_gflops(state, GGML_TYPE_F16, {{d, d}, {d, ff}, {ff, d}, {d, 2 * d}}, t, threads);
}

// The model's random file, written on first use, loaded with `seconds` of noise to run on.
engine_bench::NoiseRun loaded_model(int model, int seconds, int threads) {
  const auto path = rotary_bench::model_path(name_of(model));
  if (!std::filesystem::exists(path)) {
    if (model == kMedasr) {
      rotary_bench::write_medasr(path);
    } else {
      rotary_bench::write_gigaam(path, model == kGigaamCtc);
    }
  }
  return engine_bench::NoiseRun(path, seconds, threads);
}

void BM_Run(benchmark::State& state) {
  const int model = static_cast<int>(state.range(0)), seconds = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  engine_bench::NoiseRun loaded = loaded_model(model, seconds, threads);
  if (!loaded.ok()) {
    state.SkipWithError("load failed");
    return;
  }
  loaded.run();  // warm-up: first touch of the weights and the compute buffers
  const int shapes = model == kGigaamCtc ? kGigaamRnnt : model;
  const auto it = mulmat_gflops().find({shapes, seconds, threads});
  engine_bench::count_runs(state, loaded, seconds, encoder_flops(model, seconds),
                           it != mulmat_gflops().end() ? std::optional<double>(it->second) : std::nullopt);
}

void MatMulArgs(benchmark::internal::Benchmark* b) {
  for (int model : {kGigaamRnnt, kMedasr}) {
    for (int seconds : {5, 25, 60}) {
      for (int threads : {1, 2, 4, 8}) b->Args({model, seconds, threads});
    }
  }
  b->ArgNames({"model", "seconds", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void RunArgs(benchmark::internal::Benchmark* b) {
  for (int model : {kGigaamRnnt, kGigaamCtc, kMedasr}) {
    for (int seconds : {5, 25, 60}) {
      for (int threads : {1, 2, 4, 8}) b->Args({model, seconds, threads});
    }
  }
  b->ArgNames({"model", "seconds", "threads"})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_EncoderMatMul)->Apply(MatMulArgs);
BENCHMARK(BM_Run)->Apply(RunArgs);

}  // namespace

BENCHMARK_MAIN();
