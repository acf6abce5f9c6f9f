// Loading by engine family: what each failure reports and leaves loaded, path resolution on disk,
// and the background load request. The ONNX families load in onnx_loading_test.cpp.
#include <gtest/gtest.h>

#include <fstream>

#include "src/managers/transcription/loaded_engine.h"
#include "tests/transcription/log_capture.h"
#include "tests/transcription/manager_support.h"

namespace transcription_loading_test {
namespace {

namespace fs = std::filesystem;
using transcription_test::Harness;
using vorsaline::Json;

// The temporary stream closes at the end of the statement, so the file is complete on return. The
// parent folder must exist, as a failed open goes unreported.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The files have the right names but a single byte of content, so the folder passes the checks for
// its presence and fails when the engine is built from it.
void moonshine_folder(const fs::path& models) {
  fs::create_directories(models / "moon");
  for (const char* f : {"encoder_model.onnx", "decoder_model_merged.onnx", "tokenizer.json"}) write(models / "moon" / f, "x");
}

TEST(ModelLoading, FailuresReportTheirMessageAndLeaveTheRightModelLoaded) {
  struct Case {
    std::string id;
    std::string message;
    bool previous_stays;  // failures before the old engine is dropped keep it
    bool named;           // the event carries the model's name
  };
  const Case cases[] = {
      {"nope", "Model not found: nope", true, false},
      {"", "Model not downloaded", true, true},  // a catalog model that is not downloaded
      {"partial", "Model file is incomplete: partial", true, true},
      {"moon", "Failed to load moonshine model moon: inference error: ", false, true},
      {"broken", "Failed to load whisper model broken: ", false, true},
  };
  for (const auto& c : cases) {
    // Each case gets its own harness because some failures unload the first model. The `.partial`
    // file beside a finished model marks that model as incomplete.
    Harness h({"parakeet-a", "partial"}, [](const fs::path& models) {
      write(models / "partial.gguf.partial", "half");
      write(models / "broken.gguf", "GGUF but not really");
      moonshine_folder(models);
    });
    std::string id = c.id;
    // The case without an id takes the first catalog model that is not downloaded, so the test
    // does not depend on a particular catalog entry.
    for (const auto& m : h.models->get_available_models())
      if (id.empty() && !m.is_downloaded) id = m.id;
    ASSERT_TRUE(h.load("parakeet-a").has_value());
    // Drops the events of the good load, so exactly the failing load's two are counted below.
    h.events.take();
    auto st = h.load(id);
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_TRUE(st.error().starts_with(c.message)) << id << ": " << st.error();
    // The first three cases fail while the model is being looked up, before the old engine is
    // touched. The last two fail while the new engine is built, when the old one is already gone,
    // so nothing is loaded afterwards.
    EXPECT_EQ(h.manager->is_model_loaded(), c.previous_stays) << id;
    EXPECT_EQ(h.manager->get_current_model(), c.previous_stays ? std::optional<std::string>("parakeet-a") : std::nullopt);
    const auto events = h.events.take();
    ASSERT_EQ(events.size(), 2u) << id;
    EXPECT_EQ(events[0].payload.at("event_type"), "loading_started");
    EXPECT_EQ(events[1].payload.at("event_type"), "loading_failed");
    EXPECT_EQ(events[1].payload.at("model_id"), id);
    // The name comes from the catalog, so it is null just for the id that the catalog does not
    // know.
    EXPECT_EQ(events[1].payload.at("model_name").is_null(), !c.named) << id;
    EXPECT_EQ(events[1].payload.at("error"), st.error());
  }
}

TEST(ModelLoading, VanishedFileIsDroppedFromTheCatalog) {
  Harness h({"parakeet-a", "gone"});
  // Removed after the harness has listed it, so the catalog still believes in the file until the
  // load looks for it.
  fs::remove(h.dir / "models" / "gone.gguf");
  auto st = h.load("gone");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "Complete model file not found: gone");
  EXPECT_FALSE(h.models->get_model_info("gone").has_value());
}

TEST(ModelLoading, DirectoryModelsNeedTheirWholeFolder) {
  Harness h({}, [](const fs::path& models) {
    fs::copy(vorsaline::testing::fixture_path("onnx/parakeet"), models / "pk-onnx");
    moonshine_folder(models);
    // The marker alone makes the folder incomplete, although all of its files are there; the same
    // folder without it gets as far as building the engine.
    write(models / "moon.partial", "");
  });
  auto incomplete = h.load("moon");
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error(), "Model directory is incomplete: moon");
  fs::remove_all(h.dir / "models" / "pk-onnx");
  auto gone = h.load("pk-onnx");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "Complete model directory not found: pk-onnx");
}

