// Ending a session row: its verdict from its samples, its end time and
// duration; and ending the rows an earlier run left open.
#include <chrono>
#include <vector>

#include "session_history/database.h"
#include "session_history/detail/sql.h"
#include "session_history/queries.h"

namespace session_history::detail {

  double now_unix() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 1e9;
  }

  std::string session_verdict(sqlite3 *db, const std::string &uuid) {
    const auto figures = verdict_figures(db, uuid);
    if (!figures || figures->samples <= 0) {
      return "unknown";
    }
    const auto &f = *figures;
    if (f.frames_sent > 0 && static_cast<double>(f.reported_losses) / static_cast<double>(f.frames_sent) > 0.05) {
      return "failed";
    }
    if (f.slow_samples > 0 || f.reported_losses > 0) {
      return "degraded";
    }
    return "healthy";
  }

  bool end_session_row(sqlite3 *db, const std::string &uuid, double end_time_unix) {
    const auto verdict = session_verdict(db, uuid);
    auto statement = prepare_sql(db, "UPDATE sessions SET end_time_unix = ?, duration_seconds = ? - start_time_unix, verdict = ? WHERE uuid = ?");
    if (!statement) {
      return false;
    }
    sqlite3_bind_double(statement.get(), 1, end_time_unix);
    sqlite3_bind_double(statement.get(), 2, end_time_unix);
    bind_text(statement.get(), 3, verdict);
    bind_text(statement.get(), 4, uuid);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) {
      log_line_t {3} << "session_history: end_session update failed for uuid=" << uuid << ": " << sqlite3_errmsg(db);
      return false;
    }
    return true;
  }

  bool end_abandoned_sessions(sqlite3 *db) {
    struct open_t {
      std::string uuid;
      double end = 0;
    };
    std::vector<open_t> open;
    {
      auto statement = prepare_sql(db,
                                   "SELECT uuid, COALESCE((SELECT MAX(timestamp_unix) FROM samples WHERE session_uuid = sessions.uuid), "
                                   "start_time_unix) FROM sessions WHERE end_time_unix IS NULL");
      if (!statement) {
        return false;
      }
      while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        open.push_back({column_text(statement.get(), 0), column_double(statement.get(), 1, 0)});
      }
    }
    if (open.empty()) {
      return true;
    }
    if (!exec_sql(db, "BEGIN IMMEDIATE TRANSACTION")) {
      return false;
    }
    for (const auto &session : open) {
      if (!end_session_row(db, session.uuid, session.end)) {
        exec_sql(db, "ROLLBACK");
        return false;
      }
    }
    if (!exec_sql(db, "COMMIT")) {
      exec_sql(db, "ROLLBACK");
      return false;
    }
    log_line_t {1} << "session_history: ended " << open.size() << " session(s) left open by an earlier run";
    return true;
  }

}  // namespace session_history::detail
