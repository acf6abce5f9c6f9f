// Streaming Moonshine on random F16 files of a published streaming size: 6 encoder layers of width
// 288 (8 heads of 36, feed-forward 1152) with windows (16, 4) on every layer, frames of 80 samples,
// a 6-layer decoder of width 288 with the 32768-piece vocabulary and 8192 adapter positions. Two
// decoders of that size, with the same encoder:
// - "eos" stops as a model on speech would, after about 4 tokens per second of the decoded audio
//   (an assumption, printed as assumed_tokens_per_audio_s beside the measured tokens_per_audio_s).
//   Only its first layer and head are non-zero: every query is zero, so the self-attention gives
//   the start token the share 1/(n+1) at step n and the cross-attention the mean over the T frames
//   of one adapter position column, chosen as -1/(rT+1) of the start token's value (r tokens per
//   frame); the head's end-of-stream row is the sign of their sum, so the decode stops once n
//   reaches rT. The zeros cost what random values do.
// - "cap" has a zero final norm, so every step's logits tie away from the end-of-stream id and every
//   decode runs to its generation cap (6.5 tokens per second of committed audio plus 24): the most a
//   decode can cost.
//
// BM_Run: the one-shot run of 10 s on 1, 2, 4 and 8 threads: x_realtime, the stage split, the
// encoder's GFLOP/s and its share of ggml's own F16 matrix products on the encoder's weight shapes
// over a run's frames, measured right before and after the run (encoder_of_mulmat). BM_Stream: a
// stream fed 20 ms packets at the default 240 ms update interval. Every decode runs again over all
// committed audio, so its cost grows with the stream: update_ms_A_B (the mean compute of a feed
// that decoded) and cpu_per_audio_s_A_B (process CPU seconds per second of audio) for each 30 s of
// the stream from A to B s; lag_ms (the stream's own lag, audio fed minus audio committed, its
// lookahead) and backlog_max_ms (packets arriving in real time every 20 ms, the longest any waited
// behind the feeds before it); x_realtime over the whole stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/engine_run_counters.h"
#include "bench/parakeet_model_file.h"
#include "transcribe.h"

namespace {

constexpr int kLayers = 6, kD = 288, kHeads = 8, kHeadDim = 36, kFfn = 1152, kFrameLen = 80, kVocab = 32768;
constexpr int kPositions = 8192, kLeft = 16, kRight = 4, kRunSeconds = 10, kPacket = 320;
constexpr int kEos = 2;
// The "eos" decoder's rate, and the value its start token gives the stopping dimension.
constexpr double kTokensPerSecond = 4.0, kStartValue = 48.0;

enum class Decoder { kEos, kCap };

// The dimensions the "eos" decoder uses: the stop sum, a dimension nothing writes (the head compares
// the two, so that the final norm's mean cancels), the adapter column, and the two tokens' own.
constexpr int kStopDim = 0, kZeroDim = 1, kPositionDim = 2, kStartDims[] = {3, 4}, kTokenDims[] = {5, 6};

// Element `i` of a tensor the writer holds (F32 or F16).
void put(parakeet_model_file::Writer& file, const std::string& name, int64_t i, float value) {
  ggml_tensor* t = ggml_get_tensor(file.tensors(), name.c_str());
  if (t->type == GGML_TYPE_F32) {
    static_cast<float*>(t->data)[i] = value;
  } else {
    static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(value);
  }
}

void write_model(const std::filesystem::path& path, Decoder decoder) {
  parakeet_model_file::Writer file(size_t{1} << 30);
  gguf_context* c = file.gguf();
  gguf_set_val_str(c, "general.architecture", "moonshine_streaming");
  const std::string e = "stt.moonshine_streaming.encoder.", d = "stt.moonshine_streaming.decoder.",
                    m = "stt.moonshine_streaming.";
  const std::pair<std::string, uint32_t> u32s[] = {
      {e + "n_layers", kLayers}, {e + "d_model", kD}, {e + "n_heads", kHeads}, {e + "head_dim", kHeadDim},
      {e + "ffn_dim", kFfn}, {e + "frame_len", kFrameLen}, {d + "n_layers", kLayers}, {d + "d_model", kD},
      {d + "n_heads", kHeads}, {d + "head_dim", kHeadDim}, {d + "ffn_dim", kFfn}, {d + "vocab_size", kVocab},
      {d + "max_position_embeddings", kPositions}, {m + "bos_token_id", 1}, {m + "eos_token_id", kEos},
      {m + "pad_token_id", 0}, {m + "decoder_start_token_id", 1}, {"stt.frontend.sample_rate", 16000},
      {"tokenizer.ggml.bos_token_id", 1}, {"tokenizer.ggml.eos_token_id", kEos}};
  for (const auto& [k, v] : u32s) gguf_set_val_u32(c, k.c_str(), v);
  gguf_set_val_str(c, (e + "activation").c_str(), "gelu");
  gguf_set_val_str(c, (d + "activation").c_str(), "silu");
  gguf_set_val_f32(c, (e + "frame_ms").c_str(), 5.0f);
  std::vector<uint32_t> windows;
  for (int l = 0; l < kLayers; ++l) windows.insert(windows.end(), {kLeft, kRight});
  gguf_set_arr_data(c, (e + "sliding_windows").c_str(), GGUF_TYPE_UINT32, windows.data(), windows.size());
  gguf_set_val_str(c, "stt.frontend.type", "raw");
  gguf_set_val_str(c, "tokenizer.ggml.model", "bpe");
  std::vector<std::string> pieces = {"<unk>", "<s>", "</s>"};
  for (int i = 3; i < kVocab; ++i) pieces.push_back((i % 3 == 0 ? "\xE2\x96\x81" : "") + std::to_string(i));
  std::vector<const char*> ptrs;
  for (const auto& p : pieces) ptrs.push_back(p.c_str());
  gguf_set_arr_str(c, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));

