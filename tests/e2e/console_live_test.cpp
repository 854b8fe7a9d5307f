// The web console's live view of a real stream: the built host with Xvfb,
// a PulseAudio null sink and the stream client; its status summary, host
// statistics, stream session list and active history list while streaming,
// then the ended session in the history, its detail and its deletion.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "desktop_fixture.h"
#include "pulse_daemon.h"
#include "stream_host.h"
#include "support/gamestream_client.h"
#include "support/skip.h"
#include "support/stream_client.h"
#include "support/test_pattern.h"
#include "support/xvfb.h"

namespace {

  using namespace std::chrono_literals;
  using json = nlohmann::json;

  // The console of a running host, with the first credentials made.
  class live_console_t {
  public:
    explicit live_console_t(std::uint16_t port): port_ {port} {}

    test_support::http_reply_t call(std::string_view method, std::string_view target, const std::string &body = {}) {
      test_support::gamestream_connection_t connection {port_, true};
      if (!connection.connected()) {
        return {};
      }
      test_support::fields_t headers {{"Authorization", "Basic YWRtaW46cHctMTIzNDU="}};  // admin:pw-12345
      if (!body.empty()) {
        headers.emplace_back("Content-Type", "application/json");
      }
      return connection.request(method, target, body, headers);
    }

    json get(std::string_view target) {
      const auto reply = call("GET", target);
      EXPECT_EQ(reply.status, 200) << target << ": " << reply.raw;
      return json::parse(reply.body, nullptr, false);
    }

    bool set_up() {
      return call("POST", "/api/password", R"({"newUsername":"admin","newPassword":"pw-12345","confirmNewPassword":"pw-12345"})").status == 200;
    }

  private:
    std::uint16_t port_;
  };

  class console_live_e2e: public e2e::desktop_fixture_t {};

