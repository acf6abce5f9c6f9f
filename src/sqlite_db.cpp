/*
 * Wraps SQLite's C handles in two move-only owners. SqliteDb opens the connection and makes
 * statements; a SqliteStatement is bound, stepped and read, and reset before it is bound again.
 * Each statement also keeps the raw connection pointer, because SQLite stores error messages on
 * the connection; they are therefore read right after the call that failed.
 */
#include "src/sqlite_db.h"

#include <sqlite3.h>

#include <utility>

namespace vorsaline {

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)), sql_(std::move(other.sql_)) {}

// The statement held until now is finalised before the other's handles are taken over; the source
// is left with null handles, so its destructor does nothing.
SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status SqliteStatement::check_bind(int rc) {
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  return {};
}

Status SqliteStatement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the view has to stay valid
// only for this call.
Status SqliteStatement::bind(int index, std::string_view value) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status SqliteStatement::bind(int index, const std::optional<std::string>& value) {
  if (!value) return check_bind(sqlite3_bind_null(stmt_, index));
  // A string that is present but empty is bound as empty text, not as NULL. The explicit view
  // picks the text overload; a plain std::string would convert just as well to the optional one.
  return bind(index, std::string_view(*value));
}

Result<bool> SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

// Rows that do appear are stepped over and discarded.
Status SqliteStatement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

Status SqliteStatement::reset() {
  // The error of a failed step is reported by that step; reset only prepares the next run.
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values. Clearing them makes a parameter that is not bound again
  // NULL instead of the value of the previous run.
  return check_bind(sqlite3_clear_bindings(stmt_));
}

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

// Compares names exactly, case included; when two columns share a name, the first one wins.
std::optional<int> SqliteStatement::column_index(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* col = sqlite3_column_name(stmt_, i);
    if (col && name == col) return i;
  }
  return std::nullopt;
}

// Ask for the type before calling column_text, because SQLite leaves the reported type undefined
// once a value has been converted.
bool SqliteStatement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
bool SqliteStatement::column_is_integer(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER; }
bool SqliteStatement::column_is_text(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_TEXT; }

std::int64_t SqliteStatement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string SqliteStatement::column_text(int col) const {
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  // The byte count is asked for after the text, since fetching the text may convert the value and
  // change its size. Using the count keeps embedded NUL characters. SQL NULL comes back as an
  // empty string, so column_is_null is needed to tell the two apart.
  int bytes = sqlite3_column_bytes(stmt_, col);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

Result<SqliteDb> SqliteDb::open(const std::filesystem::path& path, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // Takes ownership before the result is checked: SQLite usually hands out a connection even when
  // opening fails, and it still has to be closed. raw is null only when no memory was available
  // for it.
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return fail(message);
  }
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, busy_timeout_ms) != SQLITE_OK) return fail(db.error_text());
  return db;
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// With sqlite3_close_v2, a connection that still has statements lives on inside SQLite until the
// last of them is finalised, so a statement may be destroyed after its SqliteDb.
SqliteDb::~SqliteDb() {
  // An open transaction left by an error path rolls back when the connection closes.
  if (db_) sqlite3_close_v2(db_);
}

Status SqliteDb::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a view does not promise. A failing statement stops
  // the batch; those before it keep their effect unless a surrounding transaction is rolled back.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message ? message : sqlite3_errmsg(db_);
    // The message was allocated by SQLite and has been copied above; freeing null does nothing.
    sqlite3_free(message);
    return fail(error);
  }
  return {};
}

Result<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so sql needs no terminator. Only the first statement in it is compiled.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return fail(sqlite3_errmsg(db_));
  }
  return SqliteStatement(db_, stmt, std::string(sql));
}

// No row is an error, while a NULL in the first column reads as 0.
Result<std::int64_t> SqliteDb::query_int64(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Query returned no rows");
  return stmt->column_int64(0);
}

Result<std::string> SqliteDb::query_text(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Query returned no rows");
  return stmt->column_text(0);
}

std::int64_t SqliteDb::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t SqliteDb::changes() const { return sqlite3_changes64(db_); }

// SQLite switches autocommit off at BEGIN and on again at COMMIT or ROLLBACK, including a rollback
// it makes itself after certain errors.
bool SqliteDb::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::string SqliteDb::error_text() const { return sqlite3_errmsg(db_); }

}  // namespace vorsaline
