/*
 * Checks what the history store returns, writes and announces when takes are saved, listed,
 * marked, deleted or cleaned up. Each test makes its own manager, drives it directly or through
 * the command functions, and then looks at the returned values, the table, the recordings folder,
 * the events or the log. A save takes its time and title from the clock and its duration from the
 * recording's header, so a test that checks these sets the clock or writes the file first. Rows
 * added by plain SQL go round the save, which gives large page sets and damaged values.
 */
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/file_util.h"
#include "src/commands/history.h"
#include "src/sqlite_db.h"
#include "tests/src/managers/history/history_fixture.h"

namespace vorsaline::testing {
namespace src_managers_history_entries_test {
namespace {

namespace fs = std::filesystem;
using log::Level;

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  // TZ belongs to the whole process, so a test that changes it has to put it back. tzset() makes
  // the C library's time functions take up the change.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // None when TZ was not set at all, in which case the destructor removes it again instead of
  // leaving it empty.
  std::optional<std::string> old_;
};

// Adds rows straight to the table, in one transaction; returns their ids.
std::vector<std::int64_t> add_rows(const HistoryManager& m, int count) {
  // Rows made here have no recording and cause no event or clean-up, because save_entry() is not
  // involved.
  auto db = m.get_connection().value();
  EXPECT_TRUE(db.exec("BEGIN"));
  auto stmt = db.prepare(
                    "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES "
                    "(?1, ?2, 'title', 'words')")
                  .value();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < count; ++i) {
    // SQLite takes new bindings only after a statement that has run is reset.
    EXPECT_TRUE(stmt.reset());
    EXPECT_TRUE(stmt.bind(1, std::string_view(fmt::format("vorsaline-{}.wav", i))));
    EXPECT_TRUE(stmt.bind(2, std::int64_t{1'700'000'000} + i));
    EXPECT_TRUE(stmt.run());
    ids.push_back(db.last_insert_rowid());
  }
  EXPECT_TRUE(db.exec("COMMIT"));
  return ids;
}

template <typename T>
Status status_of(const Result<T>& r) {
  // Drops the value, so that results of different types fit into one list.
  if (!r) return fail(r.error());
  return {};
}

std::vector<std::int64_t> ids_of(const PaginatedHistory& page) {
  std::vector<std::int64_t> ids;
  for (const auto& e : page.entries) ids.push_back(e.id);
  return ids;
}

using HistoryEntries = HistoryTest;

TEST_F(HistoryEntries, SavedTakeIsStoredReadBackAndAnnouncedWithEveryField) {
  auto m = make();
  // The file must be there before the save, which takes the duration from it: 24000 samples at
  // 16000 a second are 1500 ms.
  write_wav(m.recordings_dir() / "vorsaline-1.wav", 24000);
  auto saved = m.save_entry("vorsaline-1.wav", "raw words", true, "Polished words.", "Fix grammar", false,
                            TargetApp{"Text Editor", "org.gnome.TextEditor"});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_GT(saved->id, 0);
  EXPECT_EQ(saved->timestamp, kNow);
  EXPECT_FALSE(saved->saved);
  EXPECT_EQ(saved->duration_ms, 1500u);
  EXPECT_EQ(saved->target_app_name, "Text Editor");
  EXPECT_EQ(saved->target_app_bundle_id, "org.gnome.TextEditor");

  auto read = m.get_entry_by_id(saved->id);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, *saved);

  ASSERT_EQ(events.payloads.size(), 1u);
  // Compared as text, so the order of the keys and the exact form of each value count as well.
  EXPECT_EQ(events.payloads[0].dump(),
            fmt::format(R"({{"action":"added","entry":{{"id":{},"file_name":"vorsaline-1.wav","timestamp":{},)"
                        R"("saved":false,"title":"{}","transcription_text":"raw words",)"
                        R"("post_processed_text":"Polished words.","post_process_prompt":"Fix grammar",)"
                        R"("post_process_requested":true,"cancelled":false,"duration_ms":1500,)"
                        R"("target_app_name":"Text Editor","target_app_bundle_id":"org.gnome.TextEditor"}}}})",
                        saved->id, kNow, saved->title));
}

TEST_F(HistoryEntries, AbsentValuesAreNullAndNoFieldIsLeftOut) {
  auto m = make();
  LogRecorder logs;
  // No recording exists under this name, so the duration is null together with the four optional
  // texts.
  auto saved = m.save_entry("vorsaline-2-cancelled.wav", "", false, std::nullopt, std::nullopt, true, std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(logs.has(Level::debug, fmt::format("Saved history entry with id {} (cancelled take, kept)", saved->id)));
  EXPECT_EQ(saved->title.find("(cancelled"), std::string::npos);
  auto json = to_json(*saved);
  std::vector<std::string> keys;
  for (auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "file_name", "timestamp", "saved", "title", "transcription_text",
                                            "post_processed_text", "post_process_prompt", "post_process_requested",
                                            "cancelled", "duration_ms", "target_app_name", "target_app_bundle_id"}));
  for (auto key : {"post_processed_text", "post_process_prompt", "duration_ms", "target_app_name",
                   "target_app_bundle_id"})
    EXPECT_TRUE(json[key].is_null()) << key;
  EXPECT_TRUE(json["cancelled"].get<bool>());
}

TEST_F(HistoryEntries, TitleUsesEnglishMonthsAndATwelveHourClockInTheLocalZone) {
  struct Case {
    const char* tz;
    std::int64_t when;
    std::string title;
  };
  // 1772723220 is 15:07 UTC on March 5. POSIX zone strings count west as positive, so JST-9 is
  // nine hours ahead and gives 00:07 on March 6. The clock has no hour 0: 00:30 becomes 12:30AM
  // and 12:30 becomes 12:30PM. Day and hour are padded to two places with a space, and a time too
  // large for a calendar date falls back to the bare number.
  const std::vector<Case> cases = {
      {"UTC0", 1772723220, "March  5, 2026 -  3:07PM"},
      {"UTC0", 1772670600, "March  5, 2026 - 12:30AM"},
      {"UTC0", 1772713800, "March  5, 2026 - 12:30PM"},
      {"UTC0", 1798189500, "December 25, 2026 -  9:05AM"},
      {"JST-9", 1772723220, "March  6, 2026 - 12:07AM"},
      {"UTC0", std::numeric_limits<std::int64_t>::max(), fmt::format("Recording {}", std::numeric_limits<std::int64_t>::max())},
  };
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(history_title(c.when), c.title) << c.tz << " " << c.when;
  }
  ScopedTimeZone tz("UTC0");
  auto m = make();
  // The title of a saved entry follows the manager's clock and not the system time.
  clock.set_wall(Clock::Wall{} + std::chrono::seconds(1772723220));
  auto saved = m.save_entry("a.wav", "t", false, std::nullopt, std::nullopt, false, std::nullopt);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->title, "March  5, 2026 -  3:07PM");
}

