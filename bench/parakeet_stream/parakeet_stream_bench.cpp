// Parakeet streaming on the files of model_file.h: cache-aware with each right context of the
// training menu (13, 1, 0) and buffered with the 70 / 7 / 1 window, fed 20 ms packets of noise.
//
// ggml's own F16 matrix products on the shapes of one chunk's encoder (every layer's weights times the
// chunk's frames, threads as in the streams), BM_ChunkMatMul alone and again right before and after
// each stream: their GFLOP/s is what this machine does at best on those shapes, and each stream
// reports its chunk encoder's GFLOP/s and that as a fraction of the products' around it
// (encoder_of_mulmat). The engine times a cache-aware chunk step as one (its encoder and its
// decoding, one joint step a frame with the blank always winning); the encoder's share leaves out
// the part the session counted as decoding.
//
// BM_Stream counters: x_realtime (audio seconds per wall second, everything the feeds do),
// chunk_ms (encoder and decoder time per chunk) and chunk_of_audio (that over the chunk's audio),
// lag_ms and lag_max_ms (the stream's own lag, audio fed minus audio committed, after each packet),
// feed_max_ms (the longest a packet's feed took), tokens_per_chunk. BM_StreamMemory streams ten minutes and reports the
// resident set after the first minute and its growth over the nine after it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/engine_run_counters.h"
#include "bench/parakeet_session.h"
#include "bench/parakeet_stream/model_file.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "parakeet/model.h"
#include "runtime/backends.h"
#include "runtime/threads.h"
#include "transcribe.h"

namespace {

using namespace parakeet_stream_bench;

constexpr int kPacket = 320;  // 20 ms

// Mode 0, 1, 2: cache-aware with right context 13, 1, 0; mode 3: buffered.
constexpr int kBuffered = 3;
constexpr int kRights[] = {13, 1, 0};

// Encoder frames one chunk (or window) encodes, and the audio a chunk adds, in ms.
int chunk_frames(int mode) { return mode == kBuffered ? kWindowLeft + kWindowChunk + kWindowRight + 1 : kRights[mode] + 1; }
double chunk_audio_ms(int mode) { return 80.0 * (mode == kBuffered ? kWindowChunk : kRights[mode] + 1); }

// Multiply-adds of one chunk's encoder, counted as two operations each: per layer both feed-forward
// halves, the attention projections, scores against keys and positions, the weighted values, both
// pointwise convolutions and the depthwise one; the stem's output projection. A cache-aware chunk of
// T frames attends over 70 cached frames too and takes its position projections from the memo; a
// buffered window of T frames projects its 2T - 1 positions itself. The stem's small convolutions
// and the norms are left out.
double chunk_flops(int mode) {
  const double t = chunk_frames(mode), d = kD, f = kFf;
  const bool buffered = mode == kBuffered;
  const double keys = buffered ? t : kLeft + t, positions = buffered ? 2 * t - 1 : kLeft + 2 * t - 1;
  const double projections = 4 * t * d * d + (buffered ? positions * d * d : 0.0);
  const double per_layer = 4 * t * d * f + projections + t * keys * d * 2 + t * positions * d + 3 * t * d * d + t * d * kK;
  const double stem_frames = buffered ? t : t + 2;
  return 2.0 * (stem_frames * kC * stem_bands(!buffered) * d + kLayers * per_layer);
}

// The encoder's weight products on a chunk's T frames, F16 weights, every layer's own so that they
// come from memory as the encoder's do: per layer [D x D] (query, key, value, output), [D x 4D] and
// [4D x D] (both feed-forward halves), [D x 2D] and [D x D] (the pointwise convolutions).
class ChunkProducts : public engine_bench::TimedProducts {
 public:
  explicit ChunkProducts(int mode) : TimedProducts(2 * std::size(kShapes) * kLayers + 8) {
    const int64_t t = chunk_frames(mode);
    ggml_tensor* by_width[2] = {ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, kD, t),
                                ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, kFf, t)};
    std::vector<ggml_tensor*> weights;
    for (int l = 0; l < kLayers; ++l) {
      for (const auto& [k, n] : kShapes) {
        weights.push_back(ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, k, n));
        ggml_build_forward_expand(graph_, ggml_mul_mat(ctx_, weights.back(), by_width[k == kD ? 0 : 1]));
        flops_ += 2.0 * static_cast<double>(k) * static_cast<double>(n) * static_cast<double>(t);
      }
    }
    allocate();
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    // One random block repeated: the values do not matter, only that every weight is read.
    std::vector<float> block(size_t{1} << 20);
    for (float& x : block) x = normal(rng);
    std::vector<ggml_fp16_t> packed(block.size());
    ggml_fp32_to_fp16_row(block.data(), packed.data(), static_cast<int64_t>(block.size()));
    for (ggml_tensor* w : weights) {
      for (size_t at = 0; at < ggml_nbytes(w); at += packed.size() * sizeof(ggml_fp16_t)) {
        ggml_backend_tensor_set(w, packed.data(), at, std::min(ggml_nbytes(w) - at, packed.size() * sizeof(ggml_fp16_t)));
      }
    }
    for (ggml_tensor* x : by_width) ggml_backend_tensor_set(x, block.data(), 0, ggml_nbytes(x));
  }

 private:
  static constexpr std::pair<int64_t, int64_t> kShapes[] = {{kD, kD},  {kD, kD},  {kD, kD},  {kD, kD},
                                                            {kD, kFf}, {kFf, kD}, {kD, kFf}, {kFf, kD},
                                                            {kD, 2 * kD}, {kD, kD}};
};

