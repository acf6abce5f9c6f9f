/*
 * Checks the cancel routine from two sides: the order of the steps it takes, and its effect on a
 * real transcription coordinator. `Steps` receives the routine's calls and writes each one down,
 * and its recording flag and coordinator pointer select the path taken. `Env` is what the
 * coordinator runs against; its action notes each start and stop, and tests wait for those notes
 * before going on. Log lines are compared as whole lists, so an extra or missing message fails
 * too.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "src/utils.h"
#include "tests/src/shortcut/fake_host.h"

namespace vorsaline::utils {
namespace src_utils_cancel_operation_test {
namespace {

using namespace std::chrono_literals;
using shortcut::testing::FakeHost;
using shortcut::testing::LogCapture;
using transcription_coordinator::TranscriptionCoordinator;

// A coordinator environment whose dictation action records its calls; a start always records.
class Env final : public transcription_coordinator::CoordinatorEnv {
 public:
  class Action final : public shortcut::ShortcutAction {
   public:
    explicit Action(Env& env) : env_(env) {}
    void start(shortcut::ShortcutHost&, std::string_view, std::string_view) override { env_.note("start"); }
    void stop(shortcut::ShortcutHost&, std::string_view, std::string_view) override { env_.note("stop"); }

   private:
    Env& env_;
  };
  shortcut::ShortcutHost& app() override { return host; }
  // Gives the same recording action for every binding, so all starts and stops end up in one list.
  shortcut::ShortcutAction* action(std::string_view) override { return &action_; }
  bool is_recording() override { return true; }
  std::uint64_t current_take() override { return 1; }
  bool overlay_enabled() override { return false; }
  void post_hands_free() override {}
  // Does nothing, because the tests call the cancel routine themselves with their own `Steps`.
  void cancel_current_operation() override {}
  transcription_coordinator::SharedPressTimeline& press_timeline() override { return timeline; }
  void note(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
    changed.notify_all();
  }
  // Waits up to five seconds for `n` calls and returns a copy of all noted so far. On a timeout
  // the list is shorter than `n`, so callers must check what they get.
  std::vector<std::string> wait_calls(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 5s, [&] { return calls.size() >= n; });
    return calls;
  }
  FakeHost host;
  transcription_coordinator::SharedPressTimeline timeline;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;

 private:
  // The action only keeps the reference, so handing it `*this` during construction is enough.
  Action action_{*this};
};

class Steps final : public CancelSteps {
 public:
  void reset_secure_input() override { order.push_back("secure_input"); }
  // The answer steers the routine: the stamp override and front app steps follow only when this
  // returns true.
  bool cancel_recording() override {
    order.push_back("cancel_recording");
    return was_recording;
  }
  void clear_stamp_override() override { order.push_back("stamp_override"); }
  void forget_front_app() override { order.push_back("front_app"); }
  void stop_live_stream() override { order.push_back("live_stream"); }
  void clear_keyboard_language() override { order.push_back("keyboard_language"); }
  void set_tray_idle() override { order.push_back("tray"); }
  void hide_overlay() override { order.push_back("overlay"); }
  void maybe_unload_immediately(std::string_view context) override { order.push_back("unload " + std::string(context)); }
  TranscriptionCoordinator* coordinator() override { return coord; }

  bool was_recording = false;
  // Null means there is no coordinator to tell, and the routine must still run its other steps.
  TranscriptionCoordinator* coord = nullptr;
  std::vector<std::string> order;
};

// A toggle press starts a take when none is held and stops the one that is, so sending the same
// press twice shows what the coordinator remembers.
shortcut::ShortcutInput cli_press() { return {"transcribe", "CLI", true, shortcut::ShortcutActivation::toggle, {}, true}; }

TEST(CancelOperation, RunsEveryStepInOrder) {
  const std::vector<std::string> idle_steps = {"secure_input", "cancel_recording", "live_stream", "keyboard_language",
                                               "tray", "overlay", "unload cancellation"};
  const std::vector<std::string> take_steps = {"secure_input", "cancel_recording", "stamp_override", "front_app",
                                               "live_stream", "keyboard_language", "tray", "overlay",
                                               "unload cancellation"};
  for (bool recording : {false, true}) {
    // Made anew for each round, so the comparison sees only that round's messages.
    LogCapture logs{std::string(kTarget)};
    Steps steps;
    steps.was_recording = recording;
    cancel_current_operation(steps);
    EXPECT_EQ(steps.order, recording ? take_steps : idle_steps);
    EXPECT_EQ(logs.take(), (std::vector<std::string>{"info Initiating operation cancellation...",
                                                     "info Operation cancellation completed - returned to idle state"}));
  }
}

TEST(CancelOperation, CoordinatorForgetsTheTake) {
  Env env;
  // Declared after `env`, so the coordinator is destroyed before the environment it uses.
  auto coordinator = TranscriptionCoordinator::start(env, system_clock());
  coordinator->send_input(cli_press());
  // The start must have happened before the cancel; otherwise there might be no take to forget.
  ASSERT_EQ(env.wait_calls(1).size(), 1u);
  Steps steps;
  steps.was_recording = true;
  steps.coord = coordinator.get();
  cancel_current_operation(steps);
  // Cancelled: the next toggle press starts a new take instead of stopping the old one.
  coordinator->send_input(cli_press());
  // Had the coordinator kept the first take, the second entry would be `stop`.
  EXPECT_EQ(env.wait_calls(2), (std::vector<std::string>{"start", "start"}));
}

TEST(CancelOperation, EndedCoordinatorIsReportedAndTheRoutineCompletes) {
  Env env;
  auto coordinator = TranscriptionCoordinator::start(env, system_clock());
  // After this the coordinator no longer accepts messages. The routine must turn that into a
  // warning and still reach its closing log line.
  coordinator->shutdown();
  LogCapture logs{std::string(kTarget)};
  Steps steps;
  steps.coord = coordinator.get();
  cancel_current_operation(steps);
  EXPECT_EQ(logs.take(), (std::vector<std::string>{"info Initiating operation cancellation...",
                                                   "warn Transcription coordinator channel closed",
                                                   "info Operation cancellation completed - returned to idle state"}));
}

}  // namespace
}  // namespace src_utils_cancel_operation_test
}  // namespace vorsaline::utils
