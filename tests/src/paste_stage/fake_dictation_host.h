/*
 * Plays the application shell in memory, so a test can compare the exact sequence of shell calls
 * without a desktop. A test sets the public fields, runs the code under test, then reads
 * call_log() or the typed lists. Methods that write a record hold one non-recursive mutex while
 * they do so, and jobs and tasks run with it released because they may call back into the host.
 * Several getters and probes answer without logging themselves, so an expected sequence shows
 * actions plus the few probes that do.
 */
#pragma once
// A dictation host for tests: every call to the shell is recorded, in order, in `calls` (and in
// detail in the typed lists), every probe answers what the test scripted, the clock is manual and
// the key synthesiser is the real injector over the fake key output. Main-thread jobs run inline,
// queue until run_main_jobs(), or are refused; spawned tasks run inline or wait for run_spawned().
// What the flow remembers (the last paste, the pastes' memory, the interruption, ...) is this host's
// own, so each test starts with it empty. Thread-safe: a take's task may call it while the test
// thread reads.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/fake/fake_key_output.h"
#include "src/actions/dictation_host.h"
#include "src/base/clock.h"
#include "src/base/scheduler.h"
#include "src/clipboard.h"
#include "tests/support/dictation_memory.h"

namespace vorsaline::testing {

// The tests reach the flow's remembered state as host.core; it is not declared here, so it comes
// from the base class.
class FakeDictationHost : public DictationMemory {
 public:
  // With run_inline the job finishes inside the post, with queue it waits in main_jobs, and with
  // refuse the post returns false and the job is dropped.
  enum class MainThread { run_inline, queue, refuse };

  struct Notice {
    std::string code;
    std::optional<std::string> text;
    std::chrono::milliseconds duration;
    bool operator==(const Notice&) const = default;
  };
  // Has no equality operator, unlike the other records, so tests compare the payload directly.
  struct Event {
    std::string name;
    Json payload;
  };
  struct Rescue {
    std::string text;
    paste_rescue::RescueReason reason;
    bool operator==(const Rescue&) const = default;
  };
  struct SelectCall {
    std::size_t window;
    std::string previous;
    bool operator==(const SelectCall&) const = default;
  };

  // Without keys the injector stays uninitialised, as before the program may send keys.
  explicit FakeDictationHost(bool with_keys = true) {
    // Leaves `keys` null, so a test built without keys must not dereference it.
    if (!with_keys) return;
    auto k = std::make_unique<platform::FakeKeyOutput>();
    // The raw pointer is taken before the move, since `k` is null afterwards. The injector owns
    // the object from then on.
    keys = k.get();
    injector.initialize(std::move(k));
  }

  // --- The host.
  const Clock& clock() override { return manual_clock; }
  settings::AppSettings settings() override {
    std::lock_guard lock(mutex);
    return settings_record;
  }
  settings::AppSettings effective_settings() override {
    std::lock_guard lock(mutex);
    // A test that sets just settings_record gets the same answer from both settings calls;
    // effective_settings_record matters once it holds a value.
    return effective_settings_record.value_or(settings_record);
  }

  std::shared_ptr<managers::AudioRecordingManager> recording_manager() override { return recording; }
  std::shared_ptr<managers::TranscriptionManager> transcription_manager() override { return transcription; }
  std::shared_ptr<HistoryManager> history_manager() override { return history; }
  std::shared_ptr<dictation_journal::Journal> journal() override { return journal_ptr; }
  std::shared_ptr<models::ModelManager> model_manager() override { return models; }
  void notify_pipeline_drained() override { ++drained; }

