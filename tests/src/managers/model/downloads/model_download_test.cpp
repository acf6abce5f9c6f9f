/*
 * Runs whole model downloads by URL against a local server and checks what ends up in the models
 * folder. A test puts bytes or a packed archive into `served`, the server hands them out, and
 * download_url_model fetches, verifies and then unpacks or moves them. The tests compare the final
 * files, the leftovers with the suffixes .partial and .extracting, and the order of the events.
 * The last test goes through the command instead, to see how failures are reported.
 */
#include "src/managers/model/model_download.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/commands/models.h"
#include "src/ipc/event_sink.h"
#include "tests/src/managers/model/downloads/archive_writer.h"
#include "tests/src/managers/model/downloads/fake_hub.h"
#include "tests/src/managers/model/model_test_support.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::models {
namespace src_managers_downloads_model_download_test {
namespace {
namespace fs = std::filesystem;
using testing::TarEntry;

using testing::names;
using testing::read_all;

class UrlDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = ModelManager::create(testing::test_env(tmp.path() / "data", tmp.path() / "res", tmp.path() / "hf" / "hub",
                                                    std::make_shared<testing::CountingSettings>(), &events));
    ASSERT_TRUE(m) << m.error();
    manager = *m;
  }
  // Serves the archive (or any bytes) the test put into `served`.
  ModelInfo directory_model(bool directory = true) {
    ModelInfo info;
    info.id = "pack-model";
    info.name = "Pack";
    info.filename = "pack-model";
    // Chooses the path after the transfer: true unpacks the served bytes into a folder, false
    // moves them into place as a single file.
    info.is_directory = directory;
    info.source = UrlSource{server.url("/pack.tar.gz"), std::nullopt};
    return info;
  }
  void serve_archive(const std::vector<TarEntry>& entries) {
    const fs::path archive = tmp.path() / "pack.tar.gz";
    testing::write_tar_gz(archive, entries);
    // The handler reads `served` on the server's threads without a lock, so it may be replaced
    // only between downloads. One server can then serve a new archive for each case.
    served = read_all(archive);
  }
  fs::path models() const { return manager->models_dir(); }

  testing::TempDir tmp;
  std::string served;
  // Declared after `served`, so it is destroyed first and joins its threads while the string they
  // read still exists.
  testing::HttpServer server{[this](const testing::HttpRequest& r) { return testing::file_reply(r, served); }};
  ipc::RecordingEventSink events;
  std::shared_ptr<ModelManager> manager;
};

TEST_F(UrlDownloadTest, TheOnlyTopFolderBecomesTheModelFolder) {
  // The archive has one top folder and a loose file beside it. The folder's contents move up a
  // level, so pack/model.onnx becomes pack-model/model.onnx, and the loose README is dropped.
  serve_archive({{"pack", TarEntry::dir},
                 {"pack/model.onnx", TarEntry::file, "weights"},
                 {"pack/sub/vocab.txt", TarEntry::file, "a\nb\n"},
                 {"pack/alias.onnx", TarEntry::symlink, "", "model.onnx"},
                 {"README", TarEntry::file, "dropped"}});
  // A leftover extraction folder must neither block the new attempt nor survive it.
  testing::write_text(models() / "pack-model.extracting" / "stale", "from an earlier attempt");
  ASSERT_TRUE(download_url_model(*manager, directory_model()));
  EXPECT_EQ(read_all(models() / "pack-model" / "model.onnx"), "weights");
  EXPECT_EQ(read_all(models() / "pack-model" / "sub" / "vocab.txt"), "a\nb\n");
  // Links that stay inside the archive are kept: reading the alias gives the content of
  // model.onnx.
  EXPECT_EQ(read_all(models() / "pack-model" / "alias.onnx"), "weights");
  EXPECT_FALSE(fs::exists(models() / "pack-model" / "README"));
  EXPECT_FALSE(fs::exists(models() / "pack-model.extracting"));
  EXPECT_FALSE(fs::exists(models() / "pack-model.partial"));
  EXPECT_EQ(names(events), (std::vector<std::string>{"model-verification-started", "model-verification-completed",
                                                     "model-extraction-started", "model-extraction-completed",
                                                     "model-download-complete"}));
  // The set is shared with the manager, so it is read under its mutex; an entry left behind would
  // mark the model as still extracting.
  std::lock_guard lock(*manager->extracting_models_mutex());
  EXPECT_TRUE(manager->extracting_models()->empty());
}

TEST_F(UrlDownloadTest, FilesAtTheTopOrSeveralFoldersKeepTheWholeFolder) {
  // With two top folders there is no single one to lift out, so a/, b/ and top.txt all keep their
  // places below pack-model.
  serve_archive({{"a/x", TarEntry::file, "x"}, {"b/y", TarEntry::file, "y"}, {"top.txt", TarEntry::file, "t"}});
  ASSERT_TRUE(download_url_model(*manager, directory_model()));
  EXPECT_EQ(read_all(models() / "pack-model" / "a" / "x"), "x");
  EXPECT_EQ(read_all(models() / "pack-model" / "b" / "y"), "y");
  EXPECT_EQ(read_all(models() / "pack-model" / "top.txt"), "t");
}

