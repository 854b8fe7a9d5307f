// The database file: its place and modes, the schema of a new file, the
// migrations of every older layout, and opening.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "history_fixture.h"

namespace {

  using namespace history_test;
  namespace sh = session_history;

  unsigned mode_of(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777u) : 0xFFFFu;
  }

  std::set<std::string> set_of(const std::vector<std::string> &values) {
    return {values.begin(), values.end()};
  }

  const std::set<std::string> current_session_columns {
    "uuid", "protocol", "client_name", "device_name", "app_name", "width", "height", "target_fps", "encoder_bitrate_kbps",
    "requested_bitrate_kbps", "codec", "hdr", "yuv444", "audio_channels", "start_time_unix", "end_time_unix", "duration_seconds",
    "verdict", "server_version", "host_cpu_model", "host_gpu_model", "stream_gpu_model"};

  const std::set<std::string> indexes {"idx_samples_session", "idx_samples_time", "idx_events_session", "idx_events_time",
                                       "idx_sessions_end_time"};

  using database = history_fixture;

  TEST_F(database, a_new_file_gets_the_schema_in_wal_mode_with_private_modes) {
    open_history();
    ASSERT_TRUE(sh::is_enabled()) << all_lines();
    EXPECT_EQ(logged("session_history: initialized", 1), 1u);
    EXPECT_EQ(logged("session_history: initializing database at " + db_path_, 1), 1u);
    ASSERT_TRUE(drained());

    peer_t peer {db_path_};
    EXPECT_EQ(set_of(peer.column("SELECT name FROM sqlite_master WHERE type = 'table'")),
              (std::set<std::string> {"sessions", "samples", "events", "sqlite_sequence"}));
    EXPECT_EQ(set_of(peer.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%'")), indexes);
    EXPECT_NE(peer.text("SELECT sql FROM sqlite_master WHERE name = 'idx_sessions_end_time'").find("WHERE end_time_unix IS NOT NULL"),
              std::string::npos);
    EXPECT_EQ(set_of(peer.column("SELECT name FROM pragma_table_info('sessions')")), current_session_columns);
    EXPECT_EQ(peer.column("SELECT name FROM pragma_table_info('samples')").size(), 25u);
    EXPECT_EQ(peer.number("PRAGMA user_version"), 7);
    EXPECT_EQ(peer.text("PRAGMA journal_mode"), "wal");
    EXPECT_TRUE(sh::has_cascade_fk(peer.get(), "samples"));
    EXPECT_TRUE(sh::has_cascade_fk(peer.get(), "events"));

    EXPECT_EQ(mode_of(folder_ + "/session_history"), 0700u);
    for (const auto *suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(db_path_ + suffix), 0600u) << suffix;
    }
  }

  // Every older layout opens as version 7 with its rows and ids.
  struct migration_case_t {
    const char *name;
    const char *fixture;
    const char *extra;  // SQL run after the fixture
    const char *requested_of_a;  // requested_bitrate_kbps of session A afterwards
  };

  const migration_case_t migration_cases[] = {
    {"version 0", "v0.sql", "", "NULL"},
    {"version 0 with a later column already there", "v0.sql", "ALTER TABLE sessions ADD COLUMN yuv444 INTEGER DEFAULT 0;", "NULL"},
    {"version 2", "v2.sql", "", "25000"},
    {"version 4", "v4.sql", "", "25000"},
    {"version 5", "v5.sql", "", "25000"},
    {"version 6", "v6.sql", "", "25000"},
    {"version 7 whose events lost the cascade", "v7_events_without_cascade.sql", "", "25000"},
    {"version 9", "v9.sql", "", "25000"},
  };

  TEST_F(database, every_older_layout_opens_as_the_current_one_with_rows_and_ids_kept) {
    for (const auto &c : migration_cases) {
      SCOPED_TRACE(c.name);
      std::error_code ec;
      fs::remove_all(folder_ + "/session_history", ec);
      fs::create_directories(folder_ + "/session_history");
      ASSERT_NO_FATAL_FAILURE(write_with_sqlite3(db_path_, fixture_sql(c.fixture) + c.extra));

      clear_lines();
      open_history();
      ASSERT_TRUE(sh::is_enabled()) << all_lines();
      EXPECT_EQ(logged("", 3), 0u) << all_lines();
      stop_writer();

      peer_t peer {db_path_};
      EXPECT_EQ(peer.number("PRAGMA user_version"), 7);
      EXPECT_EQ(set_of(peer.column("SELECT name FROM pragma_table_info('sessions')")), current_session_columns);
      EXPECT_EQ(peer.column("SELECT name FROM pragma_table_info('samples')").size(), 25u);
      EXPECT_EQ(set_of(peer.column("SELECT name FROM sqlite_master WHERE type = 'table'")),
                (std::set<std::string> {"sessions", "samples", "events", "sqlite_sequence"}));
      EXPECT_EQ(set_of(peer.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%'")), indexes);
      EXPECT_TRUE(sh::has_cascade_fk(peer.get(), "samples"));
      EXPECT_TRUE(sh::has_cascade_fk(peer.get(), "events"));
      EXPECT_EQ(peer.column("SELECT uuid FROM sessions ORDER BY uuid"), (std::vector<std::string> {"A", "B"}));
      EXPECT_EQ(peer.column("SELECT id FROM samples ORDER BY id"), (std::vector<std::string> {"5", "9", "12"}));
      EXPECT_EQ(peer.column("SELECT id FROM events ORDER BY id"), (std::vector<std::string> {"3", "7"}));
      EXPECT_EQ(peer.text("SELECT encoder_bitrate_kbps FROM sessions WHERE uuid = 'A'"), "20000");
      EXPECT_EQ(peer.text("SELECT requested_bitrate_kbps FROM sessions WHERE uuid = 'A'"), c.requested_of_a);
      EXPECT_EQ(peer.text("SELECT end_time_unix FROM sessions WHERE uuid = 'B'"), "2050.0") << "ended rows keep their end";

      // The cascading keys work: a session takes its samples and events.
      EXPECT_TRUE(peer.exec("DELETE FROM sessions WHERE uuid = 'A'"));
      EXPECT_EQ(peer.column("SELECT id FROM samples ORDER BY id"), (std::vector<std::string> {"12"}));
      EXPECT_EQ(peer.column("SELECT id FROM events ORDER BY id"), (std::vector<std::string> {"7"}));
    }
  }

  // A rebuild that fails half-way leaves the old tables as they were, not a
  // renamed table that would fail every later start.
  TEST_F(database, a_failed_rebuild_keeps_the_old_tables) {
    fs::create_directories(folder_ + "/session_history");
    ASSERT_NO_FATAL_FAILURE(write_with_sqlite3(db_path_, fixture_sql("v6.sql") + "CREATE TABLE events_legacy_no_cascade (x);"));
    open_history();
    EXPECT_FALSE(sh::is_enabled());
    EXPECT_EQ(logged("session_history: failed to rebuild events table with ON DELETE CASCADE", 3), 1u) << all_lines();
    {
      peer_t peer {db_path_};
      EXPECT_EQ(peer.number("PRAGMA user_version"), 6);
      EXPECT_EQ(peer.column("SELECT name FROM sqlite_master WHERE name = 'samples_legacy_no_cascade'").size(), 0u);
      EXPECT_EQ(peer.column("SELECT id FROM samples ORDER BY id"), (std::vector<std::string> {"5", "9", "12"}));
      EXPECT_FALSE(sh::has_cascade_fk(peer.get(), "samples")) << "the samples rebuild went back with the transaction";
      EXPECT_TRUE(peer.exec("DROP TABLE events_legacy_no_cascade"));
    }
    open_history();
    EXPECT_TRUE(sh::is_enabled()) << all_lines();
  }

  TEST_F(database, sessions_an_earlier_run_left_open_are_ended_at_their_last_sample) {
    open_history();
    stop_writer();
    {
      peer_t peer {db_path_};
      peer.exec(
        "INSERT INTO sessions (uuid, protocol, start_time_unix) VALUES ('with-samples', 'rtsp', 1000), ('bare', 'rtsp', 3000);"
        "INSERT INTO samples (session_uuid, timestamp_unix, frames_sent, client_reported_losses) VALUES "
        "('with-samples', 1002, 100, 0), ('with-samples', 1004, 200, 3);");
    }
    clear_lines();
    open_history();
    ASSERT_TRUE(sh::is_enabled());
    EXPECT_EQ(logged("session_history: ended 2 session(s) left open by an earlier run", 1), 1u) << all_lines();
    auto db = sh::open_read_db();
    ASSERT_TRUE(db);
    const auto listed = sh::list_sessions(db.get(), 10, 0);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].uuid, "bare");
    EXPECT_EQ(listed[0].end_time_unix, 3000);
    EXPECT_EQ(listed[0].duration_seconds, 0);
    EXPECT_EQ(listed[0].verdict, "unknown");
    EXPECT_EQ(listed[1].uuid, "with-samples");
    EXPECT_EQ(listed[1].end_time_unix, 1004);
    EXPECT_EQ(listed[1].duration_seconds, 4);
    EXPECT_EQ(listed[1].verdict, "degraded");
  }

  TEST_F(database, disabled_history_opens_nothing_but_keeps_the_path_for_readers) {
    configure(false, 0, 0);
    open_history();
    EXPECT_FALSE(sh::is_enabled());
    EXPECT_EQ(logged("session_history: disabled by configuration", 1), 1u);
    EXPECT_FALSE(fs::exists(db_path_));
    std::lock_guard lk {sh::db_mutex};
    EXPECT_EQ(sh::open_db_path, db_path_);
    EXPECT_EQ(sh::writer_connection(), nullptr);
  }

  TEST_F(database, a_file_that_cannot_be_opened_leaves_history_off) {
    fs::create_directories(db_path_);  // a folder where the file should be
    open_history();
    EXPECT_FALSE(sh::is_enabled());
    EXPECT_EQ(logged("session_history: failed to open write DB: ", 3), 1u) << all_lines();
    EXPECT_FALSE(sh::writer_status().available);
  }

  TEST_F(database, init_while_open_does_nothing_more) {
    open_history();
    ASSERT_TRUE(sh::is_enabled());
    clear_lines();
    open_history();
    EXPECT_TRUE(sh::is_enabled());
    EXPECT_EQ(logged_count(), 0u) << all_lines();
  }

  struct move_case_t {
    const char *name;
    bool from_exists;
    bool to_exists;
    bool to_parent_is_file;
    bool moved;
  };

  const move_case_t move_cases[] = {
    {"only the legacy file", true, false, false, true},
    {"both files: neither is touched", true, true, false, false},
    {"no legacy file", false, false, false, false},
    {"the history folder cannot be made", true, false, true, false},
  };

  TEST_F(database, a_legacy_file_moves_only_when_the_new_one_is_absent) {
    for (const auto &c : move_cases) {
      SCOPED_TRACE(c.name);
      test_support::temp_dir_t dir {"legacy"};
      const auto from = dir.path + "/session_history.db";
      const auto folder = dir.path + "/session_history";
      const auto to = folder + "/session_history.db";
      if (c.from_exists) {
        std::ofstream {from} << "legacy";
      }
      if (c.to_parent_is_file) {
        std::ofstream {folder} << "in the way";
      } else if (c.to_exists) {
        fs::create_directories(folder);
        std::ofstream {to} << "new";
      }
      clear_lines();
      EXPECT_EQ(sh::move_legacy_file(from, to), c.moved);
      if (c.moved) {
        EXPECT_FALSE(fs::exists(from));
        EXPECT_EQ(test_support::slurp(to), "legacy");
      } else {
        EXPECT_EQ(fs::exists(from), c.from_exists);
      }
      if (c.to_exists) {
        EXPECT_EQ(test_support::slurp(to), "new");
      }
      EXPECT_EQ(logged("session_history: failed to create isolated history directory ", 2), c.to_parent_is_file ? 1u : 0u);
    }
  }

  struct permission_case_t {
    const char *name;
    const char *folder;
    unsigned folder_mode_after;  // from 0755
    bool with_wal;
  };

  const permission_case_t permission_cases[] = {
    {"the history folder", "session_history", 0700, true},
    {"a folder with another name keeps its mode", "elsewhere", 0755, true},
    {"no -wal and -shm files", "session_history", 0700, false},
  };

  TEST_F(database, tightening_touches_the_history_folder_and_the_database_files) {
    for (const auto &c : permission_cases) {
      SCOPED_TRACE(c.name);
      test_support::temp_dir_t dir {"modes"};
      const auto folder = dir.path + "/" + c.folder;
      fs::create_directories(folder);
      fs::permissions(folder, static_cast<fs::perms>(0755));
      const auto db = folder + "/session_history.db";
      std::vector<std::string> files {db};
      if (c.with_wal) {
        files.push_back(db + "-wal");
        files.push_back(db + "-shm");
      }
      for (const auto &file : files) {
        std::ofstream {file} << "x";
        fs::permissions(file, static_cast<fs::perms>(0644));
      }
      clear_lines();
      sh::tighten_permissions(db);
      EXPECT_EQ(mode_of(folder), c.folder_mode_after);
      for (const auto &file : files) {
        EXPECT_EQ(mode_of(file), 0600u) << file;
      }
      EXPECT_FALSE(fs::exists(db + "-wal") && !c.with_wal);
      EXPECT_EQ(logged_count(), 0u) << all_lines();
    }
  }

}  // namespace
