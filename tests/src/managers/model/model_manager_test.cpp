/*
 * Runs ModelManager against a temp folder that holds its data folder, the shipped resources and a
 * Hugging Face cache. A test puts files in place and calls make(), whose startup work copies,
 * migrates, discovers and selects models; it then looks at rows, files, log lines, settings writes
 * and sent events. Calling make() again on the same folders plays the part of a restart, since the
 * disk and the settings object carry over. Later changes on disk are picked up through
 * refresh_download_status or rescan_task.
 */
#include "src/managers/model/model_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "src/base/file_util.h"
#include "src/catalog/catalog.h"
#include "src/managers/model/hf_cache.h"
#include "tests/src/managers/model/model_test_support.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::models {
namespace src_managers_model_manager_test {
namespace {
namespace fs = std::filesystem;
using testing::model_fixture;
using testing::write_text;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kSmall = "keffa-computer/whisper-small-gguf";
const std::string kSmallId = kSmall + "/whisper-small-Q8_0.gguf";
const std::string kTdtId = "keffa-computer/parakeet-tdt-0.6b-v3-gguf/parakeet-tdt-0.6b-v3-Q8_0.gguf";

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder. The
// path methods create nothing: a test that needs a folder before startup has to make it. Managers
// receive the address of events_, so they must not outlive the fixture.
class ModelManagerTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_ / "data"; }
  fs::path models() const { return data() / "models"; }
  fs::path resources() const { return dir_ / "res"; }
  fs::path hub() const { return dir_ / "hub"; }
  // Passes on whatever settings_ points to at the time of the call, so replacing settings_ affects
  // later managers only. The check is an EXPECT because ASSERT cannot be used in a function that
  // returns a value; a failed start therefore gives the test a null pointer.
  std::shared_ptr<ModelManager> make(bool read_only = false) {
    auto m = ModelManager::create(testing::test_env(data(), resources(), hub(), settings_, &events_, read_only));
    EXPECT_TRUE(m) << (m ? "" : m.error());
    return m ? *m : nullptr;
  }
  // Lays out a cached download: a ref file naming the commit, and the file under that commit's
  // snapshot. For "org/asr", "main" and "asr.gguf" this writes models--org--asr/refs/main and
  // models--org--asr/snapshots/<kCommit>/asr.gguf. The content is no GGUF header, which is enough
  // for a file the catalog knows but gives no row for one it doesn't.
  void cache(const std::string& repo, const std::string& ref, const std::string& file) {
    fs::path r = hub() / hf_repo_folder_name(repo);
    write_text(r / "refs" / ref, kCommit + "\n");
    write_text(r / "snapshots" / kCommit / file, "weights");
  }
  testing::TempDir dir_;
  std::shared_ptr<testing::CountingSettings> settings_ = std::make_shared<testing::CountingSettings>();
  ipc::RecordingEventSink events_;
};

TEST_F(ModelManagerTest, FirstStartSeedsTheCatalog) {
  testing::LogLines log;
  auto m = make();
  EXPECT_TRUE(fs::is_directory(models()));
  auto rows = m->get_available_models();
  ASSERT_EQ(rows.size(), 8u);
  for (const auto& r : rows) EXPECT_FALSE(r.is_downloaded || r.is_downloading || r.partial_size) << r.id;
  EXPECT_EQ(rows[0].id, kTdtId);
  EXPECT_TRUE(log.has("info Seeded 8 catalog model(s) into the registry"));
  // With no stored choice and nothing downloaded, startup has no reason to touch the settings.
  EXPECT_EQ(settings_->writes, 0);
  EXPECT_EQ(m->get_model_info("nope"), std::nullopt);
  EXPECT_EQ(model_not_found_error("x"), "Model not found: x");
}

