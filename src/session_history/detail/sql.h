// Helpers the module's files share: binding and reading columns, and the
// statements that end a session with its verdict.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace session_history::detail {

  inline void bind_text(sqlite3_stmt *statement, int index, const std::string &text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }

  // A NULL text (or one past the result's columns) reads as `fallback`.
  inline std::string column_text(sqlite3_stmt *statement, int column, const char *fallback = "") {
    if (column >= sqlite3_column_count(statement) || sqlite3_column_type(statement, column) == SQLITE_NULL) {
      return fallback;
    }
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
  }

  inline double column_double(sqlite3_stmt *statement, int column, double fallback) {
    if (column >= sqlite3_column_count(statement) || sqlite3_column_type(statement, column) == SQLITE_NULL) {
      return fallback;
    }
    return sqlite3_column_double(statement, column);
  }

  inline std::int64_t column_int64(sqlite3_stmt *statement, int column, std::int64_t fallback) {
    if (column >= sqlite3_column_count(statement) || sqlite3_column_type(statement, column) == SQLITE_NULL) {
      return fallback;
    }
    return sqlite3_column_int64(statement, column);
  }

  // "failed", "degraded", "healthy" or "unknown" from the session's samples.
  std::string session_verdict(sqlite3 *db, const std::string &uuid);

  // Sets the end time, duration and verdict of a session row; false with
  // the error logged when the update fails. No row is not a failure.
  bool end_session_row(sqlite3 *db, const std::string &uuid, double end_time_unix);

  // Ends the sessions an earlier run left without an end (the host was
  // killed) at their last sample, or their start; false when that fails.
  bool end_abandoned_sessions(sqlite3 *db);

  // Seconds since 1970 on the system clock, fraction kept.
  double now_unix();

}  // namespace session_history::detail