TEST_F(HistoryEntries, DurationComesFromTheRecordingHeaderOrStaysAbsent) {
  auto m = make();
  const auto& rec = m.recordings_dir();
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make_file;
    std::optional<std::uint64_t> duration;
  };
  // Worked from the header: 8000 stereo frames at 16000 are 500 ms, 15999 samples give 999.9 and
  // are cut to 999, and 33075 at 22050 give 1500. An empty recording has a duration of 0, while a
  // missing or unreadable one has none.
  const std::vector<Case> cases = {
      {"one second mono", [](const fs::path& p) { write_wav(p, 16000); }, 1000},
      {"stereo counts frames", [](const fs::path& p) { write_wav(p, 8000, 16000, 2); }, 500},
      {"remainder dropped", [](const fs::path& p) { write_wav(p, 15999); }, 999},
      {"other rate", [](const fs::path& p) { write_wav(p, 33075, 22050); }, 1500},
      {"empty data", [](const fs::path& p) { write_wav(p, 0); }, 0},
      {"missing file", [](const fs::path&) {}, std::nullopt},
      {"not audio", [](const fs::path& p) { std::ofstream(p) << "this is not a recording"; }, std::nullopt},
      {"cut header", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string("RIFF\x24\0\0\0WAVEfmt ", 16); }, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = fmt::format("take-{}.wav", n++);
    c.make_file(rec / name);
    HistoryEntry e;
    e.file_name = name;
    EXPECT_EQ(wav_duration_ms(rec, e).duration_ms, c.duration);
  }
  // A name that leaves the folder is never opened, even when the file exists.
  write_wav(dir / "outside.wav", 16000);
  HistoryEntry e;
  // The file named here is a good one-second recording, so following the name would give 1000.
  e.file_name = "../../outside.wav";
  EXPECT_EQ(wav_duration_ms(rec, e).duration_ms, std::nullopt);
}

