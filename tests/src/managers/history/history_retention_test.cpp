/*
 * Saves takes of chosen ages, switches the retention settings, and checks which rows and which
 * recordings survive a clean-up. The clean-up is reached in three ways: directly, at the end of
 * save_entry, and through the commands that change a setting. Rows and files are checked
 * separately, because a row can go while its file has to stay. Ages count from the manual clock,
 * so it has to stand at kNow when the clean-up runs.
 */
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/commands/history.h"
#include "tests/src/managers/history/history_fixture.h"

namespace vorsaline::testing {
namespace src_managers_history_retention_test {
namespace {

namespace fs = std::filesystem;
using log::Level;
using Period = HistorySettings::RecordingRetentionPeriod;

constexpr std::int64_t kDay = 86'400;

struct Take {
  std::int64_t age;  // seconds before now
  bool saved = false;
  bool cancelled = false;
};

// One rule applied to one set of takes, listed oldest first in the count cases. `limit` matters
// only for preserve_limit; the age rules carry values such as 0 and 99 to show that they ignore
// it.
struct RuleCase {
  std::string name;
  Period period;
  std::uint64_t limit;
  std::vector<Take> takes;
  std::set<std::size_t> kept;  // indexes into takes
  std::string log_line;        // empty: no clean-up line
};

using HistoryRetention = HistoryTest;

TEST_F(HistoryRetention, EachRuleRemovesExactlyItsUnsavedEntriesWithTheirRecordings) {
  // With limit 5, seven normal takes lose the two oldest, indexes 0 and 1. Cancelled takes up to
  // seven days old neither count nor go: three of them beside five normal ones leave all eight.
  // One second past seven days they count again, so with limit 1 that take and the one aged 20 go,
  // while the one aged 10 stays. Age rules compare strictly: for days3, 259200 seconds stays and
  // 259201 goes.
  const std::vector<RuleCase> cases = {
      {"never keeps everything", Period::never, 0, {{400 * kDay}, {100 * kDay}, {10}, {0}}, {0, 1, 2, 3}, ""},
      {"count: seven normal takes, limit 5",
       Period::preserve_limit, 5,
       {{70}, {60}, {50}, {40}, {30}, {20}, {10}},
       {2, 3, 4, 5, 6},
       "Cleaned up 2 old history entries by count"},
      {"count: cancelled takes of today do not count",
       Period::preserve_limit, 5,
       {{80, false, true}, {70, false, true}, {60, false, true}, {50}, {40}, {30}, {20}, {10}},
       {0, 1, 2, 3, 4, 5, 6, 7},
       ""},
      {"count: cancelled takes eight days old count like others",
       Period::preserve_limit, 5,
       {{8 * kDay + 2, false, true}, {8 * kDay + 1, false, true}, {8 * kDay, false, true}, {50}, {40}, {30}, {20}, {10}},
       {3, 4, 5, 6, 7},
       "Cleaned up 3 old history entries by count"},
      {"count: a cancelled take exactly seven days old is still exempt",
       Period::preserve_limit, 1,
       {{7 * kDay, false, true}, {7 * kDay + 1, false, true}, {20}, {10}},
       {0, 3},
       "Cleaned up 2 old history entries by count"},
      {"count: limit 0 removes every unsaved normal take",
       Period::preserve_limit, 0,
       {{30 * kDay, true}, {2 * kDay, false, true}, {20}, {10}},
       {0, 1},
       "Cleaned up 2 old history entries by count"},
      {"days3: the cutoff itself stays, a second older goes",
       Period::days3, 99,
       {{3 * kDay + 1}, {3 * kDay}, {10}},
       {1, 2},
       "Cleaned up 1 old history entries based on retention period"},
      {"weeks2 boundary", Period::weeks2, 0, {{14 * kDay + 1}, {14 * kDay}}, {1},
       "Cleaned up 1 old history entries based on retention period"},
      {"months3 boundary", Period::months3, 0, {{90 * kDay + 1}, {90 * kDay}}, {1},
       "Cleaned up 1 old history entries based on retention period"},
      {"age rules give cancelled takes no grace", Period::days3, 0, {{4 * kDay, false, true}, {kDay, false, true}}, {1},
       "Cleaned up 1 old history entries based on retention period"},
      {"saved entries stay under every rule", Period::days3, 0, {{1000 * kDay, true}, {5 * kDay}}, {0},
       "Cleaned up 1 old history entries based on retention period"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_dir());
    // The previous case left its own rule in the settings, and each save cleans up, so the takes
    // below could vanish while they are being set up.
    settings.value.recording_retention_period = Period::never;
    auto m = make();
    std::vector<HistoryEntry> entries;
    for (const auto& take : c.takes) {
      entries.push_back(save_at(m, kNow - take.age, take.cancelled));
      // Takes start out unsaved, so a single toggle marks this one as saved.
      if (take.saved) {
        ASSERT_TRUE(commands::toggle_history_entry_saved(m, entries.back().id));
      }
    }
    // save_at left the clock at the last take; without this step every age would be too small by
    // that take's age.
    clock.set_wall(Clock::Wall{} + std::chrono::seconds(kNow));
    settings.value = HistorySettings{c.period, c.limit};
    LogRecorder logs;
    ASSERT_TRUE(m.cleanup_old_entries());
    // Entries were added in the order of c.takes, so i means the same take in both lists and in
    // `kept`.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      bool kept = c.kept.count(i) > 0;
      EXPECT_EQ(m.get_entry_by_id(entries[i].id).value().has_value(), kept) << "take " << i;
      EXPECT_EQ(fs::exists(m.recordings_dir() / entries[i].file_name), kept) << "recording " << i;
    }
    if (c.log_line.empty()) {
      EXPECT_FALSE(logs.has_containing("Cleaned up"));
    } else {
      EXPECT_TRUE(logs.has(Level::debug, c.log_line));
    }
  }
}

TEST_F(HistoryRetention, NeverOpensNoConnection) {
  auto m = make();
  // Replacing the file by a folder turns any attempt to open the database into an error, so
  // success shows that the rule returns before it needs one.
  fs::remove(m.db_path());
  fs::create_directory(m.db_path());  // any open would now fail
  settings.value.recording_retention_period = Period::never;
  EXPECT_TRUE(m.cleanup_old_entries());
}

// Limit 1 keeps only the take aged 20. The one aged 30 shares its recording with it, so that file
// stays, and the one aged 40 has no file left, which must not count as an error.
TEST_F(HistoryRetention, RecordingIsRemovedOnlyWhenNoRowStillNamesIt) {
  auto m = make();
  auto older = save_at(m, kNow - 30, false, "vorsaline-shared.wav");
  auto newer = save_at(m, kNow - 20, false, "vorsaline-shared.wav");
  auto gone_by_hand = save_at(m, kNow - 40);
  fs::remove(m.recordings_dir() / gone_by_hand.file_name);
  clock.set_wall(Clock::Wall{} + std::chrono::seconds(kNow));
  settings.value = {Period::preserve_limit, 1};
  LogRecorder logs;
  ASSERT_TRUE(m.cleanup_old_entries());
  EXPECT_FALSE(m.get_entry_by_id(older.id).value().has_value());
  EXPECT_FALSE(m.get_entry_by_id(gone_by_hand.id).value().has_value());
  EXPECT_TRUE(fs::exists(m.recordings_dir() / "vorsaline-shared.wav"));
  // The line counts files removed, not rows: two rows went here, but no file did.
  EXPECT_FALSE(logs.has_containing("Cleaned up"));  // no file was removed

  // This was the last row naming the shared file, so now the file goes too and the result is 1.
  auto removed = m.delete_entry({{newer.id, newer.file_name}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs::exists(m.recordings_dir() / "vorsaline-shared.wav"));
  EXPECT_EQ(m.delete_entry({}).value(), 0u);
  // A row deleted meanwhile by another clean-up is no error.
  EXPECT_EQ(m.delete_entry({{newer.id, newer.file_name}}).value(), 0u);
}

// The recordings folder lies directly inside the app folder, so the stored name resolves to
// history-notes.txt beside it. The file has to survive, yet the row still goes and the result
// counts no file.
TEST_F(HistoryRetention, NameThatLeavesTheFolderIsNeverDeleted) {
  auto m = make();
  auto outside = app_dir() / "history-notes.txt";
  std::ofstream(outside) << "mine";
  auto db = m.get_connection().value();
  ASSERT_TRUE(db.exec(
      "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES "
      "('../history-notes.txt', 1, 't', 'w')"));
  // Has to be asked on the connection that did the insert, since SQLite keeps this number per
  // connection.
  auto id = db.last_insert_rowid();
  EXPECT_EQ(m.delete_entry({{id, "../history-notes.txt"}}).value(), 0u);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(m.get_entry_by_id(id).value().has_value());
}

TEST_F(HistoryRetention, TakeSavedUnderLimitZeroIsRemovedYetAnnounced) {
  auto m = make();
  settings.value = {Period::preserve_limit, 0};
  auto normal = save_at(m, kNow);
  EXPECT_FALSE(m.get_entry_by_id(normal.id).value().has_value());
  EXPECT_FALSE(fs::exists(m.recordings_dir() / normal.file_name));
  // One event in total: the entry is announced as added although its row is already gone, and the
  // removal sends nothing of its own.
  ASSERT_EQ(events.payloads.size(), 1u);
  EXPECT_EQ(events.payloads[0]["action"], "added");
  EXPECT_EQ(events.payloads[0]["entry"]["id"], normal.id);

  // The same limit of 0 spares this one, because a cancelled take is exempt while it is recent.
  auto cancelled = save_at(m, kNow + 1, true);
  EXPECT_TRUE(m.get_entry_by_id(cancelled.id).value().has_value());
}

// The trigger is part of the schema, so the manager's own connections meet it as well.
// RAISE(ABORT) undoes only the statement it stops; a row deleted earlier in the list comes back
// only if all deletions share one transaction that is rolled back.
TEST_F(HistoryRetention, FailedCleanupFailsTheSaveButKeepsItsRowAndLosesNothing) {
  auto m = make();
  auto first = save_at(m, kNow - 20);
  auto second = save_at(m, kNow - 10);
  // The second deletion of the clean-up fails half-way through its list.
  ASSERT_TRUE(m.get_connection().value().exec(fmt::format(
      "CREATE TRIGGER refuse BEFORE DELETE ON transcription_history WHEN OLD.id = {} "
      "BEGIN SELECT RAISE(ABORT, 'deletion refused'); END",
      second.id)));
  // Drops the two events of the set-up saves, so the empty list below speaks for the failed save
  // alone.
  events.payloads.clear();
  settings.value = {Period::preserve_limit, 0};
  clock.set_wall(Clock::Wall{} + std::chrono::seconds(kNow));
  write_wav(m.recordings_dir() / "new.wav", 100);
  auto saved = m.save_entry("new.wav", "t", false, std::nullopt, std::nullopt, false, std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("deletion refused"), std::string::npos) << saved.error();
  EXPECT_TRUE(events.payloads.empty());
  auto page = commands::get_history_entries(m, std::nullopt, std::nullopt).value();
  // Two old rows and the new one: the insert has to be kept apart from the clean-up that fails
  // after it.
  EXPECT_EQ(page.entries.size(), 3u);
  // No recording may be deleted before the row deletions are final, or a restored row would name a
  // missing file.
  for (const auto& e : page.entries) EXPECT_TRUE(fs::exists(m.recordings_dir() / e.file_name)) << e.file_name;
  (void)first;
}

TEST_F(HistoryRetention, SettingCommandsStoreTheirFieldAndCleanUpAtOnce) {
  auto m = make();
  auto old = save_at(m, kNow - 10 * kDay);
  // Saved last on purpose: it leaves the clock at kNow, which makes the other take ten days old
  // for the commands below.
  auto fresh = save_at(m, kNow);

  auto bad = commands::update_recording_retention_period(m, "days_3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid retention period: days_3");
  // The name is checked before anything is stored, so a bad one causes no write at all.
  EXPECT_EQ(settings.writes, 0);
  EXPECT_EQ(settings.value.recording_retention_period, Period::never);

  ASSERT_TRUE(commands::update_recording_retention_period(m, "days3"));
  EXPECT_EQ(settings.value.recording_retention_period, Period::days3);
  EXPECT_FALSE(m.get_entry_by_id(old.id).value().has_value());
  EXPECT_TRUE(m.get_entry_by_id(fresh.id).value().has_value());

  ASSERT_TRUE(commands::update_recording_retention_period(m, "preserve_limit"));
  // Only the limit changes here; the preserve_limit chosen just before has to survive, and
  // together they remove the remaining take.
  ASSERT_TRUE(commands::update_history_limit(m, 0));
  EXPECT_EQ(settings.value.history_limit, 0u);
  EXPECT_EQ(settings.value.recording_retention_period, Period::preserve_limit);
  EXPECT_FALSE(m.get_entry_by_id(fresh.id).value().has_value());

  for (auto name : {"never", "preserve_limit", "days3", "weeks2", "months3"})
    EXPECT_EQ(retention_period_name(parse_retention_period(name).value()), name);
  // Names have to match in full and in case: a trailing space or a capital letter is refused.
  for (auto name : {"", "Never", "days3 ", "month3"}) EXPECT_FALSE(parse_retention_period(name)) << name;

  // The setting stays written when the clean-up fails; only the clean-up's error is reported.
  fs::remove(m.db_path());
  fs::create_directory(m.db_path());
  // The period is still preserve_limit, so this clean-up needs the database; under never it would
  // open nothing and succeed.
  auto failed = commands::update_history_limit(m, 7);
  ASSERT_FALSE(failed);
  EXPECT_EQ(settings.value.history_limit, 7u);
}

}  // namespace
}  // namespace src_managers_history_retention_test
}  // namespace vorsaline::testing
