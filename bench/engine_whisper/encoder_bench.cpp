// Whisper encoder time for one 30 s window (3000 mel frames, T_enc 1500) at the tiny, base and small
// geometries with random F16 weights, on the CPU backend at 1, 2, 4 and 8 threads, flash attention
// on. The counter "windows_per_s" is encoder passes per wall second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/engine_whisper/model_file.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "runtime/backends.h"
#include "runtime/threads.h"
#include "whisper/encoder.h"

namespace {

using whisper_bench::Geometry;
using whisper_bench::kGeometries;
constexpr int kMels = 80, kFrames = 3000, kPositions = 1500;

// Encoder weights of one geometry in CPU memory, filled with small random values.
struct Encoder {
  // Member initialisers run before the constructor's body, so the backend already exists when the
  // body allocates the weights on it.
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  ggml_context* meta = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  transcribe::whisper::WhisperTensors t;
  transcribe::whisper::WhisperHParams hp;

  explicit Encoder(const Geometry& g) {
    hp.enc_n_layers = g.n_layers;
    hp.enc_d_model = hp.dec_d_model = g.d_model;
    hp.enc_n_heads = g.n_heads;
    hp.enc_ffn_dim = 4 * g.d_model;
    hp.num_mel_bins = kMels;
    hp.max_source_positions = kPositions;
    // The context holds tensor descriptions only (no_alloc is true), so its size counts tensors,
    // not weights. Each block makes 15 tensors and the rest of the encoder 7: tiny, with 4 layers,
    // needs 67 and has room for 16 * 4 + 16 = 80. A tensor added to the blocks beyond the
    // sixteenth would need a larger factor here.
    ggml_init_params p{ggml_tensor_overhead() * (16 * static_cast<size_t>(g.n_layers) + 16), nullptr, true};
    meta = ggml_init(p);
    const int64_t D = g.d_model, F = 4 * D;
    auto vec = [&](int64_t n) { return ggml_new_tensor_1d(meta, GGML_TYPE_F32, n); };
    // The input width comes first because ggml_mul_mat matches the first dimension of the weight
    // with that of the activation.
    auto mat = [&](int64_t in, int64_t out) { return ggml_new_tensor_2d(meta, GGML_TYPE_F16, in, out); };
    t.conv0_w = ggml_new_tensor_3d(meta, GGML_TYPE_F16, 3, kMels, D);
    t.conv0_b = vec(D);
    t.conv1_w = ggml_new_tensor_3d(meta, GGML_TYPE_F16, 3, D, D);
    t.conv1_b = vec(D);
    t.enc_pos_emb = ggml_new_tensor_2d(meta, GGML_TYPE_F32, D, kPositions);
    t.enc_final_norm_w = vec(D);
    t.enc_final_norm_b = vec(D);
    t.enc_blocks.resize(static_cast<size_t>(g.n_layers));
    for (auto& b : t.enc_blocks) {
      b.norm_attn_w = vec(D), b.norm_attn_b = vec(D), b.q_w = mat(D, D), b.q_b = vec(D), b.k_w = mat(D, D);
      b.v_w = mat(D, D), b.v_b = vec(D), b.out_w = mat(D, D), b.out_b = vec(D), b.norm_ffn_w = vec(D);
      b.norm_ffn_b = vec(D), b.fc1_w = mat(D, F), b.fc1_b = vec(F), b.fc2_w = mat(F, D), b.fc2_b = vec(D);
    }
    // Gives memory to the tensors that exist in the context at this moment, so it has to follow
    // the last one created and precede the fill below.
    buffer = ggml_backend_alloc_ctx_tensors(meta, cpu);
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 0.05f);
    for (ggml_tensor* x = ggml_get_first_tensor(meta); x != nullptr; x = ggml_get_next_tensor(meta, x)) {
      std::vector<float> v(static_cast<size_t>(ggml_nelements(x)));
      for (float& f : v) f = dist(rng);
      // ggml_backend_tensor_set copies raw bytes without converting them, so F16 weights are
      // converted from the floats first.
      if (x->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
        ggml_backend_tensor_set(x, h.data(), 0, ggml_nbytes(x));
      } else {
        ggml_backend_tensor_set(x, v.data(), 0, ggml_nbytes(x));
      }
    }
  }
  ~Encoder() {
    ggml_backend_buffer_free(buffer);
    ggml_free(meta);
    ggml_backend_free(cpu);
  }
};

void BM_Encoder30s(benchmark::State& state) {
  const Geometry& g = kGeometries[state.range(0)];
  const int threads = static_cast<int>(state.range(1));
  Encoder enc(g);
  transcribe::set_n_threads(enc.cpu, threads);
  ggml_init_params p{size_t{8} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  auto graph = transcribe::whisper::build_encoder_graph(ctx, enc.t, enc.hp, kFrames, true);
  ggml_backend_sched_t sched = ggml_backend_sched_new(&enc.cpu, nullptr, 1, 8192, false, false);
  // The graph's input has no memory until this call, so the mel values can only be set after it.
  ggml_backend_sched_alloc_graph(sched, graph.graph);
  std::vector<float> mel(static_cast<size_t>(kMels) * kFrames, 0.1f);
  ggml_backend_tensor_set(graph.mel_in, mel.data(), 0, ggml_nbytes(graph.mel_in));
  for (auto _ : state) {
    ggml_backend_sched_graph_compute(sched, graph.graph);
  }
  // kIsRate divides by the benchmark's time, which UseRealTime below makes wall time: 2 passes in
  // 4 s give 0.5.
  state.counters["windows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(std::string(g.name) + " F16, " + std::to_string(threads) + " threads");
  // The scheduler and the graph refer to the backend and weights of enc, so both go before enc is
  // destroyed at the end of the function.
  ggml_backend_sched_free(sched);
  ggml_free(ctx);
}

// Three geometries times four thread counts make 12 benchmarks, each building its own encoder
// outside the timed loop.
BENCHMARK(BM_Encoder30s)
    ->ArgsProduct({{0, 1, 2}, {1, 2, 4, 8}})
    ->ArgNames({"geometry", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
BENCHMARK_MAIN();
