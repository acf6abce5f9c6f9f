#pragma once
// What the audio-language benchmarks share: a random model written once into the temporary folder
// and loaded on the CPU, and a run of a fixed number of generated tokens over noise, timed by the
// abort probe the run asks at its start and before every decoder step.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "bench/engine_run_counters.h"
#include "bench/parakeet_model_file.h"
#include "core/session.h"
#include "transcribe.h"

namespace engine_bench {

struct ModelDeleter {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};

// The model of `file_name` in the temporary folder, written by `write` when it is not there yet;
// nullptr when it does not load.
inline std::unique_ptr<transcribe_model, ModelDeleter> load_random_model(
    const char* file_name, void (*write)(const std::filesystem::path&)) {
  const auto path = parakeet_model_file::temp_path(file_name);
  if (!std::filesystem::exists(path)) write(path);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* loaded = nullptr;
  if (transcribe_model_load_file(path.c_str(), &lp, &loaded) != TRANSCRIBE_STATUS_OK) loaded = nullptr;
  return std::unique_ptr<transcribe_model, ModelDeleter>(loaded);
}

// Mean times of the state's iterations; the prefill excludes the front end and the encoder.
struct DecoderRunTimes {
  double x_realtime = 0, frontend_ms = 0, encoder_ms = 0, prefill_ms = 0, per_token_ms = 0;
};

// Runs `model` over `seconds` of noise until it has generated `tokens` tokens (the first from the
// prefill, the others from the steps), once to warm up and then once per iteration. Nothing when
// the session or a run fails (the state says why).
inline std::optional<DecoderRunTimes> time_decoder_runs(benchmark::State& state, transcribe_model* model,
                                                         int seconds, int threads, size_t tokens) {
  if (model == nullptr) {
    state.SkipWithError("load failed");
    return std::nullopt;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  if (transcribe_session_init(model, &sp, &s) != TRANSCRIBE_STATUS_OK) {
    state.SkipWithError("session failed");
    return std::nullopt;
  }
  std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (float& x : audio) x = noise(rng);
  struct Probe {
    std::vector<std::chrono::steady_clock::time_point> polls;
    size_t tokens;
    static int ask(void* self) {
      auto* p = static_cast<Probe*>(self);
      p->polls.push_back(std::chrono::steady_clock::now());
      return p->polls.size() > p->tokens ? 1 : 0;
    }
  } probe{{}, tokens};
  s->abort_callback = &Probe::ask;
  s->abort_user_data = &probe;
  auto run = [&] {
    probe.polls.clear();
    return transcribe_run(s, audio.data(), static_cast<int>(audio.size()), nullptr) == TRANSCRIBE_STATUS_ABORTED &&
           probe.polls.size() == tokens + 1;
  };
  auto ms_between = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  run();  // warm-up: first touch of the weights and the compute buffers
  StageTimes times;
  double prefill_ms = 0, steps_ms = 0, wall_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) {
      state.SkipWithError("run failed");
      break;
    }
    wall_ms += ms_between(start, std::chrono::steady_clock::now());
    times.add(s);
    transcribe_timings t{};
    t.struct_size = sizeof t;
    transcribe_get_timings(s, &t);
    prefill_ms += ms_between(probe.polls[0], probe.polls[1]) - t.frontend_ms - t.encode_ms;
    steps_ms += ms_between(probe.polls[1], probe.polls.back());
  }
  transcribe_session_free(s);
  if (state.error_occurred()) return std::nullopt;
  const double n = static_cast<double>(state.iterations());
  return DecoderRunTimes{.x_realtime = seconds * n / (wall_ms / 1000.0),
                         .frontend_ms = times.frontend_ms / n,
                         .encoder_ms = times.encode_ms / n,
                         .prefill_ms = prefill_ms / n,
                         .per_token_ms = steps_ms / n / static_cast<double>(tokens - 1)};
}

// The entry of `key` in a table of figures measured earlier in the run, if it is there.
template <class Table, class Key>
std::optional<double> measured(const Table& table, const Key& key) {
  if (auto it = table.find(key); it != table.end()) return it->second;
  return std::nullopt;
}

// The run's counters: x_realtime, the stage times, ms_per_token, the encoder's and the decoder's
// GFLOP/s (of `encoder_flops` a run and `step_flops` a step) and, where the same run measured
// ggml's own products on their shapes, their shares of those.
inline void set_decoder_run_counters(benchmark::State& state, const DecoderRunTimes& times, double encoder_flops,
                                     double step_flops, std::optional<double> encoder_mulmat,
                                     std::optional<double> decoder_mulmat) {
  state.counters["x_realtime"] = times.x_realtime;
  state.counters["frontend_ms"] = times.frontend_ms;
  state.counters["encoder_ms"] = times.encoder_ms;
  state.counters["prefill_ms"] = times.prefill_ms;
  state.counters["ms_per_token"] = times.per_token_ms;
  const double encoder_gflops = encoder_flops / (times.encoder_ms / 1000.0) / 1e9;
  const double decoder_gflops = step_flops / (times.per_token_ms / 1000.0) / 1e9;
  state.counters["encoder_gflops"] = encoder_gflops;
  state.counters["decoder_gflops"] = decoder_gflops;
  if (encoder_mulmat) state.counters["encoder_of_mulmat"] = encoder_gflops / *encoder_mulmat;
  if (decoder_mulmat) state.counters["decoder_of_mulmat"] = decoder_gflops / *decoder_mulmat;
}

}  // namespace engine_bench
