// The writer thread: gathers the queued commands into batches and applies
// each batch in one transaction.
#include <sqlite3.h>

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "session_history/database.h"
#include "session_history/detail/sql.h"
#include "session_history/writer.h"

namespace session_history::writer {

  namespace {

    using namespace std::chrono_literals;

    constexpr std::int64_t samples_kept = 7200;
    constexpr std::int64_t events_kept = 2000;
    constexpr int ended_sessions_kept = 50;

    constexpr const char *stale_check_sql = "SELECT end_time_unix FROM sessions WHERE uuid = ?";
    constexpr const char *begin_sql =
      "INSERT OR IGNORE INTO sessions (uuid, protocol, client_name, device_name, app_name,  width, height, target_fps, encoder_bitrate_kbps, "
      "requested_bitrate_kbps,  codec, hdr, yuv444, audio_channels, start_time_unix, server_version, host_cpu_model, host_gpu_model, "
      "stream_gpu_model) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    constexpr const char *sample_sql =
      "INSERT INTO samples (session_uuid, timestamp_unix, bytes_sent_total, packets_sent_video,  frames_sent, last_frame_index, "
      "video_dropped, audio_dropped,  client_reported_losses, idr_requests, ref_invalidations,  encode_latency_ms, actual_fps, "
      "actual_bitrate_kbps, frame_interval_jitter_ms,  host_cpu_percent, host_gpu_percent, host_gpu_encoder_percent,  host_ram_percent, "
      "host_vram_percent, host_cpu_temp_c, host_gpu_temp_c,  host_net_rx_bps, host_net_tx_bps) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    constexpr const char *sample_trim_sql =
      "DELETE FROM samples WHERE id IN (  SELECT id FROM samples WHERE session_uuid = ?   ORDER BY timestamp_unix DESC, id DESC LIMIT -1 "
      "OFFSET ?)";
    constexpr const char *event_sql = "INSERT INTO events (session_uuid, timestamp_unix, event_type, payload) VALUES (?,?,?,?)";
    constexpr const char *event_trim_sql =
      "DELETE FROM events WHERE id IN (  SELECT id FROM events WHERE session_uuid = ?   ORDER BY timestamp_unix DESC, id DESC LIMIT -1 "
      "OFFSET ?)";

    bool any_queued() {
      return !control_queue.empty() || !priority_queue.empty() || !regular_queue.empty() || !sample_queue.empty();
    }

    // Moves the queued commands into the batch in the writer's order: control
    // commands (each end or delete preceded by its session's backlog), events,
    // the regular queue, then up to `sample_limit` samples. Caller holds
    // queue_mutex.
    void fill_batch(std::vector<write_cmd_t> &batch, std::size_t sample_limit) {
      while (!control_queue.empty()) {
        auto command = std::move(control_queue.front());
        control_queue.pop_front();
        if ((command.kind == cmd_kind_e::end_session || command.kind == cmd_kind_e::delete_session) && !command.uuid.empty()) {
          pull_session_backlog(command, batch);
        }
        batch.push_back(std::move(command));
      }
      for (auto *queue : {&priority_queue, &regular_queue}) {
        for (auto &command : *queue) {
          batch.push_back(std::move(command));
        }
        queue->clear();
      }
      for (std::size_t n = 0; n < sample_limit && !sample_queue.empty(); ++n) {
        batch.push_back(std::move(sample_queue.front()));
        sample_queue.pop_front();
      }
    }

    std::int64_t pragma_value(sqlite3 *db, const char *sql) {
      auto statement = prepare_sql(db, sql);
      if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) {
        return 0;
      }
      const auto value = sqlite3_column_int64(statement.get(), 0);
      return value < 0 ? 0 : value;
    }

    // What one transaction holds beyond its statements: the statements it
    // prepared (kept for the whole batch), the sessions whose samples or events
    // still need trimming (once per session, before the commit or before the
    // session ends), and the completions met so far.
    class transaction_t {
    public:
      explicit transaction_t(sqlite3 *db):
          db_ {db} {}

