/*
 * Stores dictation takes as SQLite rows with their audio as WAV files in one folder, and keeps the
 * two in step as takes come and go. create() comes first: it prepares the folder and the database
 * file, then carries over older migration tracking and runs the missing migrations. A new take
 * passes through save_entry, which inserts the row, measures the audio, applies retention and then
 * sends the change event. Retention picks rows by the current settings and hands them to
 * delete_entry, which commits the row deletions before it touches a file. Rows are read back
 * through HistoryEntry::from_row, and the to_json overloads shape what is sent out.
 */
#include "src/managers/history.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "src/base/file_util.h"
#include "src/base/logging.h"

namespace vorsaline {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kHistoryManagerTarget = "keffa_app_lib::managers::history";
constexpr int kBusyTimeoutMs = 5000;

// The ordered migration list; migration n brings user_version to n.
constexpr std::array<std::string_view, kHistorySchemaVersion> kMigrations = {
    "CREATE TABLE IF NOT EXISTS transcription_history (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    file_name TEXT NOT NULL,\n"
    "    timestamp INTEGER NOT NULL,\n"
    "    saved BOOLEAN NOT NULL DEFAULT 0,\n"
    "    title TEXT NOT NULL,\n"
    "    transcription_text TEXT NOT NULL\n"
    ");",
    "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;",
    "ALTER TABLE transcription_history ADD COLUMN cancelled BOOLEAN NOT NULL DEFAULT 0;",
    "ALTER TABLE transcription_history ADD COLUMN target_app_name TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN target_app_bundle_id TEXT;",
};

// Shared by convert_older_store and run_migrations, so a database that is too new gives the same
// message whichever way its version was tracked.
constexpr std::string_view kTooHigh = "Attempt to migrate a database with a migration number that is too high";

// Indexed by tm_mon, which counts from 0, so the order of the names matters.
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};

// Seven days (7 * 86,400). cleanup_old_entries uses it under preserve_limit to leave younger
// cancelled takes alone.
constexpr std::int64_t kCancelledGraceSeconds = 604'800;