TEST_F(ModelManagerTest, UnusableDataFolderOrModelsFolder) {
  auto env = testing::test_env(data(), resources(), hub(), settings_);
  env.app_data_dir = []() -> Result<fs::path> { return fail("no home"); };
  auto m = ModelManager::create(env);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Failed to get app data dir: no home");
  // A plain file at the data path makes it impossible to create "models" below it, and that has to
  // come back as an error.
  write_text(data(), "a file where the folder should be");
  EXPECT_FALSE(ModelManager::create(testing::test_env(data(), resources(), hub(), settings_)));
}

TEST_F(ModelManagerTest, UnlistableModelsFolderStillGivesCatalogAndCacheRows) {
  // "models" leads to a file: it exists but cannot be listed (this works for root too).
  write_text(dir_ / "not-a-folder", "x");
  fs::create_directories(data());
  fs::create_symlink(dir_ / "not-a-folder", models());
  cache("org/asr", "main", "asr.gguf");
  // The copy needs an existing snapshot folder, which cache() has just made.
  fs::copy_file(model_fixture("whisper_named"), hub() / "models--org--asr" / "snapshots" / kCommit / "real.gguf");
  testing::LogLines log;
  auto m = make();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->get_model_info("org/asr/real.gguf"));
  EXPECT_FALSE(m->get_model_info("org/asr/asr.gguf"));  // no usable header
  // The 8 catalog rows plus real.gguf: failing to list the models folder costs only the custom
  // models.
  EXPECT_EQ(m->get_available_models().size(), 9u);
  bool warned = false;
  for (const auto& l : log.lines()) warned = warned || l.starts_with("warn Failed to discover custom models: ");
  EXPECT_TRUE(warned);
}

TEST_F(ModelManagerTest, LegacyModelCopiedOnlyWhenMissing) {
  write_text(resources() / "resources/models/ggml-small.bin", "shipped");
  make();
  EXPECT_EQ(*read_file(models() / "ggml-small.bin"), "shipped");
  // Different content from the shipped file, so an overwrite at the next start would show.
  write_text(models() / "ggml-small.bin", "user's own");
  auto m = make();
  EXPECT_EQ(*read_file(models() / "ggml-small.bin"), "user's own");
  EXPECT_TRUE(m->get_model_info("ggml-small"));  // found on the next start
}

TEST_F(ModelManagerTest, GigaamMigration) {
  write_text(resources() / "resources/models/gigaam_vocab.txt", "vocab");
  write_text(models() / "giga-am-v3.int8.onnx", "onnx");
  write_text(models() / "giga-am-v3.int8.onnx.partial", "part");
  // The old single file becomes a folder with the model and the shipped vocabulary, and the
  // unfinished download beside it is deleted.
  make();
  EXPECT_EQ(*read_file(models() / "giga-am-v3-int8" / "model.int8.onnx"), "onnx");
  EXPECT_EQ(*read_file(models() / "giga-am-v3-int8" / "vocab.txt"), "vocab");
  EXPECT_FALSE(fs::exists(models() / "giga-am-v3.int8.onnx"));
  EXPECT_FALSE(fs::exists(models() / "giga-am-v3.int8.onnx.partial"));
  // A second start is needed for the check of the row: it finds the migrated folder as it would
  // any model already there.
  auto m = make();
  auto row = m->get_model_info("giga-am-v3-int8");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->engine_type, EngineType::GigaAM);
  EXPECT_TRUE(row->is_directory && row->is_downloaded);

  // The folder exists already: nothing moves.
  write_text(models() / "giga-am-v3.int8.onnx", "again");
  make();
  EXPECT_EQ(*read_file(models() / "giga-am-v3.int8.onnx"), "again");
}

TEST_F(ModelManagerTest, GigaamMigrationWithoutVocabularyKeepsTheFileAndStarts) {
  write_text(models() / "giga-am-v3.int8.onnx", "onnx");
  testing::LogLines log;
  EXPECT_TRUE(make());
  EXPECT_TRUE(fs::exists(models() / "giga-am-v3.int8.onnx"));
  // No half-made folder may stay behind: an existing folder stops the migration, so a later start
  // that does have the vocabulary could no longer finish it.
  EXPECT_FALSE(fs::exists(models() / "giga-am-v3-int8"));
  auto env = testing::test_env(data(), resources(), hub(), settings_);
  // The other way to lack the vocabulary: above, the path resolved but led to no file, while here
  // resolving itself fails. Startup must survive both.
  env.resolve_resource = [](std::string_view) -> Result<fs::path> { return fail("no resources"); };
  EXPECT_TRUE(ModelManager::create(env));
  EXPECT_TRUE(log.has("error Failed to resolve GigaAM vocab path: no resources"));
}

