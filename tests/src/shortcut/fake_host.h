/*
 * Lets a test feed events to the shortcut handler without a keyboard, an overlay or a real main
 * thread. FakeHost hands the handler its own coordinator, actions, cancel guard and clock, and a
 * test sets public fields such as recording or overlay to choose the answers. Jobs for the main
 * thread wait in main_jobs until run_main_thread(), so the state before and after them can be
 * checked apart. LogCapture stands beside it and gathers the log lines of one target.
 */
#pragma once
// A scripted application for dispatch tests: records what reaches the coordinator, the actions,
// the main thread and the overlay.
#include <chrono>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/base/logging.h"
#include "src/shortcut/handler.h"

namespace vorsaline::shortcut::testing {

class RecordingCoordinator final : public TranscriptionCoordinator {
 public:
  void send_input(ShortcutInput input) override {
    std::lock_guard lock(mutex);
    log_.push_back((input.pressed ? "press " : "release ") + input.binding_id + " " + input.shortcut);
    // Moved last, because the log line above still reads the fields.
    inputs.push_back(std::move(input));
  }
  bool send_discard(std::string binding_id) override {
    std::lock_guard lock(mutex);
    log_.push_back("discard " + binding_id);
    discards.push_back(std::move(binding_id));
    // A closed coordinator still records the discard, but reports that it was not taken.
    return !closed;
  }
  // "press transcribe option_right", "release …", "discard transcribe", in arrival order, once
  // at least count entries are there (or 3 s have passed).
  std::vector<std::string> wait_log(std::size_t count) {
    // On a timeout the entries so far are returned, so the caller's comparison fails and shows
    // them instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (log_.size() >= count || std::chrono::steady_clock::now() > deadline) return log_;
      }
      // Sleeps outside the lock, so that send_input and send_discard can get in.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::mutex mutex;
  std::vector<ShortcutInput> inputs;
  std::vector<std::string> discards;
  bool closed = false;
  std::vector<std::string> log_;
};

class RecordingAction final : public ShortcutAction {
 public:
  explicit RecordingAction(std::vector<std::string>& calls) : calls_(calls) {}
  void start(ShortcutHost&, std::string_view id, std::string_view shortcut) override {
    calls_.push_back("start " + std::string(id) + " " + std::string(shortcut));
  }
  void stop(ShortcutHost&, std::string_view id, std::string_view shortcut) override {
    calls_.push_back("stop " + std::string(id) + " " + std::string(shortcut));
  }

 private:
  // Belongs to the host, so that all its actions write into one list in call order. It must
  // outlive the action.
  std::vector<std::string>& calls_;
};

class FakeHost final : public ShortcutHost {
 public:
  FakeHost() {
    for (const char* id : {"cancel", "paste_last", "open_history"}) {
      // calls is declared after actions, but every member exists by the time this body runs.
      actions[id] = std::make_unique<RecordingAction>(calls);
    }
  }
  settings::AppSettings shortcut_settings() override { return settings; }
  TranscriptionCoordinator* coordinator() override { return has_coordinator ? &coord : nullptr; }
  ShortcutAction* action(std::string_view id) override {
    const auto it = actions.find(std::string(id));
    // Null for an unknown id, which the handler answers with a warning.
    return it == actions.end() ? nullptr : it->second.get();
  }
  bool is_recording() override { return recording; }
  bool overlay_available() override { return overlay; }
  bool post_to_main_thread(std::function<void()> job) override {
    // A refused job is dropped and not kept for later.
    if (!main_thread_accepts) return false;
    main_jobs.push_back(std::move(job));
    return true;
  }
  void emit_cancel_armed(const std::string& label) override { armed_labels.push_back(label); }
  CancelGuard& cancel_guard() override { return guard; }
  // The cast gives both branches the common base type, as the two clocks are of different classes.
  const Clock& clock() override { return use_system_clock ? system_clock() : static_cast<const Clock&>(manual_clock); }
  std::atomic<std::uint64_t>& modifier_chord_count() override { return chords; }

  void run_main_thread() {
    // The list is emptied before the jobs run, so a job that posts another does not disturb the
    // loop; the new one waits for the next call.
    for (auto& job : std::exchange(main_jobs, {})) job();
  }

  settings::AppSettings settings;
  RecordingCoordinator coord;
  bool has_coordinator = true;
  std::map<std::string, std::unique_ptr<ShortcutAction>> actions;
  std::vector<std::string> calls;
  bool recording = false;
  bool overlay = true;
  bool main_thread_accepts = true;
  std::vector<std::function<void()>> main_jobs;
  std::vector<std::string> armed_labels;
  CancelGuard guard;
  std::atomic<std::uint64_t> chords{0};
  ManualClock manual_clock;
  bool use_system_clock = false;
};

// Collects log lines of one target while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string target) : target_(std::move(target)) {
    sink_ = log::make_callback_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      if (r.target == target_) lines_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
    });
    log::add_sink(sink_);
  }
  // The callback captures this, so the sink has to go before the members do.
  ~LogCapture() { log::remove_sink(sink_); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // Empties the list, so each call returns just the lines since the last one.
    return std::exchange(lines_, {});
  }

 private:
  std::string target_;
  std::shared_ptr<log::Sink> sink_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vorsaline::shortcut::testing
