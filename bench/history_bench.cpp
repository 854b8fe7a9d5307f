// The history writer's batch of 128 samples over four sessions that already
// hold 7200 samples each (so every batch trims), against bare prepared
// sqlite3 inserts of the same rows in one transaction on a file of the same
// schema and size. `ratio` is the writer's time over the bare inserts'.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "session_history/session_history.h"

namespace {

  namespace sh = session_history;
  namespace fs = std::filesystem;

  constexpr int sessions = 4;
  constexpr int batch_size = 128;
  constexpr int kept = 7200;

  void exec(sqlite3 *db, const std::string &sql) {
    char *error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "history_bench: %s: %s\n", sql.c_str(), error ? error : "?");
      sqlite3_free(error);
      std::abort();
    }
  }

  std::string uuid_of(int s) {
    return "SESSION-" + std::to_string(s);
  }

  // Four running sessions with 7200 samples each.
  void fill(sqlite3 *db) {
    for (int s = 0; s < sessions; ++s) {
      exec(db, "INSERT INTO sessions (uuid, protocol, start_time_unix) VALUES ('" + uuid_of(s) + "', 'rtsp', 1)");
      exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kept) +
                 ") INSERT INTO samples (session_uuid, timestamp_unix, frames_sent) SELECT '" + uuid_of(s) + "', i, i FROM n");
    }
  }

  // The history opened by init on a fresh folder, its writer idle; and a
  // second file with the same schema for the bare inserts.
  struct bench_files_t {
    std::string folder;
    sqlite3 *bare = nullptr;
    double next_time = kept + 1;

    bench_files_t() {
      char pattern[] = "/tmp/history-bench-XXXXXX";
      folder = mkdtemp(pattern);
      {
        std::lock_guard lk {sh::settings_mutex};
        sh::settings = {true, 0, 0, folder + "/session_history/session_history.db"};
      }
      {
        std::lock_guard lk {sh::lifecycle_mutex};
        sh::init();
      }
      {
        std::lock_guard lk {sh::db_mutex};
        fill(sh::writer_connection());
      }
      // The same schema, written by the same code, in a file of its own.
      sqlite3_open((folder + "/session_history/session_history.db").c_str(), &bare);
      exec(bare, "VACUUM INTO '" + folder + "/bare.db'");
      sqlite3_close_v2(bare);
      sqlite3_open((folder + "/bare.db").c_str(), &bare);
      exec(bare, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON");
    }

    ~bench_files_t() {
      sqlite3_close_v2(bare);
      sh::shutdown();
      std::error_code ec;
      fs::remove_all(folder, ec);
    }

    std::vector<sh::writer::write_cmd_t> batch() {
      std::vector<sh::writer::write_cmd_t> commands;
      for (int i = 0; i < batch_size; ++i) {
        sh::writer::write_cmd_t c;
        c.kind = sh::writer::cmd_kind_e::sample;
        c.sample.session_uuid = uuid_of(i % sessions);
        c.sample.timestamp_unix = next_time + i / sessions;
        c.sample.frames_sent = static_cast<std::int64_t>(next_time) + i;
        c.sample.actual_fps = 60;
        commands.push_back(std::move(c));
      }
      next_time += batch_size / sessions;
      return commands;
    }

    void bare_inserts(const std::vector<sh::writer::write_cmd_t> &commands) {
      static const char *sql =
        "INSERT INTO samples (session_uuid, timestamp_unix, bytes_sent_total, packets_sent_video, frames_sent, last_frame_index, "
        "video_dropped, audio_dropped, client_reported_losses, idr_requests, ref_invalidations, encode_latency_ms, actual_fps, "
        "actual_bitrate_kbps, frame_interval_jitter_ms, host_cpu_percent, host_gpu_percent, host_gpu_encoder_percent, host_ram_percent, "
        "host_vram_percent, host_cpu_temp_c, host_gpu_temp_c, host_net_rx_bps, host_net_tx_bps) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
      sqlite3_stmt *s = nullptr;
      sqlite3_prepare_v2(bare, sql, -1, &s, nullptr);
      exec(bare, "BEGIN IMMEDIATE");
      for (const auto &c : commands) {
        const auto &x = c.sample;
        int i = 1;
        sqlite3_bind_text(s, i++, x.session_uuid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(s, i++, x.timestamp_unix);
        for (auto v : {x.bytes_sent_total, x.packets_sent_video, x.frames_sent, x.last_frame_index, x.video_dropped, x.audio_dropped,
                       x.client_reported_losses}) {
          sqlite3_bind_int64(s, i++, v);
        }
        sqlite3_bind_int(s, i++, x.idr_requests);
        sqlite3_bind_int(s, i++, x.ref_invalidations);
        for (auto v : {x.encode_latency_ms, x.actual_fps, x.actual_bitrate_kbps, x.frame_interval_jitter_ms, x.host_cpu_percent,
                       x.host_gpu_percent, x.host_gpu_encoder_percent, x.host_ram_percent, x.host_vram_percent, x.host_cpu_temp_c,
                       x.host_gpu_temp_c, x.host_net_rx_bps, x.host_net_tx_bps}) {
          sqlite3_bind_double(s, i++, v);
        }
        sqlite3_step(s);
        sqlite3_reset(s);
      }
      exec(bare, "COMMIT");
      sqlite3_finalize(s);
    }
  };

  double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Both paths on the same rows in alternating order, each timed by hand.
  void writer_batch_against_bare_inserts(benchmark::State &state) {
    bench_files_t files;
    double writer_total = 0;
    double bare_total = 0;
    bool writer_first = true;
    for (auto _ : state) {
      auto commands = files.batch();
      double writer_time = 0;
      double bare_time = 0;
      for (int turn = 0; turn < 2; ++turn) {
        const auto start = std::chrono::steady_clock::now();
        if ((turn == 0) == writer_first) {
          if (!sh::writer::apply_batch(commands)) {
            state.SkipWithError("the batch failed");
            return;
          }
          writer_time = seconds_since(start);
        } else {
          files.bare_inserts(commands);
          bare_time = seconds_since(start);
        }
      }
      writer_first = !writer_first;
      writer_total += writer_time;
      bare_total += bare_time;
      state.SetIterationTime(writer_time + bare_time);
    }
    state.counters["writer_us"] = benchmark::Counter(writer_total * 1e6 / static_cast<double>(state.iterations()));
    state.counters["bare_us"] = benchmark::Counter(bare_total * 1e6 / static_cast<double>(state.iterations()));
    state.counters["ratio"] = benchmark::Counter(bare_total > 0 ? writer_total / bare_total : 0);
  }

  BENCHMARK(writer_batch_against_bare_inserts)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
