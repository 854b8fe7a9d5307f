// The web console's reads: the list of ended sessions, one session's detail
// with its bounds, the row readers and the choice of connection.
#include "history_fixture.h"

namespace {

  using namespace history_test;
  namespace sh = session_history;

  class queries: public history_fixture {
  protected:
    void SetUp() override {
      history_fixture::SetUp();
      open_history();
      ASSERT_TRUE(drained());
    }

    // Session `uuid` with `samples` samples and `events` events.
    void add_session(const std::string &uuid, int samples, int events, const char *end = "NULL") {
      peer_t peer {db_path_};
      peer.exec("INSERT INTO sessions (uuid, protocol, start_time_unix, end_time_unix) VALUES ('" + uuid + "', 'rtsp', 1, " + end + ")");
      peer.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(samples) +
                ") INSERT INTO samples (session_uuid, timestamp_unix, frames_sent) SELECT '" + uuid + "', i, i FROM n WHERE " +
                std::to_string(samples) + " > 0");
      peer.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(events) +
                ") INSERT INTO events (session_uuid, timestamp_unix, event_type) SELECT '" + uuid + "', i, 'stall' FROM n WHERE " +
                std::to_string(events) + " > 0");
    }
  };

  TEST_F(queries, null_columns_read_as_their_defaults) {
    {
      peer_t peer {db_path_};
      peer.exec(
        "INSERT INTO sessions (uuid, protocol, encoder_bitrate_kbps, requested_bitrate_kbps, hdr, yuv444, start_time_unix, end_time_unix, "
        "verdict) VALUES ('N', 'rtsp', 3000, NULL, NULL, 1, 5, 6, NULL)");
      peer.exec(
        "INSERT INTO samples (session_uuid, timestamp_unix, frames_sent, encode_latency_ms, host_cpu_percent, host_net_tx_bps) "
        "VALUES ('N', 5.5, NULL, NULL, NULL, NULL)");
      peer.exec("INSERT INTO events (session_uuid, timestamp_unix, event_type, payload) VALUES ('N', 5.5, 'stall', NULL)");
    }
    auto db = sh::open_read_db();
    ASSERT_TRUE(db);
    const auto detail = sh::load_session_detail(db.get(), "N", false);
    ASSERT_TRUE(detail);
    const auto &s = detail->session;
    EXPECT_EQ(s.verdict, "unknown");
    EXPECT_EQ(s.requested_bitrate_kbps, 3000) << "the encoder's bitrate stands in";
    EXPECT_EQ(s.client_name, "");
    EXPECT_EQ(s.width, 0);
    EXPECT_FALSE(s.hdr);
    EXPECT_TRUE(s.yuv444);
    EXPECT_EQ(s.end_time_unix, 6);
    EXPECT_EQ(s.duration_seconds, 0);
    ASSERT_EQ(detail->samples.size(), 1u);
    EXPECT_EQ(detail->samples[0].frames_sent, 0);
    EXPECT_EQ(detail->samples[0].encode_latency_ms, 0);
    EXPECT_EQ(detail->samples[0].host_cpu_percent, -1);
    EXPECT_EQ(detail->samples[0].host_net_tx_bps, -1);
    EXPECT_EQ(detail->samples[0].host_gpu_percent, -1) << "the column's default";
    ASSERT_EQ(detail->events.size(), 1u);
    EXPECT_EQ(detail->events[0].payload, "");

    // A result with fewer trailing columns reads them as absent.
    peer_t peer {db_path_};
    sqlite3_stmt *raw = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(peer.get(),
                                 "SELECT uuid, protocol, client_name, device_name, app_name, width, height, target_fps, encoder_bitrate_kbps, "
                                 "codec, hdr, yuv444, audio_channels, start_time_unix, end_time_unix, duration_seconds, 'healthy' FROM sessions",
                                 -1, &raw, nullptr),
              SQLITE_OK);
    sh::statement_t statement {raw};
    ASSERT_EQ(sqlite3_step(raw), SQLITE_ROW);
    const auto short_row = sh::read_session_summary(raw);
    EXPECT_EQ(short_row.verdict, "healthy");
    EXPECT_EQ(short_row.requested_bitrate_kbps, 3000);
    EXPECT_EQ(short_row.server_version, "");
    EXPECT_EQ(short_row.stream_gpu_model, "");
  }

  struct bound_case_t {
    int samples;
    int events;
    bool full;
    std::size_t samples_read;
    std::size_t events_read;
    bool samples_truncated;
    bool events_truncated;
  };

  TEST_F(queries, a_detail_holds_the_newest_1800_samples_and_500_events_unless_full) {
    const bound_case_t cases[] = {
      {1800, 500, false, 1800, 500, false, false},
      {1801, 501, false, 1800, 500, true, true},
      {1801, 501, true, 1801, 501, false, false},
      {0, 0, false, 0, 0, false, false},
    };
    int n = 0;
    for (const auto &c : cases) {
      const auto uuid = "D" + std::to_string(n++);
      SCOPED_TRACE(uuid);
      add_session(uuid, c.samples, c.events, "10");
      auto db = sh::open_read_db();
      const auto detail = sh::load_session_detail(db.get(), uuid, c.full);
      ASSERT_TRUE(detail);
      EXPECT_EQ(detail->total_samples, c.samples);
      EXPECT_EQ(detail->total_events, c.events);
      EXPECT_EQ(detail->samples.size(), c.samples_read);
      EXPECT_EQ(detail->events.size(), c.events_read);
      EXPECT_EQ(detail->samples_truncated, c.samples_truncated);
      EXPECT_EQ(detail->events_truncated, c.events_truncated);
      if (!detail->samples.empty()) {
        EXPECT_EQ(detail->samples.back().timestamp_unix, c.samples) << "the newest are kept";
        EXPECT_EQ(detail->samples.front().timestamp_unix, c.samples - static_cast<double>(c.samples_read) + 1) << "oldest first";
        EXPECT_EQ(detail->events.front().timestamp_unix, c.events - static_cast<double>(c.events_read) + 1);
      }
    }
  }

  TEST_F(queries, the_list_holds_ended_sessions_newest_end_first) {
    add_session("old", 1, 0, "100");
    add_session("new", 1, 0, "300");
    add_session("middle", 1, 0, "200");
    add_session("running", 1, 0);
    auto db = sh::open_read_db();
    ASSERT_TRUE(db);
    const auto uuids = [&](int limit, int offset) {
      std::vector<std::string> out;
      for (const auto &s : sh::list_sessions(db.get(), limit, offset)) {
        out.push_back(s.uuid);
      }
      return out;
    };
    EXPECT_EQ(uuids(25, 0), (std::vector<std::string> {"new", "middle", "old"}));
    EXPECT_EQ(uuids(1, 1), (std::vector<std::string> {"middle"}));
    EXPECT_EQ(uuids(25, 3), (std::vector<std::string> {}));

    const auto running = sh::load_session_detail(db.get(), "running", false);
    ASSERT_TRUE(running) << "a running session is found by uuid";
    EXPECT_EQ(running->session.end_time_unix, 0);
    EXPECT_EQ(running->session.duration_seconds, 0);
    EXPECT_EQ(running->session.verdict, "unknown");
    EXPECT_FALSE(sh::load_session_detail(db.get(), "nobody", false));
  }

  TEST_F(queries, reads_fall_back_to_the_writer_connection_and_find_nothing_without_one) {
    add_session("kept", 1, 0, "100");
    // The file goes from under the writer: a read connection cannot open it.
    fs::rename(db_path_, db_path_ + ".moved");
    std::vector<sh::session_summary_t> listed;
    EXPECT_TRUE(sh::with_read_connection([&](sqlite3 *db) {
      listed = sh::list_sessions(db, 25, 0);
    }));
    EXPECT_EQ(logged("session_history: failed to open read DB: ", 3), 1u) << all_lines();
    ASSERT_EQ(listed.size(), 1u) << "read on the writer's own connection";
    EXPECT_EQ(listed[0].uuid, "kept");

    stop_writer();
    clear_lines();
    EXPECT_FALSE(sh::open_read_db());
    EXPECT_FALSE(sh::with_read_connection([](sqlite3 *) {
      ADD_FAILURE() << "no connection to run on";
    }));
    EXPECT_EQ(logged_count(), 0u) << "no path, no message";
  }

}  // namespace
