// Loading by engine family: what each failure reports and leaves loaded, path resolution on disk,
// the ONNX Parakeet family, and the background load request.
#include <gtest/gtest.h>

#include <fstream>

#include "src/managers/transcription/loaded_engine.h"
#include "tests/transcription/log_capture.h"
#include "tests/transcription/manager_support.h"

namespace {

namespace fs = std::filesystem;
using transcription_test::Harness;
using vorsaline::Json;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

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
    Harness h({"parakeet-a", "partial"}, [](const fs::path& models) {
      write(models / "partial.gguf.partial", "half");
      write(models / "broken.gguf", "GGUF but not really");
      moonshine_folder(models);
    });
    std::string id = c.id;
    for (const auto& m : h.models->get_available_models())
      if (id.empty() && !m.is_downloaded) id = m.id;
    ASSERT_TRUE(h.load("parakeet-a").has_value());
    h.events.take();
    auto st = h.load(id);
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_TRUE(st.error().starts_with(c.message)) << id << ": " << st.error();
    EXPECT_EQ(h.manager->is_model_loaded(), c.previous_stays) << id;
    EXPECT_EQ(h.manager->get_current_model(), c.previous_stays ? std::optional<std::string>("parakeet-a") : std::nullopt);
    const auto events = h.events.take();
    ASSERT_EQ(events.size(), 2u) << id;
    EXPECT_EQ(events[0].payload.at("event_type"), "loading_started");
    EXPECT_EQ(events[1].payload.at("event_type"), "loading_failed");
    EXPECT_EQ(events[1].payload.at("model_id"), id);
    EXPECT_EQ(events[1].payload.at("model_name").is_null(), !c.named) << id;
    EXPECT_EQ(events[1].payload.at("error"), st.error());
  }
}

TEST(ModelLoading, VanishedFileIsDroppedFromTheCatalog) {
  Harness h({"parakeet-a", "gone"});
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

TEST(ModelLoading, OnnxParakeetLoadsAndTranscribes) {
  Harness h({}, [](const fs::path& models) { fs::copy(vorsaline::testing::fixture_path("onnx/parakeet"), models / "pk-onnx"); });
  h.settings->change([](auto& s) { s.selected_model = "pk-onnx"; });
  auto st = h.load("pk-onnx");
  ASSERT_TRUE(st.has_value()) << st.error();
  auto take = h.manager->transcribe(transcription_test::test_signal(1.0));
  ASSERT_TRUE(take.has_value()) << take.error();
  EXPECT_TRUE(h.manager->is_model_loaded());
}

// The toy Moonshine directories of tools/onnx/make_fixtures.py: a full-scale first sample selects
// the program that says "hello, world"; each engine takes the whole take and refuses one past 64 s.
TEST(ModelLoading, OnnxMoonshineFamiliesLoadAndTranscribeTheWholeTake) {
  using vorsaline::models::EngineType;
  const struct {
    const char* fixture;
    EngineType type;
    const char* refusal;  // for 200 s of audio
  } cases[] = {
      {"onnx/moonshine", EngineType::Moonshine,
       "Moonshine transcription failed: inference error: Audio duration must be between 0.1s and 64s, got 200.00s"},
      {"onnx/moonshine_streaming", EngineType::MoonshineStreaming, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    Harness h({}, [&](const fs::path& models) { fs::copy(vorsaline::testing::fixture_path(c.fixture), models / "toy"); });
    h.settings->change([](auto& s) { s.selected_model = "toy"; });
    auto st = h.load("toy");
    ASSERT_TRUE(st.has_value()) << st.error();
    {
      auto out = h.manager->take_engine();
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->engine.type(), c.type);
      h.manager->return_engine(std::move(*out));
    }
    std::vector<float> take(2 * 16000, 0.f);
    take[0] = 1.f;
    auto said = h.manager->transcribe(take);
    ASSERT_TRUE(said.has_value()) << said.error();
    EXPECT_EQ(said->text, "hello, world");
    EXPECT_TRUE(said->segments.empty());
    if (c.refusal) {
      take.resize(200 * 16000);  // past the 180 s that other families cut at
      auto refused = h.manager->transcribe(take);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), c.refusal);
    }
  }
}

