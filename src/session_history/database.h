// The history database file: where it lives, its settings, the write
// connection with its schema and migrations, the module's log sink and the
// statement helpers every part of the module uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace session_history {

  // Current schema version, kept in the database's user_version.
  constexpr int schema_version = 7;

  // Filled by start-up and the configuration reload; guarded by
  // settings_mutex.
  struct settings_t {
    bool enabled = true;
    std::int32_t ttl_days = 0;  // 0: no age limit
    std::uint64_t db_size_limit_bytes = 0;  // 0: no size limit
    std::string db_path;  // the database file; empty after shutdown
  };

  extern std::mutex settings_mutex;
  extern settings_t settings;  // guarded by settings_mutex

  // Serialises start-up, reload and shutdown of the module: the callers of
  // init, start_sampler, stop_sampler and stop_writer hold it; shutdown and
  // apply_settings take it themselves.
  extern std::mutex lifecycle_mutex;

  // Guards the write connection and open_db_path. Lock order: lifecycle_mutex,
  // db_mutex, settings_mutex; never together with the writer's queue_mutex.
  extern std::mutex db_mutex;
  extern std::filesystem::path open_db_path;  // guarded by db_mutex; what init opened last

  // The writer's own connection, null while closed. Caller holds db_mutex.
  sqlite3 *writer_connection();

  // The module's log sink: level 0 debug, 1 info, 2 warning, 3 error. Lines
  // are dropped while none is installed.
  using log_hook_t = void (*)(int level, const std::string &text);
  void set_log_callback(log_hook_t hook);

  // Builds one line and hands it to the sink when it goes out of scope.
  class log_line_t {
  public:
    explicit log_line_t(int level):
        level_ {level} {}

    log_line_t(const log_line_t &) = delete;
    log_line_t &operator=(const log_line_t &) = delete;
    ~log_line_t();

    template<class T>
    log_line_t &operator<<(const T &value) {
      text_ << value;
      return *this;
    }

  private:
    int level_;
    std::ostringstream text_;
  };

  // Owners of connections and statements.
  struct connection_closer_t {
    void operator()(sqlite3 *db) const;
  };
  using connection_t = std::unique_ptr<sqlite3, connection_closer_t>;

  struct statement_finalizer_t {
    void operator()(sqlite3_stmt *statement) const;
  };
  using statement_t = std::unique_ptr<sqlite3_stmt, statement_finalizer_t>;

  // Statement helpers; each reports its own failure through the sink.
  bool exec_sql(sqlite3 *db, const char *sql);
  statement_t prepare_sql(sqlite3 *db, const char *sql);
  // The first column of the first row, 0 without one; `parameter` is bound
  // to parameter 1 as text.
  std::int64_t query_int64(sqlite3 *db, const char *sql, const std::string &parameter);
  // Deletes one session row (its samples and events cascade); `rows` gets the
  // count of deleted rows when asked.
  bool delete_session_row(sqlite3 *db, const std::string &uuid, bool count_rows, std::int64_t *rows);
  bool column_exists(sqlite3 *db, const std::string &table, const std::string &column);
  // True when `table` references sessions(uuid) with ON DELETE CASCADE.
  bool has_cascade_fk(sqlite3 *db, const std::string &table);

  // Creates a new schema or brings an older one up to the current version.
  bool create_or_migrate_schema(sqlite3 *db);

  // Moves one file of the older layout; true only when it was moved.
  bool move_legacy_file(const std::filesystem::path &from, const std::filesystem::path &to);

  // History folder 0700 (only when it is named session_history), the
  // database and its -wal and -shm files 0600.
  void tighten_permissions(const std::filesystem::path &database);

  // Opens the write connection, creates or migrates the schema, ends the
  // sessions an earlier run left open and starts the writer. Does nothing
  // more while the writer runs with an open connection. Caller holds
  // lifecycle_mutex.
  void init();

}  // namespace session_history