TEST_F(HistoryEntries, PagesComeNewestFirstWithALimitCappedAtAHundred) {
  struct Case {
    std::string name;
    int rows;
    std::optional<std::int64_t> cursor;
    std::optional<std::uint64_t> limit;
    std::size_t expected_count;
    std::optional<std::int64_t> first_id;
    bool has_more;
  };
  // Ids run from 1, so 150 rows capped at 100 give 150 down to 51 with more to come. The cursor
  // itself is left out: 10 rows with cursor 8 and limit 3 give 7, 6, 5. A limit of 0 returns no
  // entries but still reports that there are more.
  const std::vector<Case> cases = {
      {"empty, no limit", 0, std::nullopt, std::nullopt, 0, std::nullopt, false},
      {"empty, with limit", 0, std::nullopt, 10, 0, std::nullopt, false},
      {"limit 250 is 100", 150, std::nullopt, 250, 100, 150, true},
      {"limit 0 with rows", 3, std::nullopt, 0, 0, std::nullopt, true},
      {"exactly the limit", 5, std::nullopt, 5, 5, 5, false},
      {"one more than the limit", 6, std::nullopt, 5, 5, 6, true},
      {"cursor equal to the smallest id", 4, 1, 10, 0, std::nullopt, false},
      {"cursor without limit is not applied", 4, 2, std::nullopt, 4, 4, false},
      {"cursor and limit", 10, 8, 3, 3, 7, true},
      {"last older page", 10, 3, 3, 2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case starts the ids at 1 again, which the expected ids rely on.
    fs::remove_all(app_dir());
    auto m = make();
    add_rows(m, c.rows);
    auto page = commands::get_history_entries(m, c.cursor, c.limit);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->entries.size(), c.expected_count);
    if (c.first_id) {
      EXPECT_EQ(page->entries.front().id, *c.first_id);
    }
    auto ids = ids_of(*page);
    // Read backwards the ids must rise, which means newest first.
    EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
    EXPECT_EQ(page->has_more, c.has_more);
  }
}

TEST_F(HistoryEntries, WalkingPagesByCursorVisitsEveryEntryOnce) {
  auto m = make();
  auto all = add_rows(m, 23);
  std::vector<std::int64_t> seen;
  std::optional<std::int64_t> cursor;
  // 23 rows in pages of 5 make four full pages and a last one of 3. The last id of a page becomes
  // the next cursor, and since a cursor is left out of the page it starts, no entry comes twice.
  for (;;) {
    auto page = commands::get_history_entries(m, cursor, 5);
    ASSERT_TRUE(page) << page.error();
    auto ids = ids_of(*page);
    seen.insert(seen.end(), ids.begin(), ids.end());
    if (!page->has_more) break;
    cursor = ids.back();
  }
  std::reverse(all.begin(), all.end());
  EXPECT_EQ(seen, all);
  auto json = to_json(*commands::get_history_entries(m, std::nullopt, 1));
  EXPECT_EQ(json.begin().key(), "entries");
  EXPECT_EQ(json["has_more"], true);
}

