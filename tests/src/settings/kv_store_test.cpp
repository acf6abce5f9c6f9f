/*
 * Tests KvStore, a JSON file of named values where a set is visible at once and written after a
 * delay, against real files in a temporary folder. It covers the delayed save, the flush when a
 * store or its process ends, sharing by path, and files that are damaged, unreadable or read-only.
 * The fixture collects log messages and finds files that were moved aside, so a test can check
 * both what is left on disk and what was reported.
 */
#include "src/settings/kv_store.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vorsaline {
namespace src_settings_kv_store_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class KvStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stores have saver threads beside the test thread, so lines_ is touched only under mutex_.
    sink_ = log::make_callback_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(r.message);
    });
    log::add_sink(sink_);
  }
  void TearDown() override { log::remove_sink(sink_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    // The iterator throws if the folder is missing, so call this only once the data folder exists.
    for (const auto& e : fs::directory_iterator(path_.parent_path()))
      if (e.path().filename().string().starts_with("store.json.corrupt-")) out.push_back(e.path());
    return out;
  }

  // Must stay above path_, which is built from it: members are initialised in the order they are
  // declared.
  testing::TempDir dir_;
  fs::path path_ = dir_ / "data" / "store.json";
  std::shared_ptr<log::Sink> sink_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(KvStoreTest, SetsAreSeenAtOnceAndSavedShortlyAfter) {
  KvStore store(path_, 20ms);
  EXPECT_EQ(store.get("settings"), std::nullopt);
  store.set("settings", Json{{"a", 1}});
  EXPECT_EQ(store.get("settings"), (Json{{"a", 1}}));
  // Polls for up to 2 seconds (200 times 10 ms), so a slow machine has time and a quick one moves
  // on. Parsing as soon as the path exists works because a save puts a complete file in place.
  for (int i = 0; i < 200 && !fs::exists(path_); ++i) std::this_thread::sleep_for(10ms);
  auto doc = read_json_file(path_);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*doc, (Json{{"settings", {{"a", 1}}}}));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(KvStoreTest, ChangesBeforeTheDebounceEndsAreFlushedAtExit) {
  {
    // Ten seconds is far longer than this block lasts, so the file read below has to come from the
    // flush in the destructor.
    KvStore store(path_, 10s);
    store.set("k", "v");
  }
  EXPECT_EQ(*read_json_file(path_), (Json{{"k", "v"}}));
  KvStore again(path_);
  EXPECT_EQ(again.get("k"), Json("v"));
}

TEST_F(KvStoreTest, OpenGivesOneStorePerPath) {
  auto a = KvStore::open(dir_ / "shared.json");
  // Names the same file by a detour through a folder the test never makes, so the two paths match
  // only once they are normalised.
  auto b = KvStore::open(dir_ / "x" / ".." / "shared.json");
  EXPECT_EQ(a.get(), b.get());
  a->set("k", 1);
  EXPECT_EQ(b->get("k"), Json(1));
  // Writes the pending set now, since the read below doesn't wait for the debounce.
  KvStore::flush_all();
  EXPECT_EQ(*read_json_file(dir_ / "shared.json"), (Json{{"k", 1}}));
}

// A fresh program, not a fork of this process: a fork inherits the stores of earlier tests without
// their saver threads, and a lock one of them held at that moment is never released in the child.
TEST_F(KvStoreTest, AProcessThatEndsRightAfterASetStillSavesIt) {
  const std::string program = (testing::build_dir() / "bin" / "vorsaline-kv-store-child").string();
  const std::string arg = path_.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status, so this has to hold before the status is
  // compared.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto doc = read_json_file(path_);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*doc, (Json{{"settings", {{"late", true}}}}));
}

TEST_F(KvStoreTest, WithoutADataFolderAStoreLivesInMemory) {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    unsetenv(name);
  }
  auto cwd = fs::current_path();
  // Moving into the temporary folder means a stray write to the relative name would land where the
  // exists check below looks.
  fs::current_path(dir_.path());
  auto store = KvStore::open("memory-only.json");
  store->set("k", 1);
  EXPECT_EQ(store->get("k"), Json(1));
  EXPECT_FALSE(store->flush());
  // Even without files behind them, stores are told apart by name and the same name gives the same
  // store.
  EXPECT_NE(KvStore::open("another.json"), store);
  EXPECT_EQ(KvStore::open("memory-only.json"), store);
  fs::current_path(cwd);
  // No else branch is needed: both variables are already unset, so one that was absent before
  // stays absent.
  for (const auto& [name, value] : saved)
    if (value) setenv(name.c_str(), value->c_str(), 1);
  EXPECT_FALSE(fs::exists(dir_ / "memory-only.json"));
  bool logged = false;
  for (const auto& l : lines()) logged = logged || l.starts_with("Store memory-only.json is kept in memory only: ");
  EXPECT_TRUE(logged);
}

