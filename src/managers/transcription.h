#pragma once
// The transcription manager: the one speech engine kept in memory (its slot, the model state and
// the idle unload), model loading by engine family, and the transcription of a take by the loaded
// engine or a cloud service. Created once at start-up and shared; every thread that loads,
// unloads or transcribes goes through it.
//
// The slot, the current model id and a load generation live under one lock, so a run that gives
// its engine back can never undo a reload or an unload, and a load waits until every engine that
// runs took out of the slot is back (and dropped) before it builds the next one: there are never
// two models in memory, but for the second look's own instance of another model
// (run_second_model), which lives for its one run.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/frontmost_app.h"
#include "platform/thread_priority.h"
#include "src/audio_toolkit/text/language_source.h"
#include "src/base/clock.h"
#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/base/scheduler.h"
#include "src/base/slot.h"
#include "src/engine_switch.h"
#include "src/ipc/event_sink.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription/live_stream.h"
#include "src/managers/transcription/loaded_engine.h"
#include "src/managers/transcription/speakers.h"
#include "src/settings/app_settings.h"
#include "src/take_transcript.h"

namespace vorsaline::managers {

// The payload of `model-state-changed`.
struct ModelStateEvent {
  std::string event_type;  // loading_started, loading_completed, loading_failed, unloaded, selection_changed
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  std::optional<std::string> error;
};
OrderedJson to_json(const ModelStateEvent& event);

// What the manager needs from the shell. An empty settings reader or clock means the process's
// settings store and the real clock.
struct TranscriptionEnv {
  // The stored settings, read afresh at every use.
  std::function<settings::AppSettings()> get_settings;
  ipc::EventSink* events = nullptr;
  // The recording manager's "is recording" flag; empty when there is no recording manager.
  std::function<bool()> is_recording;
  // The bundle identifier (WM_CLASS) of the application in front, if any.
  std::function<std::optional<std::string>()> frontmost_bundle_id;
  // Loads and runs are raised to user-initiated for their duration; none changes nothing.
  platform::ThreadPriority* thread_priority = nullptr;
  const Clock* clock = &system_clock();
  // Background loads run here; it outlives the manager.
  Scheduler* scheduler = nullptr;
  // The headless mode's language option; it wins over the settings.
  std::optional<std::string> language_override;
  // The keyboard's language as a take's start captured it; none: no take follows the keyboard.
  const Slot<std::string>* keyboard_language = nullptr;
  // The run's temporary engine switch over the stored settings; none: the settings as stored.
  const engine_switch::EngineSwitch* engine_switch = nullptr;
  // The live preview's handle, which the recorder's sample callback feeds; none: the manager's own.
  std::shared_ptr<LiveStreamHandle> live_stream;
  // Opens the live preview's stream on a loaded native model; none: the engine's own streams.
  StreamOpener open_stream;
};

// The process's settings store and the real clock, with the desktop's front application and thread
// priority (either may be absent).
TranscriptionEnv default_transcription_env(ipc::EventSink* events, std::shared_ptr<platform::FrontmostApp> front,
                                           platform::ThreadPriority* thread_priority, Scheduler& scheduler);

// Proof that the caller holds the loading flag. Clearing the flag and waking the waiters happens
// on destruction, on every path out. Runs wait while the flag is set: let the guard go before
// transcribing.
class LoadingGuard {
 public:
  LoadingGuard(LoadingGuard&& other) noexcept;
  LoadingGuard& operator=(LoadingGuard&&) = delete;
  LoadingGuard(const LoadingGuard&) = delete;
  ~LoadingGuard();

 private:
  struct Flag;
  explicit LoadingGuard(std::shared_ptr<Flag> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<Flag> flag_;
  friend class TranscriptionManager;
};

// An engine taken out of the slot for a run, with what it needs to be given back.
struct CheckedOutEngine {
  LoadedEngine engine;
  std::uint64_t generation = 0;
  std::string model_id;
};

class TranscriptionManager : public std::enable_shared_from_this<TranscriptionManager> {
 public:
  // Starts the idle watcher.
  static std::shared_ptr<TranscriptionManager> create(TranscriptionEnv env,
                                                      std::shared_ptr<models::ModelManager> model_manager);
  // Ends the live preview's worker and the idle watcher, and joins both.
  ~TranscriptionManager();
  TranscriptionManager(const TranscriptionManager&) = delete;
  TranscriptionManager& operator=(const TranscriptionManager&) = delete;

  const std::shared_ptr<models::ModelManager>& model_manager() const { return model_manager_; }

  // Model state.
  std::optional<std::string> get_current_model() const;
  // The slot holds an engine, or a run holds the current one outside it.
  bool is_model_loaded() const;
  bool is_loading() const;
  // The thread priority a run is raised with; none when the desktop offers none.
  platform::ThreadPriority* thread_priority() const { return env_.thread_priority; }
  void emit_model_state(const ModelStateEvent& event) const;
  Status unload_model();
  // After "cancellation", "empty audio", "transcription", "streaming transcription".
  void maybe_unload_immediately(std::string_view context);

  // Loading. Every load holds the loading flag: take it here (refused with "Model load already in
  // progress" while another load runs), or let initiate_model_load take it.
  Result<LoadingGuard> begin_loading();
  // The same after waiting at most `wait` for a load under way to end.
  Result<LoadingGuard> begin_loading(std::chrono::milliseconds wait);
  Status load_model(const LoadingGuard& loading, std::string_view model_id, std::optional<int> device_index = {});
  // Starts a background load of the next take's model unless one runs or a model is loaded.
  void initiate_model_load();
  // An accelerator setting changed: the next load request rebuilds the engine.
  void set_reload_pending();

