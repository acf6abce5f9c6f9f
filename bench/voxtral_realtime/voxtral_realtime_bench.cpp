// Realtime Voxtral on a random F16 file of the published Mini realtime size: a causal encoder of 32
// layers of width 1280 (32 heads of 64, SwiGLU feed-forward 5120, a sliding window of 750 frames,
// 128 mel bins), a projector that stacks four encoder frames into one audio embedding every 80 ms,
// and the 3B-class decoder (26 layers of width 3072, 32 query heads and 8 key/value heads of 128,
// feed-forward 9216, the tied vocabulary of 131 072, a window of 8192 positions, delay
// conditioning of width 32), with the default delay of 6 tokens. The file (about 8.8 GB) is
// written once into $TMPDIR.
//
// The decoder reads one audio embedding per position, so a clip run makes a fixed number of steps:
// one per audio token of the clip and its silent padding after the prompt. Random weights never
// give the end of stream, so every run goes to the last audio position; with K = 0 the abort probe
// stops it at its last step (the token count forced as the other decoder benchmarks force it), with
// K = 4 it ends by itself after the verifications it needs.
//
// BM_Run: the clip run of kClipSeconds of noise for K = 0 and K = 4 on 1, 2, 4 and 8 threads:
// x_realtime, the stage split, ms_per_token (one decoder pass: a step, or a verification), passes
// and tokens_per_pass, the encoder's and the decoder's GFLOP/s and their shares of ggml's own F16
// matrix products (encoder_of_mulmat, decoder_of_mulmat) on the encoder's weight shapes over the
// clip's frames and on the decoder's for one token or a verification's five, measured right before
// and after the run. BM_Stream: a stream of 60 s or
// 2 min on 2, 4 or 8 threads, fed 20 ms packets as fast as it takes them at a 1000 ms or 240 ms
// interval (the stream's own lag is 0 in its updates, so the benchmark reads the decoder's
// position): cpu_per_audio_s (process CPU seconds per second of audio, over the whole stream and
// its last 30 s), x_realtime, lag_ms and lag_max_ms (audio fed minus the audio whose text the
// decoder has reached, the delay included: the interval's wait), and backlog_max_ms (packets
// arriving in real time every 20 ms, the longest any waited behind the feeds before it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/decoder_run_timing.h"
#include "bench/engine_run_counters.h"
#include "bench/parakeet_model_file.h"
#include "core/records.h"
#include "transcribe.h"
#include "voxtral_realtime/model.h"