// Rounds down rather than toward zero, so a time half a second before 1970 gives -1, not 0.
std::int64_t unix_seconds(Clock::Wall t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Binds the arguments to ?1, ?2, ... in the order given. After the first failure the remaining
// arguments are skipped and that failure is returned, so the caller needs only one check.
template <typename... Args>
Status bind_all(SqliteStatement& stmt, const Args&... args) {
  int index = 0;
  Status st;
  ((st = st ? stmt.bind(++index, args) : st), ...);
  return st;
}

// Ends a failed transaction and gives its error, for any result type.
std::unexpected<std::string> rollback(SqliteDb& db, std::string error) {
  // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail. The
  // result is dropped so that the caller sees the error that started this, not one from the
  // cleanup.
  if (db.in_transaction()) (void)db.exec("ROLLBACK");
  return fail(std::move(error));
}

// The older store's migration table is only read: a database it tracked continues after its last
// successful version.
Status convert_older_store(SqliteDb& db) {
  // The table is looked up first because a database that never used the older store has none, and
  // selecting from it would fail.
  auto has_table =
      db.query_int64("SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='_sqlx_migrations'");
  if (!has_table || *has_table == 0) return {};
  auto user_version = db.query_int64("PRAGMA user_version");
  if (!user_version) return fail(user_version.error());
  // A non-zero user_version means this tracking is already in use, so the conversion takes effect
  // once at most and later starts stop here.
  if (*user_version != 0) return {};
  auto v = db.query_int64("SELECT COALESCE(MAX(version), 0) FROM _sqlx_migrations WHERE success = 1");
  if (!v || *v < 1) return {};
  // A version this program does not know means a newer program wrote the file: refuse before
  // writing anything to it.
  if (*v > kHistorySchemaVersion) return fail(std::string(kTooHigh));
  log::info(kHistoryManagerTarget, "Moving migration tracking from the older SQL store (version {}) to user_version", *v);
  // Only the number is written; the tables already have the shape of that version. With a last
  // successful version of 4, user_version becomes 4 and run_migrations goes on with migration 5.
  if (auto st = db.exec(fmt::format("PRAGMA user_version = {}", *v)); !st) return st;
  log::info(kHistoryManagerTarget, "Migration tracking converted: user_version set to {}", *v);
  return {};
}

// Brings the schema from user_version to kHistorySchemaVersion in one transaction, so the file
// ends up with all missing steps or none. Errors carry the statement that failed. It relies on
// convert_older_store having run first, since it trusts user_version alone.
Status run_migrations(SqliteDb& db) {
  log::debug(kHistoryManagerTarget, "some migrations defined (version: {}), try to migrate", kHistorySchemaVersion);
  constexpr std::string_view kReadVersion = "PRAGMA user_version;";
  auto current = db.query_int64(kReadVersion);
  if (!current) return fail(fmt::format("{} (statement: {})", current.error(), kReadVersion));
  // A negative version would turn into a huge index into kMigrations below, so it is refused here.
  if (*current < 0) return fail(fmt::format("Invalid database version {} (statement: {})", *current, kReadVersion));
  if (*current == kHistorySchemaVersion) {
    log::debug(kHistoryManagerTarget, "no migration to run, db already up to date");
    return {};
  }
  if (*current > kHistorySchemaVersion) return fail(std::string(kTooHigh));

  log::debug(kHistoryManagerTarget, "some migrations to run, target: {}, current: {}", kHistorySchemaVersion, *current);
  log::trace(kHistoryManagerTarget, "start migration transaction");
  if (auto st = db.exec("BEGIN DEFERRED"); !st) return st;
  // Migration n sits at index n - 1. From version 3, n runs over 4, 5, 6 and 7 and executes
  // entries 3 to 6. The two range checks above keep the index inside the array.
  for (auto n = *current + 1; n <= kHistorySchemaVersion; ++n) {
    std::string_view statement = kMigrations[static_cast<std::size_t>(n - 1)];
    log::debug(kHistoryManagerTarget, "\tRunning: {}", statement);
    if (auto st = db.exec(statement); !st)
      return rollback(db, fmt::format("{} (statement: {})", st.error(), statement));
  }
  log::trace(kHistoryManagerTarget, "set user version to: {}", kHistorySchemaVersion);
  std::string set_version = fmt::format("PRAGMA user_version = {}", kHistorySchemaVersion);
  if (auto st = db.exec(set_version); !st)
    return rollback(db, fmt::format("{} (statement: {})", st.error(), set_version));
  if (auto st = db.exec("COMMIT"); !st) return rollback(db, fmt::format("{} (statement: COMMIT)", st.error()));
  log::trace(kHistoryManagerTarget, "committed migration transaction");
  log::info(kHistoryManagerTarget, "Database migrated to version {}", kHistorySchemaVersion);
  return {};
}

// The database file is made private before SQLite first writes it; its journal files take the
// same mode.
Status create_private_file_if_missing(const fs::path& path) {
  // O_EXCL makes the check and the creation one step, so an existing file is neither opened nor
  // truncated. SQLite accepts the resulting zero-length file as an empty database.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  // An existing database is the normal case after the first start; it keeps its contents and its
  // mode.
  if (errno == EEXIST) return {};
  return fail(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
}

// Turns a column name into its index. A name missing from the result is an error, because the
// SELECT itself is then at fault and not the stored data.
Result<int> column(const SqliteStatement& row, std::string_view name) {
  auto index = row.column_index(name);
  if (!index) return fail(fmt::format("Invalid column name: {}", name));
  return *index;
}

// A value of the wrong type reads as empty, and its column is noted in `wrong`.
using WrongColumns = std::vector<std::string_view>;

// Fails only when the column is missing. NULL is not an integer either, so it reads as 0 and is
// noted in `wrong`.
Result<std::int64_t> int_column(const SqliteStatement& row, std::string_view name, WrongColumns& wrong) {
  auto index = column(row, name);
  if (!index) return fail(index.error());
  if (!row.column_is_integer(*index)) {
    wrong.push_back(name);
    return 0;
  }
  return row.column_int64(*index);
}

// As int_column, but for text that must be present: NULL counts as a wrong type here and gives an
// empty string.
Result<std::string> text_column(const SqliteStatement& row, std::string_view name, WrongColumns& wrong) {
  auto index = column(row, name);
  if (!index) return fail(index.error());
  if (!row.column_is_text(*index)) {
    wrong.push_back(name);
    return std::string();
  }
  return row.column_text(*index);
}

Result<std::optional<std::string>> optional_text_column(const SqliteStatement& row, std::string_view name,
                                                        WrongColumns& wrong) {
  auto index = column(row, name);
  if (!index) return fail(index.error());
  // NULL is the ordinary way to store "absent" in these columns, so it is not noted as wrong. Any
  // other value that is not text also reads as absent, but is noted.
  if (row.column_is_null(*index)) return std::optional<std::string>();
  if (!row.column_is_text(*index)) {
    wrong.push_back(name);
    return std::optional<std::string>();
  }
  return std::optional<std::string>(row.column_text(*index));
}

}  // namespace

// Callers append the name to the recordings folder. A "/" could lead out of that folder, and a
// name that starts with "/" would replace it altogether. A NUL would cut the path short at c_str()
// and so name a different file.
bool is_bare_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Builds an entry from the row the statement stands on. Columns are found by name, so their order
// in the SELECT does not matter, but each one read here must be there. duration_ms is not a column
// and stays absent until wav_duration_ms fills it.
Result<HistoryEntry> HistoryEntry::from_row(const SqliteStatement& row) {
  HistoryEntry e;
  auto id_index = column(row, "id");
  if (!id_index) return fail(id_index.error());
  // The row id is what deletes a row; SQLite keeps it an integer.
  if (!row.column_is_integer(*id_index))
    return fail(fmt::format("Invalid column type at index: {}, name: id", *id_index));
  e.id = row.column_int64(*id_index);
  // Collects the damaged columns of the whole row, so that one warning at the end names them
  // together.
  WrongColumns wrong;
  auto file_name = text_column(row, "file_name", wrong);
  if (!file_name) return fail(file_name.error());
  e.file_name = std::move(*file_name);
  auto timestamp = int_column(row, "timestamp", wrong);
  if (!timestamp) return fail(timestamp.error());
  e.timestamp = *timestamp;
  auto saved = int_column(row, "saved", wrong);
  if (!saved) return fail(saved.error());
  // SQLite has no boolean type of its own; the flags are integers and any non-zero value counts as
  // true.
  e.saved = *saved != 0;
  auto title = text_column(row, "title", wrong);
  if (!title) return fail(title.error());
  e.title = std::move(*title);
  auto text = text_column(row, "transcription_text", wrong);
  if (!text) return fail(text.error());
  e.transcription_text = std::move(*text);
  auto processed = optional_text_column(row, "post_processed_text", wrong);
  if (!processed) return fail(processed.error());
  e.post_processed_text = std::move(*processed);
  auto prompt = optional_text_column(row, "post_process_prompt", wrong);
  if (!prompt) return fail(prompt.error());
  e.post_process_prompt = std::move(*prompt);
  auto requested = int_column(row, "post_process_requested", wrong);
  if (!requested) return fail(requested.error());
  e.post_process_requested = *requested != 0;
  auto cancelled = int_column(row, "cancelled", wrong);
  if (!cancelled) return fail(cancelled.error());
  e.cancelled = *cancelled != 0;
  auto app_name = optional_text_column(row, "target_app_name", wrong);
  if (!app_name) return fail(app_name.error());
  e.target_app_name = std::move(*app_name);
  auto bundle_id = optional_text_column(row, "target_app_bundle_id", wrong);
  if (!bundle_id) return fail(bundle_id.error());
  e.target_app_bundle_id = std::move(*bundle_id);
  // One damaged row never costs the page it is on: it shows with those fields empty and can be
  // deleted.
  if (!wrong.empty())
    log::warn(kHistoryManagerTarget, "History entry {} holds a value of the wrong type in {}; it is shown empty there", e.id,
              fmt::join(wrong, ", "));
  return e;
}

const codec::RecordTable<HistoryEntry>& record_table(std::type_identity<HistoryEntry>) {
  using codec::field;
  using codec::Presence;
  using E = HistoryEntry;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const codec::RecordTable<HistoryEntry> t{
      "HistoryEntry",
      "One take in history.",
      [] { return HistoryEntry{}; },
      {
          field<&E::id>("id", "", Presence::required),
          field<&E::file_name>("file_name", "The recording's file name in the recordings folder.", Presence::required),
          field<&E::timestamp>("timestamp", "Unix seconds.", Presence::required),
          field<&E::saved>("saved", "", Presence::required),
          field<&E::title>("title", "", Presence::required),
          field<&E::transcription_text>("transcription_text", "", Presence::required),
          field<&E::post_processed_text>("post_processed_text", "", Presence::required),
          field<&E::post_process_prompt>("post_process_prompt", "", Presence::required),
          field<&E::post_process_requested>("post_process_requested", "", Presence::required),
          field<&E::cancelled>("cancelled", "A cancelled take whose audio was kept; it was never pasted."),
          field<&E::duration_ms>("duration_ms",
                                 "Read from the recording's WAV header, never stored; null when the file is gone."),
          field<&E::target_app_name>("target_app_name", "The application in front when the text was ready."),
          field<&E::target_app_bundle_id>("target_app_bundle_id", ""),
      }};
  return t;
}

OrderedJson to_json(const HistoryEntry& e) { return codec::write_record(e); }

OrderedJson to_json(const PaginatedHistory& page) {
  OrderedJson j;
  // Set before the loop so that a page without entries is written as [] and not left out.
  j["entries"] = OrderedJson::array();
  for (const auto& e : page.entries) j["entries"].push_back(to_json(e));
  j["has_more"] = page.has_more;
  return j;
}

OrderedJson to_json(const HistoryUpdatePayload& payload) {
  OrderedJson j;
  std::visit(
      [&](const auto& change) {
        using T = std::decay_t<decltype(change)>;
        // Each kind of change picks its branch at compile time. Added and Updated carry the whole
        // entry, Deleted and Toggled only the id. The last branch takes whatever is left, so a new
        // alternative with an id would be sent as "toggled" unless it gets a branch of its own.
        if constexpr (std::is_same_v<T, HistoryUpdatePayload::Added>) {
          j["action"] = "added";
          j["entry"] = to_json(change.entry);
        } else if constexpr (std::is_same_v<T, HistoryUpdatePayload::Updated>) {
          j["action"] = "updated";
          j["entry"] = to_json(change.entry);
        } else if constexpr (std::is_same_v<T, HistoryUpdatePayload::Deleted>) {
          j["action"] = "deleted";
          j["id"] = change.id;
        } else {
          j["action"] = "toggled";
          j["id"] = change.id;
        }
      },
      payload.change);
  return j;
}

Result<HistorySettings::RecordingRetentionPeriod> parse_retention_period(std::string_view text) {
  using P = HistorySettings::RecordingRetentionPeriod;
  // Compares against retention_period_name, so the two directions cannot drift apart in spelling.
  // A new period has to be added to this list as well as to the switch there. The match is exact,
  // including case.
  for (P p : {P::never, P::preserve_limit, P::days3, P::weeks2, P::months3})
    if (text == retention_period_name(p)) return p;
  return fail(fmt::format("Invalid retention period: {}", text));
}

std::string_view retention_period_name(HistorySettings::RecordingRetentionPeriod period) {
  using P = HistorySettings::RecordingRetentionPeriod;
  switch (period) {
    case P::never: return "never";
    case P::preserve_limit: return "preserve_limit";
    case P::days3: return "days3";
    case P::weeks2: return "weeks2";
    case P::months3: return "months3";
  }
  // Reached only for a value outside the enumerators. It gives the same period as the default in
  // HistorySettings.
  return "months3";
}

HistoryEntry wav_duration_ms(const fs::path& recordings_dir, HistoryEntry entry) {
  // Cleared first so that each early return below leaves the duration absent, even if the entry
  // came in with one.
  entry.duration_ms.reset();
  // The name may come from a stored row, so it is checked before it becomes part of a path.
  if (!is_bare_file_name(entry.file_name)) return entry;
  fs::path path = recordings_dir / entry.file_name;
  // Opened here first: the audio library sets up a large reader even for a file that is not there.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return entry;
  SF_INFO info{};
  // SF_FALSE leaves the descriptor with the caller: sf_close does not close it, so it is closed
  // once below, whether or not the library could open the file.
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
  if (file) sf_close(file);
  ::close(fd);
  if (!file) return entry;
  int container = info.format & SF_FORMAT_TYPEMASK;
  // The library reads many audio formats; only the WAV family gets a duration here.
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX && container != SF_FORMAT_RF64) return entry;
  // A zero sample rate would divide by zero below, and a negative frame count would become a huge
  // unsigned number.
  if (info.samplerate <= 0 || info.channels <= 0 || info.frames < 0) return entry;
  // A frame holds one sample for each channel, so the channel count does not enter. Multiplying
  // first keeps the milliseconds: 72,000 frames at 48,000 Hz give 1500. The division drops any
  // fraction.
  entry.duration_ms = static_cast<std::uint64_t>(info.frames) * 1000u / static_cast<std::uint64_t>(info.samplerate);
  return entry;
}