  const bool stops = decoder == Decoder::kEos;
  const ggml_type w = GGML_TYPE_F16, v = GGML_TYPE_F32;
  const int64_t D = kD, A = kHeads * kHeadDim, F = kFfn;
  const float sd = 1.0f / std::sqrt(static_cast<float>(D));
  // The "eos" decoder's matrices start at zero and get their few entries below.
  const float dec_sd = stops ? 0.0f : sd;
  auto norm = [&](const std::string& n, float base = 1.0f) { file.add_tensor(n, {D}, v, base == 0.0f ? 0.0f : 0.1f, base); };
  file.add_tensor("enc.embedder.comp.log_k", {1}, v, 0.0f, 0.5f);
  file.add_tensor("enc.embedder.linear.weight", {kFrameLen, D}, w, 0.1f);
  file.add_tensor("enc.embedder.conv1.weight", {5, D, 2 * D}, v, 0.3f * sd);
  file.add_tensor("enc.embedder.conv1.bias", {2 * D}, v, 0.1f);
  file.add_tensor("enc.embedder.conv2.weight", {5, 2 * D, D}, v, 0.2f * sd);
  file.add_tensor("enc.embedder.conv2.bias", {D}, v, 0.1f);
  norm("enc.final_norm.weight");
  for (int l = 0; l < kLayers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    norm(b + "norm_attn.weight");
    for (const char* n : {"q", "k", "v"}) file.add_tensor(b + "attn." + n + ".weight", {D, A}, w, sd);
    file.add_tensor(b + "attn.out.weight", {A, D}, w, sd);
    norm(b + "norm_ffn.weight");
    file.add_tensor(b + "ffn.fc1.weight", {D, F}, w, sd);
    file.add_tensor(b + "ffn.fc1.bias", {F}, v, 0.1f);
    file.add_tensor(b + "ffn.fc2.weight", {F, D}, w, 0.5f * sd);
    file.add_tensor(b + "ffn.fc2.bias", {D}, v, 0.1f);
  }
  file.add_tensor("adapter.pos_emb.weight", {D, kPositions}, w, 0.1f);
  file.add_tensor("dec.token_embd.weight", {D, kVocab}, w, stops ? 0.0f : 0.3f);
  norm("dec.final_norm.weight", stops ? 1.0f : 0.0f);
  file.add_tensor("dec.lm_head.weight", {D, kVocab}, w, dec_sd);
  for (int l = 0; l < kLayers; ++l) {
    const std::string b = "dec.blocks." + std::to_string(l) + ".";
    for (const char* part : {"self_attn", "cross_attn"}) {
      norm(b + (std::string(part) == "self_attn" ? "norm_self" : "norm_cross") + ".weight");
      for (const char* n : {"q", "k", "v", "out"}) file.add_tensor(b + part + "." + n + ".weight", {D, D}, w, dec_sd);
    }
    norm(b + "norm_ffn.weight");
    file.add_tensor(b + "ffn.fc1.weight", {D, 2 * F}, w, dec_sd);
    file.add_tensor(b + "ffn.fc1.bias", {2 * F}, v, dec_sd == 0.0f ? 0.0f : 0.1f);
    file.add_tensor(b + "ffn.fc2.weight", {F, D}, w, 0.5f * dec_sd);
    file.add_tensor(b + "ffn.fc2.bias", {D}, v, dec_sd == 0.0f ? 0.0f : 0.1f);
  }
  if (stops) {
    // The start token and token 0 (the one every step emits) as +1 and -1 on their own two
    // dimensions: layer-normed, +-sqrt(D / 2) there and zero elsewhere.
    for (int k = 0; k < 2; ++k) {
      put(file, "dec.token_embd.weight", 1 * D + kStartDims[k], k == 0 ? 1.0f : -1.0f);
      put(file, "dec.token_embd.weight", 0 * D + kTokenDims[k], k == 0 ? 1.0f : -1.0f);
    }
    for (const char* n : {"norm_self", "norm_cross", "norm_ffn"}) {
      for (int64_t i = 0; i < D; ++i) put(file, std::string("dec.blocks.0.") + n + ".weight", i, 1.0f);
    }
    for (int64_t i = 0; i < D; ++i) put(file, "dec.final_norm.weight", i, 1.0f);
    // Matrices [in, out]: element (in, out) at out x D + in.
    const float start_weight = static_cast<float>(kStartValue / std::sqrt(D / 2.0));
    put(file, "dec.blocks.0.self_attn.v.weight", kStopDim * D + kStartDims[0], start_weight);
    put(file, "dec.blocks.0.self_attn.out.weight", kStopDim * D + kStopDim, 1.0f);
    put(file, "dec.blocks.0.cross_attn.v.weight", kStopDim * D + kPositionDim, 1.0f);
    put(file, "dec.blocks.0.cross_attn.out.weight", kStopDim * D + kStopDim, 1.0f);
    // End of stream once the stop sum falls below zero; every other logit is 0, so token 0 wins the
    // ties before that.
    put(file, "dec.lm_head.weight", int64_t{kEos} * D + kZeroDim, 1.0f);
    put(file, "dec.lm_head.weight", int64_t{kEos} * D + kStopDim, -1.0f);
    // The encoder leaves the adapter column alone; the adapter's position t puts f(t) there, whose
    // mean over T frames is -kStartValue / (rT + 1).
    put(file, "enc.final_norm.weight", kPositionDim, 0.0f);
    const double r = kTokensPerSecond * 4 * kFrameLen / 16000.0;
    for (int t = 0; t < kPositions; ++t) {
      const double f = -kStartValue / ((r * (t + 1) + 1) * (r * t + 1));
      put(file, "adapter.pos_emb.weight", int64_t{t} * D + kPositionDim, static_cast<float>(f));
    }
  }
  file.write(path);
}