TEST_F(HistoryEntries, ToggleFlipsTheSavedMarkAndAnnouncesOnlyTheId) {
  auto m = make();
  auto e = save_at(m, kNow);
  // Drops the event of the save, so that only those of the toggles are counted.
  events.payloads.clear();
  LogRecorder logs;
  ASSERT_TRUE(commands::toggle_history_entry_saved(m, e.id));
  EXPECT_TRUE(m.get_entry_by_id(e.id).value()->saved);
  EXPECT_TRUE(logs.has(Level::debug, fmt::format("Toggled saved status for entry {}: true", e.id)));
  ASSERT_TRUE(commands::toggle_history_entry_saved(m, e.id));
  EXPECT_FALSE(m.get_entry_by_id(e.id).value()->saved);
  ASSERT_EQ(events.payloads.size(), 2u);
  EXPECT_EQ(events.payloads[0].dump(), fmt::format(R"({{"action":"toggled","id":{}}})", e.id));

  // An unknown id is an error here and sends no event, so the count stays at 2.
  auto missing = commands::toggle_history_entry_saved(m, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Query returned no rows");
  EXPECT_EQ(events.payloads.size(), 2u);
}

TEST_F(HistoryEntries, DeleteRemovesTheRowAndARecordingNoOtherRowNames) {
  auto m = make();
  auto a = save_at(m, kNow);
  auto b = save_at(m, kNow + 1);
  // Two rows of an older version that named one file for two takes in the same second.
  auto shared1 = save_at(m, kNow + 2, false, "vorsaline-shared.wav");
  auto shared2 = save_at(m, kNow + 2, false, "vorsaline-shared.wav");
  events.payloads.clear();

  ASSERT_TRUE(commands::delete_history_entry(m, a.id));
  EXPECT_FALSE(m.get_entry_by_id(a.id).value().has_value());
  EXPECT_FALSE(fs::exists(m.recordings_dir() / a.file_name));
  EXPECT_TRUE(fs::exists(m.recordings_dir() / b.file_name));

  // The recording is removed by hand first. The row can still be read, its duration turns absent
  // because it comes from the file at that moment, and the delete does not fail over the missing
  // file.
  fs::remove(m.recordings_dir() / b.file_name);
  auto listed = m.get_entry_by_id(b.id).value();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->duration_ms, std::nullopt);
  ASSERT_TRUE(commands::delete_history_entry(m, b.id));
  EXPECT_FALSE(m.get_entry_by_id(b.id).value().has_value());

  // The file has to outlive the first delete, because the second row still names it, and go with
  // the last one.
  ASSERT_TRUE(commands::delete_history_entry(m, shared1.id));
  EXPECT_TRUE(fs::exists(m.recordings_dir() / "vorsaline-shared.wav"));
  EXPECT_EQ(m.get_entry_by_id(shared2.id).value()->duration_ms, 1000u);
  ASSERT_TRUE(commands::delete_history_entry(m, shared2.id));
  EXPECT_FALSE(fs::exists(m.recordings_dir() / "vorsaline-shared.wav"));

  // No such row exists, yet the delete succeeds and is announced. With the four before it that
  // makes five events.
  ASSERT_TRUE(commands::delete_history_entry(m, 12345));
  ASSERT_EQ(events.payloads.size(), 5u);
  EXPECT_EQ(events.payloads[4].dump(), R"({"action":"deleted","id":12345})");
}

TEST_F(HistoryEntries, FailedEventNeverFailsTheOperation) {
  auto m = make();
  events.failing = true;
  LogRecorder logs;
  auto e = m.save_entry("x.wav", "t", false, std::nullopt, std::nullopt, false, std::nullopt);
  ASSERT_TRUE(e) << e.error();
  EXPECT_TRUE(commands::toggle_history_entry_saved(m, e->id));
  EXPECT_TRUE(commands::delete_history_entry(m, e->id));
  int logged = 0;
  for (const auto& line : logs.messages())
    if (line == "Failed to emit history-updated event: no window to send to") ++logged;
  // One line each for the save, the toggle and the delete, which all succeed.
  EXPECT_EQ(logged, 3);
}

