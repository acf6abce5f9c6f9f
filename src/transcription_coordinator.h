#pragma once
// The transcription coordinator: the one place that decides when a dictation take starts and
// stops. Key edges, command-line and signal toggles, silence notices, the pipeline's "drained"
// notice and cancels arrive on one channel and are judged, one after the other, by one thread:
// tap versus hold, key bounce, presses queued while the microphone opened, the one press
// remembered while the previous take is still being transcribed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "src/base/clock.h"
#include "src/base/runtime.h"
#include "src/shortcut/handler.h"

namespace vorsaline::transcription_coordinator {

inline constexpr std::string_view kTarget = "keffa_app_lib::transcription_coordinator";

using Instant = Clock::Monotonic;
using Duration = std::chrono::nanoseconds;
using shortcut::ShortcutActivation;

// A release is held back this long, so that a bounce (release, press) can be dropped as a pair.
inline constexpr Duration kReleaseHoldBack = std::chrono::milliseconds(50);
// Two physical presses closer than this are one press.
inline constexpr Duration kDebounce = std::chrono::milliseconds(30);
// A start slower than this is reported.
inline constexpr Duration kSlowStart = std::chrono::milliseconds(300);

// The messages of the coordinator's channel.
struct Input {
  std::string binding_id;
  std::string shortcut;
  Duration hold_threshold{};
  bool pressed = false;
  bool programmatic = false;
  ShortcutActivation activation = ShortcutActivation::hold_or_toggle;
  Instant at{};
};
struct Cancel {
  bool was_recording = false;
};
struct PipelineDrained {};
struct Silence {
  std::uint64_t take = 0;
};
struct PartOfShortcut {
  std::string binding_id;
};
using CoordinatorMessage = std::variant<Input, Cancel, PipelineDrained, Silence, PartOfShortcut>;

// A wall-clock moment with the local UTC offset it was read in.
struct LocalDateTime {
  Clock::Wall utc{};
  std::int32_t utc_offset_seconds = 0;
  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// The wall-clock times of the edges of the current take, for the transcribe action's start and
// stop. One record per dictation flow, shared by the coordinator and the action.
struct PressTimeline {
  std::optional<LocalDateTime> start_edge;
  std::optional<LocalDateTime> stop_edge;
  std::optional<LocalDateTime> take_started_at;
};
struct SharedPressTimeline {
  std::mutex mutex;
  PressTimeline timeline;
};

// A monotonic edge time as local date and time: local-now minus (monotonic-now minus edge).
LocalDateTime local_time_of(const Clock& clock, Instant edge);

struct TakeIdle {};
struct TakeRecording {
  std::string binding_id;
  std::string shortcut;
  std::optional<Instant> pressed_at;
  bool latched = false;
  std::optional<std::uint64_t> take_number;
  std::optional<Instant> mic_ready_at;
};
// Stopped; its transcription pipeline has not reported that it drained.
struct TakeBusy {};
using TakeState = std::variant<TakeIdle, TakeRecording, TakeBusy>;

struct PendingRelease {
  std::string binding_id;
  std::string shortcut;
  Instant deadline{};
  Instant released_at{};
  Duration threshold{};
};

struct RememberedPress {
  std::string binding_id;
  std::string shortcut;
  Instant pressed_at{};
  bool latched = false;
};

struct CoordinatorState {
  TakeState take = TakeIdle{};
  std::optional<PendingRelease> pending_release;
  std::optional<RememberedPress> remembered_press;
  std::optional<Instant> last_press_at;
};

// What a handler asks the coordinator to run once the state is updated. CancelOperation is the
// discard of a take whose press turned out to be part of a longer shortcut.
struct CoordinatorEffect {
  enum class Kind { Start, Stop, CancelOperation };
  Kind kind = Kind::Start;
  std::string binding_id;
  std::string shortcut;
  Instant at{};
  friend bool operator==(const CoordinatorEffect&, const CoordinatorEffect&) = default;
};

// The decisions alone: messages in, state changes and effects out. No clock, no thread.
class CoordinatorCore {
 public:
  // now is the moment of handling (a silence stop happens then). Effects come in running order:
  // a pending release that a later input resolves runs before that input's own effect.
  std::vector<CoordinatorEffect> handle(const CoordinatorMessage& message, Instant now);
  // The pending release's deadline passed.
  std::optional<CoordinatorEffect> resolve_pending_release();
  // After a Start ran: whether recording began, when the start returned, the manager's take number.
  void start_returned(const std::string& binding_id, bool recording_began, Instant returned_at,
                      std::uint64_t take_number);
  std::optional<Instant> pending_deadline() const;
  // A recording take whose press is known and that stays on after the key is released.
  bool latched() const;
  void reset() { state_ = CoordinatorState{}; }
  const CoordinatorState& state() const { return state_; }

