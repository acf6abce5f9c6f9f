/*
 * Runs download_and_install_model through a ModelManager whose hub address points at a loopback
 * FakeHub, and judges the outcome by status, log lines, events and the model's row. The tests
 * follow the download through its stages: a look in the cache, up to four attempts at the hub,
 * then the mirrors, with cancellation possible on the way. SetUp shortens the timers so that
 * stalls and retries pass quickly. The last test checks the stall rule by itself, with made-up
 * times.
 */
#include "src/managers/model/hub_download_task.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "src/ipc/event_sink.h"
#include "tests/src/managers/model/downloads/fake_hub.h"
#include "tests/src/managers/model/model_test_support.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::models {
namespace src_managers_model_downloads_hub_download_task_test {
namespace {
namespace fs = std::filesystem;
using testing::HubFile;
using testing::kCommitA;

constexpr std::string_view kRepo = "keffa-computer/whisper-medium-gguf";
constexpr std::string_view kFile = "whisper-medium-Q8_0.gguf";
// The manager knows the model by this joined name, both in its rows and in its map of cancel
// tokens.
const std::string kId = std::string(kRepo) + "/" + std::string(kFile);

using testing::names;
using testing::read_all;

class HubDownloadTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testing::test_env(tmp.path() / "data", tmp.path() / "res", hf_root(),
                                 std::make_shared<testing::CountingSettings>(), &events);
    // The watchdog looks every 100 ms for a second without progress. FakeHub holds a stalled reply
    // for 3 s, so the limit is reached well before the data would continue.
    env.downloads.watchdog_tick = std::chrono::milliseconds(100);
    env.downloads.stall_limit = std::chrono::milliseconds(1000);
    // A unit this small makes the waits round down to the "0s" that the expected log lines
    // contain.
    env.downloads.backoff_unit = std::chrono::milliseconds(10);
    env.downloads.lock_retry_delay = std::chrono::milliseconds(10);
    env.downloads.chunk_size = 1000;
    auto m = ModelManager::create(std::move(env));
    ASSERT_TRUE(m) << m.error();
    manager = *m;
  }
  fs::path hf_root() const { return tmp.path() / "hf" / "hub"; }
  bool downloading() const { return manager->get_model_info(kId)->is_downloading; }
  // A token still in the map after a download has ended means its cleanup did not run. The map is
  // shared with the manager, so it is read under the manager's mutex.
  bool token_left() const {
    std::lock_guard lock(*manager->download_cancel_tokens_mutex());
    return manager->download_cancel_tokens()->contains(kId);
  }

  testing::TempDir tmp;
  testing::FakeHub hub;
  // The initializer asks hub for its address, so hub has to be declared first. The variable is set
  // before SetUp creates the manager.
  testing::EnvVar endpoint{"HF_ENDPOINT", hub.endpoint()};
  ipc::RecordingEventSink events;
  std::shared_ptr<ModelManager> manager;
};

TEST_F(HubDownloadTaskTest, DownloadsIntoTheCacheAndCompletes) {
  const std::string content = testing::random_bytes(4500);
  hub.add(std::string(kRepo), "main", std::string(kFile), {kCommitA, content, true, std::nullopt});
  testing::LogLines logs;
  ASSERT_TRUE(download_and_install_model(*manager, kId, kRepo, "main", kFile));
  auto row = manager->get_model_info(kId);
  EXPECT_TRUE(row->is_downloaded);
  EXPECT_FALSE(row->is_downloading);
  EXPECT_FALSE(token_left());
  // names() drops progress events, so this requires exactly one other event.
  EXPECT_EQ(names(events), std::vector<std::string>{"model-download-complete"});
  EXPECT_TRUE(logs.has("info Downloading HF model " + kId + " from " + std::string(kRepo) + "@main (" +
                       std::string(kFile) + ")"));
  EXPECT_TRUE(logs.has("info HF download attempt 1/4 for " + kId + " using 4 concurrent stream(s)"));
  EXPECT_TRUE(logs.has("info HF model " + kId + " downloaded"));
  auto path = manager->find_in_hf_cache(kRepo, "main", kFile);
  ASSERT_TRUE(path);
  EXPECT_EQ(read_all(*path), content);
}

