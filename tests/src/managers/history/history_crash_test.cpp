// A writer killed with SIGKILL at any point leaves the database as its last commit left it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/commands/history.h"
#include "tests/src/managers/history/history_fixture.h"

namespace vorsaline::testing {
namespace src_managers_history_crash_test {
namespace {

// A one-way channel from the forked child to the parent. Both processes inherit both ends, so each
// closes the one it does not use; -1 marks a closed end and keeps the destructor from closing it
// twice.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  void send(std::uint32_t value) {
    // _exit ends the child without running the test framework's clean-up, which belongs to the
    // parent.
    if (::write(fds_[1], &value, sizeof value) != sizeof value) ::_exit(3);
  }
  // The next value from the child, or none once it has gone.
  std::optional<std::uint32_t> receive() {
    std::uint32_t value = 0;
    // read() gives 0 only once no write end is open any more, so the parent must have closed its
    // own.
    if (::read(fds_[0], &value, sizeof value) != sizeof value) return std::nullopt;
    return value;
  }

 private:
  int fds_[2] = {-1, -1};
};

void kill_and_reap(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that ended through _exit, after a failed database call for example, fails here rather
  // than passing as killed.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

void expect_consistent(const HistoryManager& m) {
  auto db = m.get_connection();
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(db->query_text("PRAGMA integrity_check").value(), "ok");
  // Every row reads back whole.
  auto page = commands::get_history_entries(m, std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error();
}

std::int64_t row_count(const HistoryManager& m) {
  return m.get_connection().value().query_int64("SELECT COUNT(*) FROM transcription_history").value();
}

using HistoryCrash = HistoryTest;

TEST_F(HistoryCrash, WriterKilledInsideItsTransactionLeavesOnlyCommittedRows) {
  auto m = make();
  for (int i = 0; i < 10; ++i) save_at(m, kNow + i);
  auto before = commands::get_history_entries(m, std::nullopt, std::nullopt).value();

  Pipe pipe;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pipe.close_read();
    // Opened after the fork, because SQLite connections must not be carried across one.
    auto db = m.get_connection();
    if (!db) ::_exit(2);
    // A tiny page cache makes SQLite write pages of the open transaction to disk before commit.
    if (!db->exec("PRAGMA cache_size = 4") || !db->exec("BEGIN IMMEDIATE")) ::_exit(2);
    // This touches the ten committed rows too, so the comparison after the kill would show any
    // part of it that got through.
    if (!db->exec("UPDATE transcription_history SET transcription_text = 'half-written', saved = 1")) ::_exit(2);
    auto insert = db->prepare(
        "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES (?1, 1, 't', ?2)");
    if (!insert) ::_exit(2);
    std::string filler(2000, 'w');
    for (int i = 0; i < 3000; ++i) {
      if (!insert->reset() || !insert->bind(1, std::string_view(fmt::format("x{}.wav", i))) ||
          !insert->bind(2, std::string_view(filler)) || !insert->run())
        ::_exit(2);
    }
    pipe.send(1);
    for (;;) ::pause();
  }
  pipe.close_write();
  ASSERT_EQ(pipe.receive(), 1u);
  // The 3000 rows of 2000 bytes come to about 6 MB, so more than 1 MiB should be in the log before
  // the kill; without that the test would prove nothing about unfinished writes.
  ASSERT_GT(std::filesystem::file_size(m.db_path().string() + "-wal"), 1u << 20) << "nothing reached the disk";
  kill_and_reap(child);

  expect_consistent(m);
  auto after = commands::get_history_entries(m, std::nullopt, std::nullopt).value();
  EXPECT_EQ(after.entries, before.entries);
  // The program starts again on the same file and keeps working.
  auto again = HistoryManager::create(app_dir(), events, settings, clock);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->save_entry("next.wav", "t", false, std::nullopt, std::nullopt, false, std::nullopt));
  EXPECT_EQ(row_count(*again), 11);
}

TEST_F(HistoryCrash, SavesKilledAtAnyMomentNeverLeaveAHalfRow) {
  auto m = make();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::int64_t start = row_count(m);
    Pipe pipe;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      pipe.close_read();
      // A number is sent only after its save has returned, so a row that was reported has to be in
      // the table.
      for (std::uint32_t n = 1;; ++n) {
        auto e = m.save_entry(fmt::format("take-{}-{}.wav", round, n), std::string(500, 'a'), true, "processed",
                              "prompt", false, TargetApp{"App", "app.id"});
        if (!e) ::_exit(2);
        pipe.send(n);
      }
    }
    pipe.close_write();
    std::uint32_t reported = 0;
    // The rounds wait for 20, 27, 34 and 41 saves, and then 0 to 2100 microseconds more, so the
    // kill lands at different points of a save.
    const std::uint32_t kill_after = 20 + static_cast<std::uint32_t>(round) * 7;
    while (reported < kill_after) {
      auto n = pipe.receive();
      ASSERT_TRUE(n) << "the writer ended early";
      reported = *n;
    }
    ::usleep(static_cast<useconds_t>(round * 700));
    kill_and_reap(child);
    while (auto n = pipe.receive()) reported = *n;

    expect_consistent(m);
    std::int64_t added = row_count(m) - start;
    // The kill can fall between the commit and the report: with 25 reported, 25 or 26 rows are
    // right, while 24 means a lost row and 27 one too many.
    EXPECT_GE(added, reported);
    EXPECT_LE(added, static_cast<std::int64_t>(reported) + 1);
  }
}

}  // namespace
}  // namespace src_managers_history_crash_test
}  // namespace vorsaline::testing
