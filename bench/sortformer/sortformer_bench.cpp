// Sortformer diarization on the random file of model_file.h: 60 s and 10 min of noise on 1, 2, 4 and
// 8 threads with the model's stream settings and each latency preset. Counters: audio seconds per
// wall second (x_realtime), the diarization time (encoder_ms), peak RSS (run each length in a
// process of its own to see it stay flat), and the passes' encoder GFLOP/s against ggml's F16
// matrix products on one encoder layer's weight shapes at the pass length, measured right before
// and after each run (encoder_of_mulmat). The diarization time also holds the stems, the
// transformer and the head, so the share is a lower bound.
//
// BM_Multitalker: the Parakeet of model_file.h with the diarizer inside, 20 s of noise transcribed
// per speaker (the cache-aware streaming path, speaker kernels), the diarizer's head forced so that
// one or two speakers talk throughout.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "bench/engine_run_counters.h"
#include "bench/sortformer/model_file.h"
#include "parakeet/model.h"
#include "sortformer/model.h"
#include "sortformer/stream.h"
#include "transcribe.h"

namespace {

using namespace sortformer_bench;

// Preset 0 is the model's stream settings, 1 to 3 the latency presets.
transcribe::sortformer::SortformerStreamConfig settings(int preset) {
  transcribe::sortformer::SortformerHParams hp;
  hp.chunk_len = kChunk;
  hp.spkcache_len = kCache;
  hp.fifo_len = kFifo;
  hp.spkcache_update_period = kPeriod;
  return transcribe::sortformer::stream_config(hp, preset);
}

// Frames the non-causal stem makes of n mel frames.
int64_t stem_frames(int64_t n) {
  for (int i = 0; i < 3; ++i) n = (n - 1) / 2 + 1;
  return n;
}

// Multiply-adds of the encoder over one pass of g frames, two operations each: per layer both
// feed-forward modules, the four attention projections, the 2g - 1 position projections, scores
// against keys and positions, the weighted values, the pointwise and depthwise convolutions.
double pass_flops(double g) {
  const double d = kEncoder.d, f = kEncoder.ff, p = 2 * g - 1;
  const double per_layer = 4 * g * d * f + 4 * g * d * d + p * d * d + 2 * g * g * d + g * p * d + 3 * g * d * d +
                           g * d * kEncoder.kernel;
  return 2.0 * kEncoder.layers * per_layer;
}

// The passes' lengths over t mel frames, following the chunking, the FIFO and the cache: the
// encoder's operations over all of them, and the longest pass.
std::pair<double, int64_t> diarization_flops(const transcribe::sortformer::SortformerStreamConfig& c, int64_t t) {
  const int64_t sf = 8;
  int64_t cache = 0, fifo = 0, longest = 0;
  double flops = 0.0;
  for (int64_t h = 0; h < t;) {
    const int64_t a = std::min(h, sf * c.left_context), e = std::min(t, h + sf * c.chunk_len);
    const int64_t r = std::min(t - e, sf * c.right_context);
    const int64_t frames = stem_frames(e + r - (h - a)), lc = (sf / 2 + a) / sf, rc = (r + sf - 1) / sf;
    const int64_t g = cache + fifo + frames;
    flops += pass_flops(static_cast<double>(g));
    longest = std::max(longest, g);
    fifo += std::max<int64_t>(0, frames - lc - rc);
    if (fifo > c.fifo_len) {
      const int64_t m = std::min(fifo, std::max<int64_t>(fifo - c.fifo_len, c.spkcache_update_period));
      fifo -= m;
      cache = std::min<int64_t>(cache + m, c.spkcache_len);
    }
    h = e;
  }
  return {flops, longest};
}

// One encoder layer's weights times a pass of the preset's steady length: [D x D] (query, key, value,
// output, positions), [D x 4D] and [4D x D] (both feed-forward modules), [D x 2D] and [D x D] (the
// pointwise convolutions).
engine_bench::ProductsReference& pass_reference(int preset) {
  const auto c = settings(preset);
  const int64_t d = kEncoder.d, f = kEncoder.ff;
  const int64_t g = c.spkcache_len + c.fifo_len + c.chunk_len + c.left_context + c.right_context;
  return engine_bench::kept_reference(
      GGML_TYPE_F16, {{d, d}, {d, d}, {d, d}, {d, d}, {d, d}, {d, f}, {f, d}, {d, f}, {f, d}, {d, 2 * d}, {d, d}}, g);
}

void BM_Diarize(benchmark::State& state) {
  const int preset = static_cast<int>(state.range(0)), seconds = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const auto path = model_path();
  if (!parakeet_model_file::ensure_written(path, [&] { write_model(path); })) {
    state.SkipWithError("model not written");
    return;
  }
  engine_bench::NoiseRun loaded(path, seconds, threads);
  transcribe_sortformer_stream_ext ext;
  transcribe_sortformer_stream_ext_init(&ext);
  ext.preset = preset;
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  params.ext = &ext;
  // A warm-up on the first minute at most: the 10-minute cells at one thread take most of an hour a run.
  if (!loaded.ok() || !loaded.run(&params, 60)) {
    state.SkipWithError("load or run failed");
    return;
  }
  // The frame count from the model's own front end on the whole noise.
  const auto& model = *static_cast<const transcribe::sortformer::SortformerModel*>(loaded.session()->model);
  std::vector<float> features;
  int n_mels = 0, n_frames = 0;
  if (model.frontend->compute(loaded.audio().data(), loaded.audio().size(), features, n_mels, n_frames, 0) != 0) {
    state.SkipWithError("front end failed");
    return;
  }
  const int64_t mel_frames = n_frames;
  const auto [flops, longest] = diarization_flops(settings(preset), mel_frames);
  engine_bench::count_runs(state, loaded, seconds, flops, pass_reference(preset), threads, &params);
  state.counters["longest_pass"] = static_cast<double>(longest);
  state.counters["speaker_segments"] = transcribe_n_speaker_segments(loaded.session());
}

void BM_Multitalker(benchmark::State& state) {
  const int speakers = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  constexpr int kSeconds = 20;
  const auto path = multitalker_path();
  if (!parakeet_model_file::ensure_written(path, [&] { write_multitalker(path); })) {
    state.SkipWithError("model not written");
    return;
  }
  engine_bench::NoiseRun loaded(path, kSeconds, threads);
  if (!loaded.ok()) {
    state.SkipWithError("load failed");
    return;
  }
  // The head's bias alone decides: its weights are zeroed, the first `speakers` biases are high.
  const auto& m = *static_cast<const transcribe::parakeet::ParakeetModel*>(loaded.session()->model);
  const auto& head = m.diarizer->head;
  std::vector<uint8_t> zeros(ggml_nbytes(head.single_spk_head_w), 0);
  ggml_backend_tensor_set(head.single_spk_head_w, zeros.data(), 0, zeros.size());
  std::vector<float> bias(kSpeakers, -8.0f);
  std::fill_n(bias.begin(), speakers, 8.0f);
  ggml_backend_tensor_set(head.single_spk_head_b, bias.data(), 0, bias.size() * sizeof(float));
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  params.diarize = TRANSCRIBE_CONTROL_ON;
  if (!loaded.run(&params)) {
    state.SkipWithError("run failed");
    return;
  }
  engine_bench::count_runs(state, loaded, kSeconds, 0.0, std::nullopt, &params);
  state.counters.erase("encoder_gflops");
  state.counters["speaker_segments"] = transcribe_n_speaker_segments(loaded.session());
  state.counters["segments"] = transcribe_n_segments(loaded.session());
}

template <int Seconds>
void DiarizeArgs(benchmark::internal::Benchmark* b) {
  for (int preset = 0; preset <= 3; ++preset) {
    for (int threads : {1, 2, 4, 8}) b->Args({preset, Seconds, threads});
  }
  b->ArgNames({"preset", "seconds", "threads"})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
}

void MultitalkerArgs(benchmark::internal::Benchmark* b) {
  for (int speakers : {1, 2}) {
    for (int threads : {1, 2, 4, 8}) b->Args({speakers, threads});
  }
  b->ArgNames({"speakers", "threads"})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
}

// The share of one 60 s run moves by up to a tenth from run to run on a shared host (the products'
// speed alone by a fifth), so those cells run three times, each with its own products measured
// around it, and report the median beside each run.
BENCHMARK(BM_Diarize)->Apply(DiarizeArgs<60>)->Repetitions(3);
BENCHMARK(BM_Diarize)->Apply(DiarizeArgs<600>);
BENCHMARK(BM_Multitalker)->Apply(MultitalkerArgs);

}  // namespace

BENCHMARK_MAIN();
