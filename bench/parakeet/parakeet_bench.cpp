// Parakeet offline runs on a file shaped like the 0.6B TDT model (24 layers, d_model 1024, 8 heads,
// d_ff 4096, kernel 9, 128 mels, predictor 640, vocabulary 1025) with random weights, the joint
// biased towards the blank. The files are written once into $TMPDIR. Counters: audio seconds per
// wall second (x_realtime), the stage split in ms, the load time and the peak RSS.
//
// First, in the same run, ggml's own matrix products on the encoder's shapes (weight type, frames and
// threads as in the runs): their GFLOP/s is what this machine does at best, and each run reports its
// encoder's GFLOP/s and that as a fraction of it (encoder_of_mulmat).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <map>
#include <tuple>
#include <random>
#include <string>
#include <vector>

#include "blocks/conformer.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe.h"

namespace {

constexpr int kD = 1024, kH = 8, kFf = 4096, kK = 9, kC = 256, kMels = 128, kP = 640, kV = 1025, kLayers = 24;
constexpr int kDurations[] = {0, 1, 2, 3, 4};

std::filesystem::path model_path(ggml_type type) {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp != nullptr ? tmp : "/tmp") /
         (std::string("parakeet-0.6b-random-") + ggml_type_name(type) + ".gguf");
}

void write_model(const std::filesystem::path& path, ggml_type matrix_type) {
  ggml_init_params ip{size_t{3} << 30, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", "parakeet");
  gguf_set_val_str(g, "stt.parakeet.head_kind", "tdt");
  const std::pair<const char*, uint32_t> enc[] = {{"n_layers", kLayers}, {"d_model", kD}, {"n_heads", kH},
                                                  {"d_ff", kFf}, {"conv_kernel", kK}, {"subsampling_factor", 8},
                                                  {"subsampling_channels", kC}, {"pos_emb_max_len", 5000}};
  for (const auto& [k, v] : enc) gguf_set_val_u32(g, (std::string("stt.parakeet.encoder.") + k).c_str(), v);
  gguf_set_val_u32(g, "stt.parakeet.predictor.hidden", kP);
  gguf_set_val_u32(g, "stt.parakeet.predictor.n_layers", 2);
  gguf_set_val_u32(g, "stt.parakeet.predictor.vocab", kV);
  gguf_set_val_u32(g, "stt.parakeet.joint.hidden", kP);
  gguf_set_val_u32(g, "stt.parakeet.joint.num_extra_outputs", 5);
  gguf_set_val_str(g, "stt.parakeet.joint.activation", "relu");
  gguf_set_arr_data(g, "stt.parakeet.tdt.durations", GGUF_TYPE_INT32, kDurations, 5);
  gguf_set_val_str(g, "stt.frontend.type", "mel");
  gguf_set_val_u32(g, "stt.frontend.num_mels", kMels);
  gguf_set_val_u32(g, "stt.frontend.sample_rate", 16000);
  gguf_set_val_u32(g, "stt.frontend.n_fft", 512);
  gguf_set_val_u32(g, "stt.frontend.win_length", 400);
  gguf_set_val_u32(g, "stt.frontend.hop_length", 160);
  gguf_set_val_str(g, "stt.frontend.window", "hann");
  gguf_set_val_str(g, "stt.frontend.normalize", "per_feature");
  gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.97f);
  gguf_set_val_f32(g, "stt.frontend.f_min", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
  gguf_set_val_str(g, "tokenizer.ggml.model", "bpe");
  std::vector<std::string> pieces;
  for (int i = 0; i < kV - 1; ++i) pieces.push_back((i % 3 == 0 ? "\xE2\x96\x81" : "") + std::to_string(i));
  std::vector<const char*> ptrs;
  for (const auto& p : pieces) ptrs.push_back(p.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));

  std::mt19937 rng(1);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values;
  auto add = [&](const std::string& name, std::vector<int64_t> ne, ggml_type type, float scale, float base = 0.0f) {
    int64_t n = 1;
    for (int64_t v : ne) n *= v;
    values.resize(static_cast<size_t>(n));
    for (float& v : values) v = base + scale * normal(rng);
    if (type == GGML_TYPE_Q8_0 && ne[0] % 32 != 0) type = GGML_TYPE_F16;
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name.c_str());
    if (type == GGML_TYPE_F32) {
      std::copy(values.begin(), values.end(), static_cast<float*>(t->data));
    } else if (type == GGML_TYPE_F16) {
      ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data), n);
    } else {
      ggml_quantize_chunk(type, values.data(), t->data, 0, n / ne[0], ne[0], nullptr);
    }
    gguf_add_tensor(g, t);
  };
  const ggml_type w = matrix_type, k = GGML_TYPE_F16, v = GGML_TYPE_F32;
  const float sd = 1.0f / std::sqrt(static_cast<float>(kD));
  for (int i : {0, 2, 5}) {
    add("enc.pre_encode.conv." + std::to_string(i) + ".weight", {3, 3, 1, kC}, k, 0.3f);
    add("enc.pre_encode.conv." + std::to_string(i) + ".bias", {kC}, v, 0.1f);
  }
  for (int i : {3, 6}) {
    add("enc.pre_encode.conv." + std::to_string(i) + ".weight", {1, 1, kC, kC}, k, 0.06f);
    add("enc.pre_encode.conv." + std::to_string(i) + ".bias", {kC}, v, 0.1f);
  }
  add("enc.pre_encode.out.weight", {kC * 16, kD}, w, 0.016f);
  add("enc.pre_encode.out.bias", {kD}, v, 0.1f);
  for (int l = 0; l < kLayers; ++l) {
    const std::string e = "enc.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
      add(e + n + ".weight", {kD}, v, 0.1f, 1.0f);
      add(e + n + ".bias", {kD}, v, 0.1f);
    }
    for (const char* ff : {"ff1", "ff2"}) {
      add(e + ff + ".linear1.weight", {kD, kFf}, w, sd);
      add(e + ff + ".linear2.weight", {kFf, kD}, w, 0.5f * sd);
    }
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
      add(e + "attn." + n + ".weight", {kD, kD}, w, sd);
    }
    add(e + "attn.pos_bias_u", {kD / kH, kH}, v, 0.1f);
    add(e + "attn.pos_bias_v", {kD / kH, kH}, v, 0.1f);
    add(e + "conv.pointwise1.weight", {1, kD, 2 * kD}, k, sd);
    add(e + "conv.depthwise.weight", {kK, 1, kD}, k, 0.3f);
    add(e + "conv.pointwise2.weight", {1, kD, kD}, k, sd);
    add(e + "conv.bn.weight", {kD}, v, 0.1f, 1.0f);
    add(e + "conv.bn.bias", {kD}, v, 0.1f);
    add(e + "conv.bn.running_mean", {kD}, v, 0.1f);
    add(e + "conv.bn.running_var", {kD}, v, 0.1f, 1.0f);
  }
  add("pred.embed.weight", {kP, kV}, w, 1.0f);
  for (int l = 0; l < 2; ++l) {
    add("pred.lstm." + std::to_string(l) + ".Wx", {kP, 4 * kP}, w, 0.04f);
    add("pred.lstm." + std::to_string(l) + ".Wh", {kP, 4 * kP}, w, 0.04f);
    add("pred.lstm." + std::to_string(l) + ".bias", {4 * kP}, v, 0.1f);
  }
  add("joint.enc.weight", {kD, kP}, w, sd);
  add("joint.enc.bias", {kP}, v, 0.1f);
  add("joint.pred.weight", {kP, kP}, w, 0.04f);
  add("joint.pred.bias", {kP}, v, 0.1f);
  add("joint.out.weight", {kP, kV + 5}, w, 0.04f);
  // Blank-heavy: the blank wins about two frames in three, so the loop runs about a token per three frames.
  add("joint.out.bias", {kV + 5}, v, 0.1f);
  static_cast<float*>(ggml_get_tensor(ctx, "joint.out.bias")->data)[kV - 1] = 1.6f;
  const std::string tmp = path.string() + ".part";
  gguf_write_to_file(g, tmp.c_str(), false);
  std::filesystem::rename(tmp, path);
  gguf_free(g);
  ggml_free(ctx);
}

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
  const std::pair<int64_t, int64_t> shapes[] = {{kD, kD}, {kD, kFf}, {kFf, kD}, {kD, 2 * kD}};
  ggml_init_params ip{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  std::vector<ggml_tensor*> weights, inputs;
  double flops = 0.0;
  for (const auto& [k, n] : shapes) {
    weights.push_back(ggml_new_tensor_2d(ctx, type, k, n));
    inputs.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, t));
    ggml_build_forward_expand(graph, ggml_mul_mat(ctx, weights.back(), inputs.back()));
    flops += 2.0 * static_cast<double>(k) * static_cast<double>(n) * static_cast<double>(t);
  }
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, threads);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  for (size_t i = 0; i < weights.size(); ++i) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(weights[i])));
    for (float& x : v) x = normal(rng);
    std::vector<uint8_t> packed(ggml_nbytes(weights[i]));
    ggml_quantize_chunk(type, v.data(), packed.data(), 0, weights[i]->ne[1], weights[i]->ne[0], nullptr);
    ggml_backend_tensor_set(weights[i], packed.data(), 0, packed.size());
    std::vector<float> x(static_cast<size_t>(ggml_nelements(inputs[i])));
    for (float& e : x) e = normal(rng);
    ggml_backend_tensor_set(inputs[i], x.data(), 0, x.size() * sizeof(float));
  }
  double spent = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(cpu, graph);
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double gflops = flops * static_cast<double>(state.iterations()) / spent / 1e9;
  state.counters["gflops"] = gflops;
  mulmat_gflops()[{type, seconds, threads}] = gflops;
  ggml_backend_buffer_free(buffer);
  ggml_backend_free(cpu);
  ggml_free(ctx);
}

