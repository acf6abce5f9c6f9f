/*
 * Runs hub_download against a loopback FakeHub and compares the cache tree, the requests each host
 * received and the emitted events with what is expected. A typical test registers a file with
 * hub.add, downloads it with the fixture's settings and then reads blobs, refs and snapshots under
 * the temporary directory. Some tests seed that tree first, to show how leftovers of earlier
 * downloads are treated. The last test needs no server: it checks how the settings and the file
 * address are built.
 */
#include "src/managers/model/hub_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "src/ipc/event_sink.h"
#include "tests/src/managers/model/downloads/fake_hub.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::models {
namespace src_managers_model_downloads_hub_client_test {
namespace {
namespace fs = std::filesystem;
using testing::FakeHub;
using testing::HubFile;
using testing::kCommitA;
using testing::kCommitB;

// A missing file reads as an empty string, so a comparison with expected content fails instead of
// throwing.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An ofstream does not create folders, so the parents come first. The temporary stream closes at
// the end of the statement, which puts the data in the file before a download opens it.
void write_all(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Builds the committed count that ends a temporary file: 8 bytes, lowest byte first. For 2000,
// which is 0x07D0, the bytes are D0 07 followed by six zeros.
std::string trailer(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

class HubClientTest : public ::testing::Test {
 protected:
  // Chunks of 1000 bytes keep the expected ranges easy to work out: 3500 bytes make three full
  // chunks and one of 500.
  HubSettings settings(std::size_t streams = 4) {
    HubSettings s;
    s.endpoint = hub.endpoint();
    s.cache_root = root();
    s.streams = streams;
    s.chunk_size = 1000;
    s.lock_retry_delay = std::chrono::milliseconds(10);
    return s;
  }
  fs::path root() const { return tmp.path() / "hf" / "hub"; }
  fs::path repo() const { return root() / "models--org--name"; }
  // Streams run in parallel and their requests arrive in no fixed order, hence a set. It also
  // hides repeats, so it cannot show that a range was fetched just once. The bytes=0-0 request is
  // left out because it asks for a single byte and not for a chunk.
  std::set<std::string> ranges_on_file_host() const {
    std::set<std::string> out;
    for (const auto& r : hub_files_requests())
      if (auto range = r.header("Range"); range && *range != "bytes=0-0") out.insert(*range);
    return out;
  }
  // files() is not const, so the cast is what lets const helpers read the request log.
  std::vector<testing::HttpRequest> hub_files_requests() const { return const_cast<FakeHub&>(hub).files().requests(); }

  testing::TempDir tmp;
  FakeHub hub;
  ipc::RecordingEventSink events;
  // Passed to each hub_download call; setting it to true cancels the running download.
  std::atomic<bool> abort{false};
};

TEST_F(HubClientTest, LargeFileLandsInTheSharedLayoutThroughTheFileHost) {
  const std::string content = testing::random_bytes(3500);
  hub.add("org/name", "main", "model.gguf", {kCommitA, content, true, std::nullopt});
  auto s = settings();
  s.token = "tok";
  HubProgress progress(&events, "m");
  auto path = hub_download(s, "m", "org/name", "main", "model.gguf", std::nullopt, progress, abort);
  ASSERT_TRUE(path) << path.error();
  const std::string etag = testing::sha256_hex(content);
  EXPECT_EQ(*path, repo() / "snapshots" / kCommitA / "model.gguf");
  // The link is relative: from snapshots/<commit>/ two steps up lead to the repository folder,
  // where blobs/ lies. It therefore stays valid when the whole cache is moved.
  EXPECT_EQ(fs::read_symlink(*path), fs::path("../../blobs/" + etag));
  EXPECT_EQ(read_all(repo() / "blobs" / etag), content);
  EXPECT_EQ(read_all(repo() / "refs" / "main"), kCommitA);
  // The lock file outlives the download, while the temporary file is gone once the blob is
  // complete.
  EXPECT_TRUE(fs::exists(repo() / "blobs" / (etag + ".lock")));
  EXPECT_FALSE(fs::exists(repo() / "blobs" / (etag + ".sync.part")));

  // The last chunk asks for exactly the remaining bytes; chunks go to the redirected address.
  EXPECT_EQ(ranges_on_file_host(),
            (std::set<std::string>{"bytes=0-999", "bytes=1000-1999", "bytes=2000-2999", "bytes=3000-3499"}));
  for (const auto& r : hub.files().requests()) {
    EXPECT_FALSE(r.header("Authorization")) << "the token never leaves the endpoint's origin";
    EXPECT_NE(r.target.find("signature=s3cr3t"), std::string::npos);
  }
  auto resolves = hub.hub().requests();
  // One resolve request serves all four chunks, so the redirected address is reused and not asked
  // for again per chunk.
  ASSERT_EQ(resolves.size(), 1u);
  EXPECT_EQ(resolves[0].header("Range"), "bytes=0-0");
  EXPECT_EQ(resolves[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(resolves[0].target, "/org/name/resolve/main/model.gguf");

  auto seen = events.events();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().name, "model-download-progress");
  // The first event comes before any byte is counted, yet it already knows the total.
  EXPECT_EQ(seen.front().payload["downloaded"], 0);
  EXPECT_EQ(seen.front().payload["total"], 3500);
  EXPECT_EQ(seen.back().payload["downloaded"], 3500);
  EXPECT_EQ(seen.back().payload["percentage"], 100.0);
}

TEST_F(HubClientTest, SmallFileInAFolderAtASlashedRevision) {
  const std::string content = "small config";
  // With lfs false the hub answers with the content itself, without a redirect.
  hub.add("org/name", "refs/pr/1", "sub/dir/config.json", {kCommitB, content, false, std::nullopt});
  HubProgress progress(&events, "m");
  auto path = hub_download(settings(1), "m", "org/name", "refs/pr/1", "sub/dir/config.json", std::nullopt, progress,
                           abort);
  ASSERT_TRUE(path) << path.error();
  // The etag of such a file has 40 characters, too short for a SHA-256 digest. It is derived from
  // the content, so a HubFile with the same content gives the name the blob must have.
  const std::string etag = hub.etag_of({kCommitB, content, false, std::nullopt});
  // Each folder in the file name adds a step: from snapshots/<commit>/sub/dir four steps up reach
  // the repository folder.
  EXPECT_EQ(fs::read_symlink(*path), fs::path("../../../../blobs/" + etag));
  EXPECT_EQ(read_all(*path), content);
  // The slashes of the revision become folders under refs/, although the request encodes them as
  // %2F.
  EXPECT_EQ(read_all(repo() / "refs" / "refs" / "pr" / "1"), kCommitB);
  EXPECT_EQ(hub.hub().requests()[0].target, "/org/name/resolve/refs%2Fpr%2F1/sub/dir/config.json");
}

TEST_F(HubClientTest, ResumesFromTheCommittedCountAndRestartsAForeignTemporaryFile) {
  const std::string content = testing::random_bytes(3500, 11);
  const std::string etag = testing::sha256_hex(content);
  hub.add("org/name", "main", "model.gguf", {kCommitA, content, true, std::nullopt});
  const fs::path temp = repo() / "blobs" / (etag + ".sync.part");
  // Committed up to 2000: only the rest is fetched, and the digest proves the kept bytes.
  write_all(temp, content.substr(0, 2000) + std::string(1500, '\0') + trailer(2000));
  HubProgress progress(&events, "m");
  ASSERT_TRUE(hub_download(settings(), "m", "org/name", "main", "model.gguf", std::nullopt, progress, abort));
  EXPECT_EQ(ranges_on_file_host(), (std::set<std::string>{"bytes=2000-2999", "bytes=3000-3499"}));

  // A temporary file of another length (the file changed on the hub) starts from 0.
  fs::remove_all(repo());
  // This one has 2008 bytes where 3508 are expected, so its count of 2000 must not be believed,
  // even though the bytes before it are right.
  write_all(temp, content.substr(0, 2000) + trailer(2000));
  FakeHub& h = hub;
  // The request log also holds the first download, so only entries from this index on belong to
  // the second.
  std::size_t before = h.files().request_count();
  HubProgress again(&events, "m");
  ASSERT_TRUE(hub_download(settings(), "m", "org/name", "main", "model.gguf", std::nullopt, again, abort));
  auto requests = h.files().requests();
  std::set<std::string> later;
  for (std::size_t i = before; i < requests.size(); ++i) later.insert(requests[i].header("Range").value_or(""));
  EXPECT_TRUE(later.contains("bytes=0-999"));
  EXPECT_EQ(read_all(repo() / "blobs" / etag), content);
}

TEST_F(HubClientTest, ContentThatDoesNotMatchItsDigestIsDeleted) {
  const std::string content = testing::random_bytes(2500, 3);
  std::string wrong = content;
  // One byte changes and the length stays 2500, so only the digest can reveal it. The hub still
  // derives the etag from the unchanged content.
  wrong[1234] ^= 0x55;
  hub.add("org/name", "main", "model.gguf", {kCommitA, content, true, wrong});
  HubProgress progress(&events, "m");
  auto path = hub_download(settings(), "m", "org/name", "main", "model.gguf", std::nullopt, progress, abort);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "Download verification failed for model m: file is corrupt. Please retry.");
  const std::string etag = testing::sha256_hex(content);
  // Neither the blob nor the temporary file may stay, or a retry would build on corrupt bytes. The
  // missing snapshots folder shows that nothing is linked before the check has passed.
  EXPECT_FALSE(fs::exists(repo() / "blobs" / etag));
  EXPECT_FALSE(fs::exists(repo() / "blobs" / (etag + ".sync.part")));
  EXPECT_FALSE(fs::exists(repo() / "snapshots"));

  // A catalog digest is checked too, also for a small file whose etag is no digest.
  hub.add("org/name", "main", "config.json", {kCommitA, "text", false, std::nullopt});
  HubProgress other(&events, "m");
  // The digest of 64 letters is well formed but does not belong to "text", so the download fails.
  // The next call differs only in giving the matching digest, and succeeds.
  EXPECT_FALSE(hub_download(settings(), "m", "org/name", "main", "config.json", std::string(64, 'a'), other, abort));
  EXPECT_TRUE(hub_download(settings(), "m", "org/name", "main", "config.json", testing::sha256_hex("text"), other, abort));
}

// Each case spoils one header of an otherwise valid redirect, so the exact error text shows which
// check refused it.
TEST_F(HubClientTest, HostileAnswersNeverBecomePaths) {
  struct Case {
    const char* name;
    std::function<void(testing::HttpReply&)> tamper;
    std::string error;
  };
  // Replaces the value of a header that is already there; a name that is absent changes nothing.
  auto set = [](std::string name, std::string value) {
    return [name, value](testing::HttpReply& r) {
      for (auto& [n, v] : r.headers)
        if (n == name) v = value;
    };
  };
  auto drop = [](std::string name) {
    return [name](testing::HttpReply& r) { std::erase_if(r.headers, [&](auto& h) { return h.first == name; }); };
  };
  const Case cases[] = {
      {"etag climbing out", set("x-linked-etag", "\"../../../../evil\""), "the hub named an etag that cannot name a cache file"},
      {"etag with a slash", set("x-linked-etag", "ab/cd"), "the hub named an etag that cannot name a cache file"},
      {"short commit", set("x-repo-commit", "abc"), "the hub named a commit that is not a commit hash"},
      {"commit as a path", set("x-repo-commit", "../../../../../../../../../../../../x"), "the hub named a commit that is not a commit hash"},
      {"no commit", drop("x-repo-commit"), "the hub's answer has no x-repo-commit header"},
      {"redirect without Location", drop("Location"), "the hub answered HTTP 302 without a Location header"},
  };
  hub.add("org/name", "main", "model.gguf", {kCommitA, "content", true, std::nullopt});
  for (const auto& c : cases) {
    hub.tamper = c.tamper;
    HubProgress progress(&events, "m");
    auto path = hub_download(settings(), "m", "org/name", "main", "model.gguf", std::nullopt, progress, abort);
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error(), c.error) << c.name;
  }
  // From here the hub answers unchanged, and the bad paths come from the caller's own arguments:
  // revision, file and, last, repository.
  hub.tamper = nullptr;
  for (auto [revision, file] : {std::pair{"../x", "model.gguf"}, std::pair{"main", "../../model.gguf"},
                                std::pair{"main", "/etc/passwd"}}) {
    HubProgress progress(&events, "m");
    EXPECT_FALSE(hub_download(settings(), "m", "org/name", revision, file, std::nullopt, progress, abort));
  }
  HubProgress progress(&events, "m");
  EXPECT_FALSE(hub_download(settings(), "m", "../../org", "main", "model.gguf", std::nullopt, progress, abort));
  // Nothing was written anywhere but inside the cache root.
  for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_EQ(e.path().filename(), "hf");
  EXPECT_FALSE(fs::exists(repo())) << "every answer was refused before anything was created";
}

// The seeded values differ from what the hub offers: "kept" against "fresh", and commit B against
// commit A. Reading them back therefore tells a kept entry from a replaced one, and a rewritten
// ref from an old one.
TEST_F(HubClientTest, AnExistingSnapshotEntryIsKeptAndTheRefRewritten) {
  hub.add("org/name", "main", "model.gguf", {kCommitA, "fresh", false, std::nullopt});
  write_all(repo() / "snapshots" / kCommitA / "model.gguf", "kept");
  write_all(repo() / "refs" / "main", kCommitB);
  HubProgress progress(&events, "m");
  auto path = hub_download(settings(), "m", "org/name", "main", "model.gguf", std::nullopt, progress, abort);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_all(*path), "kept");
  EXPECT_EQ(read_all(repo() / "refs" / "main"), kCommitA);
}

// The committed count covers an unbroken run of bytes from the start. With the first chunk held
// back, finished later chunks may be on disk but must not raise the count, or a resume would skip
// the gap.
TEST_F(HubClientTest, ALaterChunkDoesNotCommitBeforeAnEarlierOne) {
  const std::string content = testing::random_bytes(3000, 5);
  const std::string etag = testing::sha256_hex(content);
  hub.add("org/name", "main", "model.gguf", {kCommitA, content, true, std::nullopt});
  hub.stall_ranges = 1;
  // Naming the range makes the first chunk stall whichever stream asks for it.
  hub.stall_only = "bytes=0-999";
  HubProgress progress(&events, "m");
  Result<fs::path> path;
  std::thread run([&] { path = hub_download(settings(2), "m", "org/name", "main", "model.gguf", std::nullopt, progress, abort); });
  // The second stream finishes the chunks after the stalled one.
  for (int i = 0; i < 200 && hub.files().request_count() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A request that has arrived does not yet mean that its chunk has been written, hence the extra
  // wait. The polling and this pause add up to about 2.2 s at most, within the hub's default stall
  // of 3 s, so the abort lands while the first chunk is still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  abort = true;
  run.join();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "cancelled");
  std::string temp = read_all(repo() / "blobs" / (etag + ".sync.part"));
  ASSERT_EQ(temp.size(), content.size() + 8);
  // The count is still 0 although bytes 1000 to 2999 are in place, so the next download would
  // start from the beginning.
  EXPECT_EQ(temp.substr(content.size()), trailer(0));
  EXPECT_EQ(temp.substr(1000, 2000), content.substr(1000, 2000));
}

TEST(HubSettingsTest, EndpointAndTokenFromTheEnvironment) {
  testing::TempDir tmp;
  const fs::path root = tmp.path() / "F" / "hub";
  {
    testing::EnvVar endpoint("HF_ENDPOINT", "http://127.0.0.1:9/");
    // The token file lies beside the hub folder, in the parent of the cache root. The blanks and
    // the newline around the token must go, as must the slash that ends the endpoint.
    write_all(tmp.path() / "F" / "token", "  hf_secret\n");
    auto s = hub_settings(root, 4);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->endpoint, "http://127.0.0.1:9");
    EXPECT_EQ(s->token, "hf_secret");
    EXPECT_EQ(s->streams, 4u);
    // A file holding only white space counts as no token, not as an empty one.
    write_all(tmp.path() / "F" / "token", " \n");
    EXPECT_EQ(hub_settings(root, 1)->token, std::nullopt);
  }
  ::unsetenv("HF_ENDPOINT");
  EXPECT_EQ(hub_settings(root, 1)->endpoint, "https://huggingface.co");
  // Without a cache root there is nowhere to download to, so no settings are returned.
  EXPECT_FALSE(hub_settings(std::nullopt, 1));
  // Only the slashes of the revision are encoded; those in the repository and file names stay.
  EXPECT_EQ(hub_file_url("https://h", "a/b", "refs/pr/2", "x/y.gguf"), "https://h/a/b/resolve/refs%2Fpr%2F2/x/y.gguf");
}

}  // namespace
}  // namespace src_managers_model_downloads_hub_client_test
}  // namespace vorsaline::models
