// Load time and first-transcription latency of the 0.6B-shaped Parakeet file through the
// transcription manager, the way a take meets them: cold (the first load and run of the process)
// and warm (after an unload, with the file in the page cache and the backends up). Counters in
// milliseconds; a second run on the loaded model shows what the first run costs extra. The same
// load and runs straight through the engine's wrapper, measured in the same process, are the
// reference for what the manager adds (the machines are shared and noisy: compare ratios).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "bench/parakeet/model_file.h"
#include "src/base/scheduler.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription.h"
#include "src/managers/transcription/devices.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vorsaline::managers::TranscriptionManager;

constexpr const char* kModelId = "parakeet-0.6b-random-Q8_0";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::vector<float> take(double seconds) {
  std::vector<float> x(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    x[i] = static_cast<float>(0.2 * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t)) * std::sin(2 * M_PI * 160 * t));
  }
  return x;
}

// The manager over a models folder in $TMPDIR holding the benchmark file, made once.
struct Setup {
  fs::path dir;
  vorsaline::Scheduler scheduler{"bench", vorsaline::system_clock()};
  std::shared_ptr<vorsaline::models::ModelManager> models;
  std::shared_ptr<TranscriptionManager> manager;

  Setup() {
    const fs::path file = parakeet_bench::model_path(GGML_TYPE_Q8_0);
    if (!fs::exists(file)) parakeet_bench::write_model(file, GGML_TYPE_Q8_0);
    dir = file.parent_path() / "vorsaline-transcription-bench";
    fs::create_directories(dir / "models");
    const fs::path linked = dir / "models" / (std::string(kModelId) + ".gguf");
    std::error_code ec;
    if (!fs::exists(linked)) fs::create_hard_link(file, linked, ec);
    if (ec) fs::copy_file(file, linked);
    auto settings = vorsaline::settings::get_default_settings();
    settings.selected_model = kModelId;
    settings.model_unload_timeout = vorsaline::settings::ModelUnloadTimeout::never;
    vorsaline::models::ModelManagerEnv env;
    env.app_data_dir = [d = dir]() -> vorsaline::Result<fs::path> { return d; };
    env.resolve_resource = [](std::string_view) -> vorsaline::Result<fs::path> { return vorsaline::fail("none"); };
    env.get_settings = [settings] { return settings; };
    env.update_settings = [](const std::function<void(vorsaline::settings::AppSettings&)>&) {};
    env.read_only = true;
    models = *vorsaline::models::ModelManager::create(std::move(env));
    vorsaline::managers::init_transcribe_backends();
    vorsaline::managers::TranscriptionEnv tenv;
    tenv.get_settings = [settings] { return settings; };
    tenv.scheduler = &scheduler;
    manager = TranscriptionManager::create(std::move(tenv), models);
  }

  // The load and the first and second runs on a 5 s take, in ms.
  bool measure(double& load_ms, double& first_ms, double& second_ms) {
    auto t = Clock::now();
    {
      auto guard = manager->begin_loading();
      if (!guard || !manager->load_model(*guard, kModelId)) return false;
    }
    load_ms = ms_since(t);
    const auto audio = take(5.0);
    t = Clock::now();
    if (!manager->transcribe(audio)) return false;
    first_ms = ms_since(t);
    t = Clock::now();
    if (!manager->transcribe(audio)) return false;
    second_ms = ms_since(t);
    return true;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void report(benchmark::State& state, double load, double first, double second, double n) {
  state.counters["load_ms"] = load / n;
  state.counters["first_transcription_ms"] = first / n;
  state.counters["second_transcription_ms"] = second / n;
  state.counters["load_to_text_ms"] = (load + first) / n;
}

void BM_Cold(benchmark::State& state) {
  auto& s = setup();
  double load = 0, first = 0, second = 0;
  for (auto _ : state)
    if (!s.measure(load, first, second)) state.SkipWithError("load or transcription failed");
  report(state, load, first, second, 1);
}
// Registered first, so that it meets the process's first load.
BENCHMARK(BM_Cold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Warm(benchmark::State& state) {
  auto& s = setup();
  double load = 0, first = 0, second = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)s.manager->unload_model();
    state.ResumeTiming();
    double l = 0, f = 0, c = 0;
    if (!s.measure(l, f, c)) state.SkipWithError("load or transcription failed");
    load += l;
    first += f;
    second += c;
  }
  report(state, load, first, second, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Warm)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WrapperReference(benchmark::State& state) {
  auto& s = setup();
  (void)s.manager->unload_model();
  const auto path = s.dir / "models" / (std::string(kModelId) + ".gguf");
  const auto audio = take(5.0);
  double load = 0, first = 0, second = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto model = stenari::Model::load(path.string());
    if (!model) {
      state.SkipWithError("load failed");
      break;
    }
    auto session = model->create_session();
    if (!session) {
      state.SkipWithError("session failed");
      break;
    }
    load += ms_since(t);
    t = Clock::now();
    if (!session->run(audio)) state.SkipWithError("run failed");
    first += ms_since(t);
    t = Clock::now();
    if (!session->run(audio)) state.SkipWithError("run failed");
    second += ms_since(t);
  }
  report(state, load, first, second, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WrapperReference)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
