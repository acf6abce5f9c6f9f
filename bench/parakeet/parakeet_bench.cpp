// Parakeet offline runs on the 0.6B-shaped file of model_file.h. Counters: audio seconds per wall
// second (x_realtime), the stage split in ms, the load time and the peak RSS.
//
// First, in the same run, ggml's own matrix products on the encoder's shapes (weight type, frames and
// threads as in the runs): their GFLOP/s is what this machine does at best, and each run reports its
// encoder's GFLOP/s and that as a fraction of it (encoder_of_mulmat). EndOfTakeToText: a 5 s take
// on Q8_0 and 8 threads against its 250 ms limit; TdtDecode: the decoder's per-step cost;
// GroupedQ8Products: the encoder's Q8_0 products on the grouped kernel against ggml's own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <tuple>
#include <random>
#include <string>
#include <vector>

#include "bench/engine_run_counters.h"
#include "bench/parakeet/model_file.h"
#include "blocks/conformer.h"
#include "blocks/q8_product.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "runtime/backends.h"
#include "runtime/threads.h"
#include "ggml.h"
#include "parakeet/model.h"
#include "transcribe.h"

namespace {

using parakeet_bench::model_path;
using parakeet_bench::write_model;
using parakeet_bench::kC, parakeet_bench::kD, parakeet_bench::kFf, parakeet_bench::kK, parakeet_bench::kLayers;

// Encoder frames of a run on `seconds` of audio: mel frames of the 10 ms hop, then the 8x stem.
int64_t encoder_frames(int seconds) { return transcribe::stem_length(static_cast<int64_t>(seconds) * 100 + 1, false); }

// Multiply-adds of the encoder on T frames, counted as two operations each: the stem's output
// projection and, per layer, both feed-forward halves, the five attention projections (the position
// one on 2T - 1 rows), scores against keys and positions, the weighted values, both pointwise
// convolutions and the depthwise one. The stem's small convolutions and the norms are left out.
double encoder_flops(int64_t t) {
  const double T = static_cast<double>(t), D = kD, F = kFf, P = 2.0 * T - 1.0;
  const double per_layer = 2.0 * (2.0 * T * D * F * 2.0) + 2.0 * (4.0 * T * D * D + P * D * D) +
                           2.0 * (T * T * D + T * P * D + T * T * D) + 2.0 * (T * D * 2.0 * D + T * D * D) +
                           2.0 * T * D * kK;
  return 2.0 * T * (kC * 16.0) * D + kLayers * per_layer;
}

// GFLOP/s of the matrix products, by (weight type, seconds, threads), measured before the runs.
std::map<std::tuple<int, int, int>, double>& mulmat_gflops() {
  static std::map<std::tuple<int, int, int>, double> m;
  return m;
}

// The encoder's weight products on T frames: [D x D], [D x 4D], [4D x D] and [D x 2D] times T columns.
void BM_EncoderMatMul(benchmark::State& state) {
  const auto type = static_cast<ggml_type>(state.range(0));
  const int seconds = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const int64_t t = encoder_frames(seconds);
  mulmat_gflops()[{type, seconds, threads}] =
      engine_bench::weight_products_gflops(state, type, {{kD, kD}, {kD, kFf}, {kFf, kD}, {kD, 2 * kD}}, t, threads);
}

// The same Q8_0 weight products with their rows regrouped by eights, on the engine's grouped kernel:
// the weights and activations are filled and regrouped first, then the graph's nodes are placed.
class GroupedProducts : public engine_bench::TimedProducts {
 public:
  GroupedProducts(const std::vector<std::pair<int64_t, int64_t>>& shapes, int64_t t)
      : TimedProducts(8 * shapes.size() + 8) {
    std::vector<ggml_tensor*> weights, inputs;
    for (const auto& [k, n] : shapes) {
      weights.push_back(ggml_new_tensor_2d(ctx_, GGML_TYPE_Q8_0, k, n));
      inputs.push_back(ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, k, t));
      flops_ += 2.0 * static_cast<double>(k) * static_cast<double>(n) * static_cast<double>(t);
    }
    allocate();
    engine_bench::fill_products(weights, inputs);
    for (size_t i = 0; i < weights.size(); ++i) {
      transcribe::regroup_q8_rows(weights[i]);
      ggml_build_forward_expand(graph_, transcribe::product(ctx_, weights[i], inputs[i]));
    }
    nodes_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend()));
    ggml_gallocr_alloc_graph(nodes_, graph_);
  }
  ~GroupedProducts() { ggml_gallocr_free(nodes_); }

 private:
  ggml_gallocr_t nodes_ = nullptr;
};

