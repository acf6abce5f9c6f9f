/*
 * Plays the application's part around a dictation take, so a test can run one and then read what
 * it did. Microphone samples pass from the audio host through the recording manager into
 * JournalHooks, which hands them to the journal and the live preview. The take's calls to the
 * application arrive at FlowHost, which answers with fixed or test-set values and records the
 * visible effects in lists. Spawned tasks run on detached threads, so those lists share one mutex
 * and are read as copies. A test should call wait_idle before it reads results, and the destructor
 * waits in the same way before it takes the parts down.
 */
#pragma once
// A take from press to paste without a desktop: the real recording manager on the fake audio host,
// the real transcription manager on a Parakeet test model, a real history database and dictation
// journal in a temporary folder, and an application that records what the take showed and sent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_audio_host.h"
#include "platform/fake/fake_key_output.h"
#include "src/actions/cancelled_take.h"
#include "src/actions/dictation_host.h"
#include "src/base/scheduler.h"
#include "src/clipboard.h"
#include "src/dictation_journal.h"
#include "src/engine_switch.h"
#include "src/managers/audio.h"
#include "src/managers/history.h"
#include "tests/src/audio_toolkit/fake_microphone.h"
#include "tests/src/managers/history/history_fixture.h"
#include "tests/support/dictation_memory.h"
#include "tests/transcription/manager_support.h"

namespace flow_test {

using namespace vorsaline;
using namespace std::chrono_literals;

// One show_notice call as it was received.
struct Notice {
  std::string code;
  std::optional<std::string> text;
  std::chrono::milliseconds duration;
};

// The recorder's samples go to the live preview and the journal, and a take cancelled while
// recording to history, as in the program. The samples the live preview was fed are kept.
class JournalHooks final : public managers::RecordingHooks {
 public:
  JournalHooks(std::shared_ptr<dictation_journal::Journal> journal, std::shared_ptr<managers::LiveStreamHandle> live_stream)
      : journal_(std::move(journal)), live_stream_(std::move(live_stream)) {}
  // Not owned. The hooks use it without a check, so it must be set before the recording manager
  // can deliver a frame; FlowHost does this in its constructor.
  actions::DictationHost* app = nullptr;
  Result<std::filesystem::path> resolve_resource_path(const std::string& relative) override {
    return vorsaline::testing::source_dir() / relative;
  }
  Result<bool> lid_closed() override { return false; }
  // The frames reach the take's microphone watch as in the program.
  void emit_mic_level(std::vector<float>) override { app->interruption_state().note_frame(); }
  void note_signal(float level) override { app->interruption_state().note_signal(level); }
  void notify_silence(std::uint64_t) override {}
  void feed_live_stream(std::span<const float> samples) override {
    // Samples are kept only while a preview is running, but they are handed on either way. The
    // lock ends before the hand-over, so it covers nothing but the copy.
    if (live_stream_->active()) {
      std::lock_guard lock(mutex_);
      streamed_.insert(streamed_.end(), samples.begin(), samples.end());
    }
    live_stream_->feed_live_stream(samples);
  }
  std::vector<float> streamed() const {
    std::lock_guard lock(mutex_);
    return streamed_;
  }
  void journal_append(std::span<const float> samples) override { journal_->append_samples(samples); }
  void journal_finish_current() override { journal_->finish_current(); }
  std::optional<std::string> journal_take_current() override { return journal_->take_current(); }
  // The samples and the journal entry are moved on, so the history gets the same recording that
  // the journal was holding.
  void keep_cancelled_take(std::vector<float> samples, std::optional<std::string> entry) override {
    cancelled_take::keep_cancelled_take(*app, std::move(samples), std::move(entry));
  }