TEST_F(HistoryEntries, AudioPathIsGivenOnlyForPlainFileNames) {
  auto m = make();
  auto ok = commands::get_audio_file_path(m, "vorsaline-1772723220.wav");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (m.recordings_dir() / "vorsaline-1772723220.wav").string());
  // The file need not exist; only the form of the name is judged.
  EXPECT_TRUE(commands::get_audio_file_path(m, "not-yet-written.wav"));
  // The explicit length keeps the zero byte inside a name, which a plain literal would end at. The
  // last name is not valid UTF-8.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../history.db", "sub/take.wav", "/etc/passwd", std::string("a\0b", 3),
                          std::string("take-\xff.wav")}) {
    auto r = commands::get_audio_file_path(m, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Invalid file path");
  }
}

TEST_F(HistoryEntries, RecordingNamesTakenInTheSameSecondGetASuffix) {
  auto m = make();
  // Reserving creates the file, so the next call for the same second finds the name taken and
  // counts on from 2. Cancelled takes have a name of their own and so a count of their own.
  EXPECT_EQ(m.reserve_recording_file(100, false).value(), "vorsaline-100.wav");
  EXPECT_EQ(m.reserve_recording_file(100, false).value(), "vorsaline-100-2.wav");
  EXPECT_EQ(m.reserve_recording_file(100, false).value(), "vorsaline-100-3.wav");
  EXPECT_EQ(m.reserve_recording_file(100, true).value(), "vorsaline-100-cancelled.wav");
  EXPECT_EQ(m.reserve_recording_file(100, true).value(), "vorsaline-100-cancelled-2.wav");
  struct stat st {};
  ASSERT_EQ(::stat((m.recordings_dir() / "vorsaline-100-2.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted under the next name is neither followed nor replaced.
  auto victim = dir / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, m.recordings_dir() / "vorsaline-200.wav");
  EXPECT_EQ(m.reserve_recording_file(200, false).value(), "vorsaline-200-2.wav");
  EXPECT_EQ(read_file(victim).value(), "keep");

  // Without write permission no file can be created. The permission comes back before the checks,
  // so that a failed ASSERT cannot leave a folder that is hard to remove. Root is not held by
  // these bits, so the check is skipped for it.
  fs::permissions(m.recordings_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  auto refused = m.reserve_recording_file(300, false);
  fs::permissions(m.recordings_dir(), fs::perms::owner_all);
  if (::geteuid() != 0) {
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Permission denied"), std::string::npos) << refused.error();
  }
}

// A row damaged by hand or by another program shows with the bad fields empty, never hides its
// page, can be deleted, and never fails a later save through the cleanup.
TEST_F(HistoryEntries, RowWithAValueOfTheWrongTypeShowsItEmptyAndCanBeDeleted) {
  auto m = make();
  auto good = save_at(m, kNow);
  auto db = m.get_connection().value();
  // SQLite keeps a value that does not convert to the column's type as it is, so text, blobs and a
  // fraction can end up where they do not belong. transcription_text is given a proper value, and
  // the warning below must not name it.
  ASSERT_TRUE(db.exec(
      "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, post_processed_text, "
      "cancelled) VALUES (x'00', 'noon', 'yes', x'07', 'words', x'01', 2.5)"));
  const auto bad_id = db.last_insert_rowid();
  LogRecorder logs;
  auto page = commands::get_history_entries(m, std::nullopt, 10);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(ids_of(*page), (std::vector<std::int64_t>{bad_id, good.id}));
  const HistoryEntry& bad = page->entries[0];
  EXPECT_EQ(bad.file_name, "");
  EXPECT_EQ(bad.timestamp, 0);
  EXPECT_FALSE(bad.saved);
  EXPECT_EQ(bad.title, "");
  EXPECT_EQ(bad.transcription_text, "words");
  EXPECT_EQ(bad.post_processed_text, std::nullopt);
  EXPECT_FALSE(bad.cancelled);
  EXPECT_EQ(bad.duration_ms, std::nullopt);
  EXPECT_TRUE(logs.has(Level::warn, fmt::format("History entry {} holds a value of the wrong type in file_name, "
                                                "timestamp, saved, title, post_processed_text, cancelled; it is "
                                                "shown empty there",
                                                bad_id)));

  // The limit is 5 and there will be three rows, so the clean-up has nothing to remove, and the
  // damaged row must not make the save fail.
  settings.value.recording_retention_period = HistorySettings::RecordingRetentionPeriod::preserve_limit;
  settings.value.history_limit = 5;
  ASSERT_TRUE(m.save_entry("y.wav", "t", false, std::nullopt, std::nullopt, false, std::nullopt));
  ASSERT_TRUE(commands::delete_history_entry(m, bad_id));
  EXPECT_FALSE(m.get_entry_by_id(bad_id).value().has_value());
  EXPECT_FALSE(logs.has_containing("Not deleting"));
  EXPECT_TRUE(fs::exists(m.recordings_dir() / good.file_name));

  // A wrong type is tolerated, but a column absent from the query is an error that names it.
  auto partial = db.prepare("SELECT id, timestamp FROM transcription_history").value();
  ASSERT_TRUE(partial.step().value());
  auto missing = HistoryEntry::from_row(partial);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Invalid column name: file_name");
}

TEST_F(HistoryEntries, DatabaseErrorsReachTheCallerAsText) {
  auto m = make();
  auto e = save_at(m, kNow);
  ASSERT_TRUE(m.get_connection().value().exec("DROP TABLE transcription_history"));
  // A retention by age gives cleanup_old_entries() a reason to query the table, so that it too
  // meets the error.
  settings.value.recording_retention_period = HistorySettings::RecordingRetentionPeriod::days3;
  const std::vector<std::pair<std::string, Status>> results = {
      {"save", status_of(m.save_entry("y.wav", "t", false, std::nullopt, std::nullopt, false, std::nullopt))},
      {"get", status_of(m.get_entry_by_id(e.id))},
      {"page", status_of(commands::get_history_entries(m, std::nullopt, 10))},
      {"toggle", commands::toggle_history_entry_saved(m, e.id)},
      {"delete", commands::delete_history_entry(m, e.id)},
      {"cleanup", m.cleanup_old_entries()},
      {"delete list", status_of(m.delete_entry({{e.id, e.file_name}}))},
  };
  for (const auto& [name, st] : results) {
    ASSERT_FALSE(st) << name;
    EXPECT_NE(st.error().find("no such table: transcription_history"), std::string::npos) << name << ": " << st.error();
  }
  // The recording must survive a delete whose row could not be removed.
  EXPECT_TRUE(fs::exists(m.recordings_dir() / e.file_name));
}

TEST_F(HistoryEntries, WritersWaitForEachOthersLocks) {
  auto m = make();
  auto holder = m.get_connection().value();
  // The lock is held by a connection of its own, so the save has to wait for it rather than fail
  // at once as busy.
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(holder.exec("COMMIT"));
  });
  auto start = std::chrono::steady_clock::now();
  auto e = m.save_entry("z.wav", "t", false, std::nullopt, std::nullopt, false, std::nullopt);
  auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the ASSERT, since leaving the test with a thread still joinable would end the
  // process.
  release.join();
  ASSERT_TRUE(e) << e.error();
  // A little under 300 ms, because the other thread may start its sleep before the start time is
  // taken.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace src_managers_history_entries_test
}  // namespace vorsaline::testing