void BM_ChunkMatMul(benchmark::State& state) {
  ChunkProducts products(static_cast<int>(state.range(0)));
  products.gflops(state, static_cast<int>(state.range(1)));
}

struct StreamExt {
  uint64_t struct_size = 24;
  char tag[4] = {'P', 'K', 'S', 'T'};
  uint32_t reserved0 = 0;
  int32_t att_context_right = -1;
  uint32_t reserved1 = 0;
};

// A loaded streaming model with a session of `threads` threads.
class Loaded {
 public:
  Loaded(int mode, int threads) : mode_(mode) {
    const Style style = mode == kBuffered ? Style::buffered : Style::cache_aware;
    const auto path = model_path(style);
    if (!std::filesystem::exists(path)) write_model(path, style);
    parakeet_model_file::load_session(path, threads, &model_, &session_);
  }
  ~Loaded() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  bool ok() const { return session_ != nullptr; }
  transcribe_session* session() const { return session_; }
  bool begin() {
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    ext_.att_context_right = mode_ == kBuffered ? -1 : kRights[mode_];
    sp.ext = mode_ == kBuffered ? nullptr : &ext_;
    return transcribe_stream_begin(session_, nullptr, &sp) == TRANSCRIBE_STATUS_OK;
  }
  int chunks() const {
    const auto& s = *static_cast<const transcribe::parakeet::ParakeetSession*>(session_);
    return mode_ == kBuffered ? s.buffered.windows : s.chunk_counter;
  }
  // Of the encoder time, what the cache-aware chunk steps spent decoding.
  double chunk_decode_ms() const {
    return static_cast<double>(static_cast<const transcribe::parakeet::ParakeetSession*>(session_)->chunk_decode_us) /
           1000.0;
  }

 private:
  int mode_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
  StreamExt ext_;
};

// Speech-like loudness: noise.
std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<float> audio(n);
  for (float& s : audio) s = normal(rng);
  return audio;
}

int64_t rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