 private:
  std::shared_ptr<dictation_journal::Journal> journal_;
  std::shared_ptr<managers::LiveStreamHandle> live_stream_;
  mutable std::mutex mutex_;
  std::vector<float> streamed_;
};

// The engine switch of its core state applies to its settings.
class FlowHost final : public vorsaline::testing::DictationMemory {
 public:
  // On the fake audio host unless the test brings a real one; `prepare` adds to the models folder.
  explicit FlowHost(std::shared_ptr<platform::AudioHost> real_audio = nullptr,
                    const std::function<void(const std::filesystem::path&)>& prepare = {})
      : harness({"parakeet-a"}, prepare) {
    // The journal and the history database live in the same temporary folder, which belongs to the
    // harness.
    journal_ = *dictation_journal::Journal::open(harness.dir.path());
    auto history = HistoryManager::create(harness.dir.path(), history_events, history_settings);
    EXPECT_TRUE(history) << history.error();
    history_ = std::make_shared<HistoryManager>(std::move(*history));
    // With a real host audio_host stays null, so code that needs either kind goes through
    // audio_in_use.
    if (!real_audio) audio_host = vorsaline::testing::fake_host_with_mic();
    audio_in_use = real_audio ? real_audio : audio_host;
    hooks = std::make_shared<JournalHooks>(journal_, harness.live_stream);
    // Set before the recording manager is created, because the manager may call the hooks from
    // then on.
    hooks->app = this;
    // Reading and changing both go to the harness's settings, so what the manager changes is also
    // what settings() returns. A change reports success each time.
    auto rm = managers::AudioRecordingManager::create(
        audio_in_use, hooks,
        managers::SettingsAccess{[s = harness.settings] { return s->get(); },
                                 [s = harness.settings](const std::function<void(settings::AppSettings&)>& f) {
                                   s->change(f);
                                   return Status{};
                                 }},
        scheduler);
    EXPECT_TRUE(rm) << rm.error();
    rm_ = *rm;
    // A plain starting point for every flow test. A test that needs another overlay style or voice
    // detection changes the settings after construction.
    harness.settings->change([](settings::AppSettings& s) {
      s.overlay_style = settings::OverlayStyle::minimal;
      s.vad_enabled = false;
    });
  }
  ~FlowHost() override {
    // The spawned threads are detached and use this object, so nothing but this wait keeps them
    // from outliving it.
    wait_idle();
    // The take's microphone watch reads the recording manager until its timers are gone.
    scheduler.shutdown();
    rm_.reset();
  }