namespace {

constexpr int kEncLayers = 32, kD = 1280, kEncHeads = 32, kEncHd = 64, kEncFf = 5120, kMels = 128, kEncWindow = 750;
constexpr int kDownsample = 4, kPerTok = 8, kHop = 160;
constexpr int kDecLayers = 26, kH = 3072, kHeads = 32, kKvHeads = 8, kHd = 128, kFf = 9216, kVocab = 131072;
constexpr int kDecWindow = 8192, kAda = 32, kDelay = 6;
constexpr int kClipSeconds = 5, kPacket = 320;
constexpr int kBos = 1, kEos = 2;

void write_model(const std::filesystem::path& path) {
  parakeet_model_file::Writer file(size_t{10} << 30);
  gguf_context* g = file.gguf();
  gguf_set_val_str(g, "general.architecture", "voxtral_realtime");
  const std::string e = "stt.voxtral_realtime.encoder.", d = "stt.voxtral_realtime.decoder.",
                    t = "stt.voxtral_realtime.time.", p = "stt.voxtral_realtime.projector.", f = "stt.frontend.";
  const std::pair<std::string, uint32_t> u32s[] = {
      {e + "n_layers", kEncLayers}, {e + "d_model", kD}, {e + "n_heads", kEncHeads}, {e + "n_kv_heads", kEncHeads},
      {e + "head_dim", kEncHd}, {e + "ffn_dim", kEncFf}, {e + "num_mel_bins", kMels},
      {e + "max_position_embeddings", 8192}, {e + "sliding_window", kEncWindow}, {p + "downsample_factor", kDownsample},
      {p + "input_dim", kD * kDownsample}, {p + "audio_length_per_tok", kPerTok}, {d + "n_layers", kDecLayers},
      {d + "hidden_size", kH}, {d + "intermediate_size", kFf}, {d + "n_heads", kHeads}, {d + "n_kv_heads", kKvHeads},
      {d + "head_dim", kHd}, {d + "sliding_window", kDecWindow}, {d + "max_position_embeddings", 131072},
      {d + "vocab_size", kVocab}, {t + "default_num_delay_tokens", kDelay}, {t + "embed_dim", kH},
      {t + "ada_hidden", kAda}, {f + "num_mels", kMels}, {f + "sample_rate", 16000}, {f + "n_fft", 400},
      {f + "win_length", 400}, {f + "hop_length", kHop}, {"tokenizer.ggml.bos_token_id", kBos},
      {"tokenizer.ggml.eos_token_id", kEos}};
  for (const auto& [k, v] : u32s) gguf_set_val_u32(g, k.c_str(), v);
  const std::pair<std::string, const char*> strs[] = {
      {e + "hidden_act", "silu"}, {p + "hidden_act", "gelu"},          {d + "hidden_act", "silu"},
      {f + "type", "mel"},        {f + "window", "hann_periodic"},     {f + "normalize", "global"},
      {"tokenizer.ggml.model", "gpt2"}};
  for (const auto& [k, v] : strs) gguf_set_val_str(g, k.c_str(), v);
  const std::pair<std::string, float> f32s[] = {
      {e + "rope_theta", 1e6f},  {e + "rms_norm_eps", 1e-5f}, {d + "rms_norm_eps", 1e-5f},
      {d + "rope_theta", 1e6f},  {t + "embed_theta", 1e4f},   {f + "global_log_mel_max", 1.5f},
      {f + "dither", 0.0f},      {f + "pre_emphasis", 0.0f},  {f + "f_min", 0.0f},
      {f + "f_max", 8000.0f}};
  for (const auto& [k, v] : f32s) gguf_set_val_f32(g, k.c_str(), v);
  std::vector<std::string> pieces = {"<unk>", "<s>", "</s>"};
  for (int i = static_cast<int>(pieces.size()); i < kVocab; ++i) pieces.push_back("p" + std::to_string(i));
  std::vector<const char*> ptrs;
  for (const auto& piece : pieces) ptrs.push_back(piece.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));

  const ggml_type w = GGML_TYPE_F16, v = GGML_TYPE_F32;
  const int64_t A = int64_t{kEncHeads} * kEncHd;
  file.add_tensor("enc.conv.0.weight", {3, kMels, kD}, w, 1.0f / std::sqrt(3.0f * kMels));
  file.add_tensor("enc.conv.0.bias", {kD}, v, 0.1f);
  file.add_tensor("enc.conv.1.weight", {3, kD, kD}, w, 1.0f / std::sqrt(3.0f * kD));
  file.add_tensor("enc.conv.1.bias", {kD}, v, 0.1f);
  file.add_tensor("enc.final_norm.weight", {kD}, v, 0.1f, 1.0f);
  for (int l = 0; l < kEncLayers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    file.add_tensor(b + "norm_attn.weight", {kD}, v, 0.1f, 1.0f);
    engine_bench::add_linear(file, b + "attn.q", kD, A, true);
    engine_bench::add_linear(file, b + "attn.k", kD, A, false);
    engine_bench::add_linear(file, b + "attn.v", kD, A, true);
    engine_bench::add_linear(file, b + "attn.out", A, kD, true);
    file.add_tensor(b + "norm_ffn.weight", {kD}, v, 0.1f, 1.0f);
    engine_bench::add_linear(file, b + "ffn.gate", kD, kEncFf, false);
    engine_bench::add_linear(file, b + "ffn.up", kD, kEncFf, false);
    engine_bench::add_linear(file, b + "ffn.down", kEncFf, kD, true);
  }
  engine_bench::add_linear(file, "proj.linear_1", int64_t{kD} * kDownsample, kH, false);
  engine_bench::add_linear(file, "proj.linear_2", kH, kH, false);
  file.add_tensor("dec.token_embd.weight", {kH, kVocab}, w, 0.05f);
  engine_bench::add_decoder_layers(file, {kDecLayers, kH, kHeads, kKvHeads, kHd, kFf, false});
  for (int l = 0; l < kDecLayers; ++l) {
    const std::string b = "dec.blocks." + std::to_string(l) + ".ada.";
    engine_bench::add_linear(file, b + "linear_1", kH, kAda, false);
    file.add_tensor(b + "linear_2.weight", {kAda, kH}, w, 0.3f / std::sqrt(static_cast<float>(kAda)));
  }
  // The time embedding's inverse frequencies, theta^(-2i / width).
  file.add_tensor("dec.time_embed.inv_freq", {kH / 2}, v, 0.0f);
  auto* inv_freq = static_cast<float*>(ggml_get_tensor(file.tensors(), "dec.time_embed.inv_freq")->data);
  for (int i = 0; i < kH / 2; ++i) inv_freq[i] = std::pow(1e4f, -2.0f * static_cast<float>(i) / kH);
  file.write(path);
}