TEST_F(ModelManagerTest, DownloadStatusFromDiskAndCache) {
  fs::create_directories(models());
  write_text(models() / "whisper-tiny-Q8_0.gguf", "local");
  write_text(models() / "whisper-base-Q8_0.gguf.partial", "0123456789");
  cache(kSmall, "main", "whisper-small-Q8_0.gguf");
  auto m = make();
  EXPECT_TRUE(m->get_model_info("keffa-computer/whisper-tiny-gguf/whisper-tiny-Q8_0.gguf")->is_downloaded);
  auto base = m->get_model_info("keffa-computer/whisper-base-gguf/whisper-base-Q8_0.gguf");
  EXPECT_FALSE(base->is_downloaded);
  // The size is that of the .partial file, whose text has 10 bytes.
  EXPECT_EQ(base->partial_size, 10u);
  EXPECT_TRUE(m->get_model_info(kSmallId)->is_downloaded);

  // Files removed by hand: the default-quant row stays, not downloaded.
  fs::remove_all(hub());
  fs::remove(models() / "whisper-tiny-Q8_0.gguf");
  // Rows carry the status found at the last check, so a change on disk shows only after a refresh.
  m->refresh_download_status();
  EXPECT_FALSE(m->get_model_info(kSmallId)->is_downloaded);
  EXPECT_FALSE(m->get_model_info("keffa-computer/whisper-tiny-gguf/whisper-tiny-Q8_0.gguf")->is_downloaded);
}

TEST_F(ModelManagerTest, VanishedDiscoveredModelsAreDropped) {
  fs::create_directories(models());
  fs::copy_file(model_fixture("whisper_unnamed"), models() / "mine.gguf");
  fs::copy_file(model_fixture("whisper_unnamed"), models() / "running.gguf");
  // A non-default quantisation of a catalog model. Its row exists only because the file was found,
  // so it can vanish like a custom model, unlike the default row of the same repo.
  write_text(models() / "whisper-small-Q4_K_M.gguf", "q4");
  auto m = make();
  ASSERT_TRUE(m->get_model_info("mine"));
  fs::remove(models() / "mine.gguf");
  fs::remove(models() / "running.gguf");
  fs::remove(models() / "whisper-small-Q4_K_M.gguf");
  {
    // The map is shared with the manager and guarded by this mutex. The block releases the lock
    // before the refresh, which has to consult the map itself.
    std::lock_guard lock(*m->download_cancel_tokens_mutex());
    (*m->download_cancel_tokens())["running"] = std::make_shared<CancelToken>(false);
  }
  m->refresh_download_status();
  EXPECT_FALSE(m->get_model_info("mine"));
  EXPECT_FALSE(m->get_model_info(kSmall + "/whisper-small-Q4_K_M.gguf"));
  EXPECT_TRUE(m->get_model_info("running"));  // its download is running
  // Startup gave 8 catalog rows and 3 discovered ones; two of the latter are gone and "running" is
  // still held by its token.
  EXPECT_EQ(m->get_available_models().size(), 9u);

  // Drops the earlier events so that the count below covers just the three calls that follow.
  events_.take();
  testing::LogLines log;
  // The token for "running" is still in the map, yet the row goes: unlike the refresh, this call
  // is not held back by a running download. A default catalog row is only marked as unavailable,
  // and an unknown id is tolerated.
  m->remove_vanished_model("running");
  m->remove_vanished_model(kSmallId);
  m->remove_vanished_model("not-there");
  EXPECT_FALSE(m->get_model_info("running"));
  EXPECT_TRUE(m->get_model_info(kSmallId));
  EXPECT_TRUE(log.has("info Removing vanished discovered model 'running'"));
  EXPECT_TRUE(log.has("info Marking model '" + kSmallId + "' as unavailable on disk"));
  auto sent = events_.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "models-updated");
  EXPECT_TRUE(sent[0].payload.is_null());
}

