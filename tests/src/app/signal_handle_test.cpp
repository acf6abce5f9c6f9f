/*
 * Checks how process signals become dictation toggles or an orderly exit. A SignalSet takes the
 * listed signals, and a watcher thread runs handle_signal or handle_termination on it while the
 * test raises them. User signals go through the managed state to the coordinator's sender; a
 * termination signal runs the Quit hooks under a watchdog. The set must exist before a signal is
 * raised, because the default action of these signals ends the process.
 */
#include "src/signal_handle.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <thread>

#include "tests/src/audio_toolkit/audio_test_util.h"

namespace vorsaline::signal_handle {
namespace src_app_signal_handle_test {
namespace {

// Collects toggles from the watcher thread for the test thread, so `seen` is only touched under
// the mutex.
struct Toggles {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    // Gives up after five seconds and returns what has arrived, so a lost toggle fails the
    // comparison instead of hanging the test.
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= n; });
    return seen;
  }
};

TEST(SignalHandle, DictationSignalsAreMatchedBySymbol) {
  EXPECT_EQ(dictation_signal(SIGUSR1)->binding, "transcribe_with_post_process");
  EXPECT_EQ(dictation_signal(SIGUSR1)->name, "SIGUSR1");
  EXPECT_EQ(dictation_signal(SIGUSR2)->binding, "transcribe");
  EXPECT_EQ(dictation_signal(SIGUSR2)->name, "SIGUSR2");
  // The other system's numbers mean nothing here.
  EXPECT_FALSE(dictation_signal(30));
  EXPECT_FALSE(dictation_signal(31));
  EXPECT_FALSE(dictation_signal(SIGTERM));
}

TEST(SignalHandle, UserSignalsReachTheCoordinatorInOrder) {
  auto set = SignalSet::create({SIGUSR1, SIGUSR2});
  ASSERT_TRUE(set);
  ipc::ManagedState state;
  auto toggles = std::make_shared<Toggles>();
  // The sender holds the shared pointer, which keeps the collector alive for as long as the state
  // can call it.
  state.manage(coordinator_state, std::make_shared<ToggleSender>([toggles](std::string_view b, std::string_view s) {
    std::lock_guard lock(toggles->mutex);
    toggles->seen.push_back(std::string(b) + " " + std::string(s));
    toggles->changed.notify_all();
  }));
  std::thread watcher([&] { handle_signal(state, **set); });
  ::raise(SIGUSR1);
  ::raise(SIGUSR2);
  ::raise(SIGUSR1);
  // SIGUSR1 is raised twice and must appear twice, on either side of SIGUSR2.
  EXPECT_EQ(toggles->wait_for(3), (std::vector<std::string>{"transcribe_with_post_process SIGUSR1", "transcribe SIGUSR2",
                                                            "transcribe_with_post_process SIGUSR1"}));
  (*set)->close();
  // Closing the set is what lets handle_signal return; without it the join would wait on.
  watcher.join();
}

TEST(SignalHandle, TheFirstCoordinatorHandedOverStays) {
  ipc::ManagedState state;
  std::vector<std::string> seen;
  EXPECT_TRUE(state.manage(coordinator_state, std::make_shared<ToggleSender>(
                                                   [&](std::string_view, std::string_view) { seen.push_back("first"); })));
  EXPECT_FALSE(state.manage(coordinator_state, std::make_shared<ToggleSender>(
                                                    [&](std::string_view, std::string_view) { seen.push_back("second"); })));
  // The sender runs inside this call, so `seen` can be read straight away without a wait.
  send_toggle(state, "transcribe", "SIGUSR2");
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
}

TEST(SignalHandle, AToggleWithoutCoordinatorIsDroppedWithAWarning) {
  testing::LogCapture logs;
  ipc::ManagedState state;
  // The source is a free text, not necessarily a signal name.
  send_toggle(state, "transcribe", "CLI");
  EXPECT_TRUE(logs.contains("warn TranscriptionCoordinator not initialized"));
}

// The dictation is noted before the exit is requested, and the exit code is 0 although a signal
// caused it.
TEST(SignalHandle, ATerminationSignalNotesTheDictationAndAsksForTheExit) {
  testing::LogCapture logs;
  auto set = SignalSet::create({SIGTERM, SIGINT, SIGHUP});
  ASSERT_TRUE(set);
  std::vector<std::string> steps;
  std::mutex mutex;
  std::condition_variable done;
  Quit quit;
  quit.note_quit_during_dictation = [&] {
    std::lock_guard lock(mutex);
    steps.push_back("note");
  };
  quit.request_exit = [&](int code) {
    std::lock_guard lock(mutex);
    steps.push_back("exit " + std::to_string(code));
    done.notify_all();
  };
  // Far longer than the test runs, so the watchdog cannot end the test process.
  quit.watchdog = std::chrono::hours(1);
  Scheduler scheduler("test", system_clock());
  std::thread watcher([&] { handle_termination(**set, quit, scheduler); });
  ::raise(SIGHUP);
  watcher.join();  // the thread ends after the first termination signal
  std::lock_guard lock(mutex);
  EXPECT_EQ(steps, (std::vector<std::string>{"note", "exit 0"}));
  EXPECT_TRUE(logs.contains(fmt::format("Received termination signal {}; quitting the ordinary way", SIGHUP)));
}

TEST(SignalHandle, TheWatchdogEndsAHangingExitWithCodeZero) {
  // The block runs in a child process, as the watchdog ends the whole process. Both the exit hook
  // and the block itself loop forever, so code 0 can only come from the watchdog after its 100 ms.
  EXPECT_EXIT(
      {
        auto set = SignalSet::create({SIGTERM});
        Quit quit;
        quit.request_exit = [](int) {
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        };
        quit.watchdog = std::chrono::milliseconds(100);
        Scheduler scheduler("test", system_clock());
        std::thread waiter([&] { handle_termination(**set, quit, scheduler); });
        ::raise(SIGTERM);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace src_app_signal_handle_test
}  // namespace vorsaline::signal_handle