transcribe_model* model() {
  static const auto m = engine_bench::load_random_model("voxtral-realtime-mini-random-f16.gguf", &write_model);
  return m.get();
}

// Audio tokens of the padded clip (the 32 silent ones before it, the delay and 11 after it), the
// prompt (bos and 32 + delay streaming pads), and the encoder frames, four per audio token.
int clip_tokens(int seconds) {
  const int samples_per_token = kPerTok * kHop;
  return (seconds * 16000 + samples_per_token - 1) / samples_per_token + 32 + kDelay + 11;
}
constexpr int kPrompt = 32 + kDelay + 1;
int clip_frames(int seconds) { return clip_tokens(seconds) * kDownsample; }

// Multiply-adds of the whole-clip encoder, two operations each: the two convolutions (the second of
// stride 2), per layer the four projections, the scores and weighted values over each frame's
// visible keys and the gated feed-forward, and the projector.
double encoder_flops(int seconds) {
  const double T = clip_frames(seconds), D = kD, A = double{kEncHeads} * kEncHd, N = clip_tokens(seconds);
  double keys = 0;
  for (int j = 0; j < clip_frames(seconds); ++j) keys += std::min(j + 1, kEncWindow);
  const double stem = 2.0 * 3 * kMels * D * (2.0 * T) + 2.0 * 3 * D * D * T;
  const double layer = 8.0 * T * D * A + 4.0 * keys * A + 6.0 * T * D * kEncFf;
  return stem + kEncLayers * layer + 2.0 * N * (D * kDownsample) * kH + 2.0 * N * kH * kH;
}

// Multiply-adds of one decoder row over n_kv visible positions: the projections, the packed
// gate/up and down products, attention, and the tied head.
double row_flops(double n_kv) {
  const double layer = 2.0 * kH * (kHeads * kHd) * 2 + 2.0 * kH * (kKvHeads * kHd) * 2 + 2.0 * kH * 2 * kFf +
                       2.0 * kFf * kH + 4.0 * n_kv * kHeads * kHd;
  return kDecLayers * layer + 2.0 * kH * kVocab;
}

engine_bench::ProductsReference& encoder_reference() {
  const int64_t A = int64_t{kEncHeads} * kEncHd;
  return engine_bench::kept_reference(
      GGML_TYPE_F16, {{kD, A}, {kD, A}, {kD, A}, {A, kD}, {kD, kEncFf}, {kD, kEncFf}, {kEncFf, kD}},
      clip_frames(kClipSeconds));
}

// The products of `rows` tokens, as a step (1) or a verification of four drafts (5) makes them.
engine_bench::ProductsReference& decoder_reference(int rows) {
  return engine_bench::kept_reference(GGML_TYPE_F16,
                                      {{kH, kHeads * kHd},
                                       {kH, kKvHeads * kHd},
                                       {kH, kKvHeads * kHd},
                                       {kHeads * kHd, kH},
                                       {kH, 2 * kFf},
                                       {kFf, kH},
                                       {kH, kVocab}},
                                      rows);
}

