// The engine slot under contention: runs that hold the engine while another run, a reload or an
// unload comes along, and loads, unloads, runs and accelerator changes from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "src/managers/transcription/loaded_engine.h"
#include "tests/transcription/log_capture.h"
#include "tests/transcription/manager_support.h"

namespace transcription_slot_test {
namespace {

using namespace std::chrono_literals;
using transcription_test::Harness;
using vorsaline::managers::LoadedEngine;

// take_engine plays the part of a first run by checking the engine out. A real run on another
// thread must then block until return_engine puts it back.
TEST(EngineSlot, RunWaitsForAnEngineAnotherRunHolds) {
  Harness h;
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  auto held = h.manager->take_engine();
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(h.manager->is_model_loaded()) << "a checked-out engine still counts as loaded";

  auto take = std::async(std::launch::async, [&] { return h.manager->transcribe(transcription_test::test_signal(1.0)); });
  // A timeout is the wanted result: after 200 ms the run has neither failed nor finished.
  EXPECT_EQ(take.wait_for(200ms), std::future_status::timeout) << "the second run waits instead of failing";
  h.manager->return_engine(std::move(*held));
  auto result = take.get();
  EXPECT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(h.manager->is_model_loaded());
}

// The opposite end for a waiting run: the slot is emptied while the engine is out, so there is
// nothing left to wait for.
TEST(EngineSlot, RunThatFindsTheHeldEngineUnloadedFails) {
  Harness h;
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  auto held = h.manager->take_engine();
  ASSERT_TRUE(held.has_value());
  auto take = std::async(std::launch::async, [&] { return h.manager->transcribe(transcription_test::test_signal(1.0)); });
  // The pause lets the run reach its wait before the unload, so that it is the unload that ends
  // the waiting.
  EXPECT_EQ(take.wait_for(100ms), std::future_status::timeout);
  // The engine is still checked out when get() is called below, so the unload itself has to wake
  // the waiting run. If only return_engine did so, this test would hang.
  ASSERT_TRUE(h.manager->unload_model().has_value());
  auto result = take.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Model failed to load after auto-load attempt. Please check your model settings.");
  h.manager->return_engine(std::move(*held));
}

TEST(EngineSlot, UnloadDuringARunStaysUnloaded) {
  transcription_test::LogCapture logs;
  Harness h;
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  auto held = h.manager->take_engine();
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(h.manager->unload_model().has_value());
  EXPECT_FALSE(h.manager->is_model_loaded());
  // The count covers engines that exist, in the slot or checked out, so an unload during a run
  // leaves it at 1.
  EXPECT_EQ(LoadedEngine::alive(), 1) << "the run still has its engine";
  // The model was unloaded since this engine was taken, so it is destroyed on return and not put
  // back. The count falls from 1 to 0.
  h.manager->return_engine(std::move(*held));
  EXPECT_FALSE(h.manager->is_model_loaded());
  EXPECT_EQ(h.manager->get_current_model(), std::nullopt);
  EXPECT_EQ(LoadedEngine::alive(), 0);
  EXPECT_TRUE(logs.contains("Model changed/unloaded during transcription; dropping stale engine (was 'parakeet-a')"));
  // Dropping the stale engine adds no further event.
  EXPECT_EQ(h.event_types().back(), "unloaded");
}

TEST(EngineSlot, ReloadDuringARunIsNotUndoneAndNeverHoldsTwoModels) {
  Harness h;
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  auto held = h.manager->take_engine();
  ASSERT_TRUE(held.has_value());

  // Without this mark, initiate_model_load would find a model loaded and do nothing, as the end of
  // the test shows.
  h.manager->set_reload_pending();
  h.manager->initiate_model_load();
  EXPECT_TRUE(h.manager->is_loading()) << "a pending reload loads although a model is loaded";
  // Leaves the background load enough time to build a second engine if it did not wait for the
  // first; the count must still be 1.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(LoadedEngine::alive(), 1) << "the new engine waits until the run's is back";
  EXPECT_EQ(h.event_types().back(), "loading_started");

  // Giving the old engine back lets the waiting load go on. The old engine is gone before the new
  // one counts, so the total stays at 1.
  h.manager->return_engine(std::move(*held));
  h.wait_until_not_loading();
  EXPECT_TRUE(h.manager->is_model_loaded());
  EXPECT_EQ(LoadedEngine::alive(), 1);
  EXPECT_EQ(h.event_types().back(), "loading_completed");

  // The reload went through: a further request finds the model loaded and starts nothing.
  const auto before = h.event_types().size();
  h.manager->initiate_model_load();
  EXPECT_FALSE(h.manager->is_loading());
  EXPECT_EQ(h.event_types().size(), before);
}

// Checks the state each event reports at the moment it is emitted.
class CheckingSink final : public vorsaline::ipc::EventSink {
 public:
  // Null switches the state checks off, which covers events sent before create has returned and
  // during teardown. It is atomic because the test thread sets it while other threads may emit.
  std::atomic<vorsaline::managers::TranscriptionManager*> manager{nullptr};
  // Events can come from several threads, so mismatches are counted here and judged once at the
  // end.
  std::atomic<int> wrong{0};
  std::mutex mutex;
  std::vector<std::string> types;
  void emit(std::string_view, const vorsaline::Json& payload) override {
    const auto type = payload.at("event_type").get<std::string>();
    // This calls back into the manager from inside emit, so the test would hang if an event were
    // sent under a plain lock that is_model_loaded also takes. It also demands that no other
    // thread changes the slot between a state change and its event.
    if (auto* m = manager.load()) {
      if (type == "unloaded" && m->is_model_loaded()) ++wrong;
      if (type == "loading_completed" && (!m->is_model_loaded() || LoadedEngine::alive() != 1)) ++wrong;
    }
    std::lock_guard lock(mutex);
    types.push_back(type);
  }
  void emit_to(std::string_view, std::string_view, const vorsaline::Json&) override {}
};

TEST(EngineSlot, ConcurrentLoadsUnloadsRunsAndAcceleratorChanges) {
  Harness h;
  CheckingSink sink;
  auto env = h.transcription_env();
  env.events = &sink;
  // The harness's own manager goes first, so that the one created next is alone in using the
  // engine slot and reports to this sink.
  h.manager.reset();
  h.manager = vorsaline::managers::TranscriptionManager::create(env, h.models);
  sink.manager = h.manager.get();
  auto& m = *h.manager;

  std::atomic<bool> stop{false};
  std::atomic<int> most_alive{0};
  std::thread monitor([&] {
    while (!stop) {
      int now = LoadedEngine::alive();
      int seen = most_alive.load();
      // Raises the recorded maximum. A failed exchange puts the current maximum into seen, so the
      // loop ends once now is no longer larger; with now 1 and seen 0 it stores 1.
      while (now > seen && !most_alive.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
    }
  });

  const int rounds = 12;
  const auto samples = transcription_test::test_signal(0.25);
  std::atomic<int> transcribed{0};
  // The threads run inside a future so that the test can give up after a time limit; a plain join
  // would wait forever on a deadlock.
  auto work = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        // No guard comes back while another load holds the flag; that round is then skipped.
        if (auto guard = m.begin_loading()) (void)m.load_model(*guard, "parakeet-a");
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        (void)m.unload_model();
        std::this_thread::sleep_for(2ms);
      }
    });
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
          // The unloading thread may have emptied the slot, so a load is requested before each
          // run. The run may still fail if an unload comes in between, and only successes are
          // counted.
          m.initiate_model_load();
          auto r = m.transcribe(samples);
          if (r) ++transcribed;
        }
      });
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        m.set_reload_pending();
        m.initiate_model_load();
        std::this_thread::sleep_for(3ms);
      }
    });
    for (auto& t : threads) t.join();
  });
  if (work.wait_for(240s) != std::future_status::ready) {
    ADD_FAILURE() << "the threads did not finish: deadlock";
    // Leaving the test normally would block in the future's destructor, which waits for the stuck
    // threads.
    std::abort();
  }
  // Joining the threads does not end the background loads they started. The monitor keeps counting
  // until those are done, and only then is the final state settled.
  h.wait_until_not_loading();
  stop = true;
  monitor.join();

  EXPECT_LE(most_alive.load(), 1) << "two models in memory at once";
  EXPECT_EQ(sink.wrong.load(), 0) << "an event told a state the model was not in";
  EXPECT_GT(transcribed.load(), 0);
  std::lock_guard lock(sink.mutex);
  ASSERT_FALSE(sink.types.empty());
  const auto& last = sink.types.back();
  // The last event must agree with the final state: loaded with one engine after
  // loading_completed, empty with none after another event.
  if (last == "loading_completed") {
    EXPECT_TRUE(m.is_model_loaded());
    EXPECT_EQ(LoadedEngine::alive(), 1);
  } else {
    EXPECT_FALSE(m.is_model_loaded()) << last;
    EXPECT_EQ(LoadedEngine::alive(), 0);
  }
  sink.manager = nullptr;
  // The sink is declared after the harness and so is destroyed before it. Dropping the manager
  // here keeps it from holding a pointer to a dead sink.
  h.manager.reset();
}

}  // namespace
}  // namespace transcription_slot_test