  // The mode is read under the lock and acted on after it. A refused post still counts in `posts`
  // and still appears in the log.
  bool post_to_main_thread(std::function<void()> job) override {
    MainThread how;
    {
      std::lock_guard lock(mutex);
      how = main_thread;
      ++posts;
      calls.push_back("post_to_main_thread");
      // The job is moved away in queue mode alone, so the inline call below still has a callable
      // function.
      if (how == MainThread::queue) main_jobs.push_back(std::move(job));
    }
    if (how == MainThread::refuse) return false;
    // Runs after the lock's block has closed; a job that calls a locking method of this host would
    // otherwise deadlock.
    if (how == MainThread::run_inline) job();
    return true;
  }
  // An inline task runs on the caller's thread and is finished when spawn returns. As with posted
  // jobs, the lock is released first.
  void spawn(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex);
      calls.push_back("spawn");
      if (!spawn_inline) {
        spawned.push_back(std::move(task));
        return;
      }
    }
    task();
  }

  Scheduler& timers() override { return scheduler; }
  void send_coordinator_input(shortcut::ShortcutInput input) override {
    std::lock_guard lock(mutex);
    // The log line is built before the input is moved into the list, as the move may empty its
    // strings.
    calls.push_back(fmt::format("send_input {} {}", input.binding_id, input.shortcut));
    inputs.push_back(std::move(input));
  }

  bool overlay_enabled() override { return overlay_on; }
  void set_tray_state(actions::TrayState state) override {
    std::lock_guard lock(mutex);
    tray_states.push_back(state);
    // The state is logged as its enum number, so idle reads "tray 0" in the expected sequences.
    calls.push_back(fmt::format("tray {}", static_cast<int>(state)));
  }
  void show_overlay_in_state(std::string_view state) override {
    record(fmt::format("show_overlay {}", state));
  }
  void hide_overlay() override { record("hide_overlay"); }
  bool show_notice(std::string_view code, std::optional<std::string> text,
                   std::chrono::milliseconds duration) override {
    std::lock_guard lock(mutex);
    // The notice is recorded even when notices_shown is false, so an entry here means it was
    // requested, not that it was displayed.
    notices.push_back({std::string(code), text, duration});
    // Nine seconds for the code "interrupted" gives "notice interrupted 9000ms". The optional text
    // is left out of the line and must be checked in `notices`.
    calls.push_back(fmt::format("notice {} {}ms", code, duration.count()));
    return notices_shown;
  }
  void emit_event(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(event), payload});
    // The log line carries the event's name alone; the payload is kept in `events`.
    calls.push_back(fmt::format("event {}", event));
  }
  void emit_recording_ready() override { record("recording-ready"); }

  std::optional<std::string> read_keyboard_language() override {
    std::lock_guard lock(mutex);
    return layout_language;
  }
  std::vector<std::string> enabled_keyboard_languages() override {
    std::lock_guard lock(mutex);
    return keyboard_languages;
  }
  audio_feedback::FeedbackContext feedback() override { return feedback_context; }

  std::uint64_t chord_counter() override { return chords.load(); }
  void register_cancel_shortcut(settings::KeyboardImplementation) override { record("register_cancel_shortcut"); }
  shortcut::CancelGuard& cancel_guard() override { return guard; }
  void secure_input_take_started() override { record("secure_input_take_started"); }
  void secure_input_reset_after_take() override { record("secure_input_reset_after_take"); }

  std::optional<focused_text::FrontmostApp> frontmost_app() override {
    std::lock_guard lock(mutex);
    return front_app;
  }
  std::optional<focused_text::FrontmostProcess> frontmost_process() override {
    std::lock_guard lock(mutex);
    return front_process;
  }
  // Logs itself, unlike the other focus probes such as focus_is_terminal, so a test can tell
  // whether the stage asked and at what point.
  focused_text::PasteTarget focus_facts() override {
    std::lock_guard lock(mutex);
    calls.push_back("focus_facts");
    return paste_target;
  }
  // A working activation puts the application in front at once, unless the test holds it back.
  bool activate_app(pid_t pid) override {
    std::lock_guard lock(mutex);
    activations.push_back(pid);
    calls.push_back(fmt::format("activate {}", pid));
    // Only the pid is filled in; the other two fields stay empty. With activation_brings_front
    // off, the call still returns true while front_process keeps its old value, which lets a test
    // play an application that comes forward late.
    if (activation_works && activation_brings_front) front_process = focused_text::FrontmostProcess{{}, {}, pid};
    return activation_works;
  }
  bool secure_input_enabled() override {
    std::lock_guard lock(mutex);
    return secure_input;
  }
  std::optional<std::string> field_context_for_prompt(bool) override { return std::nullopt; }
  focused_text::SelectedText selected_text() override {
    std::lock_guard lock(mutex);
    return selection;
  }
  bool focus_is_terminal() override {
    std::lock_guard lock(mutex);
    return terminal;
  }
  // The answer is the scripted `insertion` whatever the arguments are; a test checks those through
  // select_calls.
  focused_text::InsertionSelect select_previous_insertion(std::size_t window, const std::string& previous) override {
    std::lock_guard lock(mutex);
    select_calls.push_back({window, previous});
    calls.push_back("select_previous_insertion");
    return insertion;
  }
  // Answers at once without waiting, and is recorded in caret_waits but not in `calls`, so it does
  // not show in call_log().
  bool wait_for_caret_at(long location) override {
    std::lock_guard lock(mutex);
    caret_waits.push_back(location);
    return caret_arrives;
  }

  Status paste(const std::string& text, bool may_submit) override {
    std::lock_guard lock(mutex);
    pastes.push_back(text);
    // Whether submitting was allowed can be seen only in this log line, since `pastes` keeps just
    // the text.
    calls.push_back(may_submit ? "paste" : "paste without submit");
    // The text is already recorded when a scripted failure is returned, so `pastes` lists
    // attempts, not successes.
    return paste_result;
  }
  void rescue_paste(const std::string& text, paste_rescue::RescueReason reason) override {
    std::lock_guard lock(mutex);
    rescues.push_back({text, reason});
    calls.push_back(fmt::format("rescue {}", paste_rescue::payload_name(reason)));
  }
  clipboard::KeyInjectorState& key_injector() override { return injector; }
  Status write_clipboard_text(std::string_view text) override {
    std::lock_guard lock(mutex);
    clipboard_writes.emplace_back(text);
    calls.push_back("write_clipboard_text");
    return clipboard_result;
  }
  void show_main_window() override { record("show_main_window"); }

  // --- For the test.
  // Runs the queued main-thread jobs, including those they queue in turn; the number run.
  int run_main_jobs() {
    int ran = 0;
    for (;;) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard lock(mutex);
        // Takes the whole batch out under the lock, so its jobs run unlocked and may post more.
        // The loop ends when a swap brings back nothing, so a job that queues itself again each
        // time would keep it running forever.
        now.swap(main_jobs);
      }
      if (now.empty()) return ran;
      for (auto& job : now) {
        job();
        ++ran;
      }
    }
  }
  // Runs the tasks kept while spawn_inline was off; the number run.
  int run_spawned() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      // Takes one batch only: a task spawned while these run, with spawn_inline off, stays for the
      // next call.
      now.swap(spawned);
    }
    for (auto& task : now) task();
    return static_cast<int>(now.size());
  }
  std::vector<std::string> call_log() {
    std::lock_guard lock(mutex);
    // Returns a copy made under the lock, so the test can compare it while a task on another
    // thread goes on recording.
    return calls;
  }
  // Locks the mutex itself, so it must not be called with the lock held. Methods that also fill a
  // typed list push onto `calls` directly for that reason.
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }

  std::mutex mutex;
  ManualClock manual_clock;
  clipboard::KeyInjectorState injector;
  // Owned by the injector, and valid as long as the injector keeps the object.
  platform::FakeKeyOutput* keys = nullptr;
  shortcut::CancelGuard guard;
  std::atomic<std::uint64_t> chords{0};

  // Scripted answers.
  settings::AppSettings settings_record;
  std::optional<settings::AppSettings> effective_settings_record;
  std::shared_ptr<managers::AudioRecordingManager> recording;
  std::shared_ptr<managers::TranscriptionManager> transcription;
  std::shared_ptr<HistoryManager> history;
  std::shared_ptr<dictation_journal::Journal> journal_ptr;
  std::shared_ptr<models::ModelManager> models;
  std::atomic<int> drained{0};
  MainThread main_thread = MainThread::run_inline;
  bool spawn_inline = true;
  bool overlay_on = true;
  bool notices_shown = true;
  std::optional<std::string> layout_language;  // what read_keyboard_language answers
  std::vector<std::string> keyboard_languages;  // what enabled_keyboard_languages answers
  audio_feedback::FeedbackContext feedback_context;
  std::optional<focused_text::FrontmostApp> front_app;
  std::optional<focused_text::FrontmostProcess> front_process;
  // The default focus takes text, so a test that scripts nothing reaches the paste.
  focused_text::PasteTarget paste_target{focused_text::PasteTarget::Kind::Text, {}};
  bool activation_works = true;
  bool activation_brings_front = true;
  bool secure_input = false;
  focused_text::SelectedText selection;
  bool terminal = false;
  focused_text::InsertionSelect insertion;
  bool caret_arrives = true;
  // A default Status means success; a test assigns fail("...") to make the call report an error.
  Status paste_result;
  Status clipboard_result;

  // Records.
  std::vector<std::string> calls;
  std::vector<actions::TrayState> tray_states;
  std::vector<Notice> notices;
  std::vector<Event> events;
  std::vector<std::string> pastes;
  std::vector<Rescue> rescues;
  std::vector<std::string> clipboard_writes;
  std::vector<SelectCall> select_calls;
  std::vector<long> caret_waits;
  std::vector<pid_t> activations;
  std::deque<std::function<void()>> main_jobs;
  std::vector<std::function<void()>> spawned;
  std::vector<shortcut::ShortcutInput> inputs;
  int posts = 0;

  // Last, so its timers are gone before anything they use.
  Scheduler scheduler{"fake-host", manual_clock};
};

}  // namespace vorsaline::testing
