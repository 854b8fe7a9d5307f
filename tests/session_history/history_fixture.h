// What the history tests share: a private history folder with the module's
// settings pointing into it, the module's log lines, a second connection to
// the real database file, and fixture databases written by the sqlite3
// program.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session_history/session_history.h"
#include "support/process.h"

namespace history_test {

  using namespace std::chrono_literals;
  namespace fs = std::filesystem;

  // The module's log lines, kept for the checks.
  struct log_lines_t {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;  // guarded by mutex
  };

  inline log_lines_t &log_lines() {
    static log_lines_t lines;
    return lines;
  }

  inline void keep_line(int level, const std::string &text) {
    auto &l = log_lines();
    std::lock_guard lk {l.mutex};
    l.lines.emplace_back(level, text);
  }

  // Lines at `level` (any level for -1) that contain `fragment`.
  inline std::size_t logged(const std::string &fragment, int level = -1) {
    auto &l = log_lines();
    std::lock_guard lk {l.mutex};
    return static_cast<std::size_t>(std::count_if(l.lines.begin(), l.lines.end(), [&](const auto &line) {
      return (level < 0 || line.first == level) && line.second.find(fragment) != std::string::npos;
    }));
  }

  inline std::size_t logged_count() {
    auto &l = log_lines();
    std::lock_guard lk {l.mutex};
    return l.lines.size();
  }

  inline std::string all_lines() {
    auto &l = log_lines();
    std::lock_guard lk {l.mutex};
    std::string out;
    for (const auto &[level, text] : l.lines) {
      out += std::to_string(level) + " " + text + "\n";
    }
    return out;
  }

  inline void clear_lines() {
    auto &l = log_lines();
    std::lock_guard lk {l.mutex};
    l.lines.clear();
  }

  // Until `done` holds, at most `limit`.
  inline bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // A connection of the test's own to a database file.
  class peer_t {
  public:
    explicit peer_t(const std::string &path) {
      if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
      }
      sqlite3_busy_timeout(db_, 5000);
      exec("PRAGMA foreign_keys = ON");
    }
    ~peer_t() { sqlite3_close_v2(db_); }
    peer_t(const peer_t &) = delete;
    peer_t &operator=(const peer_t &) = delete;

    sqlite3 *get() const { return db_; }

    bool exec(const std::string &sql) {
      char *error = nullptr;
      const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
      if (rc != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (error ? error : "?");
      }
      sqlite3_free(error);
      return rc == SQLITE_OK;
    }

