// SenseVoice offline runs on the Small-shaped file of model_file.h (F16 matrices) for 5, 10 and 30 s
// of audio at 1, 2, 4 and 8 threads. Counters: audio seconds per wall second (x_realtime), the stage
// split in ms (the front end, the encoder pass with the head, the CTC collapse), the load time and
// the peak RSS.
//
// First, in the same run, ggml's own F16 matrix products on the encoder's shapes (frames and threads
// as in the runs): their GFLOP/s is what this machine does at best, and each run reports its
// encoder's GFLOP/s and that as a share of it (encoder_of_mulmat).
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "bench/engine_run_counters.h"
#include "bench/parakeet_session.h"
#include "bench/sensevoice/model_file.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/backends.h"
#include "runtime/threads.h"
#include "transcribe.h"

namespace {

using namespace sensevoice_bench;

// Encoder rows of `seconds` of audio: 10 ms frames of a 25 ms window, stacked every kLfrN, and the
// four prompt rows.
int64_t encoder_rows(int seconds) {
  const int64_t frames = (static_cast<int64_t>(seconds) * 16000 - 400) / 160 + 1;
  return (frames + kLfrN - 1) / kLfrN + 4;
}

// Multiply-adds of the pass on T rows, counted as two operations each: per layer the fused
// projection, the output projection, scores and weighted values, the memory convolution and both
// feed-forward products; then the CTC head. Norms, softmax and the additions are left out.
double encoder_flops(int64_t t) {
  const double T = static_cast<double>(t), D = kD, F = kFf;
  auto layer = [&](double in) { return 2.0 * T * (in * 3.0 * D + D * D + 2.0 * D * F + D * kK) + 4.0 * T * T * D; };
  return layer(kIn) + (kBlocks - 1 + kTpBlocks) * layer(D) + 2.0 * T * D * kVocab;
}

// GFLOP/s of the F16 matrix products, by (seconds, threads), measured before the runs.
std::map<std::pair<int, int>, double>& mulmat_gflops() {
  static std::map<std::pair<int, int>, double> m;
  return m;
}

// One layer's weight products on T rows ([512 x 1536], [512 x 512], [512 x 2048], [2048 x 512]) and
// the head's [512 x 25055], weighted as the pass weighs them.
void BM_EncoderMatMul(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const int64_t t = encoder_rows(seconds);
  const std::pair<int64_t, int64_t> shapes[] = {{kD, 3 * kD}, {kD, kD}, {kD, kFf}, {kFf, kD}, {kD, kVocab}};
  ggml_init_params ip{ggml_tensor_overhead() * 32 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  std::vector<ggml_tensor*> tensors;
  double flops = 0.0;
  for (const auto& [k, n] : shapes) {
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, k, n);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, t);
    tensors.insert(tensors.end(), {w, x});
    ggml_build_forward_expand(graph, ggml_mul_mat(ctx, w, x));
    flops += 2.0 * static_cast<double>(k) * static_cast<double>(n) * static_cast<double>(t);
  }
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  transcribe::set_n_threads(cpu, threads);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  for (ggml_tensor* tensor : tensors) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(tensor)));
    for (float& e : v) e = normal(rng);
    if (tensor->type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> h(v.size());
      ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
      ggml_backend_tensor_set(tensor, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    } else {
      ggml_backend_tensor_set(tensor, v.data(), 0, v.size() * sizeof(float));
    }
  }
  mulmat_gflops()[{seconds, threads}] = engine_bench::graph_gflops(state, cpu, graph, flops);
  ggml_backend_buffer_free(buffer);
  ggml_backend_free(cpu);
  ggml_free(ctx);
}

void BM_SenseVoiceRun(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  if (!ensure_model(GGML_TYPE_F16)) {
    state.SkipWithError("could not write the model file");
    return;
  }
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  parakeet_model_file::load_session(model_path(GGML_TYPE_F16), threads, &model, &session);
  if (session == nullptr) {
    transcribe_model_free(model);
    state.SkipWithError("load failed");
    return;
  }
  std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (float& s : audio) s = noise(rng);

  engine_bench::StageTimes times;
  for (auto _ : state) {
    if (transcribe_run(session, audio.data(), static_cast<int>(audio.size()), nullptr) != TRANSCRIBE_STATUS_OK) {
      state.SkipWithError("run failed");
      break;
    }
    times.add(session);
  }
  const auto it = mulmat_gflops().find({seconds, threads});
  engine_bench::set_run_counters(state, seconds, times, encoder_flops(encoder_rows(seconds)),
                                 it != mulmat_gflops().end() ? std::optional<double>(it->second) : std::nullopt);
  transcribe_session_free(session);
  transcribe_model_free(model);
}

void Args(benchmark::internal::Benchmark* b) {
  for (int seconds : {5, 10, 30}) {
    for (int threads : {1, 2, 4, 8}) b->Args({seconds, threads});
  }
  b->ArgNames({"seconds", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_EncoderMatMul)->Apply(Args);
BENCHMARK(BM_SenseVoiceRun)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
