/*
 * Gives the manager a mutex-guarded settings record, through one callback that returns a copy and
 * one that edits in place, and a hooks object that stores or counts what it is told. Tests change
 * the record or the lid answer, run the manager, then read the stored events or wait for a kept
 * take.
 */
#pragma once
// Helpers for recording-manager tests: a settings record in memory and hooks that record what the
// manager asked of its neighbours.
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "src/managers/audio.h"
#include "src/settings/app_settings.h"

namespace vorsaline::testing {

struct MemorySettings {
  std::mutex mutex;
  settings::AppSettings record = [] {
    auto s = settings::get_default_settings();
    s.vad_backend = settings::VadBackend::compact;
    return s;
  }();

  // Both callbacks point back to this object, so it must outlive the manager that holds them. The
  // mutex is not recursive: a change function that read the settings through the callback would
  // deadlock.
  managers::SettingsAccess access() {
    return managers::SettingsAccess{[this] {
                                      std::lock_guard lock(mutex);
                                      return record;
                                    },
                                    [this](const std::function<void(settings::AppSettings&)>& change) -> Status {
                                      std::lock_guard lock(mutex);
                                      change(record);
                                      return {};
                                    }};
  }
  template <typename F>
  void change(F f) {
    std::lock_guard lock(mutex);
    f(record);
  }
};

class RecordingHooksLog : public managers::RecordingHooks {
 public:
  // Always fails, so a manager that needs a bundled file gets an error here and no path.
  Result<std::filesystem::path> resolve_resource_path(const std::string& relative) override {
    return fail("no resource folder for " + relative);
  }
  Result<bool> lid_closed() override {
    std::lock_guard lock(mutex);
    return lid;
  }
  void emit_mic_level(std::vector<float>) override { ++levels; }
  void note_signal(float) override {}
  void notify_silence(std::uint64_t id) override {
    std::lock_guard lock(mutex);
    silences.push_back(id);
  }
  void feed_live_stream(std::span<const float> s) override { live += s.size(); }
  void journal_append(std::span<const float> s) override { journaled += s.size(); }
  void journal_finish_current() override { ++finished; }
  std::optional<std::string> journal_take_current() override { return "7"; }
  void keep_cancelled_take(std::vector<float> samples, std::optional<std::string> entry) override {
    std::lock_guard lock(mutex);
    kept.push_back({std::move(samples), entry});
    kept_cv.notify_all();
  }
  // Waits for the n-th kept take.
  bool wait_kept(std::size_t n) {
    // The condition is tested before waiting, so a take that arrived earlier counts at once; false
    // means five seconds passed without enough takes.
    std::unique_lock lock(mutex);
    return kept_cv.wait_for(lock, std::chrono::seconds(5), [&] { return kept.size() >= n; });
  }

  std::mutex mutex;
  std::condition_variable kept_cv;
  Result<bool> lid = false;
  std::vector<std::uint64_t> silences;
  std::vector<std::pair<std::vector<float>, std::optional<std::string>>> kept;
  // The counters are atomic because their hooks update them without taking the mutex.
  std::atomic<int> levels{0};
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> journaled{0};
  std::atomic<int> finished{0};
};

}  // namespace vorsaline::testing