TEST_F(KvStoreTest, DamagedFilesAreSetAsideNotOverwritten) {
  const std::string damaged[] = {R"({"settings": {"audio_feedback": tr)", "[1, 2]", "\"text\"", ""};
  for (const auto& content : damaged) {
    // Starts each round from an empty folder, so the one file set aside belongs to this content.
    fs::remove_all(dir_.path());
    fs::create_directories(path_.parent_path());
    ASSERT_TRUE(write_file_atomic(path_, content));
    {
      KvStore store(path_);
      EXPECT_EQ(store.get("settings"), std::nullopt);
      // This set is saved as the block ends, so the path then holds a fresh document while the old
      // bytes sit in the file set aside.
      store.set("settings", Json::object());
    }
    auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u) << content;
    EXPECT_EQ(*read_file(aside[0]), content);
    EXPECT_EQ(*read_json_file(path_), (Json{{"settings", Json::object()}}));
  }
  bool logged = false;
  for (const auto& l : lines()) logged = logged || l.find("it was moved to") != std::string::npos;
  EXPECT_TRUE(logged);
}

// A file that cannot be read may be whole: it is never moved or overwritten, and the store works
// in memory. A read-only store (the headless run) leaves even a damaged file where it is.
TEST_F(KvStoreTest, FilesThatCannotBeReadOrMayNotBeChangedStayAsTheyAre) {
  struct Case {
    std::string name;
    std::function<void()> make;
    KvStore::Access access;
    std::string logged;
  };
  std::vector<Case> cases = {
      {"folder", [&] { fs::create_directories(path_ / "inside"); }, KvStore::Access::read_write,
       "this run uses the defaults and leaves the file as it is"},
      {"damaged, read-only", [&] { ASSERT_TRUE(write_file_atomic(path_, R"({"settings": )")); },
       KvStore::Access::read_only, "); this run uses the defaults"},
  };
  // Root can open a file whose mode is 0, so the read would succeed there and the case would prove
  // nothing.
  if (::geteuid() != 0)
    cases.push_back({"no permission",
                     [&] {
                       ASSERT_TRUE(write_file_atomic(path_, R"({"settings": {"theme": "dark"}})"));
                       ::chmod(path_.c_str(), 0);
                     },
                     KvStore::Access::read_write, "Permission denied"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(path_.parent_path());
    c.make();
    // Type and permissions are compared, not content, because a folder or a file with mode 0 can't
    // be read back.
    const auto before = fs::status(path_);
    {
      // With a 1 ms debounce a background save would come due almost at once, and the destructor
      // runs before the checks after the block, so either would show up there.
      KvStore store(path_, 1ms, c.access);
      EXPECT_EQ(store.get("settings"), std::nullopt);
      store.set("settings", Json{{"theme", "light"}});
      EXPECT_EQ(store.get("settings"), (Json{{"theme", "light"}}));
      EXPECT_FALSE(store.flush());
      EXPECT_FALSE(store.keep_aside("copy"));
    }
    EXPECT_TRUE(set_aside().empty());
    EXPECT_EQ(fs::status(path_).type(), before.type());
    EXPECT_EQ(fs::status(path_).permissions(), before.permissions());
    bool logged = false;
    for (const auto& l : lines()) logged = logged || l.find(c.logged) != std::string::npos;
    EXPECT_TRUE(logged);
  }
}

// A writer killed at any moment of a save leaves the old or the new file, never a torn one.
TEST_F(KvStoreTest, AWriterKilledMidSaveLeavesACompleteFile) {
  {
    // Without a first complete file, a kill before the child's first save would leave nothing to
    // read, and the check for settings would fail.
    KvStore seed(path_);
    seed.set("settings", Json{{"round", -1}});
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KvStore store(path_, 1ms);
      // 256 KiB of padding makes each save take longer, so the kill is likelier to land inside
      // one.
      std::string padding(256 * 1024, 'x');
      // The loop has no exit, so the child can't return into the test framework and run the
      // parent's checks; only the kill ends it.
      for (int round = 0;; ++round) {
        store.set("settings", Json{{"round", round}, {"padding", padding}});
        store.flush();
      }
    }
    // The kill comes after 20, 35, 50, 65 and 80 ms, so the attempts stop the writer at different
    // points.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * attempt));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    KvStore after(path_);
    auto settings = after.get("settings");
    ASSERT_TRUE(settings) << "attempt " << attempt;
    // Which round survived is left open, and it may even be the -1 of the seed; what counts is
    // that the value is whole.
    EXPECT_TRUE((*settings)["round"].is_number_integer());
    EXPECT_TRUE(set_aside().empty());
  }
}

}  // namespace
}  // namespace src_settings_kv_store_test
}  // namespace vorsaline