void BM_Stream(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  // Long enough that the first two chunks of a stream (each with its own position count, so each
  // without the memo) are a small part of it, as in a dictated take of some length.
  constexpr int kSeconds = 30;
  Loaded loaded(mode, threads);
  if (!loaded.ok()) {
    state.SkipWithError("load failed");
    return;
  }
  const std::vector<float> audio = noise(size_t{kSeconds} * 16000, 3);
  // Warm-up: the first chunks size the compute buffers and fill the position memo.
  if (!loaded.begin()) {
    state.SkipWithError("begin failed");
    return;
  }
  transcribe_stream_feed(loaded.session(), audio.data(), 3 * 16000, nullptr);
  transcribe_stream_reset(loaded.session());
  ChunkProducts products(mode);
  double wall = 0.0, lag = 0.0, lag_max = 0.0, feed_max = 0.0, packets = 0.0, encode = 0.0, decode = 0.0;
  double chunks = 0.0, tokens = 0.0, chunk_decode = 0.0;
  const auto gflops = engine_bench::around<1>({&products}, threads, [&] {
    for (auto _ : state) {
      if (!loaded.begin()) {
        state.SkipWithError("begin failed");
        return false;
      }
      const auto started = std::chrono::steady_clock::now();
      for (size_t i = 0; i + kPacket <= audio.size(); i += kPacket) {
        transcribe_stream_update u;
        transcribe_stream_update_init(&u);
        const auto fed = std::chrono::steady_clock::now();
        if (transcribe_stream_feed(loaded.session(), audio.data() + i, kPacket, &u) != TRANSCRIBE_STATUS_OK) {
          state.SkipWithError("feed failed");
          return false;
        }
        const auto feed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - fed);
        feed_max = std::max(feed_max, feed_ms.count());
        lag += static_cast<double>(u.lag_ms);
        lag_max = std::max(lag_max, static_cast<double>(u.lag_ms));
        packets += 1.0;
      }
      transcribe_stream_finalize(loaded.session(), nullptr);
      wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      transcribe_timings t;
      transcribe_timings_init(&t);
      transcribe_get_timings(loaded.session(), &t);
      encode += t.encode_ms;
      decode += t.decode_ms;
      chunk_decode += loaded.chunk_decode_ms();
      chunks += loaded.chunks();
      tokens += transcribe_n_tokens(loaded.session());
      transcribe_stream_reset(loaded.session());
    }
    return true;
  });
  if (!gflops) return;
  const double n = static_cast<double>(state.iterations());
  const double chunk_ms = (encode + decode) / chunks;
  state.counters["x_realtime"] = kSeconds * n / wall;
  state.counters["chunk_ms"] = chunk_ms;
  state.counters["chunk_of_audio"] = chunk_ms / chunk_audio_ms(mode);
  state.counters["lag_ms"] = lag / packets;
  state.counters["lag_max_ms"] = lag_max;
  state.counters["feed_max_ms"] = feed_max;
  state.counters["tokens_per_chunk"] = tokens / chunks;
  const double encoder_gflops = chunk_flops(mode) / ((encode - chunk_decode) / chunks / 1000.0) / 1e9;
  state.counters["encoder_gflops"] = encoder_gflops;
  state.counters["mulmat_gflops"] = (*gflops)[0];
  state.counters["encoder_of_mulmat"] = encoder_gflops / (*gflops)[0];
}

// Ten minutes of 20 ms packets on one stream: the resident set after the first minute, and its
// growth from there to the end, sampled after every minute.
void BM_StreamMemory(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  constexpr int kMinutes = 10;
  Loaded loaded(mode, threads);
  if (!loaded.ok()) {
    state.SkipWithError("load failed");
    return;
  }
  const std::vector<float> minute = noise(size_t{60} * 16000, 4);
  for (auto _ : state) {
    if (!loaded.begin()) {
      state.SkipWithError("begin failed");
      return;
    }
    std::vector<int64_t> samples;
    for (int m = 0; m < kMinutes; ++m) {
      for (size_t i = 0; i + kPacket <= minute.size(); i += kPacket) {
        transcribe_stream_feed(loaded.session(), minute.data() + i, kPacket, nullptr);
      }
      samples.push_back(rss_kb());
    }
    transcribe_stream_finalize(loaded.session(), nullptr);
    int64_t growth = 0;
    for (int64_t s : samples) growth = std::max(growth, s - samples.front());
    state.counters["rss_after_1min_mb"] = static_cast<double>(samples.front()) / 1024.0;
    state.counters["rss_growth_9min_mb"] = static_cast<double>(growth) / 1024.0;
    state.counters["tokens"] = transcribe_n_tokens(loaded.session());
    transcribe_stream_reset(loaded.session());
  }
}

void Args(benchmark::internal::Benchmark* b) {
  for (int mode = 0; mode <= kBuffered; ++mode) {
    for (int threads : {1, 2, 4, 8}) b->Args({mode, threads});
  }
  b->ArgNames({"mode", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_ChunkMatMul)->Apply(Args);
BENCHMARK(BM_Stream)->Apply(Args)->Iterations(1);
BENCHMARK(BM_StreamMemory)
    ->ArgNames({"mode", "threads"})
    ->Args({0, 1})
    ->Args({0, 4})
    ->Args({kBuffered, 1})
    ->Args({kBuffered, 4})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
