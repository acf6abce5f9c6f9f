#pragma once
// A transcription manager over a real model manager whose models folder lives in a temporary
// folder, real Parakeet GGUF files from the test tool, settings the test changes as it goes, a
// manual clock and an event recorder.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "src/base/clock.h"
#include "src/base/scheduler.h"
#include "src/ipc/event_sink.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace transcription_test {

using vorsaline::settings::AppSettings;

// Settings the manager reads afresh at every use.
class TestSettings {
 public:
  AppSettings get() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  template <typename F>
  void change(F&& f) {
    std::lock_guard lock(mutex_);
    f(settings_);
  }

 private:
  mutable std::mutex mutex_;
  AppSettings settings_ = vorsaline::settings::get_default_settings();
};

inline std::filesystem::path parakeet_fixture() { return vorsaline::testing::fixture_path("transcription/parakeet_ctc.gguf"); }

// Sample `i` (16 kHz) of a speech-like signal: 140 Hz and its octave under a 3 Hz swell.
inline float test_signal_sample(std::uint64_t i) {
  const double t = static_cast<double>(i) / 16000.0;
  const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
  return static_cast<float>(0.3 * env * (std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 280 * t)));
}

// About `seconds` of the speech-like signal.
inline std::vector<float> test_signal(double seconds) {
  std::vector<float> x(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = test_signal_sample(i);
  return x;
}

inline std::filesystem::path parakeet_stream_fixture() {
  return vorsaline::testing::fixture_path("transcription/parakeet_stream.gguf");
}

struct Harness {
  vorsaline::testing::TempDir dir;
  std::shared_ptr<TestSettings> settings = std::make_shared<TestSettings>();
  vorsaline::ipc::RecordingEventSink events;
  vorsaline::ManualClock clock;
  vorsaline::Scheduler scheduler{"harness", clock};
  std::shared_ptr<vorsaline::models::ModelManager> models;
  // What the recorder feeds the live preview through, and the streams the preview opens (the
  // engine's own unless a test sets a script before it streams).
  std::shared_ptr<vorsaline::managers::LiveStreamHandle> live_stream = std::make_shared<vorsaline::managers::LiveStreamHandle>();
  vorsaline::managers::StreamOpener open_stream;
  std::shared_ptr<vorsaline::managers::TranscriptionManager> manager;

  // Puts each fixture model into the models folder under the given ids (file stems), then lets
  // `prepare` add what else the test needs before the folder is discovered.
  explicit Harness(const std::vector<std::string>& model_ids = {"parakeet-a"},
                   const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    const auto models_dir = dir / "models";
    std::filesystem::create_directories(models_dir);
    for (const auto& id : model_ids) std::filesystem::copy_file(parakeet_fixture(), models_dir / (id + ".gguf"));
    if (prepare) prepare(models_dir);
    vorsaline::models::ModelManagerEnv env;
    env.app_data_dir = [p = dir.path()]() -> vorsaline::Result<std::filesystem::path> { return p; };
    env.resolve_resource = [](std::string_view) -> vorsaline::Result<std::filesystem::path> {
      return vorsaline::fail("no resources in tests");
    };
    env.get_settings = [s = settings] { return s->get(); };
    env.update_settings = [s = settings](const std::function<void(AppSettings&)>& f) { s->change(f); };
    env.read_only = true;
    auto created = vorsaline::models::ModelManager::create(std::move(env));
    EXPECT_TRUE(created.has_value()) << created.error();
    models = *created;
    settings->change([&](AppSettings& s) {
      if (!model_ids.empty()) s.selected_model = model_ids.front();
    });
    manager = vorsaline::managers::TranscriptionManager::create(transcription_env(), models);
  }

  vorsaline::managers::TranscriptionEnv transcription_env() {
    vorsaline::managers::TranscriptionEnv env;
    env.get_settings = [s = settings] { return s->get(); };
    env.events = &events;
    env.clock = &clock;
    env.thread_priority = &vorsaline::platform::linux_thread_priority();
    env.scheduler = &scheduler;
    env.live_stream = live_stream;
    env.open_stream = [this](vorsaline::managers::StenariEngine& engine) {
      return open_stream ? open_stream(engine) : vorsaline::managers::native_streamable_model(engine);
    };
    return env;
  }

  // Ends the manager on this thread, before the clock and the recorder it uses: a background load
  // thread that still holds it is let go first (were it the last owner, the manager's destructor
  // would run there, after this harness's clock was gone).
  ~Harness() {
    for (int i = 0; i < 10000 && manager.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    manager.reset();
  }

  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (const auto& e : events.events())
      if (e.name == "model-state-changed") out.push_back(e.payload.at("event_type").get<std::string>());
    return out;
  }

  vorsaline::Status load(const std::string& id) {
    auto guard = manager->begin_loading();
    if (!guard) return vorsaline::fail(guard.error());
    return manager->load_model(*guard, id);
  }

  // Moves the clock by one watcher tick once the watcher sleeps, and waits until it sleeps again.
  void tick() {
    wait_for_sleeper();
    const auto begun = clock.sleeps_begun();
    clock.advance(std::chrono::seconds(10));
    for (int i = 0; i < 4000 && clock.sleeps_begun() == begun; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void wait_for_sleeper() {
    for (int i = 0; i < 4000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void wait_until_not_loading() {
    for (int i = 0; i < 60000 && manager->is_loading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Until the live preview's worker has ended (at most 20 s).
  void wait_for_stream_worker() {
    for (int i = 0; i < 20000 && manager->stream_worker_active(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

}  // namespace transcription_test