// The caller asks for revision v2 while the cache knows only main, and that copy is still
// accepted. The hub has no file registered, so a download could not succeed here.
TEST_F(HubDownloadTaskTest, ACopyInTheCacheUnderMainCompletesWithoutARequest) {
  const fs::path repo = hf_root() / "models--keffa-computer--whisper-medium-gguf";
  // The copy takes two parts: a ref that names the commit, and the file in that commit's snapshot
  // folder.
  testing::write_text(repo / "refs" / "main", kCommitA);
  testing::write_text(repo / "snapshots" / kCommitA / kFile, "weights");
  ASSERT_TRUE(download_and_install_model(*manager, kId, kRepo, "v2", kFile));
  EXPECT_EQ(hub.hub().request_count(), 0u);
  EXPECT_EQ(names(events), std::vector<std::string>{"model-download-complete"});
  EXPECT_TRUE(manager->get_model_info(kId)->is_downloaded);
}

TEST_F(HubDownloadTaskTest, AStalledFirstAttemptIsRetriedWithOneStream) {
  const std::string content = testing::random_bytes(4500, 2);
  hub.add(std::string(kRepo), "main", std::string(kFile), {kCommitA, content, true, std::nullopt});
  hub.stall_ranges = 1;
  // The 4500 bytes split into five chunks, and the last one, of 500 bytes, is held back. The four
  // before it can be committed, and the second attempt has only this range left to fetch.
  hub.stall_only = "bytes=4000-4499";
  testing::LogLines logs;
  ASSERT_TRUE(download_and_install_model(*manager, kId, kRepo, "main", kFile));
  EXPECT_TRUE(logs.has("warn HF download attempt 1/4 stalled for " + kId +
                       " using 4 concurrent stream(s); retrying with 1 stream(s) in 0s"));
  EXPECT_TRUE(logs.has("info HF download attempt 2/4 for " + kId + " using 1 concurrent stream(s)"));
  EXPECT_EQ(read_all(*manager->find_in_hf_cache(kRepo, "main", kFile)), content);
  // The chunks committed before the stall were not fetched again.
  int early = 0, last = 0;
  for (const auto& r : hub.files().requests()) {
    if (r.header("Range") == "bytes=1000-1999") ++early;
    if (r.header("Range") == "bytes=4000-4499") ++last;
  }
  // The second chunk was requested once over both attempts. The last one was requested twice: by
  // the attempt that stalled and by the one that finished.
  EXPECT_EQ(early, 1);
  EXPECT_EQ(last, 2);
}

TEST_F(HubDownloadTaskTest, AStallOnOneStreamEndsTheAttempts) {
  hub.add(std::string(kRepo), "main", std::string(kFile), {kCommitA, testing::random_bytes(1500), true, std::nullopt});
  hub.fail_resolves = 1;  // attempt 1 fails, attempt 2 uses one stream and stalls
  // No range is named, so the first chunk request stalls, whatever it asks for. FakeHub exempts
  // bytes=0-0, so that request still gets through.
  hub.stall_ranges = 1;
  testing::LogLines logs;
  auto st = download_and_install_model(*manager, kId, kRepo, "main", kFile);
  ASSERT_FALSE(st);
  // After a stall with several streams the next attempt uses one. A stall on one stream leaves
  // nothing to reduce, so the download ends after 2 attempts instead of 4. The 1s is the stall
  // limit set in SetUp.
  EXPECT_EQ(st.error(), "Hugging Face download failed after 2 attempt(s): transfer stalled: no progress for 1s");
  EXPECT_FALSE(downloading());
  EXPECT_FALSE(token_left());
}

