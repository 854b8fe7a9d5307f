// The web console's reads: list of ended sessions and one session's detail,
// on a read connection of their own.
#include "session_history/queries.h"

#include <sqlite3.h>

#include "session_history/detail/sql.h"

namespace session_history {

  namespace {

    constexpr const char *session_columns =
      "SELECT uuid, protocol, client_name, device_name, app_name, width, height, target_fps, encoder_bitrate_kbps, codec, hdr, yuv444, "
      "audio_channels, start_time_unix, end_time_unix, duration_seconds, verdict, requested_bitrate_kbps, server_version, host_cpu_model, "
      "host_gpu_model, stream_gpu_model FROM sessions ";

    constexpr const char *samples_full_sql =
      "SELECT session_uuid, timestamp_unix, bytes_sent_total, packets_sent_video, frames_sent, last_frame_index, video_dropped, "
      "audio_dropped, client_reported_losses, idr_requests, ref_invalidations, encode_latency_ms, actual_fps, actual_bitrate_kbps, "
      "frame_interval_jitter_ms, host_cpu_percent, host_gpu_percent, host_gpu_encoder_percent, host_ram_percent, host_vram_percent, "
      "host_cpu_temp_c, host_gpu_temp_c, host_net_rx_bps, host_net_tx_bps FROM samples WHERE session_uuid = ? ORDER BY timestamp_unix";
    constexpr const char *samples_newest_sql =
      "SELECT session_uuid, timestamp_unix, bytes_sent_total, packets_sent_video, frames_sent, last_frame_index, video_dropped, "
      "audio_dropped, client_reported_losses, idr_requests, ref_invalidations, encode_latency_ms, actual_fps, actual_bitrate_kbps, "
      "frame_interval_jitter_ms, host_cpu_percent, host_gpu_percent, host_gpu_encoder_percent, host_ram_percent, host_vram_percent, "
      "host_cpu_temp_c, host_gpu_temp_c, host_net_rx_bps, host_net_tx_bps FROM (  SELECT session_uuid, timestamp_unix, bytes_sent_total, "
      "packets_sent_video,   frames_sent, last_frame_index, video_dropped, audio_dropped,   client_reported_losses, idr_requests, "
      "ref_invalidations,   encode_latency_ms, actual_fps, actual_bitrate_kbps, frame_interval_jitter_ms,   host_cpu_percent, "
      "host_gpu_percent, host_gpu_encoder_percent,   host_ram_percent, host_vram_percent, host_cpu_temp_c, host_gpu_temp_c,   "
      "host_net_rx_bps, host_net_tx_bps   FROM samples WHERE session_uuid = ? ORDER BY timestamp_unix DESC LIMIT ?) ORDER BY timestamp_unix";
    constexpr const char *events_full_sql =
      "SELECT session_uuid, timestamp_unix, event_type, payload FROM events WHERE session_uuid = ? ORDER BY timestamp_unix";
    constexpr const char *events_newest_sql =
      "SELECT session_uuid, timestamp_unix, event_type, payload FROM (  SELECT session_uuid, timestamp_unix, event_type, payload   FROM "
      "events WHERE session_uuid = ? ORDER BY timestamp_unix DESC LIMIT ?) ORDER BY timestamp_unix";

    constexpr int samples_shown = 1800;
    constexpr int events_shown = 500;

    std::int32_t column_int32(sqlite3_stmt *s, int column, std::int32_t fallback = 0) {
      return static_cast<std::int32_t>(detail::column_int64(s, column, fallback));
    }

    session_sample_t read_sample(sqlite3_stmt *s) {
      session_sample_t x;
      x.session_uuid = detail::column_text(s, 0);
      x.timestamp_unix = detail::column_double(s, 1, 0);
      std::int64_t *counters[] = {&x.bytes_sent_total, &x.packets_sent_video, &x.frames_sent,          &x.last_frame_index,
                                  &x.video_dropped,    &x.audio_dropped,      &x.client_reported_losses};
      int column = 2;
      for (auto *counter : counters) {
        *counter = detail::column_int64(s, column++, 0);
      }
      x.idr_requests = column_int32(s, column++);
      x.ref_invalidations = column_int32(s, column++);
      for (auto *rate : {&x.encode_latency_ms, &x.actual_fps, &x.actual_bitrate_kbps, &x.frame_interval_jitter_ms}) {
        *rate = detail::column_double(s, column++, 0);
      }
      for (auto *host : {&x.host_cpu_percent, &x.host_gpu_percent, &x.host_gpu_encoder_percent, &x.host_ram_percent, &x.host_vram_percent,
                         &x.host_cpu_temp_c, &x.host_gpu_temp_c, &x.host_net_rx_bps, &x.host_net_tx_bps}) {
        *host = detail::column_double(s, column++, -1);
      }
      return x;
    }

    session_event_t read_event(sqlite3_stmt *s) {
      return {detail::column_text(s, 0), detail::column_double(s, 1, 0), detail::column_text(s, 2), detail::column_text(s, 3)};
    }

    // Binds the uuid (and the row limit unless a full load) and reads every row.
    template<class T, class F>
    std::vector<T> read_rows(sqlite3 *db, const char *sql, const std::string &uuid, int limit, F read) {
      std::vector<T> rows;
      auto s = prepare_sql(db, sql);
      if (!s) {
        return rows;
      }
      detail::bind_text(s.get(), 1, uuid);
      if (limit > 0) {
        sqlite3_bind_int(s.get(), 2, limit);
      }
      while (sqlite3_step(s.get()) == SQLITE_ROW) {
        rows.push_back(read(s.get()));
      }
      return rows;
    }

  }  // namespace