std::string history_title(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // localtime_r fails when the year does not fit its field; the title then falls back to the raw
  // seconds.
  if (!::localtime_r(&t, &tm)) return fmt::format("Recording {}", unix_seconds);
  // Hours 0 and 12 both show as 12, and 15 shows as 3. Five past midnight therefore reads
  // "12:05AM" and five past noon "12:05PM".
  int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  // Month names are English whatever the process locale is, so no strftime here.
  return fmt::format("{} {:>2}, {} - {:>2}:{:02}{}", kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_mday,
                     static_cast<long long>(tm.tm_year) + 1900, hour12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

// The order matters: folder, then private database file, then schema, since opening the database
// first would let SQLite create the file with its own mode. The manager keeps pointers to events,
// settings and clock, so all three must outlive it and its copies.
Result<HistoryManager> HistoryManager::create(const fs::path& app_data_dir, HistoryEvents& events,
                                              HistorySettingsStore& settings, const Clock& clock) {
  fs::path recordings_dir = app_data_dir / "recordings";
  fs::path db_path = app_data_dir / "history.db";
  std::error_code ec;
  // Asked before the folder is ensured, only to know whether to log its creation. The error code
  // form keeps a failed check from throwing.
  bool existed = fs::exists(recordings_dir, ec);
  if (auto st = ensure_private_dir(recordings_dir); !st) return fail(st.error());
  if (!existed) log::debug(kHistoryManagerTarget, "Created recordings directory: {}", recordings_dir.string());

  HistoryManager manager(events, settings, clock, recordings_dir, db_path);
  log::info(kHistoryManagerTarget, "Initializing database at {}", db_path.string());
  if (auto st = create_private_file_if_missing(db_path); !st) return fail(st.error());
  // Errors name the file: start-up goes on without history and says why.
  if (auto st = manager.open_schema(); !st) return fail(fmt::format("{}: {}", db_path.string(), st.error()));
  return manager;
}

Status HistoryManager::open_schema() const {
  auto db = get_connection();
  if (!db) return fail(db.error());

  // Must come before run_migrations. A database tracked by the older store still has user_version
  // 0, so the migrations would start at the first one, and ALTER TABLE fails on a column that
  // already exists.
  if (auto st = convert_older_store(*db); !st) return st;
  auto before = db->query_int64("PRAGMA user_version");
  if (!before) return fail(before.error());
  log::debug(kHistoryManagerTarget, "Database version before migration: {}", *before);
  if (auto st = run_migrations(*db); !st) return st;
  auto after = db->query_int64("PRAGMA user_version");
  if (!after) return fail(after.error());
  if (*after > *before)
    log::info(kHistoryManagerTarget, "Database migrated from version {} to {}", *before, *after);
  else
    log::debug(kHistoryManagerTarget, "Database already at latest version {}", *after);

  // Write-ahead logging only once the schema is known to be ours, so a refused database keeps its
  // journal mode. Readers then never wait for the writer.
  auto mode = db->query_text("PRAGMA journal_mode=WAL");
  if (!mode) return fail(mode.error());
  if (*mode != "wal") log::warn(kHistoryManagerTarget, "The history database stays in journal mode {}", *mode);
  return {};
}

Result<SqliteDb> HistoryManager::get_connection() const { return SqliteDb::open(db_path_, kBusyTimeoutMs); }

// Returns the entry as stored, with its new id and the measured duration. The title is derived
// from the same timestamp that goes into the row, so the two always agree.
Result<HistoryEntry> HistoryManager::save_entry(std::string_view file_name, std::string_view transcription_text,
                                                bool post_process_requested,
                                                std::optional<std::string> post_processed_text,
                                                std::optional<std::string> post_process_prompt, bool cancelled,
                                                std::optional<TargetApp> target_app) const {
  HistoryEntry entry;
  entry.file_name = std::string(file_name);
  entry.timestamp = unix_seconds(clock_->wall_now());
  entry.title = history_title(entry.timestamp);
  entry.transcription_text = std::string(transcription_text);
  entry.post_processed_text = std::move(post_processed_text);
  entry.post_process_prompt = std::move(post_process_prompt);
  entry.post_process_requested = post_process_requested;
  entry.cancelled = cancelled;
  if (target_app) {
    entry.target_app_name = std::move(target_app->name);
    entry.target_app_bundle_id = std::move(target_app->bundle_id);
  }
  {
    auto db = get_connection();
    if (!db) return fail(db.error());
    auto stmt = db->prepare(
        "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
        "post_processed_text, post_process_prompt, post_process_requested, cancelled, target_app_name, "
        "target_app_bundle_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!stmt) return fail(stmt.error());
    // The order must match the column list above, because values are bound by position. The
    // `false` is ?3: a new take starts unsaved and is therefore open to retention.
    if (auto st = bind_all(*stmt, std::string_view(entry.file_name), entry.timestamp, false,
                           std::string_view(entry.title), std::string_view(entry.transcription_text),
                           entry.post_processed_text, entry.post_process_prompt, entry.post_process_requested,
                           entry.cancelled, entry.target_app_name, entry.target_app_bundle_id);
        !st)
      return fail(st.error());
    if (auto st = stmt->run(); !st) return fail(st.error());
    // The last row id belongs to the connection, so inserts made through other connections cannot
    // change it. It has to be read before this block ends and the connection goes.
    entry.id = db->last_insert_rowid();
  }
  // The duration is for the event and the caller; it has no column and is measured again on later
  // reads.
  entry = wav_duration_ms(recordings_dir_, std::move(entry));
  log::debug(kHistoryManagerTarget, "Saved history entry with id {}{}", entry.id, cancelled ? " (cancelled take, kept)" : "");

  // Runs after the block above has let go of its connection, since the cleanup opens its own.
  // Retention has been applied by the time the event goes out.
  if (auto st = cleanup_old_entries(); !st) return fail(st.error());
  emit_history_update_logged(HistoryUpdatePayload{HistoryUpdatePayload::Added{entry}});
  return entry;
}

// Keeps three outcomes apart: a failure is an error, an unknown id is a success holding an empty
// optional, and a found row is an entry with its duration measured now.
Result<std::optional<HistoryEntry>> HistoryManager::get_entry_by_id(std::int64_t id) const {
  auto db = get_connection();
  if (!db) return fail(db.error());
  auto stmt = db->prepare(fmt::format("SELECT {} FROM transcription_history WHERE id = ?1", kHistoryEntryColumns));
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind(1, id); !st) return fail(st.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<HistoryEntry>();
  auto entry = HistoryEntry::from_row(*stmt);
  if (!entry) return fail(entry.error());
  return std::optional<HistoryEntry>(wav_duration_ms(recordings_dir_, std::move(*entry)));
}

// Looks only at the text, so a cancelled take counts too if it has any. When no row has text, the
// result is a success holding an empty optional.
Result<std::optional<HistoryEntry>> HistoryManager::latest_entry_with_text() const {
  auto db = get_connection();
  if (!db) return fail(db.error());
  auto stmt = db->prepare(fmt::format("SELECT {} FROM transcription_history WHERE transcription_text != '' "
                                      "ORDER BY timestamp DESC, id DESC LIMIT 1",
                                      kHistoryEntryColumns));
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<HistoryEntry>();
  auto entry = HistoryEntry::from_row(*stmt);
  if (!entry) return fail(entry.error());
  return std::optional<HistoryEntry>(std::move(*entry));
}

// Works in two steps: collect the candidate rows on a connection of its own, then pass them to
// delete_entry, which opens another one for its write transaction. With the period `never` it
// returns before the database is opened.
Status HistoryManager::cleanup_old_entries() const {
  using P = HistorySettings::RecordingRetentionPeriod;
  HistorySettings settings = settings_->get_settings();
  if (settings.recording_retention_period == P::never) return {};

  std::int64_t now = unix_seconds(clock_->wall_now());
  std::vector<std::pair<std::int64_t, std::string>> candidates;
  {
    auto db = get_connection();
    if (!db) return fail(db.error());
    std::string_view sql;
    std::int64_t bound = 0;
    // Under a count limit, cancelled takes inside the grace time are left out of the candidates.
    // They are neither deleted nor counted, so they do not push ordinary takes out of the history.
    if (settings.recording_retention_period == P::preserve_limit) {
      // Ties in time go by id, so "newest" is the same on every run.
      sql = "SELECT id, file_name FROM transcription_history WHERE saved = 0 AND NOT (cancelled = 1 AND "
            "timestamp >= ?1) ORDER BY timestamp DESC, id DESC";
      bound = now - kCancelledGraceSeconds;
    } else {
      // 3, 14 and 90 days in seconds. The last value also serves any period not named here.
      std::int64_t period = settings.recording_retention_period == P::days3    ? 259'200
                            : settings.recording_retention_period == P::weeks2 ? 1'209'600
                                                                               : 7'776'000;
      // Strictly older only. With now at 1,000,000 and three days, the bound is 740,800: a take at
      // 740,799 goes and one at 740,800 stays. No order is needed, because every match is deleted.
      sql = "SELECT id, file_name FROM transcription_history WHERE saved = 0 AND timestamp < ?1";
      bound = now - period;
    }
    auto stmt = db->prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, bound); !st) return st;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      // A name of the wrong type names no recording: the row goes, no file with it.
      candidates.emplace_back(stmt->column_int64(0), stmt->column_is_text(1) ? stmt->column_text(1) : std::string());
    }
  }

  if (settings.recording_retention_period == P::preserve_limit) {
    // Also guards the erase below, which would run past the end if the limit were larger than the
    // list.
    if (candidates.size() <= settings.history_limit) return {};
    // The list is newest first, so the entries to keep are at the front. With 8 candidates and a
    // limit of 5, the first 5 leave the list and the 3 oldest are deleted. A limit of 0 deletes
    // all candidates.
    candidates.erase(candidates.begin(),
                     candidates.begin() + static_cast<std::ptrdiff_t>(settings.history_limit));
    auto removed = delete_entry(candidates);
    if (!removed) return fail(removed.error());
    if (*removed > 0) log::debug(kHistoryManagerTarget, "Cleaned up {} old history entries by count", *removed);
  } else {
    auto removed = delete_entry(candidates);
    if (!removed) return fail(removed.error());
    if (*removed > 0) log::debug(kHistoryManagerTarget, "Cleaned up {} old history entries based on retention period", *removed);
  }
  return {};
}