    // The first column of each row, as text ("NULL" for NULL).
    std::vector<std::string> column(const std::string &sql) {
      std::vector<std::string> values;
      sqlite3_stmt *s = nullptr;
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        return values;
      }
      while (sqlite3_step(s) == SQLITE_ROW) {
        const auto *text = sqlite3_column_text(s, 0);
        values.emplace_back(text ? reinterpret_cast<const char *>(text) : "NULL");
      }
      sqlite3_finalize(s);
      return values;
    }

    std::string text(const std::string &sql) {
      const auto values = column(sql);
      return values.empty() ? "<no row>" : values.front();
    }

    long long number(const std::string &sql) { return std::stoll(text(sql)); }

  private:
    sqlite3 *db_ = nullptr;
  };

  inline double now_unix() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  // Writes a database with the sqlite3 program from SQL text.
  inline void write_with_sqlite3(const std::string &path, const std::string &sql) {
    test_support::process_options_t options;
    options.stdin_text = sql;
    const auto result = test_support::run_process({"sqlite3", "-bail", path}, options);
    ASSERT_EQ(result.exit_code, 0) << "sqlite3 (scripts/install-deps installs it): " << result.err;
  }

  inline std::string fixture_sql(const std::string &name) {
    return test_support::slurp(fs::path {QUILLMERE_TEST_SOURCE_DIR} / "session_history" / "fixtures" / name);
  }

  // Holds the writer inside its next batch: while held, commands stay in
  // their queues. Made while the writer runs and is idle.

  class writer_hold_t {
  public:
    writer_hold_t():
        lock_ {session_history::db_mutex} {
      session_history::writer::write_cmd_t plug;
      plug.kind = session_history::writer::cmd_kind_e::prune;
      EXPECT_TRUE(session_history::writer::enqueue(std::move(plug)));
      EXPECT_TRUE(eventually([] {
        std::lock_guard lk {session_history::writer::queue_mutex};
        return session_history::writer::control_queue.empty();
      }));
    }

    // Counts the writer connection's commits in commits() from now on (the
    // plug's batch included).
    void count_commits() {
      commits() = 0;
      sqlite3_commit_hook(
        session_history::writer_connection(),
        [](void *) {
          ++commits();
          return 0;
        },
        nullptr);
    }

    static std::atomic<int> &commits() {
      static std::atomic<int> count {0};
      return count;
    }

    void release() {
      if (lock_.owns_lock()) {
        lock_.unlock();
      }
    }

  private:
    std::unique_lock<std::mutex> lock_;
  };

  // Each test gets its own history folder; the module's threads and
  // connection go at the end of every test.
  class history_fixture: public testing::Test {
  protected:
    void SetUp() override {
      clear_lines();
      session_history::set_log_callback(keep_line);
      session_history::set_sampler_sources({});
      folder_ = test_support::make_temp_dir("history");
      db_path_ = folder_ + "/session_history/session_history.db";
      configure(true, 0, 0);
    }

    void TearDown() override {
      session_history::shutdown();
      session_history::set_sampler_sources({});
      session_history::set_log_callback(nullptr);
      std::error_code ec;
      fs::remove_all(folder_, ec);
    }

    void configure(bool enabled, std::int32_t ttl_days, std::uint64_t size_limit) {
      std::lock_guard lk {session_history::settings_mutex};
      session_history::settings.enabled = enabled;
      session_history::settings.ttl_days = ttl_days;
      session_history::settings.db_size_limit_bytes = size_limit;
      session_history::settings.db_path = db_path_;
    }

    void open_history() {
      std::lock_guard lk {session_history::lifecycle_mutex};
      session_history::init();
    }

    void stop_writer() {
      std::lock_guard lk {session_history::lifecycle_mutex};
      session_history::stop_writer();
    }

    // Until the writer has applied everything queued before this call: a
    // prune with a completion goes behind it.
    bool drained() {
      auto done = std::make_shared<std::promise<bool>>();
      auto future = done->get_future();
      session_history::writer::write_cmd_t prune;
      prune.kind = session_history::writer::cmd_kind_e::prune;
      prune.prune_done = done;
      if (!session_history::writer::enqueue(std::move(prune))) {
        return false;
      }
      return future.wait_for(10s) == std::future_status::ready && future.get();
    }

    static session_history::registered_session_t session(const std::string &uuid) {
      session_history::registered_session_t s;
      s.uuid = uuid;
      s.protocol = "rtsp";
      s.client_name = s.device_name = "Deck";
      s.app_name = "Desktop";
      s.width = 1280;
      s.height = 720;
      s.target_fps = 60;
      s.encoder_bitrate_kbps = 10000;
      s.requested_bitrate_kbps = 12000;
      s.codec = "h264";
      s.audio_channels = 2;
      s.server_version = "2.0.0";
      s.host_cpu_model = "CPU";
      s.host_gpu_model = "GPU";
      return s;
    }

    static session_history::writer::write_cmd_t begin_command(const std::string &uuid) {
      session_history::writer::write_cmd_t c;
      c.kind = session_history::writer::cmd_kind_e::begin_session;
      c.session = session(uuid);
      return c;
    }

    static session_history::writer::write_cmd_t end_command(const std::string &uuid) {
      session_history::writer::write_cmd_t c;
      c.kind = session_history::writer::cmd_kind_e::end_session;
      c.uuid = uuid;
      return c;
    }

    static session_history::writer::write_cmd_t sample_command(const std::string &uuid, double time, std::int64_t frames,
                                                               std::int64_t losses = 0, double latency = 5) {
      session_history::writer::write_cmd_t c;
      c.kind = session_history::writer::cmd_kind_e::sample;
      c.sample.session_uuid = uuid;
      c.sample.timestamp_unix = time;
      c.sample.frames_sent = frames;
      c.sample.client_reported_losses = losses;
      c.sample.encode_latency_ms = latency;
      return c;
    }

    static session_history::writer::write_cmd_t event_command(const std::string &uuid, double time, const std::string &type) {
      session_history::writer::write_cmd_t c;
      c.kind = session_history::writer::cmd_kind_e::event;
      c.event = {uuid, time, type, {}};
      return c;
    }

    std::string folder_;
    std::string db_path_;
  };

}  // namespace history_test