void BM_ParakeetRun(benchmark::State& state) {
  const auto type = static_cast<ggml_type>(state.range(0));
  const int seconds = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const auto path = model_path(type);
  if (!std::filesystem::exists(path)) write_model(path, type);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), &lp, &model) != TRANSCRIBE_STATUS_OK) {
    state.SkipWithError("load failed");
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  transcribe_session_init(model, &sp, &session);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
  for (float& s : audio) s = noise(rng);
  transcribe_timings t{};
  double frontend = 0, encode = 0, decode = 0;
  for (auto _ : state) {
    if (transcribe_run(session, audio.data(), static_cast<int>(audio.size()), nullptr) != TRANSCRIBE_STATUS_OK) {
      state.SkipWithError("run failed");
      break;
    }
    t.struct_size = sizeof t;
    transcribe_get_timings(session, &t);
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
  const double encoder_gflops = encoder_flops(encoder_frames(seconds)) / (encode / n / 1000.0) / 1e9;
  state.counters["encoder_gflops"] = encoder_gflops;
  if (const auto it = mulmat_gflops().find({type, seconds, threads}); it != mulmat_gflops().end()) {
    state.counters["encoder_of_mulmat"] = encoder_gflops / it->second;
  }
  transcribe_session_free(session);
  transcribe_model_free(model);
}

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
