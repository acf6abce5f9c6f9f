/*
 * Checks how command-line options turn into calls on an Actions table, both directly through
 * run_request and through RequestThread, which runs them on another thread. Recorder supplies
 * callbacks that log each call as text, so tests compare lists of strings. Options win by a fixed
 * order of checks, not by their position, and with none recognised the tray and window callbacks
 * run.
 */
#include "src/cli_requests.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace vorsaline::cli_requests {
namespace src_app_cli_requests_test {
namespace {

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  // The callbacks capture this, so the Recorder must outlive the Actions; tests declare it before
  // the RequestThread so that it is destroyed later. toggle_ready stays unset, which lets toggles
  // through.
  Actions actions() {
    Actions a;
    a.toggle = [this](std::string_view binding, std::string_view source) {
      add(std::string("toggle ") + std::string(binding) + " " + std::string(source));
    };
    a.cancel_current_operation = [this] { add("cancel"); };
    a.recreate_tray_on_relaunch = [this] { add("tray"); };
    a.show_main_window = [this] { add("show"); };
    return a;
  }
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  // Returns a copy of the calls once there are at least n, or whatever has arrived after five
  // seconds, so a missing call fails the comparison instead of hanging the test.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls.size() >= n; });
    return calls;
  }
};

TEST(CliRequests, TheFirstRecognisedOptionInCheckOrderWins) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"--toggle-transcription"}, {"toggle transcribe CLI"}},
      {{"--toggle-post-process"}, {"toggle transcribe_with_post_process CLI"}},
      {{"--cancel"}, {"cancel"}},
      {{"--cancel", "--toggle-transcription"}, {"toggle transcribe CLI"}},
      {{"--toggle-post-process", "--toggle-transcription"}, {"toggle transcribe CLI"}},
      {{}, {"tray", "show"}},
      {{"--start-hidden"}, {"tray", "show"}},
      {{"--debug", "--cancelled"}, {"tray", "show"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    run_request(r.actions(), c.args);
    EXPECT_EQ(r.calls, c.want);
  }
}

TEST(CliRequests, RequestsRunInArrivalOrderOnTheirOwnThread) {
  Recorder r;
  auto actions = r.actions();
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id runner;
  // runner is written before add takes the mutex, and wait_for takes the same mutex, so the test
  // can read it afterwards without a race.
  actions.cancel_current_operation = [&] {
    runner = std::this_thread::get_id();
    r.add("cancel");
  };
  RequestThread thread(std::move(actions));
  EXPECT_TRUE(thread.spawn_request_thread({"--cancel"}, "/"));
  EXPECT_TRUE(thread.spawn_request_thread({"--toggle-transcription"}, "/"));
  EXPECT_TRUE(thread.spawn_request_thread({}, "/"));
  // Three requests give four calls, since the one without options runs both tray and show.
  EXPECT_EQ(r.wait_for(4), (std::vector<std::string>{"cancel", "toggle transcribe CLI", "tray", "show"}));
  EXPECT_NE(runner, caller);
}

TEST(CliRequests, AToggleTheCoordinatorCannotTakeIsRefusedWithItsReasonAndNotQueued) {
  Recorder r;
  auto actions = r.actions();
  actions.toggle_ready = [] { return Status(fail("TranscriptionCoordinator not initialized")); };
  RequestThread thread(std::move(actions));
  for (std::string option : {"--toggle-transcription", "--toggle-post-process"}) {
    auto answer = thread.spawn_request_thread({option}, "/");
    ASSERT_FALSE(answer) << option;
    EXPECT_EQ(answer.error(), "TranscriptionCoordinator not initialized");
  }
  // What needs no coordinator still runs.
  EXPECT_TRUE(thread.spawn_request_thread({"--cancel"}, "/"));
  // Requests run in order, so a toggle queued by mistake would appear ahead of the cancel.
  EXPECT_EQ(r.wait_for(1), std::vector<std::string>{"cancel"});
}

TEST(CliRequests, TheRequestedActionIsTheFirstInTheOrderOfTheChecks) {
  struct Case {
    std::vector<std::string> args;
    // Empty when no argument matches an option exactly; "--toggle-transcription=1" does not count.
    std::optional<std::string_view> action;
  } cases[] = {
      {{}, std::nullopt},
      {{"--start-hidden"}, std::nullopt},
      {{"--cancel", "--toggle-post-process"}, "--toggle-post-process"},
      {{"--cancel", "--toggle-transcription", "--toggle-post-process"}, "--toggle-transcription"},
      {{"--debug", "--cancel"}, "--cancel"},
      {{"--toggle-transcription=1"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(requested_action(c.args), c.action) << ::testing::PrintToString(c.args);
}

TEST(CliRequests, EmptyActionsDoNothing) {
  // With no callback set, the test passes if both calls simply return.
  Actions none;
  run_request(none, {});
  run_request(none, {"--toggle-transcription"});
}

}  // namespace
}  // namespace src_app_cli_requests_test
}  // namespace vorsaline::cli_requests