TEST_F(UrlDownloadTest, HostileArchivesNeverInstallAndWriteNothingOutside) {
  // The cases with absolute paths point here. The folder has to exist, since fs::is_empty throws
  // on a missing path.
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  const std::string abs = (outside / "abs.txt").string();
  struct Case {
    std::vector<TarEntry> entries;
    std::string bad;
  };
  // `bad` is the entry name that the error must quote. The first case starts with a harmless
  // entry, so files already unpacked have to be removed again. Link targets count from the link's
  // own folder: from pack/sub, "../../.." passes pack and the extraction folder and ends one level
  // above it.
  const Case cases[] = {
      {{{"pack/ok", TarEntry::file, "ok"}, {"../outside/evil", TarEntry::file, "x"}}, "../outside/evil"},
      {{{"pack/../../outside/evil", TarEntry::file, "x"}}, "pack/../../outside/evil"},
      {{{abs, TarEntry::file, "x"}}, abs},
      {{{"pack/link", TarEntry::symlink, "", "../../outside"}}, "pack/link"},
      {{{"pack/link", TarEntry::symlink, "", outside.string()}}, "pack/link"},
      {{{"pack/sub/link", TarEntry::symlink, "", "../../.."}}, "pack/sub/link"},
      {{{"pack/hard", TarEntry::hardlink, "", "../outside/x"}}, "pack/hard"},
      {{{"pack/pipe", TarEntry::fifo}}, "pack/pipe"},
  };
  // All cases share one manager and one model name, so each depends on the one before it having
  // left no folder or partial file.
  for (const auto& c : cases) {
    events.take();
    serve_archive(c.entries);
    auto st = download_url_model(*manager, directory_model());
    ASSERT_FALSE(st) << c.bad;
    EXPECT_EQ(st.error(), "Failed to extract archive: unsafe entry '" + c.bad + "'");
    EXPECT_FALSE(fs::exists(models() / "pack-model")) << c.bad;
    EXPECT_FALSE(fs::exists(models() / "pack-model.extracting")) << c.bad;
    EXPECT_FALSE(fs::exists(models() / "pack-model.partial")) << "the next attempt starts afresh";
    EXPECT_TRUE(fs::is_empty(outside)) << c.bad;
    auto seen = names(events);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "model-extraction-failed") << c.bad;
  }
  // A link into a folder, then a file written through it: the writer refuses the second.
  serve_archive({{"pack/dir", TarEntry::symlink, "", "."}, {"pack/dir/x", TarEntry::file, "x"}});
  // The link to "." stays inside the archive, so its target alone is no reason to refuse it; the
  // failure has to come from writing pack/dir/x through it.
  auto st = download_url_model(*manager, directory_model());
  EXPECT_FALSE(st);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(UrlDownloadTest, ADamagedArchiveFailsAndIsDeleted) {
  // Random bytes download without trouble and fail only when unpacked. The partial file must go
  // then, or the next attempt would start from the same bad bytes.
  served = testing::random_bytes(3000);
  auto st = download_url_model(*manager, directory_model());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("Failed to extract archive: ")) << st.error();
  auto seen = names(events);
  EXPECT_EQ(seen.back(), "model-extraction-failed");
  auto failed = events.events().back();
  EXPECT_EQ(failed.payload["model_id"], "pack-model");
  EXPECT_EQ(failed.payload["error"], st.error());
  EXPECT_FALSE(fs::exists(models() / "pack-model.partial"));
}

TEST_F(UrlDownloadTest, AFileModelIsMovedIntoPlaceAndAPresentOneIsNotFetched) {
  served = "single file model";
  ASSERT_TRUE(download_url_model(*manager, directory_model(false)));
  EXPECT_EQ(read_all(models() / "pack-model"), served);
  EXPECT_FALSE(fs::exists(models() / "pack-model.partial"));

  testing::write_text(models() / "pack-model.partial", "stale");
  events.take();
  // The model is already in place, so this call succeeds without a request: the count stays at 1
  // from the first download. It also clears the stale partial file and sends no events.
  ASSERT_TRUE(download_url_model(*manager, directory_model(false)));
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(fs::exists(models() / "pack-model.partial"));
  EXPECT_TRUE(events.events().empty());

  ModelInfo climbing = directory_model(false);
  // Joined to the models folder, this name would put the partial file one level above it, which is
  // where the last check looks.
  climbing.filename = "../escape";
  EXPECT_FALSE(download_url_model(*manager, climbing));
  EXPECT_FALSE(fs::exists(models().parent_path() / "escape.partial"));
}

TEST_F(UrlDownloadTest, TheCommandReportsEveryFailureOnce) {
  testing::LogLines logs;
  auto missing = commands::download_model(*manager, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Model not found: nope");
  EXPECT_TRUE(logs.has("error Model download failed for nope: Model not found: nope"));
  // Exactly one event, although the failure passes through both the command and the code below it.
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].name, "model-download-failed");
  EXPECT_EQ(events.events()[0].payload, (Json{{"model_id", "nope"}, {"error", "Model not found: nope"}}));

  // A model found on disk has a row but no source, so it fails later than the unknown id and with
  // another message.
  fs::copy_file(testing::model_fixture("whisper_named"), models() / "custom.gguf");
  manager->rescan_task();
  events.take();
  auto local = commands::download_model(*manager, "custom");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), "No download source for model");
  EXPECT_EQ(names(events), std::vector<std::string>{"model-download-failed"});
}

}  // namespace
}  // namespace src_managers_downloads_model_download_test
}  // namespace vorsaline::models
