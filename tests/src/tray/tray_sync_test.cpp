// The tray's coalescing pipeline over the fake tray icon: requests from several threads, one apply
// job on the "main thread" (the test's queue), only what changed is set, failures are tried again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/fake/fake_shell.h"
#include "src/tray/tray.h"
#include "tests/src/managers/history/history_fixture.h"

namespace vorsaline::testing {
namespace src_tray_sync_test {
namespace {

using tray::TrayActivity;

// Stands in for everything around the tray: the content it asks for, the icon files, the main loop
// and the listener for published states. Posted jobs wait in `jobs` until a test calls `run_jobs`,
// so each test decides when an apply happens.
class TraySync : public ::testing::Test {
 protected:
  void SetUp() override {
    tray::Tray::Deps deps;
    deps.wanted_content = [this](TrayActivity a) {
      // Runs before the mutex is taken. A hook that blocks one request would otherwise also block
      // every other thread's callbacks, and the superseding test could not finish.
      if (hook) hook(a);
      std::lock_guard lock(mutex);
      tray::TrayContent c;
      c.menu = inputs;
      // Busy is derived from the activity alone, so recording and transcribing yield equal menus
      // but different icons.
      c.menu.busy = a != TrayActivity::idle;
      c.icon = tray::icon_path(a, c.menu.shortcuts_blocked, false);
      return c;
    };
    deps.load_icon = [this](std::string_view path) -> Result<tray::TrayImage> {
      std::lock_guard lock(mutex);
      ++loads;
      // Fails for the one path named in `missing`; with `missing` empty, every icon path loads.
      if (missing == path) return fail("no such file");
      return tray::TrayImage{"/icons/" + std::string(path), 44, 44};
    };
    deps.post = [this](std::function<void()> job) -> Status {
      std::lock_guard lock(mutex);
      if (refuse_post) return fail("the main loop has ended");
      jobs.push_back(std::move(job));
      return {};
    };
    deps.publish = [this](TrayActivity a) {
      std::lock_guard lock(mutex);
      published.push_back(a);
    };
    tray_ = std::make_unique<tray::Tray>(std::move(deps));
    tray_->attach_icon(std::make_unique<platform::FakeTray>(state));
  }

  // Runs queued jobs, including ones posted meanwhile, until none are left, and returns how many
  // ran.
  std::size_t run_jobs() {
    std::size_t n = 0;
    while (true) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex);
        if (jobs.empty()) return n;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Called with the mutex released, because the fixture's callbacks lock the same mutex and it
      // is not recursive.
      job();
      ++n;
    }
  }

  std::mutex mutex;
  tray::MenuInputs inputs;
  std::function<void(TrayActivity)> hook;
  std::string missing;
  bool refuse_post = false;
  int loads = 0;
  std::deque<std::function<void()>> jobs;
  std::vector<TrayActivity> published;
  // Shared with the fake icon that the tray owns, so a test can read what was set and inject a
  // menu failure.
  std::shared_ptr<platform::FakeTray::State> state = std::make_shared<platform::FakeTray::State>();
  // Declared last and so destroyed first, while the members its callbacks reach through `this`
  // still exist.
  std::unique_ptr<tray::Tray> tray_;
};

// Request 1 is held while its content is being built, request 2 runs to its end, and only then
// does request 1 go on. Its recording content must be dropped, although it arrives last.
TEST_F(TraySync, OlderRequestFinishingLastIsSuperseded) {
  LogRecorder logs;
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool older_may_finish = false;
  bool older_started = false;
  hook = [&](TrayActivity a) {
    if (a != TrayActivity::recording) return;
    std::unique_lock lock(gate_mutex);
    older_started = true;
    gate.notify_all();
    // Waiting gives up `gate_mutex`, which lets the test see `older_started` and later open the
    // gate.
    gate.wait(lock, [&] { return older_may_finish; });
  };
  std::thread older([&] { tray_->set_tray_state(TrayActivity::recording); });
  {
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return older_started; });
  }
  // The newer request is not held: only the recording one waits at the gate.
  std::thread newer([&] { tray_->set_tray_state(TrayActivity::transcribing); });
  // Joined before the gate opens; this fixes the order in which the two requests finish.
  newer.join();
  {
    std::lock_guard lock(gate_mutex);
    older_may_finish = true;
  }
  gate.notify_all();
  older.join();
  run_jobs();
  EXPECT_TRUE(logs.has(log::Level::trace, "tray sync: request 1 superseded by 2"));
  EXPECT_EQ(state->icon, "/icons/resources/tray_transcribing.png");
}