void BM_Run(benchmark::State& state) {
  const int drafts = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.spec_tokens = drafts;
  // The prefill's token and one per step after it, every audio position's.
  const size_t tokens = static_cast<size_t>(clip_tokens(kClipSeconds) - kPrompt);
  const int rows = drafts + 1;
  std::optional<engine_bench::DecoderRunTimes> times;
  const auto gflops = engine_bench::around<2>({&encoder_reference(), &decoder_reference(rows)}, threads, [&] {
    times = engine_bench::time_decoder_runs(state, model(), kClipSeconds, threads, tokens, 1, &rp);
    return times.has_value();
  });
  if (!gflops) return;
  const double positions = kPrompt + static_cast<double>(tokens) / 2.0;
  engine_bench::set_decoder_run_counters(state, *times, encoder_flops(kClipSeconds), rows * row_flops(positions),
                                         (*gflops)[0], (*gflops)[1]);
  state.counters["passes"] = times->passes;
  state.counters["tokens_per_pass"] = static_cast<double>(tokens - 1) / times->passes;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_Stream(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0)), interval = static_cast<int>(state.range(1));
  const int seconds = static_cast<int>(state.range(2));
  transcribe_model* m = model();
  if (m == nullptr) {
    state.SkipWithError("load failed");
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  if (transcribe_session_init(m, &sp, &s) != TRANSCRIBE_STATUS_OK) {
    state.SkipWithError("session failed");
    return;
  }
  std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (float& x : audio) x = noise(rng);
  transcribe_voxtral_realtime_stream_ext ext{};
  ext.struct_size = sizeof ext;
  ext.tag = transcribe::make_tag("VRST");
  ext.delay_tokens = -1;
  ext.interval_ms = interval;
  transcribe_stream_params stream;
  transcribe_stream_params_init(&stream);
  stream.ext = &ext;
  const auto& position = static_cast<transcribe::voxtral_realtime::Session*>(s)->stream.next_position;
  const size_t packets = audio.size() / kPacket, last_part = 30 * 16000 / kPacket;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    if (transcribe_stream_begin(s, nullptr, &stream) != TRANSCRIBE_STATUS_OK) {
      state.SkipWithError("begin failed");
      break;
    }
    double lag = 0, lag_max = 0, backlog_max = 0, busy_until = 0, cpu_last = 0;
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    for (size_t p = 0; p < packets; ++p) {
      const double cpu0 = cpu_seconds();
      const auto t0 = Clock::now();
      transcribe_stream_update u;
      transcribe_stream_update_init(&u);
      if (transcribe_stream_feed(s, audio.data() + p * kPacket, kPacket, &u) != TRANSCRIBE_STATUS_OK) {
        state.SkipWithError("feed failed");
        break;
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (p + last_part >= packets) cpu_last += cpu_seconds() - cpu0;
      // Packets arrive every 20 ms; one waits for the feeds before it to finish.
      const double arrival = 20.0 * static_cast<double>(p);
      const double begin = std::max(arrival, busy_until);
      backlog_max = std::max(backlog_max, begin - arrival);
      busy_until = begin + ms;
      // The text reaches the audio of the position before the delay's.
      const double fed = 20.0 * static_cast<double>(p + 1);
      const double reached = std::max(0, position - 32 - kDelay) * 80.0;
      lag += std::max(0.0, fed - reached);
      lag_max = std::max(lag_max, fed - reached);
    }
    if (state.error_occurred()) break;
    transcribe_stream_finalize(s, nullptr);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["x_realtime"] = seconds / wall;
    state.counters["cpu_per_audio_s"] = (cpu_seconds() - cpu_start) / seconds;
    state.counters["cpu_per_audio_s_last30s"] = cpu_last / 30.0;
    state.counters["lag_ms"] = lag / static_cast<double>(packets);
    state.counters["lag_max_ms"] = lag_max;
    state.counters["backlog_max_ms"] = backlog_max;
    transcribe_stream_reset(s);
  }
  transcribe_session_free(s);
}

BENCHMARK(BM_Run)
    ->ArgsProduct({{0, 4}, {1, 2, 4, 8}})
    ->ArgNames({"K", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_Stream)
    ->ArgsProduct({{2, 4, 8}, {1000, 240}, {60, 120}})
    ->ArgNames({"threads", "interval_ms", "seconds"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
