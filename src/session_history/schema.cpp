// The history schema and the migrations that bring a file of an older
// version up to the current one.
#include "session_history/database.h"

#include <sqlite3.h>

#include "session_history/detail/sql.h"

namespace session_history {

  namespace {

    constexpr const char *sessions_table = R"(CREATE TABLE IF NOT EXISTS sessions (
  uuid TEXT PRIMARY KEY,
  protocol TEXT NOT NULL,
  client_name TEXT,
  device_name TEXT,
  app_name TEXT,
  width INTEGER,
  height INTEGER,
  target_fps INTEGER,
  encoder_bitrate_kbps INTEGER,
  requested_bitrate_kbps INTEGER,
  codec TEXT,
  hdr INTEGER DEFAULT 0,
  yuv444 INTEGER DEFAULT 0,
  audio_channels INTEGER,
  start_time_unix REAL NOT NULL,
  end_time_unix REAL,
  duration_seconds REAL,
  verdict TEXT DEFAULT 'unknown',
  server_version TEXT,
  host_cpu_model TEXT,
  host_gpu_model TEXT,
  stream_gpu_model TEXT
);
)";

    // The samples and events tables without IF NOT EXISTS: the rebuild
    // creates them under their own names.
    constexpr const char *samples_columns = R"( (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_uuid TEXT NOT NULL REFERENCES sessions(uuid) ON DELETE CASCADE,
  timestamp_unix REAL NOT NULL,
  bytes_sent_total INTEGER DEFAULT 0,
  packets_sent_video INTEGER DEFAULT 0,
  frames_sent INTEGER DEFAULT 0,
  last_frame_index INTEGER DEFAULT 0,
  video_dropped INTEGER DEFAULT 0,
  audio_dropped INTEGER DEFAULT 0,
  client_reported_losses INTEGER DEFAULT 0,
  idr_requests INTEGER DEFAULT 0,
  ref_invalidations INTEGER DEFAULT 0,
  encode_latency_ms REAL DEFAULT 0,
  actual_fps REAL DEFAULT 0,
  actual_bitrate_kbps REAL DEFAULT 0,
  frame_interval_jitter_ms REAL DEFAULT 0,
  host_cpu_percent REAL DEFAULT -1,
  host_gpu_percent REAL DEFAULT -1,
  host_gpu_encoder_percent REAL DEFAULT -1,
  host_ram_percent REAL DEFAULT -1,
  host_vram_percent REAL DEFAULT -1,
  host_cpu_temp_c REAL DEFAULT -1,
  host_gpu_temp_c REAL DEFAULT -1,
  host_net_rx_bps REAL DEFAULT -1,
  host_net_tx_bps REAL DEFAULT -1
);
)";

    constexpr const char *events_columns = R"( (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_uuid TEXT NOT NULL REFERENCES sessions(uuid) ON DELETE CASCADE,
  timestamp_unix REAL NOT NULL,
  event_type TEXT NOT NULL,
  payload TEXT
);
)";

    constexpr const char *samples_indexes =
      "CREATE INDEX IF NOT EXISTS idx_samples_session ON samples(session_uuid);"
      "CREATE INDEX IF NOT EXISTS idx_samples_time ON samples(session_uuid, timestamp_unix);";
    constexpr const char *events_indexes =
      "CREATE INDEX IF NOT EXISTS idx_events_session ON events(session_uuid);"
      "CREATE INDEX IF NOT EXISTS idx_events_time ON events(session_uuid, timestamp_unix);";
    constexpr const char *sessions_index =
      "CREATE INDEX IF NOT EXISTS idx_sessions_end_time ON sessions(end_time_unix DESC) WHERE end_time_unix IS NOT NULL;";

    std::string schema_script() {
      return std::string {"PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\n"} + sessions_table + "CREATE TABLE IF NOT EXISTS samples" +
             samples_columns + samples_indexes + "\nCREATE TABLE IF NOT EXISTS events" + events_columns + events_indexes + "\n" +
             sessions_index;
    }

    bool run_schema_script(sqlite3 *db) {
      if (!exec_sql(db, schema_script().c_str())) {
        log_line_t {3} << "session_history: schema creation failed";
        return false;
      }
      return true;
    }

    bool set_user_version(sqlite3 *db) {
      return exec_sql(db, ("PRAGMA user_version = " + std::to_string(schema_version)).c_str());
    }

    bool table_exists(sqlite3 *db, const char *name) {
      auto statement = prepare_sql(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? LIMIT 1");
      if (!statement) {
        return false;
      }
      sqlite3_bind_text(statement.get(), 1, name, -1, SQLITE_STATIC);
      return sqlite3_step(statement.get()) == SQLITE_ROW;
    }

    int user_version(sqlite3 *db) {
      auto statement = prepare_sql(db, "PRAGMA user_version");
      if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) {
        return 0;
      }
      return sqlite3_column_int(statement.get(), 0);
    }

    bool add_column(sqlite3 *db, const std::string &table, const std::string &column, const std::string &declaration) {
      if (column_exists(db, table, column)) {
        return true;
      }
      if (!exec_sql(db, ("ALTER TABLE " + table + " ADD COLUMN " + column + " " + declaration).c_str())) {
        log_line_t {3} << "session_history: failed to add column " << table << "." << column;
        return false;
      }
      return true;
    }

    bool rename_column(sqlite3 *db, const std::string &from, const std::string &to) {
      if (!column_exists(db, "sessions", from) || column_exists(db, "sessions", to)) {
        return true;
      }
      if (!exec_sql(db, ("ALTER TABLE sessions RENAME COLUMN " + from + " TO " + to).c_str())) {
        log_line_t {3} << "session_history: failed to rename sessions." << from << " to " << to;
        return false;
      }
      return true;
    }

    struct rebuild_t {
      const char *table;
      const char *legacy;
      const char *columns;
      const char *column_list;
      const char *indexes;
    };

    constexpr rebuild_t rebuilds[] = {
      {"samples", "samples_legacy_no_cascade", samples_columns,
       "id, session_uuid, timestamp_unix, bytes_sent_total, packets_sent_video, frames_sent, last_frame_index, video_dropped, audio_dropped, "
       "client_reported_losses, idr_requests, ref_invalidations, encode_latency_ms, actual_fps, actual_bitrate_kbps, "
       "frame_interval_jitter_ms, host_cpu_percent, host_gpu_percent, host_gpu_encoder_percent, host_ram_percent, host_vram_percent, "
       "host_cpu_temp_c, host_gpu_temp_c, host_net_rx_bps, host_net_tx_bps",
       samples_indexes},
      {"events", "events_legacy_no_cascade", events_columns, "id, session_uuid, timestamp_unix, event_type, payload", events_indexes},
    };

    bool rebuild_table(sqlite3 *db, const rebuild_t &r) {
      const std::string table = r.table;
      const std::string legacy = r.legacy;
      return exec_sql(db, ("ALTER TABLE " + table + " RENAME TO " + legacy).c_str()) &&
             exec_sql(db, ("CREATE TABLE " + table + r.columns).c_str()) &&
             exec_sql(db, ("INSERT INTO " + table + " (" + r.column_list + ") SELECT " + r.column_list + " FROM " + legacy).c_str()) &&
             exec_sql(db, ("DROP TABLE " + legacy).c_str()) && exec_sql(db, r.indexes);
    }

    // Both tables in one transaction, foreign keys off around it (the pragma
    // does nothing inside a transaction): a host killed half-way keeps the
    // old tables rather than a renamed one that fails every later start.
    bool rebuild_with_cascade(sqlite3 *db) {
      if (!exec_sql(db, "PRAGMA foreign_keys = OFF")) {
        return false;
      }
      bool ok = exec_sql(db, "BEGIN IMMEDIATE TRANSACTION");
      if (ok) {
        for (const auto &r : rebuilds) {
          if (!rebuild_table(db, r)) {
            log_line_t {3} << "session_history: failed to rebuild " << r.table << " table with ON DELETE CASCADE";
            ok = false;
            break;
          }
        }
        ok = ok && exec_sql(db, "COMMIT");
        if (!ok) {
          exec_sql(db, "ROLLBACK");
        }
      }
      exec_sql(db, "PRAGMA foreign_keys = ON");
      return ok;
    }

    struct added_column_t {
      const char *table;
      const char *column;
      const char *declaration;
    };

    // The columns each older version lacks, by the version that added them.
    constexpr added_column_t from_version_1[] = {{"sessions", "target_requested_bitrate_kbps", "INTEGER"}};
    constexpr added_column_t from_version_2[] = {
      {"sessions", "host_cpu_model", "TEXT"},
      {"sessions", "host_gpu_model", "TEXT"},
      {"samples", "host_cpu_percent", "REAL DEFAULT -1"},
      {"samples", "host_gpu_percent", "REAL DEFAULT -1"},
      {"samples", "host_gpu_encoder_percent", "REAL DEFAULT -1"},
      {"samples", "host_ram_percent", "REAL DEFAULT -1"},
      {"samples", "host_vram_percent", "REAL DEFAULT -1"},
      {"samples", "host_cpu_temp_c", "REAL DEFAULT -1"},
      {"samples", "host_gpu_temp_c", "REAL DEFAULT -1"},
      {"samples", "host_net_rx_bps", "REAL DEFAULT -1"},
      {"samples", "host_net_tx_bps", "REAL DEFAULT -1"},
    };
    constexpr added_column_t from_version_3[] = {{"sessions", "yuv444", "INTEGER DEFAULT 0"}, {"sessions", "server_version", "TEXT"}};
    constexpr added_column_t from_version_4[] = {{"sessions", "stream_gpu_model", "TEXT"}};

    template<std::size_t n>
    bool add_columns(sqlite3 *db, const added_column_t (&columns)[n]) {
      for (const auto &c : columns) {
        if (!add_column(db, c.table, c.column, c.declaration)) {
          return false;
        }
      }
      return true;
    }

    bool migrate(sqlite3 *db, int version) {
      if (version <= 1 && !add_columns(db, from_version_1)) {
        return false;
      }
      if (version <= 2 && !add_columns(db, from_version_2)) {
        return false;
      }
      if (version <= 3 && !add_columns(db, from_version_3)) {
        return false;
      }
      if (version <= 4 && !add_columns(db, from_version_4)) {
        return false;
      }
      if (version <= 5 && !(rename_column(db, "target_bitrate_kbps", "encoder_bitrate_kbps") &&
                            rename_column(db, "target_requested_bitrate_kbps", "requested_bitrate_kbps"))) {
        return false;
      }
      const bool rebuild = version <= 6 || !has_cascade_fk(db, "samples") || !has_cascade_fk(db, "events");
      if (rebuild && !rebuild_with_cascade(db)) {
        return false;
      }
      return set_user_version(db);
    }

  }  // namespace

  bool create_or_migrate_schema(sqlite3 *db) {
    const bool existing = table_exists(db, "sessions") || table_exists(db, "samples") || table_exists(db, "events");
    if (!run_schema_script(db)) {
      return false;
    }
    if (!existing) {
      return set_user_version(db);
    }
    return migrate(db, user_version(db));
  }

}  // namespace session_history