// Returns each matching name once, however many rows hold it. It reads through the caller's
// connection, so inside a transaction it sees that transaction's own uncommitted deletions;
// delete_entry depends on this.
Result<std::vector<std::string>> HistoryManager::file_names_in_use(SqliteDb& db,
                                                                   const std::vector<std::string>& names) {
  std::vector<std::string> used;
  if (names.empty()) return used;
  // One scan of the table for the whole list: the names go in as one bound JSON array.
  auto stmt = db.prepare(
      "SELECT DISTINCT file_name FROM transcription_history WHERE file_name IN (SELECT value FROM json_each(?1))");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind(1, std::string_view(Json(names).dump(-1, ' ', false, Json::error_handler_t::replace))); !st)
    return fail(st.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    used.push_back(stmt->column_text(0));
  }
  return used;
}

// Rows are deleted by id and files by name, so each pair must hold the name stored under that id.
// An id without a row is not an error. Row failures undo everything; file failures are only
// logged, since the rows are already gone by then.
Result<std::size_t> HistoryManager::delete_entry(
    const std::vector<std::pair<std::int64_t, std::string>>& entries) const {
  if (entries.empty()) return std::size_t{0};
  std::vector<std::string> names;
  {
    std::set<std::string> seen;
    // Several rows may share one recording, and an empty name stands for no recording. Entries (3,
    // "a.wav"), (4, "a.wav") and (5, "") delete three rows but leave one name, so the result is 1
    // at most.
    for (const auto& [id, name] : entries)
      if (!name.empty() && seen.insert(name).second) names.push_back(name);
  }
  std::vector<std::string> still_named;
  {
    auto db = get_connection();
    if (!db) return fail(db.error());
    // All rows go, or none: a failure half-way leaves no row whose recording was already removed.
    if (auto st = db->exec("BEGIN IMMEDIATE"); !st) return fail(st.error());
    auto stmt = db->prepare("DELETE FROM transcription_history WHERE id = ?1");
    if (!stmt) return rollback(*db, stmt.error());
    for (const auto& [id, name] : entries) {
      // The one prepared statement serves every id; SQLite refuses new bindings on a statement
      // that has run until it is reset.
      if (auto st = stmt->reset(); !st) return rollback(*db, st.error());
      if (auto st = stmt->bind(1, id); !st) return rollback(*db, st.error());
      if (auto st = stmt->run(); !st) return rollback(*db, st.error());
    }
    // Asked after the deletions and before COMMIT: the rows just deleted no longer count, and the
    // write lock held since BEGIN IMMEDIATE keeps other connections from adding a row in between.
    auto used = file_names_in_use(*db, names);
    if (!used) return rollback(*db, used.error());
    still_named = std::move(*used);
    if (auto st = db->exec("COMMIT"); !st) return rollback(*db, st.error());
  }

  std::size_t removed = 0;
  for (const auto& name : names) {
    if (std::find(still_named.begin(), still_named.end(), name) != still_named.end()) {
      log::debug(kHistoryManagerTarget, "Keeping WAV file {}: another history entry still names it", name);
      continue;
    }
    // The row is gone even when its name is refused here; only the file is left alone.
    if (!is_bare_file_name(name)) {
      log::warn(kHistoryManagerTarget, "Not deleting {}: a recording name must be a plain file name", name);
      continue;
    }
    fs::path path = recordings_dir_ / name;
    // Files go only after the commit, so a rolled back deletion never costs a recording. A file
    // that is already missing is neither counted nor logged as an error.
    if (::unlink(path.c_str()) == 0) {
      log::debug(kHistoryManagerTarget, "Deleted old WAV file: {}", path.string());
      ++removed;
    } else if (errno != ENOENT) {
      log::error(kHistoryManagerTarget, "Failed to delete WAV file {}: {}", path.string(), std::strerror(errno));
    }
  }
  return removed;
}