      sqlite3 *db() const { return db_; }

      // A prepared statement, reset and unbound; null when it cannot be prepared.
      sqlite3_stmt *statement(const char *sql) {
        auto found = statements_.find(sql);
        if (found != statements_.end()) {
          sqlite3_reset(found->second.get());
          sqlite3_clear_bindings(found->second.get());
          return found->second.get();
        }
        auto prepared = prepare_sql(db_, sql);
        auto *raw = prepared.get();
        if (prepared) {
          statements_.emplace(sql, std::move(prepared));
        }
        return raw;
      }

      void trim_later(bool sample, const std::string &uuid, const std::string &event_type) {
        if (sample) {
          sample_trims_.insert(uuid);
        } else {
          event_trims_.emplace(uuid, event_type);
        }
      }

      // Trims one session (an end needs its verdict over what is kept) or,
      // with no uuid, every session touched.
      bool trim(const std::string *uuid) {
        for (auto it = sample_trims_.begin(); it != sample_trims_.end();) {
          if (uuid && *it != *uuid) {
            ++it;
            continue;
          }
          if (!run_trim(sample_trim_sql, *it, samples_kept)) {
            log_line_t {3} << "session_history: sample trim failed for uuid=" << *it << ": " << sqlite3_errmsg(db_);
            return false;
          }
          it = sample_trims_.erase(it);
        }
        for (auto it = event_trims_.begin(); it != event_trims_.end();) {
          if (uuid && it->first != *uuid) {
            ++it;
            continue;
          }
          if (!run_trim(event_trim_sql, it->first, events_kept)) {
            log_line_t {3} << "session_history: event trim failed for uuid=" << it->first << " type=" << it->second << ": "
                           << sqlite3_errmsg(db_);
            return false;
          }
          it = event_trims_.erase(it);
        }
        return true;
      }

      // Forgets what a rolled-back transaction left.
      void reset() {
        sample_trims_.clear();
        event_trims_.clear();
        deletes.clear();
        prunes.clear();
        had_prune = false;
      }

      std::vector<delete_completion_t> deletes;
      std::vector<bool_completion_t> prunes;
      bool had_prune = false;

    private:
      bool run_trim(const char *sql, const std::string &uuid, std::int64_t kept) {
        auto *s = statement(sql);
        if (!s) {
          return false;
        }
        detail::bind_text(s, 1, uuid);
        sqlite3_bind_int64(s, 2, kept);
        return sqlite3_step(s) == SQLITE_DONE;
      }

      sqlite3 *db_;
      std::unordered_map<const char *, statement_t> statements_;
      std::unordered_set<std::string> sample_trims_;
      std::unordered_map<std::string, std::string> event_trims_;  // uuid to the event type that needs it
    };

