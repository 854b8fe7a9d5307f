// The session history of a real stream: the built host started with a fresh
// configuration folder records a 10-second stream of the stream client (Xvfb
// with the moving test pattern, a PulseAudio null sink) in its database,
// read back with the sqlite3 program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop_fixture.h"
#include "pulse_daemon.h"
#include "stream_host.h"
#include "support/skip.h"
#include "support/stream_client.h"
#include "support/test_pattern.h"
#include "support/xvfb.h"

namespace {

  using namespace std::chrono_literals;
  using json = nlohmann::json;

  unsigned file_mode(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777u) : 0xFFFFu;
  }

  // The rows of a query by the sqlite3 program, read-only beside the host.
  json query(const std::string &db, const std::string &sql) {
    const auto result = test_support::run_process({"sqlite3", "-readonly", "-json", db, sql});
    EXPECT_EQ(result.exit_code, 0) << "sqlite3 (scripts/install-deps installs it): " << result.err;
    return result.out.empty() ? json::array() : json::parse(result.out, nullptr, false);
  }

  std::string dot_command(const std::string &db, const std::string &command) {
    return test_support::run_process({"sqlite3", "-readonly", db, command}).out;
  }

  class history_e2e: public e2e::desktop_fixture_t {};

  TEST_F(history_e2e, a_stream_is_recorded_with_its_samples_events_and_verdict) {
    // A small screen and stream: what is recorded does not depend on the
    // picture's size, and a 720p60 software encode costs about eight times the CPU.
    start_desktop("640x360x24");
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    test_support::test_pattern_t pattern;
    ASSERT_TRUE(pattern.open(xvfb_.display())) << pattern.error();
    const auto env = host_env();
    e2e::stream_host_t host {"e2e-history", {"session_history_enabled=true"}, env};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.wait_output("session_history: initialized", 5s)) << host.out();

    // The database beside the state file, private, in WAL mode, version 7.
    const auto folder = host.folder() + "/quillmere/session_history";
    const auto db = folder + "/session_history.db";
    EXPECT_EQ(file_mode(folder), 0700u);
    for (const auto *suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(file_mode(db + suffix), 0600u) << suffix;
    }
    const auto schema = dot_command(db, ".schema");
    for (const auto *line : {"CREATE TABLE sessions", "CREATE TABLE samples", "CREATE TABLE events", "CREATE TABLE sqlite_sequence",
                             "CREATE INDEX idx_samples_session", "CREATE INDEX idx_samples_time", "CREATE INDEX idx_events_session",
                             "CREATE INDEX idx_events_time", "CREATE INDEX idx_sessions_end_time ON sessions(end_time_unix DESC) WHERE end_time_unix IS NOT NULL"}) {
      EXPECT_NE(schema.find(line), std::string::npos) << line << " in\n" << schema;
    }
    EXPECT_EQ(std::count(schema.begin(), schema.end(), ';'), 9) << schema;
    EXPECT_EQ(dot_command(db, "PRAGMA user_version"), "7\n");
    EXPECT_EQ(dot_command(db, "PRAGMA journal_mode"), "wal\n");

    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity, "E2E00000000000H1"));

    test_support::pattern_painter_t painter {pattern, 50ms};
    test_support::stream_client_t client {test_support::small_desktop_stream(host.https_port(), identity, "E2E00000000000H1")};
    ASSERT_TRUE(client.connect()) << client.error() << host.out();
    ASSERT_TRUE(client.wait_for([](const auto &s) { return s.frames_complete > 0; }, 10s)) << host.out();
    // What the client received, every 50 ms, to compare with each window of
    // the sampler.
    const auto unix_now = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    std::vector<std::pair<double, std::uint64_t>> received;
    const double measured_from = unix_now();
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      received.emplace_back(unix_now(), client.stats().frames_complete);
      std::this_thread::sleep_for(50ms);
    }
    const double measured_to = unix_now();
    const auto stream_fps = static_cast<double>(received.back().second - received.front().second) / (measured_to - measured_from);
    // The client's rate between two moments, from the records around them.
    const auto client_fps = [&](double from, double to) {
      const auto at = [&](double t) {
        auto it = std::lower_bound(received.begin(), received.end(), std::make_pair(t, std::uint64_t {0}));
        return it == received.end() ? received.back() : *it;
      };
      const auto a = at(from);
      const auto b = at(to);
      return b.first > a.first ? static_cast<double>(b.second - a.second) / (b.first - a.first) : 0.0;
    };
    EXPECT_TRUE(client.cancel()) << host.out();
    painter.stop();
    ASSERT_TRUE(host.wait_output("session_history: end_session uuid=", 15s)) << host.out();
    client.stop();

    // The writer applies the end within its next batch.
    json sessions;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      sessions = query(db, "SELECT * FROM sessions WHERE end_time_unix IS NOT NULL");
    } while (sessions.empty() && std::chrono::steady_clock::now() < deadline && (std::this_thread::sleep_for(100ms), true));
    ASSERT_EQ(sessions.size(), 1u) << query(db, "SELECT * FROM sessions").dump() << host.out();
    const auto &row = sessions[0];
    const std::string uuid = row["uuid"];
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(row["protocol"], "rtsp");
    EXPECT_EQ(row["codec"], "H.264");
    EXPECT_EQ(row["server_version"], "2.0.0");
    EXPECT_EQ(row["width"], 640);
    EXPECT_EQ(row["target_fps"], 30);
    EXPECT_EQ(row["client_name"], row["device_name"]);
    EXPECT_GE(row["duration_seconds"].get<double>(), 10.0);
    EXPECT_LT(row["duration_seconds"].get<double>(), 30.0);

    const auto events = query(db, "SELECT event_type FROM events WHERE session_uuid = '" + uuid + "' ORDER BY id");
    ASSERT_GE(events.size(), 2u) << events.dump();
    EXPECT_EQ(events.front()["event_type"], "stream_started");
    EXPECT_EQ(events.back()["event_type"], "stream_ended");

    // A sample every ~2 s, cumulative counters, the rate the client saw.
    const auto samples = query(db, "SELECT * FROM samples WHERE session_uuid = '" + uuid + "' ORDER BY timestamp_unix");
    ASSERT_GE(samples.size(), 5u) << samples.dump();
    std::int64_t slow = 0;
    std::int64_t losses = 0;
    std::int64_t frames = 0;
    int compared = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto &x = samples[i];
      SCOPED_TRACE("sample " + std::to_string(i) + ": " + x.dump());
      slow += x["encode_latency_ms"].get<double>() > 16;
      losses = std::max(losses, x["client_reported_losses"].get<std::int64_t>());
      frames = std::max(frames, x["frames_sent"].get<std::int64_t>());
      if (i == 0) {
        continue;
      }
      const auto &previous = samples[i - 1];
      const double gap = x["timestamp_unix"].get<double>() - previous["timestamp_unix"].get<double>();
      EXPECT_GT(gap, 1.8);
      EXPECT_LT(gap, 3.0);
      EXPECT_GE(x["frames_sent"].get<std::int64_t>(), previous["frames_sent"].get<std::int64_t>());
      EXPECT_GE(x["bytes_sent_total"].get<std::int64_t>(), previous["bytes_sent_total"].get<std::int64_t>());
      // Windows wholly inside the client's measure.
      const double from = previous["timestamp_unix"].get<double>();
      const double to = x["timestamp_unix"].get<double>();
      if (from >= measured_from && to <= measured_to) {
        ++compared;
        const double seen = client_fps(from, to);
        EXPECT_NEAR(x["actual_fps"].get<double>(), seen, seen * 0.1) << "the client received " << seen << " fps in that window";
      }
    }
    const std::string verdict = frames > 0 && static_cast<double>(losses) / static_cast<double>(frames) > 0.05 ? "failed" :
                                slow > 0 || losses > 0                                                      ? "degraded" :
                                                                                                              "healthy";
    EXPECT_GE(compared, 3);
    EXPECT_EQ(row["verdict"], verdict);
    std::cout << "history: " << samples.size() << " samples, client " << stream_fps << " fps, verdict " << verdict << std::endl;
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

}  // namespace
