#pragma once
// A thin owner of one SQLite connection and its prepared statements. Every value reaches SQL as a
// bound parameter; every failure comes back as SQLite's own message.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vorsaline {

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters are numbered from 1, as ?1, ?2, ... in the statement text.
  Status bind(int index, std::int64_t value);
  Status bind(int index, std::string_view value);
  // Without this a string literal would convert to bool and bind 1.
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const std::optional<std::string>& value);  // none binds NULL
  Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }

  // Runs one step: true when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Runs to the end, for statements that give no rows.
  Status run();
  // Makes the statement ready to run again with new bindings.
  Status reset();

  int column_count() const;
  // The index of the result column with this name, or none.
  std::optional<int> column_index(std::string_view name) const;
  bool column_is_null(int col) const;
  bool column_is_integer(int col) const;
  bool column_is_text(int col) const;
  std::int64_t column_int64(int col) const;
  std::string column_text(int col) const;

  const std::string& sql() const { return sql_; }

 private:
  friend class SqliteDb;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, std::string sql) : db_(db), stmt_(stmt), sql_(std::move(sql)) {}
  Status check_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
};

class SqliteDb {
 public:
  // Opens read-write, creating the file when missing, with extended result codes on.
  static Result<SqliteDb> open(const std::filesystem::path& path, int busy_timeout_ms);

  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();

  // Runs every statement of a batch that takes no parameters.
  Status exec(std::string_view sql);
  Result<SqliteStatement> prepare(std::string_view sql);
  // The first column of the first row of a statement without parameters.
  Result<std::int64_t> query_int64(std::string_view sql);
  Result<std::string> query_text(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows that the last INSERT, UPDATE or DELETE changed.
  std::int64_t changes() const;
  bool in_transaction() const;
  std::string error_text() const;

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace vorsaline