std::vector<float> noise(int seconds) {
  std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  for (float& x : audio) x = normal(rng);
  return audio;
}

std::filesystem::path model_path(Decoder decoder) {
  const auto path = parakeet_model_file::temp_path(decoder == Decoder::kEos ? "moonshine-streaming-eos-f16.gguf"
                                                                            : "moonshine-streaming-random-f16.gguf");
  if (!std::filesystem::exists(path)) write_model(path, decoder);
  return path;
}

Decoder decoder_of(const benchmark::State& state, int arg) {
  return state.range(arg) == 0 ? Decoder::kEos : Decoder::kCap;
}

// Tokens of the session's result per second of `seconds` of audio, beside the "eos" decoder's rate.
void count_tokens(benchmark::State& state, transcribe_session* s, int seconds, Decoder decoder) {
  state.counters["tokens_per_audio_s"] = transcribe_n_tokens(s) / static_cast<double>(seconds);
  if (decoder == Decoder::kEos) state.counters["assumed_tokens_per_audio_s"] = kTokensPerSecond;
}

// Encoder frames of a run of `seconds`: 4 input frames of 80 samples each.
int64_t run_frames(int seconds) { return int64_t{seconds} * 16000 / (4 * kFrameLen); }

// Multiply-adds of encode_window, two operations each: the embedder's linear layer and convolutions,
// per block the four projections, the scores with the weighted values over all frame pairs (the
// graph computes them all; the mask only hides them) and the feed-forward.
double encoder_flops(int seconds) {
  const double T = static_cast<double>(run_frames(seconds)), D = kD, A = kHeads * kHeadDim;
  const double embedder = 2.0 * kFrameLen * D * 4 * T + 2.0 * 5 * D * 2 * D * 2 * T + 2.0 * 5 * 2 * D * D * T;
  const double block = 8.0 * T * D * A + 4.0 * T * T * A + 4.0 * T * D * kFfn;
  return embedder + kLayers * block;
}