TEST(ModelLoading, LoadingTheLoadedModelAgainRebuildsIt) {
  Harness h;
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  h.events.take();
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  EXPECT_EQ(h.event_types(), (std::vector<std::string>{"loading_started", "loading_completed"}));
  // The reload runs in full, as its events show, and the first engine is destroyed rather than
  // kept beside the second.
  EXPECT_EQ(vorsaline::managers::LoadedEngine::alive(), 1);
}

TEST(ModelLoading, OneLoadAtATime) {
  Harness h;
  // The guard holds the loading flag until it is destroyed, which here is the end of the test.
  auto first = h.manager->begin_loading();
  ASSERT_TRUE(first.has_value());
  auto second = h.manager->begin_loading();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Model load already in progress");
  h.manager->initiate_model_load();  // sees the flag and starts nothing
  EXPECT_TRUE(h.event_types().empty());
}

TEST(ModelLoading, TwoTakesStartingWhileNothingIsLoadedStartOneLoad) {
  transcription_test::LogCapture logs;
  Harness h;
  h.manager->initiate_model_load();
  // This call finds the first load either running or already done, and in both cases starts
  // nothing, so the single pair of events holds whatever the timing.
  h.manager->initiate_model_load();
  // A take that stops while the load runs waits for it.
  auto take = h.manager->transcribe(transcription_test::test_signal(1.0));
  EXPECT_TRUE(take.has_value()) << take.error();
  h.wait_until_not_loading();
  EXPECT_EQ(h.event_types(), (std::vector<std::string>{"loading_started", "loading_completed"}));
  // Raising the thread's priority can be refused by the system, so either line passes.
  EXPECT_TRUE(logs.contains("transcription thread at user-initiated") ||
              logs.contains("could not raise the transcription thread to user-initiated"));
}

TEST(ModelLoading, FailedBackgroundLoadLetsTheWaitingTakeFail) {
  transcription_test::LogCapture logs;
  Harness h;
  h.settings->change([](auto& s) { s.selected_model = "nope"; });
  h.manager->initiate_model_load();
  // The failed load has to wake the waiting take. The take reports just that no model is loaded;
  // the reason goes to the log.
  auto take = h.manager->transcribe(transcription_test::test_signal(1.0));
  ASSERT_FALSE(take.has_value());
  EXPECT_EQ(take.error(), "Model is not loaded for transcription.");
  h.wait_until_not_loading();
  EXPECT_TRUE(logs.contains("Failed to load model: Model not found: nope"));
}

TEST(ModelLoading, HeadlessDeviceIndexIsChecked) {
  Harness h;
  auto guard = h.manager->begin_loading();
  ASSERT_TRUE(guard.has_value());
  auto st = h.manager->load_model(*guard, "parakeet-a", 999);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "No compute device with index 999 (see --list-devices)");
  EXPECT_FALSE(h.manager->is_model_loaded());
  // A failed load does not use up the guard, so the same one serves a second attempt with a valid
  // index.
  auto cpu = h.manager->load_model(*guard, "parakeet-a", 0);
  EXPECT_TRUE(cpu.has_value()) << cpu.error();
}

TEST(ModelLoading, MissingGpuDeviceFallsBackToAutomatic) {
  transcription_test::LogCapture logs;
  Harness h;
  h.settings->change([](auto& s) {
    s.transcribe_accelerator = vorsaline::settings::TranscribeAcceleratorSetting::gpu;
    s.transcribe_gpu_device = R"(["Vulkan","name","Gone GPU"])";
  });
  // A stored device that is missing must not block the load: it succeeds with automatic selection
  // and logs the stored value.
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  EXPECT_TRUE(logs.contains(
      "Stored transcribe GPU device '[\"Vulkan\",\"name\",\"Gone GPU\"]' is no longer available; using automatic device selection"));
  EXPECT_TRUE(logs.contains("requested Auto, requested device 'automatic'"));
  // The accelerator is read when a model loads, so the change needs another load to show. The
  // stored GPU is still set, but a CPU request ignores it.
  h.settings->change([](auto& s) { s.transcribe_accelerator = vorsaline::settings::TranscribeAcceleratorSetting::cpu; });
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  EXPECT_TRUE(logs.contains("requested Cpu, requested device 'automatic'"));
  EXPECT_TRUE(logs.contains("engine_cpu_threads=default)"));
}

}  // namespace
}  // namespace transcription_loading_test