  // Transcription of a take (blocks until the text is ready).
  Result<TakeTranscript> transcribe(std::vector<float> samples);
  Result<TakeTranscript> transcribe_detailed(std::vector<float> samples, const std::vector<KnownSpeaker>& known_speakers);

  // The language intent of the next take for the current (else the selected) model.
  std::string current_language_intent(const settings::AppSettings& settings) const;
  // The stored settings with the engine switch applied, and the take's language intent before it
  // is narrowed to a model.
  settings::AppSettings effective_settings() const;
  std::string language_intent(const settings::AppSettings& settings) const;

  // The take once more on another downloaded native model: a separate instance of it with its own
  // session, on the device the accelerator settings choose, released before this returns. The
  // engine in the slot is not touched. Only the cleaned-up text.
  Result<std::string> run_second_model(const std::string& model_id, std::span<const float> samples);

  // The slot protocol for runs: waits for a load in progress, then (bounded) for an engine that
  // another run holds, or fails at once when asked to; fails when nothing is loaded. A load waits
  // until every engine taken out is back, so the holder gives it back before it loads.
  enum class WhenHeld { wait, fail };
  Result<CheckedOutEngine> take_engine(WhenHeld when_held = WhenHeld::wait);
  void return_engine(CheckedOutEngine checked_out);

  // The live preview of a take (start of a take whose model streams): one worker at a time, which
  // takes the engine for the whole take. Refused with a warning while a worker is still active.
  void start_stream();
  // Ends the feed; the current worker's sender, which the take sends `Finish` on, or none (the take
  // goes to batch).
  std::optional<LiveStreamSender> take_live_stream();
  // A cancelled or failed take: the worker discards its stream and answers nothing.
  void stop_live_stream();
  // The current worker's stream has begun (the stop shows the overlay's working spinner).
  bool live_stream_running() const { return live_stream_running_.load(std::memory_order_acquire); }
  // The take gave up waiting for the stream's answer.
  void clear_live_stream_running() { live_stream_running_.store(false, std::memory_order_release); }
  // A worker started and has not yet ended.
  bool stream_worker_active() const { return stream_owner_.load(std::memory_order_acquire) != 0; }

  // Wall-clock milliseconds of the last use.
  std::uint64_t last_activity_ms() const { return last_activity_.load(std::memory_order_relaxed); }

 private:
  TranscriptionManager(TranscriptionEnv env, std::shared_ptr<models::ModelManager> model_manager);

  std::uint64_t wall_ms() const;
  void touch();
  bool loaded_locked() const;
  void idle_watcher();
  Result<LoadedEngine> build_engine(const settings::AppSettings& settings, const models::ModelInfo& info,
                                    const std::filesystem::path& path, std::optional<int> device_index);
  void background_load(LoadingGuard loading, bool reload);
  Status fail_load(const std::string& model_id, const std::optional<std::string>& model_name, const std::string& message);
  Result<TakeTranscript> transcribe_api(const settings::AppSettings& settings, std::vector<float> samples,
                                        const std::vector<KnownSpeaker>& known_speakers, Clock::Monotonic started);
  Result<TakeTranscript> transcribe_local(std::vector<float> samples, Clock::Monotonic started);
  void live_stream_worker(LiveStreamReceiver receiver, std::uint64_t id);

  TranscriptionEnv env_;
  std::shared_ptr<models::ModelManager> model_manager_;

  // The slot, the id of its model and the load generation, under one lock.
  mutable std::mutex slot_mutex_;
  std::condition_variable engine_returned_;
  std::optional<LoadedEngine> engine_;
  std::optional<std::string> current_model_id_;
  std::uint64_t generation_ = 1;
  bool current_out_ = false;  // a run holds the engine of the current generation
  int engines_out_ = 0;       // engines held by runs, current or stale

  // Orders the changes of the model state with their events, so that the last event always
  // tells the state.
  mutable std::mutex state_mutex_;
  std::shared_ptr<LoadingGuard::Flag> loading_;
  std::atomic<bool> reload_pending_{false};
  std::atomic<std::uint64_t> last_activity_{0};
  std::atomic<bool> shutdown_signal_{false};
  std::mutex watcher_mutex_;
  std::thread watcher_handle_;

  // The live preview: the handle, whether the stream began, the source of worker ids, the id of the
  // worker started last and of the one holding the engine (0: none), and the worker's thread.
  std::shared_ptr<LiveStreamHandle> live_stream_;
  std::atomic<bool> live_stream_running_{false};
  std::atomic<std::uint64_t> stream_worker_ids_{1};
  std::atomic<std::uint64_t> stream_owner_{0};
  std::atomic<std::uint64_t> engine_holder_{0};
  std::mutex stream_thread_mutex_;
  std::thread stream_thread_;
};

// Cleans up a take's text; a clean-up that throws leaves the text as it was.
std::string post_process_text_safely(const std::string& text, const settings::AppSettings& settings,
                                     bool whisper_or_api, const text::LanguageSource& language_source,
                                     const std::vector<std::string>& model_languages,
                                     const std::optional<std::string>& frontmost_bundle_id);

// A stored take transcribed on a blocking-pool thread at raised priority; only the text.
Result<std::string> transcribe_blocking_task(std::shared_ptr<TranscriptionManager> manager, std::vector<float> samples);
// The headless mode's transcription on its already raised thread; only the text.
Result<std::string> transcribe_at_user_initiated(TranscriptionManager& manager, std::vector<float> samples);

}  // namespace vorsaline::managers