 private:
  std::vector<CoordinatorEffect> handle_input(const Input& in);
  std::optional<CoordinatorEffect> release_rule(TakeRecording& take, Instant released_at, Duration threshold);
  std::optional<CoordinatorEffect> handle_silence(const Silence& s, Instant now);
  std::optional<CoordinatorEffect> handle_part_of_shortcut(const PartOfShortcut& p);
  std::optional<CoordinatorEffect> handle_drained();

  CoordinatorState state_;
};

// What the coordinator's effects reach in the rest of the application.
class CoordinatorEnv {
 public:
  virtual ~CoordinatorEnv() = default;
  // The application handle the actions are called with.
  virtual shortcut::ShortcutHost& app() = 0;
  // The action table's entry, or null.
  virtual shortcut::ShortcutAction* action(std::string_view binding_id) = 0;
  // The recording manager's flags; false and 0 while there is no manager.
  virtual bool is_recording() = 0;
  virtual std::uint64_t current_take() = 0;
  // The process-wide overlay flag.
  virtual bool overlay_enabled() = 0;
  // Posts the emit of "overlay-hands-free" to the main thread; never runs it here.
  virtual void post_hands_free() = 0;
  // The cancel routine of the whole application (it sends Cancel back to this coordinator).
  virtual void cancel_current_operation() = 0;
  // Where the edge times of a start or stop go before its action runs.
  virtual SharedPressTimeline& press_timeline() = 0;
};

// One message at a time against the environment: the coordinator thread's body without the
// waiting, so press timelines can be driven step by step.
class CoordinatorRunner {
 public:
  CoordinatorRunner(CoordinatorEnv& env, const Clock& clock) : env_(env), clock_(clock) {}
  void handle(const CoordinatorMessage& message);
  void pending_deadline_passed();
  std::optional<Instant> pending_deadline() const { return core_.pending_deadline(); }
  const CoordinatorState& state() const { return core_.state(); }

 private:
  // Runs body; an exception is logged and the coordinator goes back to idle.
  template <typename F>
  void guarded(F&& body);
  void run_effects(const std::vector<CoordinatorEffect>& effects);
  void run_effect(const CoordinatorEffect& effect);
  void announce_hands_free(bool was_latched);

  CoordinatorEnv& env_;
  const Clock& clock_;
  CoordinatorCore core_;
};

// The managed coordinator: the sending end of the channel and the thread that reads it. Any
// thread may send; sends never block.
class TranscriptionCoordinator final : public shortcut::TranscriptionCoordinator {
 public:
  using Inbox = Channel<CoordinatorMessage>;

  // env and clock must outlive the coordinator.
  static std::unique_ptr<TranscriptionCoordinator> start(CoordinatorEnv& env, const Clock& clock);
  ~TranscriptionCoordinator() override { shutdown(); }
  TranscriptionCoordinator(const TranscriptionCoordinator&) = delete;
  TranscriptionCoordinator& operator=(const TranscriptionCoordinator&) = delete;

  // Stamps the edge with the clock now, not when the coordinator gets to it.
  void send_input(shortcut::ShortcutInput input) override;
  // A modifier-only press was the start of a longer chord; false when the channel is closed.
  bool send_discard(std::string binding_id) override;
  void notify_silence(std::uint64_t take);
  void notify_pipeline_drained();
  // False when the channel is closed (the caller logs it).
  bool send_cancel(bool was_recording);
  // Closes the channel and waits for the thread to handle what is queued and leave; later sends
  // are dropped with a warning.
  void shutdown();

  // The thread body; leaves when the channel is closed and empty.
  static void run(std::shared_ptr<Inbox> inbox, CoordinatorEnv& env, const Clock& clock);

 private:
  TranscriptionCoordinator(std::shared_ptr<Inbox> inbox, const Clock& clock) : inbox_(std::move(inbox)), clock_(clock) {}
  void send_or_warn(CoordinatorMessage message);

  std::shared_ptr<Inbox> inbox_;
  const Clock& clock_;
  std::thread thread_;
};

// Tells the coordinator that a take's pipeline drained when it leaves scope, on every path,
// exceptions included, so the coordinator never stays busy for good.
class PipelineDrainedGuard {
 public:
  explicit PipelineDrainedGuard(TranscriptionCoordinator* coordinator) : coordinator_(coordinator) {}
  ~PipelineDrainedGuard() {
    if (coordinator_) coordinator_->notify_pipeline_drained();
  }
  PipelineDrainedGuard(const PipelineDrainedGuard&) = delete;
  PipelineDrainedGuard& operator=(const PipelineDrainedGuard&) = delete;

 private:
  TranscriptionCoordinator* coordinator_;
};

}  // namespace vorsaline::transcription_coordinator
