/*
 * Drives the coordinator with key edges, silences, cancels and drains, and checks which action
 * calls come out, in which order, and which state is left. Most rules are rows of a table that is
 * run synchronously through CoordinatorRunner on a hand-moved clock, so a 50 ms deadline costs no
 * real time. The last tests send the same kinds of message through the real thread and wait on the
 * fake environment's call log. That log, guarded by a mutex, is what both halves compare against.
 * The environment has to outlive the runner or thread that works on it, so each test declares it
 * first.
 */
#include "src/transcription_coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <stdexcept>

#include "tests/src/shortcut/fake_host.h"

namespace vorsaline::transcription_coordinator {
namespace src_transcription_coordinator_coordinator_test {
namespace {

using namespace std::chrono_literals;
using shortcut::testing::FakeHost;
using shortcut::testing::LogCapture;
using A = ShortcutActivation;

// The application as the coordinator reaches it: every action call, hands-free notice and
// cancel is written to one ordered log. A start begins recording unless told otherwise.
class FakeEnv final : public CoordinatorEnv {
 public:
  // Calls are noted before their effect on the recording flag, so even a start that fails or
  // throws leaves its line in the log.
  class Action final : public shortcut::ShortcutAction {
   public:
    explicit Action(FakeEnv& env) : env_(env) {}
    void start(shortcut::ShortcutHost&, std::string_view b, std::string_view) override {
      // The flag is read before the note, because the note wakes a test that may clear the flag at
      // once. Read afterwards, the first start could miss its throw.
      const bool throws = env_.start_throws.load();
      env_.note("start:" + std::string(b));
      // Moving the manual clock here makes the start look slow without waiting. Edges stamped
      // inside that span then look like keys pressed while the microphone opened.
      if (env_.start_takes.count() > 0) env_.clock.advance(env_.start_takes);
      if (throws) throw std::runtime_error("start blew up");
      // A failed start returns normally and only leaves the recording flag unset; that flag is how
      // the coordinator can tell that no take began.
      if (!env_.start_fails) {
        env_.recording = true;
        // Takes count from 1, since the counter starts at 0 and goes up only on a start that
        // works. The silence steps in the table name takes by this number.
        ++env_.take;
      }
    }
    void stop(shortcut::ShortcutHost&, std::string_view b, std::string_view) override {
      env_.note("stop:" + std::string(b));
      // The time passes while the flag still says recording, as the flag drops only once the stop
      // has finished.
      if (env_.stop_takes.count() > 0) env_.clock.advance(env_.stop_takes);
      env_.recording = false;
    }

   private:
    FakeEnv& env_;
  };

  shortcut::ShortcutHost& app() override { return host; }
  // Other bindings get null, which the table uses for the case of a binding without an action.
  shortcut::ShortcutAction* action(std::string_view b) override {
    return b == "transcribe" || b == "transcribe_command" ? &action_ : nullptr;
  }
  bool is_recording() override { return recording; }
  std::uint64_t current_take() override { return take; }
  bool overlay_enabled() override { return overlay; }
  void post_hands_free() override { note("hands-free"); }
  void cancel_current_operation() override {
    note("cancel-operation");
    recording = false;
  }
  SharedPressTimeline& press_timeline() override { return timeline; }

  void note(std::string s) {
    // In the thread tests the coordinator's thread appends while the test's thread reads, so the
    // log is touched only under this mutex once a thread is running.
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
    changed.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // Waits until at least n calls are logged and gives false after 5 s. Calls logged before the
  // wait began count too, so a fast coordinator cannot be missed.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return calls.size() >= n; });
  }

  ManualClock clock;
  FakeHost host;
  SharedPressTimeline timeline;
  std::atomic<bool> recording{false};
  std::atomic<std::uint64_t> take{0};
  bool overlay = true;
  bool start_fails = false;
  // Atomic because a thread test clears it while the coordinator runs. The plain switches around
  // it are changed only by tests that call the runner on their own thread.
  std::atomic<bool> start_throws{false};
  Duration start_takes{};
  Duration stop_takes{};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;