TEST_F(HubDownloadTaskTest, FourFailuresWithoutMirrors) {
  // Far more failures than the four attempts can use up, so the hub does not recover during the
  // test.
  hub.fail_resolves = 100;
  testing::LogLines logs;
  auto st = download_and_install_model(*manager, kId, kRepo, "main", kFile);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Hugging Face download failed after 4 attempt(s): server returned HTTP 500");
  EXPECT_EQ(hub.hub().request_count(), 4u);
  int retries = 0;
  for (const auto& l : logs.lines())
    if (l.starts_with("warn HF download attempt")) ++retries;
  // Four attempts give three warnings, because a warning announces a retry. The last failure is
  // logged as an error instead.
  EXPECT_EQ(retries, 3);
  EXPECT_TRUE(logs.has("warn HF download attempt 1/4 failed for " + kId +
                       " using 4 concurrent stream(s): server returned HTTP 500; retrying with 1 stream(s) in 0s"));
  EXPECT_TRUE(logs.has("error HF download failed for " + kId + " after 4 attempt(s): server returned HTTP 500"));
  EXPECT_FALSE(downloading());
  EXPECT_FALSE(token_left());
  // The failure reaches the caller through the returned status alone; no event is emitted for it.
  EXPECT_TRUE(names(events).empty());
}

TEST_F(HubDownloadTaskTest, MirrorsServeAVerifiedCopyWhenTheHubFails) {
  const std::string content = testing::random_bytes(2000, 9);
  testing::HttpServer broken([](const testing::HttpRequest&) {
    testing::HttpReply r;
    r.status = 404;
    return r;
  });
  testing::HttpServer mirror([&](const testing::HttpRequest& r) { return testing::file_reply(r, content); });
  catalog::Catalog cat = catalog::load_catalog();
  // The addresses end in one and in two slashes, while the addresses expected below have a single
  // slash before the repository, so the ending has to be trimmed.
  cat.mirrors = {broken.base() + "/", mirror.base() + "//"};
  for (auto& m : cat.models)
    if (m.id == kRepo) {
      // The mirror is asked for the catalog's revision r1, not for the "main" passed by the
      // caller. Digest and size are set to those of the generated content, since the copy is
      // checked against the catalog.
      m.revision = "r1";
      for (auto& f : m.files)
        if (f.filename == kFile) {
          f.sha256 = testing::sha256_hex(content);
          f.size_bytes = content.size();
        }
    }
  hub.fail_resolves = 100;
  testing::LogLines logs;
  ASSERT_TRUE(download_and_install_model(*manager, kId, kRepo, "main", kFile, cat));
  // A mirror's copy lands in the models folder under its plain name, not in the hub cache.
  EXPECT_EQ(read_all(manager->models_dir() / kFile), content);
  EXPECT_FALSE(fs::exists(manager->models_dir() / (std::string(kFile) + ".partial")));
  EXPECT_EQ(mirror.requests()[0].target, "/" + std::string(kRepo) + "/r1/" + std::string(kFile));
  EXPECT_TRUE(logs.has("warn Mirror download failed for " + kId + " from " + broken.base() + "/" + std::string(kRepo) +
                       "/r1/" + std::string(kFile) + ": server returned HTTP 404"));
  EXPECT_TRUE(logs.has("info Mirror download of " + kId + " completed and verified (" +
                       (manager->models_dir() / kFile).string() + ")"));
  // The mirror path reports its verification as separate events before completion, unlike the hub
  // download, which emits completion alone.
  EXPECT_EQ(names(events), (std::vector<std::string>{"model-verification-started", "model-verification-completed",
                                                     "model-download-complete"}));
  EXPECT_TRUE(manager->get_model_info(kId)->is_downloaded);

  // With every mirror failing, the error names the hub's and the count.
  fs::remove(manager->models_dir() / kFile);
  testing::HttpServer gone([](const testing::HttpRequest&) { testing::HttpReply r; r.status = 500; return r; });
  // The hub still fails here: four of its 100 failures were used above, and this call uses four
  // more. The single mirror gives the count of 1 in the error.
  cat.mirrors = {gone.base()};
  auto st = download_and_install_model(*manager, kId, kRepo, "main", kFile, cat);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Download failed from Hugging Face (server returned HTTP 500) and 1 mirror(s)");
}

