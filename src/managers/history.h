#pragma once
// The history manager: one row per dictation take in history.db (table transcription_history) and
// the take's recording in the folder "recordings", both in the app data folder. The manager holds
// no connection and no lock: every operation opens its own connection, and SQLite's file locking
// with a 5000 ms busy timeout is the only coordination between concurrent operations.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/base/clock.h"
#include "src/base/json_util.h"
#include "src/base/record_codec.h"
#include "src/base/result.h"
#include "src/settings/choices.h"
#include "src/sqlite_db.h"

namespace vorsaline {

// The schema version that this program writes (PRAGMA user_version).
inline constexpr int kHistorySchemaVersion = 7;

// The twelve stored columns of an entry, for SELECT statements that HistoryEntry::from_row reads.
inline constexpr std::string_view kHistoryEntryColumns =
    "id, file_name, timestamp, saved, title, transcription_text, post_processed_text, post_process_prompt, "
    "post_process_requested, cancelled, target_app_name, target_app_bundle_id";

struct HistoryEntry {
  std::int64_t id = 0;
  std::string file_name;
  std::int64_t timestamp = 0;
  bool saved = false;
  std::string title;
  std::string transcription_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  bool post_process_requested = false;
  bool cancelled = false;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> target_app_name;
  std::optional<std::string> target_app_bundle_id;

  // Reads the twelve stored columns by name; a missing column or one of the wrong type is an error.
  static Result<HistoryEntry> from_row(const SqliteStatement& row);

  bool operator==(const HistoryEntry&) const = default;
};

// Written with every field in declared order, an absent value as null; the page may leave out the
// last four.
const codec::RecordTable<HistoryEntry>& record_table(std::type_identity<HistoryEntry>);
OrderedJson to_json(const HistoryEntry& entry);

// The application in front when the take's text was ready.
struct TargetApp {
  std::string name;
  std::string bundle_id;
};

struct PaginatedHistory {
  std::vector<HistoryEntry> entries;  // newest first
  bool has_more = false;
};

OrderedJson to_json(const PaginatedHistory& page);

// The payload of history-update-payload: one change, tagged by "action".
struct HistoryUpdatePayload {
  struct Added {
    HistoryEntry entry;
  };
  struct Updated {
    HistoryEntry entry;
  };
  struct Deleted {
    std::int64_t id;
  };
  struct Toggled {
    std::int64_t id;
  };
  std::variant<Added, Updated, Deleted, Toggled> change;
};

OrderedJson to_json(const HistoryUpdatePayload& payload);

// Where history changes go: the event sink emits them as history-update-payload to every window.
class HistoryEvents {
 public:
  virtual ~HistoryEvents() = default;
  virtual Status emit_history_update(const HistoryUpdatePayload& payload) = 0;
};

// The two settings fields that steer retention, read afresh from the settings record on every use.
struct HistorySettings {
  using RecordingRetentionPeriod = settings::RecordingRetentionPeriod;

  RecordingRetentionPeriod recording_retention_period = RecordingRetentionPeriod::months3;
  std::uint64_t history_limit = 5;
};

// Exactly "never", "preserve_limit", "days3", "weeks2" or "months3"; anything else fails with
// "Invalid retention period: {}".
Result<HistorySettings::RecordingRetentionPeriod> parse_retention_period(std::string_view text);
std::string_view retention_period_name(HistorySettings::RecordingRetentionPeriod period);

// The settings record as the history sees it: get_settings reads the record afresh; write_settings
// reads the whole record, puts in these two fields and writes it back (no failure is reported).
class HistorySettingsStore {
 public:
  virtual ~HistorySettingsStore() = default;
  virtual HistorySettings get_settings() = 0;
  virtual void write_settings(const HistorySettings& settings) = 0;
};

// Fills entry.duration_ms from the WAV header of its recording; absent when the file is gone,
// unreadable or not a bare name inside the folder.
HistoryEntry wav_duration_ms(const std::filesystem::path& recordings_dir, HistoryEntry entry);

// The display title of a take saved at unix_seconds, in the local time zone:
// "March  5, 2026 -  3:07PM"; "Recording {}" when the time has no calendar date.
std::string history_title(std::int64_t unix_seconds);

// True for a plain file name: not empty, not "." or "..", no "/" and no NUL.
bool is_bare_file_name(std::string_view name);

class HistoryManager {
 public:
  // Creates the recordings folder (0700) and the database (0600) in app_data_dir when missing and
  // brings the schema to the current version. A database written by a newer version is refused
  // and left untouched.
  static Result<HistoryManager> create(const std::filesystem::path& app_data_dir, HistoryEvents& events,
                                       HistorySettingsStore& settings, const Clock& clock = system_clock());

  // A fresh connection: read-write, extended result codes, busy timeout 5000 ms.
  Result<SqliteDb> get_connection() const;

  Result<HistoryEntry> save_entry(std::string_view file_name, std::string_view transcription_text,
                                  bool post_process_requested, std::optional<std::string> post_processed_text,
                                  std::optional<std::string> post_process_prompt, bool cancelled,
                                  std::optional<TargetApp> target_app) const;

  Result<std::optional<HistoryEntry>> get_entry_by_id(std::int64_t id) const;
  // The newest entry with words (by time, then id); its recording is not read.
  Result<std::optional<HistoryEntry>> latest_entry_with_text() const;

  // Applies the retention rule of the current settings; saved entries are never removed.
  Status cleanup_old_entries() const;

  // Deletes the rows in one transaction, then removes each recording that no remaining row names.
  // Returns the number of files removed.
  Result<std::size_t> delete_entry(const std::vector<std::pair<std::int64_t, std::string>>& entries) const;

  // Of the given recording names, those that some row of the connection's database still names.
  static Result<std::vector<std::string>> file_names_in_use(SqliteDb& db, const std::vector<std::string>& names);

  Status emit_history_update(const HistoryUpdatePayload& payload) const;
  // Emits and logs a failure at error level; a failed emit never fails the operation that sent it.
  void emit_history_update_logged(const HistoryUpdatePayload& payload) const;

  // Creates an empty recording file (0600) for a take at unix_seconds, named
  // "vorsaline-{}.wav" ("vorsaline-{}-cancelled.wav" for a take cancelled while recording); when
  // that name is taken, "-2", "-3", ... goes before ".wav". Returns the bare name used.
  Result<std::string> reserve_recording_file(std::int64_t unix_seconds, bool cancelled_while_recording) const;

  const std::filesystem::path& recordings_dir() const { return recordings_dir_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  HistorySettingsStore& settings() const { return *settings_; }
  const Clock& clock() const { return *clock_; }

 private:
  HistoryManager(HistoryEvents& events, HistorySettingsStore& settings, const Clock& clock,
                 std::filesystem::path recordings_dir, std::filesystem::path db_path)
      : events_(&events),
        settings_(&settings),
        clock_(&clock),
        recordings_dir_(std::move(recordings_dir)),
        db_path_(std::move(db_path)) {}

  // Brings the database's schema to the current version.
  Status open_schema() const;

  HistoryEvents* events_;
  HistorySettingsStore* settings_;
  const Clock* clock_;
  std::filesystem::path recordings_dir_;
  std::filesystem::path db_path_;
};

}  // namespace vorsaline