    // True when the session has a row without an end.
    bool session_running(transaction_t &tx, const std::string &uuid) {
      auto *s = tx.statement(stale_check_sql);
      if (!s) {
        return false;
      }
      detail::bind_text(s, 1, uuid);
      const bool running = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) == SQLITE_NULL;
      sqlite3_reset(s);
      return running;
    }

    bool apply_begin(transaction_t &tx, const registered_session_t &r) {
      auto *s = tx.statement(begin_sql);
      if (!s) {
        return false;
      }
      int i = 1;
      for (const auto *text : {&r.uuid, &r.protocol, &r.client_name, &r.device_name, &r.app_name}) {
        detail::bind_text(s, i++, *text);
      }
      for (auto value : {r.width, r.height, r.target_fps, r.encoder_bitrate_kbps, r.requested_bitrate_kbps}) {
        sqlite3_bind_int(s, i++, value);
      }
      detail::bind_text(s, i++, r.codec);
      sqlite3_bind_int(s, i++, r.hdr ? 1 : 0);
      sqlite3_bind_int(s, i++, r.yuv444 ? 1 : 0);
      sqlite3_bind_int(s, i++, r.audio_channels);
      sqlite3_bind_double(s, i++, detail::now_unix());
      for (const auto *text : {&r.server_version, &r.host_cpu_model, &r.host_gpu_model, &r.stream_gpu_model}) {
        detail::bind_text(s, i++, *text);
      }
      if (sqlite3_step(s) != SQLITE_DONE) {
        log_line_t {3} << "session_history: begin_session insert failed for uuid=" << r.uuid << ": " << sqlite3_errmsg(tx.db());
        return false;
      }
      if (sqlite3_changes(tx.db()) == 0) {
        log_line_t {2} << "session_history: begin_session ignored - uuid already present in DB: " << r.uuid
                       << " (sessions will be merged into the existing row)";
      }
      return true;
    }

    bool apply_sample(transaction_t &tx, const session_sample_t &x) {
      if (!session_running(tx, x.session_uuid)) {
        log_line_t {0} << "session_history: dropping stale sample for ended or missing session " << x.session_uuid;
        return true;
      }
      auto *s = tx.statement(sample_sql);
      if (!s) {
        return false;
      }
      int i = 1;
      detail::bind_text(s, i++, x.session_uuid);
      sqlite3_bind_double(s, i++, x.timestamp_unix);
      for (auto value : {x.bytes_sent_total, x.packets_sent_video, x.frames_sent, x.last_frame_index, x.video_dropped, x.audio_dropped,
                         x.client_reported_losses}) {
        sqlite3_bind_int64(s, i++, value);
      }
      sqlite3_bind_int(s, i++, x.idr_requests);
      sqlite3_bind_int(s, i++, x.ref_invalidations);
      for (auto value : {x.encode_latency_ms, x.actual_fps, x.actual_bitrate_kbps, x.frame_interval_jitter_ms, x.host_cpu_percent,
                         x.host_gpu_percent, x.host_gpu_encoder_percent, x.host_ram_percent, x.host_vram_percent, x.host_cpu_temp_c,
                         x.host_gpu_temp_c, x.host_net_rx_bps, x.host_net_tx_bps}) {
        sqlite3_bind_double(s, i++, value);
      }
      if (sqlite3_step(s) != SQLITE_DONE) {
        log_line_t {3} << "session_history: sample insert failed for uuid=" << x.session_uuid << ": " << sqlite3_errmsg(tx.db());
        return false;
      }
      tx.trim_later(true, x.session_uuid, {});
      return true;
    }

    bool apply_event(transaction_t &tx, const session_event_t &e) {
      if (!session_running(tx, e.session_uuid)) {
        log_line_t {0} << "session_history: dropping stale event for ended or missing session " << e.session_uuid << " type=" << e.event_type;
        return true;
      }
      auto *s = tx.statement(event_sql);
      if (!s) {
        return false;
      }
      detail::bind_text(s, 1, e.session_uuid);
      sqlite3_bind_double(s, 2, e.timestamp_unix);
      detail::bind_text(s, 3, e.event_type);
      detail::bind_text(s, 4, e.payload);
      if (sqlite3_step(s) != SQLITE_DONE) {
        log_line_t {3} << "session_history: event insert failed for uuid=" << e.session_uuid << " type=" << e.event_type << ": "
                       << sqlite3_errmsg(tx.db());
        return false;
      }
      tx.trim_later(false, e.session_uuid, e.event_type);
      return true;
    }

    bool apply_delete(transaction_t &tx, const write_cmd_t &command) {
      std::int64_t rows = 0;
      const bool ok = delete_session_row(tx.db(), command.uuid, true, &rows);
      if (ok) {
        log_line_t {1} << "Deleted session " << command.uuid << " from history (rows=" << rows << ")";
      }
      if (command.delete_done) {
        tx.deletes.push_back({command.delete_done, !ok ? delete_result_e::failed : rows <= 0 ? delete_result_e::not_found : delete_result_e::deleted});
      }
      return ok;
    }

    bool prune(sqlite3 *db) {
      std::int32_t ttl_days;
      std::uint64_t size_limit;
      {
        std::lock_guard lk {settings_mutex};
        ttl_days = settings.ttl_days;
        size_limit = settings.db_size_limit_bytes;
      }
      // In double: days × 86400 in 32 bits would wrap into a future cutoff
      // that deletes every ended session.
      const double cutoff = ttl_days > 0 ? detail::now_unix() - static_cast<double>(ttl_days) * 86400.0 : 0.0;
      const std::string count_cap =
        "DELETE FROM sessions WHERE end_time_unix IS NOT NULL AND uuid NOT IN (  SELECT uuid FROM sessions WHERE end_time_unix IS NOT NULL   "
        "ORDER BY end_time_unix DESC LIMIT " +
        std::to_string(ended_sessions_kept) + ")";
      if (!exec_sql(db, count_cap.c_str())) {
        return false;
      }
      if (cutoff > 0) {
        auto s = prepare_sql(db, "DELETE FROM sessions WHERE end_time_unix IS NOT NULL AND end_time_unix < ?");
        if (!s) {
          return false;
        }
        sqlite3_bind_double(s.get(), 1, cutoff);
        if (sqlite3_step(s.get()) != SQLITE_DONE) {
          log_line_t {3} << "session_history: TTL session prune failed: " << sqlite3_errmsg(db);
          return false;
        }
      }
      while (size_limit > 0) {
        const auto page_size = pragma_value(db, "PRAGMA page_size");
        const auto page_count = pragma_value(db, "PRAGMA page_count");
        const auto free_pages = pragma_value(db, "PRAGMA freelist_count");
        if (free_pages >= page_count || size_limit >= static_cast<std::uint64_t>(page_count - free_pages) * static_cast<std::uint64_t>(page_size)) {
          break;
        }
        auto s = prepare_sql(db, "SELECT uuid FROM sessions WHERE end_time_unix IS NOT NULL ORDER BY end_time_unix ASC LIMIT 1");
        if (!s) {
          return false;
        }
        if (sqlite3_step(s.get()) != SQLITE_ROW || sqlite3_column_type(s.get(), 0) == SQLITE_NULL) {
          break;
        }
        const auto oldest = detail::column_text(s.get(), 0);
        s.reset();
        if (!delete_session_row(db, oldest, false, nullptr)) {
          return false;
        }
      }
      return true;
    }

    bool apply_command(transaction_t &tx, const write_cmd_t &command) {
      switch (command.kind) {
        case cmd_kind_e::begin_session:
          return apply_begin(tx, command.session);
        case cmd_kind_e::end_session:
          // The verdict is taken over the samples the session keeps.
          return tx.trim(&command.uuid) && detail::end_session_row(tx.db(), command.uuid, detail::now_unix());
        case cmd_kind_e::delete_session:
          return apply_delete(tx, command);
        case cmd_kind_e::sample:
          return apply_sample(tx, command.sample);
        case cmd_kind_e::event:
          return apply_event(tx, command.event);
        case cmd_kind_e::prune: {
          tx.had_prune = true;
          const bool ok = prune(tx.db());
          if (command.prune_done) {
            tx.prunes.push_back({command.prune_done, ok});
          }
          return ok;
        }
      }
      return true;
    }

    void answer(const std::vector<delete_completion_t> &deletes, const std::vector<bool_completion_t> &prunes, bool committed) {
      for (const auto &d : deletes) {
        d.promise->set_value(committed ? d.result : delete_result_e::failed);
      }
      for (const auto &p : prunes) {
        p.promise->set_value(committed && p.ok);
      }
    }

    // Answers every completion of the commands as failed.
    void fail_all(const std::vector<write_cmd_t> &batch, std::size_t from = 0) {
      for (std::size_t i = from; i < batch.size(); ++i) {
        if (batch[i].delete_done) {
          batch[i].delete_done->set_value(delete_result_e::failed);
        }
        if (batch[i].prune_done) {
          batch[i].prune_done->set_value(false);
        }
      }
    }

    bool begin(sqlite3 *db) {
      if (!exec_sql(db, "BEGIN IMMEDIATE TRANSACTION")) {
        log_line_t {3} << "session_history: failed to begin transaction";
        return false;
      }
      return true;
    }

    // Applies the commands [first, last) of the batch after a BEGIN and
    // commits; on failure rolls back, answering nothing.
    bool run_transaction(transaction_t &tx, const std::vector<write_cmd_t> &batch, std::size_t first, std::size_t last) {
      tx.reset();
      bool ok = true;
      for (std::size_t i = first; i < last && ok; ++i) {
        ok = apply_command(tx, batch[i]);
      }
      ok = ok && tx.trim(nullptr);
      if (ok && !exec_sql(tx.db(), "COMMIT")) {
        log_line_t {3} << "session_history: failed to commit transaction";
        ok = false;
      }
      if (!ok) {
        exec_sql(tx.db(), "ROLLBACK");
        return false;
      }
      if (tx.had_prune) {
        exec_sql(tx.db(), "PRAGMA wal_checkpoint(TRUNCATE)");
        if (!open_db_path.empty()) {
          tighten_permissions(open_db_path);
        }
      }
      answer(tx.deletes, tx.prunes, true);
      return true;
    }

  }  // namespace

  void pull_session_backlog(const write_cmd_t &command, std::vector<write_cmd_t> &batch) {
    for (auto it = sample_queue.begin(); it != sample_queue.end();) {
      if (it->sample.session_uuid == command.uuid && it->sequence < command.sequence) {
        batch.push_back(std::move(*it));
        it = sample_queue.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = priority_queue.begin(); it != priority_queue.end();) {
      if (it->kind == cmd_kind_e::event && it->event.session_uuid == command.uuid && it->sequence < command.sequence) {
        batch.push_back(std::move(*it));
        it = priority_queue.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool apply_batch(std::vector<write_cmd_t> &batch) {
    if (batch.empty()) {
      return true;
    }
    std::lock_guard lk {db_mutex};
    sqlite3 *db = writer_connection();
    if (!db || !begin(db)) {
      failed_writes.fetch_add(1);
      degraded.store(true);
      fail_all(batch);
      return false;
    }
    transaction_t tx {db};
    if (run_transaction(tx, batch, 0, batch.size())) {
      return true;
    }
    failed_writes.fetch_add(1);
    degraded.store(true);
    // One command's failure loses only that command: each is applied again
    // in a transaction of its own (a lost begin would make every later
    // sample of its session stale), and a delete answers from its own.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!begin(db)) {
        fail_all(batch, i);
        break;
      }
      if (!run_transaction(tx, batch, i, i + 1)) {
        answer(tx.deletes, tx.prunes, false);
      }
    }
    return false;
  }

  void run() {
    while (running.load()) {
      std::vector<write_cmd_t> batch;
      {
        std::unique_lock lk {queue_mutex};
        queue_cv.wait_until(lk, std::chrono::steady_clock::now() + 500ms, [] {
          return !running.load() || any_queued();
        });
        fill_batch(batch, samples_per_batch);
      }
      if (!batch.empty() && !apply_batch(batch)) {
        log_line_t {3} << "session_history: failed to process writer batch";
      }
    }
    // Stopped: everything accepted goes in one final batch.
    std::vector<write_cmd_t> batch;
    {
      std::lock_guard lk {queue_mutex};
      fill_batch(batch, sample_queue.size());
    }
    if (!apply_batch(batch)) {
      log_line_t {3} << "session_history: failed to flush writer batch during shutdown";
    }
  }

}  // namespace session_history::writer
