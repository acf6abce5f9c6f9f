/*
 * Checks what deleting or cancelling a model leaves behind. The fixture lays out a hub cache in a
 * temporary folder, with two model files of one repository, and then creates a real ModelManager
 * over it. The tests change that layout or the settings, call the manager or the command built on
 * it, and compare the files left on disk, the model's row, and the events and log lines.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "src/commands/models.h"
#include "src/ipc/event_sink.h"
#include "src/managers/model/model_manager.h"
#include "tests/src/managers/model/downloads/fake_hub.h"
#include "tests/src/managers/model/model_test_support.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::models {
namespace src_managers_downloads_model_deletion_test {
namespace {
namespace fs = std::filesystem;
using testing::kCommitA;
using testing::kCommitB;

constexpr std::string_view kRepo = "keffa-computer/whisper-medium-gguf";
const std::string kDefault = "whisper-medium-Q8_0.gguf";
const std::string kSide = "whisper-medium-Q4_K_M.gguf";
const std::string kDefaultId = std::string(kRepo) + "/" + kDefault;
const std::string kSideId = std::string(kRepo) + "/" + kSide;

class ModelDeletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache is written before start(), so both models are already listed when a test begins,
    // without a rescan.
    blob(kDefault, "default-etag");
    blob(kSide, "side-etag");
    testing::write_text(repo() / "refs" / "main", kCommitA);
    // No model owns this file; it shows that a deletion picks single files and doesn't sweep the
    // repository folder.
    testing::write_text(repo() / "other-tool-file", "not ours");
    start();
  }
  void start() {
    auto m = ModelManager::create(testing::test_env(tmp.path() / "data", tmp.path() / "res", root(), settings, &events));
    ASSERT_TRUE(m) << m.error();
    manager = *m;
  }
  fs::path root() const { return tmp.path() / "hf" / "hub"; }
  fs::path repo() const { return root() / "models--keffa-computer--whisper-medium-gguf"; }
  // A blob (a copy of a real GGUF file, so discovery lists it) and its snapshot link at commit.
  void blob(const std::string& file, const std::string& etag, const std::string& commit = kCommitA) {
    fs::create_directories(repo() / "blobs");
    // Copied once per etag: a second call with the same etag and another commit adds just a link,
    // so two snapshots share one blob.
    if (!fs::exists(repo() / "blobs" / etag)) fs::copy_file(testing::model_fixture("whisper_named"), repo() / "blobs" / etag);
    fs::create_directories(repo() / "snapshots" / commit);
    // The target is resolved from the link's own folder: two steps up from the commit's folder
    // lead to the repository, and from there into blobs.
    fs::create_symlink("../../blobs/" + etag, repo() / "snapshots" / commit / file);
  }
  // Looks at the link itself instead of following it. A plain fs::exists(p) calls a link absent
  // once its blob is gone, so a deletion that left dangling links would go unnoticed.
  bool present(const fs::path& p) const { return fs::exists(fs::symlink_status(p)); }

  testing::TempDir tmp;
  std::shared_ptr<testing::CountingSettings> settings = std::make_shared<testing::CountingSettings>();
  // Declared before manager, which is given its address, so that it is destroyed after the fixture
  // lets go of the manager.
  ipc::RecordingEventSink events;
  std::shared_ptr<ModelManager> manager;
};

TEST_F(ModelDeletionTest, TheDefaultQuantTakesOnlyItsOwnBlobAndLink) {
  ASSERT_TRUE(manager->get_model_info(kDefaultId)->is_downloaded);
  ASSERT_TRUE(manager->get_model_info(kSideId));
  testing::LogLines logs;
  ASSERT_TRUE(manager->delete_model(kDefaultId));
  EXPECT_FALSE(present(repo() / "blobs" / "default-etag"));
  EXPECT_FALSE(present(repo() / "snapshots" / kCommitA / kDefault));
  EXPECT_TRUE(present(repo() / "blobs" / "side-etag"));
  EXPECT_TRUE(present(repo() / "snapshots" / kCommitA / kSide));
  EXPECT_TRUE(present(repo() / "other-tool-file"));
  EXPECT_TRUE(logs.has("info Deleting HF cache blob at: " + (repo() / "blobs" / "default-etag").string()));
  auto row = manager->get_model_info(kDefaultId);
  ASSERT_TRUE(row) << "a catalog model stays listed";
  EXPECT_FALSE(row->is_downloaded);
  EXPECT_EQ(events.events().back().name, "model-deleted");
  EXPECT_EQ(events.events().back().payload, kDefaultId);
}

TEST_F(ModelDeletionTest, ASideQuantLeavesTheListAndABlobOthersLinkStays) {
  // Another commit links the same content: its blob must stay.
  blob(kSide, "side-etag", kCommitB);
  ASSERT_TRUE(manager->delete_model(kSideId));
  EXPECT_FALSE(present(repo() / "snapshots" / kCommitA / kSide));
  // The snapshot of kCommitB still links this blob, so only the link under kCommitA, the commit
  // named by refs/main, may go.
  EXPECT_TRUE(present(repo() / "blobs" / "side-etag"));
  EXPECT_TRUE(present(repo() / "blobs" / "default-etag"));
  EXPECT_FALSE(manager->get_model_info(kSideId));
}

TEST_F(ModelDeletionTest, ModelsFolderCopiesCustomModelsAndStaleRows) {
  const fs::path models = manager->models_dir();
  testing::write_text(models / kDefault, "mirror copy");
  testing::write_text(models / (kDefault + ".partial"), "half");
  ASSERT_TRUE(manager->delete_model(kDefaultId));
  EXPECT_FALSE(present(models / kDefault));
  EXPECT_FALSE(present(models / (kDefault + ".partial")));

  // Nothing left on disk: the stale row is refreshed and the event still goes out.
  testing::LogLines logs;
  // Empties the record, so that the count below covers the second deletion alone.
  events.take();
  ASSERT_TRUE(manager->delete_model(kDefaultId));
  EXPECT_TRUE(logs.has("debug ModelManager: no HF cache/model files found on disk for " + kDefaultId +
                       "; clearing stale entry"));
  EXPECT_EQ(events.events().size(), 1u);

  fs::copy_file(testing::model_fixture("whisper_named"), models / "custom.gguf");
  testing::write_text(models / "custom.gguf.partial", "half");
  // The file was added after start(), so a rescan has to list it first. Its id is the file name
  // without the extension.
  manager->rescan_task();
  ASSERT_TRUE(manager->get_model_info("custom"));
  ASSERT_TRUE(manager->delete_model("custom"));
  EXPECT_FALSE(present(models / "custom.gguf"));
  EXPECT_FALSE(present(models / "custom.gguf.partial"));
  EXPECT_FALSE(manager->get_model_info("custom"));

  auto missing = manager->delete_model("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Model not found: nope");
}

TEST_F(ModelDeletionTest, ACraftedRefNeverSteersTheDeletion) {
  // A ref that is no commit hash finds nothing: nothing in the cache is touched.
  testing::write_text(repo() / "refs" / "main", "../../../../../outside");
  // Makes the manager look at the changed ref. The deletion then reports success although blob and
  // link both stay, because no snapshot can be found through that ref.
  manager->refresh_download_status();
  ASSERT_TRUE(manager->delete_model(kDefaultId));
  EXPECT_TRUE(present(repo() / "blobs" / "default-etag"));
  EXPECT_TRUE(present(repo() / "snapshots" / kCommitA / kDefault));
}

TEST_F(ModelDeletionTest, DeletingTheChosenModelUnloadsAndClearsTheChoice) {
  settings->record.selected_model = kDefaultId;
  int unloads = 0;
  ASSERT_TRUE(commands::delete_model(*manager, [&] { ++unloads; }, kDefaultId));
  EXPECT_EQ(unloads, 1);
  EXPECT_EQ(settings->record.selected_model, "");
  // Another model's deletion leaves the engine alone.
  settings->record.selected_model = kSideId;
  // The first call already removed the files, so this one succeeds with nothing left to delete,
  // and must still leave a choice that names another model alone.
  ASSERT_TRUE(commands::delete_model(*manager, [&] { ++unloads; }, kDefaultId));
  EXPECT_EQ(unloads, 1);
  EXPECT_EQ(settings->record.selected_model, kSideId);
  // The choice is cleared before the lookup, even for an unknown id.
  settings->record.selected_model = "gone";
  EXPECT_FALSE(commands::delete_model(*manager, [&] { ++unloads; }, "gone"));
  EXPECT_EQ(settings->record.selected_model, "");
}

TEST_F(ModelDeletionTest, CancellingRaisesTheTokenOrOnlyWarns) {
  testing::LogLines logs;
  // Nothing is being downloaded under this id, yet the cancelled event goes out all the same,
  // along with the warning.
  manager->cancel_download(kDefaultId);
  EXPECT_TRUE(logs.has("warn No active download found for: " + kDefaultId));
  EXPECT_EQ(events.events().back().name, "model-download-cancelled");

  // Registers a download without starting a transfer, so the raised token and the cleared flag
  // below are the work of cancel_download alone.
  auto token = manager->begin_download(kSideId);
  EXPECT_TRUE(manager->get_model_info(kSideId)->is_downloading);
  manager->cancel_download(kSideId);
  EXPECT_TRUE(token->load());
  EXPECT_FALSE(manager->get_model_info(kSideId)->is_downloading);
  EXPECT_TRUE(logs.has("info Cancellation token triggered for: " + kSideId));
  std::lock_guard lock(*manager->download_cancel_tokens_mutex());
  EXPECT_TRUE(manager->download_cancel_tokens()->contains(kSideId)) << "the download's guard removes it";
}

}  // namespace
}  // namespace src_managers_downloads_model_deletion_test
}  // namespace vorsaline::models