Status HistoryManager::emit_history_update(const HistoryUpdatePayload& payload) const {
  return events_->emit_history_update(payload);
}

void HistoryManager::emit_history_update_logged(const HistoryUpdatePayload& payload) const {
  if (auto st = emit_history_update(payload); !st)
    log::error(kHistoryManagerTarget, "Failed to emit history-updated event: {}", st.error());
}

Result<std::string> HistoryManager::reserve_recording_file(std::int64_t unix_seconds,
                                                           bool cancelled_while_recording) const {
  std::string stem = fmt::format("vorsaline-{}{}", unix_seconds, cancelled_while_recording ? "-cancelled" : "");
  constexpr int kMaxSuffix = 1000;
  // For two takes at 1700000000, the first gets "vorsaline-1700000000.wav" and the second
  // "vorsaline-1700000000-2.wav". The limit keeps the search from running on without end.
  for (int n = 1; n <= kMaxSuffix; ++n) {
    std::string name = n == 1 ? stem + ".wav" : fmt::format("{}-{}.wav", stem, n);
    fs::path path = recordings_dir_ / name;
    // Creating the file is what claims the name. With O_EXCL only one of two concurrent callers
    // can succeed; the other gets EEXIST and tries the next suffix.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    // Only a taken name is worth another try. Other errors, such as a missing folder or a full
    // disk, would meet the next name as well.
    if (errno != EEXIST) return fail(fmt::format("Cannot create recording {}: {}", path.string(), std::strerror(errno)));
  }
  return fail(fmt::format("Cannot create recording {}: every name up to -{} is taken", stem, kMaxSuffix));
}

}  // namespace vorsaline