  TEST_F(console_live_e2e, status_statistics_and_history_of_a_real_stream) {
    // A small screen and stream: what the console shows does not depend on
    // the picture's size, and a 720p60 software encode costs about eight times the CPU.
    start_desktop("640x360x24");
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    test_support::test_pattern_t pattern;
    ASSERT_TRUE(pattern.open(xvfb_.display())) << pattern.error();
    const auto env = host_env();
    e2e::stream_host_t host {"e2e-console-live", {"session_history_enabled=true"}, env};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    live_console_t console {static_cast<std::uint16_t>(host.base() + 1)};
    ASSERT_TRUE(console.set_up()) << host.out();

    const auto idle = console.get("/api/session/status");
    EXPECT_EQ(idle.dump(), R"({"activeSessions":0,"appName":"","appRunning":false,"lastEncoderProbeFailed":false,"paused":false,"starting":null,"status":true})");
    // The first sample after an idle spell starts the rate baselines; the
    // console polls until the next one carries the CPU load.
    auto stats = console.get("/api/host/stats");
    for (const auto until = std::chrono::steady_clock::now() + 20s; stats["cpu_percent"].get<double>() < 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(250ms);
      stats = console.get("/api/host/stats");
    }
    EXPECT_EQ(stats.size(), 13u) << stats.dump();
    EXPECT_GE(stats["cpu_percent"].get<double>(), 0.0) << stats.dump();
    EXPECT_EQ(stats["gpu_percent"].dump(), "-1.0");
    EXPECT_GT(stats["ram_total_bytes"].get<std::uint64_t>(), 0u);

    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity, "E2E00000000000C1"));
    test_support::pattern_painter_t painter {pattern, 50ms};
    test_support::stream_client_t client {test_support::small_desktop_stream(host.https_port(), identity, "E2E00000000000C1")};
    ASSERT_TRUE(client.launch()) << client.error() << host.out();
    // Launched, no stream yet: the application runs, paused.
    const auto launched = console.get("/api/session/status");
    EXPECT_EQ(launched["appRunning"], true) << launched.dump();
    EXPECT_EQ(launched["paused"], true);
    EXPECT_EQ(launched["appName"], "Desktop");
    ASSERT_TRUE(client.negotiate()) << client.error() << host.out();
    ASSERT_TRUE(client.start()) << client.error() << host.out();
    ASSERT_TRUE(client.wait_for([](const auto &s) { return s.frames_complete > 30; }, 20s)) << host.out();

    const auto streaming = console.get("/api/session/status");
    EXPECT_EQ(streaming["activeSessions"], 1) << streaming.dump();
    EXPECT_EQ(streaming["paused"], false);
    auto rtsp = console.get("/api/rtsp/sessions")["sessions"];
    ASSERT_EQ(rtsp.size(), 1u) << rtsp.dump();
    const std::string uuid = rtsp[0]["uuid"];
    EXPECT_EQ(rtsp[0]["codec"], "H.264");
    EXPECT_EQ(rtsp[0]["state"], "running");
    EXPECT_EQ(rtsp[0]["width"], 640);
    const auto latency = rtsp[0]["encode_latency_ms"].get<double>();
    EXPECT_DOUBLE_EQ(latency, std::round(latency * 10) / 10);
    const auto frames_before = rtsp[0]["frames_sent"].get<std::uint64_t>();

    // Two sampler passes while the client counts what it receives.
    const auto counted_from = client.stats().frames_complete;
    const auto measure_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const auto counted_to = client.stats().frames_complete;
    const double fps = static_cast<double>(counted_to - counted_from) /
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - measure_start).count();
    rtsp = console.get("/api/rtsp/sessions")["sessions"];
    ASSERT_EQ(rtsp.size(), 1u);
    EXPECT_GT(rtsp[0]["frames_sent"].get<std::uint64_t>(), frames_before);
    const auto active = console.get("/api/history/sessions/active")["sessions"];
    ASSERT_EQ(active.size(), 1u) << active.dump();
    EXPECT_EQ(active[0]["uuid"], uuid);
    EXPECT_EQ(active[0]["protocol"], "rtsp");
    EXPECT_EQ(active[0]["codec"], "H.264");
    // The sampler's window is not the client's five seconds, and on a loaded
    // machine the rate drifts between them: a quarter apart still tells a
    // wrong unit or a wrong counter from the real rate.
    EXPECT_NEAR(active[0]["actual_fps"].get<double>(), fps, fps * 0.25) << active.dump() << " the client received " << fps << " fps";

    // A session being recorded cannot be deleted.
    const auto busy = console.call("DELETE", "/api/history/sessions/" + uuid);
    EXPECT_EQ(busy.status, 409) << busy.raw;

    EXPECT_TRUE(client.cancel()) << host.out();
    painter.stop();
    ASSERT_TRUE(host.wait_output("session_history: end_session uuid=", 15s)) << host.out();
    client.stop();

    json listed;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      listed = console.get("/api/history/sessions");
    } while (listed["sessions"].empty() && std::chrono::steady_clock::now() < deadline && (std::this_thread::sleep_for(100ms), true));
    ASSERT_EQ(listed["sessions"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["sessions"][0]["uuid"], uuid);
    EXPECT_EQ(listed["history_status"]["available"], true);
    const auto detail = console.get("/api/history/sessions/" + uuid);
    EXPECT_GE(detail["samples"].size(), 2u) << detail.dump().substr(0, 2000);
    std::vector<std::string> events;
    for (const auto &event : detail["events"]) {
      events.push_back(event["event_type"]);
    }
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), "stream_started");
    EXPECT_EQ(events.back(), "stream_ended");
    EXPECT_TRUE(detail.contains("history_status"));

    const auto deleted = console.call("DELETE", "/api/history/sessions/" + uuid);
    EXPECT_EQ(deleted.status, 200) << deleted.raw;
    EXPECT_EQ(deleted.body, R"({"status":"ok","uuid":")" + uuid + R"("})");
    EXPECT_EQ(console.call("GET", "/api/history/sessions/" + uuid).status, 404);
    EXPECT_EQ(console.call("DELETE", "/api/history/sessions/" + uuid).status, 404);
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

}  // namespace