TEST_F(ModelManagerTest, InterruptedExtractionIsCleanedUnlessRunning) {
  auto m = make();
  fs::create_directories(models() / "giga-am-v3-int8");
  write_text(models() / "giga-am-v3-int8" / "model.int8.onnx", "m");
  write_text(models() / "giga-am-v3-int8" / "vocab.txt", "v");
  // The folder was made after startup, so a rescan has to turn it into a row first.
  m->rescan_task();
  ASSERT_TRUE(m->get_model_info("giga-am-v3-int8"));
  write_text(models() / "giga-am-v3-int8.extracting" / "part", "p");
  {
    // The set holds model ids, while the folder on disk is the id plus ".extracting". An id in the
    // set means the extraction is alive and its folder must not be deleted.
    std::lock_guard lock(*m->extracting_models_mutex());
    m->extracting_models()->insert("giga-am-v3-int8");
  }
  m->refresh_download_status();
  EXPECT_TRUE(fs::exists(models() / "giga-am-v3-int8.extracting"));
  m->extracting_models()->clear();
  testing::LogLines log;
  m->refresh_download_status();
  EXPECT_FALSE(fs::exists(models() / "giga-am-v3-int8.extracting"));
  EXPECT_TRUE(log.has("warn Cleaning up interrupted extraction for model: giga-am-v3-int8"));
}

TEST_F(ModelManagerTest, CapabilitiesAfterALoad) {
  auto m = make();
  auto before = *m->get_model_info(kSmallId);
  // An empty language list means that the load reported none, so the known languages stay, and
  // with them the language selection. A list that is not empty replaces them, and a single
  // language switches the selection off.
  m->update_model_capabilities(kSmallId, true, false, false, {});
  auto after = *m->get_model_info(kSmallId);
  EXPECT_TRUE(after.supports_streaming);
  EXPECT_FALSE(after.supports_translation || after.supports_language_detection);
  EXPECT_EQ(after.supported_languages, before.supported_languages);
  EXPECT_TRUE(after.supports_language_selection);
  m->update_model_capabilities(kSmallId, false, false, false, {"en"});
  EXPECT_FALSE(m->get_model_info(kSmallId)->supports_language_selection);
  EXPECT_EQ(m->get_model_info(kSmallId)->supported_languages, (std::vector<std::string>{"en"}));
  // An unknown id has to be ignored without failing.
  m->update_model_capabilities("unknown", true, true, true, {"en"});
}