void BM_Run(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const Decoder decoder = decoder_of(state, 1);
  engine_bench::NoiseRun loaded(model_path(decoder), kRunSeconds, threads);
  if (!loaded.ok()) {
    state.SkipWithError("load failed");
    return;
  }
  // A "cap" run ends at its generation cap (18); NoiseRun counts only 0 as a run.
  const transcribe_status expected =
      decoder == Decoder::kEos ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
  const std::vector<float> audio = noise(kRunSeconds);
  auto run = [&] {
    return transcribe_run(loaded.session(), audio.data(), static_cast<int>(audio.size()), nullptr) == expected;
  };
  run();
  const int64_t A = kHeads * kHeadDim;
  engine_bench::StageTimes times;
  const auto gflops = engine_bench::around<1>(
      {&engine_bench::kept_reference(GGML_TYPE_F16, {{kD, A}, {A, kD}, {kD, kFfn}, {kFfn, kD}},
                                     run_frames(kRunSeconds))},
      threads, [&] { return engine_bench::run_iterations(state, loaded.session(), times, run); });
  if (!gflops) return;
  engine_bench::set_run_counters(state, kRunSeconds, times, encoder_flops(kRunSeconds), (*gflops)[0]);
  count_tokens(state, loaded.session(), kRunSeconds, decoder);
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_Stream(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0)), seconds = static_cast<int>(state.range(1));
  const Decoder decoder = decoder_of(state, 2);
  engine_bench::NoiseRun loaded(model_path(decoder), 1, threads);
  if (!loaded.ok()) {
    state.SkipWithError("load failed");
    return;
  }
  transcribe_session* s = loaded.session();
  const std::vector<float> audio = noise(seconds);
  constexpr int kWindowSeconds = 30, kFrameMs = 4 * kFrameLen * 1000 / 16000;
  // The default interval's decodes: one once 240 ms of frames more than at the last are committed.
  constexpr int64_t kUpdateFrames = 240 / kFrameMs;
  const size_t packets = audio.size() / kPacket, window = kWindowSeconds * 16000 / kPacket;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    if (transcribe_stream_begin(s, nullptr, nullptr) != TRANSCRIBE_STATUS_OK) {
      state.SkipWithError("begin failed");
      return;
    }
    struct Part {
      double update_ms = 0, updates = 0, cpu = 0;
    };
    std::vector<Part> parts((packets + window - 1) / window);
    double lag = 0, backlog_max = 0, busy_until = 0;
    int64_t decoded_at = 0;
    const auto start = Clock::now();
    for (size_t p = 0; p < packets; ++p) {
      const double cpu0 = cpu_seconds();
      const auto t0 = Clock::now();
      transcribe_stream_update u;
      transcribe_stream_update_init(&u);
      if (transcribe_stream_feed(s, audio.data() + p * kPacket, kPacket, &u) != TRANSCRIBE_STATUS_OK) {
        state.SkipWithError("feed failed");
        return;
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      // Packets arrive every 20 ms; one waits for the feeds before it to finish.
      const double arrival = 20.0 * static_cast<double>(p);
      const double begin = std::max(arrival, busy_until);
      backlog_max = std::max(backlog_max, begin - arrival);
      busy_until = begin + ms;
      lag += static_cast<double>(u.lag_ms);
      Part& part = parts[p / window];
      part.cpu += cpu_seconds() - cpu0;
      const int64_t committed = u.committed_ms / kFrameMs;
      if (committed - decoded_at >= kUpdateFrames) {
        decoded_at = committed;
        part.update_ms += ms;
        part.updates += 1;
      }
    }
    transcribe_stream_finalize(s, nullptr);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["x_realtime"] = seconds / wall;
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string span = std::to_string(i * kWindowSeconds) + "_" + std::to_string((i + 1) * kWindowSeconds);
      state.counters["update_ms_" + span] = parts[i].updates > 0 ? parts[i].update_ms / parts[i].updates : 0.0;
      state.counters["cpu_per_audio_s_" + span] = parts[i].cpu / kWindowSeconds;
    }
    state.counters["lag_ms"] = lag / static_cast<double>(packets);
    state.counters["backlog_max_ms"] = backlog_max;
    count_tokens(state, s, seconds, decoder);
    transcribe_stream_reset(s);
  }
}

// Decoder 0 is "eos", 1 "cap". The "cap" stream stays at 30 s: at its cap a decode of the whole
// committed audio already takes longer than the interval there.
BENCHMARK(BM_Run)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"threads", "decoder"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_Stream)
    ->ArgsProduct({{1, 2, 4, 8}, {30, 120}, {0}})
    ->ArgsProduct({{1, 2, 4, 8}, {30}, {1}})
    ->ArgNames({"threads", "seconds", "decoder"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
