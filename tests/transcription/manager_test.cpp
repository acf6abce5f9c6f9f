// The manager end to end on a real Parakeet GGUF: load, transcribe, idle unload on the manual
// clock, reload, and the model-state events with their payloads.
#include <gtest/gtest.h>

#include "src/managers/transcription/loaded_engine.h"
#include "tests/transcription/log_capture.h"
#include "tests/transcription/manager_support.h"

namespace transcription_manager_test {
namespace {

using transcription_test::Harness;
using vorsaline::Json;
using vorsaline::settings::ModelUnloadTimeout;

// Drives one manager through its whole cycle on a clock that moves when the test says so: load,
// take, idle unload, refused take, reload, second take. The harness supplies the manager, settings
// and event recorder, and its ticks wake the watcher that unloads. The order matters, because the
// event list compared at the end is the record of every step before it.
TEST(TranscriptionManager, LoadTranscribeIdleUnloadAndReload) {
  transcription_test::LogCapture logs;
  Harness h;
  // A 15 s limit falls between the first 10 s tick and the second at 20 s, so one tick must keep
  // the model and the next must drop it.
  h.settings->change([](auto& s) { s.model_unload_timeout = ModelUnloadTimeout::sec15; });
  auto loaded = h.load("parakeet-a");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(h.manager->is_model_loaded());
  EXPECT_EQ(h.manager->get_current_model(), "parakeet-a");

  auto first = h.manager->transcribe(transcription_test::test_signal(2.0));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(h.manager->is_model_loaded()) << "the run gives the engine back";

  // 10 s after the take: not idle long enough; 20 s: unloaded on that tick.
  h.tick();
  EXPECT_TRUE(h.manager->is_model_loaded());
  h.tick();
  EXPECT_FALSE(h.manager->is_model_loaded());
  EXPECT_EQ(h.manager->get_current_model(), std::nullopt);
  // Checks that the engine object itself is gone, not just the manager's record of the current
  // model.
  EXPECT_EQ(vorsaline::managers::LoadedEngine::alive(), 0);

  auto unloaded = h.manager->transcribe(transcription_test::test_signal(1.0));
  ASSERT_FALSE(unloaded.has_value());
  EXPECT_EQ(unloaded.error(), "Model is not loaded for transcription.");

  ASSERT_TRUE(h.load("parakeet-a").has_value());
  auto second = h.manager->transcribe(transcription_test::test_signal(2.0));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->text, first->text) << "the same model on the same audio";

  const auto events = h.events.events();
  std::vector<Json> payloads;
  for (const auto& e : events)
    if (e.name == "model-state-changed") payloads.push_back(e.payload);
  const Json null;
  const std::vector<Json> expected = {
      {{"event_type", "loading_started"}, {"model_id", "parakeet-a"}, {"model_name", null}, {"error", null}},
      {{"event_type", "loading_completed"}, {"model_id", "parakeet-a"}, {"model_name", "Parakeet A"}, {"error", null}},
      {{"event_type", "unloaded"}, {"model_id", null}, {"model_name", null}, {"error", null}},
      {{"event_type", "loading_started"}, {"model_id", "parakeet-a"}, {"model_name", null}, {"error", null}},
      {{"event_type", "loading_completed"}, {"model_id", "parakeet-a"}, {"model_name", "Parakeet A"}, {"error", null}},
  };
  // Order and count both matter: two events for each load and one for the unload. The take refused
  // in between adds none.
  EXPECT_EQ(payloads, expected);
}

}  // namespace
}  // namespace transcription_manager_test