  connection_t open_read_db() {
    std::string path;
    {
      std::lock_guard lk {db_mutex};
      path = open_db_path.string();
    }
    if (path.empty()) {
      return nullptr;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
      log_line_t {3} << "session_history: failed to open read DB: " << (db ? sqlite3_errmsg(db) : "out of memory");
      sqlite3_close_v2(db);
      return nullptr;
    }
    connection_t connection {db};
    exec_sql(db, "PRAGMA foreign_keys = ON");
    sqlite3_busy_timeout(db, 3000);
    return connection;
  }

  bool with_read_connection(const std::function<void(sqlite3 *)> &query) {
    if (auto connection = open_read_db()) {
      query(connection.get());
      return true;
    }
    std::lock_guard lk {db_mutex};
    if (auto *db = writer_connection()) {
      query(db);
      return true;
    }
    return false;
  }

  std::optional<verdict_figures_t> verdict_figures(sqlite3 *db, const std::string &uuid) {
    auto statement = prepare_sql(db,
                                 "SELECT COUNT(*), SUM(CASE WHEN encode_latency_ms > 16 THEN 1 ELSE 0 END), MAX(client_reported_losses), "
                                 "MAX(frames_sent) FROM samples WHERE session_uuid = ?");
    if (!statement) {
      return std::nullopt;
    }
    detail::bind_text(statement.get(), 1, uuid);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) {
      return std::nullopt;
    }
    verdict_figures_t figures;
    figures.samples = detail::column_int64(statement.get(), 0, 0);
    figures.slow_samples = detail::column_int64(statement.get(), 1, 0);
    figures.reported_losses = detail::column_int64(statement.get(), 2, 0);
    figures.frames_sent = detail::column_int64(statement.get(), 3, 0);
    return figures;
  }

  session_summary_t read_session_summary(sqlite3_stmt *s) {
    session_summary_t r;
    r.uuid = detail::column_text(s, 0);
    r.protocol = detail::column_text(s, 1);
    r.client_name = detail::column_text(s, 2);
    r.device_name = detail::column_text(s, 3);
    r.app_name = detail::column_text(s, 4);
    r.width = column_int32(s, 5);
    r.height = column_int32(s, 6);
    r.target_fps = column_int32(s, 7);
    r.encoder_bitrate_kbps = column_int32(s, 8);
    r.codec = detail::column_text(s, 9);
    r.hdr = detail::column_int64(s, 10, 0) != 0;
    r.yuv444 = detail::column_int64(s, 11, 0) != 0;
    r.audio_channels = column_int32(s, 12);
    r.start_time_unix = detail::column_double(s, 13, 0);
    r.end_time_unix = detail::column_double(s, 14, 0);
    r.duration_seconds = detail::column_double(s, 15, 0);
    r.verdict = detail::column_text(s, 16, "unknown");
    r.requested_bitrate_kbps = column_int32(s, 17, r.encoder_bitrate_kbps);
    r.server_version = detail::column_text(s, 18);
    r.host_cpu_model = detail::column_text(s, 19);
    r.host_gpu_model = detail::column_text(s, 20);
    r.stream_gpu_model = detail::column_text(s, 21);
    return r;
  }

  std::vector<session_summary_t> list_sessions(sqlite3 *db, std::int32_t limit, std::int32_t offset) {
    std::vector<session_summary_t> sessions;
    const std::string sql = std::string {session_columns} + "WHERE end_time_unix IS NOT NULL ORDER BY end_time_unix DESC LIMIT ? OFFSET ?";
    auto s = prepare_sql(db, sql.c_str());
    if (!s) {
      return sessions;
    }
    sqlite3_bind_int(s.get(), 1, limit);
    sqlite3_bind_int(s.get(), 2, offset);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      sessions.push_back(read_session_summary(s.get()));
    }
    return sessions;
  }

  std::optional<session_detail_t> load_session_detail(sqlite3 *db, const std::string &uuid, bool full) {
    session_detail_t detail;
    {
      const std::string sql = std::string {session_columns} + "WHERE uuid = ?";
      auto s = prepare_sql(db, sql.c_str());
      if (!s) {
        return std::nullopt;
      }
      detail::bind_text(s.get(), 1, uuid);
      if (sqlite3_step(s.get()) != SQLITE_ROW) {
        return std::nullopt;
      }
      detail.session = read_session_summary(s.get());
    }
    detail.total_samples = query_int64(db, "SELECT COUNT(*) FROM samples WHERE session_uuid = ?", uuid);
    detail.total_events = query_int64(db, "SELECT COUNT(*) FROM events WHERE session_uuid = ?", uuid);
    if (!full) {
      detail.samples_truncated = detail.total_samples > samples_shown;
      detail.events_truncated = detail.total_events > events_shown;
    }
    detail.samples = read_rows<session_sample_t>(db, full ? samples_full_sql : samples_newest_sql, uuid, full ? 0 : samples_shown, read_sample);
    detail.events = read_rows<session_event_t>(db, full ? events_full_sql : events_newest_sql, uuid, full ? 0 : events_shown, read_event);
    return detail;
  }

}  // namespace session_history
