// The history database file: settings, log sink, statement helpers, file
// placement and permissions, and opening the write connection.
#include "session_history/database.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "session_history/detail/sql.h"
#include "session_history/sampler.h"
#include "session_history/writer.h"

namespace session_history {

  namespace fs = std::filesystem;

  std::mutex settings_mutex;
  settings_t settings;
  std::mutex lifecycle_mutex;
  std::mutex db_mutex;
  fs::path open_db_path;

  namespace {
    std::atomic<log_hook_t> log_hook {nullptr};
    sqlite3 *write_db = nullptr;  // guarded by db_mutex

    // Closes the writer's connection (caller holds db_mutex).
    void close_write_db() {
      if (write_db) {
        sqlite3_close_v2(write_db);
        write_db = nullptr;
      }
      writer::db_open.store(false);
    }

    // A process that ends without shutdown (a test program, an early exit)
    // still joins the threads and closes the file; its lines are dropped, as
    // the program log may already be gone.
    void at_process_exit() {
      log_hook.store(nullptr);
      stop_sampler();
      stop_writer();
    }

    void register_exit_handler() {
      static const bool registered = [] {
        return std::atexit(at_process_exit) == 0;
      }();
      (void) registered;
    }

    void set_mode(const fs::path &path, fs::perms mode) {
      std::error_code ec;
      fs::permissions(path, mode, fs::perm_options::replace, ec);
      if (ec) {
        log_line_t {2} << "session_history: failed to tighten permissions for " << path.string() << ": " << ec.message();
      }
    }
  }  // namespace

  log_line_t::~log_line_t() {
    if (auto hook = log_hook.load()) {
      hook(level_, text_.str());
    }
  }

  void set_log_callback(log_hook_t hook) {
    log_hook.store(hook);
  }

  sqlite3 *writer_connection() {
    return write_db;
  }

  void connection_closer_t::operator()(sqlite3 *db) const {
    sqlite3_close_v2(db);
  }

  void statement_finalizer_t::operator()(sqlite3_stmt *statement) const {
    sqlite3_finalize(statement);
  }