TEST_F(HubDownloadTaskTest, CancellingDuringTheBackOffEndsQuietly) {
  hub.fail_resolves = 100;
  // Long waits between attempts: the cancel lands in the first one.
  auto env = testing::test_env(tmp.path() / "data2", tmp.path() / "res", hf_root(),
                               std::make_shared<testing::CountingSettings>(), &events);
  env.downloads.backoff_unit = std::chrono::milliseconds(5000);
  auto slow = ModelManager::create(std::move(env));
  ASSERT_TRUE(slow);
  // The helpers read through this member, so they now ask the slow manager, which has a data
  // folder of its own.
  manager = *slow;
  std::thread canceller([&] {
    while (hub.hub().request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The request is counted before its failure has been handled, so this pause lets the attempt
    // end and the wait begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    manager->cancel_download(kId);
  });
  const auto started = std::chrono::steady_clock::now();
  // Cancelling counts as success to the caller; the event is what tells it apart from a finished
  // download.
  ASSERT_TRUE(download_and_install_model(*manager, kId, kRepo, "main", kFile));
  canceller.join();
  // Returning in less than one back-off unit shows that the cancel interrupts the wait and does
  // not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(downloading());
  EXPECT_FALSE(token_left());
  EXPECT_EQ(names(events), std::vector<std::string>{"model-download-cancelled"});
}

TEST_F(HubDownloadTaskTest, CancellingDuringTheTransferKeepsTheTemporaryFile) {
  const std::string content = testing::random_bytes(1500, 4);
  hub.add(std::string(kRepo), "main", std::string(kFile), {kCommitA, content, true, std::nullopt});
  hub.stall_ranges = 1;
  // Holding the first chunk keeps the transfer open until the cancel arrives.
  hub.stall_only = "bytes=0-999";
  std::thread canceller([&] {
    while (hub.files().request_count() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Three requests have reached the file host by now: the one for bytes=0-0 and the two chunks
    // of the 1500-byte file. The transfer is then under way and not merely being set up.
    manager->cancel_download(kId);
  });
  testing::LogLines logs;
  ASSERT_TRUE(download_and_install_model(*manager, kId, kRepo, "main", kFile));
  canceller.join();
  EXPECT_TRUE(logs.has("info HF download cancelled for: " + kId));
  EXPECT_FALSE(downloading());
  EXPECT_FALSE(token_left());
  const fs::path blobs = hf_root() / "models--keffa-computer--whisper-medium-gguf" / "blobs";
  EXPECT_TRUE(fs::exists(blobs / (testing::sha256_hex(content) + ".sync.part"))) << "kept for the next download";
  // A blob under its final name would pass for a complete file, so a cancelled download must not
  // leave one.
  EXPECT_FALSE(fs::exists(blobs / testing::sha256_hex(content)));
  EXPECT_EQ(names(events), std::vector<std::string>{"model-download-cancelled"});
}

TEST(StallWatchdogTest, OnlyMoreThanTheLimitIsAStall) {
  // Starting an hour after the clock's epoch keeps the made-up time apart from a zero time point.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto limit = std::chrono::milliseconds(60'000);
  // Exactly 60 s without progress is still allowed; one nanosecond more is a stall.
  EXPECT_FALSE(is_stalled(t0, t0 + limit, limit));
  EXPECT_TRUE(is_stalled(t0, t0 + limit + std::chrono::nanoseconds(1), limit));
  EXPECT_FALSE(is_stalled(t0, t0 + std::chrono::seconds(5), limit));
}

}  // namespace
}  // namespace src_managers_model_downloads_hub_download_task_test
}  // namespace vorsaline::models