 private:
  Action action_{*this};
};

// The lines above debug level; debug lines depend on the process's filter.
std::vector<std::string> above_debug(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("debug "); });
  return lines;
}

// One step of a press timeline, at a time in ms from the first edge.
struct Step {
  // SilenceOf carries a take number, PartOf a binding, and SlowStart and SlowStop a length of
  // time; StartFails and StartWorks flip a switch of the environment and send the coordinator
  // nothing.
  enum Kind { Press, Release, Wait, Drained, SilenceOf, CancelAll, PartOf, StartFails, StartWorks, SlowStart, SlowStop };
  Kind kind;
  // For SlowStart and SlowStop this is a duration in ms, not a point on the timeline.
  int t = 0;
  std::string binding = "transcribe";
  A activation = A::hold_or_toggle;
  bool programmatic = false;
  std::uint64_t take = 0;
};
Step press(int t, A a = A::hold_or_toggle, std::string b = "transcribe") { return {Step::Press, t, b, a}; }
Step release(int t, A a = A::hold_or_toggle, std::string b = "transcribe") { return {Step::Release, t, b, a}; }
// A programmatic press, which the coordinator does not drop when it falls inside a slow start,
// unlike a key press.
Step cli_press(int t) { return {Step::Press, t, "transcribe", A::toggle, true}; }
Step wait(int t) { return {Step::Wait, t}; }
Step drained() { return {Step::Drained}; }
Step silence(std::uint64_t n) { return {Step::SilenceOf, 0, "", A::toggle, false, n}; }
Step cancel() { return {Step::CancelAll}; }
Step part_of(std::string b = "transcribe") { return {Step::PartOf, 0, b}; }
Step start_fails() { return {Step::StartFails}; }
Step start_works() { return {Step::StartWorks}; }
Step slow_start(int ms) { return {Step::SlowStart, ms}; }
Step slow_stop(int ms) { return {Step::SlowStop, ms}; }

// The calls are the complete log in order, so a missing, extra or swapped call fails the case. The
// final state is written in the words of state_name.
struct Timeline {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string> calls;
  std::string final_state;
};

// GoogleTest finds this overload by its argument's namespace and prints the case's name on a
// failure instead of the raw bytes of the struct.
void PrintTo(const Timeline& t, std::ostream* os) { *os << t.name; }

// Latched means that the take goes on without the key being held. A remembered press is told apart
// only while busy.
std::string state_name(const CoordinatorState& s) {
  if (std::holds_alternative<TakeIdle>(s.take)) return "idle";
  if (std::holds_alternative<TakeBusy>(s.take)) return s.remembered_press ? "busy+remembered" : "busy";
  return std::get<TakeRecording>(s.take).latched ? "recording latched" : "recording";
}

// The hold threshold is 300 ms throughout. A release at 120 is a tap, so once its 50 ms are over
// at 170 the take latches; a release at 500 is a hold and stops the take at 550, while at 549 it
// is still recording. In the slow start case the clock stands at 200 when the start returns, so
// the key press stamped 100 is dropped and the programmatic one stamped 150 stops the take.
const std::vector<Timeline>& timelines() {
  static const std::vector<Timeline> cases = {
      {"tap latches and the next press stops",
       {press(0), release(120), wait(170), press(1000)},
       {"start:transcribe", "hands-free", "stop:transcribe"},
       "busy"},
      {"hold stops at the release",
       {press(0), release(500), wait(550)},
       {"start:transcribe", "stop:transcribe"},
       "busy"},
      {"a release is held back 50 ms before it counts",
       {press(0), release(500), wait(549)},
       {"start:transcribe"},
       "recording"},
      {"push to talk stops on every release",
       {press(0, A::push_to_talk), release(100, A::push_to_talk), wait(150)},
       {"start:transcribe", "stop:transcribe"},
       "busy"},
      {"push to talk: release and press within 50 ms is a bounce",
       {press(0, A::push_to_talk), release(100, A::push_to_talk), press(130, A::push_to_talk), wait(400),
        release(900, A::push_to_talk), wait(950)},
       {"start:transcribe", "stop:transcribe"},
       "busy"},
      {"toggle ignores releases; the second press stops",
       {press(0, A::toggle), release(100, A::toggle), wait(500), press(1000, A::toggle)},
       {"start:transcribe", "hands-free", "stop:transcribe"},
       "busy"},
      {"double tap: the first tap latches, the second press stops",
       {press(0), release(80), press(200), release(260), wait(400)},
       {"start:transcribe", "stop:transcribe"},
       "busy"},
      {"two presses 20 ms apart are one",
       {press(0, A::toggle), press(20, A::toggle)},
       {"start:transcribe", "hands-free"},
       "recording latched"},
      {"a press queued while the microphone opened is dropped; a programmatic one is not",
       {slow_start(200), press(0, A::toggle), press(100, A::toggle), cli_press(150)},
       {"start:transcribe", "hands-free", "stop:transcribe"},
       "busy"},
      {"a press during busy is remembered and starts when the pipeline drains",
       {press(0, A::toggle), press(1000, A::toggle), press(2000, A::toggle), drained()},
       {"start:transcribe", "hands-free", "stop:transcribe", "start:transcribe", "hands-free"},
       "recording latched"},
      {"a press made while the stop ran is remembered",
       {slow_stop(300), press(0, A::toggle), press(1000, A::toggle), press(1100, A::toggle), drained()},
       {"start:transcribe", "hands-free", "stop:transcribe", "start:transcribe", "hands-free"},
       "recording latched"},
      {"a second toggle press while busy forgets the remembered one",
       {press(0, A::toggle), press(1000, A::toggle), press(2000, A::toggle), press(2100, A::toggle), drained()},
       {"start:transcribe", "hands-free", "stop:transcribe"},
       "idle"},
      {"a tap while busy starts locked on after the drain",
       {press(0), release(500), wait(550), press(1000), release(1100), wait(1150), drained()},
       {"start:transcribe", "stop:transcribe", "start:transcribe", "hands-free"},
       "recording latched"},
      {"a hold while busy is forgotten",
       {press(0), release(500), wait(550), press(1000), release(1500), wait(1550), drained()},
       {"start:transcribe", "stop:transcribe"},
       "idle"},
      {"while busy another binding's press is ignored",
       {press(0, A::toggle), press(1000, A::toggle), press(2000, A::toggle),
        press(2100, A::toggle, "transcribe_command"), drained()},
       {"start:transcribe", "hands-free", "stop:transcribe", "start:transcribe", "hands-free"},
       "recording latched"},
      {"another binding's press while recording is ignored",
       {press(0, A::toggle), press(500, A::toggle, "transcribe_command")},
       {"start:transcribe", "hands-free"},
       "recording latched"},
      {"silence ends a latched take",
       {press(0, A::toggle), silence(1)},
       {"start:transcribe", "hands-free", "stop:transcribe"},
       "busy"},
      {"silence of another take or while the key is held does not stop",
       {press(0, A::toggle), silence(7), press(1000, A::toggle), drained(), press(2000), silence(2)},
       {"start:transcribe", "hands-free", "stop:transcribe", "start:transcribe"},
       "recording"},
      {"cancel while idle",
       {cancel()},
       {},
       "idle"},
      {"cancel while recording returns to idle; the next press starts",
       {press(0, A::toggle), cancel(), press(500, A::toggle)},
       {"start:transcribe", "hands-free", "start:transcribe", "hands-free"},
       "recording latched"},
      {"cancel drops a held-back release",
       {press(0), release(500), cancel(), wait(600)},
       {"start:transcribe"},
       "idle"},
      {"cancel while busy stays busy and forgets the remembered press",
       {press(0, A::toggle), press(1000, A::toggle), press(2000, A::toggle), cancel(), drained()},
       {"start:transcribe", "hands-free", "stop:transcribe"},
       "idle"},
      {"a press that was part of a shortcut discards the take",
       {press(0), part_of()},
       {"start:transcribe", "cancel-operation"},
       "idle"},
      {"after a tap latched the take, part of a shortcut changes nothing",
       {press(0), release(100), wait(150), part_of()},
       {"start:transcribe", "hands-free"},
       "recording latched"},
      {"a start that did not begin recording stays idle; the next press starts again",
       {start_fails(), press(0, A::toggle), start_works(), press(500, A::toggle)},
       {"start:transcribe", "start:transcribe", "hands-free"},
       "recording latched"},
      {"a binding without an action stays idle",
       {press(0, A::toggle, "transcribe_with_post_process")},
       {},
       "idle"},
  };
  return cases;
}

class PressTimelineTest : public ::testing::TestWithParam<Timeline> {};

TEST_P(PressTimelineTest, GivesTheActionCallsAndState) {
  const Timeline& tl = GetParam();
  FakeEnv env;
  CoordinatorRunner runner(env, env.clock);
  const Instant t0 = env.clock.now();
  // Moves forward only. After a slow start the clock may already be past the step's time; it then
  // stays put, and the edge is handled late.
  auto move_to = [&](int t) {
    const Instant target = t0 + std::chrono::milliseconds(t);
    if (target > env.clock.now()) env.clock.advance(target - env.clock.now());
  };
  for (const Step& s : tl.steps) {
    switch (s.kind) {
      case Step::Press:
      case Step::Release:
        move_to(s.t);
        // The edge keeps its own time from the table even when the clock has run past it. With a
        // 200 ms start, the press stamped 100 is handled at 200.
        runner.handle(Input{s.binding, "Ctrl+Space", 300ms, s.kind == Step::Press, s.programmatic, s.activation,
                            t0 + std::chrono::milliseconds(s.t)});
        break;
      case Step::Wait:
        move_to(s.t);
        // Plays the part of the thread's timed wait, and only Wait steps do so. A press that comes
        // after an overdue release, as in the double tap case, leaves that release to the runner's
        // own handling of the next edge.
        if (auto d = runner.pending_deadline(); d && *d <= env.clock.now()) runner.pending_deadline_passed();
        break;
      case Step::Drained: runner.handle(PipelineDrained{}); break;
      case Step::SilenceOf: runner.handle(Silence{s.take}); break;
      // The cancel message changes only the coordinator's state: the expected logs show no
      // cancel-operation for it. That call appears only when a press turns out to be part of a
      // shortcut.
      case Step::CancelAll: runner.handle(Cancel{true}); break;
      case Step::PartOf: runner.handle(PartOfShortcut{s.binding}); break;
      case Step::StartFails: env.start_fails = true; break;
      case Step::StartWorks: env.start_fails = false; break;
      case Step::SlowStart: env.start_takes = std::chrono::milliseconds(s.t); break;
      case Step::SlowStop: env.stop_takes = std::chrono::milliseconds(s.t); break;
    }
  }
  EXPECT_EQ(env.snapshot(), tl.calls);
  EXPECT_EQ(state_name(runner.state()), tl.final_state);
}

INSTANTIATE_TEST_SUITE_P(Timelines, PressTimelineTest, ::testing::ValuesIn(timelines()),
                         [](const auto& info) {
                           // GoogleTest takes only letters, digits and underscores in these names
                           // and needs them unique, so two cases must differ in more than
                           // punctuation. "cancel while idle" becomes "cancel_while_idle".
                           std::string n;
                           for (char c : info.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

TEST(CoordinatorRunner, WritesEdgeTimesIntoThePressTimeline) {
  FakeEnv env;
  env.clock.set_wall(Clock::Wall(std::chrono::seconds(1'800'000'000)));
  CoordinatorRunner runner(env, env.clock);
  const Instant t0 = env.clock.now();
  env.clock.advance(2s);
  // Judged 2 s after the edge (the manual wall clock moved with it): the timeline holds the
  // edge's own time.
  runner.handle(Input{"transcribe", "CLI", 0ns, true, true, A::toggle, t0});
  // The edge is copied out under the timeline's own lock and checked after the lock is gone.
  std::optional<LocalDateTime> start;
  {
    std::lock_guard lock(env.timeline.mutex);
    start = env.timeline.timeline.start_edge;
  }
  ASSERT_TRUE(start);
  // Proves that the wall clock really moved by 2 s. Had it stood still, the next check would pass
  // even if the time of judging were written instead of the edge's.
  EXPECT_EQ(env.clock.wall_now(), Clock::Wall(std::chrono::seconds(1'800'000'002)));
  EXPECT_EQ(start->utc, Clock::Wall(std::chrono::seconds(1'800'000'000)));
}

TEST(CoordinatorRunner, SlowStartIsReported) {
  // The braces matter: with parentheses this line would declare a function instead of starting a
  // capture.
  LogCapture logs{std::string(kTarget)};
  FakeEnv env;
  env.start_takes = 400ms;
  CoordinatorRunner runner(env, env.clock);
  runner.handle(Input{"transcribe", "Ctrl+Space", 300ms, true, false, A::toggle, env.clock.now()});
  const auto lines = above_debug(logs.take());
  // Stops the test here if the count is wrong, so that the index below cannot run past the end.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "warn Start for 'transcribe' took 400.0ms; key edges queued meanwhile keep their own times");
}

// The exception must end neither the runner nor the test: it becomes one error line, and the
// half-made start leaves nothing behind.
TEST(CoordinatorRunner, ThrowingHandlerIsLoggedAndTheCoordinatorGoesBackToIdle) {
  LogCapture logs{std::string(kTarget)};
  FakeEnv env;
  env.start_throws = true;
  CoordinatorRunner runner(env, env.clock);
  const Instant t0 = env.clock.now();
  runner.handle(Input{"transcribe", "Ctrl+Space", 300ms, true, false, A::toggle, t0});
  EXPECT_EQ(state_name(runner.state()), "idle");
  EXPECT_EQ(above_debug(logs.take()), std::vector<std::string>{"error Transcription coordinator panicked: start blew up"});
  env.start_throws = false;
  // Only 10 ms after the failed press, closer than the 20 ms pair that the table treats as one. It
  // still starts a take, so a press whose start threw does not swallow the next one as a bounce.
  runner.handle(Input{"transcribe", "Ctrl+Space", 300ms, true, false, A::toggle, t0 + 10ms});
  EXPECT_EQ(state_name(runner.state()), "recording latched");
}

// The thread: real channel, real waits.
TEST(TranscriptionCoordinatorThread, HeldBackReleaseIsJudgedWhenItsDeadlinePasses) {
  FakeEnv env;
  // This test needs the system clock: a manual clock would stand still and the deadline would
  // never come.
  auto coordinator = TranscriptionCoordinator::start(env, system_clock());
  // The threshold is a full minute, so the release counts as a tap however slowly the machine runs
  // between the two sends.
  coordinator->send_input({"transcribe", "Ctrl+Space", true, A::hold_or_toggle, shortcut::hold_threshold_from_ms(60000)});
  coordinator->send_input({"transcribe", "Ctrl+Space", false, A::hold_or_toggle, shortcut::hold_threshold_from_ms(60000)});
  // No further message arrives: the 50 ms deadline alone latches the take.
  ASSERT_TRUE(env.wait_calls(2));
  EXPECT_EQ(env.snapshot(), (std::vector<std::string>{"start:transcribe", "hands-free"}));
}

TEST(TranscriptionCoordinatorThread, KeepsRunningAfterAHandlerThrows) {
  FakeEnv env;
  env.start_throws = true;
  auto coordinator = TranscriptionCoordinator::start(env, env.clock);
  coordinator->send_input({"transcribe", "CLI", true, A::toggle, {}, true});
  // The first start has to be logged before the switch is cleared, or that start might no longer
  // throw.
  ASSERT_TRUE(env.wait_calls(1));
  env.start_throws = false;
  coordinator->send_input({"transcribe", "CLI", true, A::toggle, {}, true});
  // The throwing start gives one call, the working one two: its start and the hands-free notice.
  ASSERT_TRUE(env.wait_calls(3));
  EXPECT_EQ(env.snapshot(), (std::vector<std::string>{"start:transcribe", "start:transcribe", "hands-free"}));
}

TEST(TranscriptionCoordinatorThread, DrainedGuardReportsOnEveryPath) {
  FakeEnv env;
  auto coordinator = TranscriptionCoordinator::start(env, env.clock);
  coordinator->send_input({"transcribe", "CLI", true, A::toggle, {}, true});
  coordinator->send_input({"transcribe", "CLI", true, A::toggle, {}, true});
  // Two programmatic presses sent back to back count as two: start and hands-free for the first,
  // stop for the second. From here the coordinator is busy until it hears of the drain.
  ASSERT_TRUE(env.wait_calls(3));
  try {
    // The guard reports from its destructor, which runs as the exception unwinds the block, so a
    // failed task cannot leave the coordinator busy.
    PipelineDrainedGuard guard(coordinator.get());
    throw std::runtime_error("the take's task failed");
  } catch (const std::runtime_error&) {
  }
  // Drained, so the next press starts a take instead of being remembered.
  coordinator->send_input({"transcribe", "CLI", true, A::toggle, {}, true});
  // Without the drain the press would only be remembered, the log would stay at three calls and
  // this wait would run out.
  ASSERT_TRUE(env.wait_calls(5));
  EXPECT_EQ(env.snapshot()[3], "start:transcribe");
}

TEST(TranscriptionCoordinatorThread, SendsAfterShutdownAreDroppedWithAWarning) {
  LogCapture logs{std::string(kTarget)};
  FakeEnv env;
  auto coordinator = TranscriptionCoordinator::start(env, env.clock);
  // The sends below come after the channel is closed; they must return without blocking or
  // reaching an action.
  coordinator->shutdown();
  coordinator->send_input({"transcribe", "CLI", true, A::toggle, {}, true});
  coordinator->notify_pipeline_drained();
  // Three sends follow the shutdown but only two warnings are expected; this one also tells its
  // caller by returning false.
  EXPECT_FALSE(coordinator->send_discard("transcribe"));
  EXPECT_EQ(above_debug(logs.take()), (std::vector<std::string>{"warn Transcription coordinator channel closed",
                                                   "warn Transcription coordinator channel closed"}));
  EXPECT_TRUE(env.snapshot().empty());
}

}  // namespace
}  // namespace src_transcription_coordinator_coordinator_test
}  // namespace vorsaline::transcription_coordinator