// The encoder's weight products in Q8_0 on ggml's product and on the grouped kernel, measured in
// turn over the iterations: on a 5 s take's 63 frames, and on the 1, 2 and 14 frames of a
// streaming chunk. Counters: both GFLOP/s and grouped_of_ggml.
void BM_GroupedQ8Products(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int64_t t = state.range(1);
  const std::vector<std::pair<int64_t, int64_t>> shapes = {{kD, kD}, {kD, kFf}, {kFf, kD}, {kD, 2 * kD}};
  engine_bench::ProductsReference& plain = engine_bench::kept_reference(GGML_TYPE_Q8_0, shapes, t);
  GroupedProducts grouped(shapes, t);
  double ggml_sum = 0.0, grouped_sum = 0.0;
  for (auto _ : state) {
    ggml_sum += plain.gflops(threads, 0.2);
    grouped_sum += grouped.gflops(threads, 0.2);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ggml_gflops"] = ggml_sum / n;
  state.counters["grouped_gflops"] = grouped_sum / n;
  state.counters["grouped_of_ggml"] = grouped_sum / ggml_sum;
}
BENCHMARK(BM_GroupedQ8Products)
    ->ArgNames({"threads", "frames"})
    ->ArgsProduct({{1, 2, 4, 8}, {63}})
    ->ArgsProduct({{1, 8}, {1, 2, 14}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A loaded 0.6B-shaped model with a session and `seconds` of noise to run it on.
engine_bench::NoiseRun loaded_model(ggml_type type, int seconds, int threads) {
  const auto path = model_path(type);
  if (!std::filesystem::exists(path)) write_model(path, type);
  return engine_bench::NoiseRun(path, seconds, threads);
}

void BM_ParakeetRun(benchmark::State& state) {
  const auto type = static_cast<ggml_type>(state.range(0));
  const int seconds = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  engine_bench::NoiseRun loaded = loaded_model(type, seconds, threads);
  if (!loaded.ok()) {
    state.SkipWithError("load failed");
    return;
  }
  const auto it = mulmat_gflops().find({type, seconds, threads});
  engine_bench::count_runs(state, loaded, seconds, encoder_flops(encoder_frames(seconds)),
                           it != mulmat_gflops().end() ? std::optional<double>(it->second) : std::nullopt);
}

// From the end of a 5 s take to its text, Q8_0 on 8 threads: the whole offline run, which starts
// when the take ends. Counters: the median run in ms and that against the 250 ms it may take.
void BM_EndOfTakeToText(benchmark::State& state) {
  constexpr double kLimitMs = 250.0;
  engine_bench::NoiseRun loaded = loaded_model(GGML_TYPE_Q8_0, 5, 8);
  if (!loaded.ok()) {
    state.SkipWithError("load failed");
    return;
  }
  loaded.run();  // warm-up: first-touch of the weights and the compute buffers
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!loaded.run()) {
      state.SkipWithError("run failed");
      break;
    }
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  if (runs.empty()) return;
  std::sort(runs.begin(), runs.end());
  const double median = runs[runs.size() / 2];
  state.counters["median_ms"] = median;
  state.counters["of_limit"] = median / kLimitMs;
}
BENCHMARK(BM_EndOfTakeToText)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

// The TDT decoder alone on random encoder output of a 5 s take (63 frames): predictor, joint and
// encoder projection. Counters from the decoder's own timing line: ms per iteration of the loop and
// per emitted token, and the share of the projection.
void BM_TdtDecode(benchmark::State& state) {
  const auto path = model_path(GGML_TYPE_Q8_0);
  if (!std::filesystem::exists(path)) write_model(path, GGML_TYPE_Q8_0);
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
    state.SkipWithError("load failed");
    return;
  }
  const auto& dec = static_cast<const transcribe::parakeet::ParakeetModel*>(model)->decoder;
  const int t_enc = static_cast<int>(encoder_frames(5));
  std::mt19937 rng(9);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> enc(static_cast<size_t>(t_enc) * dec.d_enc);
  for (float& v : enc) v = normal(rng);
  static std::string line;
  transcribe_log_set(
      [](int level, const char* text, void*) {
        if (level == TRANSCRIBE_LOG_DEBUG && std::string(text).rfind("decoder:", 0) == 0) line = text;
      },
      nullptr);
  std::vector<transcribe::parakeet::DecodedToken> tokens;
  double iters = 0, emitted = 0, proj = 0, pred = 0, joint = 0;
  for (auto _ : state) {
    tokens.clear();
    transcribe::parakeet::decode_tdt(dec, enc.data(), t_enc, dec.d_enc, static_cast<int>(state.range(0)), tokens);
    long long n = 0;
    int k = 0, t = 0;
    double a = 0, b = 0, c = 0;
    std::sscanf(line.c_str(), "decoder: %lld iters, %d tokens, T_enc=%d  enc_proj=%lf ms  pred=%lf ms  joint=%lf ms", &n,
                &k, &t, &a, &b, &c);
    iters += static_cast<double>(n), emitted += k, proj += a, pred += b, joint += c;
  }
  transcribe_log_set(nullptr, nullptr);
  state.counters["tokens"] = emitted / static_cast<double>(state.iterations());
  state.counters["proj_ms"] = proj / static_cast<double>(state.iterations());
  state.counters["joint_ms_per_iter"] = iters > 0 ? joint / iters : 0.0;
  state.counters["pred_ms_per_token"] = emitted > 0 ? pred / emitted : 0.0;
  transcribe_model_free(model);
}
BENCHMARK(BM_TdtDecode)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void Args(benchmark::internal::Benchmark* b) {
  for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    for (int seconds : {5, 30, 120}) {
      for (int threads : {1, 2, 8}) b->Args({type, seconds, threads});
    }
  }
  b->ArgNames({"type", "seconds", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_EncoderMatMul)->Apply(Args);
BENCHMARK(BM_ParakeetRun)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