TEST_F(TraySync, TenRequestsOneApply) {
  tray_->refresh_tray();
  LogRecorder logs;
  for (int i = 0; i < 10; ++i) {
    // Only the tenth request asks for German. The German menu text below therefore shows that the
    // single job applies the newest content, not that of the request that queued it.
    inputs.language = i < 9 ? "en" : "de";
    tray_->refresh_tray();
  }
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_EQ(run_jobs(), 1u);
  EXPECT_EQ(state->menu_sets, 1);
  EXPECT_EQ(state->menu[2].text, "Letzte Transkription kopieren");
  EXPECT_EQ(state->title, tray::version_line());
  EXPECT_TRUE(logs.has(log::Level::trace, "tray sync: apply already pending"));
}

// Counts trace which parts are set. Idle sets icon 1 and menu 1, recording sets icon 2 and menu 2,
// transcribing sets icon 3 only, a plain refresh sets nothing, and the language change sets menu 3
// only. The two refreshes publish no activity.
TEST_F(TraySync, OnlyWhatChangedIsSet) {
  tray_->set_tray_state(TrayActivity::idle);
  run_jobs();
  EXPECT_EQ(state->icon_sets, 1);
  EXPECT_EQ(state->menu_sets, 1);

  // Recording and transcribing share the busy menu.
  tray_->set_tray_state(TrayActivity::recording);
  run_jobs();
  EXPECT_EQ(state->menu_sets, 2);
  tray_->set_tray_state(TrayActivity::transcribing);
  run_jobs();
  EXPECT_EQ(state->icon_sets, 3);
  EXPECT_EQ(state->menu_sets, 2);
  EXPECT_EQ(state->icon, "/icons/resources/tray_transcribing.png");

  LogRecorder logs;
  tray_->refresh_tray();
  run_jobs();
  EXPECT_TRUE(logs.has(log::Level::trace, "tray apply: nothing changed"));

  // A language change rebuilds the menu and leaves the icon.
  inputs.language = "de";
  tray_->refresh_tray();
  run_jobs();
  EXPECT_EQ(state->icon_sets, 3);
  EXPECT_EQ(state->menu_sets, 3);
  EXPECT_EQ(published, (std::vector<TrayActivity>{TrayActivity::idle, TrayActivity::recording, TrayActivity::transcribing}));
  // Icons are checked once per path.
  EXPECT_EQ(loads, 3);
}

TEST_F(TraySync, FailuresAreTriedAgain) {
  LogRecorder logs;
  missing = "resources/tray_recording.png";
  tray_->set_tray_state(TrayActivity::idle);
  run_jobs();
  tray_->set_tray_state(TrayActivity::recording);
  run_jobs();
  // The old icon stays up when the new one cannot be loaded.
  EXPECT_EQ(state->icon, "/icons/resources/tray_idle.png");
  EXPECT_TRUE(logs.has(log::Level::error, "Failed to load tray icon 'resources/tray_recording.png': no such file"));
  EXPECT_TRUE(logs.has(log::Level::error, "Tray icon 'resources/tray_recording.png' is not loaded"));
  missing.clear();
  // A failed load must not be remembered as the answer for that path, or this refresh would not
  // find the icon that is now available.
  tray_->refresh_tray();
  run_jobs();
  EXPECT_EQ(state->icon, "/icons/resources/tray_recording.png");

  // A menu that could not be set is set by the next request that reaches the apply.
  state->fail_menu = "no menu";
  inputs.model_loaded = true;
  tray_->refresh_tray();
  run_jobs();
  EXPECT_TRUE(logs.has(log::Level::error, "Failed to set tray menu: no menu"));
  // Read after the failed attempt. The inputs do not change before the next refresh, so the one
  // further set is the retry and nothing else.
  const int sets = state->menu_sets;
  tray_->refresh_tray();
  run_jobs();
  EXPECT_EQ(state->menu_sets, sets + 1);

  // A job that cannot be queued does not block the next request.
  refuse_post = true;
  tray_->set_tray_state(TrayActivity::idle);
  EXPECT_TRUE(logs.has(log::Level::error, "Failed to dispatch tray update to the main thread: the main loop has ended"));
  refuse_post = false;
  tray_->refresh_tray();
  // The refused post must also take back the mark that an apply is pending. Otherwise this refresh
  // would rely on a job that was never queued, and no job would run.
  EXPECT_EQ(run_jobs(), 1u);
  EXPECT_EQ(state->icon, "/icons/resources/tray_idle.png");
}

// No icon is attached, and the two null callbacks would throw `std::bad_function_call` if called.
// The activity is still published, while asking for content fails the test.
TEST_F(TraySync, WithoutAnIconNothingIsAsked) {
  tray::Tray bare({[](TrayActivity) -> tray::TrayContent { ADD_FAILURE(); return {}; }, nullptr, nullptr,
                   [this](TrayActivity a) { published.push_back(a); }, false});
  bare.set_tray_state(TrayActivity::recording);
  bare.apply_tray();
  EXPECT_EQ(published, std::vector<TrayActivity>{TrayActivity::recording});
}

}  // namespace
}  // namespace src_tray_sync_test
}  // namespace vorsaline::testing
