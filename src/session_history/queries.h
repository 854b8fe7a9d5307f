// The read side of the history: a read connection of its own per request and
// the web console's list and detail queries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session_history/database.h"
#include "session_history/records.h"

namespace session_history {

  // A new connection to the database the writer has open (never created
  // here); empty when history was not initialised or the open failed.
  connection_t open_read_db();

  // Runs `query` on a read connection or, when none opens, on the writer's
  // connection while holding db_mutex. False when neither is open.
  bool with_read_connection(const std::function<void(sqlite3 *)> &query);

  // One page of ended sessions, newest end first.
  std::vector<session_summary_t> list_sessions(sqlite3 *db, std::int32_t limit, std::int32_t offset);

  // One session (running or ended) with its samples and events; empty when
  // it does not exist.
  std::optional<session_detail_t> load_session_detail(sqlite3 *db, const std::string &uuid, bool full);

  // What a session's verdict is taken from: its samples, those whose encode
  // latency was over 16 ms, and its reported losses and sent frames (the
  // sample counters are cumulative, so their largest values are the
  // session's totals).
  struct verdict_figures_t {
    std::int64_t samples = 0;
    std::int64_t slow_samples = 0;
    std::int64_t reported_losses = 0;
    std::int64_t frames_sent = 0;
  };

  // The figures over the samples the session keeps; empty when they cannot
  // be read.
  std::optional<verdict_figures_t> verdict_figures(sqlite3 *db, const std::string &uuid);

  // The row reader of both session queries; fewer trailing columns read as
  // their defaults.
  session_summary_t read_session_summary(sqlite3_stmt *statement);

}  // namespace session_history