  bool exec_sql(sqlite3 *db, const char *sql) {
    char *error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
      log_line_t {3} << "session_history: exec failed (" << rc << "): " << (error ? error : "unknown");
      sqlite3_free(error);
      return false;
    }
    return true;
  }

  statement_t prepare_sql(sqlite3 *db, const char *sql) {
    sqlite3_stmt *statement = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK) {
      log_line_t {3} << "session_history: prepare failed (" << rc << "): " << sqlite3_errmsg(db) << " | SQL: " << sql;
      sqlite3_finalize(statement);
      return nullptr;
    }
    return statement_t {statement};
  }

  std::int64_t query_int64(sqlite3 *db, const char *sql, const std::string &parameter) {
    auto statement = prepare_sql(db, sql);
    if (!statement) {
      return 0;
    }
    detail::bind_text(statement.get(), 1, parameter);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) {
      return 0;
    }
    return sqlite3_column_int64(statement.get(), 0);
  }

  bool delete_session_row(sqlite3 *db, const std::string &uuid, bool count_rows, std::int64_t *rows) {
    auto statement = prepare_sql(db, "DELETE FROM sessions WHERE uuid = ?");
    if (statement) {
      detail::bind_text(statement.get(), 1, uuid);
      if (sqlite3_step(statement.get()) == SQLITE_DONE) {
        if (count_rows && rows) {
          *rows = sqlite3_changes(db);
        }
        return true;
      }
    }
    log_line_t {3} << "session_history: delete failed for uuid=" << uuid << ": " << sqlite3_errmsg(db);
    return false;
  }

  bool column_exists(sqlite3 *db, const std::string &table, const std::string &column) {
    // Only the module's own table names reach this text.
    const std::string sql = "PRAGMA table_info(" + table + ")";
    auto statement = prepare_sql(db, sql.c_str());
    if (!statement) {
      return false;
    }
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
      if (detail::column_text(statement.get(), 1) == column) {
        return true;
      }
    }
    return false;
  }

  bool has_cascade_fk(sqlite3 *db, const std::string &table) {
    const std::string sql = "PRAGMA foreign_key_list(" + table + ")";
    auto statement = prepare_sql(db, sql.c_str());
    if (!statement) {
      return false;
    }
    // Columns: id, seq, table, from, to, on_update, on_delete, match.
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
      if (sqlite3_column_type(statement.get(), 2) == SQLITE_NULL || sqlite3_column_type(statement.get(), 3) == SQLITE_NULL ||
          sqlite3_column_type(statement.get(), 6) == SQLITE_NULL) {
        continue;
      }
      if (detail::column_text(statement.get(), 2) == "sessions" && detail::column_text(statement.get(), 3) == "session_uuid" &&
          detail::column_text(statement.get(), 6) == "CASCADE") {
        return true;
      }
    }
    return false;
  }

  bool move_legacy_file(const fs::path &from, const fs::path &to) {
    std::error_code ec;
    if (!fs::exists(from, ec) || ec) {
      return false;
    }
    const bool target_exists = fs::exists(to, ec);
    if (target_exists || ec) {
      return false;
    }
    const auto folder = to.parent_path();
    if (!folder.empty()) {
      fs::create_directories(folder, ec);
      if (ec) {
        log_line_t {2} << "session_history: failed to create isolated history directory " << folder.string() << ": " << ec.message();
        return false;
      }
    }
    fs::rename(from, to, ec);
    if (ec) {
      log_line_t {2} << "session_history: failed to move legacy database file " << from.string() << " to " << to.string() << ": "
                     << ec.message();
      return false;
    }
    return true;
  }

  void tighten_permissions(const fs::path &database) {
    // A mode change follows links: a link is never changed, whatever it
    // points to.
    const auto own_entry = [](const fs::path &path) {
      std::error_code ec;
      const auto status = fs::symlink_status(path, ec);
      return !ec && fs::exists(status) && !fs::is_symlink(status);
    };
    const auto folder = database.parent_path();
    if (!folder.empty() && folder.filename() == "session_history" && own_entry(folder)) {
      set_mode(folder, fs::perms::owner_all);
    }
    for (const auto &file : {database, fs::path {database.string() + "-wal"}, fs::path {database.string() + "-shm"}}) {
      if (own_entry(file)) {
        set_mode(file, fs::perms::owner_read | fs::perms::owner_write);
      }
    }
  }

  void stop_writer() {
    {
      std::lock_guard lk {writer::queue_mutex};
      writer::running.store(false);
    }
    writer::queue_cv.notify_all();
    writer::join();
    std::lock_guard lk {db_mutex};
    close_write_db();
    open_db_path.clear();
  }

  void init() {
    fs::path path;
    {
      std::lock_guard lk {db_mutex};
      {
        std::lock_guard settings_lk {settings_mutex};
        open_db_path = settings.db_path;
      }
      path = open_db_path;
      if (writer::running.load() && write_db) {
        return;
      }
    }
    bool enabled;
    {
      std::lock_guard lk {settings_mutex};
      enabled = settings.enabled;
    }
    if (!enabled) {
      log_line_t {1} << "session_history: disabled by configuration";
      return;
    }
    log_line_t {1} << "session_history: initializing database at " << path.string();
    {
      std::lock_guard lk {db_mutex};
      if (writer::running.load() && write_db) {
        return;
      }
      const auto folder = path.parent_path();
      if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) {
          log_line_t {3} << "session_history: failed to create DB directory " << folder.string() << ": " << ec.message();
          return;
        }
      }
      for (const auto &file : {path, fs::path {path.string() + "-wal"}, fs::path {path.string() + "-shm"}}) {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(file, ec))) {
          log_line_t {3} << "session_history: refusing " << file.string() << ": it is a symbolic link";
          return;
        }
      }
      tighten_permissions(path);
      sqlite3 *db = nullptr;
      const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
      if (rc != SQLITE_OK) {
        log_line_t {3} << "session_history: failed to open write DB: " << (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return;
      }
      close_write_db();
      write_db = db;
      exec_sql(write_db, "PRAGMA foreign_keys = ON");
      sqlite3_busy_timeout(write_db, 3000);
      if (!create_or_migrate_schema(write_db)) {
        close_write_db();
        return;
      }
      // Logs its own failure; the history works without it.
      detail::end_abandoned_sessions(write_db);
      writer::db_open.store(true);
    }
    tighten_permissions(path);
    register_exit_handler();
    writer::next_sequence.store(0);
    writer::failed_writes.store(0);
    writer::dropped_samples.store(0);
    writer::degraded.store(false);
    writer::running.store(true);
    writer::start();
    schedule_prune();
    log_line_t {1} << "session_history: initialized";
  }

}  // namespace session_history