TEST_F(ModelManagerTest, AutomaticSelection) {
  // The writes tell the steps apart. For "gone" there are two: the stale choice is cleared, then a
  // model is chosen. Before onboarding only the clearing happens, so the count is 1 and the choice
  // ends up empty although whisper-tiny is there. Among several downloads the first in display
  // order wins, not the first in files: Parakeet TDT before Tiny, Base before Tiny. A downloaded
  // choice is kept even if a higher row is available.
  struct Case {
    std::string name;
    std::string stored;
    bool onboarded;
    std::vector<std::string> files;  // in the models folder
    std::string expected;
    int writes;
  } cases[] = {
      {"no choice, nothing downloaded", "", true, {}, "", 0},
      {"removed choice, then the first downloaded", "gone", true, {"whisper-tiny-Q8_0.gguf", "parakeet-tdt-0.6b-v3-Q8_0.gguf"}, kTdtId, 2},
      {"not downloaded, before onboarding", kSmallId, false, {"whisper-tiny-Q8_0.gguf"}, "", 1},
      {"two downloaded", "", true, {"whisper-tiny-Q8_0.gguf", "whisper-base-Q8_0.gguf"}, "keffa-computer/whisper-base-gguf/whisper-base-Q8_0.gguf", 1},
      {"downloaded choice kept", "keffa-computer/whisper-tiny-gguf/whisper-tiny-Q8_0.gguf", true,
       {"whisper-tiny-Q8_0.gguf", "parakeet-tdt-0.6b-v3-Q8_0.gguf"}, "keffa-computer/whisper-tiny-gguf/whisper-tiny-Q8_0.gguf", 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(models());
    fs::create_directories(models());
    for (const auto& f : c.files) write_text(models() / f, "w");
    // A new object for each case, so the count of writes starts at 0; the emptied models folder
    // does the same for the downloads.
    settings_ = std::make_shared<testing::CountingSettings>();
    settings_->record.selected_model = c.stored;
    settings_->record.onboarding_completed = c.onboarded;
    testing::LogLines log;
    make();
    EXPECT_EQ(settings_->record.selected_model, c.expected) << c.name;
    EXPECT_EQ(settings_->writes, c.writes) << c.name;
    if (!c.onboarded) {
      EXPECT_TRUE(log.has("debug Skipping model auto-selection until onboarding is complete")) << c.name;
    }
  }
}

TEST_F(ModelManagerTest, ReadOnlyModeWritesNothing) {
  write_text(resources() / "resources/models/ggml-small.bin", "shipped");
  write_text(resources() / "resources/models/gigaam_vocab.txt", "vocab");
  settings_->record.selected_model = "gone";
  settings_->record.onboarding_completed = true;
  auto m = make(true);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->read_only());
  EXPECT_FALSE(fs::exists(models()));
  // The stored choice names no model, which a normal start would clear with a write.
  EXPECT_EQ(settings_->writes, 0);
  EXPECT_EQ(settings_->record.selected_model, "gone");

  // Made by the test, since the read-only start left it out. The files then offer work for the
  // migration and for automatic selection, and neither may happen, while reading the download
  // status still has to.
  fs::create_directories(models());
  write_text(models() / "giga-am-v3.int8.onnx", "onnx");
  write_text(models() / "whisper-tiny-Q8_0.gguf", "w");
  m = make(true);
  EXPECT_TRUE(fs::exists(models() / "giga-am-v3.int8.onnx"));
  EXPECT_FALSE(fs::exists(models() / "ggml-small.bin"));
  EXPECT_TRUE(m->get_model_info("keffa-computer/whisper-tiny-gguf/whisper-tiny-Q8_0.gguf")->is_downloaded);
  m->rescan_task();
  EXPECT_EQ(settings_->writes, 0);
}

TEST_F(ModelManagerTest, RescanMergesNewRowsAndNeverOverlaps) {
  auto m = make();
  // Leaves only the events of the rescans to be counted.
  events_.take();
  fs::copy_file(model_fixture("whisper_named"), models() / "new.gguf");
  testing::LogLines log;
  m->rescan_task();
  EXPECT_TRUE(m->get_model_info("new"));
  EXPECT_TRUE(log.has("info Model rescan discovered 1 new model(s)"));
  m->rescan_task();
  int counts = 0;
  for (const auto& l : log.lines()) counts += l.starts_with("info Model rescan discovered");
  // The second run finds nothing new and must not log a discovery, although the two runs together
  // send two events.
  EXPECT_EQ(counts, 1);
  EXPECT_EQ(events_.take().size(), 2u);

  // Many rescans at once: each either runs or logs that one is running; the flag is released.
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { m->rescan_task(); });
  for (auto& t : threads) t.join();
  m->rescan_task();
  // At least one of the six calls gets to run, and the call after the joins must run too, hence
  // two events or more. How many of the six overlap depends on scheduling, so there is no exact
  // count. Were the flag left set, the last call would do nothing.
  EXPECT_GE(events_.take().size(), 2u);
}

}  // namespace
}  // namespace src_managers_model_manager_test
}  // namespace vorsaline::models