// Each ONNX family's fixture directory in the models folder is found under its engine type, loads
// and gives the fixture's text for the language the settings ask for.
TEST(ModelLoading, OnnxFamiliesTranscribeTheirFixtureText) {
  struct Case {
    const char* fixture;
    vorsaline::models::EngineType type;
    const char* language;
    const char* text;
  };
  using E = vorsaline::models::EngineType;
  const Case cases[] = {
      {"sense_voice", E::SenseVoice, "auto", "ITN hello world"},
      {"sense_voice", E::SenseVoice, "en", "ITN hello world, it's good hello"},
      {"sense_voice", E::SenseVoice, "zh-Hant", "ITN \xE4\xBD\xA0\xE5\xA5\xBD"},
      {"sense_voice", E::SenseVoice, "de", "ITN hello world"},
      {"gigaam", E::GigaAM, "auto", "hello hello it's good world day"},
      {"canary", E::Canary, "auto", "hello world"},
      {"cohere", E::Cohere, "auto", "hello world there\xE2\x82\xAC"},
      {"cohere", E::Cohere, "de", "Hallo world there\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.language);
    Harness h({}, [&](const fs::path& models) { fs::copy(vorsaline::testing::fixture_path("onnx") / c.fixture, models / "onnx-model"); });
    const auto info = h.models->get_model_info("onnx-model");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->engine_type, c.type);
    h.settings->change([&](auto& s) {
      s.selected_model = "onnx-model";
      s.selected_language = c.language;
    });
    auto st = h.load("onnx-model");
    ASSERT_TRUE(st.has_value()) << st.error();
    auto take = h.manager->transcribe(transcription_test::test_signal(1.0));
    ASSERT_TRUE(take.has_value()) << take.error();
    EXPECT_EQ(take->text, c.text);
  }
}

TEST(ModelLoading, LoadingTheLoadedModelAgainRebuildsIt) {
  Harness h;
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  h.events.take();
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  EXPECT_EQ(h.event_types(), (std::vector<std::string>{"loading_started", "loading_completed"}));
  EXPECT_EQ(vorsaline::managers::LoadedEngine::alive(), 1);
}

TEST(ModelLoading, OneLoadAtATime) {
  Harness h;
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
  h.manager->initiate_model_load();
  // A take that stops while the load runs waits for it.
  auto take = h.manager->transcribe(transcription_test::test_signal(1.0));
  EXPECT_TRUE(take.has_value()) << take.error();
  h.wait_until_not_loading();
  EXPECT_EQ(h.event_types(), (std::vector<std::string>{"loading_started", "loading_completed"}));
  EXPECT_TRUE(logs.contains("transcription thread at user-initiated") ||
              logs.contains("could not raise the transcription thread to user-initiated"));
}

TEST(ModelLoading, FailedBackgroundLoadLetsTheWaitingTakeFail) {
  transcription_test::LogCapture logs;
  Harness h;
  h.settings->change([](auto& s) { s.selected_model = "nope"; });
  h.manager->initiate_model_load();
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
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  EXPECT_TRUE(logs.contains(
      "Stored transcribe GPU device '[\"Vulkan\",\"name\",\"Gone GPU\"]' is no longer available; using automatic device selection"));
  EXPECT_TRUE(logs.contains("requested Auto, requested device 'automatic'"));
  h.settings->change([](auto& s) { s.transcribe_accelerator = vorsaline::settings::TranscribeAcceleratorSetting::cpu; });
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  EXPECT_TRUE(logs.contains("requested Cpu, requested device 'automatic'"));
  EXPECT_TRUE(logs.contains("engine_cpu_threads=default)"));
}

}  // namespace
