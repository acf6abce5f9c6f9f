/*
 * Builds database files in the states an older or broken installation could leave, opens each
 * through HistoryManager::create, and checks the result with a separate raw connection. The
 * helpers write the schema and user_version independently, so a test can make the two disagree.
 * Successful starts have to end at the current layout with old rows intact; refused or failed
 * starts have to leave the file as it was. Tests that loop over cases delete the app folder first,
 * so no case sees the database of the one before.
 */
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/file_util.h"
#include "src/sqlite_db.h"
#include "tests/src/managers/history/history_fixture.h"

namespace vorsaline::testing {
namespace src_managers_history_migrations_test {
namespace {

namespace fs = std::filesystem;
using log::Level;

// The table as each earlier version of the program left it: version 1 created it, and every later
// version added one column.
constexpr std::string_view kVersion1Table =
    "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
    "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, "
    "transcription_text TEXT NOT NULL)";
// The position matters: version v adds element v - 2, so version 2 adds post_processed_text and
// version 7 adds target_app_bundle_id.
const std::vector<std::string> kLaterColumns = {
    "post_processed_text TEXT",  "post_process_prompt TEXT", "post_process_requested BOOLEAN NOT NULL DEFAULT 0",
    "cancelled BOOLEAN NOT NULL DEFAULT 0", "target_app_name TEXT", "target_app_bundle_id TEXT"};

SqliteDb open_raw(const fs::path& path) {
  auto db = SqliteDb::open(path, 1000);
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

// A failing ASSERT returns from this helper only; the caller carries on, with the failure already
// recorded against the test.
void exec(SqliteDb& db, std::string_view sql) {
  auto st = db.exec(sql);
  ASSERT_TRUE(st) << sql << ": " << st.error();
}

// A database at schema version `schema` (0: no table) holding one take, with user_version set to
// `user_version`.
void make_old_database(const fs::path& path, int schema, int user_version) {
  fs::create_directories(path.parent_path());
  auto db = open_raw(path);
  if (schema >= 1) {
    exec(db, kVersion1Table);
    // Schema 1 skips this loop, and schema 4 adds the elements 0, 1 and 2. With six later columns,
    // 7 is the highest schema that can be built.
    for (int v = 2; v <= schema; ++v)
      exec(db, fmt::format("ALTER TABLE transcription_history ADD COLUMN {}", kLaterColumns[v - 2]));
    // Names only the columns of version 1, so the same statement works at every schema and leaves
    // the later columns at their defaults.
    exec(db,
         "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) "
         "VALUES ('vorsaline-1700000000.wav', 1700000000, 1, 'November 14, 2023 - 10:13PM', 'old words')");
  }
  exec(db, fmt::format("PRAGMA user_version = {}", user_version));
}

void add_older_store_table(const fs::path& path, const std::vector<std::pair<int, bool>>& rows) {
  auto db = open_raw(path);
  exec(db,
       "CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL, installed_on "
       "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, checksum BLOB NOT NULL, "
       "execution_time BIGINT NOT NULL)");
  for (auto [version, success] : rows)
    exec(db, fmt::format("INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
                         "VALUES ({}, 'step {}', {}, x'00', 1)",
                         version, version, success ? 1 : 0));
}

std::int64_t user_version(const fs::path& path) {
  auto db = open_raw(path);
  return db.query_int64("PRAGMA user_version").value();
}

// name, declared type, not-null flag, default, for every column in order.
std::vector<std::string> table_layout(const fs::path& path) {
  auto db = open_raw(path);
  auto stmt = db.prepare("PRAGMA table_info(transcription_history)");
  EXPECT_TRUE(stmt);
  std::vector<std::string> out;
  // Columns 1 to 4 of table_info are name, type, not-null flag and default. A step that fails ends
  // the loop like the last row does, and the shortened list then fails the caller's comparison.
  while (stmt->step().value_or(false))
    out.push_back(fmt::format("{} {} {} {}", stmt->column_text(1), stmt->column_text(2), stmt->column_int64(3),
                              stmt->column_is_null(4) ? "-" : stmt->column_text(4)));
  return out;
}

// ADD COLUMN appends at the end, so a migrated table and a new one share this order. The id shows
// 0 for not-null because table_info reports only a declared NOT NULL, which the primary key lacks.
const std::vector<std::string> kCurrentLayout = {
    "id INTEGER 0 -",
    "file_name TEXT 1 -",
    "timestamp INTEGER 1 -",
    "saved BOOLEAN 1 0",
    "title TEXT 1 -",
    "transcription_text TEXT 1 -",
    "post_processed_text TEXT 0 -",
    "post_process_prompt TEXT 0 -",
    "post_process_requested BOOLEAN 1 0",
    "cancelled BOOLEAN 1 0",
    "target_app_name TEXT 0 -",
    "target_app_bundle_id TEXT 0 -",
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type bits but keeps setuid, setgid and sticky, so a comparison with 0700 also
  // rules those out.
  return st.st_mode & 07777;
}

using HistoryMigrations = HistoryTest;

TEST_F(HistoryMigrations, EveryEarlierVersionReachesTheCurrentSchemaAndKeepsItsRows) {
  for (int version = 0; version <= kHistorySchemaVersion; ++version) {
    SCOPED_TRACE(fmt::format("from version {}", version));
    fs::remove_all(app_dir());
    make_old_database(app_dir() / "history.db", version, version);
    // Started after the old database is built, so what it holds comes from the manager's own
    // start.
    LogRecorder logs;
    auto m = HistoryManager::create(app_dir(), events, settings, clock);
    ASSERT_TRUE(m) << m.error();

    EXPECT_EQ(user_version(m->db_path()), kHistorySchemaVersion);
    EXPECT_EQ(table_layout(m->db_path()), kCurrentLayout);
    if (version < kHistorySchemaVersion) {
      EXPECT_TRUE(logs.has(Level::info, fmt::format("Database migrated from version {} to 7", version)));
      // From version 3 the steps 4 to 7 have to be logged; step 4 is looked up as element 2, cut
      // at its first space to post_process_requested. The type and default are left to the layout
      // comparison above.
      for (int n = version + 1; n <= kHistorySchemaVersion; ++n)
        EXPECT_TRUE(logs.has_containing(n == 1 ? "\tRunning: CREATE TABLE IF NOT EXISTS transcription_history ("
                                               : "\tRunning: ALTER TABLE transcription_history ADD COLUMN " +
                                                     kLaterColumns[n - 2].substr(0, kLaterColumns[n - 2].find(' '))))
            << n;
    } else {
      EXPECT_TRUE(logs.has(Level::debug, "no migration to run, db already up to date"));
      EXPECT_TRUE(logs.has(Level::debug, "Database already at latest version 7"));
    }

    // Version 0 has no table and so no old row. From version 1 on, the single inserted row has id
    // 1, the first number AUTOINCREMENT gives in a new table.
    if (version >= 1) {
      auto entry = m->get_entry_by_id(1);
      ASSERT_TRUE(entry) << entry.error();
      // Two layers: the outer result tells whether the query worked, the inner optional whether a
      // row has that id.
      ASSERT_TRUE(entry->has_value());
      const HistoryEntry& e = **entry;
      EXPECT_EQ(e.file_name, "vorsaline-1700000000.wav");
      EXPECT_EQ(e.timestamp, 1700000000);
      EXPECT_TRUE(e.saved);
      EXPECT_EQ(e.transcription_text, "old words");
      EXPECT_EQ(e.post_processed_text, std::nullopt);
      EXPECT_EQ(e.post_process_prompt, std::nullopt);
      EXPECT_FALSE(e.post_process_requested);
      EXPECT_FALSE(e.cancelled);
      EXPECT_EQ(e.target_app_name, std::nullopt);
      EXPECT_EQ(e.target_app_bundle_id, std::nullopt);
    }
  }
}

TEST_F(HistoryMigrations, NewInstallCreatesPrivateFoldersAndAWriteAheadLoggedDatabase) {
  LogRecorder logs;
  // Two levels are missing, so the start has to create parent folders as well.
  auto app = dir / "missing" / "app";
  auto m = HistoryManager::create(app, events, settings, clock);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->recordings_dir(), app / "recordings");
  EXPECT_EQ(m->db_path(), app / "history.db");
  EXPECT_EQ(mode_of(app / "recordings"), 0700u);
  EXPECT_EQ(mode_of(app / "history.db"), 0600u);
  EXPECT_TRUE(logs.has(Level::debug, "Created recordings directory: " + (app / "recordings").string()));
  EXPECT_TRUE(logs.has(Level::info, "Initializing database at " + (app / "history.db").string()));
  EXPECT_TRUE(logs.has(Level::debug, "Database version before migration: 0"));
  EXPECT_TRUE(logs.has(Level::debug, "some migrations to run, target: 7, current: 0"));
  EXPECT_TRUE(logs.has(Level::info, "Database migrated to version 7"));
  auto messages = logs.messages();
  ASSERT_FALSE(messages.empty());
  // The summary has to be the very last line, after the lines of the single steps.
  EXPECT_EQ(messages.back(), "Database migrated from version 0 to 7");

  // Write-ahead logging is stored in the database file, so a new connection sees the mode the
  // manager chose.
  auto db = open_raw(m->db_path());
  EXPECT_EQ(db.query_text("PRAGMA journal_mode").value(), "wal");
  // Also counts indexes SQLite makes by itself for UNIQUE constraints; an INTEGER PRIMARY KEY
  // needs none.
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'").value(), 0);
}

// `schema` is what the table really looks like, `user_version` what the file claims, and `rows`
// the version and success flag of each step in the older tracking table. `converted` tells whether
// the conversion line is expected, `migrated_from` where the migrations have to begin.
struct OlderStoreCase {
  std::string name;
  int schema;
  int user_version;
  std::vector<std::pair<int, bool>> rows;
  bool converted;
  int migrated_from;
};

// In the first case the highest successful step is 4, so user_version becomes 4 and steps 5 to 7
// run. Starting from 0 instead would add post_processed_text again and fail. In the second case
// user_version is already 5 while the old rows stop at 4; going back to 4 would add the existing
// cancelled column again.
TEST_F(HistoryMigrations, OlderStoreTrackingIsConvertedOnceAndNeverChanged) {
  const std::vector<OlderStoreCase> cases = {
      {"four steps succeeded, the fifth failed", 4, 0, {{1, true}, {2, true}, {3, true}, {4, true}, {5, false}}, true, 4},
      {"already converted", 5, 5, {{1, true}, {2, true}, {3, true}, {4, true}}, false, 5},
      {"no step succeeded", 0, 0, {{1, false}}, false, 0},
      {"empty table", 0, 0, {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_dir());
    make_old_database(app_dir() / "history.db", c.schema, c.user_version);
    add_older_store_table(app_dir() / "history.db", c.rows);
    LogRecorder logs;
    auto m = HistoryManager::create(app_dir(), events, settings, clock);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(user_version(m->db_path()), 7);
    EXPECT_EQ(table_layout(m->db_path()), kCurrentLayout);
    EXPECT_EQ(logs.has(Level::info, fmt::format("Migration tracking converted: user_version set to {}", c.schema)),
              c.converted);
    // Catches a conversion to a wrong number too, which the line above would miss because it looks
    // for the text with c.schema only.
    EXPECT_TRUE(logs.has(Level::info, fmt::format("Database migrated from version {} to 7", c.migrated_from)));
    auto db = open_raw(m->db_path());
    // The old tracking table is read but kept: its row count has to be the same after the start.
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM _sqlx_migrations").value(), static_cast<std::int64_t>(c.rows.size()));
  }
}

TEST_F(HistoryMigrations, DatabaseOfANewerVersionIsRefusedAndLeftUntouched) {
  struct Case {
    std::string name;
    int user_version;
    std::vector<std::pair<int, bool>> older_store;
  };
  const std::vector<Case> cases = {
      {"user_version 8", 8, {}},
      {"user_version 31", 31, {}},
      {"older store with an unknown step", 0, {{1, true}, {8, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_dir());
    auto path = app_dir() / "history.db";
    // The table itself is an ordinary version 6 one, so the refusal can come only from the version
    // numbers. In the last case user_version is 0 and step 8 of the older store is what exceeds 7.
    make_old_database(path, 6, c.user_version);
    if (!c.older_store.empty()) add_older_store_table(path, c.older_store);
    // Read after the older store table is added, so the bytes cover the complete starting state.
    auto before = read_file(path).value();
    auto m = HistoryManager::create(app_dir(), events, settings, clock);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), path.string() + ": Attempt to migrate a database with a migration number that is too high");
    // Switching to write-ahead logging rewrites bytes in the file header, so equal content also
    // shows that the version is checked before the journal mode changes.
    EXPECT_EQ(read_file(path).value(), before);
    EXPECT_FALSE(fs::exists(app_dir() / "history.db-wal"));
  }
}

// From version 3, step 4 adds post_process_requested and succeeds, then step 5 meets the existing
// cancelled column. The unchanged layout and version show that step 4 was undone as well, so a
// later start begins again from 3.
TEST_F(HistoryMigrations, FailingMigrationRollsBackEveryStepOfTheRun) {
  auto path = app_dir() / "history.db";
  make_old_database(path, 3, 3);
  {
    // A column that a later migration adds already exists, so that migration fails.
    auto db = open_raw(path);
    exec(db, "ALTER TABLE transcription_history ADD COLUMN cancelled BOOLEAN NOT NULL DEFAULT 0");
  }
  auto layout_before = table_layout(path);
  auto m = HistoryManager::create(app_dir(), events, settings, clock);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("duplicate column name: cancelled"), std::string::npos) << m.error();
  EXPECT_NE(m.error().find("ALTER TABLE transcription_history ADD COLUMN cancelled BOOLEAN NOT NULL DEFAULT 0;"),
            std::string::npos)
      << m.error();
  EXPECT_EQ(user_version(path), 3);
  EXPECT_EQ(table_layout(path), layout_before);
}

TEST_F(HistoryMigrations, StartUpErrorsAreReportedWithTheirCause) {
  // `prepare` runs on an app folder that has just been removed, and `expected_part` is only a
  // fragment, since messages may also carry the temporary path.
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string expected_part;
  };
  const std::vector<Case> cases = {
      {"negative version", [&] { make_old_database(app_dir() / "history.db", 7, -1); }, "Invalid database version -1"},
      {"not a database",
       [&] {
         fs::create_directories(app_dir());
         // The content must not be empty: SQLite takes an empty file for a new database, while
         // these bytes lack its header.
         std::ofstream(app_dir() / "history.db") << std::string(4096, 'x');
       },
       "file is not a database"},
      {"recordings is a file",
       [&] {
         fs::create_directories(app_dir());
         std::ofstream(app_dir() / "recordings") << "x";
       },
       "recordings"},
      {"history.db is a folder", [&] { fs::create_directories(app_dir() / "history.db"); }, "unable to open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_dir());
    c.prepare();
    auto m = HistoryManager::create(app_dir(), events, settings, clock);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().find(c.expected_part), std::string::npos) << m.error();
  }
}

}  // namespace
}  // namespace src_managers_history_migrations_test
}  // namespace vorsaline::testing