  // Blocks until every spawned task and every queued main-thread job has run.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    // Jobs held back by hold_main do not count, since only run_main_jobs clears them and the wait
    // would otherwise last the full 60 seconds. After that time it returns even if work is left.
    idle_.wait_for(lock, 60s, [&] { return running_ == 0 && (hold_main || main_jobs_.empty()); });
  }
  // Runs the main-thread jobs held back while hold_main was set.
  void run_main_jobs() {
    // The queue is emptied under the lock and the jobs run after it is released, because a job may
    // record something or post another job, and both take the same mutex. A job posted meanwhile
    // under hold_main stays for the next call.
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(main_jobs_);
    }
    for (auto& job : jobs) job();
  }

  settings::AppSettings settings() override { return harness.settings->get(); }
  // Settings with the engine switch applied: after a switch to a local model-b, selected_model
  // reads model-b here, while settings() still gives the saved one.
  settings::AppSettings effective_settings() override { return core.engine_switch.effective_settings(settings()); }
  std::shared_ptr<managers::AudioRecordingManager> recording_manager() override { return rm_; }
  std::shared_ptr<managers::TranscriptionManager> transcription_manager() override { return harness.manager; }
  std::shared_ptr<HistoryManager> history_manager() override { return history_; }
  std::shared_ptr<dictation_journal::Journal> journal() override { return journal_; }
  std::shared_ptr<models::ModelManager> model_manager() override { return harness.models; }
  void notify_pipeline_drained() override {
    // Counted before the callback, so a callback that reads the counter already sees this drain.
    ++drained;
    if (on_drained) on_drained();
  }
  const Clock& clock() override { return *take_clock; }

  bool post_to_main_thread(std::function<void()> job) override {
    // Refusal is checked first and wins over holding: the job is dropped and the caller learns it
    // from the false. Without either flag the job runs at once on the calling thread, before this
    // returns.
    if (refuse_main) return false;
    if (hold_main) {
      std::lock_guard lock(mutex_);
      main_jobs_.push_back(std::move(job));
      return true;
    }
    job();
    return true;
  }
  void spawn(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      // Counted before the thread starts. If the thread counted itself, a wait_idle right after
      // spawn could find zero and return too early.
      ++running_;
    }
    std::thread([this, task = std::move(task)] {
      task();
      std::lock_guard lock(mutex_);
      --running_;
      // Notified while the lock is held, so a waiting destructor cannot go on and destroy the
      // condition variable in the middle of this call.
      idle_.notify_all();
    }).detach();
  }

  Scheduler& timers() override { return scheduler; }
  void send_coordinator_input(shortcut::ShortcutInput) override {}

  bool overlay_enabled() override { return true; }
  void set_tray_state(actions::TrayState state) override { record(trays_, state); }
  void show_overlay_in_state(std::string_view state) override { record(overlays_, std::string(state)); }
  // Kept in the same list as the shown states, so a test can check where the hiding falls among
  // them.
  void hide_overlay() override { record(overlays_, std::string("hidden")); }
  bool show_notice(std::string_view code, std::optional<std::string> text, std::chrono::milliseconds d) override {
    record(notices_, Notice{std::string(code), std::move(text), d});
    return true;
  }
  void emit_event(std::string_view event, const Json& payload) override {
    record(events_, std::pair<std::string, Json>(std::string(event), payload));
  }
  void emit_recording_ready() override { ++ready_events; }
  std::optional<std::string> read_keyboard_language() override { return keyboard; }
  std::vector<std::string> enabled_keyboard_languages() override { return keyboards; }
  audio_feedback::FeedbackContext feedback() override {
    audio_feedback::FeedbackContext c;
    // Sounds go to the same host as the recording, be it fake or real, and their files come from
    // the source tree.
    c.host = audio_in_use;
    c.resolve_resource = [](const std::string& rel) -> Result<std::filesystem::path> {
      return vorsaline::testing::source_dir() / rel;
    };
    c.app_data_dir = [p = harness.dir.path()]() -> Result<std::filesystem::path> { return p; };
    c.settings = [s = harness.settings] { return s->get(); };
    return c;
  }
  std::uint64_t chord_counter() override { return chords.load(); }
  void register_cancel_shortcut(settings::KeyboardImplementation) override { ++cancel_registrations; }
  shortcut::CancelGuard& cancel_guard() override { return guard_; }
  void secure_input_take_started() override { ++secure_starts; }
  void secure_input_reset_after_take() override { ++secure_resets; }
  std::optional<focused_text::FrontmostApp> frontmost_app() override {
    // Runs before the answer is given, so a test can step in at the exact point where the take
    // asks which application is in front.
    if (on_frontmost_app) on_frontmost_app();
    return focused_text::FrontmostApp{"org.gnome.gedit", "Text Editor"};
  }
  std::optional<focused_text::FrontmostProcess> frontmost_process() override { return std::nullopt; }
  // This and the answers below describe a desktop with nothing to offer: no focus facts, no
  // selected text, no earlier insertion to select and no caret to wait for.
  focused_text::PasteTarget focus_facts() override { return {}; }
  bool activate_app(pid_t) override { return false; }
  bool secure_input_enabled() override { return false; }
  std::optional<std::string> field_context_for_prompt(bool) override { return std::nullopt; }
  focused_text::SelectedText selected_text() override { return {}; }
  bool focus_is_terminal() override { return false; }
  focused_text::InsertionSelect select_previous_insertion(std::size_t, const std::string&) override { return {}; }
  bool wait_for_caret_at(long) override { return false; }
  Status paste(const std::string& text, bool) override {
    // Recorded before the result is returned, so a paste that the test makes fail through
    // paste_result still appears in pastes().
    record(pastes_, text);
    return paste_result;
  }
  void rescue_paste(const std::string& text, paste_rescue::RescueReason reason) override {
    record(rescues_, std::pair<std::string, paste_rescue::RescueReason>(text, reason));
  }
  clipboard::KeyInjectorState& key_injector() override { return injector_; }
  Status write_clipboard_text(std::string_view text) override {
    record(clipboard_, std::string(text));
    return {};
  }
  void show_main_window() override { ++main_window_shown; }

  // Takes the lock itself and returns a full copy, so a test can go through the result while
  // spawned threads still append to the original.
  template <typename T>
  std::vector<T> copy(const std::vector<T>& v) const {
    std::lock_guard lock(mutex_);
    return v;
  }
  std::vector<actions::TrayState> trays() const { return copy(trays_); }
  std::vector<std::string> overlays() const { return copy(overlays_); }
  std::vector<Notice> notices() const { return copy(notices_); }
  std::vector<std::pair<std::string, Json>> events() const { return copy(events_); }
  std::vector<std::string> pastes() const { return copy(pastes_); }
  std::vector<std::pair<std::string, paste_rescue::RescueReason>> rescues() const { return copy(rescues_); }
  std::vector<std::string> clipboard_writes() const { return copy(clipboard_); }

  // Declared first and so destroyed last among these members: the journal, the history and the
  // recording manager work on its folder and settings.
  transcription_test::Harness harness;
  // The clock of the take's monotonic times, and of its wait for the live preview's answer.
  const Clock* take_clock = &system_clock();
  std::shared_ptr<JournalHooks> hooks;
  Scheduler scheduler{"flow", system_clock()};
  vorsaline::testing::RecordedEvents history_events;
  vorsaline::testing::MemoryHistorySettings history_settings;
  std::shared_ptr<platform::FakeAudioHost> audio_host;  // null on a real audio host
  std::shared_ptr<platform::AudioHost> audio_in_use;
  std::atomic<int> drained{0};
  std::atomic<int> ready_events{0};
  std::atomic<int> cancel_registrations{0};
  std::atomic<int> secure_starts{0};
  std::atomic<int> secure_resets{0};
  std::atomic<int> main_window_shown{0};
  std::atomic<std::uint64_t> chords{0};
  std::optional<std::string> keyboard;
  std::vector<std::string> keyboards;  // the enabled keyboards' languages
  // Both flags are atomic because spawned tasks read them while the test may change them.
  std::atomic<bool> hold_main{false};
  std::atomic<bool> refuse_main{false};
  // Read without a lock by whichever thread pastes, so it should be set before the take starts.
  // The same goes for the two callbacks below.
  Status paste_result;
  std::function<void()> on_frontmost_app;
  std::function<void()> on_drained;

 private:
  // The single way into the recorded lists. It locks the shared mutex, so it must not be called by
  // code that already holds it.
  template <typename T, typename V>
  void record(std::vector<T>& into, V value) {
    std::lock_guard lock(mutex_);
    into.push_back(std::move(value));
  }

  // Guards the recorded lists, the count of running tasks and the job queue. It is mutable because
  // the const readers lock it too.
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  // Tasks that were handed to spawn and have not finished yet.
  int running_ = 0;
  std::deque<std::function<void()>> main_jobs_;
  std::shared_ptr<dictation_journal::Journal> journal_;
  std::shared_ptr<HistoryManager> history_;
  std::shared_ptr<managers::AudioRecordingManager> rm_;
  shortcut::CancelGuard guard_;
  clipboard::KeyInjectorState injector_;
  std::vector<actions::TrayState> trays_;
  std::vector<std::string> overlays_;
  std::vector<Notice> notices_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::string> pastes_;
  std::vector<std::pair<std::string, paste_rescue::RescueReason>> rescues_;
  std::vector<std::string> clipboard_;
};

}  // namespace flow_test
